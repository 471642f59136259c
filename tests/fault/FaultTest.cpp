// Fault and load tests over loopback TCP and local sockets with real peer processes (fault_peer):
// peers killed with requests pending, connections cut at every byte or half-closed, servers stopped
// under load, and long runs of sessions watched for leaks and for lost or duplicated answers.
// Every peer is killed and reaped however a test ends, and every wait is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FaultSupport.h"
#include "endpoints/Capture.h"
#include "endpoints/TestUtil.h"
#include "qorcore/serialization/JSONConvert.h"
#include "qormarshal/RPCClient.h"
#include "qormarshal/RPCServer.h"
#include "qormarshal/Responder.h"
#include "qortransport/SocketTransport.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using JSONValue = qorcore::serialization::JSONValue;
using qortest::LambdaHandler;
using qortest::ScopedHandler;

// Time bounds that are the behaviour under test get this much slack in sanitized builds.
constexpr int kSlow = qorfault::kScaleDown > 1 ? 5 : 1;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

void Figure(const std::string& text) {
  std::printf("[  figure  ] %s\n", text.c_str());
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// A fault_peer process. Its stdout is a pipe read line by line; it is killed and reaped when the
// object goes, and dies on its own with the thread that started it.

class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    args.insert(args.begin(), QOR_FAULT_PEER);
    args.push_back("--parent");
    args.push_back(std::to_string(::getpid()));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Other tests' sockets and pipes stay out of the child, so its death or life ends only its own.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (::posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) mPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    mOut = out[0];
  }
  ~Peer() {
    Kill();
    Reap();
    if (mOut >= 0) ::close(mOut);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Started() const { return mPid > 0; }
  pid_t Pid() const { return mPid; }
  const std::string& Output() const { return mSeen; }

  // The next line that starts with prefix (others are skipped); empty on timeout or end of output.
  std::string Expect(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      std::size_t nl;
      while ((nl = mBuffer.find('\n')) != std::string::npos) {
        std::string line = mBuffer.substr(0, nl);
        mBuffer.erase(0, nl + 1);
        mSeen += line + "\n";
        if (line.rfind(prefix, 0) == 0) return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || mOut < 0) return {};
      pollfd p{mOut, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(mOut, chunk, sizeof(chunk));
      if (n <= 0) return {};
      mBuffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void Kill() { Signal(SIGKILL); }
  void Signal(int sig) {
    if (mPid > 0 && !mReaped) ::kill(mPid, sig);
  }

  // The exit code, 128 + the signal that ended it, or -1 when it did not end in time (it is then
  // killed).
  int Wait(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!mReaped && mPid > 0) {
      int status = 0;
      const pid_t r = ::waitpid(mPid, &status, WNOHANG);
      if (r == mPid) {
        Reaped(status);
        break;
      }
      if (Clock::now() > end) {
        Kill();
        Reap();
        return -1;
      }
      std::this_thread::sleep_for(1ms);
    }
    return mStatus;
  }

  bool Running() {
    if (mPid <= 0 || mReaped) return false;
    int status = 0;
    if (::waitpid(mPid, &status, WNOHANG) != mPid) return true;
    Reaped(status);  // its pid may be reused from now on: no signal may go to it
    return false;
  }

 private:
  void Reap() {
    if (mPid <= 0 || mReaped) return;
    int status = 0;
    while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
    }
    Reaped(status);
  }
  void Reaped(int status) {
    mReaped = true;
    mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t mPid = -1;
  int mOut = -1;
  bool mReaped = false;
  int mStatus = -1;
  std::string mBuffer;
  std::string mSeen;
};

// "KEY=value" fields of a peer's DONE line.
std::map<std::string, long long> Fields(const std::string& line) {
  std::map<std::string, long long> out;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = std::atoll(word.c_str() + eq + 1);
  }
  return out;
}

// A directory of its own for local socket files, removed afterwards.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/qorfault-XXXXXX";
    if (::mkdtemp(name)) mPath = name;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
  }
  std::string File(const std::string& name) const { return mPath + "/" + name; }

 private:
  std::string mPath;
};

// Where a peer reaches a server: a loopback port, or a local socket path.
struct Address {
  std::uint16_t port = 0;
  std::string path;
  std::vector<std::string> Args() const {
    if (!path.empty()) return {"--socket", path};
    return {"--port", std::to_string(port)};
  }
  std::shared_ptr<qortransport::Session> Connect(qortransport::SocketTransport& t) const {
    return path.empty() ? t.ClientStart("127.0.0.1", port) : t.LocalClientStart(path);
  }
};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------------------------------------
// A server in the test process, so that its descriptors and memory are this process's.

class InTestServer {
 public:
  explicit InTestServer(const std::string& path = {}, int ioThreads = 4) {
    mTransport = qortransport::SocketTransport::Create(ioThreads);
    mServer = path.empty() ? mTransport->ServerStart(0, true) : mTransport->LocalServerStart(path);
    if (!mServer) return;
    mAddress.port = mServer->GetPort();
    mAddress.path = path;
    mStartedToken = mServer->RegisterSessionStartedCallback(
        [this](const std::shared_ptr<qortransport::Session>&) {
          mStarted.fetch_add(1);
          return qortransport::TransportError_kSuccess;
        });
    mClosedToken = mServer->RegisterSessionClosedCallback(
        [this](const std::shared_ptr<qortransport::Session>&) {
          mClosed.fetch_add(1);
          return qortransport::TransportError_kSuccess;
        });
    mRPC = std::make_unique<qormarshal::RPCServer>(mServer, u"FaultServer");
  }
  ~InTestServer() {
    mRPC.reset();
    if (mServer) {
      mServer->UnregisterCallback(mStartedToken);
      mServer->UnregisterCallback(mClosedToken);
      mServer->Stop();
    }
    mServer.reset();
    mTransport.reset();
  }

  bool Ok() const { return mServer != nullptr; }
  const Address& Where() const { return mAddress; }
  qortransport::Server& Get() { return *mServer; }
  long long Open() const { return mStarted.load() - mClosed.load(); }
  long long Started() const { return mStarted.load(); }
  // Every session closed and the descriptors back at or below a count.
  bool Settled(int fds, std::chrono::milliseconds limit) const {
    return qortest::WaitFor(
        [&] { return Open() == 0 && qorfault::CountDescriptors(::getpid()) <= fds; }, limit);
  }

