// Socket-only behaviour: the wire format, misbehaving peers played by raw POSIX sockets, limits,
// connection failures, the local socket file and the connection texts.
#include "qortransport/SocketTransport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <random>

#include "TransportHarness.h"
#include "TransportTestSupport.h"

namespace qortest {
namespace {

using qortransport::Server;
using qortransport::Session;
using qortransport::SocketTransport;

// A server over TCP or a local socket, and raw connections to it.
class SocketPeerTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    mHarness = std::make_unique<Harness>(GetParam());
    mServer = mHarness->StartServer();
    ASSERT_TRUE(mServer);
    mServer->RegisterMessageReceivedCallback(mRecorder.OnMessage());
    mServer->RegisterSessionClosedCallback(mRecorder.OnClosed());
  }
  int RawConnect() {
    const int fd = GetParam() == Kind::kTcp ? RawConnectTcp(mHarness->Port()) : RawConnectLocal(mHarness->Path());
    EXPECT_GE(fd, 0);
    return fd;
  }

  std::unique_ptr<Harness> mHarness;
  std::shared_ptr<Server> mServer;
  Recorder mRecorder;
};

TEST_P(SocketPeerTest, WireFormatIsBigEndianLengthThenBytes) {
  mServer->RegisterMessageReceivedCallback([](const std::shared_ptr<Session>& s, const qorcore::ByteBuffer& b) {
    return s->Send(Block("echo:" + Text(b)), {});
  });
  const int fd = RawConnect();
  // Two frames in one write, then one frame a byte at a time.
  ASSERT_TRUE(WriteAll(fd, Frame("first") + Frame("")));
  const std::string split = Frame(std::string(300, 's'));
  for (char c : split) ASSERT_TRUE(WriteAll(fd, std::string(1, c)));
  std::string body;
  ASSERT_TRUE(ReadFrame(fd, &body));
  EXPECT_EQ("echo:first", body);
  ASSERT_TRUE(ReadFrame(fd, &body));
  EXPECT_EQ("echo:", body);
  std::string header;
  ASSERT_TRUE(ReadExactly(fd, 4, &header));
  EXPECT_EQ(std::string("\x00\x00\x01\x31", 4), header);  // 305 = "echo:" + 300
  ::close(fd);
  ASSERT_TRUE(mRecorder.WaitClosed());
  EXPECT_EQ((std::vector<std::string>{"first", "", std::string(300, 's')}), mRecorder.Messages());
}

// Many frames arrive in one read: a listener registered while one of them is delivered sees the
// ones after it; one unregistered then, even further along the same message's pass, sees no more.
TEST_P(SocketPeerTest, RegistrationsDuringABurstTakeEffectFromTheNextMessage) {
  std::mutex mutex;
  std::vector<std::string> first, second, later;
  qorcore::utility::Guid firstId, laterId;
  auto record = [&](std::vector<std::string>* into) {
    return [&mutex, into](const std::shared_ptr<Session>&, const qorcore::ByteBuffer& b) {
      std::lock_guard<std::mutex> lock(mutex);
      into->push_back(Text(b));
      return qortransport::TransportError_kSuccess;
    };
  };
  firstId = mServer->RegisterMessageReceivedCallback(
      [&, recordFirst = record(&first)](const std::shared_ptr<Session>& s, const qorcore::ByteBuffer& b) {
        recordFirst(s, b);
        if (Text(b) == "1") {
          mServer->RegisterMessageReceivedCallback(record(&second));
          mServer->UnregisterCallback(laterId);
          mServer->UnregisterCallback(firstId);
        }
        return qortransport::TransportError_kSuccess;
      });
  laterId = mServer->RegisterMessageReceivedCallback(record(&later));
  const int fd = RawConnect();
  std::string burst;
  std::vector<std::string> all;
  for (int i = 0; i < 50; ++i) {
    all.push_back(std::to_string(i));
    burst += Frame(all.back());
  }
  ASSERT_TRUE(WriteAll(fd, burst));
  ::close(fd);
  ASSERT_TRUE(mRecorder.WaitClosed());
  EXPECT_EQ(all, mRecorder.Messages());
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ((std::vector<std::string>{"0", "1"}), first);
  EXPECT_EQ(std::vector<std::string>(all.begin() + 2, all.end()), second);
  EXPECT_EQ((std::vector<std::string>{"0"}), later);
}

