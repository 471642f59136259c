// Pausing a session's delivery: held messages wait in order, a paused socket is not read (its peer
// backs up in the kernel's buffers), and a paused session still closes.
#include <gtest/gtest.h>

#include <mutex>

#include "TransportHarness.h"
#include "TransportTestSupport.h"

namespace qortest {
namespace {

using qortransport::Session;

class SessionPauseTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    mHarness = std::make_unique<Harness>(GetParam());
    mServer = mHarness->StartServer();
    ASSERT_TRUE(mServer);
  }
  std::shared_ptr<Session> ServerSession() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mServerSession;
  }

  std::unique_ptr<Harness> mHarness;
  std::shared_ptr<qortransport::Server> mServer;
  std::mutex mMutex;
  std::shared_ptr<Session> mServerSession;
};

TEST_P(SessionPauseTest, PausedMessagesWaitInOrderAndAPausedSessionStillCloses) {
  Recorder recorder;
  mServer->RegisterMessageReceivedCallback(
      [this, record = recorder.OnMessage()](const std::shared_ptr<Session>& s, const qorcore::ByteBuffer& b) {
        record(s, b);
        if (Text(b) == "3") {
          std::lock_guard<std::mutex> lock(mMutex);
          mServerSession = s;
          s->SetReadingPaused(true);  // from inside the callback: "4" and on wait
        }
        return qortransport::TransportError_kSuccess;
      });
  mServer->RegisterSessionClosedCallback(recorder.OnClosed());
  auto client = mHarness->Connect();
  ASSERT_TRUE(client);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(0, client->Send(Block(std::to_string(i)), {}));
  ASSERT_TRUE(recorder.WaitCount(4));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(4u, recorder.Count());

  // Resumed from another thread; pausing and resuming again at once changes nothing.
  auto session = ServerSession();
  ASSERT_TRUE(session);
  session->SetReadingPaused(false);
  session->SetReadingPaused(true);
  session->SetReadingPaused(false);
  ASSERT_TRUE(recorder.WaitCount(20));
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(expected, recorder.Messages());

  // Paused from another thread: nothing more arrives, and Close still closes.
  session->SetReadingPaused(true);
  std::this_thread::sleep_for(50ms);  // lets the pause reach the session's strand before the sends
  for (int i = 20; i < 25; ++i) ASSERT_EQ(0, client->Send(Block(std::to_string(i)), {}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(20u, recorder.Count());
  session->Close();
  ASSERT_TRUE(recorder.WaitClosed());
  EXPECT_EQ(20u, recorder.Count());
}

TEST_P(SessionPauseTest, APausedSessionNoticesItsPeersEndAtOnce) {
  Recorder recorder;
  mServer->RegisterSessionStartedCallback([](const std::shared_ptr<Session>& s) {
    s->SetReadingPaused(true);  // for good: only the peer's end can close it
    return qortransport::TransportError_kSuccess;
  });
  mServer->RegisterMessageReceivedCallback(recorder.OnMessage());
  mServer->RegisterSessionClosedCallback(recorder.OnClosed());
  for (const int messages : {0, 3}) {
    SCOPED_TRACE(std::to_string(messages) + " messages sent before the end");
    auto client = mHarness->Connect();
    ASSERT_TRUE(client);
    for (int i = 0; i < messages; ++i) ASSERT_EQ(0, client->Send(Block("never delivered"), {}));
    std::this_thread::sleep_for(50ms);  // the session has started, paused, and holds the messages
    const auto closed = recorder.Closed();
    const auto began = std::chrono::steady_clock::now();
    client->Close();
    EXPECT_TRUE(recorder.WaitClosed(closed + 1, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  }
  EXPECT_EQ(0u, recorder.Count());
}

INSTANTIATE_TEST_SUITE_P(AllKinds, SessionPauseTest,
                         ::testing::Values(Kind::kTcp, Kind::kLocal, Kind::kInProcess, Kind::kTls, Kind::kWebSocket,
                                           Kind::kWebSocketTls),
                         [](const auto& info) { return KindName(info.param); });

// A paused socket session reads nothing: a peer that keeps writing soon finds the kernel's
// buffers full; on resume every frame it wrote is delivered.
class SocketPauseTest : public SessionPauseTest {};

TEST_P(SocketPauseTest, PausedSessionLeavesThePeerWaitingInTheKernel) {
  std::atomic<std::size_t> delivered{0};
  std::atomic<bool> inOrder{true};
  mServer->RegisterSessionStartedCallback([this](const std::shared_ptr<Session>& s) {
    std::lock_guard<std::mutex> lock(mMutex);
    mServerSession = s;
    s->SetReadingPaused(true);
    return qortransport::TransportError_kSuccess;
  });
  mServer->RegisterMessageReceivedCallback([&](const std::shared_ptr<Session>&, const qorcore::ByteBuffer& b) {
    if (std::stoul(Text(b)) != delivered.load()) inOrder = false;
    ++delivered;
    return qortransport::TransportError_kSuccess;
  });
  const int fd = GetParam() == Kind::kTcp ? RawConnectTcp(mHarness->Port()) : RawConnectLocal(mHarness->Path());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WaitUntil([&] { return ServerSession() != nullptr; }));

  // Frames of a fixed size, their bodies numbered; written without blocking until the socket
  // takes no more (bounded: a server that kept reading would take all 64 MiB).
  constexpr std::size_t kBody = 1000;
  auto frame = [](std::size_t i) {
    std::string body = std::to_string(i);
    body.resize(kBody, ' ');
    return Frame(body);
  };
  std::size_t frames = 0;
  std::size_t written = 0;  // of the current frame
  bool full = false;
  std::string current = frame(0);
  for (std::size_t total = 0; total < (std::size_t{64} << 20) && !full;) {
    const ssize_t n = ::send(fd, current.data() + written, current.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
      // Full once the socket stays unwritable for a while (a reading server would make room).
      pollfd p{fd, POLLOUT, 0};
      full = ::poll(&p, 1, 300) == 0;
      continue;
    }
    written += static_cast<std::size_t>(n);
    total += static_cast<std::size_t>(n);
    if (written == current.size()) {
      ++frames;
      current = frame(frames);
      written = 0;
    }
  }
  ASSERT_TRUE(full) << "64 MiB went into a paused session";
  EXPECT_EQ(0u, delivered.load());

  std::thread finish([&] {  // the rest of the frame begun, while the server drains
    if (written > 0) {
      WriteAll(fd, current.substr(written));
      ++frames;
    }
  });
  ServerSession()->SetReadingPaused(false);
  finish.join();
  EXPECT_TRUE(WaitUntil([&] { return delivered.load() == frames; }, 20s)) << delivered.load() << " of " << frames;
  EXPECT_TRUE(inOrder.load());
  ::close(fd);
}

TEST_P(SocketPauseTest, APausedSessionNoticesAReset) {
  Recorder recorder;
  mServer->RegisterSessionStartedCallback([](const std::shared_ptr<Session>& s) {
    s->SetReadingPaused(true);
    return qortransport::TransportError_kSuccess;
  });
  mServer->RegisterSessionClosedCallback(recorder.OnClosed());
  const int fd = GetParam() == Kind::kTcp ? RawConnectTcp(mHarness->Port()) : RawConnectLocal(mHarness->Path());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, Frame("unread")));
  std::this_thread::sleep_for(50ms);
  const linger reset{1, 0};  // closing with a zero linger resets the connection
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  ::close(fd);
  EXPECT_TRUE(recorder.WaitClosed(1, 2s));
}

INSTANTIATE_TEST_SUITE_P(TcpAndLocal, SocketPauseTest, ::testing::Values(Kind::kTcp, Kind::kLocal),
                         [](const auto& info) { return KindName(info.param); });

}  // namespace
}  // namespace qortest