 private:
  std::shared_ptr<qortransport::SocketTransport> mTransport;
  std::shared_ptr<qortransport::Server> mServer;
  std::unique_ptr<qormarshal::RPCServer> mRPC;
  Address mAddress;
  qorcore::utility::Guid mStartedToken;
  qorcore::utility::Guid mClosedToken;
  std::atomic<long long> mStarted{0};
  std::atomic<long long> mClosed{0};
};

// Serves fault.later: requests answered a little later from a thread of its own, each batch in a
// shuffled order, so answers overtake each other and also go to sessions that have died since.
class LateAnswers {
 public:
  using OnArrival = std::function<void(const JSONValue&)>;
  explicit LateAnswers(OnArrival onArrival = {})
      : mOnArrival(std::move(onArrival)),
        mHandler(qorfault::kLater,
                 LambdaHandler::Request(
                     1,
                     [this](qormarshal::Responder& r, const LambdaHandler::Params& p) {
                       if (mOnArrival) mOnArrival(p[0]);
                       std::lock_guard<std::mutex> lock(mMutex);
                       mWaiting.emplace_back(r, p[0]);
                     })),
        mThread([this] { Run(); }) {}
  ~LateAnswers() {
    mStop = true;
    mThread.join();
    for (auto& waiting : mWaiting) waiting.first.Cancel();  // arrived after the last round
  }
  LateAnswers(const LateAnswers&) = delete;
  LateAnswers& operator=(const LateAnswers&) = delete;

 private:
  void Run() {
    std::minstd_rand random(7);
    while (!mStop) {
      std::this_thread::sleep_for(1ms);
      std::vector<std::pair<qormarshal::Responder, JSONValue>> due;
      {
        std::lock_guard<std::mutex> lock(mMutex);
        due.swap(mWaiting);
      }
      std::shuffle(due.begin(), due.end(), random);
      for (auto& [responder, value] : due) responder.SendGeneralResult(value);
    }
  }

  OnArrival mOnArrival;
  std::mutex mMutex;
  std::vector<std::pair<qormarshal::Responder, JSONValue>> mWaiting;
  ScopedHandler mHandler;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

// Descriptors and memory of this process, for a before-and-after comparison.
struct Usage {
  int fds = 0;
  long long rssKiB = 0;
  long long heapKiB = 0;
  static Usage Now() {
    return {qorfault::CountDescriptors(::getpid()), qorfault::ResidentKiB(::getpid()),
            qorfault::HeapInUseKiB()};
  }
  std::string To(const Usage& after) const {
    return "fds " + std::to_string(fds) + " -> " + std::to_string(after.fds) + ", resident " +
           std::to_string(rssKiB) + " -> " + std::to_string(after.rssKiB) + " KiB, heap " +
           std::to_string(heapKiB) + " -> " + std::to_string(after.heapKiB) + " KiB";
  }
};

// Growth that is no leak. Without a sanitizer the heap holds qorcore's recycling caches (up to
// 1 MiB for each thread that frees blocks: I/O threads, answering threads); a sanitized build
// passes every block through, so its heap is exact. Resident memory also holds allocator arenas
// and pages touched once; a sanitizer's quarantine makes it meaningless there.
#ifdef QOR_FAULT_SANITIZER_HEAP
constexpr long long kHeapSlackKiB = 2 * 1024;
#else
constexpr long long kHeapSlackKiB = 8 * 1024;
#endif
constexpr long long kResidentSlackKiB = 16 * 1024;

void ExpectBaseline(const Usage& before, const Usage& after) {
  EXPECT_LE(after.fds, before.fds);
  EXPECT_LE(after.heapKiB - before.heapKiB, kHeapSlackKiB);
#ifndef QOR_FAULT_SANITIZER_HEAP
  EXPECT_LE(after.rssKiB - before.rssKiB, kResidentSlackKiB);
#endif
}

// ---------------------------------------------------------------------------------------------
// The outcomes of a set of requests sent by the test process: each must end exactly once.

struct Outcomes {
  explicit Outcomes(std::size_t n) : answered(n), failed(n) {}
  std::vector<std::atomic<int>> answered;
  std::vector<std::atomic<int>> failed;
  std::atomic<int> wrongValue{0};
  std::atomic<int> wrongCode{0};
  std::atomic<long long> lastFailureNs{0};

  std::size_t Size() const { return answered.size(); }
  int Ended() const {
    int n = 0;
    for (std::size_t i = 0; i < Size(); ++i) n += answered[i].load() + failed[i].load();
    return n;
  }
  int Answered() const {
    int n = 0;
    for (const auto& a : answered) n += a.load();
    return n;
  }
  int Failed() const {
    int n = 0;
    for (const auto& f : failed) n += f.load();
    return n;
  }
  // Requests that ended other than exactly once.
  int NotOnce() const {
    int n = 0;
    for (std::size_t i = 0; i < Size(); ++i) n += (answered[i].load() + failed[i].load()) != 1;
    return n;
  }

