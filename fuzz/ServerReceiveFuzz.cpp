// The server's receive path: the input becomes the messages one client sends to an RPCServer over
// the in-process transport, with handlers of every kind registered; then the server shuts down.
// Checked: nothing crashes or leaks, every handler runs for the session of the current run only,
// and no handler runs once the RPCServer's destructor has returned.
//
// Input: byte 0 holds the flags below; byte 1 the number of cuts (0..7), then one length byte per
// cut; the messages are the pieces cut off in turn, and the rest of the input is the last one.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qorcore/allocator/MemoryRecycler.h"
#include "qorcore/debug/Assert.h"
#include "qorcore/serialization/JSON.h"
#include "qorcore/serialization/JSONConvert.h"
#include "qormarshal/FunctionHandlers.h"
#include "qormarshal/MessageRegistrar.h"
#include "qormarshal/Pusher.h"
#include "qormarshal/RPCServer.h"
#include "qormarshal/Responder.h"
#include "qortransport/InProcessTransport.h"

namespace {

namespace json = qorcore::serialization;
using qormarshal::Pusher;
using qormarshal::Responder;

constexpr std::uint8_t kWaitForDispatch = 1;  // shut down only once every message was dispatched
constexpr std::uint8_t kCloseFirst = 2;       // the client hangs up before the server shuts down
constexpr std::uint8_t kAnswerLate = 4;       // kept Responders answer after the shutdown

constexpr const char* kServerName = "fuzz.server";
constexpr auto kDispatchBound = std::chrono::seconds(10);

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "ServerReceiveFuzz: %s\n", what);
  std::abort();
}

// The run under way: handlers check it on entry.
std::atomic<bool> gLive{false};
// Session ids only grow: every id up to this one belongs to a run that has ended.
std::atomic<std::uint64_t> gRetiredSessions{0};

std::mutex gMutex;
std::condition_variable gSynced;
bool gSyncSeen = false;                 // guarded by gMutex
std::vector<Responder> gLaterAnswers;   // guarded by gMutex
std::weak_ptr<qortransport::Session> gServerSide;  // guarded by gMutex

// Typed notification handlers are not told their session.
constexpr std::uint64_t kUnknownSession = ~std::uint64_t{0};

void Enter(std::uint64_t sessionID) {
  if (!gLive.load()) Fail("a handler ran after the server's shutdown returned");
  if (sessionID != kUnknownSession && sessionID <= gRetiredSessions.load()) {
    Fail("a handler ran for the session of an earlier run");
  }
}

void RegisterHandlers() {
  using qormarshal::RegisterNotificationHandler;
  using qormarshal::RegisterRequestExHandler;
  using qormarshal::RegisterRequestHandler;

  RegisterRequestHandler<void(Responder&, int, int)>("fz.add", [](Responder& r, int a, int b) {
    Enter(r.GetSessionID());
    r.SendGeneralResult(json::MakeJSONValue(std::any(static_cast<long long>(a) + b)));
  });
  RegisterRequestHandler<void(Responder&, const std::string&)>("fz.echo", [](Responder& r, const std::string& s) {
    Enter(r.GetSessionID());
    r.SendGeneralResult(json::MakeJSONValue(std::any(qorcore::UTF8String(s.c_str()))));
  });
  RegisterRequestHandler<void(Responder&, const json::grammar::array&)>(
      "fz.len", [](Responder& r, const json::grammar::array& a) {
        Enter(r.GetSessionID());
        r.SendGeneralResult(json::MakeJSONValue(std::any(static_cast<long long>(a.size()))));
      });
  RegisterRequestHandler<void(Responder&)>("fz.later", [](Responder& r) {
    Enter(r.GetSessionID());
    std::lock_guard<std::mutex> lock(gMutex);
    gLaterAnswers.push_back(r);
  });
  RegisterRequestHandler<void(Responder&, int)>("fz.throw", [](Responder& r, int code) {
    Enter(r.GetSessionID());
    if (code & 1) r.SendSimpleOK();  // an answer first, then the failure
    throw std::runtime_error("fuzz handler failure");
  });
  RegisterRequestHandler<void(Responder&)>("fz.sync", [](Responder& r) {
    Enter(r.GetSessionID());
    r.SendSimpleOK();
    std::lock_guard<std::mutex> lock(gMutex);
    gSyncSeen = true;
    gSynced.notify_all();
  });
  RegisterNotificationHandler<void(const qorcore::UTF16String&)>("fz.note", [](const qorcore::UTF16String&) {
    Enter(kUnknownSession);
  });
  RegisterNotificationHandler<void(const json::grammar::array&, bool)>("fz.sum",
                                                                       [](const json::grammar::array&, bool) {
                                                                         Enter(kUnknownSession);
                                                                       });
  RegisterRequestExHandler<void(std::shared_ptr<Pusher>, std::int64_t, int)>(
      "fz.count", [](std::shared_ptr<Pusher> pusher, std::int64_t xid, int n) {
        Enter(pusher->GetSessionID());
        for (int i = 0; i < n && i < 4; ++i) {
          pusher->SendResponseExGeneral(xid, json::MakeJSONValue(std::any(static_cast<long long>(i))));
        }
        if (n < 0) pusher->SendResponseEx(xid, n, u"negative count");
        json::grammar::array params;
        params.push_back(json::MakeJSONValue(std::any(static_cast<long long>(xid))));
        pusher->SendPushNotification(json::BuildCall("fz.tick", std::move(params)));
      });
}

