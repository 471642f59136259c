// The peer the fault and load tests run as a separate process, so that it can be killed, counted
// from /proc and loaded without sharing the test's threads.
//
//   fault_peer server [--io N] [--report-held K] [--socket PATH]
//       serves fault.echo, fault.hold and fault.block on a free loopback port (or the local socket
//       PATH), prints "PORT <n>" (0 for a local socket), and "HELD <K>" once K requests are held;
//       ends cleanly on SIGTERM ("BYE").
//   fault_peer load --port P|--socket PATH [--sessions S] [--requests R] [--window W] [--tag T]
//                   [--io N] [--deadline-ms D] [--method M]
//       S sessions each send R checked requests of M (default fault.echo; it must answer with the
//       value), W at a time (R 0: until the session ends); prints "CONNECTED", "RUNNING" once every
//       session has an answer, and at the end "DONE sent= answered= failed= lost= dup= wrong=
//       badcode= ms=".
//   fault_peer churn --port P|--socket PATH [--cycles C]
//       C times: connect, one call, disconnect; prints "RUNNING" after a warm-up, and at the end
//       "DONE cycles= ms= fd0= fd1= mem0= mem1=" (or CONNECT-FAILED / CALL-FAILED and a non-zero
//       exit), its own descriptors and heap in use (KiB) after a warm-up and at the end.
//
// Every mode takes --parent <pid>: the peer dies with the test process that started it, and at the
// latest after --lifetime-s seconds (default 600), so a crashed test leaves nothing running.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FaultSupport.h"
#include "endpoints/Capture.h"
#include "endpoints/TestUtil.h"
#include "qorcore/serialization/JSONConvert.h"
#include "qormarshal/MessageRegistrar.h"
#include "qormarshal/RPCClient.h"
#include "qormarshal/RPCServer.h"
#include "qormarshal/Responder.h"
#include "qortransport/SocketTransport.h"

namespace {

using Clock = std::chrono::steady_clock;
using JSONValue = qorcore::serialization::JSONValue;
using qortest::LambdaHandler;

std::mutex gOutMutex;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(gOutMutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

struct Args {
  std::string mode;
  std::map<std::string, std::string> values;
  long long Int(const std::string& key, long long fallback) const {
    const auto it = values.find(key);
    return it == values.end() ? fallback : std::atoll(it->second.c_str());
  }
  std::string Text(const std::string& key) const {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  }
};

// The server named by --socket, else by --port on loopback.
std::shared_ptr<qortransport::Session> Connect(qortransport::SocketTransport& transport,
                                               const Args& args) {
  const std::string path = args.Text("--socket");
  if (!path.empty()) return transport.LocalClientStart(path);
  return transport.ClientStart("127.0.0.1", static_cast<std::uint16_t>(args.Int("--port", 0)));
}

Args Parse(int argc, char** argv) {
  Args a;
  if (argc > 1) a.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) a.values[argv[i]] = argv[i + 1];
  return a;
}

long long ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

int RunServer(const Args& args) {
  // Blocked before any thread starts, so only sigwait below sees it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const long long reportHeld = args.Int("--report-held", 0);
  std::mutex heldMutex;
  std::vector<qormarshal::Responder> held;
  auto* registrar = qormarshal::MessageRegistrar::Instance();
  registrar->Register(qorfault::kEcho, LambdaHandler::Echo());
  registrar->Register(qorfault::kHold, LambdaHandler::Request(1, [&](qormarshal::Responder& r,
                                                                     const LambdaHandler::Params&) {
                        std::size_t count = 0;
                        {
                          std::lock_guard<std::mutex> lock(heldMutex);
                          held.push_back(r);
                          count = held.size();
                        }
                        if (reportHeld > 0 && static_cast<long long>(count) == reportHeld) {
                          Say("HELD " + std::to_string(count));
                        }
                      }));
  // Stalls its session's thread, so nothing more is read from that session: its peer's bytes back
  // up in the kernel and in the peer's send queue. Only a kill ends this server then.
  registrar->Register(qorfault::kBlock, LambdaHandler::Request(1, [](qormarshal::Responder& r,
                                                                     const LambdaHandler::Params&) {
                        r.Cancel();
                        Say("BLOCKED");
                        std::this_thread::sleep_for(std::chrono::seconds(60));
                      }));

  auto transport = qortransport::SocketTransport::Create(static_cast<int>(args.Int("--io", 0)));
  const std::string path = args.Text("--socket");
  auto server = path.empty() ? transport->ServerStart(0, true) : transport->LocalServerStart(path);
  if (!server) {
    Say("START-FAILED");
    return 2;
  }
  auto rpc = std::make_unique<qormarshal::RPCServer>(server, u"FaultPeer");
  Say("PORT " + std::to_string(server->GetPort()));

  int sig = 0;
  sigwait(&stop, &sig);

  rpc.reset();
  server->Stop();
  {
    // Held on purpose: never answered, and not to be reported as forgotten.
    std::lock_guard<std::mutex> lock(heldMutex);
    for (auto& r : held) r.Cancel();
    held.clear();
  }
  server.reset();
  transport.reset();
  registrar->UnRegister(qorfault::kEcho);
  registrar->UnRegister(qorfault::kHold);
  registrar->UnRegister(qorfault::kBlock);
  Say("BYE");
  return 0;
}

// One session of the load mode. Its callbacks send the next request, so W stay in flight.
struct LoadSession {
  long long index = 0;
  std::unique_ptr<qormarshal::RPCClient> client;
  qormarshal::RPCClient* rpc = nullptr;  // what the callbacks use: set once, unlike the owner above
  std::unique_ptr<std::atomic<std::uint8_t>[]> seen;  // answers per request index
  std::atomic<long long> next{0};
  std::atomic<long long> sent{0};
  std::atomic<long long> answered{0};
  std::atomic<long long> failed{0};
  std::atomic<bool> stopped{false};
};

struct LoadTotals {
  std::atomic<long long> wrong{0};    // a result that is not the value sent
  std::atomic<long long> dup{0};      // a request answered more than once
  std::atomic<long long> badcode{0};  // a failure other than -10001
};

class Load {
 public:
  Load(long long tag, long long requests, std::string method)
      : mTag(tag), mRequests(requests), mMethod(std::move(method)) {}

