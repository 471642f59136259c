// An output stream whose str() yields a UTF8String.
#pragma once
#include <ostream>
#include <sstream>

#include "qorcore/Types.h"

namespace qorcore::utility {

class oUTF8StringStream : public std::basic_ostringstream<char, std::char_traits<char>, STLAllocator<char>> {
 public:
  oUTF8StringStream() = default;
};

}  // namespace qorcore::utility
