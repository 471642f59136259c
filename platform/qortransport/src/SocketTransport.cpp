/*
 * Opens listening sockets and outgoing connections over TCP, TLS, WebSocket and Unix-domain
 * sockets, and hands them to server and session objects that share one IoCore. A listener is bound
 * or claimed first, then added to the core, and only then told to accept. A client call connects
 * on the caller's own thread, runs the handshake if there is one, and ends in Begin, which
 * registers the session, makes the application's handle and starts it. Detected failures come back
 * as a null pointer, for clients together with a ConnectFailure. Create has to come first: it
 * fills in the settings, the core and the weak self pointer that the other paths rely on.
 */
#include "qortransport/SocketTransport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "IoCore.h"
#include "LocalSocketPath.h"
#include "SocketServer.h"
#include "SocketSession.h"
#include "SocketSpec.h"
#include "TlsStream.h"
#include "TransportSettings.h"
#include "TransportTrace.h"
#include "WebSocketSession.h"

namespace qortransport {

using internal::IoCore;
using internal::SocketServer;
using internal::SocketSession;
using internal::TraceLevel_kError;
using internal::TraceLevel_kInfo;
using internal::TraceLine;
using internal::TraceOn;
using Clock = std::chrono::steady_clock;

// Holds the state and the steps that several public methods share. Those methods parse addresses,
// prepare TLS and work out time limits; TcpServerStart then serves plain, TLS and WebSocket
// listeners alike, and TcpConnectSocket serves the three matching kinds of client.
class SocketTransport::Impl {
 public:
  // Callers give tls or webSocket, not both: a WebSocket listener keeps its TLS context inside the
  // acceptor and leaves tls null. specSuffix is appended to the text that names the listener.
  std::shared_ptr<Server> TcpServerStart(const boost::asio::ip::address& address, std::uint16_t port,
                                         std::shared_ptr<internal::TlsContext> tls,
                                         std::shared_ptr<internal::WebSocketAcceptor> webSocket = nullptr,
                                         const std::string& specSuffix = {});
  std::shared_ptr<Server> WebSocketServerStart(const boost::asio::ip::address& address, std::uint16_t port,
                                               const WebSocketOptions& options);
  // Connected by deadline; false on failure, with *failure set and a trace line.
  bool TcpConnectSocket(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                        SocketSession::Socket* socket, std::string* spec, ConnectFailure* failure);
  // Connected by deadline, not yet registered or started; null on failure, with *failure set
  // and a trace line.
  std::shared_ptr<SocketSession> TcpConnect(const std::string& host, std::uint16_t port,
                                            std::shared_ptr<internal::TlsContext> tls, Clock::time_point deadline,
                                            ConnectFailure* failure);
  // A template so that SocketSession and WebSocketSession take the same last steps. A null session
  // gives a null result and leaves *failure alone, so the outcome of a failed TcpConnect can be
  // passed straight in.
  template <class S>
  std::shared_ptr<Session> Begin(std::shared_ptr<S> session, ConnectFailure* failure = nullptr);

