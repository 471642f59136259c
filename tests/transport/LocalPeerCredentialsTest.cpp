// Who is at the other end of a local socket, and which users a local server lets in. The second
// user is a child process switched to "nobody", which needs root to switch to.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "TransportHarness.h"
#include "TransportTestSupport.h"
#include "qortransport/SocketTransport.h"

namespace qortest {
namespace {

using qortransport::LocalServerOptions;
using qortransport::PeerCredentials;
using qortransport::Server;
using qortransport::Session;
using qortransport::SocketTransport;

// What the server saw of its sessions: the started callbacks and their peers' credentials.
struct StartedRecord {
  // Guards the two fields below: the started callback may write them on another thread while the
  // test polls Started().
  std::mutex mutex;
  int started = 0;
  // Holds the credentials from the latest started callback, and stays empty until one has run or
  // if that session offers none.
  std::optional<PeerCredentials> peer;

  // The returned callback keeps a pointer to this record, so the record must outlive every call of
  // it; the greeting is copied into the callback.
  qortransport::SessionCallback OnStarted(const std::string& greeting = {}) {
    return [this, greeting](const std::shared_ptr<Session>& session) {
      {
        // Count and peer change under one lock, so a test that sees the new count also finds the
        // matching peer. The lock is released before Send is called below.
        std::lock_guard<std::mutex> lock(mutex);
        ++started;
        peer = session->GetPeerCredentials();
      }
      if (!greeting.empty()) session->Send(Block(greeting), {});
      return qortransport::TransportError_kSuccess;
    };
  }
  int Started() {
    std::lock_guard<std::mutex> lock(mutex);
    return started;
  }
  std::optional<PeerCredentials> Peer() {
    std::lock_guard<std::mutex> lock(mutex);
    return peer;
  }
};

TEST(LocalPeerCredentials, BothEndsSeeThisProcess) {
  auto transport = SocketTransport::Create(2);
  const std::string path = UniqueSocketPath();
  auto server = transport->LocalServerStart(path);
  ASSERT_TRUE(server);
  StartedRecord record;
  server->RegisterSessionStartedCallback(record.OnStarted());
  auto client = transport->LocalClientStart(path);
  ASSERT_TRUE(client);
  // A connected client does not mean that the server's callback has run yet, so wait for it before
  // reading the peer.
  ASSERT_TRUE(WaitUntil([&] { return record.Started() == 1; }));

  const auto serverSide = record.Peer();
  const auto clientSide = client->GetPeerCredentials();
  // Client and server share one process here, so both ends must report the same user, group and
  // pid.
  for (const auto& peer : {serverSide, clientSide}) {
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(::getuid(), peer->uid);
    EXPECT_EQ(::getgid(), peer->gid);
    EXPECT_EQ(::getpid(), peer->pid);
  }

  // Nothing of the kind over TCP.
  auto tcpServer = transport->ServerStart(0, true);
  ASSERT_TRUE(tcpServer);
  // The server was started with port 0, so the port to connect to has to be asked of it.
  auto tcpClient = transport->ClientStart("127.0.0.1", tcpServer->GetPort());
  ASSERT_TRUE(tcpClient);
  EXPECT_FALSE(tcpClient->GetPeerCredentials().has_value());
}

TEST(LocalPeerCredentials, AClientThatRequiresTheServersUserTalksToNoOtherOne) {
  auto transport = SocketTransport::Create(2);
  const std::string path = UniqueSocketPath();
  auto server = transport->LocalServerStart(path);
  ASSERT_TRUE(server);
  Recorder recorder;
  server->RegisterMessageReceivedCallback(recorder.OnMessage());
  struct Case {
    std::uint32_t required;
    // Run as user 1000, the first case requires 1000 and connects, while the second requires 1001
    // and must get no client.
    bool connects;
  } const cases[] = {{static_cast<std::uint32_t>(::geteuid()), true}, {::geteuid() + 1u, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("server user required: " + std::to_string(c.required));
    // A fresh capture for each case, so a line found in it cannot stem from the case before.
    TraceCapture trace;
    qortransport::LocalClientOptions options;
    options.serverUser = c.required;
    qortransport::ConnectFailure failure;
    auto client = transport->LocalClientStart(path, options, &failure);
    EXPECT_EQ(c.connects, client != nullptr);
    if (client) {
      EXPECT_EQ(qortransport::ConnectError_kNone, failure.code);
      ASSERT_EQ(0, client->Send(Block("to the right server"), {}));
    } else {
      EXPECT_EQ(qortransport::ConnectError_kWrongServerUser, failure.code);
      const std::string why = "the server there runs as user " + std::to_string(::geteuid()) + ", not user " +
                              std::to_string(c.required);
      EXPECT_EQ(why, failure.text);
      EXPECT_TRUE(trace.Contains("cannot connect to " + path + ": " + why)) << trace.All();
    }
  }
  EXPECT_TRUE(recorder.WaitCount(1));
  // The wait above ends at the first message; this pause gives a stray second one time to show up
  // before the exact count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(1u, recorder.Count()) << "a refused client sent nothing";
  // Without a requirement, any user's server will do; a path where nothing listens is refused.
  EXPECT_TRUE(transport->LocalClientStart(path, {}, nullptr));
  // With the server stopped nobody listens at the path, which must be reported as a refusal and
  // not as a wrong user.
  server->Stop();
  qortransport::ConnectFailure failure;
  EXPECT_FALSE(transport->LocalClientStart(path, {}, &failure));
  EXPECT_EQ(qortransport::ConnectError_kRefused, failure.code);
}

// A directory and socket that "nobody" may reach; removed at the end.
class ForeignUserTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, but TearDown still runs.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to a second user needs root";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user 'nobody'";
    // The entry belongs to the C library and a later lookup may overwrite it, so the ids are
    // copied at once.
    mUid = nobody->pw_uid;
    mGid = nobody->pw_gid;
    char pattern[] = "/tmp/qortransport-peer-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    mDir = pattern;
    // mkdtemp makes the directory with mode 0700; other users need the search bit to reach a
    // socket inside it.
    ASSERT_EQ(0, ::chmod(mDir.c_str(), 0755));
    mPath = mDir + "/server.sock";
  }
  void TearDown() override {
    // mDir is empty if SetUp stopped early. rmdir removes only an empty directory, so the socket
    // file must be gone by now.
    if (!mDir.empty()) ::rmdir(mDir.c_str());
  }

