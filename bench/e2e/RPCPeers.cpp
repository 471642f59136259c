// The library's peers: RPCServer with typed handlers, RPCClient used the way an application
// uses it (a call built per request; a caller that needs the answer blocks until its callback).
#include <unistd.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "Peers.h"
#include "qorcore/debug/DebugDatabase.h"
#include "qorcore/serialization/JSON.h"
#include "qormarshal/Completion.h"
#include "qormarshal/FunctionHandlers.h"
#include "qormarshal/MessageRegistrar.h"
#include "qormarshal/Pusher.h"
#include "qormarshal/RPCClient.h"
#include "qormarshal/RPCServer.h"
#include "qormarshal/Responder.h"
#include "qormarshal/Typed.h"
#include "qortransport/SocketTransport.h"

namespace e2e {

namespace json = qorcore::serialization;
using json::JSONValue;

namespace {

// Serves and measures the bench's messages through the library, with handlers registered for the
// whole process before either side starts. The server side keeps one RPCServer alive between
// announcing its bound address and the return of serveUntil. The client side takes latency,
// streams, pushes and big echoes over one shared session, then opens fresh sessions for the
// pipelined, idle and soak figures, and stops at the first failure. Answers reach the callbacks of
// their own call, but pushes reach the process-wide Tick handler, so this counter carries them to
// StreamOf, which zeroes it before each run.
std::atomic<long long> gPushes{0};

JSONValue Call(const char* method, std::initializer_list<std::any> params) {
  json::grammar::array array;
  array.reserve(params.size());
  for (const std::any& p : params) array.push_back(json::MakeJSONValue(p));
  return json::BuildCall(method, std::move(array));
}

void Add(qormarshal::Responder& responder, long long a, long long b) {
  responder.SendGeneralResult(json::MakeJSONValue(std::any(a + b)));
}

// The text is taken by value so that a large payload can be moved into the result instead of
// copied once more.
void Echo(qormarshal::Responder& responder, qorcore::UTF8String text) {
  responder.SendGeneralResult(json::MakeJSONValue(std::any(std::move(text))));
}

// Sends 0 .. count-1 under the caller's xid and gives up at the first send that reports failure. A
// count of zero or less sends nothing.
void Stream(std::shared_ptr<qormarshal::Pusher> pusher, std::int64_t xid, long long count) {
  for (long long i = 0; i < count; ++i) {
    if (!pusher->SendResponseExGeneral(xid, json::MakeJSONValue(std::any(i)))) return;
  }
}

// The xid is left unnamed because nothing is sent under it; the client ends the request itself
// with CompleteRequestEx.
void PushMany(std::shared_ptr<qormarshal::Pusher> pusher, std::int64_t, long long count) {
  for (long long i = 0; i < count; ++i) {
    if (!pusher->SendPushNotification(Call("Tick", {std::any(i)}))) return;
  }
}

// Relaxed order is enough: the counter is the only thing handed over, no other data is published
// with it.
void Tick(long long) { gPushes.fetch_add(1, std::memory_order_relaxed); }

// The same Add, Stream and PushMany, declared for the typed rows (--typed 1): the server answers
// through a StreamWriter and pushes with RPCServer::Push, without trees.
inline constexpr qormarshal::Method<long long(long long, long long)> TypedAdd{"Add"};
// StreamOf sends its request as an untyped tree in both modes, so the name and the single count
// parameter must stay those of the untyped handler.
inline constexpr qormarshal::Stream<long long(long long)> TypedStream{"Stream"};
inline constexpr qormarshal::Push<void(long long)> TypedTick{"Tick"};

// Handlers are registered as free functions and get no server argument, hence the global. It is
// set before ready() runs, so a client that waits for the announced address finds it in place.
qormarshal::RPCServer* gServer = nullptr;  // the typed PushMany's, while RunRPCServer serves

void TypedPushMany(std::shared_ptr<qormarshal::Pusher> pusher, std::int64_t, long long count) {
  const std::shared_ptr<qortransport::Session> session = pusher->GetSession();
  for (long long i = 0; i < count; ++i) {
    if (!gServer->Push(session, TypedTick, i)) return;
  }
}

// TCP always goes to loopback and uses only the port; a local socket uses only the path. Callers
// test the result for null and report it as a failed connect.
std::shared_ptr<qortransport::Session> Connect(qortransport::SocketTransport& transport, const Address& a) {
  return a.transport == Transport::kTcp ? transport.ClientStart("127.0.0.1", a.port)
                                        : transport.LocalClientStart(a.path);
}

bool Fail(const char* what) {
  std::fprintf(stderr, "RPCClient: %s failed\n", what);
  return false;
}

// Polls until `done` holds or the deadline passes; for waits whose wake-up is not being measured.
template <class Done>
bool WaitFor(const Done& done, double seconds) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // The condition is tested before the deadline, so one that came true during the last sleep still
  // counts as success.
  while (!done()) {
    if (Clock::now() > end) return false;
    // The poll step adds roughly 100 us or a little more to a time taken after the wait, which is
    // small against a run of a second but would swamp a single round trip.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

constexpr double kWaitSeconds = 60;

// Blocks on the futex of `answered` like a caller waiting for its result would.
struct Waiter {
  // Counts results and errors alike, so a caller wakes either way. It is never reset: take its
  // value before sending and pass that to WaitPast.
  std::atomic<int> answered{0};
  std::atomic<int> errors{0};
  qormarshal::ResultCallback onResult = [this](const JSONValue&, std::int64_t) { Done(); };
  qormarshal::ErrorCallback onError = [this](int, const qorcore::UTF16String&, std::int64_t) {
    // Counted before Done(), so a caller woken by this answer already sees the error.
    errors.fetch_add(1);
    Done();
  };
  void Done() {
    answered.fetch_add(1);
    answered.notify_one();
  }
  void WaitPast(int before) {
    // No wake-up is lost: with before = 3, an answer that lands between the load and the wait
    // makes the value 4, and wait(3) returns at once. There is no timeout here.
    for (int now = answered.load(); now == before; now = answered.load()) answered.wait(now);
  }
};

// The caller waits for each answer the library's way, a Completion or Reply::get for a typed
// call, both of which poll for QorMarshalWaitPollUs before they sleep; or, with
// c.sleepingCaller, on a Completion that sleeps at once (a futex, as the atomic's wait).
bool Latency(qormarshal::RPCClient& client, const Counts& c, Figures& out) {
  // One object serves all rounds through Reset(). The callbacks below refer to it, so it is
  // declared ahead of them.
  std::optional<qormarshal::Completion> done;
  if (c.sleepingCaller) {
    done.emplace(std::chrono::microseconds(0));
  } else {
    done.emplace();
  }
  std::atomic<int> errors{0};
  const qormarshal::ResultCallback onResult = [&](const JSONValue&, std::int64_t) { done->Complete(); };
  const qormarshal::ErrorCallback onError = [&](int, const qorcore::UTF16String&, std::int64_t) {
    errors.fetch_add(1);
    done->Complete();
  };
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(c.rounds));
  // A tenth more rounds run first and are not recorded: 1000 rounds make 1100 calls, the first 100
  // unmeasured. Fewer than 10 rounds have no warm-up.
  const int warm = c.rounds / 10;
  Clock::time_point measuredStart;
  for (int i = 0; i < c.rounds + warm; ++i) {
    if (i == warm) {
      c.Measured(true);
      measuredStart = Clock::now();
    }
    // The clock starts before the request is built, so building the call is part of the figure;
    // the raw client prepares its frame before starting its clock.
    const auto start = Clock::now();
    if (c.typed && !c.sleepingCaller) {
      try {
        client.Call(TypedAdd, 1, 2).get();
      } catch (const qormarshal::RemoteError&) {
        errors.fetch_add(1);
      }
    } else if (c.typed) {
      // Must come before the send: the answer may arrive on another thread before Wait(), and a
      // later reset would wipe it out.
      done->Reset();
      client.Call(TypedAdd, 1, 2).Then([&](qormarshal::Reply<long long> reply) {
        try {
          // Called only for its exception: it throws RemoteError for a failed call, and Complete()
          // below runs in both cases so the caller wakes.
          reply.get();
        } catch (const qormarshal::RemoteError&) {
          errors.fetch_add(1);
        }
        done->Complete();
      });
      done->Wait();
    } else {
      done->Reset();
      client.SendRequest(Call("Add", {std::any(1LL), std::any(2LL)}), onResult, onError);
      done->Wait();
    }
    const double t = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (i >= warm) us.push_back(t);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - measuredStart).count();
  // Ends the measured phase before the error check, so that it is closed on the failing path too.
  c.Measured(false);
  if (errors.load() != 0) return Fail("round trip");
  AddRoundTrips(us, seconds, out);
  return true;
}

// Each answer sends the next request from its callback until the time is up.
struct Pipeline {
  qormarshal::RPCClient& client;
  // Counts only answers that led to another request; the last answer of each chain is not in it.
  std::atomic<long long> done{0};
  std::atomic<long long> errors{0};
  // Chains still alive. Set to the full window before the first Send(), because a chain takes
  // itself off when it ends.
  std::atomic<int> outstanding{0};
  std::atomic<bool> running{true};
  long long limit = LLONG_MAX;  // answers that may send another request
  std::atomic<long long> resent{0};
  qormarshal::ResultCallback onResult;
  qormarshal::ErrorCallback onError;

