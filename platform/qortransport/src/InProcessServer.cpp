#include "InProcessServer.h"

#include "TransportTrace.h"

namespace qortransport::internal {

InProcessServer::InProcessServer(std::shared_ptr<IoCore> core, std::shared_ptr<InProcessNames> names,
                                 std::string name)
    : mCore(std::move(core)), mNames(std::move(names)), mName(std::move(name)) {}

InProcessServer::~InProcessServer() { Stop(); }

qorcore::utility::Guid InProcessServer::RegisterSessionStartedCallback(const SessionCallback& fn) {
  return mServerCore->Started().Add(fn);
}

qorcore::utility::Guid InProcessServer::RegisterSessionClosedCallback(const SessionCallback& fn) {
  return mServerCore->Closed().Add(fn);
}

qorcore::utility::Guid InProcessServer::RegisterMessageReceivedCallback(const MessageReceivedCallback& fn) {
  return mServerCore->RegisterMessageReceivedCallback(fn);
}

void InProcessServer::UnregisterCallback(const qorcore::utility::Guid& id) { mServerCore->UnregisterCallback(id); }

bool InProcessServer::IsListening() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mListening;
}

void InProcessServer::StopListening() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mListening) return;
    mListening = false;
  }
  {
    // Outlives the lock: were it the last reference to a newer server, that server's destructor
    // would take the names' mutex.
    std::shared_ptr<InProcessServer> current;
    std::lock_guard<std::mutex> lock(mNames->mutex);
    auto it = mNames->servers.find(mName);
    // The entry may already name a newer server, or be this one's expired pointer.
    if (it != mNames->servers.end()) {
      current = it->second.lock();
      if (!current || current.get() == this) mNames->servers.erase(it);
    }
  }
  mServerCore->CloseAll();
  if (TraceOn(TraceLevel_kInfo)) TraceLine(TraceLevel_kInfo, "stopped " + GetSpec());
}

void InProcessServer::Stop() {
  StopListening();
  if (!mCore->IsOwnThread()) mServerCore->WaitAllFinished();
}

}  // namespace qortransport::internal
