// Limits a peer cannot get around by how it frames its bytes or how long it stays: the memory of
// messages still arriving, shared by every session of a transport, the time a frame begun may
// take, the time a session may stay silent, and the sessions one peer address may hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "TraceConfig.h"
#include "TransportHarness.h"
#include "TransportTestSupport.h"

namespace qortest {
namespace {

using qortransport::Session;

// The 4-byte header of a frame announcing n bytes.
std::string Header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// A raw TCP connection to the port from the given loopback address.
int ConnectFrom(const char* source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A server over TCP, TLS or a local socket, created under the given settings, and raw peers.
class SocketLimitsTest : public ::testing::TestWithParam<Kind> {
 protected:
  void Start(std::initializer_list<std::pair<const char*, const char*>> settings) {
    if (GetParam() == Kind::kTls && TestCertificateDir().empty()) GTEST_SKIP() << "no test certificates";
    mSettings = std::make_unique<ScopedSettings>(settings);
    mHarness = std::make_unique<Harness>(GetParam());
    mServer = mHarness->StartServer();
    ASSERT_TRUE(mServer);
    mServer->RegisterMessageReceivedCallback(mRecorder.OnMessage());
    mServer->RegisterSessionClosedCallback(mRecorder.OnClosed());
  }
  void TearDown() override {
    for (int fd : mFds) ::close(fd);
  }
  // source: the loopback address a TCP connection comes from.
  int RawConnect(const char* source = "127.0.0.1") {
    const int fd = GetParam() == Kind::kLocal ? RawConnectLocal(mHarness->Path()) : ConnectFrom(source, mHarness->Port());
    EXPECT_GE(fd, 0);
    if (fd >= 0) mFds.push_back(fd);
    return fd;
  }
  void Close(int fd) {
    ::close(fd);
    mFds.erase(std::find(mFds.begin(), mFds.end(), fd));
  }
  // A session whose peer sends "pause" pauses its reading; PausedSession gives it.
  void PauseOnRequest() {
    mServer->RegisterMessageReceivedCallback([this](const std::shared_ptr<Session>& s, const qorcore::ByteBuffer& b) {
      if (Text(b) == "pause") {
        std::lock_guard<std::mutex> lock(mPausedMutex);
        mPaused = s;
        s->SetReadingPaused(true);
      }
      return qortransport::TransportError_kSuccess;
    });
  }
  std::shared_ptr<Session> PausedSession() {
    std::lock_guard<std::mutex> lock(mPausedMutex);
    return mPaused;
  }
  // True while the server keeps the connection open (nothing to read, no end) for the wait.
  static bool StaysOpen(int fd, std::chrono::milliseconds wait) { return !WaitForEnd(fd, wait); }

  TraceCapture mTrace;
  std::unique_ptr<ScopedSettings> mSettings;
  std::unique_ptr<Harness> mHarness;
  std::shared_ptr<qortransport::Server> mServer;
  Recorder mRecorder;
  std::vector<int> mFds;
  std::mutex mPausedMutex;
  std::shared_ptr<Session> mPaused;  // guarded by mPausedMutex
};

TEST_P(SocketLimitsTest, AnnouncingHugeFramesCommitsOnlyWhatArrives) {
  // 16 peers announcing 64 MiB each would need 1 GiB if a header committed its body; with the
  // memory of partial messages bounded by 2 MiB they all stay.
  Start({{"QorTransportMaxPartialBytes", "2097152"}, {"QorTransportMaxMessageBytes", "67108864"}});
  constexpr int kPeers = 16;
  constexpr std::uint32_t kAnnounced = 64u << 20;
  std::vector<int> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(RawConnect());
    ASSERT_TRUE(WriteAll(peers.back(), Header(kAnnounced) + std::string(60, 'x')));
  }
  for (int fd : peers) EXPECT_TRUE(StaysOpen(fd, 20ms));
  EXPECT_TRUE(StaysOpen(peers.back(), 300ms));
  EXPECT_EQ(0, mRecorder.Closed());
  EXPECT_FALSE(mTrace.Contains("QorTransportMaxPartialBytes"));
}

TEST_P(SocketLimitsTest, TheSessionThatWouldExceedThePartialLimitIsClosed) {
  // Two frames of 100 KiB nearly complete hold 200 KiB; a third frame's first 64 KiB would pass
  // 256 KiB.
  Start({{"QorTransportMaxPartialBytes", "262144"}});
  constexpr std::uint32_t kBody = 100 * 1024;
  const std::string body(kBody, 'b');
  const int a = RawConnect();
  const int b = RawConnect();
  ASSERT_TRUE(WriteAll(a, Header(kBody) + body.substr(1)));
  ASSERT_TRUE(WriteAll(b, Header(kBody) + body.substr(1)));
  std::this_thread::sleep_for(300ms);  // both partial frames are in the server's hands
  const int c = RawConnect();
  ASSERT_TRUE(WriteAll(c, Header(kBody) + body.substr(0, 1000)));
  EXPECT_TRUE(WaitForEnd(c));
  EXPECT_TRUE(mRecorder.WaitClosed(1));
  EXPECT_TRUE(mTrace.Contains("QorTransportMaxPartialBytes"));

  // The two others complete, and what they held is free again for a newcomer.
  ASSERT_TRUE(WriteAll(a, body.substr(0, 1)));
  ASSERT_TRUE(WriteAll(b, body.substr(0, 1)));
  ASSERT_TRUE(mRecorder.WaitCount(2));
  const int d = RawConnect();
  ASSERT_TRUE(WriteAll(d, Header(kBody) + body));
  ASSERT_TRUE(WriteAll(a, Header(kBody) + body));
  ASSERT_TRUE(mRecorder.WaitCount(4));
  EXPECT_EQ(1, mRecorder.Closed());
  for (const auto& m : mRecorder.Messages()) EXPECT_TRUE(m == body);
}

TEST_P(SocketLimitsTest, ATricklingPeerIsClosedAtTheFrameTimeout) {
  Start({{"QorTransportFrameTimeoutMs", "300"}});
  // A frame through the read buffer and one large enough for segments, each sent so slowly that
  // it would take seconds.
  struct Case {
    std::uint32_t size;
    std::size_t step;
  } const cases[] = {{100, 1}, {1u << 20, 1024}};
  int closed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("frame of " + std::to_string(c.size));
    const int fd = RawConnect();
    ASSERT_TRUE(WriteAll(fd, Frame("whole") + Header(c.size)));
    const auto began = std::chrono::steady_clock::now();
    bool ended = false;
    for (std::size_t sent = 0; sent + c.step < c.size && !ended; sent += c.step) {
      if (!WriteAll(fd, std::string(c.step, 't'))) break;  // closed under our feet
      ended = WaitForEnd(fd, 50ms);
    }
    EXPECT_TRUE(ended || WaitForEnd(fd, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
    EXPECT_TRUE(mRecorder.WaitClosed(++closed));
  }
  EXPECT_TRUE(mTrace.Contains("QorTransportFrameTimeoutMs"));
  EXPECT_EQ(2u, mRecorder.Count());  // the whole frames before
}

// The peer of a closed session only sees its connection end: the reason must reach the server's
// operator with tracing left as it is by default.
TEST_P(SocketLimitsTest, AFrameAboveTheLimitIsReportedWithoutTracingOn) {
  Start({{"QorTransportMaxMessageBytes", "1000"}});
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> lines;
  qorcore::debug::internal::ResetTraceLevels();  // no level anywhere, as in a fresh process
  const qorcore::debug::TraceSink previous =
      qorcore::debug::SetTraceSink([&](int level, const char* category, std::string_view text) {
        std::lock_guard<std::mutex> lock(mutex);
        if (std::string_view(category) == "qortransport") lines.emplace_back(level, std::string(text));
      });
  const int fd = RawConnect();
  ASSERT_TRUE(WriteAll(fd, Frame("small") + Header(1001)));
  EXPECT_TRUE(WaitForEnd(fd, 5s));
  EXPECT_TRUE(mRecorder.WaitClosed(1));
  qorcore::debug::SetTraceSink(previous);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(0, lines[0].first);
  const std::string& line = lines[0].second;
  EXPECT_NE(std::string::npos, line.find("frame of 1001 bytes exceeds the limit of 1000 (QorTransportMaxMessageBytes) on "
                                         + std::string(GetParam() == Kind::kTcp ? "tcp 127.0.0.1:" : "unix ")))
      << line;
  if (GetParam() == Kind::kTcp) {
    EXPECT_NE(std::string::npos, line.find(" -> 127.0.0.1:")) << line;
  }
  EXPECT_EQ(1u, mRecorder.Count());
}

TEST_P(SocketLimitsTest, IdleSessionsAndFramesEachOnTimeStayOpen) {
  Start({{"QorTransportFrameTimeoutMs", "300"}});
  PauseOnRequest();
  const int idle = RawConnect();
  const int steady = RawConnect();
  const int pausing = RawConnect();
  ASSERT_TRUE(WriteAll(idle, Frame("hello")));
  // Half a frame read while this side has paused: the peer is not the one holding it up.
  const std::string held = Frame(std::string(1000, 'h'));
  ASSERT_TRUE(WriteAll(pausing, Frame("pause") + held.substr(0, 500)));
  // Frames each complete within the timeout, over several times the timeout in all.
  const std::string frame = Frame(std::string(200000, 's'));
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(WriteAll(steady, frame.substr(0, 100000)));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(WriteAll(steady, frame.substr(100000)));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(StaysOpen(idle, 300ms));
  const std::shared_ptr<Session> session = PausedSession();
  ASSERT_TRUE(session);
  session->SetReadingPaused(false);
  ASSERT_TRUE(WriteAll(pausing, held.substr(500)));
  ASSERT_TRUE(WriteAll(idle, Frame("again")));
  ASSERT_TRUE(mRecorder.WaitCount(1 + 8 + 2 + 1));
  EXPECT_EQ(0, mRecorder.Closed());
  EXPECT_FALSE(mTrace.Contains("QorTransportFrameTimeoutMs"));
}

TEST_P(SocketLimitsTest, AFrameGetsTheTimeoutFromItsFirstBytesWhicheverStepParsedThem) {
  Start({{"QorTransportFrameTimeoutMs", "300"}});
  // The first message pauses its session and resumes it from its reply's completion, which runs
  // before the read's step is over: the rest of that read is parsed by the resumed reading, and
  // the frame it leaves begun must be timed from then, not from when the timer next looks.
  mServer->RegisterMessageReceivedCallback([](const std::shared_ptr<Session>& s, const qorcore::ByteBuffer& b) {
    if (Text(b) == "pause") {
      s->SetReadingPaused(true);
      s->Send(Block("paused"), [s](qortransport::TransportError) { s->SetReadingPaused(false); });
    }
    return qortransport::TransportError_kSuccess;
  });
  const int fd = RawConnect();
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(WriteAll(fd, Frame("pause") + Frame("after") + Header(1000) + "begun"));
  ASSERT_TRUE(WaitForEnd(fd, 5s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 450ms) << "the frame's clock started late";
  EXPECT_TRUE(mRecorder.WaitCount(2));
}

TEST_P(SocketLimitsTest, AServerClosesASessionWhosePeerSendsNothingForTheIdleTimeout) {
  Start({{"QorTransportIdleTimeoutMs", "300"}});
  PauseOnRequest();
  const auto began = std::chrono::steady_clock::now();
  const int idle = RawConnect();
  const int talking = RawConnect();
  const int pausing = RawConnect();
  ASSERT_TRUE(WriteAll(pausing, Frame("pause")));
  // A frame every 100 ms, for more than twice the timeout: never idle.
  bool idleClosed = false;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(WriteAll(talking, Frame("still here")));
    idleClosed = idleClosed || WaitForEnd(idle, 100ms);
  }
  const auto idleFor = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(idleClosed || WaitForEnd(idle, 5s));
  EXPECT_GE(idleFor, 290ms);
  EXPECT_TRUE(mTrace.Contains("nothing arrived for QorTransportIdleTimeoutMs (300 ms)")) << mTrace.All();
  EXPECT_TRUE(StaysOpen(talking, 1ms));
  EXPECT_TRUE(StaysOpen(pausing, 1ms)) << "a session this side paused is not the peer's idling";

  // Resumed, the paused one has its whole timeout again before it idles out.
  const std::shared_ptr<Session> session = PausedSession();
  ASSERT_TRUE(session);
  session->SetReadingPaused(false);
  EXPECT_TRUE(StaysOpen(pausing, 200ms));
  EXPECT_TRUE(WaitForEnd(pausing, 5s));
  EXPECT_TRUE(mRecorder.WaitClosed(2));  // each waits for its peer's end, up to the close timeout
}

INSTANTIATE_TEST_SUITE_P(TcpAndLocal, SocketLimitsTest, ::testing::Values(Kind::kTcp, Kind::kLocal),
                         [](const auto& info) { return KindName(info.param); });

class SessionsPerAddressTest : public SocketLimitsTest {};

// Over TLS the connections never begin their handshake: a pending handshake counts as well.
TEST_P(SessionsPerAddressTest, OneAddressHoldsAtMostItsShareAndAClosedSessionGivesItBack) {
  Start({{"QorTransportMaxSessionsPerAddress", "3"}});
  std::vector<int> first;
  for (int i = 0; i < 3; ++i) first.push_back(RawConnect());
  for (int fd : first) EXPECT_TRUE(StaysOpen(fd, 50ms));
  const int fourth = RawConnect();
  EXPECT_TRUE(WaitForEnd(fourth, 5s)) << "a fourth session from one address";
  EXPECT_TRUE(mTrace.Contains("QorTransportMaxSessionsPerAddress"));
  const int other = RawConnect("127.0.0.2");
  EXPECT_TRUE(StaysOpen(other, 200ms)) << "another address has a share of its own";
  for (int fd : first) EXPECT_TRUE(StaysOpen(fd, 1ms));

  // A session that ends makes room at once.
  Close(first[0]);
  if (GetParam() == Kind::kTcp) {
    EXPECT_TRUE(mRecorder.WaitClosed(1));
  }
  EXPECT_TRUE(WaitUntil(
      [&] {
        const int again = RawConnect();
        if (StaysOpen(again, 50ms)) return true;
        Close(again);
        return false;
      },
      5s));
}

INSTANTIATE_TEST_SUITE_P(TcpAndTls, SessionsPerAddressTest, ::testing::Values(Kind::kTcp, Kind::kTls),
                         [](const auto& info) { return KindName(info.param); });

}  // namespace
}  // namespace qortest
