// Limits and timeouts of one transport, read once from the settings store when it is created.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qortransport::internal {

class PartialBudget;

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
  // QorTransportMaxSessionsPerAddress: sessions of one TCP server from one peer address (IPv4, or
  // IPv6 address as a whole), handshakes included, so that one host cannot take every session;
  // a connection beyond it is closed as soon as it is accepted. 0: no limit of its own.
  std::size_t maxSessionsPerAddress = 1000;
  // QorTransportIdleTimeoutMs: a session a server accepted from whose peer nothing has arrived
  // for this long is closed, so idle peers cannot hold the session limit for ever. 0 (the
  // default): never, since a client may only listen for pushes and send nothing.
  int idleTimeoutMs = 0;

  // QorTransportFrameTimeoutMs: once the first bytes of a frame have arrived, the rest must
  // follow within this time or the session is closed, so a peer cannot hold a session (and its
  // partial message) by trickling. Between frames a session may stay idle for ever. 0: no limit.
  int frameTimeoutMs = 30000;
  // QorTransportKeepAliveIdleS, QorTransportKeepAliveIntervalS, QorTransportKeepAliveCount: TCP
  // keepalive on every TCP session, so a peer that vanished without closing (a cut cable, a
  // machine switched off) is found: after idle seconds without traffic, count probes interval
  // seconds apart, then the connection fails and the session closes. An idle time of 0 turns
  // keepalive off.
  int keepAliveIdleS = 60;
  int keepAliveIntervalS = 10;
  int keepAliveCount = 6;
  // QorTransportMaxPartialBytes: memory all sessions of one transport may hold together for
  // messages still arriving (those larger than the read buffer); a session whose frame would take
  // more is closed. With the frame growing only as its bytes arrive, a peer must send about half
  // of what it makes the transport hold.
  std::size_t maxPartialBytes = std::size_t{256} << 20;
  // QorTransportLocalAllowedUsers: the users (uids) whose connections a local server started
  // without options accepts besides its own effective user, or "*" for any user. Empty: its own
  // user only, so another user of the machine cannot call it merely because the socket file's
  // mode let them in. Tokens that are no user id are ignored, with a trace line.
  std::vector<std::uint32_t> localAllowedUsers;
  bool localAllowAnyUser = false;
  // QorTransportTlsHandshakeTimeoutMs: how long a TLS handshake may take, so a peer cannot hold
  // a connection (and a descriptor) by never finishing one.
  int tlsHandshakeTimeoutMs = 10000;
  // QorTransportMaxTlsHandshakes: TLS handshakes one server runs at once. A pending handshake
  // holds about 90 KiB (OpenSSL's state and buffers) for a peer nobody has authenticated yet;
  // at the limit the server stops accepting until one ends, and new connections wait in the
  // kernel's backlog. Far below maxSessions, so unauthenticated peers hold tens of MiB, not GiB.
  std::size_t maxTlsHandshakes = 256;
  // QorTransportBusyPollUs: how long an I/O thread keeps polling for work, yielding the core to
  // any other runnable thread, after its last work before it sleeps; a client session's thread is
  // also woken when a message leaves it from another thread. Spends up to this much CPU time per
  // burst of traffic so that a message arriving soon finds its thread awake. 0: never polls.
  int busyPollUs = 50;
  // QorTransportBurstWriteBytes: while a read's burst of messages is delivered, the replies queued
  // so far are written once they reach this many bytes, so the peer starts on them while the rest
  // of the burst is served (the two ends overlap instead of taking turns); later pieces of the
  // same burst grow (see SocketSession). 0: a burst's replies leave together when its delivery
  // ends.
  std::size_t burstWriteBytes = 2048;
  // QorTransportWebSocketHandshakeTimeoutMs: how long a WebSocket server waits for a connection's
  // upgrade request and answers it (after the TLS handshake, which has its own), so a peer cannot
  // hold a connection by never finishing one.
  int webSocketHandshakeTimeoutMs = 10000;
  // QorTransportWebSocketMaxHeaderBytes: the largest upgrade request a WebSocket server reads
  // (request line and headers); a larger one is answered 431.
  std::size_t webSocketMaxHeaderBytes = 16384;
  // QorTransportWebSocketAllowedOrigins: the origins whose pages a WebSocket server started
  // without a list of its own accepts, comma-separated ("https://app.example.com"), or "*" for
  // any. Empty: a page whose origin's host is the host its request names (Host) only.
  std::vector<std::string> webSocketAllowedOrigins;
  bool webSocketAnyOrigin = false;
  // The account of maxPartialBytes, one per transport: Read makes it, copies share it.
  std::shared_ptr<PartialBudget> partialBudget;

  static TransportSettings Read();
};

}  // namespace qortransport::internal