  bool typed = false;

  Pipeline(qormarshal::RPCClient& c, bool t) : client(c), typed(t) {
    // The callbacks capture this, so a Pipeline must stay at its address while calls are open;
    // Pipelined holds each through a unique_ptr.
    onResult = [this](const JSONValue&, std::int64_t) { Next(); };
    onError = [this](int, const qorcore::UTF16String&, std::int64_t) {
      errors.fetch_add(1);
      Next();
    };
  }
  void Send() {
    if (!typed) {
      client.SendRequest(Call("Add", {std::any(1LL), std::any(2LL)}), onResult, onError);
      return;
    }
    client.Call(TypedAdd, 1, 2).Then([this](long long) { Next(); }, [this](const qormarshal::RemoteError&) {
      // An error keeps the chain going so that the window stays full; the count makes the whole
      // figure fail at the end.
      errors.fetch_add(1);
      Next();
    });
  }
  void Next() {
    // fetch_add returns the old value, so exactly `limit` answers pass even when several race:
    // with limit 3 the values 0, 1 and 2 send again and the fourth answer, seeing 3, ends its
    // chain.
    if (running.load(std::memory_order_relaxed) && resent.fetch_add(1, std::memory_order_relaxed) < limit) {
      done.fetch_add(1, std::memory_order_relaxed);
      Send();
    } else {
      // Must stay the last access to this object: once the count reaches zero the waiting thread
      // may tear the pipeline down.
      outstanding.fetch_sub(1);
    }
  }
};

bool Pipelined(qortransport::SocketTransport& transport, const Address& a, const Counts& c, int connections,
               double& rate) {
  std::vector<std::shared_ptr<qortransport::Session>> sessions;
  std::vector<std::unique_ptr<qormarshal::RPCClient>> clients;
  std::vector<std::unique_ptr<Pipeline>> pipes;
  for (int i = 0; i < connections; ++i) {
    sessions.push_back(Connect(transport, a));
    if (!sessions.back()) return Fail("connect");
    clients.push_back(std::make_unique<qormarshal::RPCClient>(sessions.back(), u"BenchClient"));
    pipes.push_back(std::make_unique<Pipeline>(*clients.back(), c.typed));
  }
  const auto start = Clock::now();
  for (auto& p : pipes) {
    // Stored in full before any send; counting up per send could show zero while the window is
    // still being filled.
    p->outstanding = c.inFlight;
    for (int i = 0; i < c.inFlight; ++i) p->Send();
  }
  std::this_thread::sleep_until(start +
                                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.seconds)));
  for (auto& p : pipes) p->running = false;
  long long total = 0;
  // Taken before draining, with the clock read right after, so answers that arrive during the
  // drain enter neither the count nor the time.
  for (auto& p : pipes) total += p->done.load();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  bool drained = WaitFor(
      [&] {
        return std::all_of(pipes.begin(), pipes.end(), [](const auto& p) { return p->outstanding.load() == 0; });
      },
      kWaitSeconds);
  long long errors = 0;
  for (auto& p : pipes) errors += p->errors.load();
  // The clients go while the pipelines their callbacks point into still exist, and before their
  // sessions are closed.
  clients.clear();
  for (auto& s : sessions) s->Close();
  if (!drained || errors != 0) return Fail("pipelined calls");
  rate = static_cast<double>(total) / seconds;
  return true;
}

