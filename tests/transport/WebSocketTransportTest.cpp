// The WebSocket transport against raw peers: the upgrade's checks (path, Origin, header size, time),
// every limit of the socket transport, text and fragmented messages, keepalive pings, and streams
// cut at every byte of the upgrade and of a message.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "TransportHarness.h"
#include "TransportTestSupport.h"
#include "qortransport/SocketTransport.h"

namespace qortest {
namespace {

using qortransport::Server;
using qortransport::Session;
using qortransport::SocketTransport;
using qortransport::WebSocketOptions;

std::string Request(const std::string& path, const std::string& host, const std::string& origin,
                    const std::string& extra = {}) {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) request += "Origin: " + origin + "\r\n";
  return request + extra + "\r\n";
}

// The status of the server's answer (0: none within the timeout).
int ReadStatus(int fd, std::chrono::milliseconds timeout = 5s) {
  std::string head;
  std::string byte;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!ReadExactly(fd, 1, &byte, timeout)) return 0;
    head += byte;
  }
  return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
}

// A client's frame: masked, as RFC 6455 requires of clients.
std::string ClientFrame(int opcode, const std::string& payload, bool fin = true) {
  std::string frame(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

// A server's frame (unmasked): opcode and payload; false on end or timeout.
bool ReadServerFrame(int fd, int* opcode, std::string* payload, std::chrono::milliseconds timeout = 5s) {
  std::string head;
  if (!ReadExactly(fd, 2, &head, timeout)) return false;
  *opcode = static_cast<std::uint8_t>(head[0]) & 0x0f;
  std::size_t n = static_cast<std::uint8_t>(head[1]) & 0x7f;
  std::string more;
  if (n == 126 || n == 127) {
    if (!ReadExactly(fd, n == 126 ? 2 : 8, &more, timeout)) return false;
    n = 0;
    for (const char c : more) n = (n << 8) | static_cast<std::uint8_t>(c);
  }
  return ReadExactly(fd, n, payload, timeout);
}

class WebSocketTransportTest : public ::testing::Test {
 protected:
  void Start(const WebSocketOptions& options = {}) {
    mTransport = SocketTransport::Create(2);
    mServer = mTransport->ServerStartWebSocket(0, true, options);
    ASSERT_TRUE(mServer);
    mServer->RegisterSessionStartedCallback([this](const std::shared_ptr<Session>&) {
      ++mStarted;
      return qortransport::TransportError_kSuccess;
    });
    mServer->RegisterMessageReceivedCallback(mRecorder.OnMessage());
    mServer->RegisterSessionClosedCallback(mRecorder.OnClosed());
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(mServer->GetPort()); }
  // A raw connection through the upgrade; -1 when it was not accepted.
  int Upgraded() {
    const int fd = RawConnectTcp(mServer->GetPort());
    if (!WriteAll(fd, Request("/qormarshal", Host(), "")) || ReadStatus(fd) != 101) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  std::shared_ptr<SocketTransport> mTransport;
  std::shared_ptr<Server> mServer;
  Recorder mRecorder;
  std::atomic<int> mStarted{0};
};

TEST_F(WebSocketTransportTest, UpgradeIsCheckedForPathOriginAndFormBeforeAnySession) {
  TraceCapture trace;
  Start();
  const std::string host = Host();
  struct Case {
    std::string request;
    int status;
    const char* traced;  // part of the refusal's trace line
  };
  const std::vector<Case> cases = {
      {Request("/qormarshal", host, ""), 101, nullptr},                          // no browser: no Origin
      {Request("/qormarshal?client=1", host, ""), 101, nullptr},                 // the query is no part of the path
      {Request("/qormarshal", host, "http://127.0.0.1:8080"), 101, nullptr},     // a page of the same host
      {Request("/qormarshal", host, "https://evil.example"), 403, "origin 'https://evil.example' is not allowed"},
      {Request("/qormarshal", host, "null"), 403, "origin 'null' is not allowed"},
      {Request("/qormarshal", host, "http://localhost:8080"), 403, "origin 'http://localhost:8080'"},
      {Request("/other", host, ""), 404, "no WebSocket endpoint at '/other'"},
      {"GET /qormarshal HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 426, "not a WebSocket upgrade"},
      {"NONSENSE\r\n\r\n", 400, "malformed request"},
  };
  int accepted = 0;
  for (const Case& c : cases) {
    const int fd = RawConnectTcp(mServer->GetPort());
    ASSERT_TRUE(WriteAll(fd, c.request));
    EXPECT_EQ(c.status, ReadStatus(fd)) << c.request;
    if (c.status == 101) {
      ++accepted;
      ASSERT_TRUE(WriteAll(fd, ClientFrame(2, "{\"n\":1}")));
      EXPECT_TRUE(mRecorder.WaitCount(static_cast<std::size_t>(accepted))) << c.request;
    } else {
      EXPECT_TRUE(WaitForEnd(fd)) << c.request;
      EXPECT_TRUE(WaitUntil([&] { return trace.Contains(c.traced); })) << c.traced << "\n" << trace.All();
    }
    ::close(fd);
  }
  EXPECT_TRUE(WaitUntil([&] { return mRecorder.Closed() == accepted; }));
  EXPECT_EQ(accepted, mStarted.load());  // a refused upgrade never reached the callbacks
}

TEST_F(WebSocketTransportTest, AllowedOriginsComeFromTheOptionOrTheSetting) {
  {
    WebSocketOptions options;
    options.allowedOrigins = std::vector<std::string>{"https://App.Example.com:443"};
    Start(options);
    const std::vector<std::pair<std::string, int>> cases = {
        {"https://app.example.com", 101}, {"http://app.example.com", 403}, {"http://127.0.0.1", 403}};
    for (const auto& [origin, status] : cases) {
      const int fd = RawConnectTcp(mServer->GetPort());
      ASSERT_TRUE(WriteAll(fd, Request("/qormarshal", Host(), origin)));
      EXPECT_EQ(status, ReadStatus(fd)) << origin;
      ::close(fd);
    }
    mServer->Stop();
  }
  ScopedSettings settings({{"QorTransportWebSocketAllowedOrigins", "*"}});
  Start();
  const int fd = RawConnectTcp(mServer->GetPort());
  ASSERT_TRUE(WriteAll(fd, Request("/qormarshal", Host(), "https://anywhere.example")));
  EXPECT_EQ(101, ReadStatus(fd));
  ::close(fd);
}

TEST_F(WebSocketTransportTest, SlowOrOversizedUpgradeIsClosedWithoutASession) {
  TraceCapture trace;
  ScopedSettings settings({{"QorTransportWebSocketHandshakeTimeoutMs", "300"},
                           {"QorTransportWebSocketMaxHeaderBytes", "1024"}});
  Start();
  const int silent = RawConnectTcp(mServer->GetPort());
  const int half = RawConnectTcp(mServer->GetPort());
  ASSERT_TRUE(WriteAll(half, Request("/qormarshal", Host(), "").substr(0, 40)));
  EXPECT_TRUE(WaitForEnd(silent, 5s));
  EXPECT_TRUE(WaitForEnd(half, 5s));
  EXPECT_TRUE(WaitUntil([&] { return trace.Count("QorTransportWebSocketHandshakeTimeoutMs passed") >= 2; }))
      << trace.All();
  const int large = RawConnectTcp(mServer->GetPort());
  ASSERT_TRUE(WriteAll(large, Request("/qormarshal", Host(), "", "X-Pad: " + std::string(2000, 'p') + "\r\n")));
  EXPECT_EQ(431, ReadStatus(large));
  ::close(silent);
  ::close(half);
  ::close(large);
  EXPECT_EQ(0, mStarted.load());
  // And the server goes on.
  const int fd = Upgraded();
  EXPECT_GE(fd, 0);
  ::close(fd);
}

TEST_F(WebSocketTransportTest, StreamCutAtEveryByteOfTheUpgradeOrOfAMessageDeliversNothing) {
  Start();
  const std::string request = Request("/qormarshal", Host(), "");
  for (std::size_t n = 0; n < request.size(); ++n) {
    const int fd = RawConnectTcp(mServer->GetPort());
    ASSERT_TRUE(WriteAll(fd, request.substr(0, n)));
    ::close(fd);
  }
  const std::string frame = ClientFrame(2, "{\"method\":\"cut\"}");
  for (std::size_t n = 0; n < frame.size(); ++n) {
    const int fd = Upgraded();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, frame.substr(0, n)));
    ::close(fd);
  }
  EXPECT_TRUE(WaitUntil([&] { return mRecorder.Closed() == static_cast<int>(frame.size()); }));
  EXPECT_EQ(0u, mRecorder.Count());
  EXPECT_EQ(static_cast<int>(frame.size()), mStarted.load());  // the cut upgrades made none
  const int fd = Upgraded();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, frame));
  EXPECT_TRUE(mRecorder.WaitCount(1));
  ::close(fd);
}