// Replies sent while a burst is delivered leave in pieces of QorTransportBurstWriteBytes, or all
// at the burst's end: either way every reply arrives once, in order, and each completion runs.
TEST_P(SocketPeerTest, RepliesToABurstArriveInOrderWhateverSizeTheyAreWrittenIn) {
  for (const char* bytes : {"0", "1", "100", "100000"}) {
    SCOPED_TRACE(bytes);
    ScopedSettings settings{{"QorTransportBurstWriteBytes", bytes}};
    std::atomic<int> completed{0};
    Harness harness(GetParam(), 1);
    auto server = harness.StartServer();
    ASSERT_TRUE(server);
    server->RegisterMessageReceivedCallback([&](const std::shared_ptr<Session>& s, const qorcore::ByteBuffer& b) {
      return s->Send(Block("re:" + Text(b)), [&](qortransport::TransportError e) {
        if (e == qortransport::TransportError_kSuccess) completed.fetch_add(1);
      });
    });
    const int fd = GetParam() == Kind::kTcp ? RawConnectTcp(harness.Port()) : RawConnectLocal(harness.Path());
    ASSERT_GE(fd, 0);
    constexpr int kFrames = 300;
    std::string burst;
    for (int i = 0; i < kFrames; ++i) burst += Frame(std::to_string(i));
    ASSERT_TRUE(WriteAll(fd, burst));
    for (int i = 0; i < kFrames; ++i) {
      std::string body;
      ASSERT_TRUE(ReadFrame(fd, &body));
      ASSERT_EQ("re:" + std::to_string(i), body);
    }
    ::close(fd);
    for (int i = 0; i < 1000 && completed.load() < kFrames; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(kFrames, completed.load());
  }
}

// The buffer of a message nobody kept takes the next one; one a callback kept is never reused.
TEST_P(SocketPeerTest, AMessageKeptByACallbackKeepsItsBytesWhileLaterOnesArrive) {
  std::mutex mutex;
  std::vector<qorcore::ByteBuffer> kept;
  std::vector<std::string> seen;
  mServer->RegisterMessageReceivedCallback([&](const std::shared_ptr<Session>&, const qorcore::ByteBuffer& b) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(Text(b));
    if (seen.size() % 3 == 0) kept.push_back(b);
    return qortransport::TransportError_kSuccess;
  });
  const int fd = RawConnect();
  std::string burst;
  std::vector<std::string> all;
  for (int i = 0; i < 200; ++i) {
    all.push_back(std::string(static_cast<std::size_t>(i % 7) * 40, static_cast<char>('a' + i % 26)) +
                  std::to_string(i));
    burst += Frame(all.back());
  }
  ASSERT_TRUE(WriteAll(fd, burst));
  ::close(fd);
  ASSERT_TRUE(mRecorder.WaitClosed());
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(all, seen);
  ASSERT_EQ(all.size() / 3, kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(all[i * 3 + 2], Text(kept[i]));
}

struct BrokenStream {
  const char* name;
  std::string bytes;
  bool serverCloses;  // the server ends the session itself, without waiting for the peer
};

TEST_P(SocketPeerTest, BrokenStreamsCloseTheSessionAndDeliverNothing) {
  TraceCapture traces;
  const BrokenStream cases[] = {
      {"ends inside a header", std::string("\x00\x00", 2), false},
      {"ends inside a body", Frame(std::string(100, 'b')).substr(0, 54), false},
      {"ends inside a large body", Frame(std::string(200000, 'b')).substr(0, 100000), false},
      {"announces 4 GiB", std::string("\xFF\xFF\xFF\xFF", 4), true},
      {"announces one byte above the limit", std::string("\x04\x00\x00\x01", 4), true},
  };
  int closedBefore = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = RawConnect();
    ASSERT_TRUE(WriteAll(fd, c.bytes));
    if (c.serverCloses) {
      EXPECT_TRUE(WaitForEnd(fd)) << "the server did not close at once";
    }
    ::close(fd);
    ASSERT_TRUE(mRecorder.WaitClosed(closedBefore + 1));
    ++closedBefore;
  }
  EXPECT_EQ(0u, mRecorder.Count());
  EXPECT_TRUE(traces.Contains("exceeds the limit"));
  EXPECT_TRUE(traces.Contains("inside a frame"));
}