  // Passed to each server and session made here, and shut down by the transport's destructor.
  std::shared_ptr<IoCore> mCore;
  // Filled once, in Create, before the core is built from it; nothing here changes it afterwards.
  internal::TransportSettings mSettings;
  // Weak because the transport owns this object: a shared pointer back would form a cycle, and the
  // transport's destructor would never run.
  std::weak_ptr<SocketTransport> mSelf;
};

namespace {

void TraceFailure(const std::string& text) {
  if (TraceOn(TraceLevel_kError)) TraceLine(TraceLevel_kError, text);
}

std::string ErrnoText(int error) { return std::strerror(error); }

// Sets *failure, writes the trace line, and gives the caller its empty result.
std::nullptr_t Failed(ConnectFailure* failure, ConnectError code, std::string text, const std::string& traceLine) {
  // Must come before the next line, which moves text away; the other way round, the trace line
  // would lose its reason.
  TraceFailure(traceLine + text);
  *failure = ConnectFailure{code, std::move(text)};
  // nullptr_t converts to a shared_ptr of either Server or Session, so a caller can return this
  // result directly. TcpConnectSocket ignores it and returns false.
  return nullptr;
}

// Sorts an errno value into the coarser codes that callers can act on. ETIMEDOUT arrives here both
// from the kernel and from ConnectWithDeadline when its own deadline passes, and the two are
// reported alike.
ConnectError ConnectErrorOf(int error) {
  switch (error) {
    case ECONNREFUSED: return ConnectError_kRefused;
    case ETIMEDOUT: return ConnectError_kTimedOut;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN: return ConnectError_kUnreachable;
    default: return ConnectError_kFailed;
  }
}

// Connects a new non-blocking socket, waiting at most until deadline. Returns the descriptor, or
// -1 with *error set. Runs on the caller's thread, so ClientStart works from any thread, the
// transport's own included.
int ConnectWithDeadline(const sockaddr* address, socklen_t length, int protocol, Clock::time_point deadline,
                        int* error) {
  // Non-blocking, so connect returns at once with EINPROGRESS and the waiting is done in poll,
  // where the deadline can be applied. The descriptor stays non-blocking when it is returned, and
  // belongs to the caller from then on.
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  for (;;) {
    if (::connect(fd, address, length) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS) {
      // Waits for a connection under way. This loop is left only by returning, so the EAGAIN test
      // further down always sees the errno of connect itself, not one left by poll.
      for (;;) {
        // Worked out afresh on each round, so interrupted waits do not add up to more than the
        // deadline allows. The cast drops fractions: with 0.9 ms left the result is 0, which
        // already counts as timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          *error = ETIMEDOUT;
          ::close(fd);
          return -1;
        }
        // A socket becomes writable when the attempt is over, whether it succeeded or failed, so a
        // positive result from poll alone does not mean connected.
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;  // timeout is decided at the top
        // SO_ERROR holds the outcome of the attempt: 0 for a connection, otherwise an errno value
        // such as ECONNREFUSED, which is handed on through *error.
        int soError = 0;
        socklen_t soLength = sizeof(soError);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLength);
        if (soError == 0) return fd;
        *error = soError;
        ::close(fd);
        return -1;
      }
    }
    // A Unix socket reports a full backlog as EAGAIN instead of queueing the attempt, and there is
    // nothing to poll for, so connect is simply called again after a short sleep. Once the
    // deadline has passed, the same EAGAIN is reported as ETIMEDOUT.
    if (errno == EAGAIN && address->sa_family == AF_UNIX && Clock::now() < deadline) {
      // The listener's backlog is full; it may drain.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    *error = errno == EAGAIN ? ETIMEDOUT : errno;
    ::close(fd);
    return -1;
  }
}

boost::asio::ip::address ListenAddress(bool loopbackOnly) {
  namespace ip = boost::asio::ip;
  return loopbackOnly ? ip::address(ip::address_v4::loopback()) : ip::address(ip::address_v4::any());
}

// An IPv4 or IPv6 literal, an IPv6 one also in brackets ("[::1]"), with a scope where it needs
// one ("fe80::1%eth0"). Names are not resolved: a server binds exactly the address it is given.
std::optional<boost::asio::ip::address> ParseListenAddress(const std::string& text, std::string* error) {
  std::string literal = text;
  // "[::1]" has 5 characters, so substr(1, 3) leaves "::1". The size check keeps a lone "[" from
  // being cut, and text with only one of the brackets goes on unchanged for make_address to
  // reject.
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(literal, ec);
  if (ec) {
    *error = "'" + text + "' is not an IPv4 or IPv6 address (a server binds an address, not a name)";
    return std::nullopt;
  }
  return address;
}

// Fills *address for bind or connect, or returns false if the path cannot be represented exactly.
bool MakeLocalAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // The comparison is >= so that one zero byte from the memset remains as terminator: with a
  // sun_path of 108 bytes, a path of 107 fits and one of 108 is refused. A zero byte inside the
  // path would cut it short, and one at the front would name a socket outside the file system, so
  // both are refused.
  if (path.empty() || path.size() >= sizeof(address->sun_path) || path.find('\0') != std::string::npos) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

}  // namespace

SocketTransport::SocketTransport() : mImpl(std::make_shared<Impl>()) {}

