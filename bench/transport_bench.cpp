// Round trip and throughput of the socket transport beside the physical limit of this machine:
// a minimal blocking-socket echo with the same framing (4-byte big-endian length, then the
// bytes), over loopback TCP and local sockets, one message in flight (ping-pong) and 128.
// The echo server runs in a forked child process (forked while this process has no other
// thread), the client here: two processes, as a real client and server are.
// A plain program: it prints one table, each transport figure also as a ratio to the blocking
// figure of the same group. The blocking echo reads whatever arrived and answers it in one write
// (with one message in flight that is one read and one write per message); the row "1 write per
// message" reads each header and body on its own and writes each reply on its own, which falls
// far behind once messages are pipelined. "transport server only": the transport's echo server
// against the blocking client, which isolates the server's cost. Run: ./transport_bench [round trips per run, default 20000] [only rows
// whose label contains this text]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qorcore/allocator/MemoryRecycler.h"
#include "qortransport/SocketTransport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMessageBytes = 64;
constexpr int kPipelineDepth = 128;

struct Result {
  double p50us = 0;
  double p99us = 0;
  double messagesPerSecond = 0;
};

Result Summarize(std::vector<double>& rtts, double seconds, std::size_t messages) {
  std::sort(rtts.begin(), rtts.end());
  Result r;
  if (!rtts.empty()) {
    r.p50us = rtts[rtts.size() / 2];
    r.p99us = rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)];
  }
  r.messagesPerSecond = static_cast<double>(messages) / seconds;
  return r;
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// ---- the blocking baseline: buffered reads, every batch of replies in one write

struct FrameReader {
  std::vector<char> buffer = std::vector<char>(1 << 16);
  std::size_t begin = 0;
  std::size_t end = 0;
  // Reads at least once (blocking), then hands every complete frame's body to fn.
  template <class Fn>
  bool ReadSome(int fd, Fn&& fn) {
    if (begin > 0) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    const ssize_t n = ::recv(fd, buffer.data() + end, buffer.size() - end, 0);
    if (n <= 0) return false;
    end += static_cast<std::size_t>(n);
    while (end - begin >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(buffer.data() + begin);
      const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
      if (end - begin < 4 + length) break;
      fn(buffer.data() + begin + 4, length);
      begin += 4 + length;
    }
    return true;
  }
};

void AppendFrame(std::string& out, const char* body, std::size_t length) {
  const auto n = static_cast<std::uint32_t>(length);
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  out.append(header, 4);
  out.append(body, length);
}

