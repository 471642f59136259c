// One server and its clients over a chosen transport kind, so the semantic tests run alike over
// loopback TCP, TCP with mutual TLS, local sockets, the in-process transport and WebSocket (plain
// and over mutual TLS).
#pragma once
#include <unistd.h>

#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "qortransport/InProcessTransport.h"
#include "qortransport/SocketTransport.h"

namespace qortest {

// Harness's constructor, StartServer and Connect all branch on this value. A new kind therefore
// needs its cases there, a name in KindName and an entry in the list that instantiates the tests.
enum class Kind { kTcp, kLocal, kInProcess, kTls, kWebSocket, kWebSocketTls };

// The result ends up inside a GoogleTest test name, which allows only letters, digits and
// underscores and must differ for each parameter. Keep new names within that.
inline std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::kTcp: return "Tcp";
    case Kind::kLocal: return "Local";
    case Kind::kInProcess: return "InProcess";
    case Kind::kTls: return "Tls";
    case Kind::kWebSocket: return "WebSocket";
    case Kind::kWebSocketTls: return "WebSocketTls";
  }
  return "?";
}

// The TLS tests' certificates (see data/make-test-certificates.sh), made once per process by the
// openssl command and removed at exit; empty when they could not be made.
inline const std::string& TestCertificateDir() {
  struct Dir {
    std::string path;
    // Runs at normal process exit, because the one Dir is a function-local static. The error_code
    // overload keeps a failed removal from throwing out of a destructor.
    ~Dir() {
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
  };
  static const Dir dir = [] {
    Dir made;
    char pattern[] = "/tmp/qortransport-tls-XXXXXX";
    // mkdtemp overwrites the X's in place, which is why the pattern is a writable array and holds
    // the real directory name afterwards.
    if (::mkdtemp(pattern) == nullptr) return made;
    made.path = pattern;
    const std::string command =
        "bash '" QOR_SOURCE_DIR "/tests/transport/data/make-test-certificates.sh' '" + made.path + "'";
    // On failure the directory is removed and the path cleared, so callers see an empty string and
    // not a half-filled directory. The static is initialised once, so the script is not tried
    // again in this process.
    if (std::system(command.c_str()) != 0) {
      std::error_code ignored;
      std::filesystem::remove_all(made.path, ignored);
      made.path.clear();
    }
    return made;
  }();
  return dir.path;
}

// name: "server", "client", ... as the script names them; ca: the trusted CAs' file.
inline qortransport::TlsOptions TestTlsOptions(const std::string& name, const std::string& ca = "ca") {
  const std::string& dir = TestCertificateDir();
  qortransport::TlsOptions options;
  // An empty name gives options with only the CA file and no certificate or key of their own.
  // "client" gives client.pem and client.key in the certificate directory.
  if (!name.empty()) {
    options.certificateChainFile = dir + "/" + name + ".pem";
    options.privateKeyFile = dir + "/" + name + ".key";
  }
  options.caFile = dir + "/" + ca + ".pem";
  return options;
}

// The process id separates test processes running side by side, and the counter separates
// harnesses within one. With TMPDIR unset or empty, process 4242 gets
// /tmp/qortransport-test-4242-0.sock first, then the same name with -1.
inline std::string UniqueSocketPath() {
  static std::atomic<int> counter{0};
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/qortransport-test-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + ".sock";
}

// StartServer has to come before Connect: it fills in the port that the TCP, TLS and WebSocket
// clients dial, which is 0 until then.
class Harness {
 public:
  explicit Harness(Kind kind, int threads = 2) : mKind(kind) {
    // The in-process kind uses one transport for both ends. Socket kinds get two, so a test can
    // destroy the server's transport while the client's lives on.
    if (kind == Kind::kInProcess) {
      mInProcess = qortransport::InProcessTransport::Create(threads);
    } else {
      mServerTransport = qortransport::SocketTransport::Create(threads);
      mClientTransport = qortransport::SocketTransport::Create(threads);
      if (kind == Kind::kLocal) mPath = UniqueSocketPath();
    }
  }
  ~Harness() {
    // The path is set only for the local kind, so other kinds skip this. The result is ignored, as
    // the socket file may already be gone.
    if (!mPath.empty()) ::unlink(mPath.c_str());
  }

  std::shared_ptr<qortransport::Server> StartServer() {
    switch (mKind) {
      case Kind::kTcp: {
        auto server = mServerTransport->ServerStart(0, true);
        // The server is started on port 0, so the system picks a free one and it has to be read
        // back for Connect.
        if (server) mPort = server->GetPort();
        return server;
      }
      case Kind::kLocal: return mServerTransport->LocalServerStart(mPath);
      // Connect must use this same name to find the server.
      case Kind::kInProcess: return mInProcess->ServerStart("test-server");
      case Kind::kTls: {
        qortransport::TlsOptions options = TestTlsOptions("server");
        // This makes the TLS mutual: the client has to present a certificate, which Connect
        // supplies with the "client" options.
        options.requirePeerCertificate = true;
        auto server = mServerTransport->ServerStartTls(0, true, options);
        if (server) mPort = server->GetPort();
        return server;
      }
      case Kind::kWebSocket:
      case Kind::kWebSocketTls: {
        auto server = mServerTransport->ServerStartWebSocket(0, true, WebSocketOptions(true));
        if (server) mPort = server->GetPort();
        return server;
      }
    }
    return nullptr;
  }

  std::shared_ptr<qortransport::Session> Connect() {
    switch (mKind) {
      case Kind::kTcp: return mClientTransport->ClientStart("127.0.0.1", mPort);
      case Kind::kLocal: return mClientTransport->LocalClientStart(mPath);
      case Kind::kInProcess: return mInProcess->ClientStart("test-server");
      case Kind::kTls: return mClientTransport->ClientStartTls("127.0.0.1", mPort, TestTlsOptions("client"));
      case Kind::kWebSocket:
      case Kind::kWebSocketTls: return mClientTransport->ClientStartWebSocket("127.0.0.1", mPort, WebSocketOptions(false));
    }
    return nullptr;
  }

  // The transport that owns the server side; handing it out leaves the harness without it.
  std::shared_ptr<qortransport::Transporter> TakeServerTransport() {
    // Moving empties the member, so StartServer must not be called afterwards, nor Connect for the
    // in-process kind, which would use the same pointer.
    if (mKind == Kind::kInProcess) return std::move(mInProcess);
    return std::move(mServerTransport);
  }
  std::shared_ptr<qortransport::Transporter> ServerTransport() const {
    if (mKind == Kind::kInProcess) return mInProcess;
    return mServerTransport;
  }

  // The server's or the client's side of this kind's WebSocket endpoint.
  qortransport::WebSocketOptions WebSocketOptions(bool server) const {
    qortransport::WebSocketOptions options;
    // A plain WebSocket keeps the default options. Over TLS each side gets its own certificate,
    // and only the server demands one from its peer.
    if (mKind == Kind::kWebSocketTls) {
      options.tls = true;
      options.tlsOptions = TestTlsOptions(server ? "server" : "client");
      options.tlsOptions.requirePeerCertificate = server;
    }
    return options;
  }

  Kind GetKind() const { return mKind; }
  std::uint16_t Port() const { return mPort; }
  const std::string& Path() const { return mPath; }

 private:
  Kind mKind;
  // Both socket transports stay null for the in-process kind, and mInProcess stays null for the
  // others.
  std::shared_ptr<qortransport::SocketTransport> mServerTransport;
  std::shared_ptr<qortransport::SocketTransport> mClientTransport;
  std::shared_ptr<qortransport::InProcessTransport> mInProcess;
  std::string mPath;
  std::uint16_t mPort = 0;
};

}  // namespace qortest