  // Connects as nobody from a child process and sends one frame; returns the child's verdict:
  // 0 it was greeted with kGreeting, 1 the server ended the stream without a greeting, other
  // values a failure of the child itself. Bounded: the child gives up after 10 s, and is killed
  // if it has not ended 20 s from now.
  int ConnectAsNobody(pid_t* childPid) {
    // Everything the child needs is made before the fork: the parent has threads, so the child
    // may use nothing but system calls.
    const sockaddr_un address = LocalAddress(mPath);
    const std::string frame = Frame("hello");
    const std::string greeting = Frame(kGreeting);
    const uid_t uid = mUid;
    const gid_t gid = mGid;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      // The order matters: once setuid has given up root, the groups could no longer be changed.
      // _exit skips the exit handlers and buffered output the child inherited from the test
      // process.
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(10);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) ::_exit(11);
      (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      char reply[64];
      std::size_t got = 0;
      // 100 turns of at most 100 ms each give the 10 s bound; a turn that receives data counts
      // too.
      for (int i = 0; i < 100; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        // A stream may deliver the greeting in pieces, so each read appends behind what has
        // already come.
        const ssize_t n = ::recv(fd, reply + got, sizeof(reply) - got, 0);
        // An error counts like an end of stream, since closing a socket with the frame still
        // unread can reach the client as a reset.
        if (n <= 0) ::_exit(1);
        got += static_cast<std::size_t>(n);
        if (got >= greeting.size()) ::_exit(std::memcmp(reply, greeting.data(), greeting.size()) == 0 ? 0 : 12);
      }
      ::_exit(13);
    }
    *childPid = pid;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      // Polled without blocking, so that the deadline below can take effect.
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) return -1;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -2;
      }
      std::this_thread::sleep_for(5ms);
    }
    // Negative results come from the parent's side: -1 fork or waitpid failed, -2 the deadline
    // passed, -3 a signal ended the child.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
  }

  static constexpr const char* kGreeting = "welcome";
  uid_t mUid = 0;
  gid_t mGid = 0;
  std::string mDir;
  std::string mPath;
};

