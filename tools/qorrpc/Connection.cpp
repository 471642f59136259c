#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Qorrpc.h"
#include "qorcore/debug/DebugDatabase.h"
#include "qorcore/debug/Trace.h"
#include "qorcore/string/StringConversion.h"
#include "qormarshal/RPCClient.h"
#include "qortransport/SocketTransport.h"

namespace qorrpc {

namespace {

// The transport only says that a connect failed. To tell the user why, try once more with plain
// sockets and report what the system says (refused, no such host, no such socket...).
std::string ProbeTCP(const Address& address, int waitMs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(address.port);
  if (const int rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return "cannot resolve host '" + address.host + "': " + ::gai_strerror(rc);
  }
  std::string reason = "connection failed";
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, waitMs) == 1) {
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        } else {
          err = ETIMEDOUT;
        }
      }
    }
    ::close(fd);
    if (err == 0) {
      // The port answers now: the transport gave up for a reason of its own (its connect timeout,
      // QorTransportConnectTimeoutMs, or a peer that closed at once).
      reason = "connection failed (the port accepts connections now; QORCORE_TRACE=qortransport=10 shows more)";
      break;
    }
    reason = std::strerror(err);
    if (err == ECONNREFUSED) reason += " (is the server running?)";
  }
  ::freeaddrinfo(list);
  return reason;
}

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

}  // namespace

bool CloseAbandoned() { return gCloseAbandoned.load(); }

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
    specs.insert(specs.end(), {{"tls-server-name", true}, {"tls", false}});
  }
  return specs;
}

bool ReadTlsOptions(const Args& args, bool server, std::optional<qortransport::TlsOptions>& out, std::string& error) {
  out.reset();
  const bool any = args.Has("tls-cert") || args.Has("tls-key") || args.Has("tls-ca") ||
                   (server ? args.Has("tls-require-client-cert") : args.Has("tls-server-name") || args.Has("tls"));
  if (!any) return true;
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
  if (!tracing) qorcore::debug::SetTraceLevel("qortransport", 0);
  const bool ok = start();
  if (!tracing) qorcore::debug::SetTraceLevel("qortransport", -1);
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
  out.transport = sharedTransport ? sharedTransport : MakeTransport();
  if (!out.transport) return Fail(kExitConnection, "cannot start the socket transport");
  const Clock::time_point start = Clock::now();
  if (tls) {
    const std::string why = TransportFailureText([&] {
      out.session = out.transport->ClientStartTls(address.host, address.port, *tls);
      return out.session != nullptr;
    });
    // A refused handshake says why; a connection that never came is probed as for plain TCP.
    if (!out.session && why.find("TLS") != std::string::npos) {
      return Fail(kExitConnection, "cannot connect to " + address.text + ": " + why);
    }
  } else {
    out.session = address.local ? out.transport->LocalClientStart(address.path)
                                : out.transport->ClientStart(address.host, address.port);
  }
  if (!out.session) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The transport gave up at its deadline (a server that never accepts, packets dropped): asking
    // again would only take as long once more.
    if (spent + 5 >= budgetMs) {
      return Fail(kExitTimeout, "timed out connecting to " + address.text + " after " + FormatDuration(spent));
    }
    const auto left = CommandLimits::Instance().LeftMs();
    const int probeMs = static_cast<int>(std::min<std::int64_t>(2000, left.value_or(2000)));
    const std::string reason = address.local ? ProbeLocal(address) : ProbeTCP(address, probeMs);
    return Fail(kExitConnection, "cannot connect to " + address.text + ": " + reason);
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
