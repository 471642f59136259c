#include "WebSocketFrames.h"

#include <openssl/rand.h>

#include <cstring>

namespace qortransport::internal {

std::size_t WriteWsHeader(std::uint8_t* out, std::uint64_t size, const WsMaskKey* key) {
  const std::uint8_t masked = key ? 0x80 : 0;
  out[0] = 0x82;  // FIN, binary
  std::size_t n = 2;
  if (size < 126) {
    out[1] = static_cast<std::uint8_t>(masked | size);
  } else if (size <= 0xffff) {
    out[1] = masked | 126;
    out[2] = static_cast<std::uint8_t>(size >> 8);
    out[3] = static_cast<std::uint8_t>(size);
    n = 4;
  } else {
    out[1] = masked | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
    n = 10;
  }
  if (key) {
    std::memcpy(out + n, key->data(), 4);
    n += 4;
  }
  return n;
}

void MaskCopy(std::uint8_t* out, const std::uint8_t* in, std::size_t n, const WsMaskKey& key, std::uint64_t at) {
  // The key turned to the payload's phase, then eight bytes at a time.
  std::uint8_t turned[8];
  for (std::size_t i = 0; i < 8; ++i) turned[i] = key[(at + i) % 4];
  std::uint64_t wide;
  std::memcpy(&wide, turned, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, in + i, 8);
    word ^= wide;
    std::memcpy(out + i, &word, 8);
  }
  for (; i < n; ++i) out[i] = in[i] ^ turned[i % 8];
}

bool WsMaskKeys::Next(WsMaskKey* key) {
  if (mNext == kKeys) {
    if (RAND_bytes(mPool.data(), static_cast<int>(mPool.size())) != 1) return false;
    mNext = 0;
  }
  std::memcpy(key->data(), mPool.data() + 4 * mNext, 4);
  ++mNext;
  return true;
}

}  // namespace qortransport::internal
