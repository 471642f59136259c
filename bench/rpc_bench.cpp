// One request round trip through RPCClient and RPCServer, against the floor a transport can
// reach: a blocking-socket ping-pong with the same framing (4-byte big-endian length + bytes) and
// the same message sizes, measured in the same run. Prints, for loopback TCP and local sockets:
// the p50 and p99 round trip of both, their ratio (goal: p50 ratio at most 1.5), and requests per
// second through one client with 128 requests in flight. Last, the endpoints' own share: a round
// trip over a transport that delivers synchronously on the sending thread.
//
// Usage: rpc_bench [round trips per measurement, default 20000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qorcore/filesupport/File.h"
#include "qorcore/serialization/JSON.h"
#include "qormarshal/FunctionHandlers.h"
#include "qormarshal/MessageRegistrar.h"
#include "qormarshal/RPCClient.h"
#include "qormarshal/RPCServer.h"
#include "qormarshal/Responder.h"
#include "qortransport/SocketTransport.h"

#include "BenchFixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using qorcore::serialization::JSONValue;
using qorbench::DirectServer;
using qorbench::DirectSession;
using qorbench::Echo;
using qorbench::EchoCall;

struct Percentiles {
  double p50 = 0, p99 = 0;  // microseconds
};

Percentiles Summarise(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  Percentiles p;
  if (us.empty()) return p;
  p.p50 = us[us.size() / 2];
  p.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return p;
}

// ---- blocking-socket floor -------------------------------------------------------------------

bool WriteAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool SendFrame(int fd, const std::string& bytes) {
  const std::uint32_t length = htonl(static_cast<std::uint32_t>(bytes.size()));
  char header[4];
  std::memcpy(header, &length, 4);
  std::string frame(header, 4);
  frame += bytes;
  return WriteAll(fd, frame.data(), frame.size());
}

bool ReadFrame(int fd, std::string& bytes) {
  std::uint32_t length = 0;
  if (!ReadAll(fd, &length, 4)) return false;
  bytes.resize(ntohl(length));
  return ReadAll(fd, bytes.data(), bytes.size());
}

// A connected pair of blocking stream sockets over TCP loopback or a local socket.
bool ConnectedPair(bool tcp, int& client, int& server) {
  int listener = -1;
  std::string path;
  if (tcp) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return false;
    }
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
  } else {
    listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path = qorcore::filesupport::Dir::TempDir().Path() + "/qor-bench-" + std::to_string(getpid()) + ".sock";
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 1) != 0) {
      return false;
    }
    client = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
  }
  server = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  if (!path.empty()) ::unlink(path.c_str());
  if (tcp) {
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  return server >= 0;
}

// The echo side answers each frame with a frame of the response's size.
Percentiles BlockingPingPong(bool tcp, int count, const std::string& request, const std::string& response) {
  int client = -1, server = -1;
  if (!ConnectedPair(tcp, client, server)) {
    std::fprintf(stderr, "socket setup failed\n");
    std::exit(1);
  }
  std::thread echo([server, response] {
    std::string in;
    while (ReadFrame(server, in)) {
      if (!SendFrame(server, response)) break;
    }
  });
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  std::string in;
  for (int i = 0; i < count + count / 10; ++i) {
    const auto start = Clock::now();
    SendFrame(client, request);
    ReadFrame(client, in);
    const double t = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (i >= count / 10) us.push_back(t);  // the first tenth warms up
  }
  ::shutdown(client, SHUT_RDWR);
  echo.join();
  ::close(client);
  ::close(server);
  return Summarise(us);
}

// ---- RPC round trips -------------------------------------------------------------------------

// ---- the library's own share: a transport that delivers synchronously on the sending thread ----


// CPU cost of one request round trip through both endpoints, on one thread.
Percentiles MeasureDirect(int count) {
  auto server = std::make_shared<DirectServer>();
  auto serverEnd = std::make_shared<DirectSession>();
  auto clientEnd = std::make_shared<DirectSession>();
  serverEnd->mPeer = clientEnd;
  clientEnd->mPeer = serverEnd;
  qormarshal::RPCServer rpcServer(server, u"BenchServer");
  clientEnd->mServerDelivery = server->mOnMessage;
  qormarshal::RPCClient client(clientEnd, u"BenchClient");
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  int answered = 0;
  const qormarshal::ResultCallback onResult = [&](const JSONValue&, std::int64_t) { ++answered; };
  for (int i = 0; i < count + count / 10; ++i) {
    const auto start = Clock::now();
    client.SendRequest(EchoCall(i), onResult, {});
    const double t = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (i >= count / 10) us.push_back(t);
  }
  if (answered != count + count / 10) {
    std::fprintf(stderr, "direct round trips went unanswered\n");
    std::exit(1);
  }
  return Summarise(us);
}

