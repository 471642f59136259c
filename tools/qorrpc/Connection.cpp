#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "Qorrpc.h"
#include "qorcore/debug/DebugDatabase.h"
#include "qorcore/debug/Trace.h"
#include "qorcore/string/StringConversion.h"
#include "qormarshal/RPCClient.h"
#include "qortransport/SocketTransport.h"

namespace qorrpc {

namespace {

// True when a TCP connect to host:port succeeds within waitMs.
bool Accepts(const char* host, std::uint16_t port, int waitMs) {
  sockaddr_storage sa{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
  if (::inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    return false;
  }
  const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      err = ETIMEDOUT;
      if (::poll(&p, 1, waitMs) == 1) {
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
  }
  ::close(fd);
  return err == 0;
}

// What a refused connect may mean: a server on the other IP version of loopback is named.
std::string RefusedHint(const Address& address) {
  constexpr int kWaitMs = 500;  // loopback answers at once
  const std::string port = std::to_string(address.port);
  if (address.host.find(':') != std::string::npos) {
    if (address.host == "::1" && Accepts("127.0.0.1", address.port, kWaitMs)) {
      return " (the server listens on IPv4 only: 127.0.0.1:" + port + " accepts)";
    }
    return " (is the server running, and listening on IPv6?)";
  }
  if (address.host.compare(0, 4, "127.") == 0 && Accepts("::1", address.port, kWaitMs)) {
    return " (the server listens on IPv6 only: [::1]:" + port + " accepts)";
  }
  return " (is the server running?)";
}

// The transport does not say why a local connect failed. To tell the user, try once more with a
// plain socket and report what the system says (no such socket, refused...).
std::string ProbeLocal(const Address& address) {
  sockaddr_un sa{};
  if (address.path.size() >= sizeof sa.sun_path) {
    return "socket path too long (at most " + std::to_string(sizeof sa.sun_path - 1) + " bytes)";
  }
  struct stat st{};
  if (::stat(address.path.c_str(), &st) != 0) return std::string(std::strerror(errno)) + " (is the server running?)";
  if (!S_ISSOCK(st.st_mode)) return "not a socket";
  // Non-blocking: a server that never accepts must not hold this probe.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::strerror(errno);
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, address.path.data(), address.path.size());
  std::string reason = "connection failed";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    reason = std::strerror(err);
    if (err == ECONNREFUSED) reason += " (no server is listening on this socket)";
    if (err == EAGAIN) reason = "the server accepts no connections (its backlog is full)";
  }
  ::close(fd);
  return reason;
}

std::atomic<bool> gCloseAbandoned{false};
std::atomic<bool> gServerSpeaksTls{false};

// A plain client that met a TLS server learns it from the transport's line about the end of its
// session; the tool then says it in its own words, so the line itself is shown only to a user
// who traces the transport. Installed once, for the rest of the run.
void WatchForTlsServer() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct Forward {
      std::mutex mutex;
      qorcore::debug::TraceSink previous;
    };
    auto forward = std::make_shared<Forward>();
    std::lock_guard<std::mutex> lock(forward->mutex);
    forward->previous =
        qorcore::debug::SetTraceSink([forward](int level, const char* category, std::string_view text) {
          if (level == 0 && std::string_view(category) == "qortransport" &&
              text.find("the server speaks TLS") != std::string_view::npos) {
            gServerSpeaksTls.store(true);
            Waiter::Instance().Wake();
            if (!qorcore::debug::TraceEnabled("qortransport", 0, true)) return;
          }
          qorcore::debug::TraceSink previous;
          {
            std::lock_guard<std::mutex> relock(forward->mutex);
            previous = forward->previous;
          }
          if (previous) {
            previous(level, category, text);
            return;
          }
          // As the default sink writes.
          std::string line = "[" + std::string(category) + ":" + std::to_string(level) + "] " + std::string(text);
          if (line.empty() || line.back() != '\n') line += '\n';
          std::fwrite(line.data(), 1, line.size(), stderr);
        });
  });
}

int SettingMs(const char* key, int fallback) {
  return static_cast<int>(std::clamp<long long>(qorcore::debug::GetIntegerSetting(key, fallback), 0, 3600000));
}

// What the settings store gave before this process narrowed it, so that each connect starts from it.
int DefaultConnectTimeoutMs() {
  static const int ms = SettingMs("QorTransportConnectTimeoutMs", 5000);
  return ms;
}