  void SendNext(LoadSession& s) {
    if (s.stopped.load()) return;
    const long long i = s.next.fetch_add(1);
    if (mRequests > 0 && i >= mRequests) return;
    const long long value =
        qorfault::RequestValue(mTag, s.index, mRequests > 0 ? i : (i & 0xFFFFF));
    s.sent.fetch_add(1);
    LoadSession* sp = &s;
    s.rpc->SendRequest(
        qortest::Call(mMethod.c_str(), {qortest::Int(value)}),
        [this, sp, i, value](const JSONValue& result, std::int64_t) {
          long long got = -1;
          try {
            got = qorcore::serialization::JSONConvert<long long>::FromJSON(*result);
          } catch (...) {
          }
          if (got != value) mTotals.wrong.fetch_add(1);
          if (mRequests > 0 && sp->seen[static_cast<std::size_t>(i)].fetch_add(1) != 0)
            mTotals.dup.fetch_add(1);
          sp->answered.fetch_add(1);
          SendNext(*sp);
        },
        [this, sp](int code, const qorcore::UTF16String&, std::int64_t) {
          if (code != -10001) mTotals.badcode.fetch_add(1);
          sp->failed.fetch_add(1);
          sp->stopped = true;
        });
  }

  bool Finished(const LoadSession& s) const {
    const bool sending = !s.stopped.load() && (mRequests == 0 || s.next.load() < mRequests);
    return !sending && s.answered.load() + s.failed.load() == s.sent.load();
  }

  LoadTotals mTotals;

 private:
  long long mTag;
  long long mRequests;
  std::string mMethod;
};

int RunLoad(const Args& args) {
  const long long sessions = args.Int("--sessions", 1);
  const long long requests = args.Int("--requests", 0);
  const long long window = args.Int("--window", 8);
  const auto deadline = Clock::now() + std::chrono::milliseconds(args.Int("--deadline-ms", 120000));
  const std::string method = args.Text("--method");
  Load load(args.Int("--tag", 0), requests, method.empty() ? qorfault::kEcho : method);

  auto transport = qortransport::SocketTransport::Create(static_cast<int>(args.Int("--io", 2)));
  std::vector<std::unique_ptr<LoadSession>> all;
  for (long long s = 0; s < sessions; ++s) {
    auto session = Connect(*transport, args);
    if (!session) {
      Say("CONNECT-FAILED " + std::to_string(s));
      return 2;
    }
    auto ls = std::make_unique<LoadSession>();
    ls->index = s;
    ls->client = std::make_unique<qormarshal::RPCClient>(session, u"FaultLoad");
    ls->rpc = ls->client.get();
    if (requests > 0) {
      ls->seen = std::make_unique<std::atomic<std::uint8_t>[]>(static_cast<std::size_t>(requests));
      for (long long i = 0; i < requests; ++i) ls->seen[static_cast<std::size_t>(i)] = 0;
    }
    all.push_back(std::move(ls));
  }
  Say("CONNECTED");
  const auto start = Clock::now();
  for (auto& s : all) {
    for (long long w = 0; w < window; ++w) load.SendNext(*s);
  }

  bool running = false;
  bool finished = false;
  while (Clock::now() < deadline) {
    finished = true;
    bool answeredAll = true;
    for (auto& s : all) {
      if (!load.Finished(*s)) finished = false;
      if (s->answered.load() == 0) answeredAll = false;
    }
    if (!running && answeredAll) {
      running = true;
      Say("RUNNING");
    }
    if (finished) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(running ? 5 : 1));
  }
  const long long ms = ElapsedMs(start);

