// TLS on the socket transport, with certificates made for the run by the openssl command: calls
// and large messages over mutual TLS, every kind of refused handshake (each bounded in time and
// named in a trace line), plain and TLS peers refusing each other, and the handshake timeout.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "TransportHarness.h"
#include "TransportTestSupport.h"
#include "qortransport/SocketTransport.h"

namespace qortest {
namespace {

using qortransport::Server;
using qortransport::Session;
using qortransport::SocketTransport;
using qortransport::TlsOptions;
using Clock = std::chrono::steady_clock;

// OpenSSL used directly, as a peer this library did not configure: the suites, versions and
// sessions it offers are the test's. Its blocking socket reads time out, so no handshake hangs.
struct RawTls {
  struct Free {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    void operator()(SSL* s) const { SSL_free(s); }
    void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
  };
  std::unique_ptr<SSL_CTX, Free> context;

  // certificate: a name of the test certificates, or empty for none.
  RawTls(bool server, int maxVersion, const char* ciphers, const std::string& certificate = {})
      : context(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method())) {
    SSL_CTX_set_max_proto_version(context.get(), maxVersion);
    if (ciphers != nullptr) SSL_CTX_set_cipher_list(context.get(), ciphers);
    if (!certificate.empty()) {
      const std::string base = TestCertificateDir() + "/" + certificate;
      SSL_CTX_use_certificate_chain_file(context.get(), (base + ".pem").c_str());
      SSL_CTX_use_PrivateKey_file(context.get(), (base + ".key").c_str(), SSL_FILETYPE_PEM);
    }
  }
  // One handshake on fd (which the caller closes), offering resume when given. Returns whether it
  // completed; *reused: whether the session was resumed; *session: the session to offer next
  // time (TLS 1.3 delivers its tickets after the handshake, so they are read first).
  bool Handshake(int fd, bool server, SSL_SESSION* resume = nullptr, bool* reused = nullptr,
                 std::unique_ptr<SSL_SESSION, Free>* session = nullptr) {
    std::unique_ptr<SSL, Free> ssl = Open(fd, server, resume);
    const bool ok = ssl != nullptr;
    if (!ok) ssl.reset(SSL_new(context.get()));
    if (ok && !server && SSL_version(ssl.get()) == TLS1_3_VERSION) {
      timeval brief{0, 200000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof(brief));
      char byte;
      SSL_read(ssl.get(), &byte, 1);  // takes the tickets in, then times out: nothing else comes
    }
    if (reused != nullptr) *reused = ok && SSL_session_reused(ssl.get()) == 1;
    if (session != nullptr) session->reset(ok ? SSL_get1_session(ssl.get()) : nullptr);
    if (ok) SSL_shutdown(ssl.get());  // without it, OpenSSL makes the session unresumable
    ERR_clear_error();
    return ok;
  }
  // The stream after a completed handshake on fd (which the caller closes), or null.
  std::unique_ptr<SSL, Free> Open(int fd, bool server, SSL_SESSION* resume = nullptr) {
    timeval wait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    std::unique_ptr<SSL, Free> ssl(SSL_new(context.get()));
    SSL_set_fd(ssl.get(), fd);
    if (resume != nullptr) SSL_set_session(ssl.get(), resume);
    if ((server ? SSL_accept(ssl.get()) : SSL_connect(ssl.get())) != 1) {
      ERR_clear_error();
      return nullptr;
    }
    return ssl;
  }
  // Reads until the stream ends (or 2 s pass without a byte): what came, and how it ended
  // (SSL_ERROR_ZERO_RETURN: with the peer's close_notify).
  static int ReadToEnd(SSL* ssl, std::string* received) {
    char chunk[4096];
    for (;;) {
      const int n = SSL_read(ssl, chunk, sizeof(chunk));
      if (n <= 0) {
        const int error = SSL_get_error(ssl, n);
        ERR_clear_error();
        return error;
      }
      received->append(chunk, static_cast<std::size_t>(n));
    }
  }
};

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(TestCertificateDir().empty()) << "cannot make the test certificates";
    mTransport = SocketTransport::Create(2);
  }

  static std::string File(const std::string& name) { return TestCertificateDir() + "/" + name; }
  static TlsOptions ServerOptions(const std::string& certificate = "server", bool requireClient = false) {
    TlsOptions options = TestTlsOptions(certificate);
    options.requirePeerCertificate = requireClient;
    return options;
  }
  static TlsOptions ClientOptions(const std::string& certificate = "client") { return TestTlsOptions(certificate); }

  // An echo server that counts the sessions it started and notes the last client's subject;
  // "bye" is answered, then the server closes the session.
  std::shared_ptr<Server> StartEcho(const TlsOptions& options) {
    auto server = mTransport->ServerStartTls(0, true, options);
    if (!server) return nullptr;
    server->RegisterSessionStartedCallback([this](const std::shared_ptr<Session>& s) {
      std::lock_guard<std::mutex> lock(mMutex);
      mClientSubject = s->GetPeerSubject();
      ++mStarted;
      return qortransport::TransportError_kSuccess;
    });
    server->RegisterMessageReceivedCallback([](const std::shared_ptr<Session>& s, const qorcore::ByteBuffer& b) {
      const std::string text = Text(b);
      const qortransport::TransportError e = s->Send(Block(text == "bye" ? "goodbye" : text), {});
      if (text == "bye") s->Close();
      return e;
    });
    server->RegisterSessionClosedCallback(mServerRecorder.OnClosed());
    return server;
  }
  int Started() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStarted;
  }
  std::string ClientSubject() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mClientSubject;
  }

  TraceCapture mTrace;  // first: outlives the transport's last trace line
  std::mutex mMutex;
  int mStarted = 0;
  std::string mClientSubject;
  Recorder mServerRecorder;
  std::shared_ptr<SocketTransport> mTransport;
};

