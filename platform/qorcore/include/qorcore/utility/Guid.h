// A 16-byte random token; callback registrations hand one out and take it back.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "qorcore/Export.h"

namespace qorcore::utility {

class QORCORE_EXPORT Guid {
 public:
  Guid() = default;  // all zero: "no registration"
  static Guid Create();
  bool operator==(const Guid& other) const { return mBytes == other.mBytes; }
  bool operator!=(const Guid& other) const { return mBytes != other.mBytes; }
  bool operator<(const Guid& other) const { return mBytes < other.mBytes; }
  bool IsNull() const;
  std::string ToString() const;  // 8-4-4-4-12 lowercase hex
  const std::array<std::uint8_t, 16>& Bytes() const { return mBytes; }

 private:
  std::array<std::uint8_t, 16> mBytes{};
};

}  // namespace qorcore::utility
