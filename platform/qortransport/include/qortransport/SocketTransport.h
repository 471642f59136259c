// TCP and local-socket transport. Messages are framed as a 4-byte big-endian length and the bytes.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "qortransport/Transport.h"

namespace qortransport {

class QORTRANSPORT_EXPORT SocketTransport : public Transporter {
 public:
  // ioThreads: threads running the I/O context; 0 picks one per core, at most 4.
  static std::shared_ptr<SocketTransport> Create(int ioThreads);
  ~SocketTransport() override;

  // Listens on 127.0.0.1 (every interface when loopbackOnly is false); port 0 picks a free port,
  // which Server::GetPort tells. Empty on failure, with a trace line.
  std::shared_ptr<Server> ServerStart(std::uint16_t port, bool loopbackOnly);
  // Connects (names resolved; timeout from setting QorTransportConnectTimeoutMs, default 5000).
  // Empty on failure, with a trace line.
  std::shared_ptr<Session> ClientStart(const std::string& host, std::uint16_t port);
  // Local (unix-domain) sockets. The socket file is made owner-only (0600); a stale file left by
  // a dead server is replaced, a live one is not.
  std::shared_ptr<Server> LocalServerStart(const std::string& path);
  std::shared_ptr<Session> LocalClientStart(const std::string& path);

  std::shared_ptr<qorcore::threads::AsyncExecutor> GetAsyncExecutor() const override;

  class Impl;

 private:
  SocketTransport();
  std::shared_ptr<Impl> mImpl;
};

}  // namespace qortransport