TEST_F(TlsTest, MutualTlsCarriesMessagesByteForByteAndNamesBothPeers) {
  auto server = StartEcho(ServerOptions("server", true));
  ASSERT_TRUE(server);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto client = mTransport->ClientStartTls(host, server->GetPort(), ClientOptions());
    ASSERT_TRUE(client);
    EXPECT_NE(std::string::npos, client->GetPeerSubject().find("CN=server"));
    Recorder recorder;
    client->RegisterMessageReceivedCallback(recorder.OnMessage());
    client->RegisterSessionClosedCallback(recorder.OnClosed());
    // Small messages in bursts (gathered into few records), an empty one, and large ones that
    // pass the gathering size and span many records.
    std::vector<std::string> sent;
    for (int i = 0; i < 300; ++i) sent.push_back("m" + std::to_string(i));
    sent.emplace_back();
    std::string large(3 << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 + (i >> 12));
    sent.push_back(large);
    sent.push_back(large.substr(0, 70000));
    for (const std::string& m : sent) ASSERT_EQ(qortransport::TransportError_kSuccess, client->Send(Block(m), {}));
    ASSERT_TRUE(recorder.WaitCount(sent.size()));
    EXPECT_TRUE(recorder.Messages() == sent);
    ASSERT_TRUE(WaitUntil([&] { return !ClientSubject().empty(); }));
    EXPECT_NE(std::string::npos, ClientSubject().find("CN=client"));
    // A reply sent just before the server closes still arrives: the close flushes over TLS too.
    ASSERT_EQ(qortransport::TransportError_kSuccess, client->Send(Block("bye"), {}));
    ASSERT_TRUE(recorder.WaitClosed());
    EXPECT_EQ("goodbye", recorder.Messages().back());
  }
  EXPECT_EQ(2, Started());
  EXPECT_TRUE(mServerRecorder.WaitClosed(2));
}

