#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Qorrpc.h"
#include "qorcore/string/StringConversion.h"
#include "qormarshal/RPCClient.h"
#include "qortransport/SocketTransport.h"

namespace qorrpc {

namespace {

// The transport only says that a connect failed. To tell the user why, try once more with plain
// sockets and report what the system says (refused, no such host, no such socket...).
std::string ProbeTCP(const Address& address) {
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
        if (::poll(&p, 1, 2000) == 1) {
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
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, address.path.data(), address.path.size());
  std::string reason = "connection failed";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    reason = std::strerror(errno);
    if (errno == ECONNREFUSED) reason += " (no server is listening on this socket)";
  }
  ::close(fd);
  return reason;
}

}  // namespace

Connection::Connection() = default;
Connection::Connection(Connection&&) noexcept = default;

Connection::~Connection() {
  // The client first: it unregisters from the session and fails what is still pending.
  client.reset();
  if (session) session->Close();
  session.reset();
  transport.reset();
}

bool Connection::IsDisconnected() const { return !session || session->IsDisconnected(); }

std::shared_ptr<qortransport::SocketTransport> MakeTransport() { return qortransport::SocketTransport::Create(1); }

int Connect(const Address& address, const std::string& name, Connection& out,
            const std::shared_ptr<qortransport::SocketTransport>& sharedTransport) {
  out.transport = sharedTransport ? sharedTransport : MakeTransport();
  if (!out.transport) return Fail(kExitConnection, "cannot start the socket transport");
  out.session = address.local ? out.transport->LocalClientStart(address.path)
                              : out.transport->ClientStart(address.host, address.port);
  if (!out.session) {
    const std::string reason = address.local ? ProbeLocal(address) : ProbeTCP(address);
    return Fail(kExitConnection, "cannot connect to " + address.text + ": " + reason);
  }
  out.client = std::make_unique<qormarshal::RPCClient>(out.session, qorcore::string::UTF8to16(name, nullptr, nullptr));
  return kExitOK;
}

}  // namespace qorrpc