std::vector<std::string> SplitMessages(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> messages;
  if (size < 2) return messages;
  std::size_t at = 2;
  const std::size_t cuts = data[1] & 7u;
  std::vector<std::size_t> lengths;
  for (std::size_t i = 0; i < cuts && at < size; ++i) lengths.push_back(data[at++]);
  for (const std::size_t length : lengths) {
    const std::size_t n = length < size - at ? length : size - at;
    messages.emplace_back(reinterpret_cast<const char*>(data + at), n);
    at += n;
  }
  messages.emplace_back(reinterpret_cast<const char*>(data + at), size - at);
  return messages;
}

bool SendBytes(const std::shared_ptr<qortransport::Session>& session, std::string bytes) {
  auto owner = std::make_shared<const std::string>(std::move(bytes));
  auto block = qorcore::allocator::RecycledMemory::Create(0);
  block->AttachToExternalBuffer(owner, owner->data(), owner->size());
  return session->Send(block, qortransport::SendCompletion()) == qortransport::TransportError_kSuccess;
}

std::shared_ptr<qortransport::InProcessTransport> gTransport;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Reports of bad calls are the expected outcome here; they are counted nowhere and cost no output.
  qorcore::debug::SetAssertHandler([](const char*, int, const char*, const char*, const char*) { return false; });
  RegisterHandlers();
  gTransport = qortransport::InProcessTransport::Create(2);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  const std::vector<std::string> messages = SplitMessages(data, size);

  std::shared_ptr<qortransport::Server> server = gTransport->ServerStart(kServerName);
  if (!server) Fail("the in-process server did not start");
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gSyncSeen = false;
  }
  gLive.store(true);
  auto rpc = std::make_unique<qormarshal::RPCServer>(server, u"FuzzServer");
  // The listener pins a Pusher from inside the start, as applications do to push at once.
  qormarshal::RPCServer* const rpcRaw = rpc.get();
  rpc->SetSessionStartListener([rpcRaw](const std::shared_ptr<qortransport::Session>& s) {
    {
      std::lock_guard<std::mutex> lock(gMutex);
      gServerSide = s;
    }
    return rpcRaw->GetPusher(s) != nullptr;
  });

  std::shared_ptr<qortransport::Session> client = gTransport->ClientStart(kServerName);
  if (!client) Fail("the in-process client did not connect");
  for (const std::string& m : messages) SendBytes(client, m);

  if (flags & kWaitForDispatch) {
    // The session delivers in order, so once this call is served every message before it was.
    SendBytes(client, std::string(R"({"id":1,"method":"fz.sync","params":[]})") + '\0');
    std::unique_lock<std::mutex> lock(gMutex);
    if (!gSynced.wait_for(lock, kDispatchBound, [] { return gSyncSeen; })) {
      Fail("the messages were not dispatched within 10 s");
    }
  }
  if (flags & kCloseFirst) client->Close();

  rpc.reset();  // the shutdown: no handler may start after this returns
  gLive.store(false);

  std::vector<Responder> later;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    later.swap(gLaterAnswers);
  }
  for (std::size_t i = 0; i < later.size(); ++i) {
    if ((flags & kAnswerLate) && (i & 1) == 0) {
      later[i].SendSimpleOK();
    } else {
      later[i].Cancel();
    }
  }
  later.clear();

  server->Stop();
  server.reset();
  // The server side of this run's connection was given the id after the client's.
  gRetiredSessions.store(client->GetSessionID() + 1);
  client->Close();

  // Both ends are released on the transport's threads; one that stays alive is held by a cycle,
  // which the leak check cannot see while a global reaches it.
  std::weak_ptr<qortransport::Session> clientSide = client;
  client.reset();
  std::weak_ptr<qortransport::Session> serverSide;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    serverSide.swap(gServerSide);
  }
  const auto deadline = std::chrono::steady_clock::now() + kDispatchBound;
  while (!clientSide.expired() || !serverSide.expired()) {
    if (std::chrono::steady_clock::now() > deadline) Fail("a closed session was not released within 10 s");
    std::this_thread::yield();
  }
  return 0;
}
