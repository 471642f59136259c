// The listening side: claiming a local socket path, descriptors kept from child processes, accept
// kept apart from busy session threads, and the bound on sessions per server.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "TransportHarness.h"
#include "TransportTestSupport.h"
#include "qortransport/SocketTransport.h"

// Drives SocketTransport servers over loopback TCP and local socket paths, from raw descriptors as
// well as transport clients, so that kernel state is checked along with callbacks. The path tests
// put a live or a stale socket in the way of LocalServerStart and check who ends up owning the
// path. The descriptor test compares the sockets of this process with those of a spawned child.
// The rest block a handler, cap the sessions or fill the descriptor table, then check what becomes
// of new connections. Helper classes undo their effects in destructors, so an ASSERT that leaves a
// test early still triggers that cleanup.
extern char** environ;

namespace qortest {
namespace {

using qortransport::Server;
using qortransport::Session;
using qortransport::SocketTransport;

// A raw local listener whose backlog is full: it is live, but a connect to it does not complete.
class FullBacklogListener {
 public:
  explicit FullBacklogListener(const std::string& path) {
    mFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = LocalAddress(path);
    // If either call fails, mFull stays false and the test's check of Full() stops it. A backlog
    // of 0 can still admit a pending connection, so the loop below connects until one is turned
    // away.
    if (::bind(mFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(mFd, 0) != 0) return;
    for (int i = 0; i < 16; ++i) {
      const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // A non-blocking local connect reports a full queue as EAGAIN; another error does not
        // count as full. errno is read before close, which could change it.
        mFull = errno == EAGAIN;
        ::close(client);
        break;
      }
      mClients.push_back(client);
    }
  }
  ~FullBacklogListener() {
    Close();
    for (int fd : mClients) ::close(fd);
  }
  bool Full() const { return mFull; }
  // Closing the listener also wakes a connect that waits on it.
  void Close() {
    if (mFd >= 0) ::close(mFd);
    // Makes a second Close do nothing. The test closes early and the destructor closes again, by
    // which time the number may belong to another descriptor.
    mFd = -1;
  }

