/*
 * Makes random identifiers, tests them for all zeros and prints them as lowercase hex. Creation
 * asks the kernel for bytes, fills any shortfall from a per-thread generator, and draws again
 * while the result is null. No bits are reserved for a version or variant.
 */
#include "qorcore/utility/Guid.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace qorcore::utility {
namespace {

// Kernel randomness, with a per-thread generator seeded from std::random_device as a fallback
// for systems where getrandom is unavailable.
void FillRandom(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = getrandom(out + done, size - done, 0);
    // Bytes already received are kept; the generator below fills only the rest.
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (done == size) return;
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  while (done < size) {
    const std::uint64_t word = generator();
    const std::size_t n = std::min(sizeof word, size - done);
    std::memcpy(out + done, &word, n);
    done += n;
  }
}

}  // namespace

Guid Guid::Create() {
  Guid g;
  do {
    FillRandom(g.mBytes.data(), g.mBytes.size());
  } while (g.IsNull());  // the null guid means "no registration"
  return g;
}

bool Guid::IsNull() const {
  for (std::uint8_t b : mBytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string Guid::ToString() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < mBytes.size(); ++i) {
    // With 16 bytes this gives groups of 8-4-4-4-12 digits, the 36 characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[mBytes[i] >> 4];
    out += kHex[mBytes[i] & 0x0F];
  }
  return out;
}

}  // namespace qorcore::utility