// The connect's budget: --connect-timeout (else the setting), never past the command's deadline.
std::int64_t ConnectBudgetMs() {
  const CommandLimits& limits = CommandLimits::Instance();
  std::int64_t ms = limits.connectTimeoutMs.value_or(DefaultConnectTimeoutMs());
  if (const auto left = limits.LeftMs()) ms = std::min(ms, *left);
  return ms;
}

// What the user can do about a failed TCP or TLS connect, after the transport's reason.
std::string ConnectHint(const Address& address, const qortransport::ConnectFailure& failure) {
  using qortransport::ConnectError;
  const std::string& text = failure.text;
  switch (failure.code) {
    case qortransport::ConnectError_kRefused: return RefusedHint(address);
    case qortransport::ConnectError_kTlsRefused:
      return text.find("our certificate") != std::string::npos
                 ? " (give a client certificate the server trusts with --tls-cert/--tls-key)"
                 : "";
    case qortransport::ConnectError_kNotTls: return " (leave out the --tls options)";
    case qortransport::ConnectError_kTlsVerifyFailed:
      if (text.find("mismatch") != std::string::npos) {
        return " (the certificate does not name this host: see --tls-server-name)";
      }
      if (text.find("expired") != std::string::npos || text.find("not yet valid") != std::string::npos) return "";
      return " (does --tls-ca name the CA that signed the server's certificate?)";
    default: return "";
  }
}

int ConnectFailed(const Address& address, const qortransport::ConnectFailure& failure, std::int64_t spentMs) {
  const bool tlsStage = failure.code >= qortransport::ConnectError_kTlsVerifyFailed &&
                        failure.code <= qortransport::ConnectError_kTlsFailed;
  switch (failure.code) {
    case qortransport::ConnectError_kTimedOut:
      return Fail(kExitTimeout, "timed out connecting to " + address.text + " after " + FormatDuration(spentMs) +
                                    (failure.text.find("TLS") != std::string::npos || failure.text.find("WebSocket") != std::string::npos
                                         ? ": " + failure.text
                                         : ""));
    case qortransport::ConnectError_kNameNotFound:
      return Fail(kExitConnection, "cannot resolve host '" + address.host + "': " + failure.text);
    case qortransport::ConnectError_kBadOptions:  // this side's files: a local configuration error
      return Fail(kExitUsage, "cannot use the TLS options: " + failure.text);
    default:
      return Fail(kExitConnection, "cannot connect to " + address.text + ": " + (tlsStage ? "TLS handshake failed: " : "") +
                                       failure.text + ConnectHint(address, failure));
  }
}

}  // namespace

bool CloseAbandoned() { return gCloseAbandoned.load(); }

std::string ConnectionEndReason() {
  return gServerSpeaksTls.load() ? ": the server speaks TLS (use --tls / --tls-ca)" : "";
}

Connection::Connection() = default;
Connection::Connection(Connection&&) noexcept = default;

Connection::~Connection() {
  // The client first: it unregisters from the session and fails what is still pending.
  client.reset();
  if (session) {
    session->Close();
    const CommandLimits& limits = CommandLimits::Instance();
    if (limits.deadline) {
      // The transport bounds the close by its own timeout; the command's deadline may come first.
      // (IsDisconnected is true from Close on: the closed callback tells when the close is over.)
      Waiter::Instance().WaitUntil(limits.deadline, [this] { return closed->load(); });
      if (!closed->load()) {
        // Out of time: leave the close to the end of the process rather than wait for it.
        gCloseAbandoned.store(true);
        new std::shared_ptr<qortransport::Session>(std::move(session));
        new std::shared_ptr<qortransport::SocketTransport>(std::move(transport));
        return;
      }
    }
  }
  session.reset();
  transport.reset();
}

bool Connection::IsDisconnected() const { return !session || session->IsDisconnected(); }

std::shared_ptr<qortransport::SocketTransport> MakeTransport(int ioThreads) {
  // The transport reads its timeouts once, when it is created. Its close timeout stays as set:
  // a close still under way at the command's deadline is given up by Connection, not cut short.
  auto& settings = qorcore::debug::DebugDatabase::Instance();
  settings.SetEntry("QorTransportConnectTimeoutMs",
                    qorcore::UTF8String(std::to_string(std::max<std::int64_t>(ConnectBudgetMs(), 1)).c_str()));
  return qortransport::SocketTransport::Create(ioThreads);
}