struct RPCFigures {
  Percentiles roundTrip;
  double requestsPerSecond = 0;
};

RPCFigures MeasureRPC(bool tcp, int count) {
  auto transport = qortransport::SocketTransport::Create(1);  // more I/O threads only add hand-offs here
  std::shared_ptr<qortransport::Server> listener;
  std::shared_ptr<qortransport::Session> session;
  std::string path;
  if (tcp) {
    listener = transport->ServerStart(0, true);
    if (listener) session = transport->ClientStart("127.0.0.1", listener->GetPort());
  } else {
    path = qorcore::filesupport::Dir::TempDir().Path() + "/qor-bench-rpc-" + std::to_string(getpid()) + ".sock";
    listener = transport->LocalServerStart(path);
    if (listener) session = transport->LocalClientStart(path);
  }
  if (!listener || !session) {
    std::fprintf(stderr, "transport setup failed\n");
    std::exit(1);
  }
  RPCFigures figures;
  {
    qormarshal::RPCServer server(listener, u"BenchServer");
    qormarshal::RPCClient client(session, u"BenchClient");

    // Round trip: one request at a time; the caller blocks until its result callback has run.
    std::vector<double> us = qorbench::TimeRoundTrips(client, count);
    figures.roundTrip = Summarise(us);

    // Throughput: 128 in flight; each result sends the next request until the time is up.
    constexpr int kInFlight = 128;
    const auto duration = std::chrono::seconds(2);
    std::atomic<long long> done{0};
    std::atomic<int> outstanding{0};
    std::atomic<bool> running{true};
    std::function<void(const JSONValue&, std::int64_t)> next;
    next = [&](const JSONValue&, std::int64_t) {
      done.fetch_add(1);
      if (running.load()) {
        client.SendRequest(EchoCall(1), next, {});
      } else if (outstanding.fetch_sub(1) == 1) {
        outstanding.notify_all();
      }
    };
    outstanding = kInFlight;
    const auto start = Clock::now();
    for (int i = 0; i < kInFlight; ++i) client.SendRequest(EchoCall(1), next, {});
    std::this_thread::sleep_for(duration);
    running = false;
    const long long total = done.load();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.requestsPerSecond = static_cast<double>(total) / seconds;
    for (int left = outstanding.load(); left > 0; left = outstanding.load()) outstanding.wait(left);
  }
  session->Close();
  listener->Stop();
  if (!path.empty()) ::unlink(path.c_str());
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  qormarshal::RegisterRequestHandler("bench.echo", &Echo);

  // Same sizes on the wire as one RPC round trip: the request text + NUL, the response text + NUL.
  auto sample = EchoCall(1);
  qorcore::serialization::AddToObject(sample, "id", std::any(static_cast<long long>(1000000)), false);
  const std::string request = std::string(qorcore::serialization::GetJSONUTF8String(sample, false).c_str()) + '\0';
  const std::string response = std::string("{\"id\":1000000,\"result\":1}") + '\0';

  std::printf("round trips per measurement: %d (after %d warm-up)\n", count, count / 10);
  std::printf("%-13s %12s %12s %12s %12s %8s %14s\n", "transport", "socket p50", "socket p99", "rpc p50", "rpc p99",
              "ratio", "rpc req/s@128");
  for (bool tcp : {true, false}) {
    const Percentiles floor = BlockingPingPong(tcp, count, request, response);
    const RPCFigures rpc = MeasureRPC(tcp, count);
    std::printf("%-13s %10.1fus %10.1fus %10.1fus %10.1fus %8.2f %14.0f\n", tcp ? "tcp loopback" : "local socket",
                floor.p50, floor.p99, rpc.roundTrip.p50, rpc.roundTrip.p99, rpc.roundTrip.p50 / floor.p50,
                rpc.requestsPerSecond);
  }
  const Percentiles direct = MeasureDirect(count);
  std::printf("endpoints alone (no transport, one thread): p50 %.1fus p99 %.1fus per round trip\n", direct.p50,
              direct.p99);
  qormarshal::MessageRegistrar::TerminateInstance();
  return 0;
}