// Every refusal is quick, leaves the server without a session, and says why.
TEST_F(TlsTest, ClientRefusesAServerItCannotVerifyAndSaysWhy) {
  struct Case {
    const char* name;
    const char* serverCertificate;
    std::function<void(TlsOptions&)> adjust;
    const char* reason;
  };
  const Case cases[] = {
      {"wrong CA", "server", [](TlsOptions& o) { o.caFile = File("other-ca.pem"); },
       "self-signed certificate in certificate chain"},  // the server sends its chain up to its CA
      {"expired", "expired", [](TlsOptions&) {}, "certificate has expired"},
      {"wrong host name", "server", [](TlsOptions& o) { o.serverName = "elsewhere.example"; }, "mismatch"},
      {"wrong address", "server", [](TlsOptions& o) { o.serverName = "127.0.0.2"; }, "mismatch"},
      // The name only in the subject's CN: names are checked against the alternative names alone.
      {"name in the subject only", "subject-only", [](TlsOptions& o) { o.serverName = "localhost"; }, "mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartEcho(ServerOptions(c.serverCertificate));
    ASSERT_TRUE(server);
    TlsOptions options = ClientOptions();
    c.adjust(options);
    const auto start = Clock::now();
    EXPECT_FALSE(mTransport->ClientStartTls("127.0.0.1", server->GetPort(), options));
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(mTrace.Contains(std::string("certificate verify failed: ")));
    EXPECT_TRUE(mTrace.Contains(c.reason)) << mTrace.All();
    server->Stop();
    EXPECT_EQ(0, Started());
  }
  // Without verification the same expired server is reached (the test-only escape).
  auto server = StartEcho(ServerOptions("expired"));
  ASSERT_TRUE(server);
  TlsOptions options = ClientOptions();
  options.verifyPeer = false;
  auto unverified = mTransport->ClientStartTls("127.0.0.1", server->GetPort(), options);
  ASSERT_TRUE(unverified);
  EXPECT_EQ("", unverified->GetPeerSubject());  // nothing vouches for the name it shows
}

TEST_F(TlsTest, ServerRequiringACertificateRefusesClientsWithoutAVerifiedOne) {
  auto server = StartEcho(ServerOptions("server", true));
  ASSERT_TRUE(server);
  for (const char* certificate : {"", "stranger"}) {
    SCOPED_TRACE(certificate);
    const std::size_t failures = mTrace.Count("TLS handshake failed");
    // With TLS 1.3 the client's handshake ends before the server has judged its certificate:
    // the client waits for the verdict, so the refusal is a failed connect, not a dead session.
    const auto start = Clock::now();
    EXPECT_FALSE(mTransport->ClientStartTls("127.0.0.1", server->GetPort(), ClientOptions(certificate)));
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_TRUE(WaitUntil([&] { return mTrace.Count("TLS handshake failed") > failures; }, 5s));
  }
  EXPECT_EQ(0, Started());
  EXPECT_EQ(0, mServerRecorder.Closed());
  EXPECT_TRUE(mTransport->ClientStartTls("127.0.0.1", server->GetPort(), ClientOptions()));
  EXPECT_TRUE(WaitUntil([&] { return Started() == 1; }));
}

TEST_F(TlsTest, PlainAndTlsPeersRefuseEachOtherPromptly) {
  auto tlsServer = StartEcho(ServerOptions());
  ASSERT_TRUE(tlsServer);
  auto plainClient = mTransport->ClientStart("127.0.0.1", tlsServer->GetPort());
  ASSERT_TRUE(plainClient);
  plainClient->Send(Block("hello"), {});
  EXPECT_TRUE(WaitUntil([&] { return plainClient->IsDisconnected(); }, 5s));
  // Each side says what it met: the server answers a plain client with a TLS alert.
  EXPECT_TRUE(WaitUntil([&] { return mTrace.Contains("the server speaks TLS (its first bytes are a TLS record"); }, 5s))
      << mTrace.All();
  EXPECT_TRUE(WaitUntil(
      [&] { return mTrace.Contains("TLS handshake failed: the client does not speak TLS (its first bytes are no TLS record)"); },
      5s));
  EXPECT_EQ(0, Started());

  auto plainServer = mTransport->ServerStart(0, true);
  ASSERT_TRUE(plainServer);
  const auto start = Clock::now();
  EXPECT_FALSE(mTransport->ClientStartTls("127.0.0.1", plainServer->GetPort(), ClientOptions()));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(mTrace.Contains("TLS handshake with 127.0.0.1:"));
}

// A server that answers the ClientHello with HelloRequest records for as long as the client reads:
// every read of the handshake finds bytes, none blocks, and the time limit must hold regardless.
TEST_F(TlsTest, ClientHandshakeTimesOutAgainstAnEndlessStreamOfRecords) {
  {
    ScopedSettings settings{{"QorTransportTlsHandshakeTimeoutMs", "300"}};
    mTransport = SocketTransport::Create(1);
  }
  SilentTcpServer hostile;
  std::atomic<bool> stop{false};
  std::atomic<long long> sent{0};
  std::thread peer([&] {
    const int fd = hostile.Accept(5s);
    if (fd < 0) return;
    std::string hello;
    ReadExactly(fd, 5, &hello, 5s);  // the ClientHello's record header; the rest is never read
    std::string records;
    for (int i = 0; i < 1024; ++i) records += std::string("\x16\x03\x03\x00\x04\x00\x00\x00\x00", 9);
    const auto until = Clock::now() + 8s;
    while (!stop.load() && Clock::now() < until && WriteAll(fd, records)) sent += static_cast<long long>(records.size());
    ::close(fd);
  });
  const auto start = Clock::now();
  EXPECT_FALSE(mTransport->ClientStartTls("127.0.0.1", hostile.Port(), ClientOptions()));
  const auto spent = Clock::now() - start;
  stop.store(true);
  peer.join();
  EXPECT_LT(spent, 3s) << sent.load() << " bytes of records were read meanwhile";
  EXPECT_TRUE(mTrace.Contains("QorTransportTlsHandshakeTimeoutMs")) << mTrace.All();
}

// TLS 1.2 suites without forward secrecy or without authenticated encryption are offered by
// neither end; the forward-secret AEAD ones are.
TEST_F(TlsTest, Tls12OffersForwardSecretAeadSuitesOnly) {
  auto server = StartEcho(ServerOptions());
  ASSERT_TRUE(server);
  struct Case {
    const char* ciphers;
    bool agreed;
  };
  const Case cases[] = {
      {"ECDHE-ECDSA-AES128-SHA", false},         // CBC with SHA-1
      {"ECDHE-ECDSA-AES256-SHA384", false},      // CBC
      {"AES128-GCM-SHA256:AES256-SHA", false},   // static RSA: no forward secrecy
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ciphers);
    // Our server against a client offering these suites only.
    RawTls client(false, TLS1_2_VERSION, c.ciphers);
    const int fd = RawConnectTcp(server->GetPort());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(c.agreed, client.Handshake(fd, false));
    ::close(fd);
    // Our client against a server that accepts these suites only.
    SilentTcpServer listener;
    RawTls rawServer(true, TLS1_2_VERSION, c.ciphers, "server");
    std::thread peer([&] {
      const int accepted = listener.Accept(5s);
      if (accepted < 0) return;
      rawServer.Handshake(accepted, true);
      ::close(accepted);
    });
    auto session = mTransport->ClientStartTls("127.0.0.1", listener.Port(), ClientOptions());
    peer.join();
    EXPECT_EQ(c.agreed, session != nullptr);
  }
}