// Sessions and servers are given the core as well, so letting go of the pointer would not by
// itself stop it; it is shut down explicitly. The call is one made for any thread because the last
// reference to a transport may be dropped on any thread.
SocketTransport::~SocketTransport() { IoCore::ShutdownFromAnyThread(mImpl->mCore); }

// The order matters: the core takes busyPollUs from the settings, so they are read first, and
// mSelf can be set only once a shared_ptr owns the transport.
std::shared_ptr<SocketTransport> SocketTransport::Create(int ioThreads) {
  std::shared_ptr<SocketTransport> transport(new SocketTransport());
  transport->mImpl->mSettings = internal::TransportSettings::Read();
  transport->mImpl->mCore = std::make_shared<IoCore>(ioThreads, true, transport->mImpl->mSettings.busyPollUs);
  transport->mImpl->mSelf = transport;
  return transport;
}

std::shared_ptr<qorcore::threads::AsyncExecutor> SocketTransport::GetAsyncExecutor() const {
  return mImpl->mCore->Executor();
}

std::shared_ptr<Server> SocketTransport::ServerStart(std::uint16_t port, bool loopbackOnly) {
  return mImpl->TcpServerStart(ListenAddress(loopbackOnly), port, nullptr);
}

// The address is taken literally, so a host name such as "localhost" gives null and a trace line,
// not a lookup.
std::shared_ptr<Server> SocketTransport::ServerStart(const std::string& address, std::uint16_t port) {
  std::string error;
  const auto parsed = ParseListenAddress(address, &error);
  if (!parsed) {
    TraceFailure("cannot listen on " + address + " port " + std::to_string(port) + ": " + error);
    return nullptr;
  }
  return mImpl->TcpServerStart(*parsed, port, nullptr);
}

std::shared_ptr<Server> SocketTransport::ServerStartTls(std::uint16_t port, bool loopbackOnly,
                                                        const TlsOptions& options) {
  // Goes through text to reuse the overload below; an address printed by to_string parses back to
  // the same address.
  return ServerStartTls(ListenAddress(loopbackOnly).to_string(), port, options);
}

std::shared_ptr<Server> SocketTransport::ServerStartTls(const std::string& address, std::uint16_t port,
                                                        const TlsOptions& options) {
  std::string error;
  const auto parsed = ParseListenAddress(address, &error);
  if (!parsed) {
    TraceFailure("cannot listen with TLS on " + address + " port " + std::to_string(port) + ": " + error);
    return nullptr;
  }
  // The second argument is true for a server's context and false for a client's. The context is
  // made before any socket is opened, so bad options fail without the port ever being bound.
  auto tls = internal::MakeTlsContext(options, true, &error);
  if (!tls) {
    TraceFailure("cannot listen with TLS on port " + std::to_string(port) + ": " + error);
    return nullptr;
  }
  return mImpl->TcpServerStart(*parsed, port, std::move(tls));
}

