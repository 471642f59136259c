// The frames this transport writes itself (RFC 6455 section 5.2): each message one final binary
// frame, a client's masked with a key of its own (section 5.3). The WebSocket stream reads them
// and writes its control frames; writing the data frames here lets the replies of a burst leave
// in one write of the socket rather than one write each.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace qortransport::internal {

inline constexpr std::size_t kWsMaxHeaderBytes = 14;  // 2, 8-byte length, 4-byte mask key
using WsMaskKey = std::array<std::uint8_t, 4>;

// Writes the header of a final binary frame of size payload bytes into out (kWsMaxHeaderBytes of
// room) and returns its length; with key (a client's frame) the mask bit is set and the key follows.
std::size_t WriteWsHeader(std::uint8_t* out, std::uint64_t size, const WsMaskKey* key);

// Copies n payload bytes masked with key, the first of them at offset at of the payload.
void MaskCopy(std::uint8_t* out, const std::uint8_t* in, std::size_t n, const WsMaskKey& key, std::uint64_t at);

// A fresh mask key for a client's frame: unpredictable, as the RFC asks, from OpenSSL's
// generator. Drawn from a pool of each thread's, filled a block at a time (one generator call per
// 1024 keys) and again after a fork, so that no two processes use the same keys. False when the
// generator failed (the key is then unusable).
bool NextMaskKey(WsMaskKey* key);

}  // namespace qortransport::internal