  // The request's value is its index + 1 (the answer must carry it back); a padding string, when
  // given, goes in its place.
  void Send(qormarshal::RPCClient& client, std::size_t i, const char* method,
            const std::string* padding = nullptr) {
    const long long value = static_cast<long long>(i) + 1;
    client.SendRequest(
        qortest::Call(method, {padding ? qortest::Value<qorcore::UTF8String>(
                                             qorcore::UTF8String(padding->begin(), padding->end()))
                                       : qortest::Int(value)}),
        [this, i, value](const JSONValue& result, std::int64_t) {
          long long got = -1;
          try {
            got = qorcore::serialization::JSONConvert<long long>::FromJSON(*result);
          } catch (...) {
          }
          if (got != value) wrongValue.fetch_add(1);
          answered[i].fetch_add(1);
        },
        [this, i](int code, const qorcore::UTF16String&, std::int64_t) {
          if (code != -10001) wrongCode.fetch_add(1);
          lastFailureNs.store(Clock::now().time_since_epoch().count());
          failed[i].fetch_add(1);
        });
  }
};

// ---------------------------------------------------------------------------------------------
// A server killed with requests pending: each fails once with -10001, and promptly.

class ServerKill : public ::testing::TestWithParam<bool> {};

TEST_P(ServerKill, PendingRequestsFailOnceWhenTheServerIsKilled) {
  const bool local = GetParam();
  constexpr int kPending = 1000;
  TempDir dir;
  std::vector<std::string> args = {"server", "--report-held", std::to_string(kPending)};
  if (local) args = Join(args, {"--socket", dir.File("s.sock")});
  Peer server(args);
  ASSERT_TRUE(server.Started());
  const std::string ready = server.Expect("PORT ", 20s);
  ASSERT_FALSE(ready.empty()) << server.Output();
  Address where;
  where.port = static_cast<std::uint16_t>(std::atoi(ready.c_str() + 5));
  if (local) where.path = dir.File("s.sock");

  // Beside the held requests, a client process whose answers are flowing when the server dies.
  Peer flowing(Join({"load", "--sessions", "4", "--window", "8"}, where.Args()));
  ASSERT_FALSE(flowing.Expect("RUNNING", 30s).empty()) << flowing.Output();

  auto transport = qortransport::SocketTransport::Create(2);
  auto session = where.Connect(*transport);
  ASSERT_TRUE(session);
  Outcomes outcomes(kPending);
  auto client = std::make_unique<qormarshal::RPCClient>(session, u"FaultKill");
  for (std::size_t i = 0; i < kPending; ++i) outcomes.Send(*client, i, qorfault::kHold);
  ASSERT_FALSE(server.Expect("HELD", 30s).empty()) << server.Output();

  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(outcomes.Ended(), 0) << "requests ended while the server lived";
  const auto killedAt = Clock::now();
  server.Kill();
  const bool ended = qortest::WaitFor([&] { return outcomes.Ended() >= kPending; }, 10s);
  const long long lastMs =
      (outcomes.lastFailureNs.load() - killedAt.time_since_epoch().count()) / 1000000;
  EXPECT_TRUE(ended) << outcomes.Ended() << " of " << kPending << " ended";
  EXPECT_EQ(server.Wait(10s), 128 + SIGKILL);
  client.reset();  // anything still pending would fail here, a second time for none
  EXPECT_EQ(outcomes.NotOnce(), 0);
  EXPECT_EQ(outcomes.Failed(), kPending);
  EXPECT_EQ(outcomes.wrongCode.load(), 0);
  EXPECT_LE(lastMs, 200 * kSlow) << "last failure " << lastMs << " ms after the kill";
  const std::string done = flowing.Expect("DONE", std::chrono::seconds(2 * kSlow));
  ASSERT_FALSE(done.empty()) << flowing.Output();
  const auto d = Fields(done);
  EXPECT_EQ(flowing.Wait(10s), 0) << done;
  EXPECT_EQ(d.at("lost") + d.at("dup") + d.at("wrong") + d.at("badcode"), 0) << done;
  EXPECT_GE(d.at("failed"), 4) << done;
  Figure(std::string(local ? "local" : "tcp") + " server killed with " + std::to_string(kPending) +
         " pending: last -10001 " + std::to_string(lastMs) + " ms after SIGKILL");
}

// Requests still queued in the client when the server dies: the server's session is stalled in a
// handler, so the kernel's buffers fill and the rest waits in the client's send queue.
TEST_P(ServerKill, QueuedRequestsFailOnceWhenTheServerIsKilled) {
  const bool local = GetParam();
  constexpr int kQueued = 1000;
  const std::string padding(64 * 1024, 'q');  // 64 MiB in all, below the queue's limit
  TempDir dir;
  std::vector<std::string> args = {"server"};
  if (local) args = Join(args, {"--socket", dir.File("s.sock")});
  Peer server(args);
  ASSERT_TRUE(server.Started());
  const std::string ready = server.Expect("PORT ", 20s);
  ASSERT_FALSE(ready.empty()) << server.Output();
  Address where;
  where.port = static_cast<std::uint16_t>(std::atoi(ready.c_str() + 5));
  if (local) where.path = dir.File("s.sock");

  auto transport = qortransport::SocketTransport::Create(2);
  auto session = where.Connect(*transport);
  ASSERT_TRUE(session);
  Outcomes outcomes(kQueued + 1);
  auto client = std::make_unique<qormarshal::RPCClient>(session, u"FaultQueued");
  outcomes.Send(*client, 0, qorfault::kBlock);
  ASSERT_FALSE(server.Expect("BLOCKED", 30s).empty()) << server.Output();
  for (std::size_t i = 1; i <= kQueued; ++i) outcomes.Send(*client, i, qorfault::kHold, &padding);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(outcomes.Ended(), 0) << "requests ended while the server lived";

  const auto killedAt = Clock::now();
  server.Kill();
  const bool ended = qortest::WaitFor([&] { return outcomes.Ended() >= kQueued + 1; }, 10s);
  const long long lastMs =
      (outcomes.lastFailureNs.load() - killedAt.time_since_epoch().count()) / 1000000;
  EXPECT_TRUE(ended) << outcomes.Ended() << " of " << kQueued + 1 << " ended";
  EXPECT_EQ(server.Wait(10s), 128 + SIGKILL);
  client.reset();
  EXPECT_EQ(outcomes.NotOnce(), 0);
  EXPECT_EQ(outcomes.Failed(), kQueued + 1);
  EXPECT_EQ(outcomes.wrongCode.load(), 0);
  EXPECT_LE(lastMs, 200 * kSlow) << "last failure " << lastMs << " ms after the kill";
  Figure(std::string(local ? "local" : "tcp") + " server killed with " +
         std::to_string(kQueued + 1) + " requests (64 MiB) mostly queued: last -10001 " +
         std::to_string(lastMs) + " ms after SIGKILL");
}

INSTANTIATE_TEST_SUITE_P(Fault, ServerKill, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Local" : "Tcp"; });

// ---------------------------------------------------------------------------------------------
// Client processes killed in the middle of their traffic: the server gets back every descriptor
// and its memory.

class ClientKill : public ::testing::TestWithParam<bool> {};

TEST_P(ClientKill, ServerReturnsToItsBaselineAfterAThousandKilledClients) {
  ScopedHandler echo(qorfault::kEcho, LambdaHandler::Echo());
  TempDir dir;
  InTestServer server(GetParam() ? dir.File("s.sock") : std::string());
  ASSERT_TRUE(server.Ok());
  LateAnswers later;
  constexpr long long kills = 1000;
  const int workers = 16;
  std::atomic<long long> next{0};
  std::atomic<long long> notRunning{0};
  std::atomic<long long> notKilled{0};
  std::mutex failureMutex;
  std::string firstFailure;

  auto run = [&](long long count) {
    next = 0;
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&, count] {
        for (long long k; (k = next.fetch_add(1)) < count;) {
          // Half the clients call a method answered later, so answers also go to killed clients.
          Peer client(Join({"load", "--sessions", "2", "--window", "4", "--io", "1", "--method",
                            k % 2 ? qorfault::kLater : qorfault::kEcho},
                           server.Where().Args()));
          // Killed at varied points: connected with the first requests going out, or into its
          // traffic, at once or a millisecond later.
          const long long when = (k / 2) % 3;
          if (client.Expect(when == 0 ? "CONNECTED" : "RUNNING", 30s).empty()) {
            notRunning.fetch_add(1);
            std::lock_guard<std::mutex> lock(failureMutex);
            if (firstFailure.empty()) firstFailure = client.Output();
            continue;
          }
          if (when == 2) std::this_thread::sleep_for(1ms);
          client.Kill();
          if (client.Wait(10s) != 128 + SIGKILL) notKilled.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
  };

  run(2 * workers);  // warm-up: threads, pools and caches at their working size
  ASSERT_TRUE(qortest::WaitFor([&] { return server.Open() == 0; }, 10s));
  const Usage before = Usage::Now();
  const auto start = Clock::now();
  run(kills);
  const long long loopMs = MsSince(start);
  EXPECT_TRUE(server.Settled(before.fds, 10s)) << server.Open() << " sessions open";
  const Usage after = Usage::Now();

  EXPECT_EQ(notRunning.load(), 0) << firstFailure;
  EXPECT_EQ(notKilled.load(), 0);
  ExpectBaseline(before, after);
  Figure(std::string(GetParam() ? "local: " : "tcp: ") + std::to_string(kills) +
         " clients killed in " + std::to_string(loopMs) + " ms (" + std::to_string(workers) +
         " at a time); server " + before.To(after));
}

INSTANTIATE_TEST_SUITE_P(Fault, ClientKill, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Local" : "Tcp"; });

// ---------------------------------------------------------------------------------------------
// A relay between a client and a server that forwards up to a limit in each direction, then cuts
// the connection or half-closes that direction.

enum class AtLimit {
  kCut,       // both ends read the end of the stream at once; nothing more is forwarded
  kReset,     // both ends are aborted (a reset on TCP)
  kHalfClose  // the side this direction goes to reads the end of it; the other direction goes on
};

struct Limit {
  long long bytes = -1;  // forward at most this many bytes; -1: no byte limit
  int frames = -1;       // forward at most this many whole frames; -1: no frame limit
};

// Where the first `frames` frames of a stream end, once all their headers are in `bytes`.
std::optional<std::size_t> EndOfFrames(const std::string& bytes, int frames) {
  std::size_t at = 0;
  for (int i = 0; i < frames; ++i) {
    if (bytes.size() < at + 4) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    at += 4 +
          ((std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3]);
  }
  return at;
}

int CompleteFrames(const std::string& bytes) {
  int n = 0;
  for (;;) {
    const auto end = EndOfFrames(bytes, n + 1);
    if (!end || *end > bytes.size()) return n;
    ++n;
  }
}

// A connected stream socket to an address, or -1.
int ConnectTo(const Address& to) {
  if (!to.path.empty()) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", to.path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(to.port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

class Relay {
 public:
  // Listens on a free loopback port, or on listenPath when one is given.
  Relay(const Address& upstream, const std::string& listenPath, Limit up, Limit down,
        AtLimit action)
      : mUpstream(upstream), mAction(action) {
    mDir[0].limit = up;
    mDir[1].limit = down;
    mWhere.path = listenPath;
    if (!listenPath.empty()) {
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", listenPath.c_str());
      ::unlink(listenPath.c_str());
      mListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::bind(mListener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
          ::listen(mListener, 4) != 0) {
        mProblem = std::string("relay cannot listen: ") + std::strerror(errno);
        return;
      }
    } else {
      mListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof(a);
      if (::bind(mListener, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
          ::listen(mListener, 4) != 0 ||
          ::getsockname(mListener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        mProblem = std::string("relay cannot listen: ") + std::strerror(errno);
        return;
      }
      mWhere.port = ntohs(a.sin_port);
    }
    mThread = std::thread([this] { Run(); });
  }
  ~Relay() {
    Finish(0ms);
    if (mListener >= 0) ::close(mListener);
    if (!mWhere.path.empty()) ::unlink(mWhere.path.c_str());
  }

  const Address& Where() const { return mWhere; }
  bool Listening() const { return mThread.joinable(); }
  // Why the relay failed, once Finish returned false (or the constructor could not listen).
  const std::string& Problem() const { return mProblem; }
  // Waits for the relayed connection to end; false when the relay gave up at its own deadline
  // (somebody hung) or is still running after the wait.
  bool Finish(std::chrono::milliseconds limit) {
    if (!mThread.joinable()) return !mGaveUp;
    qortest::WaitFor([&] { return mDone.load(); }, limit);
    mStop = true;
    mThread.join();
    return !mGaveUp && mDone.load();
  }
  // What was forwarded from the client to the server, and back.
  std::string Up() const { return mDir[0].seen.substr(0, mDir[0].forwarded); }
  std::string Down() const { return mDir[1].seen.substr(0, mDir[1].forwarded); }

 private:
  struct Direction {
    int from = -1;
    int to = -1;
    Limit limit;
    std::string seen;
    std::size_t forwarded = 0;
    bool reading = true;
  };

  std::optional<std::size_t> Allowed(const Direction& d) const {
    std::optional<std::size_t> allowed;
    if (d.limit.bytes >= 0) allowed = static_cast<std::size_t>(d.limit.bytes);
    if (d.limit.frames >= 0) {
      const auto end = EndOfFrames(d.seen, d.limit.frames);
      if (end && (!allowed || *end < *allowed)) allowed = end;
    }
    return allowed;
  }

  // False when the connection is cut.
  bool AtLimitNow(Direction& d) {
    const auto allowed = Allowed(d);
    if (mClosing || !d.reading || !allowed || d.forwarded < *allowed) return true;
    if (mAction == AtLimit::kCut) {
      // Both ends see the end of the stream; whatever they still send is read and dropped, so no
      // unread byte turns the close into a reset.
      mClosing = true;
      ::shutdown(d.from, SHUT_WR);
      ::shutdown(d.to, SHUT_WR);
      return true;
    }
    if (mAction == AtLimit::kReset) {
      const linger abort{1, 0};
      ::setsockopt(d.from, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
      ::setsockopt(d.to, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    }
    if (mAction != AtLimit::kHalfClose) return false;
    ::shutdown(d.to, SHUT_WR);
    d.reading = false;
    return true;
  }

  bool Pump(Direction& d) {
    char chunk[4096];
    const ssize_t n = ::recv(d.from, chunk, sizeof(chunk), 0);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) {
      if (!mClosing) ::shutdown(d.to, SHUT_WR);
      d.reading = false;
      return true;
    }
    if (mClosing) return true;
    d.seen.append(chunk, static_cast<std::size_t>(n));
    const auto allowed = Allowed(d);
    const std::size_t upTo = allowed ? std::min(*allowed, d.seen.size()) : d.seen.size();
    while (d.forwarded < upTo) {
      const ssize_t w = ::send(d.to, d.seen.data() + d.forwarded, upTo - d.forwarded, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      d.forwarded += static_cast<std::size_t>(w);
    }
    return AtLimitNow(d);
  }

  void Run() {
    const auto deadline = Clock::now() + std::chrono::seconds(10 * kSlow);
    int client = -1;
    int server = -1;
    while (client < 0 && !mStop && Clock::now() < deadline) {
      pollfd p{mListener, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) client = ::accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (client < 0) mProblem = "no client connected to the relay";
    if (client >= 0) server = ConnectTo(mUpstream);
    if (client >= 0 && server < 0) {
      mProblem = std::string("relay cannot reach the server: ") + std::strerror(errno);
    }
    if (client >= 0 && server >= 0) {
      mDir[0].from = mDir[1].to = client;
      mDir[0].to = mDir[1].from = server;
      bool open = AtLimitNow(mDir[0]) && AtLimitNow(mDir[1]);
      while (open && (mDir[0].reading || mDir[1].reading)) {
        if (mStop || Clock::now() > deadline) {
          mProblem = "the relayed connection was still open at the relay's deadline";
          mGaveUp = true;
          break;
        }
        pollfd p[2];
        int count = 0;
        Direction* which[2];
        for (auto& d : mDir) {
          if (!d.reading) continue;
          p[count] = pollfd{d.from, POLLIN, 0};
          which[count++] = &d;
        }
        if (::poll(p, static_cast<nfds_t>(count), 20) <= 0) continue;
        for (int i = 0; i < count && open; ++i) {
          if (p[i].revents != 0) open = Pump(*which[i]);
        }
      }
    } else {
      mGaveUp = true;
    }
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
    mDone = true;
  }

  Address mUpstream;
  AtLimit mAction;
  int mListener = -1;
  Address mWhere;
  Direction mDir[2];
  std::thread mThread;
  std::atomic<bool> mStop{false};
  std::atomic<bool> mDone{false};
  std::atomic<bool> mGaveUp{false};
  bool mClosing = false;  // cut: forwarding is over, the relay waits for both ends to close
  std::string mProblem;
};

// A fault_peer server whose descriptors are watched to show it dropped every cut connection.
// Parameter: local sockets (else loopback TCP) from the client to the relay and on to the server.
class PeerServerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::vector<std::string> args = {"server"};
    if (GetParam()) {
      mWhere.path = mDir.File("s.sock");
      args = Join(args, {"--socket", mWhere.path});
    }
    mServer = std::make_unique<Peer>(args);
    ASSERT_TRUE(mServer->Started());
    const std::string ready = mServer->Expect("PORT ", 20s);
    ASSERT_FALSE(ready.empty()) << mServer->Output();
    mWhere.port = static_cast<std::uint16_t>(std::atoi(ready.c_str() + 5));
    mTransport = qortransport::SocketTransport::Create(2);
    // The server's I/O threads make their reactors on first use: sessions enough to reach them all.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(Call(), 1);
    mBaselineFds = qorfault::CountDescriptors(mServer->Pid());
  }
  void TearDown() override {
    mTransport.reset();
    // A clean end after all the cuts (and, in sanitized builds, the leak check at exit).
    if (mServer && mServer->Running()) {
      mServer->Signal(SIGTERM);
      EXPECT_FALSE(mServer->Expect("BYE", 10s).empty()) << mServer->Output();
      EXPECT_EQ(mServer->Wait(10s), 0);
    }
    mServer.reset();
  }

  // The requests sent through a relay, one per method, waited for with a bound; true when every
  // one ended before the client was destroyed.
  // connected: set false when the connection could not even be made (then nothing was sent).
  bool Exchange(Relay& relay, const std::vector<const char*>& methods, Outcomes& outcomes,
                bool* connected = nullptr) {
    auto session = relay.Where().Connect(*mTransport);
    if (connected) *connected = session != nullptr;
    if (!session) return false;
    bool ended = false;
    {
      qormarshal::RPCClient client(session, u"FaultCut");
      for (std::size_t i = 0; i < methods.size(); ++i) outcomes.Send(client, i, methods[i]);
      ended = qortest::WaitFor([&] { return outcomes.Ended() >= static_cast<int>(methods.size()); },
                               std::chrono::seconds(5 * kSlow));
    }
    session->Close();
    return ended;
  }

  // One echo call straight to the server; the count of answers.
  int Call() {
    auto session = mWhere.Connect(*mTransport);
    if (!session) return 0;
    Outcomes outcomes(1);
    {
      qormarshal::RPCClient client(session, u"FaultCheck");
      outcomes.Send(client, 0, qorfault::kEcho);
      qortest::WaitFor([&] { return outcomes.Ended() == 1; }, 10s);
    }
    session->Close();
    return outcomes.wrongValue.load() == 0 ? outcomes.Answered() : 0;
  }

  // The server survived: it is running, answers a call, and holds no descriptor of a cut session.
  void ExpectServerIntact() {
    EXPECT_TRUE(mServer->Running());
    EXPECT_EQ(Call(), 1);
    EXPECT_TRUE(qortest::WaitFor(
        [&] { return qorfault::CountDescriptors(mServer->Pid()) <= mBaselineFds; }, 10s))
        << qorfault::CountDescriptors(mServer->Pid()) << " descriptors, " << mBaselineFds
        << " at the start";
  }

  // A relay to the server of the same kind as the server's own address.
  std::unique_ptr<Relay> MakeRelay(Limit up, Limit down, AtLimit action) {
    auto relay = std::make_unique<Relay>(
        mWhere,
        GetParam() ? mDir.File("relay" + std::to_string(mRelays++) + ".sock") : std::string(), up,
        down, action);
    EXPECT_TRUE(relay->Listening()) << relay->Problem();
    return relay;
  }

  TempDir mDir;
  Address mWhere;
  std::unique_ptr<Peer> mServer;
  std::shared_ptr<qortransport::SocketTransport> mTransport;
  int mBaselineFds = 0;
  int mRelays = 0;
};

TEST_P(PeerServerTest, CutAtEveryByteOffsetInEitherDirectionEndsEveryRequest) {
  const std::vector<const char*> methods = {qorfault::kEcho, qorfault::kEcho, qorfault::kEcho};
  std::size_t total[2] = {0, 0};
  {
    auto relayed = MakeRelay({}, {}, AtLimit::kCut);
    Relay& relay = *relayed;
    Outcomes outcomes(methods.size());
    ASSERT_TRUE(Exchange(relay, methods, outcomes));
    ASSERT_TRUE(relay.Finish(10s)) << relay.Problem();
    ASSERT_EQ(outcomes.Answered(), 3);
    total[0] = relay.Up().size();
    total[1] = relay.Down().size();
    ASSERT_EQ(CompleteFrames(relay.Up()), 3);
    ASSERT_EQ(CompleteFrames(relay.Down()), 3);
  }
  int cuts = 0;
  for (const AtLimit action : {AtLimit::kCut, AtLimit::kReset}) {
    for (int dir = 0; dir < 2; ++dir) {
      // Request ids may gain a digit between runs, so the offsets run a little past the first
      // total.
      for (std::size_t n = 0; n <= total[dir] + 8; ++n) {
        SCOPED_TRACE(std::string(action == AtLimit::kCut ? "closed" : "reset") +
                     (dir == 0 ? ", client to server after " : ", server to client after ") +
                     std::to_string(n));
        Limit cut;
        cut.bytes = static_cast<long long>(n);
        auto relayed = MakeRelay(dir == 0 ? cut : Limit{}, dir == 1 ? cut : Limit{}, action);
        Relay& relay = *relayed;
        Outcomes outcomes(methods.size());
        bool connected = true;
        const bool ended = Exchange(relay, methods, outcomes, &connected);
        if (!connected) {
          // A reset before anything passed may reach the client while it still sets up the
          // connection: it then has no session and sends nothing, which is a clean refusal.
          EXPECT_TRUE(n == 0 && action == AtLimit::kReset) << "could not connect through the relay";
          relay.Finish(10s);
          continue;
        }
        EXPECT_TRUE(ended) << "requests still pending";
        EXPECT_TRUE(relay.Finish(10s)) << "the connection did not end: " << relay.Problem();
        EXPECT_EQ(outcomes.NotOnce(), 0);
        EXPECT_EQ(outcomes.wrongValue.load(), 0);
        EXPECT_EQ(outcomes.wrongCode.load(), 0);
        const std::string passed = dir == 0 ? relay.Up() : relay.Down();
        if (dir == 1 && action == AtLimit::kCut) {
          // Every answer that arrived whole is delivered, even when the end follows at once. (An
          // abort may end the session before what arrived is read: the client's next write fails.)
          EXPECT_EQ(outcomes.Answered(), CompleteFrames(passed));
        } else {
          EXPECT_LE(outcomes.Answered(), CompleteFrames(passed));
        }
        if (passed.size() == n) ++cuts;
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  EXPECT_GE(static_cast<std::size_t>(cuts), 2 * (total[0] + total[1]));
  Figure(std::string(GetParam() ? "local: " : "tcp: ") + std::to_string(cuts) + " cuts (" +
         std::to_string(total[0]) + " bytes up, " + std::to_string(total[1]) + " bytes down)");
  ExpectServerIntact();
}

TEST_P(PeerServerTest, HalfCloseFromEitherSideEndsPendingRequests) {
  // Two echoes and a request the server never answers.
  const std::vector<const char*> methods = {qorfault::kEcho, qorfault::kEcho, qorfault::kHold};
  struct Case {
    const char* name;
    bool clientSide;  // the client's direction ends (the server reads the end); else the server's
    int frames;       // whole frames forwarded first
    int answered;     // answers that must arrive; -1: either way
  };
  const Case cases[] = {
      {"client ends before sending", true, 0, 0},
      {"client ends after its requests", true, 3, -1},
      {"server ends before answering", false, 0, 0},
      {"server ends after the echo answers", false, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Limit half;
    half.frames = c.frames;
    auto relayed = MakeRelay(c.clientSide ? half : Limit{}, c.clientSide ? Limit{} : half,
                             AtLimit::kHalfClose);
    Relay& relay = *relayed;
    Outcomes outcomes(methods.size());
    EXPECT_TRUE(Exchange(relay, methods, outcomes)) << "requests still pending";
    EXPECT_TRUE(relay.Finish(10s)) << "the connection did not end: " << relay.Problem();
    EXPECT_EQ(outcomes.NotOnce(), 0);
    EXPECT_EQ(outcomes.wrongValue.load(), 0);
    EXPECT_EQ(outcomes.wrongCode.load(), 0);
    EXPECT_EQ(outcomes.failed[2].load(), 1) << "the held request";
    if (c.answered >= 0) {
      EXPECT_EQ(outcomes.Answered(), c.answered);
    }
  }
  ExpectServerIntact();
}

INSTANTIATE_TEST_SUITE_P(Fault, PeerServerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Local" : "Tcp"; });

// ---------------------------------------------------------------------------------------------
// Stop while clients keep every session busy.

class StopUnderLoad : public ::testing::TestWithParam<bool> {};

TEST_P(StopUnderLoad, ReturnsWithinASecond) {
  ScopedHandler echo(qorfault::kEcho, LambdaHandler::Echo());
  TempDir dir;
  InTestServer server(GetParam() ? dir.File("s.sock") : std::string());
  ASSERT_TRUE(server.Ok());
  LateAnswers later;
  // Sessions kept busy with requests, half of them answered from another thread, and clients
  // connecting and leaving all the while.
  std::vector<std::unique_ptr<Peer>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Peer>(
        Join({"load", "--sessions", "4", "--window", "16", "--tag", std::to_string(i + 1),
              "--method", i % 2 ? qorfault::kLater : qorfault::kEcho},
             server.Where().Args())));
  }
  std::vector<std::unique_ptr<Peer>> churners;
  for (int i = 0; i < 2; ++i) {
    churners.push_back(
        std::make_unique<Peer>(Join({"churn", "--cycles", "100000000"}, server.Where().Args())));
  }
  for (auto& c : clients) ASSERT_FALSE(c->Expect("RUNNING", 30s).empty()) << c->Output();
  for (auto& c : churners) ASSERT_FALSE(c->Expect("RUNNING", 30s).empty()) << c->Output();
  std::this_thread::sleep_for(100ms);

  const auto start = Clock::now();
  server.Get().Stop();
  const long long stopMs = MsSince(start);
  EXPECT_LE(stopMs, 1000 * kSlow);
  for (auto& c : clients) {
    // Its sessions end with the server's: every pending request fails at once, nothing waits.
    const auto done = Fields(c->Expect("DONE", std::chrono::seconds(2 * kSlow)));
    ASSERT_FALSE(done.empty()) << c->Output();
    EXPECT_EQ(c->Wait(10s), 0) << c->Output();
    EXPECT_EQ(done.at("lost"), 0);
    EXPECT_EQ(done.at("badcode"), 0);
    EXPECT_EQ(done.at("wrong"), 0);
    EXPECT_GT(done.at("answered"), 0);
  }
  for (auto& c : churners) {
    // A call under way fails, a new connection is refused: either way at once.
    const int code = c->Wait(std::chrono::seconds(2 * kSlow));
    EXPECT_TRUE(code == 2 || code == 3) << code << "\n" << c->Output();
  }
  Figure(std::string(GetParam() ? "local" : "tcp") +
         " Stop under 16 busy sessions and 2 connecting clients: " + std::to_string(stopMs) +
         " ms; every client done " + std::to_string(MsSince(start)) + " ms after it began");
}

INSTANTIATE_TEST_SUITE_P(Fault, StopUnderLoad, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Local" : "Tcp"; });

// ---------------------------------------------------------------------------------------------
// Connect, call, disconnect, many times over: neither end keeps anything of a finished session.

class Churn : public ::testing::TestWithParam<bool> {};

TEST_P(Churn, TenThousandConnectCallDisconnectCyclesLeakNothing) {
  ScopedHandler echo(qorfault::kEcho, LambdaHandler::Echo());
  TempDir dir;
  InTestServer server(GetParam() ? dir.File("s.sock") : std::string());
  ASSERT_TRUE(server.Ok());
  constexpr int kProcesses = 4;
  constexpr long long cycles = 10000;
  auto churn = [&](long long each) {
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < kProcesses; ++i) {
      peers.push_back(std::make_unique<Peer>(
          Join({"churn", "--cycles", std::to_string(each)}, server.Where().Args())));
    }
    std::vector<std::map<std::string, long long>> done;
    for (auto& p : peers) {
      const std::string line = p->Expect("DONE", 240s);
      EXPECT_FALSE(line.empty()) << p->Output();
      EXPECT_EQ(p->Wait(10s), 0) << p->Output();
      done.push_back(Fields(line));
    }
    return done;
  };

  churn(100);  // warm-up
  ASSERT_TRUE(qortest::WaitFor([&] { return server.Open() == 0; }, 10s));
  const Usage before = Usage::Now();
  const long long startedBefore = server.Started();
  const auto start = Clock::now();
  const auto done = churn(cycles / kProcesses);
  const long long ms = MsSince(start);
  EXPECT_TRUE(server.Settled(before.fds, 10s)) << server.Open() << " sessions open";
  const Usage after = Usage::Now();

  EXPECT_EQ(server.Started() - startedBefore, cycles);
  ExpectBaseline(before, after);
  for (const auto& d : done) {
    if (d.empty()) continue;
    EXPECT_LE(d.at("fd1"), d.at("fd0")) << "client descriptors";
    EXPECT_LE(d.at("mem1") - d.at("mem0"), kHeapSlackKiB) << "client heap";
  }
  const auto client = [&](const char* key) {
    return std::to_string(done[0].count(key) ? done[0].at(key) : -1);
  };
  Figure(std::string(GetParam() ? "local: " : "tcp: ") + std::to_string(cycles) +
         " connect-call-disconnect cycles in " + std::to_string(ms) + " ms (" +
         std::to_string(kProcesses) + " processes); server " + before.To(after) +
         "; a client's fds " + client("fd0") + " -> " + client("fd1") + ", heap " + client("mem0") +
         " -> " + client("mem1") + " KiB");
}

INSTANTIATE_TEST_SUITE_P(Fault, Churn, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Local" : "Tcp"; });

// ---------------------------------------------------------------------------------------------
// A thousand sessions of a thousand requests each: every request reaches the server once and is
// answered once, with its own value.

TEST(Load, AThousandSessionsOfAThousandRequestsLoseAndDuplicateNothing) {
  constexpr int kProcesses = 4;
  constexpr long long kRequests = 1000;
  // A quarter of the sessions in sanitized builds, where the full count takes about 40 s.
  const long long perProcess = qorfault::Scaled(1000, 40) / kProcesses;
  const std::size_t slots = static_cast<std::size_t>(kProcesses * perProcess * kRequests);
  std::vector<std::atomic<std::uint8_t>> arrived(slots);
  std::atomic<long long> stray{0};
  const auto arrive = [&](const JSONValue& param) {
    long long v = -1;
    try {
      v = qorcore::serialization::JSONConvert<long long>::FromJSON(*param);
    } catch (...) {
    }
    const long long tag = v >> 40;
    const long long session = (v >> 20) & 0xFFFFF;
    const long long index = v & 0xFFFFF;
    if (tag < 1 || tag > kProcesses || session >= perProcess || index >= kRequests) {
      stray.fetch_add(1);
    } else {
      arrived[static_cast<std::size_t>(((tag - 1) * perProcess + session) * kRequests + index)]
          .fetch_add(1);
    }
  };
  ScopedHandler echo(
      qorfault::kEcho,
      LambdaHandler::Request(1, [&](qormarshal::Responder& r, const LambdaHandler::Params& p) {
        arrive(p[0]);
        r.SendGeneralResult(p[0]);
      }));
  // The last process calls the method answered later and out of order.
  LateAnswers later(arrive);
  InTestServer server;
  ASSERT_TRUE(server.Ok());
  std::vector<std::unique_ptr<Peer>> clients;
  const auto start = Clock::now();
  for (int i = 0; i < kProcesses; ++i) {
    clients.push_back(std::make_unique<Peer>(Join(
        {"load", "--sessions", std::to_string(perProcess), "--requests", std::to_string(kRequests),
         "--window", "8", "--tag", std::to_string(i + 1), "--io", "2", "--deadline-ms", "240000",
         "--method", i == kProcesses - 1 ? qorfault::kLater : qorfault::kEcho},
        server.Where().Args())));
  }
  long long echoMs = 0;
  long long echoAnswered = 0;
  long long laterMs = 0;
  for (auto& c : clients) {
    const std::string line = c->Expect("DONE", 260s);
    ASSERT_FALSE(line.empty()) << c->Output();
    const auto d = Fields(line);
    EXPECT_EQ(c->Wait(10s), 0) << line;
    EXPECT_EQ(d.at("sent"), perProcess * kRequests);
    EXPECT_EQ(d.at("answered"), perProcess * kRequests) << line;
    EXPECT_EQ(d.at("lost") + d.at("dup") + d.at("wrong") + d.at("badcode") + d.at("failed"), 0)
        << line;
    if (&c == &clients.back()) {
      laterMs = d.at("ms");
    } else {
      echoMs = std::max(echoMs, d.at("ms"));
      echoAnswered += d.at("answered");
    }
  }
  const long long wallMs = MsSince(start);
  EXPECT_EQ(stray.load(), 0);
  std::size_t notOnce = 0;
  for (const auto& a : arrived) notOnce += a.load() != 1;
  EXPECT_EQ(notOnce, 0u) << "requests that reached the server other than once";
  Figure(std::to_string(kProcesses * perProcess) + " sessions x " + std::to_string(kRequests) +
         " requests in " + std::to_string(wallMs) + " ms with process start; echo: " +
         std::to_string(echoAnswered) + " in " + std::to_string(echoMs) + " ms (" +
         std::to_string(echoMs > 0 ? echoAnswered * 1000 / echoMs : 0) +
         " requests/s), answered later from one thread: " + std::to_string(perProcess * kRequests) +
         " in " + std::to_string(laterMs) + " ms");
}

// ---------------------------------------------------------------------------------------------
// What a received message may cost once parsed

// Writes one frame (length, text, NUL); false when the connection refused it or time ran out.
bool WriteFrame(int fd, const std::string& text, std::chrono::milliseconds limit) {
  const std::uint32_t length = static_cast<std::uint32_t>(text.size() + 1);
  std::string frame = {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                       static_cast<char>(length)};
  frame += text;
  frame += '\0';
  const auto end = Clock::now() + limit;
  for (std::size_t done = 0; done < frame.size();) {
    pollfd p{fd, POLLOUT, 0};
    if (Clock::now() >= end) return false;
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The text of the next frame (without its NUL); empty when none came in time.
std::string ReadFrame(int fd, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  std::string bytes;
  for (;;) {
    if (bytes.size() >= 4) {
      const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
      const std::size_t length =
          (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
      if (bytes.size() >= 4 + length) return bytes.substr(4, length == 0 ? 0 : length - 1);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string EchoRequest(int id, const std::string& param) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"" + qorfault::kEcho + "\",\"params\":[" + param + "]}";
}

// Peers that send one frame of empty arrays each, all at once, to a server on four I/O threads:
// every such frame holds more nodes than QorMarshalMaxMessageNodes allows and is refused as
// unparsable (no answer, the session goes on), and the server's peak memory grows by no more than
// the frames' text and, per frame, the tree of the bound. Without the bound each frame took about
// 43 times its size (a tree of about 1.4 million nodes per 4 MiB).
TEST(MessageCost, DenseFramesFromSeveralPeersAtOnceStayWithinTheNodeBound) {
  constexpr int kPeers = 4;
  constexpr std::size_t kFrameBytes = 4u << 20;
  constexpr long long kMaxNodes = 100000;
  ::setenv("QorMarshalMaxMessageNodes", std::to_string(kMaxNodes).c_str(), 1);
  Peer server({"server", "--io", "4"});
  ::unsetenv("QorMarshalMaxMessageNodes");
  ASSERT_TRUE(server.Started());
  const std::string ready = server.Expect("PORT ", 20s);
  ASSERT_FALSE(ready.empty()) << server.Output();
  Address where;
  where.port = static_cast<std::uint16_t>(std::atoi(ready.c_str() + 5));

  std::string dense;
  dense.reserve(kFrameBytes + 64);
  dense = "[[]";
  while (dense.size() < kFrameBytes) dense += ",[]";
  dense += ']';
  const std::string denseRequest = EchoRequest(1, dense);

  // Every session answered once before, so each I/O thread has made its buffers and parser.
  std::vector<int> fds;
  for (int i = 0; i < kPeers; ++i) {
    const int fd = ConnectTo(where);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(WriteFrame(fd, EchoRequest(0, "\"warm\""), 10s));
    EXPECT_EQ(ReadFrame(fd, 10s), R"({"id":0,"result":"warm"})");
  }
  const long long before = qorfault::PeakResidentKiB(server.Pid());
  ASSERT_GT(before, 0);

  std::vector<std::string> answers(kPeers);
  std::vector<std::thread> peers;
  const auto start = Clock::now();
  for (int i = 0; i < kPeers; ++i) {
    peers.emplace_back([&, i] {
      // The dense request, then a small one: its answer is the first to come back.
      if (WriteFrame(fds[i], denseRequest, 60s) && WriteFrame(fds[i], EchoRequest(2, "\"after\""), 10s)) {
        answers[i] = ReadFrame(fds[i], 60s);
      }
    });
  }
  for (auto& t : peers) t.join();
  const long long elapsedMs = MsSince(start);
  const long long after = qorfault::PeakResidentKiB(server.Pid());
  for (const int fd : fds) ::close(fd);

  for (int i = 0; i < kPeers; ++i) EXPECT_EQ(answers[i], R"({"id":2,"result":"after"})") << "peer " << i;
  // Per frame its text, held once by the transport and once more while its buffer grows, and a
  // tree of the bound's nodes (about 100 bytes each); 8 MiB more for the allocator's slack, and
  // twice all that under a sanitizer (red zones, and freed blocks held in quarantine), four times
  // under the thread sanitizer, whose allocator and shadow touch more per block (measured: up to
  // 1.1 times the twofold bound there). Without the node bound the growth is several times more.
#if defined(__SANITIZE_THREAD__)
  constexpr long long kSanitizerFactor = 4;
#else
  constexpr long long kSanitizerFactor = 2;
#endif
  const long long boundKiB = (kPeers * (2 * static_cast<long long>(kFrameBytes) + 200 * kMaxNodes) / 1024 + 8 * 1024) *
                             (qorfault::kScaleDown > 1 ? kSanitizerFactor : 1);
  EXPECT_LE(after - before, boundKiB);
  Figure(std::to_string(kPeers) + " peers x " + std::to_string(kFrameBytes >> 20) + " MiB frames of [] at once (" +
         std::to_string(kMaxNodes) + " nodes allowed): server peak " + std::to_string(before / 1024) + " -> " +
         std::to_string(after / 1024) + " MiB (bound +" + std::to_string(boundKiB / 1024) + " MiB), answered in " +
         std::to_string(elapsedMs) + " ms");
}

}  // namespace
