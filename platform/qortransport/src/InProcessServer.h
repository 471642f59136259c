// A server of the in-process transport, reached by name through its transport's ClientStart.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "IoCore.h"
#include "ServerCore.h"

namespace qortransport::internal {

class InProcessServer;

// The names of one in-process transport's servers.
struct InProcessNames {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<InProcessServer>> servers;  // guarded by mutex
};

class InProcessServer final : public Server, public Closable {
 public:
  InProcessServer(std::shared_ptr<IoCore> core, std::shared_ptr<InProcessNames> names, std::string name);
  ~InProcessServer() override;

  qorcore::utility::Guid RegisterSessionStartedCallback(const SessionCallback& fn) override;
  qorcore::utility::Guid RegisterSessionClosedCallback(const SessionCallback& fn) override;
  qorcore::utility::Guid RegisterMessageReceivedCallback(const MessageReceivedCallback& fn) override;
  void UnregisterCallback(const qorcore::utility::Guid& id) override;
  std::string GetSpec() const override { return "inproc listen " + mName; }
  // Frees the name, closes every session; waits for their closed callbacks unless called on one
  // of the transport's threads.
  void Stop() override;
  void CloseForShutdown() override { StopListening(); }

  const std::string& Name() const { return mName; }
  const std::shared_ptr<ServerCore>& Core() const { return mServerCore; }
  bool IsListening() const;

 private:
  void StopListening();

  const std::shared_ptr<IoCore> mCore;
  const std::shared_ptr<InProcessNames> mNames;
  const std::string mName;
  const std::shared_ptr<ServerCore> mServerCore = std::make_shared<ServerCore>();
  mutable std::mutex mMutex;
  bool mListening = true;  // guarded by mMutex
};

}  // namespace qortransport::internal
