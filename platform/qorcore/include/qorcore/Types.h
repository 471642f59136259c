// String and buffer types shared by every layer.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qorcore/allocator/STLAllocator.h"

namespace qorcore {
using UTF8String = std::basic_string<char, std::char_traits<char>, STLAllocator<char>>;
using UTF16String = std::basic_string<char16_t, std::char_traits<char16_t>, STLAllocator<char16_t>>;
// One received message. Transports may leave spare capacity after the bytes (parser padding).
using ByteBuffer = std::shared_ptr<std::vector<std::uint8_t>>;
}  // namespace qorcore