TEST_P(SocketPeerTest, RandomGarbageNeverCrashesAndEveryCloseIsReported) {
  std::mt19937 random(12345);
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    std::string garbage(1 + random() % 4096, '\0');
    for (auto& ch : garbage) ch = static_cast<char>(random());
    // Small lengths now and then, so some rounds deliver a few frames before the garbage.
    if (round % 3 == 0) garbage = Frame("ok") + std::string("\x00\x00\x00", 3) + garbage;
    const int fd = RawConnect();
    WriteAll(fd, garbage);  // may fail once the server has closed
    ::close(fd);
    ASSERT_TRUE(mRecorder.WaitClosed(round + 1)) << "round " << round;
  }
  EXPECT_EQ(kRounds, mRecorder.Closed());
}

TEST_P(SocketPeerTest, PeerResetIsDetected) {
  const int fd = RawConnect();
  ASSERT_TRUE(WriteAll(fd, Frame("before reset")));
  ASSERT_TRUE(mRecorder.WaitCount(1));
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  ::close(fd);
  EXPECT_TRUE(mRecorder.WaitClosed());
}

// Sends from application threads write at once while the session is idle; a message the socket
// takes only part of (the peer is not reading yet) must be finished by the I/O thread, whole and
// before anything sent after it, while other threads keep sending.
TEST_P(SocketPeerTest, ApplicationThreadSendsCutShortBySocketStayWholeAndInOrder) {
  std::mutex mutex;
  std::shared_ptr<Session> accepted;
  mServer->RegisterSessionStartedCallback([&](const std::shared_ptr<Session>& s) {
    std::lock_guard<std::mutex> lock(mutex);
    accepted = s;
    return qortransport::TransportError_kSuccess;
  });
  const int fd = RawConnect();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return accepted != nullptr;
  }));
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(mutex);
    session = accepted;
  }
  constexpr int kThreads = 3;
  constexpr int kPerThread = 40;
  std::atomic<int> completed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every tenth message is larger than any socket buffer, so its write is cut short.
        std::string body = std::to_string(t) + ":" + std::to_string(i) + ":";
        body.resize(i % 10 == 0 ? (std::size_t{6} << 20) + static_cast<std::size_t>(t) : body.size() + 20,
                    static_cast<char>('a' + (t * 7 + i) % 26));
        EXPECT_EQ(qortransport::TransportError_kSuccess,
                  session->Send(Block(body), [&](qortransport::TransportError e) {
                    if (e == qortransport::TransportError_kSuccess) ++completed;
                  }));
      }
    });
  }
  int next[kThreads] = {};
  for (int n = 0; n < kThreads * kPerThread; ++n) {
    std::string body;
    ASSERT_TRUE(ReadFrame(fd, &body)) << "frame " << n;
    const std::size_t first = body.find(':');
    const std::size_t second = body.find(':', first + 1);
    ASSERT_NE(std::string::npos, second);
    const int t = std::stoi(body.substr(0, first));
    const int i = std::stoi(body.substr(first + 1, second - first - 1));
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(next[t]++, i);
    const std::size_t size = i % 10 == 0 ? (std::size_t{6} << 20) + static_cast<std::size_t>(t) : second + 21;
    ASSERT_EQ(size, body.size());
    EXPECT_EQ(std::string::npos, body.find_first_not_of(static_cast<char>('a' + (t * 7 + i) % 26), second + 1));
  }
  for (auto& s : senders) s.join();
  EXPECT_TRUE(WaitUntil([&] { return completed.load() == kThreads * kPerThread; }));
  ::close(fd);
  EXPECT_TRUE(mRecorder.WaitClosed());
}