// Opens, binds and listens, then wraps the acceptor in a SocketServer that accepts at once. On an
// error it returns null after one trace line that names the requested address and the first step's
// error.
std::shared_ptr<Server> SocketTransport::Impl::TcpServerStart(const boost::asio::ip::address& address,
                                                              std::uint16_t port,
                                                              std::shared_ptr<internal::TlsContext> tls,
                                                              std::shared_ptr<internal::WebSocketAcceptor> webSocket,
                                                              const std::string& specSuffix) {
  namespace ip = boost::asio::ip;
  const ip::tcp::endpoint tcpEndpoint(address, port);
  const boost::asio::generic::stream_protocol::endpoint endpoint(tcpEndpoint);
  const int family = address.is_v6() ? AF_INET6 : AF_INET;
  // The acceptor is still closed here and the spec and port are empty; they are filled in below,
  // once the bound address is known.
  SocketServer::Listening listening{SocketServer::Acceptor(mCore->Context().get_executor()), {}, 0, family, {}, 0, 0};
  // Refers into listening, which is moved into the server further down, so it must not be used
  // after that.
  SocketServer::Acceptor& acceptor = listening.acceptor;
  boost::system::error_code ec;
  // Opened here rather than by Asio, to be close-on-exec from the start (a child must not keep
  // the port bound).
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
  } else {
    // On success the acceptor owns the descriptor and closes it; on failure it does not, hence the
    // explicit close.
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) ::close(fd);
  }
  // Each step runs only while ec is clear, so the first error is the one reported. The option has
  // to be set before bind to have its effect: a restarted server can take its port again while old
  // connections are still in TIME_WAIT.
  if (!ec) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  boost::asio::generic::stream_protocol::endpoint bound;
  // Asks the socket instead of trusting the argument: with port 0 the kernel chooses a free port,
  // and this is how it becomes known.
  if (!ec) bound = acceptor.local_endpoint(ec);
  // Returning destroys listening, and with it the acceptor and an assigned descriptor, so nothing
  // is closed by hand here.
  if (ec) {
    const std::string shown = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    TraceFailure("cannot listen on " + shown + ":" + std::to_string(port) + ": " + ec.message());
    return nullptr;
  }
  // The port is stored in network byte order at a place that depends on the family. The bytes 0x15
  // 0xB3, for example, become 0x15B3, which is 5555.
  listening.port = family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(bound.data())->sin6_port)
                                      : ntohs(reinterpret_cast<const sockaddr_in*>(bound.data())->sin_port);
  const char* scheme = !webSocket ? "tcp" : webSocket->Tls() ? "wss" : "ws";
  listening.spec = std::string(scheme) + " listen " +
                   internal::FormatAddress(bound.data(), static_cast<socklen_t>(bound.size())) + specSuffix;
  // Decided before tls is moved into the server below; afterwards the pointer would be null.
  const char* kind = tls ? " (TLS)" : "";
  auto server = std::make_shared<SocketServer>(mCore, mSelf, mSettings, std::move(listening),
                                                LocalServerOptions{}, std::move(tls), std::move(webSocket));
  // Added before accepting begins, so a server the core turns down never takes a connection.
  if (!mCore->AddServer(server)) return nullptr;
  server->StartAccepting();
  if (TraceOn(TraceLevel_kInfo)) TraceLine(TraceLevel_kInfo, "started " + server->GetSpec() + kind);
  return server;
}

std::shared_ptr<Session> SocketTransport::ClientStart(const std::string& host, std::uint16_t port) {
  return ClientStartEx(host, port, nullptr);
}

std::shared_ptr<Session> SocketTransport::ClientStartTls(const std::string& host, std::uint16_t port,
                                                         const TlsOptions& options) {
  return ClientStartTlsEx(host, port, options, nullptr);
}

// A timeoutMs of 0 or more replaces the connect timeout from the settings; a negative one leaves
// the setting in force.
std::shared_ptr<Session> SocketTransport::ClientStartEx(const std::string& host, std::uint16_t port,
                                                        ConnectFailure* failure, int timeoutMs) {
  ConnectFailure ignored;
  if (failure == nullptr) failure = &ignored;
  *failure = {};
  const int connectMs = timeoutMs >= 0 ? timeoutMs : mImpl->mSettings.connectTimeoutMs;
  return mImpl->Begin(
      mImpl->TcpConnect(host, port, nullptr, Clock::now() + std::chrono::milliseconds(connectMs), failure), failure);
}

