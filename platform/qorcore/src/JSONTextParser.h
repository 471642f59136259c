// The project's own strict parser: used when simdjson's DOM refuses a document (integers beyond
// 2^64-1, which it cannot hold; error offsets, which it does not give), and first for long texts
// of few values, which it reads in one pass.
#pragma once
#include <cstddef>

#include "qorcore/Export.h"
#include "qorcore/serialization/JSON.h"

namespace qorcore::serialization::detail {

// Same contract as JSONParse; iterative, so any depth is safe. Exported for the conformance
// tests, which run every suite file through both parsers. maxNodes as JSONParse's: counted as the
// tree is built, so a refused text never costs more than maxNodes nodes.
QORCORE_EXPORT JSONValue ParseJSONTextStrict(const char* text, std::size_t length, std::size_t maxNodes = 0);

// A long text read by this parser in one pass when it is made of few values for its length
// (long strings): the tree the DOM would build, without its passes over the text. Empty when
// the text has more values than one per KiB, a number other than an integer of 64 bits (whose
// reading both parsers agree on), or is refused: the caller then parses it the usual way, which
// also reports the error.
JSONValue ParseMostlyStrings(const char* text, std::size_t length);

inline bool IsJSONDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The value of a hex digit, -1 for any other byte.
inline int JSONHexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80, i < n), or 0: no overlongs,
// no surrogates, nothing above U+10FFFF.
inline std::size_t UTF8SequenceLength(const unsigned char* s, std::size_t n, std::size_t i) {
  const unsigned char c = s[i];
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (n - i < length || s[i + 1] < low || s[i + 1] > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Bytes from s on that a JSON string carries as they are (not a quote, a backslash, a control
// or a non-ASCII byte), up to n.
std::size_t PlainStringRun(const unsigned char* s, std::size_t n);

}  // namespace qorcore::serialization::detail
