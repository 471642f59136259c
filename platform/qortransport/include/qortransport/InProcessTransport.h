// In-process transport with the semantics of the socket transport, delivering on its own threads.
#pragma once
#include <memory>
#include <string>
#include <utility>

#include "qortransport/Transport.h"

namespace qortransport {

class QORTRANSPORT_EXPORT InProcessTransport : public Transporter {
 public:
  static std::shared_ptr<InProcessTransport> Create(int threads);
  ~InProcessTransport() override;

  // Two connected sessions: what one sends, the other receives.
  std::pair<std::shared_ptr<Session>, std::shared_ptr<Session>> CreatePair();
  // A server that clients reach by name; empty when the name is taken.
  std::shared_ptr<Server> ServerStart(const std::string& name);
  std::shared_ptr<Session> ClientStart(const std::string& name);  // empty when no such server

  std::shared_ptr<qorcore::threads::AsyncExecutor> GetAsyncExecutor() const override;

  class Impl;

 private:
  InProcessTransport();
  std::shared_ptr<Impl> mImpl;
};

}  // namespace qortransport