TEST_F(WebSocketTransportTest, FragmentedMessageArrivesWholeAndTextIsRefused) {
  Start();
  const int fd = Upgraded();
  ASSERT_GE(fd, 0);
  // Fragments, with a ping between them (control frames may interleave).
  ASSERT_TRUE(WriteAll(fd, ClientFrame(2, "{\"a\":", false) + ClientFrame(9, "p") + ClientFrame(0, "1", false) +
                               ClientFrame(0, "}", true)));
  int opcode = 0;
  std::string payload;
  ASSERT_TRUE(ReadServerFrame(fd, &opcode, &payload));
  EXPECT_EQ(0xA, opcode);  // the pong
  ASSERT_TRUE(mRecorder.WaitCount(1));
  EXPECT_EQ("{\"a\":1}", mRecorder.Messages()[0]);
  EXPECT_EQ(0, mRecorder.ShortCapacity());
  ASSERT_TRUE(WriteAll(fd, ClientFrame(1, "{\"text\":1}")));
  ASSERT_TRUE(ReadServerFrame(fd, &opcode, &payload));
  EXPECT_EQ(0x8, opcode);
  ASSERT_GE(payload.size(), 2u);
  EXPECT_EQ(1003, (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]));
  EXPECT_TRUE(mRecorder.WaitClosed());
  EXPECT_EQ(1u, mRecorder.Count());
  ::close(fd);
}

