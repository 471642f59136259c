// TCP keepalive on both ends a TCP transport makes: the session's own socket, found in this
// process by its addresses, carries the options the settings ask for.
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include "TransportTestSupport.h"
#include "qortransport/SocketTransport.h"

namespace qortest {
namespace {

// The address starts zeroed, so a descriptor without a usable address gives port 0.
std::uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The port at the far end of the connection; for a socket accepted from a listener, this is the
// connecting side's own port.
std::uint16_t PeerPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The loopback TCP socket of this process bound to localPort and connected to peerPort.
int FindTcpSocket(std::uint16_t localPort, std::uint16_t peerPort) {
  // Tries descriptor numbers in turn, because the session does not hand out its socket; numbers
  // that are not open sockets fail getsockname and are skipped.
  for (int fd = 0; fd < 65536; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t localLength = sizeof(local), peerLength = sizeof(peer);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != localPort) continue;
    // A listener shares its local port with the sockets accepted from it but has no peer, so this
    // call fails for it and it is passed over.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
    // Both ends of a connection live in this process with the two ports swapped, so the order of
    // the arguments decides which end is found.
    if (ntohs(peer.sin_port) == peerPort) return fd;
  }
  return -1;
}

struct KeepAlive {
  int on, idle, interval, count;
  bool operator==(const KeepAlive&) const = default;
};

// Lets a failed EXPECT_EQ print the four values in readable form.
std::ostream& operator<<(std::ostream& out, const KeepAlive& k) {
  return out << "on " << k.on << " idle " << k.idle << " interval " << k.interval << " count " << k.count;
}

KeepAlive Read(int fd) {
  // A value still at -1 was not read. With keepalive off the last three stay so, which is what the
  // "off" case expects: 0, -1, -1, -1.
  KeepAlive k{-1, -1, -1, -1};
  socklen_t length = sizeof(int);
  ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &k.on, &length);
  if (k.on) {
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle, &length);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval, &length);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.count, &length);
  }
  return k;
}

struct Case {
  const char* name;
  std::vector<std::pair<const char*, const char*>> settings;
  KeepAlive expected;
};

TEST(SocketKeepAliveTest, ClientAndAcceptedSessionsCarryTheKeepAliveSettings) {
  const Case cases[] = {
      {"defaults", {}, {1, 60, 10, 6}},
      {"set",
       {{"QorTransportKeepAliveIdleS", "7"}, {"QorTransportKeepAliveIntervalS", "3"}, {"QorTransportKeepAliveCount", "4"}},
       {1, 7, 3, 4}},
      {"off", {{"QorTransportKeepAliveIdleS", "0"}}, {0, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedSettings>> settings;
    // One ScopedSettings per entry, as a vector cannot be turned into an initializer_list; all are
    // held until the iteration ends, past both connections.
    for (const auto& entry : c.settings) settings.push_back(std::make_unique<ScopedSettings>(
        std::initializer_list<std::pair<const char*, const char*>>{entry}));
    auto transport = qortransport::SocketTransport::Create(1);

    // Accepted: a raw client connects to the transport's server.
    auto server = transport->ServerStart(0, true);
    ASSERT_TRUE(server);
    std::atomic<bool> started{false};
    server->RegisterSessionStartedCallback([&](const std::shared_ptr<qortransport::Session>&) {
      started = true;
      return qortransport::TransportError_kSuccess;
    });
    const int client = RawConnectTcp(server->GetPort());
    ASSERT_GE(client, 0);
    // The kernel completes a connect before the server accepts it, so the accepted descriptor may
    // not exist until the session has started.
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
    const int accepted = FindTcpSocket(server->GetPort(), LocalPort(client));
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(c.expected, Read(accepted)) << "accepted session";
    ::close(client);

    // Client: the transport connects to a raw listener.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind picks a free one, which LocalPort reads back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, ::listen(listener, 4));
    // This can connect before accept4 runs, since the listener's backlog takes the connection; one
    // thread is enough.
    auto session = transport->ClientStart("127.0.0.1", LocalPort(listener));
    ASSERT_TRUE(session);
    const int raw = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(raw, 0);
    // The client's own port, as seen from the raw end, comes first here, so the search finds the
    // session's socket and not raw.
    const int own = FindTcpSocket(PeerPort(raw), LocalPort(listener));
    ASSERT_GE(own, 0);
    EXPECT_EQ(c.expected, Read(own)) << "client session";
    session->Close();
    ::close(raw);
    ::close(listener);
    server->Stop();
  }
}

}  // namespace
}  // namespace qortest
