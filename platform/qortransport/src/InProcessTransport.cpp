/*
 * Connects sessions within one process without a socket, either as a ready pair or by looking up a
 * named server. A name maps to a weak pointer guarded by the names' mutex; a client takes a strong
 * reference from it, builds both ends, links them, registers them and only then starts them.
 * Sessions and servers share the core's threads, and destroying the transport shuts that core
 * down.
 */
#include "qortransport/InProcessTransport.h"

#include "InProcessServer.h"
#include "InProcessSession.h"
#include "IoCore.h"
#include "TransportSettings.h"
#include "TransportTrace.h"

namespace qortransport {

using internal::InProcessServer;
using internal::InProcessSession;
using internal::IoCore;
using internal::TraceLevel_kError;
using internal::TraceLevel_kInfo;
using internal::TraceLine;
using internal::TraceOn;

class InProcessTransport::Impl {
 public:
  std::shared_ptr<IoCore> mCore;
  internal::TransportSettings mSettings;
  std::weak_ptr<InProcessTransport> mSelf;
  // Servers hold this too, so one that outlives the transport can still erase its name.
  std::shared_ptr<internal::InProcessNames> mNames = std::make_shared<internal::InProcessNames>();
};

InProcessTransport::InProcessTransport() : mImpl(std::make_shared<Impl>()) {}

InProcessTransport::~InProcessTransport() { IoCore::ShutdownFromAnyThread(mImpl->mCore); }

std::shared_ptr<InProcessTransport> InProcessTransport::Create(int threads) {
  std::shared_ptr<InProcessTransport> transport(new InProcessTransport());
  transport->mImpl->mSettings = internal::TransportSettings::Read();
  // No thread is set aside for accepting, so every context runs sessions; threads = 0 on a 16-core
  // machine gives 4, and 100 is cut to 64.
  transport->mImpl->mCore = std::make_shared<IoCore>(threads, false, transport->mImpl->mSettings.busyPollUs);
  transport->mImpl->mSelf = transport;
  return transport;
}

std::shared_ptr<qorcore::threads::AsyncExecutor> InProcessTransport::GetAsyncExecutor() const {
  return mImpl->mCore->Executor();
}

std::pair<std::shared_ptr<Session>, std::shared_ptr<Session>> InProcessTransport::CreatePair() {
  const std::uint64_t idA = InProcessSession::ReserveId();
  const std::uint64_t idB = InProcessSession::ReserveId();
  const std::string spec = "inproc pair " + std::to_string(idA) + " <-> " + std::to_string(idB);
  auto a = std::make_shared<InProcessSession>(mImpl->mCore, mImpl->mCore->NextContext(), nullptr, mImpl->mSelf, mImpl->mSettings, spec, idA);
  auto b = std::make_shared<InProcessSession>(mImpl->mCore, mImpl->mCore->NextContext(), nullptr, mImpl->mSelf, mImpl->mSettings, spec, idB);
  InProcessSession::Link(a, b);
  if (!a->Register() || !b->Register()) return {};
  a->Start();
  b->Start();
  return {a, b};
}

std::shared_ptr<Server> InProcessTransport::ServerStart(const std::string& name) {
  // Declared before the lock, so they die after it: the last reference to a server stops it,
  // and stopping takes the names' mutex.
  std::shared_ptr<InProcessServer> existing;
  std::shared_ptr<InProcessServer> server;
  {
    std::lock_guard<std::mutex> lock(mImpl->mNames->mutex);
    auto& slot = mImpl->mNames->servers[name];
    existing = slot.lock();
    // A server that has stopped but not yet erased its entry no longer holds the name. IsListening
    // takes the server's mutex under the names' mutex, which cannot deadlock because StopListening
    // releases the first before taking the second.
    if (existing && existing->IsListening()) {
      if (TraceOn(TraceLevel_kError)) TraceLine(TraceLevel_kError, "in-process server name taken: " + name);
      return nullptr;
    }
    server = std::make_shared<InProcessServer>(mImpl->mCore, mImpl->mNames, name);
    // Refused once the core is shutting down; the server's destructor then erases the empty slot
    // made above.
    if (!mImpl->mCore->AddServer(server)) return nullptr;
    slot = server;
  }
  if (TraceOn(TraceLevel_kInfo)) TraceLine(TraceLevel_kInfo, "started " + server->GetSpec());
  return server;
}

std::shared_ptr<Session> InProcessTransport::ClientStart(const std::string& name) {
  std::shared_ptr<InProcessServer> server;
  {
    std::lock_guard<std::mutex> lock(mImpl->mNames->mutex);
    auto it = mImpl->mNames->servers.find(name);
    if (it != mImpl->mNames->servers.end()) server = it->second.lock();
  }
  // Only an early exit: the server can still stop after this check, which the second Register
  // below catches.
  if (!server || !server->IsListening()) {
    if (TraceOn(TraceLevel_kError)) TraceLine(TraceLevel_kError, "no in-process server named " + name);
    return nullptr;
  }
  const std::uint64_t clientId = InProcessSession::ReserveId();
  const std::uint64_t serverSideId = InProcessSession::ReserveId();
  const std::string spec =
      "inproc " + std::to_string(clientId) + " -> " + name + " " + std::to_string(serverSideId);
  auto client =
      std::make_shared<InProcessSession>(mImpl->mCore, mImpl->mCore->NextContext(), nullptr, mImpl->mSelf, mImpl->mSettings, spec, clientId);
  auto serverSide = std::make_shared<InProcessSession>(mImpl->mCore, mImpl->mCore->NextContext(), server->Core(), mImpl->mSelf, mImpl->mSettings,
                                                       spec, serverSideId);
  InProcessSession::Link(client, serverSide);
  if (!client->Register()) return nullptr;
  if (!serverSide->Register()) {
    client->Close();  // the server stopped meanwhile
    // The state is no longer open, so the handler Start posts returns at once, with no started
    // callbacks and no delivery.
    client->Start();
    return nullptr;
  }
  std::shared_ptr<Session> handle = client->MakeApplicationHandle();
  // Start only posts to a strand, so the client may send before this end has started; such a
  // message waits in the inbox until the started callbacks have run.
  serverSide->Start();
  client->Start();
  return handle;
}

}  // namespace qortransport