TEST_F(WebSocketTransportTest, ProtocolViolationsCloseTheSessionWithinTheTeardownLimit) {
  Start();
  std::string unmasked = ClientFrame(2, "{}");
  unmasked[1] = static_cast<char>(unmasked[1] & 0x7f);  // the mask bit cleared, the key left as payload
  std::string reserved = ClientFrame(2, "{}");
  reserved[0] = static_cast<char>(reserved[0] | 0x40);  // RSV1 without a negotiated extension
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"unmasked client frame", unmasked},
      {"reserved bit", reserved},
      {"continuation without a start", ClientFrame(0, "{}")},
      {"control frame above 125 bytes", ClientFrame(9, std::string(126, 'p'))},
      {"fragmented control frame", ClientFrame(9, "p", false)},
      {"unknown opcode", ClientFrame(3, "{}")},
      {"new message inside a fragmented one", ClientFrame(2, "{", false) + ClientFrame(2, "}")},
  };
  int closed = 0;
  for (const auto& [what, bytes] : cases) {
    const int fd = Upgraded();
    ASSERT_GE(fd, 0) << what;
    ASSERT_TRUE(WriteAll(fd, bytes)) << what;
    // This side never ends its stream: the server's teardown may not wait for it for ever.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitForEnd(fd, 5s)) << what;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << what;
    EXPECT_TRUE(mRecorder.WaitClosed(++closed)) << what;
    ::close(fd);
  }
  EXPECT_EQ(0u, mRecorder.Count());
}

