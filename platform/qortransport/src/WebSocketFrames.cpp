/*
 * Builds the header and masked payload of outgoing WebSocket data frames, and supplies the mask
 * keys. A client takes a key from NextMaskKey, passes it to WriteWsHeader, and masks the payload
 * with that same key through MaskCopy, in as many pieces as it likes.
 */
#include "WebSocketFrames.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>

#include <cstring>

namespace qortransport::internal {

std::size_t WriteWsHeader(std::uint8_t* out, std::uint64_t size, const WsMaskKey* key) {
  const std::uint8_t masked = key ? 0x80 : 0;
  out[0] = 0x82;  // FIN, binary
  std::size_t n = 2;
  // The shortest length form is used: 125 fits the second byte, while 300 is written as 126, 0x01,
  // 0x2c, high byte first.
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
  // A piece starting at offset 6 begins with key[2]. Eight is a multiple of the key's four bytes,
  // so the same word fits each later step and the tail.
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

namespace {

constexpr std::size_t kPoolKeys = 1024;
std::atomic<unsigned> gForks{0};

struct KeyPool {
  std::array<std::uint8_t, 4 * kPoolKeys> bytes;
  std::size_t next = kPoolKeys;  // empty
  unsigned forks = 0;
};

}  // namespace

bool NextMaskKey(WsMaskKey* key) {
  // Registered once per process; the handler runs in the child alone.
  static const bool watched = [] {
    ::pthread_atfork(nullptr, nullptr, [] { gForks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)watched;
  thread_local KeyPool pool;
  const unsigned forks = gForks.load(std::memory_order_relaxed);
  // A forked child inherits the parent's unused keys, but its raised fork count forces a refill
  // before one is handed out.
  if (pool.next == kPoolKeys || pool.forks != forks) {
    if (RAND_bytes(pool.bytes.data(), static_cast<int>(pool.bytes.size())) != 1) {
      pool.next = kPoolKeys;
      return false;
    }
    pool.next = 0;
    pool.forks = forks;
  }
  std::memcpy(key->data(), pool.bytes.data() + 4 * pool.next, 4);
  ++pool.next;
  return true;
}

}  // namespace qortransport::internal
