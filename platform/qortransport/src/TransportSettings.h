// Limits and timeouts of one transport, read once from the settings store when it is created.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qortransport::internal {

struct TransportSettings {
  // QorTransportMaxMessageBytes: a frame header announcing more closes the session before anything
  // is allocated for it, and Send refuses larger messages. Bounds the memory one peer can demand.
  // Never above 0xFFFFFFFF, the largest length the 4-byte header can carry.
  std::size_t maxMessageBytes = std::size_t{64} << 20;
  // QorTransportMaxQueuedBytes: bytes one session may hold queued for sending (and, on the
  // receiving side, held undelivered) before Send fails rather than grow memory without bound.
  // A message alone in an empty queue is always accepted, so every legal message can be sent.
  std::size_t maxQueuedBytes = std::size_t{256} << 20;
  // QorTransportConnectTimeoutMs: how long ClientStart tries every resolved address in total.
  int connectTimeoutMs = 5000;
  // QorTransportCloseTimeoutMs: how long Close may take to flush queued messages and wait for the
  // peer to acknowledge the end of the stream before the socket is closed regardless.
  int closeTimeoutMs = 1000;
  // QorTransportMaxSessions: live sessions of one socket server; a connection beyond it is closed
  // as soon as it is accepted, so peers cannot make a server hold descriptors without bound.
  std::size_t maxSessions = 10000;

  static TransportSettings Read();
};

}  // namespace qortransport::internal