TEST_F(WebSocketTransportTest, EveryLimitOfTheSocketTransportHolds) {
  TraceCapture trace;
  ScopedSettings settings({{"QorTransportMaxMessageBytes", "300000"},
                           {"QorTransportMaxPartialBytes", "200000"},
                           {"QorTransportFrameTimeoutMs", "300"},
                           {"QorTransportMaxSessions", "3"}});
  Start();
  // Too large, announced in the frame header: closed before anything is read of it.
  const int large = Upgraded();
  ASSERT_GE(large, 0);
  ASSERT_TRUE(WriteAll(large, ClientFrame(2, std::string(300001, 'x')).substr(0, 14)));
  int opcode = 0;
  std::string payload;
  ASSERT_TRUE(ReadServerFrame(large, &opcode, &payload));
  EXPECT_EQ(0x8, opcode);
  EXPECT_EQ(1009, (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]));
  // Without the peer's answer to the close, the close timeout ends it.
  EXPECT_TRUE(WaitForEnd(large));
  EXPECT_TRUE(WaitUntil([&] { return trace.Contains("exceeds the limit of 300000 (QorTransportMaxMessageBytes)"); }))
      << trace.All();
  ::close(large);
  // Within the size limit, above what all partial messages may hold together.
  const int partial = Upgraded();
  ASSERT_GE(partial, 0);
  WriteAll(partial, ClientFrame(2, std::string(290000, 'x')));
  EXPECT_TRUE(WaitForEnd(partial));
  EXPECT_TRUE(WaitUntil([&] { return trace.Contains("QorTransportMaxPartialBytes (200000)"); })) << trace.All();
  ::close(partial);
  // A message begun and never finished.
  const int slow = Upgraded();
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(WriteAll(slow, ClientFrame(2, "{\"first\":", false)));
  EXPECT_TRUE(WaitForEnd(slow, 5s));
  EXPECT_TRUE(WaitUntil([&] { return trace.Contains("after QorTransportFrameTimeoutMs (300 ms"); })) << trace.All();
  ::close(slow);
  EXPECT_TRUE(WaitUntil([&] { return mRecorder.Closed() == 3; }));
  // Sessions: the fourth connection is closed at once, handshakes under way counted.
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(Upgraded());
  for (int fd : held) ASSERT_GE(fd, 0);
  const int fourth = RawConnectTcp(mServer->GetPort());
  EXPECT_TRUE(WaitForEnd(fourth));
  EXPECT_TRUE(trace.Contains("the limit of sessions reached (3)"));
  ::close(fourth);
  for (int fd : held) ::close(fd);
  EXPECT_EQ(0u, mRecorder.Count());
  // Send refuses a message above the limit and keeps the session.
  EXPECT_TRUE(WaitUntil([&] { return mRecorder.Closed() == 6; }));
  auto client = mTransport->ClientStartWebSocket("127.0.0.1", mServer->GetPort(), {});
  ASSERT_TRUE(client);
  EXPECT_EQ(qortransport::TransportError_kMessageTooLarge, client->Send(Block(std::string(300001, 'x')), {}));
  EXPECT_EQ(qortransport::TransportError_kSuccess, client->Send(Block("{}"), {}));
  EXPECT_TRUE(mRecorder.WaitCount(1));
}

// The server's frames that arrive within the timeout (each whole: a frame inside another one
// shows as a bad opcode or payload).
std::vector<std::pair<int, std::string>> ReadServerFrames(int fd, std::size_t count, std::chrono::milliseconds timeout) {
  std::vector<std::pair<int, std::string>> frames;
  int opcode = 0;
  std::string payload;
  while (frames.size() < count && ReadServerFrame(fd, &opcode, &payload, timeout)) frames.emplace_back(opcode, payload);
  return frames;
}

// Replies wait for the other messages of the read they answer: they must leave anyway when
// what follows the request in that read is a control frame, whose handling reads the socket only
// later; and a reply followed by a close leaves before the close frame.
TEST_F(WebSocketTransportTest, RepliesOfABurstLeaveWithoutFurtherTraffic) {
  mTransport = SocketTransport::Create(2);
  mServer = mTransport->ServerStartWebSocket(0, true, {});
  ASSERT_TRUE(mServer);
  mServer->RegisterMessageReceivedCallback([](const std::shared_ptr<Session>& session, const qorcore::ByteBuffer& m) {
    const std::string text = Text(m);
    session->Send(Block("re:" + text), {});
    if (text == "close") session->Close();
    return qortransport::TransportError_kSuccess;
  });
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<int> opcodes;  // the frames expected, in order
  };
  const std::vector<Case> cases = {
      {"request then ping", ClientFrame(2, "a") + ClientFrame(9, "p"), {0xA, 0x2}},
      {"request then unasked pong", ClientFrame(2, "a") + ClientFrame(0xA, "q"), {0x2}},
      {"two requests, a ping between", ClientFrame(2, "a") + ClientFrame(9, "p") + ClientFrame(2, "b"), {0xA, 0x2, 0x2}},
      {"request, then close from the callback", ClientFrame(2, "close"), {0x2, 0x8}},
  };
  for (const Case& c : cases) {
    const int fd = Upgraded();
    ASSERT_GE(fd, 0) << c.what;
    ASSERT_TRUE(WriteAll(fd, c.bytes)) << c.what;
    const auto frames = ReadServerFrames(fd, c.opcodes.size(), 5s);
    std::vector<int> opcodes;
    for (const auto& [opcode, payload] : frames) {
      opcodes.push_back(opcode);
      if (opcode == 0x2) {
        EXPECT_EQ("re:", payload.substr(0, 3)) << c.what;
      }
    }
    EXPECT_EQ(c.opcodes, opcodes) << c.what;
    ::close(fd);
  }
}