 private:
  int mFd = -1;
  bool mFull = false;
  std::vector<int> mClients;
};

TEST(LocalSocketClaimTest, ALiveListenerThatDoesNotAcceptKeepsItsPathAndStartReturnsPromptly) {
  TraceCapture traces;
  auto transport = SocketTransport::Create(1);
  const std::string path = UniqueSocketPath();
  FullBacklogListener live(path);
  ASSERT_TRUE(live.Full());
  // Runs on its own thread because a start that probes the path with a blocking connect would wait
  // on the full backlog. The future's destructor waits for the task too, so the listener has to be
  // closed before any ASSERT can leave the test.
  auto started = std::async(std::launch::async, [&] { return transport->LocalServerStart(path); });
  const bool returned = started.wait_for(5s) == std::future_status::ready;
  live.Close();  // lets a start that hangs return, so the test ends either way
  ASSERT_TRUE(returned) << "LocalServerStart hung on a live listener's path";
  EXPECT_FALSE(started.get());
  // The trace tells a refusal because of the live listener from a start that failed for some other
  // reason.
  EXPECT_TRUE(traces.Contains("a server is listening there"));
  ::unlink(path.c_str());
}


// Leaves a socket file at path whose listener is gone, as a server that died does.
void MakeStaleSocketFile(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = LocalAddress(path);
  // bind creates the file and closing the descriptor does not remove it, so the path remains but
  // connections to it are refused.
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
  ::close(fd);
}

TEST(LocalSocketClaimTest, TwoStartsOnOneStalePathNeverBothSucceedAndTheWinnerStaysReachable) {
  auto transportA = SocketTransport::Create(1);
  auto transportB = SocketTransport::Create(1);
  const std::string path = UniqueSocketPath();
  const auto until = std::chrono::steady_clock::now() + 10s;
  int rounds = 0;
  // Each round is one try at hitting the race. Time may end the loop before 400 rounds, so the
  // check after it demands at least 50, or a slow run could pass having tried hardly anything.
  for (; rounds < 400 && std::chrono::steady_clock::now() < until; ++rounds) {
    ::unlink(path.c_str());
    MakeStaleSocketFile(path);
    std::atomic<int> ready{0};
    auto start = [&](SocketTransport& transport) {
      // Each thread counts itself in and spins until the count is 2, so both calls start as close
      // together as possible.
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      return transport.LocalServerStart(path);
    };
    auto a = std::async(std::launch::async, start, std::ref(*transportA));
    auto b = std::async(std::launch::async, start, std::ref(*transportB));
    std::shared_ptr<Server> serverA = a.get();
    std::shared_ptr<Server> serverB = b.get();
    // Exactly one start may win. Two winners would mean one had replaced the other's new socket
    // file; none would mean the stale file kept both out.
    ASSERT_FALSE(serverA && serverB) << "both started in round " << rounds;
    ASSERT_TRUE(serverA || serverB) << "neither started in round " << rounds;
    const std::shared_ptr<Server>& winner = serverA ? serverA : serverB;
    Recorder recorder;
    winner->RegisterMessageReceivedCallback(recorder.OnMessage());
    // Connects through the file system instead of asking the winner: only a message that arrives
    // at the winner's recorder proves that the file at this path is the winner's socket.
    const int fd = RawConnectLocal(path);
    ASSERT_GE(fd, 0) << "the winner's path is unreachable in round " << rounds;
    ASSERT_TRUE(WriteAll(fd, Frame("to the winner")));
    ASSERT_TRUE(recorder.WaitCount(1)) << "the path leads elsewhere than the winner in round " << rounds;
    ::close(fd);
    winner->Stop();
    struct stat st {};
    ASSERT_NE(0, ::lstat(path.c_str(), &st)) << "Stop left the file behind in round " << rounds;
  }
  EXPECT_GE(rounds, 50);
  ::unlink(path.c_str());
}


// The sockets ("socket:[inode]") a process holds, read from /proc.
std::set<std::string> SocketsOf(const std::string& process) {
  std::set<std::string> sockets;
  const std::string dir = "/proc/" + process + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return sockets;
  while (const dirent* entry = ::readdir(d)) {
    char target[256];
    // readlink adds no terminator, so the length n bounds the string. The entries "." and ".." are
    // not links; they give -1 and are skipped.
    const ssize_t n = ::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind("socket:", 0) == 0) {
      sockets.emplace(target, static_cast<std::size_t>(n));
    }
  }
  ::closedir(d);
  return sockets;
}

// A child process that lives until killed.
class SleepingChild {
 public:
  SleepingChild() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
    // posix_spawn returns its error instead of setting errno. No action closes descriptors, so the
    // child inherits each one that is not marked close-on-exec.
    if (posix_spawn(&mPid, "/bin/sleep", &actions, nullptr, argv, environ) != 0) mPid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~SleepingChild() {
    // A failed spawn leaves -1, and kill with -1 would signal every process this one may signal.
    if (mPid <= 0) return;
    ::kill(mPid, SIGKILL);
    ::waitpid(mPid, nullptr, 0);
  }
  pid_t Pid() const { return mPid; }