// Connects as ClientStartEx does, then completes the TLS handshake before the session is
// registered and started, so the application never gets a handle to a connection whose handshake
// failed.
std::shared_ptr<Session> SocketTransport::ClientStartTlsEx(const std::string& host, std::uint16_t port,
                                                           const TlsOptions& options, ConnectFailure* failure,
                                                           int timeoutMs) {
  ConnectFailure ignored;
  if (failure == nullptr) failure = &ignored;
  *failure = {};
  const std::string target = host + ":" + std::to_string(port);
  std::string error;
  auto tls = internal::MakeTlsContext(options, false, &error);
  if (!tls) return Failed(failure, ConnectError_kBadOptions, error, "cannot connect with TLS to " + target + ": ");
  // Taken after the TLS context is made, so the time spent on that does not count against
  // timeoutMs.
  const Clock::time_point start = Clock::now();
  const int connectMs = timeoutMs >= 0 ? timeoutMs : mImpl->mSettings.connectTimeoutMs;
  auto session =
      mImpl->TcpConnect(host, port, std::move(tls), start + std::chrono::milliseconds(connectMs), failure);
  if (!session) return nullptr;
  // The handshake has its own time, and with timeoutMs only what is left of it.
  int handshakeMs = mImpl->mSettings.tlsHandshakeTimeoutMs;
  // Tells ClientHandshake whose limit applies: true for the one from the settings, false when the
  // caller's timeoutMs is the tighter one.
  bool bySetting = true;
  if (timeoutMs >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          start + std::chrono::milliseconds(timeoutMs) - Clock::now())
                          .count();
    // The smaller limit wins. With timeoutMs 5000, 3000 ms spent connecting and a setting of
    // 10000, the handshake gets 2000 ms and bySetting is false; with a setting of 1000 it keeps
    // 1000 and bySetting stays true.
    if (left < handshakeMs) {
      // left is negative if connecting used up more than the whole time; the handshake then gets
      // 0.
      handshakeMs = static_cast<int>(std::max<long long>(left, 0));
      bySetting = false;
    }
  }
  // A name in the options takes precedence over host, for the case where the address dialled is
  // not the name the server is known by.
  const std::string& name = options.serverName.empty() ? host : options.serverName;
  ConnectFailure handshake;
  if (!session->ClientHandshake(name, options.verifyPeer, handshakeMs, bySetting, &handshake)) {
    return Failed(failure, handshake.code, handshake.text, "TLS handshake with " + target + " failed: ");
  }
  return mImpl->Begin(std::move(session), failure);
}

template <class S>
std::shared_ptr<Session> SocketTransport::Impl::Begin(std::shared_ptr<S> session, ConnectFailure* failure) {
  if (!session) return nullptr;
  // Comes before Start, so a session that cannot be registered is dropped without having been
  // started.
  if (!session->Register()) {
    if (failure != nullptr) *failure = ConnectFailure{ConnectError_kFailed, "the transport is shutting down"};
    return nullptr;
  }
  // Made before Start, so the application's handle already exists when the session begins to run.
  std::shared_ptr<Session> handle = session->MakeApplicationHandle();
  session->Start();
  if (TraceOn(TraceLevel_kInfo)) TraceLine(TraceLevel_kInfo, "connected " + session->GetSpec());
  return handle;
}

std::shared_ptr<SocketSession> SocketTransport::Impl::TcpConnect(const std::string& host, std::uint16_t port,
                                                                 std::shared_ptr<internal::TlsContext> tls,
                                                                 Clock::time_point deadline,
                                                                 ConnectFailure* failure) {
  // Client sockets take their context from NextContext, whereas listeners and the resolver use
  // Context.
  SocketSession::Socket socket(mCore->NextContext().get_executor());
  std::string spec;
  if (!TcpConnectSocket(host, port, deadline, &socket, &spec, failure)) return nullptr;
  return std::make_shared<SocketSession>(mCore, nullptr, mSelf, mSettings, std::move(socket), std::move(spec),
                                         std::nullopt, std::move(tls));
}

