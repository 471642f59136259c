// TCP and local-socket transport. Messages are framed as a 4-byte big-endian length and the bytes.
//
// Threads: each I/O thread runs its own I/O context; a session lives on one of them, so its
// callbacks run on the thread that read its bytes, one at a time and in order, while different
// sessions run in parallel.
// Settings, read once by Create (text values of qorcore's DebugDatabase or the environment):
//   QorTransportMaxMessageBytes  (67108864) larger frames close the session before anything is
//                                allocated; larger Sends return TransportError_kMessageTooLarge
//   QorTransportMaxQueuedBytes   (268435456) bytes queued for sending on one session (and held
//                                for want of a listener) before Send returns TransportError_kFailed
//   QorTransportConnectTimeoutMs (5000) ClientStart's limit over every resolved address
//   QorTransportCloseTimeoutMs   (1000) how long Close may flush and wait for the peer's end
//   QorTransportMaxPartialBytes  (268435456) memory all sessions together may hold for messages
//                                still arriving; a large message grows only as its bytes arrive,
//                                and the session whose message would pass the limit is closed
//   QorTransportFrameTimeoutMs   (30000) once a frame has begun, the rest must arrive within this
//                                or the session is closed; idle sessions between frames never are
//                                (0: no limit)
//   QorTransportKeepAliveIdleS     (60) TCP keepalive on every TCP session: idle seconds before
//   QorTransportKeepAliveIntervalS (10) the first probe, seconds between probes, and the probes
//   QorTransportKeepAliveCount     (6)  unanswered before the session fails (idle 0: off)
// Close flushes what is queued, ends the stream and waits for the peer's end (bounded by the close
// timeout), so a peer loses nothing that was sent before Close; a refused session gets the same
// flush, so a message sent from the session-started callback still reaches the client. Closed
// callbacks run for every session the started callbacks saw, refused ones included.
// GetSpec names the connecting side first on both ends: "tcp 127.0.0.1:40123 -> 127.0.0.1:5555",
// "unix /run/user/1000/app.sock"; servers: "tcp listen 127.0.0.1:5555", "unix listen <path>".
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "qortransport/Transport.h"

namespace qortransport {

class QORTRANSPORT_EXPORT SocketTransport : public Transporter {
 public:
  // ioThreads: I/O threads; 0 picks one per core, at most 4.
  static std::shared_ptr<SocketTransport> Create(int ioThreads);
  // Closes every server and session, runs every pending closed callback and joins the threads.
  // Safe on one of the transport's own threads (the work is then handed to a thread of its own).
  // Sessions and servers may outlive the transport: they are closed, and Send reports it.
  ~SocketTransport() override;

  // Listens on 127.0.0.1 (every interface when loopbackOnly is false); port 0 picks a free port,
  // which Server::GetPort tells. Empty on failure, with a trace line.
  std::shared_ptr<Server> ServerStart(std::uint16_t port, bool loopbackOnly);
  // Connects (names resolved; timeout from setting QorTransportConnectTimeoutMs, default 5000).
  // Empty on failure, with a trace line. Callable from any thread, the transport's own included.
  std::shared_ptr<Session> ClientStart(const std::string& host, std::uint16_t port);
  // Local (unix-domain) sockets. The socket file is made owner-only (0600) before anyone can
  // connect; a stale file left by a dead server is replaced, a live server's is not, and a path
  // that is no socket is never deleted. Stop removes the file. Empty on failure, with a trace line.
  std::shared_ptr<Server> LocalServerStart(const std::string& path);
  std::shared_ptr<Session> LocalClientStart(const std::string& path);

  std::shared_ptr<qorcore::threads::AsyncExecutor> GetAsyncExecutor() const override;

  class Impl;

 private:
  SocketTransport();
  std::shared_ptr<Impl> mImpl;
};

}  // namespace qortransport