 private:
  pid_t mPid = -1;
};

TEST(DescriptorInheritanceTest, AChildHoldsNoneOfTheTransportsSocketsAndAStoppedPortCanBeTakenAgain) {
  const std::set<std::string> before = SocketsOf("self");
  auto transport = SocketTransport::Create(2);
  auto tcp = transport->ServerStart(0, true);
  ASSERT_TRUE(tcp);
  const std::uint16_t port = tcp->GetPort();
  const std::string path = UniqueSocketPath();
  auto local = transport->LocalServerStart(path);
  ASSERT_TRUE(local);
  Recorder atTcp;
  Recorder atLocal;
  tcp->RegisterMessageReceivedCallback(atTcp.OnMessage());
  local->RegisterMessageReceivedCallback(atLocal.OnMessage());
  // Both ends of a connection of each kind belong to this process's transport.
  auto tcpClient = transport->ClientStart("127.0.0.1", port);
  auto localClient = transport->LocalClientStart(path);
  ASSERT_TRUE(tcpClient && localClient);
  // A message through each connection proves that it was accepted, so the server's ends exist
  // before the sockets are listed.
  tcpClient->Send(Block("accepted"), {});
  localClient->Send(Block("accepted"), {});
  ASSERT_TRUE(atTcp.WaitCount(1));
  ASSERT_TRUE(atLocal.WaitCount(1));
  std::set<std::string> made;
  for (const auto& s : SocketsOf("self")) {
    if (!before.count(s)) made.insert(s);
  }
  ASSERT_GE(made.size(), 6u) << "two listeners and two connections of two ends each";

  SleepingChild child;
  ASSERT_GT(child.Pid(), 0);
  // An inherited descriptor refers to the same socket and shows the same inode in both processes,
  // so the names can be compared directly.
  for (const auto& s : SocketsOf(std::to_string(child.Pid()))) {
    EXPECT_FALSE(made.count(s)) << "the child inherited " << s;
  }

  tcpClient->Close();
  localClient->Close();
  tcp->Stop();
  local->Stop();
  // The child is still alive here. A copy of the listening socket in it would keep the port bound
  // after Stop, and this start would fail.
  auto again = transport->ServerStart(port, true);
  EXPECT_TRUE(again) << "the stopped server's port is still held, by the child";
  ::unlink(path.c_str());
}


// Handlers run on their session's I/O thread and may block it; that stalls that thread's other
// sessions, but neither accepting nor the sessions that arrive meanwhile.
class BlockedHandlerTest : public ::testing::TestWithParam<Kind> {};

TEST_P(BlockedHandlerTest, NewConnectionsAreAnsweredWhileOneHandlerBlocks) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
  };
  // The handler holds its own reference, so the gate outlives the test body if a failed ASSERT
  // leaves while the handler still waits.
  auto gate = std::make_shared<Gate>();
  Harness harness(GetParam(), 2);
  auto server = harness.StartServer();
  ASSERT_TRUE(server);
  server->RegisterMessageReceivedCallback([gate](const std::shared_ptr<Session>& s, const qorcore::ByteBuffer& b) {
    if (Text(b) == "block") {
      std::unique_lock<std::mutex> lock(gate->mutex);
      gate->entered = true;
      gate->cv.notify_all();
      // The wait releases the mutex, so the test can read entered and set released. Its 10 s limit
      // ends the block even if the test never gets that far.
      gate->cv.wait_for(lock, 10s, [&] { return gate->released; });
      return qortransport::TransportError_kSuccess;
    }
    return s->Send(Block("answer:" + Text(b)), {});
  });
  auto rawConnect = [&] { return GetParam() == Kind::kTcp ? RawConnectTcp(harness.Port()) : RawConnectLocal(harness.Path()); };
  const int blocked = rawConnect();
  ASSERT_GE(blocked, 0);
  ASSERT_TRUE(WriteAll(blocked, Frame("block")));
  {
    std::unique_lock<std::mutex> lock(gate->mutex);
    // Timing starts only once the handler is known to be blocking its thread; otherwise the first
    // pings might be answered before the block.
    ASSERT_TRUE(gate->cv.wait_for(lock, 10s, [&] { return gate->entered; }));
  }
  std::vector<int> fds;
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    const int fd = rawConnect();
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    const std::string ping = "ping " + std::to_string(i);
    ASSERT_TRUE(WriteAll(fd, Frame(ping)));
    std::string body;
    // A connection stuck behind the blocked handler could wait up to 10 s, far beyond this 100 ms.
    if (ReadFrame(fd, &body, 100ms) && body == "answer:" + ping) {
      ++answered;
    } else {
      ADD_FAILURE() << "connection " << i << " not answered within 100 ms";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 200ms) << "connection " << i;
  }
  EXPECT_EQ(20, answered);
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    // Set under the mutex, so the change cannot fall between the handler's check of the flag and
    // its sleep and be missed.
    gate->released = true;
  }
  gate->cv.notify_all();
  for (int fd : fds) ::close(fd);
  ::close(blocked);
}

INSTANTIATE_TEST_SUITE_P(TcpAndLocal, BlockedHandlerTest, ::testing::Values(Kind::kTcp, Kind::kLocal),
                         [](const auto& info) { return KindName(info.param); });


// An echo server over TCP and raw connections to it.
class SessionLimitTest : public ::testing::Test {
 protected:
  void Start() {
    mTransport = SocketTransport::Create(2);
    mServer = mTransport->ServerStart(0, true);
    ASSERT_TRUE(mServer);
    mServer->RegisterMessageReceivedCallback([](const std::shared_ptr<Session>& s, const qorcore::ByteBuffer& b) {
      return s->Send(Block("echo:" + Text(b)), {});
    });
    mServer->RegisterSessionClosedCallback(mRecorder.OnClosed());
  }
  // True when a connection made on fd is served: a message comes back.
  static bool Served(int fd, std::chrono::milliseconds timeout = 5s) {
    std::string body;
    // A connect can succeed in the kernel's backlog before the server accepts, so only the echo
    // counts. A negative fd gives false, which lets callers pass a failed connect straight in.
    return fd >= 0 && WriteAll(fd, Frame("hello")) && ReadFrame(fd, &body, timeout) && body == "echo:hello";
  }