// Resolves host, connects to the first of its addresses that answers, and passes the descriptor to
// *socket. *socket and *spec are usable only when the result is true.
bool SocketTransport::Impl::TcpConnectSocket(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                                             SocketSession::Socket* socket, std::string* spec,
                                             ConnectFailure* failure) {
  namespace ip = boost::asio::ip;
  const std::string target = host + ":" + std::to_string(port);
  boost::system::error_code ec;
  ip::tcp::resolver resolver(mCore->Context());
  // numeric_service keeps the port from being looked up as a service name. The lookup is
  // synchronous and runs on the calling thread.
  const auto results = resolver.resolve(host, std::to_string(port), ip::resolver_base::numeric_service, ec);
  if (ec || results.empty()) {
    // Only answers that mean the name has no address count as kNameNotFound, an empty list without
    // an error included; other resolver errors become kFailed.
    const bool unknown = ec == boost::asio::error::host_not_found || ec == boost::asio::error::host_not_found_try_again ||
                         ec == boost::asio::error::no_data || (!ec && results.empty());
    Failed(failure, unknown ? ConnectError_kNameNotFound : ConnectError_kFailed,
           ec ? ec.message() : std::string("no address"), "cannot resolve " + target + ": ");
    return false;
  }
  int fd = -1;
  int error = 0;
  for (const auto& entry : results) {
    const auto endpoint = entry.endpoint();
    fd = ConnectWithDeadline(endpoint.data(), static_cast<socklen_t>(endpoint.size()), IPPROTO_TCP, deadline, &error);
    // One deadline covers all the addresses, so after a timeout there is no time left for the
    // next.
    if (fd >= 0 || error == ETIMEDOUT) break;
  }
  if (fd < 0) {
    Failed(failure, ConnectErrorOf(error), ErrnoText(error), "cannot connect to " + target + ": ");
    return false;
  }
  // The family is read back from the connected descriptor, since the loop's endpoint is out of
  // scope here and assign needs to know whether this is IPv4 or IPv6.
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof(peer);
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  // Turns off Nagle's algorithm, so small messages go out at once instead of waiting for earlier
  // data to be acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // From here on a successful assign makes *socket the owner of fd; only a failed one leaves it to
  // be closed here.
  socket->assign(boost::asio::generic::stream_protocol(peer.ss_family, IPPROTO_TCP), fd, ec);
  if (ec) {
    ::close(fd);
    Failed(failure, ConnectError_kFailed, ec.message(), "cannot use the connection to " + target + ": ");
    return false;
  }
  *spec = internal::TcpSessionSpec(fd, true);
  return true;
}

std::shared_ptr<Server> SocketTransport::ServerStartWebSocket(std::uint16_t port, bool loopbackOnly,
                                                              const WebSocketOptions& options) {
  return mImpl->WebSocketServerStart(ListenAddress(loopbackOnly), port, options);
}

std::shared_ptr<Server> SocketTransport::ServerStartWebSocket(const std::string& address, std::uint16_t port,
                                                              const WebSocketOptions& options) {
  std::string error;
  const auto parsed = ParseListenAddress(address, &error);
  if (!parsed) {
    TraceFailure("cannot listen on '" + address + "': " + error);
    return nullptr;
  }
  return mImpl->WebSocketServerStart(*parsed, port, options);
}

// Checks TLS options, path and origins before any socket is opened, then leaves the listening to
// TcpServerStart.
std::shared_ptr<Server> SocketTransport::Impl::WebSocketServerStart(const boost::asio::ip::address& address,
                                                                    std::uint16_t port,
                                                                    const WebSocketOptions& options) {
  std::shared_ptr<internal::TlsContext> tls;
  if (options.tls) {
    std::string error;
    tls = internal::MakeTlsContext(options.tlsOptions, true, &error);
    if (!tls) {
      TraceFailure("cannot listen with TLS on port " + std::to_string(port) + ": " + error);
      return nullptr;
    }
  }
  if (options.path.empty() || options.path[0] != '/') {
    TraceFailure("cannot listen for WebSocket on port " + std::to_string(port) + ": the path '" + options.path +
                 "' does not begin with '/'");
    return nullptr;
  }
  internal::WebSocketPolicy policy;
  policy.path = options.path;
  // A list in the options replaces the one from the settings entirely, even when it is empty; the
  // settings count only if no list was given.
  if (options.allowedOrigins) {
    for (const std::string& origin : *options.allowedOrigins) {
      if (origin == "*") {
        policy.anyOrigin = true;
      } else if (std::string normal = internal::NormaliseOrigin(origin); !normal.empty()) {
        policy.allowedOrigins.push_back(std::move(normal));
      } else {
        TraceFailure("cannot listen for WebSocket on port " + std::to_string(port) + ": '" + origin +
                     "' is no origin (scheme://host[:port])");
        return nullptr;
      }
    }
  } else {
    policy.allowedOrigins = mSettings.webSocketAllowedOrigins;
    policy.anyOrigin = mSettings.webSocketAnyOrigin;
  }
  auto acceptor = std::make_shared<internal::WebSocketAcceptor>(std::move(policy), tls);
  // The TLS is the acceptor's: the server itself sees plain connections.
  return TcpServerStart(address, port, nullptr, std::move(acceptor), options.path);
}