// An inline write to a peer that is gone must neither raise SIGPIPE nor report success forever:
// the session closes and later Sends say so.
TEST_P(SocketPeerTest, ApplicationThreadSendToAVanishedPeerClosesTheSession) {
  std::mutex mutex;
  std::shared_ptr<Session> accepted;
  mServer->RegisterSessionStartedCallback([&](const std::shared_ptr<Session>& s) {
    std::lock_guard<std::mutex> lock(mutex);
    accepted = s;
    return qortransport::TransportError_kSuccess;
  });
  const int fd = RawConnect();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return accepted != nullptr;
  }));
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(mutex);
    session = accepted;
  }
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  ::close(fd);
  qortransport::TransportError last = qortransport::TransportError_kSuccess;
  for (int i = 0; i < 100000 && last == qortransport::TransportError_kSuccess; ++i) {
    last = session->Send(Block("into the void"), {});
    if (i % 16 == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(qortransport::TransportError_kDisconnected, last);
  EXPECT_TRUE(mRecorder.WaitClosed());
  EXPECT_TRUE(session->IsDisconnected());
}

TEST_P(SocketPeerTest, SpecsNameBothEndsTheSameWay) {
  std::string serverSideSpec;
  std::mutex m;
  mServer->RegisterSessionStartedCallback([&](const std::shared_ptr<Session>& s) {
    std::lock_guard<std::mutex> lock(m);
    serverSideSpec = s->GetSpec();
    return qortransport::TransportError_kSuccess;
  });
  auto client = mHarness->Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(m);
    return !serverSideSpec.empty();
  }));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(client->GetSpec(), serverSideSpec);
  if (GetParam() == Kind::kTcp) {
    const std::string port = std::to_string(mHarness->Port());
    EXPECT_EQ("tcp listen 127.0.0.1:" + port, mServer->GetSpec());
    // "tcp 127.0.0.1:<client port> -> 127.0.0.1:<server port>"
    const std::string spec = client->GetSpec();
    const std::string head = "tcp 127.0.0.1:";
    const std::string tail = " -> 127.0.0.1:" + port;
    ASSERT_GT(spec.size(), head.size() + tail.size()) << spec;
    EXPECT_EQ(head, spec.substr(0, head.size())) << spec;
    EXPECT_EQ(tail, spec.substr(spec.size() - tail.size())) << spec;
    const std::string clientPort = spec.substr(head.size(), spec.size() - head.size() - tail.size());
    EXPECT_TRUE(!clientPort.empty() && clientPort.find_first_not_of("0123456789") == std::string::npos) << spec;
  } else {
    EXPECT_EQ("unix listen " + mHarness->Path(), mServer->GetSpec());
    EXPECT_EQ("unix " + mHarness->Path(), client->GetSpec());
    EXPECT_EQ(0, mServer->GetPort());
  }
  EXPECT_EQ(mHarness->ServerTransport(), mServer ? mHarness->ServerTransport() : nullptr);
  EXPECT_TRUE(client->GetTransporter());
  EXPECT_TRUE(client->GetTransporter()->GetAsyncExecutor());
}

INSTANTIATE_TEST_SUITE_P(TcpAndLocal, SocketPeerTest, ::testing::Values(Kind::kTcp, Kind::kLocal),
                         [](const auto& info) { return KindName(info.param); });

TEST(SocketTransportLimitsTest, SendRefusesOversizeMessagesAndAnOverfullQueue) {
  ScopedSettings settings{{"QorTransportMaxMessageBytes", "1024"},
                          {"QorTransportMaxQueuedBytes", "65536"},
                          {"QorTransportCloseTimeoutMs", "100"}};
  TraceCapture traces;
  auto transport = SocketTransport::Create(1);
  SilentTcpServer silent;
  auto session = transport->ClientStart("127.0.0.1", silent.Port());
  ASSERT_TRUE(session);
  EXPECT_EQ(1024u, session->GetMaxMessageBytes());
  EXPECT_EQ(qortransport::TransportError_kMessageTooLarge, session->Send(Block(std::string(1025, 'x')), {}));
  EXPECT_TRUE(traces.Contains(": a message of 1025 bytes exceeds QorTransportMaxMessageBytes (1024)"));
  EXPECT_TRUE(traces.Contains("send refused on tcp 127.0.0.1:"));
  EXPECT_EQ(qortransport::TransportError_kSuccess, session->Send(Block(std::string(1024, 'x')), {}));
  // The kernel's buffers fill first; then the session's own queue reaches its bound.
  qortransport::TransportError last = qortransport::TransportError_kSuccess;
  for (int i = 0; i < 200000 && last == qortransport::TransportError_kSuccess; ++i) {
    last = session->Send(Block(std::string(1000, 'q')), {});
    if (i % 64 == 0) std::this_thread::yield();
  }
  EXPECT_EQ(qortransport::TransportError_kFailed, last);
  session->ReportSendFailure();
  EXPECT_TRUE(traces.Contains("send failed on tcp 127.0.0.1:"));
  EXPECT_FALSE(session->IsDisconnected());
}