std::vector<OptionSpec> WithTlsOptions(std::vector<OptionSpec> specs, bool server) {
  specs.insert(specs.end(), {{"tls-cert", true}, {"tls-key", true}, {"tls-ca", true}});
  if (server) {
    specs.push_back({"tls-require-client-cert", false});
  } else {
    specs.insert(specs.end(), {{"tls-server-name", true}, {"tls", false}, {"server-user", true}});
  }
  return specs;
}

namespace {

// --server-user NAME|UID into ClientServerUser().
bool ReadServerUser(const Args& args, std::string& error) {
  ClientServerUser().reset();
  const std::optional<std::string> user = args.Get("server-user");
  if (!user) return true;
  long long uid = 0;
  if (ParseInteger(*user, 0, 0xFFFFFFFELL, uid)) {
    ClientServerUser() = static_cast<std::uint32_t>(uid);
    return true;
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(user->c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    error = "bad --server-user '" + *user + "': no such user";
    return false;
  }
  ClientServerUser() = static_cast<std::uint32_t>(found->pw_uid);
  return true;
}

}  // namespace

bool ReadTlsOptions(const Args& args, bool server, std::optional<qortransport::TlsOptions>& out, std::string& error) {
  out.reset();
  if (!server && !ReadServerUser(args, error)) return false;
  const bool any = args.Has("tls-cert") || args.Has("tls-key") || args.Has("tls-ca") ||
                   (server ? args.Has("tls-require-client-cert") : args.Has("tls-server-name") || args.Has("tls"));
  if (!any) return true;
  // A file that cannot be read is the command line's fault (exit status 2), found before any
  // connection is tried.
  for (const char* option : {"tls-cert", "tls-key", "tls-ca"}) {
    const auto path = args.Get(option);
    if (path && ::access(path->c_str(), R_OK) != 0) {
      error = "cannot read --" + std::string(option) + " '" + *path + "': " + std::strerror(errno);
      return false;
    }
  }
  qortransport::TlsOptions options;
  options.certificateChainFile = args.Get("tls-cert").value_or("");
  options.privateKeyFile = args.Get("tls-key").value_or("");
  if (options.certificateChainFile.empty() != options.privateKeyFile.empty()) {
    error = "give --tls-cert and --tls-key together";
    return false;
  }
  if (server && options.certificateChainFile.empty()) {
    error = "serving TLS needs --tls-cert and --tls-key";
    return false;
  }
  if (auto ca = args.Get("tls-ca")) {
    std::error_code ec;
    if (std::filesystem::is_directory(*ca, ec)) {
      options.caDirectory = *ca;
    } else {
      options.caFile = *ca;
    }
  }
  if (server) {
    options.requirePeerCertificate = args.Has("tls-require-client-cert");
    if (options.requirePeerCertificate && !args.Has("tls-ca")) {
      error = "--tls-require-client-cert needs --tls-ca, the CAs that sign client certificates";
      return false;
    }
  } else {
    options.serverName = args.Get("tls-server-name").value_or("");
  }
  out = std::move(options);
  return true;
}

std::optional<std::uint32_t>& ClientServerUser() {
  static std::optional<std::uint32_t> user;
  return user;
}

std::optional<qortransport::TlsOptions>& ClientTls() {
  static std::optional<qortransport::TlsOptions> tls;
  return tls;
}

std::string TransportFailureText(const std::function<bool()>& start) {
  struct Lines {
    std::mutex mutex;
    std::string text;
    qorcore::debug::TraceSink previous;
  };
  auto lines = std::make_shared<Lines>();
  // Failures only, and shown as before when the user traces the transport anyway.
  const bool tracing = qorcore::debug::TraceEnabled("qortransport", 0, true);
  qorcore::debug::TraceSink previous =
      qorcore::debug::SetTraceSink([lines](int level, const char* category, std::string_view text) {
        qorcore::debug::TraceSink forward;
        {
          std::lock_guard<std::mutex> lock(lines->mutex);
          forward = lines->previous;
          if (level == 0 && std::string_view(category) == "qortransport") {
            std::string_view line = text;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
            if (!lines->text.empty()) lines->text += "; ";
            lines->text += line;
          }
        }
        if (forward) forward(level, category, text);
      });
  {
    std::lock_guard<std::mutex> lock(lines->mutex);
    lines->previous = previous;
  }
  const std::optional<int> own = qorcore::debug::GetOwnTraceLevel("qortransport");
  if (!tracing) qorcore::debug::SetTraceLevel("qortransport", 0);
  const bool ok = start();
  if (!tracing) {
    // As it was: a category without a level of its own keeps the reports that are on by default.
    if (own) {
      qorcore::debug::SetTraceLevel("qortransport", *own);
    } else {
      qorcore::debug::ClearTraceLevel("qortransport");
    }
  }
  qorcore::debug::SetTraceSink(previous);
  if (ok) return {};
  std::lock_guard<std::mutex> lock(lines->mutex);
  return lines->text;
}

int Connect(const Address& address, const std::string& name, Connection& out,
            const std::shared_ptr<qortransport::SocketTransport>& sharedTransport,
            const std::function<void(const std::shared_ptr<qortransport::Session>&)>& beforeClient) {
  const std::int64_t budgetMs = ConnectBudgetMs();
  if (budgetMs <= 0) {
    return Fail(kExitTimeout, "timed out before connecting to " + address.text);
  }
  const std::optional<qortransport::TlsOptions>& tls = ClientTls();
  if (tls && address.local) return Fail(kExitUsage, "the --tls options apply to TCP addresses only");
  if (ClientServerUser() && !address.local) return Fail(kExitUsage, "--server-user applies to local sockets only");
  out.transport = sharedTransport ? sharedTransport : MakeTransport();
  if (!out.transport) return Fail(kExitConnection, "cannot start the socket transport");
  if (tls && address.webSocket && !address.secureWebSocket) {
    return Fail(kExitUsage, "the --tls options go with wss:// addresses, not ws://");
  }
  if (address.webSocket) {
    qortransport::WebSocketOptions options;
    options.path = address.path;
    options.tls = address.secureWebSocket;
    if (tls) options.tlsOptions = *tls;
    qortransport::ConnectFailure failure;
    const Clock::time_point start = Clock::now();
    const int timeoutMs = static_cast<int>(std::min<std::int64_t>(budgetMs, 3600000));
    out.session = out.transport->ClientStartWebSocket(address.host, address.port, options, &failure, timeoutMs);
    if (!out.session) {
      return ConnectFailed(address, failure,
                           std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    }
  } else if (!address.local) {
    if (!tls) WatchForTlsServer();
    qortransport::ConnectFailure failure;
    const Clock::time_point start = Clock::now();
    const int timeoutMs = static_cast<int>(std::min<std::int64_t>(budgetMs, 3600000));
    out.session = tls ? out.transport->ClientStartTlsEx(address.host, address.port, *tls, &failure, timeoutMs)
                      : out.transport->ClientStartEx(address.host, address.port, &failure, timeoutMs);
    if (!out.session) {
      return ConnectFailed(address, failure,
                           std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    }
  } else {
    const Clock::time_point start = Clock::now();
    qortransport::LocalClientOptions options;
    options.serverUser = ClientServerUser();
    qortransport::ConnectFailure failure;
    out.session = out.transport->LocalClientStart(address.path, options, &failure);
    if (!out.session && failure.code == qortransport::ConnectError_kWrongServerUser) {
      return Fail(kExitConnection, "cannot connect to " + address.text + ": " + failure.text + " (--server-user)");
    }
    if (!out.session) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      // The transport gave up at its deadline (a server whose backlog is full): asking again
      // would only take as long once more.
      if (spent + 5 >= budgetMs) {
        return Fail(kExitTimeout, "timed out connecting to " + address.text + " after " + FormatDuration(spent));
      }
      return Fail(kExitConnection, "cannot connect to " + address.text + ": " + ProbeLocal(address));
    }
  }
  // Whoever waits sees the end of the connection at once, not at its next look.
  out.session->RegisterSessionClosedCallback([closed = out.closed](const std::shared_ptr<qortransport::Session>&) {
    closed->store(true);
    Waiter::Instance().Wake();
    return qortransport::TransportError_kSuccess;
  });
  if (beforeClient) beforeClient(out.session);
  if (!name.empty()) {
    out.client =
        std::make_unique<qormarshal::RPCClient>(out.session, qorcore::string::UTF8to16(name, nullptr, nullptr));
  }
  return kExitOK;
}

}  // namespace qorrpc