// Follows ClientStartTlsEx, but calls TcpConnectSocket directly, because the connected socket goes
// into a WebSocketSession and not into the SocketSession that TcpConnect makes.
std::shared_ptr<Session> SocketTransport::ClientStartWebSocket(const std::string& host, std::uint16_t port,
                                                               const WebSocketOptions& options,
                                                               ConnectFailure* failure, int timeoutMs) {
  ConnectFailure ignored;
  if (failure == nullptr) failure = &ignored;
  *failure = {};
  const std::string target = (options.tls ? "wss://" : "ws://") + host + ":" + std::to_string(port) + options.path;
  std::shared_ptr<internal::TlsContext> tls;
  if (options.tls) {
    std::string error;
    tls = internal::MakeTlsContext(options.tlsOptions, false, &error);
    if (!tls) return Failed(failure, ConnectError_kBadOptions, error, "cannot connect to " + target + ": ");
  }
  const Clock::time_point start = Clock::now();
  const int connectMs = timeoutMs >= 0 ? timeoutMs : mImpl->mSettings.connectTimeoutMs;
  SocketSession::Socket socket(mImpl->mCore->NextContext().get_executor());
  std::string spec;
  if (!mImpl->TcpConnectSocket(host, port, start + std::chrono::milliseconds(connectMs), &socket, &spec, failure)) {
    return nullptr;
  }
  // The handshakes have their own time, and with timeoutMs only what is left of it.
  const int handshakeMs = options.tls ? mImpl->mSettings.tlsHandshakeTimeoutMs + mImpl->mSettings.webSocketHandshakeTimeoutMs
                                      : mImpl->mSettings.webSocketHandshakeTimeoutMs;
  // Counted from the end of connecting, with the TLS and WebSocket times added together if both
  // handshakes are needed. For settings of 4000 and 3000 that is 7000 ms from now, unless the
  // caller's timeoutMs, counted from start, runs out sooner.
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(handshakeMs);
  bool bySetting = true;
  if (timeoutMs >= 0 && start + std::chrono::milliseconds(timeoutMs) < deadline) {
    deadline = start + std::chrono::milliseconds(timeoutMs);
    bySetting = false;
  }
  auto session = std::make_shared<internal::WebSocketSession>(mImpl->mCore, nullptr, mImpl->mSelf, mImpl->mSettings,
                                                              std::move(socket), (options.tls ? "wss" : "ws") +
                                                                                     spec.substr(spec.find(' ')),
                                                              std::move(tls));
  ConnectFailure handshake;
  // Decides by options.tls, because the tls pointer was moved into the session above and is null
  // by now.
  if (!session->ClientHandshake(host, port, options.path, options.tls ? &options.tlsOptions : nullptr, deadline,
                                bySetting, &handshake)) {
    return Failed(failure, handshake.code, handshake.text, "cannot connect to " + target + ": ");
  }
  return mImpl->Begin(std::move(session), failure);
}

// Takes the permitted users from the settings; the other overload hands on the options exactly as
// its caller gave them.
std::shared_ptr<Server> SocketTransport::LocalServerStart(const std::string& path) {
  LocalServerOptions options;
  options.allowedUsers = mImpl->mSettings.localAllowedUsers;
  options.allowAnyUser = mImpl->mSettings.localAllowAnyUser;
  return LocalServerStart(path, options);
}