// A server that verifies client certificates resumes no session, so each connection's
// certificate is checked anew; one that does not verify them resumes as usual.
TEST_F(TlsTest, ServerCheckingClientCertificatesResumesNoSession) {
  for (const bool mutual : {false, true}) {
    TlsOptions options = ServerOptions("server", mutual);
    if (!mutual) options.caFile.clear();
    auto server = StartEcho(options);
    ASSERT_TRUE(server);
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      SCOPED_TRACE(std::string(mutual ? "mutual" : "server only") + (version == TLS1_3_VERSION ? ", 1.3" : ", 1.2"));
      RawTls client(false, version, nullptr, "client");
      std::unique_ptr<SSL_SESSION, RawTls::Free> session;
      const int first = RawConnectTcp(server->GetPort());
      ASSERT_TRUE(client.Handshake(first, false, nullptr, nullptr, &session));
      ::close(first);
      ASSERT_TRUE(session);
      bool reused = false;
      const int second = RawConnectTcp(server->GetPort());
      ASSERT_TRUE(client.Handshake(second, false, session.get(), &reused));
      ::close(second);
      EXPECT_EQ(!mutual, reused);
    }
  }
}

// The Ex forms say why a connect failed, as a code and a text.
TEST_F(TlsTest, ConnectFailuresAreNamedByCodeAndText) {
  auto mutual = StartEcho(ServerOptions("server", true));
  ASSERT_TRUE(mutual);
  auto plain = mTransport->ServerStart(0, true);
  ASSERT_TRUE(plain);
  SilentTcpServer silent;
  std::uint16_t closedPort = 0;
  {
    SilentTcpServer gone;
    closedPort = gone.Port();
  }
  using qortransport::ConnectError;
  struct Case {
    const char* name;
    const char* host;
    std::uint16_t port;
    bool tls;
    std::function<void(TlsOptions&)> adjust;
    ConnectError code;
    const char* text;
  };
  const auto none = [](TlsOptions&) {};
  const Case cases[] = {
      {"refused", "127.0.0.1", closedPort, false, none, qortransport::ConnectError_kRefused, "Connection refused"},
      {"refused over TLS", "127.0.0.1", closedPort, true, none, qortransport::ConnectError_kRefused,
       "Connection refused"},
      {"no such host", "no-such-host.invalid", 1, false, none, qortransport::ConnectError_kNameNotFound, ""},
      {"handshake unanswered", "127.0.0.1", silent.Port(), true, none, qortransport::ConnectError_kTimedOut,
       "the TLS handshake did not finish within "},
      {"wrong CA", "127.0.0.1", mutual->GetPort(), true, [](TlsOptions& o) { o.caFile = File("other-ca.pem"); },
       qortransport::ConnectError_kTlsVerifyFailed,
       "certificate verify failed: self-signed certificate in certificate chain"},
      {"no client certificate", "127.0.0.1", mutual->GetPort(), true,
       [](TlsOptions& o) {
         o.certificateChainFile.clear();
         o.privateKeyFile.clear();
       },
       qortransport::ConnectError_kTlsRefused, "the server refused our certificate: certificate required"},
      {"client certificate of another CA", "127.0.0.1", mutual->GetPort(), true,
       [](TlsOptions& o) {
         o.certificateChainFile = File("stranger.pem");
         o.privateKeyFile = File("stranger.key");
       },
       qortransport::ConnectError_kTlsRefused, "the server refused our certificate: unknown CA"},
      {"plain server", "127.0.0.1", plain->GetPort(), true, none, qortransport::ConnectError_kNotTls,
       "the server does not speak TLS"},
      {"unusable options", "127.0.0.1", mutual->GetPort(), true,
       [](TlsOptions& o) { o.caFile = File("absent-ca.pem"); }, qortransport::ConnectError_kBadOptions,
       "absent-ca.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsOptions options = ClientOptions();
    c.adjust(options);
    qortransport::ConnectFailure failure;
    const auto start = Clock::now();
    auto session = c.tls ? mTransport->ClientStartTlsEx(c.host, c.port, options, &failure, 500)
                         : mTransport->ClientStartEx(c.host, c.port, &failure, 500);
    EXPECT_FALSE(session);
    EXPECT_LT(Clock::now() - start, 2s);  // the timeout given, not the settings' 5 s and 10 s
    EXPECT_EQ(c.code, failure.code) << failure.text;
    EXPECT_NE(std::string::npos, failure.text.find(c.text)) << failure.text;
    EXPECT_FALSE(failure.text.empty());
  }
  qortransport::ConnectFailure failure{qortransport::ConnectError_kFailed, "stale"};
  EXPECT_TRUE(mTransport->ClientStartTlsEx("127.0.0.1", mutual->GetPort(), ClientOptions(), &failure));
  EXPECT_EQ(qortransport::ConnectError_kNone, failure.code);
  EXPECT_EQ("", failure.text);
  EXPECT_TRUE(mTransport->ClientStartEx("127.0.0.1", plain->GetPort(), &failure));
  EXPECT_EQ(qortransport::ConnectError_kNone, failure.code);
}

// Handshakes in progress are bounded apart from sessions: at the limit the server accepts no more
// connections until one ends (they wait in the backlog), and sessions beyond it are unaffected.
TEST_F(TlsTest, HandshakesInProgressAreBoundedApartFromSessions) {
  {
    ScopedSettings settings{{"QorTransportMaxTlsHandshakes", "2"}};
    mTransport = SocketTransport::Create(1);
  }
  auto server = StartEcho(ServerOptions());
  ASSERT_TRUE(server);
  // Sessions past the handshake do not count: three complete one after the other.
  std::vector<std::shared_ptr<Session>> sessions;
  for (int i = 0; i < 3; ++i) sessions.push_back(mTransport->ClientStartTls("127.0.0.1", server->GetPort(), ClientOptions()));
  for (const auto& s : sessions) EXPECT_TRUE(s);
  const int first = RawConnectTcp(server->GetPort());
  const int second = RawConnectTcp(server->GetPort());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(WaitUntil([&] { return mTrace.Count("accepted") >= 3; }));  // the three sessions
  qortransport::ConnectFailure failure;
  EXPECT_FALSE(mTransport->ClientStartTlsEx("127.0.0.1", server->GetPort(), ClientOptions(), &failure, 500));
  EXPECT_EQ(qortransport::ConnectError_kTimedOut, failure.code) << failure.text;
  EXPECT_TRUE(mTrace.Contains("2 TLS handshakes under way (QorTransportMaxTlsHandshakes)")) << mTrace.All();
  ::close(first);  // its handshake fails at once, and accepting resumes
  EXPECT_TRUE(mTransport->ClientStartTlsEx("127.0.0.1", server->GetPort(), ClientOptions(), &failure, 5000))
      << failure.text;
  ::close(second);
  EXPECT_TRUE(WaitUntil([&] { return Started() == 4; }));
}

// Sessions end with close_notify, in both directions, so a peer tells the end from a cut; a peer
// whose end comes without one between messages is reported as a truncation.
TEST_F(TlsTest, SessionsEndWithCloseNotifyAndACutIsATruncation) {
  auto server = StartEcho(ServerOptions());
  ASSERT_TRUE(server);
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_3_VERSION ? "1.3" : "1.2");
    // The server closes ("bye"): the raw client reads the reply, then the server's close_notify.
    RawTls client(false, version, nullptr);
    const int fd = RawConnectTcp(server->GetPort());
    ASSERT_GE(fd, 0);
    auto ssl = client.Open(fd, false);
    ASSERT_TRUE(ssl);
    const std::string bye = Frame("bye");
    ASSERT_EQ(static_cast<int>(bye.size()), SSL_write(ssl.get(), bye.data(), static_cast<int>(bye.size())));
    std::string received;
    EXPECT_EQ(SSL_ERROR_ZERO_RETURN, RawTls::ReadToEnd(ssl.get(), &received));
    EXPECT_EQ(Frame("goodbye"), received);
    ::close(fd);

    // The client closes: the raw server reads the message, then the client's close_notify.
    SilentTcpServer listener;
    RawTls rawServer(true, version, nullptr, "server");
    int ended = 0;
    std::string got;
    std::thread peer([&] {
      const int accepted = listener.Accept(5s);
      if (accepted < 0) return;
      if (auto stream = rawServer.Open(accepted, true)) ended = RawTls::ReadToEnd(stream.get(), &got);
      ::close(accepted);
    });
    auto session = mTransport->ClientStartTls("127.0.0.1", listener.Port(), ClientOptions(""));
    EXPECT_TRUE(session);
    if (session) {
      EXPECT_EQ(qortransport::TransportError_kSuccess, session->Send(Block("last words"), {}));
      session->Close();
    }
    peer.join();
    EXPECT_EQ(SSL_ERROR_ZERO_RETURN, ended);
    EXPECT_EQ(Frame("last words"), got);
  }
  // A client of this library closing is no truncation; a cut between messages is one.
  auto clean = mTransport->ClientStartTls("127.0.0.1", server->GetPort(), ClientOptions());
  ASSERT_TRUE(clean);
  ASSERT_TRUE(WaitUntil([&] { return Started() == 3; }));
  clean->Close();
  ASSERT_TRUE(mServerRecorder.WaitClosed(3));
  EXPECT_FALSE(mTrace.Contains("TLS stream truncated")) << mTrace.All();
  RawTls cutter(false, TLS1_3_VERSION, nullptr);
  const int cut = RawConnectTcp(server->GetPort());
  ASSERT_GE(cut, 0);
  auto cutStream = cutter.Open(cut, false);
  ASSERT_TRUE(cutStream);
  const std::string hello = Frame("hello");
  ASSERT_EQ(static_cast<int>(hello.size()), SSL_write(cutStream.get(), hello.data(), static_cast<int>(hello.size())));
  char echoed[64];
  EXPECT_EQ(static_cast<int>(hello.size()), SSL_read(cutStream.get(), echoed, sizeof(echoed)));  // all of it taken
  ::close(cut);  // no close_notify
  EXPECT_TRUE(WaitUntil([&] { return mTrace.Contains("TLS stream truncated: the peer's end came without close_notify"); }))
      << mTrace.All();
}