// Requests through one connection, 128 in flight, and the growth of both processes' resident
// memory between a tenth of them and the end: the library keeps nothing per request served.
bool Soak(qortransport::SocketTransport& transport, const Address& a, const Counts& c, ServerProbe& probe,
          Figures& out) {
  auto session = Connect(transport, a);
  if (!session) return Fail("connect");
  bool ok = true;
  {
    qormarshal::RPCClient client(session, u"BenchClient");
    Pipeline pipe(client, c.typed);
    // The opening window counts towards the total: 1,000,000 requests with 128 in flight leave
    // 999,872 to be sent from callbacks. A total below the window gives 0, and just the window is
    // sent.
    pipe.limit = std::max(0LL, c.soakRequests - c.inFlight);
    pipe.outstanding = c.inFlight;
    const auto start = Clock::now();
    for (int i = 0; i < c.inFlight; ++i) pipe.Send();
    const double bound = 3600;  // the harness's own time limit ends a stuck row sooner
    // Waits for the first tenth, so that buffers and pools grown at the start are not taken for
    // growth per request. An error ends the wait early.
    ok = WaitFor([&] { return pipe.done.load() >= c.soakRequests / 10 || pipe.errors.load() != 0; }, bound);
    const long long serverWarm = probe.ResidentBytes(), clientWarm = OwnResidentBytes();
    ok = ok && WaitFor([&] { return pipe.outstanding.load() == 0; }, bound);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long long serverEnd = probe.ResidentBytes(), clientEnd = OwnResidentBytes();
    // A negative reading means the server probe failed, and no growth can be derived from it.
    ok = ok && pipe.errors.load() == 0 && serverWarm >= 0 && serverEnd >= 0;
    if (ok) {
      out.soakMeasured = true;
      out.soakServerGrowth = static_cast<double>(serverEnd - serverWarm);
      out.soakClientGrowth = static_cast<double>(clientEnd - clientWarm);
      // The last answer of each chain is missing from done, so the window is added back: 999,872 +
      // 128 = 1,000,000.
      out.soakRate = static_cast<double>(pipe.done.load() + c.inFlight) / seconds;
    }
  }
  session->Close();
  return ok || Fail("memory soak");
}