bool SendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool RecvExactly(int fd, char* data, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::recv(fd, data + done, length - done, 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One message: read its header, read its body (blocking, exactly), in two reads.
bool RecvFrame(int fd, std::vector<char>& body) {
  unsigned char header[4];
  if (!RecvExactly(fd, reinterpret_cast<char*>(header), 4)) return false;
  const std::size_t length =
      (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) | (std::size_t{header[2]} << 8) | header[3];
  body.resize(length);
  return RecvExactly(fd, body.data(), length);
}

// The minimal echo: per message two reads and one write of header and body.
void MinimalEchoServer(int fd) {
  std::vector<char> body;
  std::string out;
  while (RecvFrame(fd, body)) {
    out.clear();
    AppendFrame(out, body.data(), body.size());
    if (!SendAll(fd, out)) break;
  }
  ::close(fd);
}

// The batched echo: reads whatever is there and answers all of it in one write.
void BlockingEchoServer(int fd) {
  FrameReader reader;
  std::string out;
  for (;;) {
    out.clear();
    if (!reader.ReadSome(fd, [&](const char* body, std::size_t length) { AppendFrame(out, body, length); })) break;
    if (!out.empty() && !SendAll(fd, out)) break;
  }
  ::close(fd);
}

void SetNoDelay(int fd, bool tcp) {
  if (!tcp) return;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Fills storage with the loopback TCP address of port, or the local socket at path.
socklen_t LoopbackAddress(bool tcp, const std::string& path, std::uint16_t port, sockaddr_storage* storage) {
  *storage = sockaddr_storage{};
  if (tcp) {
    auto* in = reinterpret_cast<sockaddr_in*>(storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  auto* un = reinterpret_cast<sockaddr_un*>(storage);
  un->sun_family = AF_UNIX;
  std::strncpy(un->sun_path, path.c_str(), sizeof(un->sun_path) - 1);
  return sizeof(sockaddr_un);
}

// The listening socket of a blocking server: loopback TCP on a free port, or a local socket.
int Listen(bool tcp, const std::string& path, std::uint16_t* port) {
  const int listener = ::socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM, 0);
  sockaddr_storage storage;
  socklen_t length = LoopbackAddress(tcp, path, 0, &storage);
  if (!tcp) ::unlink(path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(listener, 1) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&storage), &length);
  *port = tcp ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port) : 0;
  return listener;
}

int BlockingConnect(bool tcp, const std::string& path, std::uint16_t port) {
  const int fd = ::socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM, 0);
  sockaddr_storage storage;
  const socklen_t length = LoopbackAddress(tcp, path, port, &storage);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  SetNoDelay(fd, tcp);
  return fd;
}

// Forks the echo server. serverThreads -1: the minimal blocking server, -2: the batched one;
// else a transport with that many I/O threads. Returns the child's pid; *port and the ready pipe tell when and where it listens;
// the child serves until *control is closed.
pid_t StartEchoChild(bool tcp, const std::string& path, int serverThreads, std::uint16_t* port, int* control) {
  int ready[2];
  int stop[2];
  if (::pipe(ready) != 0 || ::pipe(stop) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    std::uint16_t listenPort = 0;
    if (serverThreads < 0) {
      const int listener = Listen(tcp, path, &listenPort);
      if (::write(ready[1], &listenPort, sizeof(listenPort)) != sizeof(listenPort)) ::_exit(1);
      const int fd = ::accept(listener, nullptr, nullptr);
      SetNoDelay(fd, tcp);
      if (serverThreads == -1) {
        MinimalEchoServer(fd);
      } else {
        BlockingEchoServer(fd);
      }
      ::_exit(0);
    }
    {
      auto transport = qortransport::SocketTransport::Create(serverThreads);
      auto server = tcp ? transport->ServerStart(0, true) : transport->LocalServerStart(path);
      if (!server) ::_exit(1);
      server->RegisterMessageReceivedCallback(
          [](const std::shared_ptr<qortransport::Session>& session, const qorcore::ByteBuffer& buffer) {
            auto block = qorcore::allocator::RecycledMemory::Create(0);
            block->AttachToExternalBuffer(buffer, buffer->data(), buffer->size());
            return session->Send(block, {});
          });
      listenPort = server->GetPort();
      if (::write(ready[1], &listenPort, sizeof(listenPort)) != sizeof(listenPort)) ::_exit(1);
      char byte;
      while (::read(stop[0], &byte, 1) > 0) {
      }
      server->Stop();
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  if (::read(ready[0], port, sizeof(*port)) != sizeof(*port)) {
    std::fprintf(stderr, "echo server did not start\n");
    std::exit(1);
  }
  ::close(ready[0]);
  *control = stop[1];
  return pid;
}

void StopEchoChild(pid_t pid, int control) {
  ::close(control);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// The blocking client. batched: it reads whatever arrived and sends the next requests in one
// write; else per message one write, and two reads per reply. serverThreads as StartEchoChild.
Result RunBlocking(bool tcp, const std::string& path, int depth, std::size_t messages, bool batched,
                   int serverThreads) {
  std::uint16_t port = 0;
  int control = -1;
  const pid_t child = StartEchoChild(tcp, path, serverThreads, &port, &control);
  const int client = BlockingConnect(tcp, path, port);
  std::vector<Clock::time_point> sentAt(messages);
  std::vector<double> rtts;
  rtts.reserve(messages);
  char body[kMessageBytes] = {};
  std::size_t sent = 0;
  std::size_t received = 0;
  FrameReader reader;
  std::string out;
  const auto start = Clock::now();
  auto queue = [&](std::size_t count) {
    out.clear();
    for (std::size_t i = 0; i < count && sent < messages; ++i, ++sent) {
      std::memcpy(body, &sent, sizeof(sent));
      sentAt[sent] = Clock::now();
      AppendFrame(out, body, sizeof(body));
    }
    if (!out.empty()) SendAll(client, out);
  };
  if (!batched) {
    std::vector<char> reply;
    auto sendOne = [&] {
      std::memcpy(body, &sent, sizeof(sent));
      sentAt[sent] = Clock::now();
      out.clear();
      AppendFrame(out, body, sizeof(body));
      SendAll(client, out);
      ++sent;
    };
    for (int i = 0; i < depth && sent < messages; ++i) sendOne();
    while (received < messages && RecvFrame(client, reply)) {
      std::size_t index;
      std::memcpy(&index, reply.data(), sizeof(index));
      rtts.push_back(Micros(Clock::now() - sentAt[index]));
      ++received;
      if (sent < messages) sendOne();
    }
  }
  if (batched) queue(static_cast<std::size_t>(depth));
  while (batched && received < messages) {
    std::size_t replies = 0;
    if (!reader.ReadSome(client, [&](const char* reply, std::size_t) {
          std::size_t index;
          std::memcpy(&index, reply, sizeof(index));
          rtts.push_back(Micros(Clock::now() - sentAt[index]));
          ++replies;
        })) {
      break;
    }
    received += replies;
    queue(replies);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(client);
  StopEchoChild(child, control);
  return Summarize(rtts, seconds, received);
}

// The transport at both ends; the client's message callback sends the next message right from
// the I/O thread that received the reply.
Result RunTransport(bool tcp, const std::string& path, int depth, std::size_t messages, int ioThreads) {
  std::uint16_t port = 0;
  int control = -1;
  const pid_t child = StartEchoChild(tcp, path, ioThreads, &port, &control);
  Result result;
  {
    auto clientTransport = qortransport::SocketTransport::Create(ioThreads);
    auto client = tcp ? clientTransport->ClientStart("127.0.0.1", port) : clientTransport->LocalClientStart(path);
    if (!client) {
      std::fprintf(stderr, "client start failed\n");
      std::exit(1);
    }
    std::vector<Clock::time_point> sentAt(messages);
    std::vector<double> rtts;
    rtts.reserve(messages);
    std::atomic<std::size_t> sent{0};
    std::size_t received = 0;  // the client's I/O thread only, until done
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;

    auto sendNext = [&](qortransport::Session& session) {
      const std::size_t index = sent.fetch_add(1);
      if (index >= messages) return;
      auto block = qorcore::allocator::RecycledMemory::Create(kMessageBytes);
      std::memset(block->MutableData(), 0, kMessageBytes);
      std::memcpy(block->MutableData(), &index, sizeof(index));
      sentAt[index] = Clock::now();
      session.Send(block, {});
    };
    client->RegisterMessageReceivedCallback(
        [&](const std::shared_ptr<qortransport::Session>& session, const qorcore::ByteBuffer& buffer) {
          std::size_t index;
          std::memcpy(&index, buffer->data(), sizeof(index));
          rtts.push_back(Micros(Clock::now() - sentAt[index]));
          if (++received == messages) {
            std::lock_guard<std::mutex> lock(doneMutex);
            done = true;
            doneCv.notify_all();
          } else {
            sendNext(*session);
          }
          return qortransport::TransportError_kSuccess;
        });
    const auto start = Clock::now();
    for (int i = 0; i < depth; ++i) sendNext(*client);
    {
      std::unique_lock<std::mutex> lock(doneMutex);
      doneCv.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    client->Close();
    std::lock_guard<std::mutex> lock(doneMutex);
    result = Summarize(rtts, seconds, received);
  }
  StopEchoChild(child, control);
  return result;
}

void PrintRow(const char* label, const Result& r, const Result* base) {
  if (base) {
    std::printf("%-44s %9.1f %9.1f %12.0f   %6.2fx %6.2fx %6.2f\n", label, r.p50us, r.p99us, r.messagesPerSecond,
                r.p50us / base->p50us, r.p99us / base->p99us, r.messagesPerSecond / base->messagesPerSecond);
  } else {
    std::printf("%-44s %9.1f %9.1f %12.0f\n", label, r.p50us, r.p99us, r.messagesPerSecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t roundTrips = argc > 1 ? static_cast<std::size_t>(std::atoll(argv[1])) : 20000;
  const std::string only = argc > 2 ? argv[2] : "";
  const auto wanted = [&](const std::string& label) { return only.empty() || label.find(only) != std::string::npos; };
  const std::string path = "/tmp/transport_bench-" + std::to_string(::getpid()) + ".sock";
  std::printf("%zu-byte messages; %zu per ping-pong run, %zu per pipelined run (%d in flight)\n", kMessageBytes,
              roundTrips, roundTrips * 20, kPipelineDepth);
  std::printf("%-44s %9s %9s %12s   %7s %7s %6s\n", "", "p50 us", "p99 us", "msg/s", "p50/bl", "p99/bl", "rate/bl");
  for (const bool tcp : {true, false}) {
    for (const int depth : {1, kPipelineDepth}) {
      const std::size_t count = depth == 1 ? roundTrips : roundTrips * 20;
      const std::string what = std::string(tcp ? "tcp " : "unix ") + (depth == 1 ? "ping-pong" : "128 in flight");
      Result base;
      const bool haveBase = wanted(what);
      if (haveBase) {
        RunBlocking(tcp, path, depth, count / 10, true, -2);  // warm-up
        base = RunBlocking(tcp, path, depth, count, true, -2);
        PrintRow((what + " blocking").c_str(), base, nullptr);
      }
      const auto row = [&](const std::string& label, const std::function<Result(std::size_t)>& run) {
        if (!wanted(what + label)) return;
        run(count / 10);  // warm-up
        const Result r = run(count);
        PrintRow((what + label).c_str(), r, haveBase ? &base : nullptr);
      };
      row(" blocking, 1 write per message", [&](std::size_t n) { return RunBlocking(tcp, path, depth, n, false, -1); });
      row(" transport (1 thr)", [&](std::size_t n) { return RunTransport(tcp, path, depth, n, 1); });
      row(" transport (auto)", [&](std::size_t n) { return RunTransport(tcp, path, depth, n, 0); });
      row(" transport server only", [&](std::size_t n) { return RunBlocking(tcp, path, depth, n, true, 1); });
    }
  }
  ::unlink(path.c_str());
  return 0;
}