  std::shared_ptr<SocketTransport> mTransport;
  std::shared_ptr<Server> mServer;
  Recorder mRecorder;
};

TEST_F(SessionLimitTest, AConnectionBeyondTheLimitIsClosedAtOnceAndRoomIsMadeByAClose) {
  ScopedSettings settings{{"QorTransportMaxSessions", "2"}};
  TraceCapture traces;
  Start();
  const int first = RawConnectTcp(mServer->GetPort());
  const int second = RawConnectTcp(mServer->GetPort());
  // Being served shows that both sessions exist, so the third connection is certain to meet a full
  // server.
  ASSERT_TRUE(Served(first));
  ASSERT_TRUE(Served(second));
  const int third = RawConnectTcp(mServer->GetPort());
  ASSERT_GE(third, 0);
  EXPECT_TRUE(WaitForEnd(third, 5s)) << "the connection beyond the limit stays open";
  EXPECT_TRUE(traces.Contains("sessions reached (2)"));
  ::close(third);
  ::close(first);
  // The server has to notice the close first, or the fourth connection could still be counted
  // against the limit of 2.
  ASSERT_TRUE(mRecorder.WaitClosed(1));
  const int fourth = RawConnectTcp(mServer->GetPort());
  EXPECT_TRUE(Served(fourth)) << "a closed session leaves room for a new one";
  ::close(fourth);
  ::close(second);
}

// Fills the descriptor table up to a lowered limit for the life of the object.
class DescriptorExhaustion {
 public:
  explicit DescriptorExhaustion(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &mSaved);
    rlimit lowered = mSaved;
    // Only the soft limit changes, and it is never raised: with 1024 in force and 4096 asked for,
    // it stays 1024. The untouched hard limit lets Release restore the old value.
    lowered.rlim_cur = std::min<rlim_t>(mSaved.rlim_cur, limit);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (rlim_t i = 0; i < limit; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        // Only EMFILE means that this process's own table is full; another error ends the loop
        // with mExhausted false.
        mExhausted = errno == EMFILE;
        break;
      }
      mFds.push_back(fd);
    }
  }
  ~DescriptorExhaustion() { Release(); }
  bool Exhausted() const { return mExhausted; }
  void Release() {
    for (int fd : mFds) ::close(fd);
    // Emptying the list keeps the destructor from closing the same numbers again after an explicit
    // Release.
    mFds.clear();
    ::setrlimit(RLIMIT_NOFILE, &mSaved);
  }

 private:
  rlimit mSaved{};
  std::vector<int> mFds;
  bool mExhausted = false;
};

TEST_F(SessionLimitTest, AcceptingSurvivesRunningOutOfDescriptorsWithoutSpinning) {
  TraceCapture traces;
  Start();
  // Made before the table fills: connecting needs no new descriptor, accepting does.
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(mServer->GetPort());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    DescriptorExhaustion full(4096);
    ASSERT_TRUE(full.Exhausted());
    // The kernel completes this connect from the listener's backlog, so it returns although the
    // server cannot accept yet.
    ASSERT_EQ(0, ::connect(waiting, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
    // Waits for the first failure, so that the half second measured next falls within the
    // shortage.
    ASSERT_TRUE(WaitUntil([&] { return traces.Contains("accept failed"); }, 5s));
    std::this_thread::sleep_for(500ms);
    // Backing off between tries: a handful in half a second, where spinning makes thousands.
    EXPECT_LT(traces.Count("accept failed"), 30u);
  }
  // The block's end has freed the descriptors. The same connection was still queued, so an answer
  // on it shows that accepting resumed without a new connect.
  EXPECT_TRUE(Served(waiting)) << "not accepted once descriptors were free again";
  EXPECT_TRUE(traces.Contains("accepting again"));
  ::close(waiting);
}

}  // namespace
}  // namespace qortest