struct AccessCase {
  const char* name;
  const char* setting;  // QorTransportLocalAllowedUsers; "%" stands for nobody's uid
  bool useOptions;      // start with LocalServerOptions instead of the setting
  bool optionAllowsNobody;
  bool accepted;
  const char* traceLine;  // expected besides the refusal, if any
};

TEST_F(ForeignUserTest, AllowedUsersDecideWhoIsServed) {
  const AccessCase cases[] = {
      {"default: own user only", nullptr, false, false, false, nullptr},
      {"listed by the option", nullptr, true, true, true, nullptr},
      {"listed by the setting", "4242, %", false, false, true, nullptr},
      {"any user by the setting", "*", false, false, true, nullptr},
      {"options replace the setting", "%", true, false, false, nullptr},
      {"a user name is no uid", "nobody", false, false, false, "ignoring 'nobody', not a user id"},
      {"no prefix match", "%0", false, false, false, nullptr},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string setting = c.setting ? c.setting : "";
    // With uid 65534, "4242, %" becomes "4242, 65534", and "%0" becomes "655340", a different
    // number that merely begins with the uid.
    if (const auto at = setting.find('%'); at != std::string::npos) setting.replace(at, 1, std::to_string(mUid));
    // Filled only for cases with a setting, so the default case runs without an override. Being
    // declared before the transport, it is destroyed after it.
    std::optional<ScopedSettings> settings;
    if (c.setting) {
      settings.emplace(std::initializer_list<std::pair<const char*, const char*>>{
          {"QorTransportLocalAllowedUsers", setting.c_str()}});
    }
    TraceCapture trace;
    auto transport = SocketTransport::Create(2);
    std::shared_ptr<Server> server;
    if (c.useOptions) {
      LocalServerOptions options;
      // Otherwise the options keep their default list, and the refusal expected then shows that
      // the setting naming this user was not consulted.
      if (c.optionAllowsNobody) options.allowedUsers = {4242, mUid};
      server = transport->LocalServerStart(mPath, options);
    } else {
      server = transport->LocalServerStart(mPath);
    }
    ASSERT_TRUE(server);
    // The socket file is created for its owner only. Without this, nobody's connect would already
    // fail in the kernel, with verdict 11, and the server's own check would go untested.
    ASSERT_EQ(0, ::chmod(mPath.c_str(), 0666));
    StartedRecord record;
    Recorder recorder;
    server->RegisterSessionStartedCallback(record.OnStarted(kGreeting));
    server->RegisterMessageReceivedCallback(recorder.OnMessage());
    server->RegisterSessionClosedCallback(recorder.OnClosed());

    pid_t child = 0;
    const int verdict = ConnectAsNobody(&child);
    const std::string refusal = "refused a connection from user " + std::to_string(mUid) + " (pid " +
                                std::to_string(child) + ")";
    if (c.accepted) {
      EXPECT_EQ(0, verdict);
      // No wait is needed: the callback updates the record before it sends the greeting, and
      // verdict 0 means the greeting arrived.
      ASSERT_EQ(1, record.Started());
      const auto peer = record.Peer();
      ASSERT_TRUE(peer.has_value());
      EXPECT_EQ(mUid, peer->uid);
      EXPECT_EQ(mGid, peer->gid);
      EXPECT_EQ(child, peer->pid);
      // The greeting does not depend on the child's frame, so the frame may still be on its way
      // here.
      EXPECT_TRUE(recorder.WaitCount(1));
      EXPECT_FALSE(trace.Contains("refused a connection"));
    } else {
      // Even a refused client connects at first; it then sees the stream end without a greeting,
      // hence 1 and not 11.
      EXPECT_EQ(1, verdict);
      EXPECT_TRUE(trace.Contains(refusal));
      EXPECT_EQ(0, record.Started());
      EXPECT_EQ(0u, recorder.Count());
      // A refused connection never becomes a session, so it must not cause a closed callback
      // either.
      EXPECT_EQ(0, recorder.Closed());
    }
    if (c.traceLine) {
      EXPECT_TRUE(trace.Contains(c.traceLine));
    }
    // The next case starts its server at the same path, and TearDown needs the directory empty.
    server->Stop();
  }
}

}  // namespace
}  // namespace qortest