// A TLS 1.2 server judges the client's certificate inside the handshake, and says less: no
// certificate is refused with "handshake failure", which the client reads as the missing one.
TEST_F(TlsTest, Tls12ServerRefusingOurCertificateIsNamed) {
  struct Case {
    const char* certificate;
    const char* text;
  };
  const Case cases[] = {
      {"", "the server refused our certificate: certificate required (its alert: handshake failure)"},
      {"stranger", "the server refused our certificate: unknown CA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate);
    SilentTcpServer listener;
    RawTls rawServer(true, TLS1_2_VERSION, nullptr, "server");
    SSL_CTX_set_verify(rawServer.context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_load_verify_locations(rawServer.context.get(), File("ca.pem").c_str(), nullptr);
    std::thread peer([&] {
      const int accepted = listener.Accept(5s);
      if (accepted < 0) return;
      rawServer.Handshake(accepted, true);
      ::close(accepted);
    });
    qortransport::ConnectFailure failure;
    EXPECT_FALSE(mTransport->ClientStartTlsEx("127.0.0.1", listener.Port(), ClientOptions(c.certificate), &failure));
    peer.join();
    EXPECT_EQ(qortransport::ConnectError_kTlsRefused, failure.code);
    EXPECT_EQ(c.text, failure.text);
  }
}

TEST_F(TlsTest, UnfinishedHandshakeEndsWithoutASession) {
  {
    ScopedSettings settings{{"QorTransportTlsHandshakeTimeoutMs", "200"}};
    mTransport = SocketTransport::Create(1);
  }
  auto server = StartEcho(ServerOptions());
  ASSERT_TRUE(server);
  const int silent = RawConnectTcp(server->GetPort());
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(WaitForEnd(silent, 5s));
  ::close(silent);
  // The connection is closed as the time is up, the line written as the handshake then ends.
  EXPECT_TRUE(WaitUntil([&] { return mTrace.Contains("QorTransportTlsHandshakeTimeoutMs"); }, 3s));
  EXPECT_EQ(0, Started());

  // Stopping the server ends a handshake under way at once, not at its timeout.
  mTransport = SocketTransport::Create(1);
  server = StartEcho(ServerOptions());
  ASSERT_TRUE(server);
  const int waiting = RawConnectTcp(server->GetPort());
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(WriteAll(waiting, std::string("\x16\x03\x01", 3)));  // the start of a record, no more
  std::this_thread::sleep_for(50ms);
  server->Stop();
  EXPECT_TRUE(WaitForEnd(waiting, 3s));
  ::close(waiting);
  EXPECT_EQ(0, Started());
  EXPECT_TRUE(WaitUntil([&] { return mTrace.Contains("TLS handshake failed: the server stopped"); }, 3s));
}

// The limits read the decrypted stream: a frame above the server's limit closes the session.
TEST_F(TlsTest, FrameLimitHoldsInsideTheTlsStream) {
  {
    ScopedSettings settings{{"QorTransportMaxMessageBytes", "1000"}};
    mTransport = SocketTransport::Create(1);
  }
  auto clientTransport = SocketTransport::Create(1);
  auto server = StartEcho(ServerOptions());
  ASSERT_TRUE(server);
  auto client = clientTransport->ClientStartTls("127.0.0.1", server->GetPort(), ClientOptions());
  ASSERT_TRUE(client);
  Recorder recorder;
  client->RegisterMessageReceivedCallback(recorder.OnMessage());
  ASSERT_EQ(qortransport::TransportError_kSuccess, client->Send(Block(std::string(1000, 'a')), {}));
  ASSERT_TRUE(recorder.WaitCount(1));
  ASSERT_EQ(qortransport::TransportError_kSuccess, client->Send(Block(std::string(1001, 'b')), {}));
  EXPECT_TRUE(WaitUntil([&] { return client->IsDisconnected(); }, 5s));
  EXPECT_TRUE(mTrace.Contains("frame of 1001 bytes exceeds the limit of 1000"));
  EXPECT_EQ(1u, recorder.Count());
}

TEST_F(TlsTest, UnusableOptionsGiveEmptyResultsWithAReason) {
  struct Case {
    const char* name;
    bool server;
    std::function<void(TlsOptions&)> adjust;
    const char* reason;
  };
  const Case cases[] = {
      {"no certificate", true, [](TlsOptions& o) { o.certificateChainFile.clear(); }, "needs"},
      {"key of another certificate", true, [](TlsOptions& o) { o.privateKeyFile = File("client.key"); },
       "key values mismatch"},
      {"missing file", true, [](TlsOptions& o) { o.certificateChainFile = File("absent.pem"); }, "absent.pem"},
      {"required without a CA", true,
       [](TlsOptions& o) {
         o.caFile.clear();
         o.requirePeerCertificate = true;
       },
       "CA file or directory"},
      {"client with a missing CA file", false, [](TlsOptions& o) { o.caFile = File("absent-ca.pem"); },
       "absent-ca.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsOptions options = c.server ? ServerOptions() : ClientOptions();
    c.adjust(options);
    if (c.server) {
      EXPECT_FALSE(mTransport->ServerStartTls(0, true, options));
    } else {
      EXPECT_FALSE(mTransport->ClientStartTls("127.0.0.1", 1, options));
    }
    EXPECT_TRUE(mTrace.Contains(c.reason)) << mTrace.All();
  }
}

}  // namespace
}  // namespace qortest
