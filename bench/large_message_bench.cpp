// Receiving large messages: a transport echo server (TCP loopback) answers a blocking client that
// sends one message and reads its echo back, for message sizes from just above the read buffer
// to 16 MiB. What it shows is the cost of the receive path for bodies that arrive over many
// reads (memory grown as the bytes arrive, then the message assembled). A plain program: one row
// per size, round trips and MB/s of payload each way. Run: ./large_message_bench [seconds per row]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qorcore/allocator/MemoryRecycler.h"
#include "qortransport/SocketTransport.h"

namespace {

using Clock = std::chrono::steady_clock;

bool SendAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool RecvAll(int fd, char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::recv(fd, data, length, 0);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  auto transport = qortransport::SocketTransport::Create(1);
  auto server = transport->ServerStart(0, true);
  if (!server) return 1;
  server->RegisterMessageReceivedCallback(
      [](const std::shared_ptr<qortransport::Session>& session, const qorcore::ByteBuffer& buffer) {
        auto block = qorcore::allocator::RecycledMemory::Create(0);
        block->AttachToExternalBuffer(buffer, buffer->data(), buffer->size());
        return session->Send(block, {});
      });
  const int fd = Connect(server->GetPort());
  if (fd < 0) return 1;
  std::printf("%-12s %12s %12s\n", "message", "round trips", "MB/s");
  for (const std::size_t size : {std::size_t{65537}, std::size_t{256} << 10, std::size_t{1} << 20,
                                 std::size_t{16} << 20}) {
    std::string frame(4 + size, 'x');
    const auto n = static_cast<std::uint32_t>(size);
    frame[0] = static_cast<char>(n >> 24);
    frame[1] = static_cast<char>(n >> 16);
    frame[2] = static_cast<char>(n >> 8);
    frame[3] = static_cast<char>(n);
    std::vector<char> echo(4 + size);
    std::size_t trips = 0;
    const auto start = Clock::now();
    Clock::duration elapsed{};
    do {
      if (!SendAll(fd, frame.data(), frame.size()) || !RecvAll(fd, echo.data(), echo.size())) return 1;
      ++trips;
      elapsed = Clock::now() - start;
    } while (elapsed < std::chrono::duration<double>(seconds));
    const double s = std::chrono::duration<double>(elapsed).count();
    std::printf("%-12zu %12zu %12.1f\n", size, trips, static_cast<double>(trips * size) / s / 1e6);
  }
  ::close(fd);
  return 0;
}
