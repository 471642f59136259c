// UTF-8 <-> UTF-16 conversion. Never throws on bad text: invalid sequences become U+FFFD.
#pragma once
#include <cstddef>
#include <string_view>

#include "qorcore/Export.h"
#include "qorcore/Types.h"

namespace qorcore::string {
// hadInvalid / firstInvalid (byte offset of the first invalid sequence) may be null.
QORCORE_EXPORT UTF16String UTF8to16(std::string_view utf8, bool* hadInvalid, std::size_t* firstInvalid);
QORCORE_EXPORT UTF8String UTF16to8(std::u16string_view utf16);
QORCORE_EXPORT UTF16String AsciiToUTF16(const char* chars, std::size_t count);
}  // namespace qorcore::string