std::shared_ptr<Server> SocketTransport::LocalServerStart(const std::string& path, const LocalServerOptions& options) {
  sockaddr_un address{};
  if (!MakeLocalAddress(path, &address)) {
    TraceFailure("cannot listen on the local socket '" + path + "': the path is empty or too long");
    return nullptr;
  }
  // Gives a descriptor that needs no bind or listen here, plus the device and inode of the socket
  // file. These identify the file itself, so it can later be told apart from another one created
  // at the same path.
  const internal::ClaimedPath claimed = internal::ClaimLocalPath(path, address);
  if (claimed.fd < 0) return nullptr;
  const int fd = claimed.fd;
  SocketServer::Listening listening{SocketServer::Acceptor(mImpl->mCore->Context().get_executor()),
                                    "unix listen " + path, 0, AF_UNIX, path, claimed.device, claimed.inode};
  boost::system::error_code ec;
  listening.acceptor.assign(boost::asio::generic::stream_protocol(AF_UNIX, 0), fd, ec);
  if (ec) {
    TraceFailure("cannot listen on " + path + ": " + ec.message());
    {
      // The file is removed only while the path's lock is held, and only if it is still the one
      // claimed above. Without the lock it is left in place. The braces end the lock's scope
      // before the descriptor is closed.
      internal::LocalPathLock pathLock(path);
      if (pathLock.Acquired()) internal::RemoveOwnSocketFile(path, claimed.device, claimed.inode);
    }
    ::close(fd);
    return nullptr;
  }
  auto server =
      std::make_shared<SocketServer>(mImpl->mCore, mImpl->mSelf, mImpl->mSettings, std::move(listening), options);
  if (!mImpl->mCore->AddServer(server)) return nullptr;
  server->StartAccepting();
  if (TraceOn(TraceLevel_kInfo)) TraceLine(TraceLevel_kInfo, "started " + server->GetSpec());
  return server;
}

std::shared_ptr<Session> SocketTransport::LocalClientStart(const std::string& path) {
  return LocalClientStart(path, LocalClientOptions{}, nullptr);
}

// Connects within the connect timeout from the settings and, if options.serverUser is set, goes on
// only when the kernel confirms that the server belongs to that user.
std::shared_ptr<Session> SocketTransport::LocalClientStart(const std::string& path, const LocalClientOptions& options,
                                                           ConnectFailure* failure) {
  ConnectFailure unused;
  if (failure == nullptr) failure = &unused;
  sockaddr_un address{};
  if (!MakeLocalAddress(path, &address)) {
    return Failed(failure, ConnectError_kFailed, "the path is empty or too long",
                  "cannot connect to the local socket '" + path + "': ");
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(mImpl->mSettings.connectTimeoutMs);
  int error = 0;
  const int fd = ConnectWithDeadline(reinterpret_cast<const sockaddr*>(&address), sizeof(address), 0, deadline, &error);
  if (fd < 0) {
    // ENOENT means there is no socket file, so nobody is listening; it is reported as refused,
    // just like a leftover file without a listener. ConnectErrorOf alone would make it kFailed.
    return Failed(failure, error == ENOENT ? ConnectError_kRefused : ConnectErrorOf(error), ErrnoText(error),
                  "cannot connect to " + path + ": ");
  }
  // The server's credentials, as the kernel took them when it began listening.
  std::optional<PeerCredentials> peer;
  ucred credentials{};
  socklen_t credentialsLength = sizeof(credentials);
  // If the kernel gives no complete answer, peer stays empty. That is an error only when a certain
  // user is required; otherwise the session is made without credentials.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &credentialsLength) == 0 &&
      credentialsLength == sizeof(credentials)) {
    peer = PeerCredentials{credentials.uid, credentials.gid, credentials.pid};
  }
  // An unknown user counts as the wrong one. With serverUser 1000 and a server running as 0, the
  // text reads "the server there runs as user 0, not user 1000".
  if (options.serverUser && (!peer || peer->uid != *options.serverUser)) {
    ::close(fd);  // before a byte is sent: the request never reaches a stranger
    const std::string required = "user " + std::to_string(*options.serverUser);
    return Failed(failure, ConnectError_kWrongServerUser,
                  peer ? "the server there runs as user " + std::to_string(peer->uid) + ", not " + required
                       : "cannot tell whether the server there runs as " + required,
                  "cannot connect to " + path + ": ");
  }
  SocketSession::Socket socket(mImpl->mCore->NextContext().get_executor());
  boost::system::error_code ec;
  socket.assign(boost::asio::generic::stream_protocol(AF_UNIX, 0), fd, ec);
  if (ec) {
    ::close(fd);
    return Failed(failure, ConnectError_kFailed, ec.message(), "cannot use the connection to " + path + ": ");
  }
  return mImpl->Begin(std::make_shared<SocketSession>(mImpl->mCore, nullptr, mImpl->mSelf, mImpl->mSettings,
                                                      std::move(socket), "unix " + path, peer),
                      failure);
}

}  // namespace qortransport
