// A one-pass reader of short texts into the DOM's tape: the DOM's fixed cost (its SIMD passes and
// their set-up, about a thousand instructions) is most of the parse of a message of a few dozen
// bytes, which this reads in a few hundred.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qorcore::serialization::detail {

// Texts up to this long are read here first.
inline constexpr std::size_t kSmallTextMaxBytes = 512;
// Room the reader needs for a text of length bytes: tape words and string bytes.
inline constexpr std::size_t SmallTapeWords(std::size_t length) { return length + 4; }
inline constexpr std::size_t SmallStringBytes(std::size_t length) { return 3 * length + 8; }

// True when text (length bytes, read no further) is one strict JSON text that the DOM holds, nested
// at most 64 deep: then tape and strings hold it in the DOM's layout (see JSONView.h), exactly as
// the DOM would, and nodes its count of values and keys. False for anything else (invalid text, an
// integer beyond 64 bits, a number beyond the double range, deeper nesting), which the caller then
// parses the usual way: that decides, with its errors.
// REQUIRES: tape has SmallTapeWords(length) words, strings SmallStringBytes(length) bytes.
bool ParseSmallText(const char* text, std::size_t length, std::uint64_t* tape, std::uint8_t* strings,
                    std::size_t& nodes);

}  // namespace qorcore::serialization::detail