bool StreamOf(qormarshal::RPCClient& client, const Counts& c, bool pushes, double& rate) {
  std::atomic<long long> received{0};
  gPushes = 0;
  const long long want = c.stream;
  auto onResult = [&](std::int64_t, const JSONValue&) { received.fetch_add(1, std::memory_order_relaxed); };
  // Adding want + 1 ends the wait for extended responses at once and can never equal want, so the
  // check below fails.
  auto onError = [&](std::int64_t, int, const qorcore::UTF16String&) { received.fetch_add(want + 1); };
  const auto start = Clock::now();
  const std::int64_t xid =
      client.SendRequestEx(Call(pushes ? "PushMany" : "Stream", {std::any(want)}), onResult, onError);
  std::atomic<long long>& counter = pushes ? gPushes : received;
  const bool complete = WaitFor([&] { return counter.load() >= want; }, kWaitSeconds);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // An extended request has no closing answer, so the client ends it by its xid. This runs on the
  // failing path too, before the locals the callbacks refer to go out of scope.
  client.CompleteRequestEx(xid);
  // The wait ends at want or more; the exact comparison also rejects surplus messages.
  if (!complete || counter.load() != want) return Fail(pushes ? "pushes" : "extended responses");
  rate = static_cast<double>(want) / seconds;
  return true;
}