TEST(SocketTransportLimitsTest, ReceivingSideHoldsAtMostItsBoundWhileNobodyListens) {
  ScopedSettings settings{{"QorTransportMaxQueuedBytes", "65536"}};
  auto serverTransport = SocketTransport::Create(1);
  auto clientTransport = SocketTransport::Create(1);
  auto server = serverTransport->ServerStart(0, true);
  ASSERT_TRUE(server);
  auto client = clientTransport->ClientStart("localhost", server->GetPort());
  ASSERT_TRUE(client);
  // Nobody listens at the server: it stops reading once it holds its bound, and the client's
  // queue then fills up, rather than either side growing without end.
  qortransport::TransportError last = qortransport::TransportError_kSuccess;
  int sent = 0;
  for (; sent < 200000 && last == qortransport::TransportError_kSuccess; ++sent) {
    last = client->Send(Block(std::string(1000, 'h')), {});
    if (sent % 64 == 0) std::this_thread::yield();
  }
  ASSERT_EQ(qortransport::TransportError_kFailed, last);
  // A listener appears: everything that was accepted arrives, in order, nothing lost.
  Recorder recorder;
  server->RegisterMessageReceivedCallback(recorder.OnMessage());
  EXPECT_TRUE(recorder.WaitCount(static_cast<std::size_t>(sent - 1), 20s));
}

// One callback sends a long stream (a stream's handler does), and the socket was full at some
// point of it: what it sends later still leaves while the peer reads, rather than wait in the
// session's queue until the callback returns (the queue would hold the whole stream).
TEST(SocketTransportFlowTest, ACallbacksLongStreamKeepsLeavingOnceTheSocketWasFull) {
  Harness harness(Kind::kLocal, 1);
  auto server = harness.StartServer();
  ASSERT_TRUE(server);
  constexpr std::size_t kFrameBytes = 4096;
  constexpr std::size_t kFillBytes = std::size_t{4} << 20;  // more than a local socket holds
  constexpr std::size_t kSlackBytes = std::size_t{1} << 20;
  constexpr std::size_t kTotalBytes = 3 * kFillBytes;
  std::atomic<std::size_t> received{0};
  std::atomic<bool> reading{false};
  std::atomic<bool> keptUp{true};
  server->RegisterMessageReceivedCallback([&](const std::shared_ptr<Session>& s, const qorcore::ByteBuffer&) {
    std::size_t sent = 0;
    for (int i = 0; sent < kTotalBytes; ++i) {
      std::string body = std::to_string(i);
      body.resize(kFrameBytes - 4, '.');
      if (s->Send(Block(body), {}) != qortransport::TransportError_kSuccess) break;
      sent += kFrameBytes;
      if (sent == kFillBytes) reading = true;  // the peer has read nothing so far
      // Past the fill, the peer never lags further behind than the fill and some slack.
      if (sent > kFillBytes && sent % (16 * kFrameBytes) == 0 &&
          !WaitUntil([&] { return received.load() + kFillBytes + kSlackBytes >= sent; })) {
        keptUp = false;
        break;
      }
    }
    return qortransport::TransportError_kSuccess;
  });
  const int fd = RawConnectLocal(harness.Path());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, Frame("go")));
  ASSERT_TRUE(WaitUntil([&] { return reading.load(); }));
  std::string body;
  for (std::size_t i = 0; i < kTotalBytes / kFrameBytes && keptUp.load(); ++i) {
    ASSERT_TRUE(ReadFrame(fd, &body)) << "frame " << i;
    ASSERT_EQ(std::to_string(i), body.substr(0, body.find('.'))) << "frame " << i;
    received.fetch_add(kFrameBytes);
  }
  EXPECT_TRUE(keptUp.load()) << "the replies waited in the session until the callback returned";
  EXPECT_EQ(kTotalBytes, received.load());
  ::close(fd);
}

