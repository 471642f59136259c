// In-process transport with the semantics of the socket transport, delivering on its own threads:
// what one end sends is copied once into the other end's message buffer and delivered there in
// order, one at a time per session, sessions in parallel. Close delivers what was sent before it,
// then the peer's closed callbacks run. Same settings as SocketTransport (message and queue
// limits), read by Create.
#pragma once
#include <memory>
#include <string>
#include <utility>

#include "qortransport/Transport.h"

namespace qortransport {

class QORTRANSPORT_EXPORT InProcessTransport : public Transporter {
 public:
  static std::shared_ptr<InProcessTransport> Create(int threads);  // 0: one per core, at most 4
  ~InProcessTransport() override;  // closes everything, as SocketTransport's destructor does

  // Two connected sessions: what one sends, the other receives.
  std::pair<std::shared_ptr<Session>, std::shared_ptr<Session>> CreatePair();
  // A server that clients of this transport reach by name; empty when the name is taken.
  std::shared_ptr<Server> ServerStart(const std::string& name);
  // Empty when no such server. As a socket client's, the session closes when the application's
  // last reference to it goes (see SocketTransport.h); the ends of a pair live until closed.
  std::shared_ptr<Session> ClientStart(const std::string& name);

  std::shared_ptr<qorcore::threads::AsyncExecutor> GetAsyncExecutor() const override;

  class Impl;

 private:
  InProcessTransport();
  std::shared_ptr<Impl> mImpl;
};

}  // namespace qortransport