// A peer that sends pings among requests whose replies fill the socket, then its close: every
// pong goes between two frames (the stream's own writes wait for the batch under way), every reply
// arrives whole and in order once the peer reads, and the close's answer comes after them all.
TEST_F(WebSocketTransportTest, PongsWaitForTheBatchUnderWayAndLandBetweenFrames) {
  mTransport = SocketTransport::Create(2);
  mServer = mTransport->ServerStartWebSocket(0, true, {});
  ASSERT_TRUE(mServer);
  mServer->RegisterMessageReceivedCallback([](const std::shared_ptr<Session>& session, const qorcore::ByteBuffer& m) {
    return session->Send(Block(Text(m)), {});
  });
  const int fd = Upgraded();
  ASSERT_GE(fd, 0);
  constexpr int kRequests = 16;
  std::vector<std::string> bodies;
  std::string bytes;
  for (int i = 0; i < kRequests; ++i) {
    std::string body(512 * 1024, '\0');
    for (std::size_t j = 0; j < body.size(); ++j) body[j] = static_cast<char>((j * 7 + i) & 0xFF);
    bodies.push_back(body);
    bytes += ClientFrame(2, body) + ClientFrame(9, "p" + std::to_string(i));
  }
  bytes += ClientFrame(8, std::string("\x03\xe8", 2));  // close, 1000
  // Written while this side does not read yet: the server's replies fill the socket, and its
  // pongs come due while a batch waits for room.
  std::thread writer([&] { WriteAll(fd, bytes); });
  std::this_thread::sleep_for(300ms);
  auto frames = ReadServerFrames(fd, 2 * kRequests + 1, 10s);
  ::shutdown(fd, SHUT_RDWR);  // a writer still blocked fails now
  writer.join();
  ::close(fd);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(0x8, frames.back().first);
  frames.pop_back();
  int replies = 0;
  int pongs = 0;
  for (const auto& [opcode, payload] : frames) {
    if (opcode == 0xA) {
      EXPECT_EQ("p" + std::to_string(pongs), payload);
      ++pongs;
    } else {
      ASSERT_EQ(0x2, opcode);
      ASSERT_LT(replies, kRequests);
      EXPECT_TRUE(payload == bodies[replies]) << "reply " << replies;
      ++replies;
    }
  }
  EXPECT_EQ(kRequests, replies);
  EXPECT_EQ(kRequests, pongs);
}

TEST_F(WebSocketTransportTest, SilentPeerIsPingedThenClosed) {
  TraceCapture trace;
  ScopedSettings settings({{"QorTransportKeepAliveIdleS", "1"},
                           {"QorTransportKeepAliveIntervalS", "1"},
                           {"QorTransportKeepAliveCount", "1"}});
  Start();
  const int fd = Upgraded();
  ASSERT_GE(fd, 0);
  int opcode = 0;
  std::string payload;
  ASSERT_TRUE(ReadServerFrame(fd, &opcode, &payload, 5s));
  EXPECT_EQ(0x9, opcode);  // a ping, never answered
  EXPECT_TRUE(WaitForEnd(fd, 5s));
  EXPECT_TRUE(trace.Contains("WebSocket pings (QorTransportKeepAliveCount)")) << trace.All();
  ::close(fd);
}

TEST_F(WebSocketTransportTest, ClientSaysWhyItCouldNotConnect) {
  Start();
  qortransport::ConnectFailure failure;
  WebSocketOptions wrongPath;
  wrongPath.path = "/elsewhere";
  EXPECT_FALSE(mTransport->ClientStartWebSocket("127.0.0.1", mServer->GetPort(), wrongPath, &failure));
  EXPECT_EQ(qortransport::ConnectError_kFailed, failure.code);
  EXPECT_NE(std::string::npos, failure.text.find("HTTP 404")) << failure.text;
  SilentTcpServer silent;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(mTransport->ClientStartWebSocket("127.0.0.1", silent.Port(), {}, &failure, 300));
  EXPECT_EQ(qortransport::ConnectError_kTimedOut, failure.code) << failure.text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace qortest