TEST(SocketTransportConnectTest, FailuresGiveAnEmptySessionAndATraceLine) {
  TraceCapture traces;
  auto transport = SocketTransport::Create(1);
  std::uint16_t closedPort;
  {
    SilentTcpServer gone;
    closedPort = gone.Port();
  }
  EXPECT_FALSE(transport->ClientStart("127.0.0.1", closedPort));
  EXPECT_TRUE(traces.Contains("cannot connect to 127.0.0.1:" + std::to_string(closedPort)));
  EXPECT_FALSE(transport->LocalClientStart(UniqueSocketPath()));
  EXPECT_FALSE(transport->LocalClientStart(std::string(200, 'p')));
  EXPECT_FALSE(transport->LocalServerStart(""));
  EXPECT_TRUE(traces.Contains("too long"));
}

TEST(SocketTransportConnectTest, ListeningOnEveryInterfaceStillServesLoopback) {
  auto transport = SocketTransport::Create(1);
  auto server = transport->ServerStart(0, false);
  ASSERT_TRUE(server);
  EXPECT_EQ("tcp listen 0.0.0.0:" + std::to_string(server->GetPort()), server->GetSpec());
  Recorder recorder;
  server->RegisterMessageReceivedCallback(recorder.OnMessage());
  auto client = transport->ClientStart("localhost", server->GetPort());
  ASSERT_TRUE(client);
  client->Send(Block("over localhost"), {});
  EXPECT_TRUE(recorder.WaitCount(1));
  // The same port cannot be taken twice.
  EXPECT_FALSE(transport->ServerStart(server->GetPort(), false));
}

// A server listens on exactly the address it is given, IPv4 or IPv6, and clients reach an IPv6
// server by its literal.
TEST(SocketTransportListenTest, ListensOnTheOneAddressItIsGiven) {
  TraceCapture traces;
  auto transport = SocketTransport::Create(1);
  auto v6 = transport->ServerStart("::1", 0);
  if (!v6 && traces.Contains("Cannot assign requested address")) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(v6) << traces.All();
  const std::string port = std::to_string(v6->GetPort());
  EXPECT_EQ("tcp listen [::1]:" + port, v6->GetSpec());
  Recorder recorder;
  v6->RegisterMessageReceivedCallback(recorder.OnMessage());
  auto client = transport->ClientStart("::1", v6->GetPort());
  ASSERT_TRUE(client) << traces.All();
  EXPECT_EQ(0u, client->GetSpec().find("tcp [::1]:")) << client->GetSpec();
  EXPECT_NE(std::string::npos, client->GetSpec().find(" -> [::1]:" + port)) << client->GetSpec();
  client->Send(Block("over IPv6"), {});
  EXPECT_TRUE(recorder.WaitCount(1));
  // Only that address: the same port on IPv4 loopback is not this server.
  EXPECT_FALSE(transport->ClientStart("127.0.0.1", v6->GetPort()));

  auto v4 = transport->ServerStart("127.0.0.1", 0);
  ASSERT_TRUE(v4);
  EXPECT_EQ("tcp listen 127.0.0.1:" + std::to_string(v4->GetPort()), v4->GetSpec());
  EXPECT_FALSE(transport->ClientStart("::1", v4->GetPort()));
  auto bracketed = transport->ServerStart("[::1]", 0);
  ASSERT_TRUE(bracketed);
  EXPECT_EQ(0u, bracketed->GetSpec().find("tcp listen [::1]:"));
  auto tls = transport->ServerStartTls("::1", 0, TestTlsOptions("server"));
  ASSERT_TRUE(tls) << traces.All();
  EXPECT_EQ(0u, tls->GetSpec().find("tcp listen [::1]:"));

  struct Refused {
    const char* address;
    const char* reason;
  };
  for (const Refused& r : {Refused{"localhost", "'localhost' is not an IPv4 or IPv6 address"},
                           Refused{"", "'' is not an IPv4 or IPv6 address"}, Refused{"::1]", "is not an IPv4"},
                           Refused{"192.0.2.1", "cannot listen on 192.0.2.1:0: Cannot assign requested address"}}) {
    SCOPED_TRACE(r.address);
    EXPECT_FALSE(transport->ServerStart(r.address, 0));
    EXPECT_TRUE(traces.Contains(r.reason)) << traces.All();
  }
  EXPECT_FALSE(transport->ServerStartTls("localhost", 0, TestTlsOptions("server")));
  EXPECT_FALSE(transport->ServerStart("::1", v6->GetPort()));  // taken
}