  // Whatever is still pending fails here, once, with -10001.
  for (auto& s : all) {
    s->stopped = true;
    s->client.reset();
  }
  long long sent = 0;
  long long answered = 0;
  long long failed = 0;
  for (auto& s : all) {
    sent += s->sent.load();
    answered += s->answered.load();
    failed += s->failed.load();
  }
  const long long lost = sent - answered - failed;
  Say("DONE sent=" + std::to_string(sent) + " answered=" + std::to_string(answered) +
      " failed=" + std::to_string(failed) + " lost=" + std::to_string(lost) +
      " dup=" + std::to_string(load.mTotals.dup.load()) +
      " wrong=" + std::to_string(load.mTotals.wrong.load()) +
      " badcode=" + std::to_string(load.mTotals.badcode.load()) + " ms=" + std::to_string(ms));
  all.clear();
  transport.reset();
  if (lost != 0 || load.mTotals.dup.load() || load.mTotals.wrong.load() ||
      load.mTotals.badcode.load())
    return 3;
  return finished ? 0 : 4;
}

int RunChurn(const Args& args) {
  const long long cycles = args.Int("--cycles", 100);
  const long long warmup = cycles / 10 < 50 ? cycles / 10 : 50;
  auto transport = qortransport::SocketTransport::Create(1);
  const pid_t self = ::getpid();
  int fd0 = -1;
  long long mem0 = -1;
  const auto start = Clock::now();
  for (long long c = 0; c < cycles; ++c) {
    if (c == warmup) {
      fd0 = qorfault::CountDescriptors(self);
      mem0 = qorfault::HeapInUseKiB();
      Say("RUNNING");
    }
    auto session = Connect(*transport, args);
    if (!session) {
      Say("CONNECT-FAILED " + std::to_string(c));
      return 2;
    }
    std::mutex m;
    std::condition_variable cv;
    int outcome = 0;  // 1 answered right, 2 anything else
    {
      qormarshal::RPCClient client(session, u"FaultChurn");
      client.SendRequest(
          qortest::Call(qorfault::kEcho, {qortest::Int(c)}),
          [&](const JSONValue& result, std::int64_t) {
            const bool right =
                qorcore::serialization::JSONConvert<long long>::FromJSON(*result) == c;
            std::lock_guard<std::mutex> lock(m);
            outcome = right ? 1 : 2;
            cv.notify_all();
          },
          [&](int, const qorcore::UTF16String&, std::int64_t) {
            std::lock_guard<std::mutex> lock(m);
            outcome = 2;
            cv.notify_all();
          });
      std::unique_lock<std::mutex> lock(m);
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return outcome != 0; });
    }
    session->Close();
    session.reset();
    if (outcome != 1) {
      Say("CALL-FAILED " + std::to_string(c) + " outcome=" + std::to_string(outcome));
      return 3;
    }
  }
  const long long ms = ElapsedMs(start);
  int fd1 = qorfault::CountDescriptors(self);
  for (int i = 0; i < 200 && fd1 > fd0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fd1 = qorfault::CountDescriptors(self);
  }
  const long long mem1 = qorfault::HeapInUseKiB();
  Say("DONE cycles=" + std::to_string(cycles) + " ms=" + std::to_string(ms) +
      " fd0=" + std::to_string(fd0) + " fd1=" + std::to_string(fd1) +
      " mem0=" + std::to_string(mem0) + " mem1=" + std::to_string(mem1));
  transport.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = Parse(argc, argv);
  const long long parent = args.Int("--parent", 0);
  if (parent > 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != static_cast<pid_t>(parent)) return 9;
  }
  ::alarm(static_cast<unsigned>(args.Int("--lifetime-s", 600)));
  if (args.mode == "server") return RunServer(args);
  if (args.mode == "load") return RunLoad(args);
  if (args.mode == "churn") return RunChurn(args);
  std::fprintf(stderr, "usage: fault_peer server|load|churn [--key value]...\n");
  return 1;
}