bool Big(qormarshal::RPCClient& client, const Counts& c, double& mbps) {
  const std::string text = BigText(c.bigBytes);
  const qorcore::UTF8String payload(text.begin(), text.end());
  Waiter waiter;
  std::atomic<bool> sizeOK{true};
  qormarshal::ResultCallback onResult = [&](const JSONValue& result, std::int64_t) {
    // The pointer form of any_cast gives null for another type instead of throwing, so an empty
    // result and a wrong type are both caught by the null test.
    const auto* text = result ? std::any_cast<qorcore::UTF8String>(result.get()) : nullptr;
    if (text == nullptr || text->size() != payload.size()) sizeOK = false;
    waiter.Done();
  };
  // At least one warm-up round, however few are asked for: 5 rounds give 1, 25 give 2.
  const int warm = std::max(1, c.bigRounds / 10);
  Clock::time_point start;
  for (int i = 0; i < c.bigRounds + warm; ++i) {
    if (i == warm) start = Clock::now();
    const int before = waiter.answered.load();
    // std::any(payload) copies the text in each round, so that copy is part of the measured time.
    client.SendRequest(Call("Echo", {std::any(payload)}), onResult, waiter.onError);
    waiter.WaitPast(before);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (waiter.errors.load() != 0 || !sizeOK.load()) return Fail("1 MiB echo");
  // Counts the payload in one direction only: 100 rounds of 1,048,576 bytes in 0.5 s give 209.7.
  // The cast comes first, so the product is formed in double and cannot overflow an int.
  mbps = static_cast<double>(c.bigRounds) * c.bigBytes / seconds / 1e6;
  return true;
}

bool Idle(qortransport::SocketTransport& transport, const Address& a, const Counts& c, ServerProbe& probe,
          Figures& out) {
  const long long before = probe.ResidentBytes();
  std::vector<std::shared_ptr<qortransport::Session>> sessions;
  std::vector<std::unique_ptr<qormarshal::RPCClient>> clients;
  Waiter waiter;
  bool ok = true;
  for (int i = 0; i < c.idleSessions && ok; ++i) {
    sessions.push_back(Connect(transport, a));
    if (!sessions.back()) {
      ok = false;
      break;
    }
    clients.push_back(std::make_unique<qormarshal::RPCClient>(sessions.back(), u"BenchClient"));
    const int answered = waiter.answered.load();
    clients.back()->SendRequest(Call("Add", {std::any(1LL), std::any(2LL)}), waiter.onResult, waiter.onError);
    // One answered call per session shows that the server has really set it up before memory is
    // read. The wait is bounded, so a lost answer fails the figure instead of hanging it.
    ok = WaitFor([&] { return waiter.answered.load() > answered; }, kWaitSeconds);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const long long after = ok ? probe.ResidentBytes() : -1;
  // Taken while all the sessions are still open, since it is their idle cost that is wanted.
  const double cpuShare = ok ? IdleCpuShare(probe) : -1;
  clients.clear();
  for (auto& s : sessions) {
    // A failed connect leaves a null as the last entry.
    if (s) s->Close();
  }
  if (!ok || waiter.errors.load() != 0) return Fail("idle session");
  if (before < 0 || after < 0) return Fail("server memory probe");
  out.bytesPerIdleSession = static_cast<double>(after - before) / c.idleSessions;
  out.idleServerCpuShare = cpuShare;
  return true;
}

}  // namespace

void RegisterServerHandlers(bool typed) {
  if (typed) {
    qormarshal::Serve(TypedAdd, [](long long a, long long b) { return a + b; });
  } else {
    qormarshal::RegisterRequestHandler("Add", &Add);
  }
  // Echo is served by the same untyped handler in both modes; only Add, Stream and PushMany
  // change.
  qormarshal::RegisterRequestHandler("Echo", &Echo);
  if (typed) {
    qormarshal::Serve(TypedStream, [](qormarshal::StreamWriter<long long> out, long long count) {
      for (long long i = 0; i < count; ++i) {
        if (!out.Write(i)) return;
      }
    });
    qormarshal::RegisterRequestExHandler("PushMany", &TypedPushMany);
  } else {
    qormarshal::RegisterRequestExHandler("Stream", &Stream);
    qormarshal::RegisterRequestExHandler("PushMany", &PushMany);
  }
}

void RegisterClientHandlers() { qormarshal::RegisterNotificationHandler("Tick", &Tick); }

bool RunRPCServer(const Address& where, const Counts& counts, const std::function<void(const Address&)>& ready,
                  const std::function<void()>& serveUntil) {
  // Every session of the bench comes from loopback (--idle alone may open 100,000): no share per
  // address, unless the environment sets one.
  auto& settings = qorcore::debug::DebugDatabase::Instance();
  if (settings.GetEntry("QorTransportMaxSessionsPerAddress", "").empty()) {
    // Set before the transport exists, so it is in place when the first session arrives.
    settings.SetEntry("QorTransportMaxSessionsPerAddress", "0");
  }
  auto transport = qortransport::SocketTransport::Create(counts.ioThreads);
  std::shared_ptr<qortransport::Server> listener = where.transport == Transport::kTcp
                                                       ? transport->ServerStart(where.port, true)
                                                       : transport->LocalServerStart(where.path);
  if (!listener) return false;
  Address bound = where;
  // Clients must be told the port the listener reports, which differs from the requested one when
  // that was 0.
  if (where.transport == Transport::kTcp) bound.port = listener->GetPort();
  {
    qormarshal::RPCServer server(listener, u"BenchServer");
    gServer = &server;
    ready(bound);
    serveUntil();
    // Cleared while the server still exists, so the pointer never outlives it; the server is then
    // destroyed before the listener stops.
    gServer = nullptr;
  }
  listener->Stop();
  // The file of a local socket stays behind after its listener closes and could block a later bind
  // to the same path.
  if (where.transport == Transport::kLocal) ::unlink(where.path.c_str());
  return true;
}

bool MeasureRPC(const Address& server, const Counts& counts, ServerProbe& probe, Figures& out) {
  auto transport = qortransport::SocketTransport::Create(counts.ioThreads);
  const Counts& c = counts;
  bool ok = true;
  if (c.Wants(Figure_kLatency | Figure_kExtended | Figure_kPushes | Figure_kBig)) {
    auto session = Connect(*transport, server);
    if (!session) return Fail("connect");
    {
      qormarshal::RPCClient client(session, u"BenchClient");
      // A figure that is not wanted counts as success, so the chain of ok goes on; after a real
      // failure the remaining figures are skipped but the session is still closed.
      ok = !c.Wants(Figure_kLatency) || Latency(client, c, out);
      ok = ok && (!c.Wants(Figure_kExtended) || StreamOf(client, c, false, out.extendedPerSecond));
      ok = ok && (!c.Wants(Figure_kPushes) || StreamOf(client, c, true, out.pushesPerSecond));
      ok = ok && (!c.Wants(Figure_kBig) || Big(client, c, out.bigMBps));
    }
    session->Close();
  }
  ok = ok && (!c.Wants(Figure_kPipelinedOne) || Pipelined(*transport, server, c, 1, out.pipelinedOne));
  ok = ok && (!c.Wants(Figure_kPipelinedMany) || Pipelined(*transport, server, c, c.connections, out.pipelinedMany));
  ok = ok && (!c.Wants(Figure_kIdle) || Idle(*transport, server, c, probe, out));
  ok = ok && (!c.Wants(Figure_kSoak) || Soak(*transport, server, c, probe, out));
  return ok;
}

}  // namespace e2e