TEST(LocalSocketFileTest, OwnerOnlyStaleReplacedLiveAndForeignFilesKept) {
  auto transport = SocketTransport::Create(1);
  const std::string path = UniqueSocketPath();

  // A stale file: bound by a socket that died without removing it.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = LocalAddress(path);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
    ::close(fd);
  }
  auto server = transport->LocalServerStart(path);
  ASSERT_TRUE(server) << "the stale file was not replaced";
  struct stat st {};
  ASSERT_EQ(0, ::lstat(path.c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777u);

  // A live server's file is not taken over.
  EXPECT_FALSE(transport->LocalServerStart(path));
  Recorder recorder;
  server->RegisterMessageReceivedCallback(recorder.OnMessage());
  auto client = transport->LocalClientStart(path);
  ASSERT_TRUE(client);
  client->Send(Block("still served"), {});
  EXPECT_TRUE(recorder.WaitCount(1));

  // Stop removes the file it made.
  server->Stop();
  EXPECT_NE(0, ::lstat(path.c_str(), &st));

  // Something that is not a socket is never deleted.
  { std::ofstream(path) << "user data"; }
  EXPECT_FALSE(transport->LocalServerStart(path));
  std::ifstream in(path);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ("user data", content);
  ::unlink(path.c_str());
}

// Threads that poll before they sleep, that sleep at once, or that poll far longer than the
// traffic's gaps: every answer arrives, whether a request leaves while the client's thread polls
// or sleeps, and the transports still stop promptly.
TEST(SocketTransportBusyPollTest, AnswersArriveAndTransportsStopWhateverThePollTime) {
  for (const char* pollUs : {"0", "50", "10000"}) {
    for (const Kind kind : {Kind::kTcp, Kind::kLocal}) {
      SCOPED_TRACE(std::string("QorTransportBusyPollUs=") + pollUs + (kind == Kind::kTcp ? " tcp" : " local"));
      ScopedSettings settings{{"QorTransportBusyPollUs", pollUs}};
      auto harness = std::make_unique<Harness>(kind);
      auto server = harness->StartServer();
      ASSERT_TRUE(server);
      server->RegisterMessageReceivedCallback([](const std::shared_ptr<Session>& s, const qorcore::ByteBuffer& b) {
        return s->Send(Block(Text(b)), {});
      });
      auto client = harness->Connect();
      ASSERT_TRUE(client);
      Recorder answers;
      client->RegisterMessageReceivedCallback(answers.OnMessage());
      for (std::size_t i = 0; i < 40; ++i) {
        // Every tenth request after a pause long enough for the client's thread to fall asleep.
        if (i % 10 == 9) std::this_thread::sleep_for(15ms);
        ASSERT_EQ(qortransport::TransportError_kSuccess, client->Send(Block("call " + std::to_string(i)), {}));
        ASSERT_TRUE(answers.WaitCount(i + 1)) << "answer " << i;
      }
      EXPECT_EQ("call 39", answers.Messages().back());
      client.reset();
      server.reset();
      const auto start = std::chrono::steady_clock::now();
      harness.reset();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
  }
}

}  // namespace
}  // namespace qortest
