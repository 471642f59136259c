// A blocking client and a blocking thread-per-connection server speaking the wire format
// directly: a buffered read takes whatever the socket holds, every complete frame in it is
// answered, and the answers leave in one write, written in place (no allocation per message).
// Nothing is parsed beyond the top-level keys. The pipelined client keeps its window full from a
// writer thread (every free slot in one send) while a reader thread takes the answers; the polling
// pair (server "rawpoll" and MeasureRawPolling) spins on non-blocking reads and never sleeps: the
// floor for one call.
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "Peers.h"

namespace e2e {

namespace {

// Answers and sends frames over blocking sockets with no library in between. On the server an
// acceptor thread gives each connection a detached thread of its own, which reads, answers the
// buffered frames into one string and writes it out; no state is shared between connections. On
// the client each figure opens its own Connection, builds requests with a rising id, and reads the
// replies through that connection's FrameReader. Each message carries a closing NUL that counts in
// the frame length, so it has to be appended before framing. MeasureRaw stops at the first figure
// that fails.
constexpr std::size_t kFlushBytes = 64 * 1024;

void AppendNul(std::string& s) { s.push_back('\0'); }

std::string Frame(std::string_view message) {
  std::string out;
  AppendFrame(out, message);
  return out;
}

// Answers one message into `out`; long answers are flushed as they grow. False: the peer is gone.
bool Handle(int fd, std::string_view message, std::string& out) {
  const Scanned m = Scan(message);
  if (!m.ok) return true;  // dropped without an answer, as the library's server does
  auto emit = [&](std::string text) {
    AppendNul(text);
    AppendFrame(out, text);
    if (out.size() < kFlushBytes) return true;
    const bool ok = WriteAll(fd, out.data(), out.size());
    out.clear();
    return ok;
  };
  if (m.hasId) {
    AppendAnswerFrame(out, m);
    if (out.size() < kFlushBytes) return true;
    const bool ok = WriteAll(fd, out.data(), out.size());
    out.clear();
    return ok;
  }
  if (m.hasXid) {
    const auto v = IntegerElements(m.params);
    const long long count = v.empty() ? 0 : v[0];
    const std::string xid = std::to_string(m.xid);
    if (m.method == "Stream") {
      for (long long i = 0; i < count; ++i) {
        if (!emit("{\"result\":" + std::to_string(i) + ",\"xid\":" + xid + "}")) return false;
      }
    } else if (m.method == "PushMany") {
      for (long long i = 0; i < count; ++i) {
        if (!emit("{\"method\":\"Tick\",\"params\":[" + std::to_string(i) + "],\"push\":true}")) return false;
      }
    }
  }
  return true;
}

struct ConnectionArg {
  int fd;
  bool polling;
};

void* ServeConnection(void* arg) {
  const ConnectionArg a = *static_cast<ConnectionArg*>(arg);
  delete static_cast<ConnectionArg*>(arg);
  const int fd = a.fd;
  FrameReader reader(fd, kMaxFrame);
  std::string out;
  out.reserve(64 * 1024);
  std::string_view message;
  bool open = true;
  while (open && (a.polling ? reader.FillPolling() : reader.Fill())) {
    while (open && reader.TryNext(message)) open = Handle(fd, message, out);
    if (reader.Failed()) break;
    if (!out.empty()) {
      open = open && WriteAll(fd, out.data(), out.size());
      out.clear();
      if (out.capacity() > (4u << 20)) std::string().swap(out);
    }
  }
  ::close(fd);
  return nullptr;
}

}  // namespace

bool RunRawServer(const Address& where, const std::function<void(const Address&)>& ready,
                  const std::function<void()>& serveUntil, bool polling) {
  Address bound;
  const int listener = ListenSocket(where, bound);
  if (listener < 0) return false;
  std::atomic<bool> stopping{false};
  std::thread acceptor([&] {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    while (!stopping.load()) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping.load()) break;
        continue;
      }
      pthread_t thread;
      auto* arg = new ConnectionArg{fd, polling};
      if (pthread_create(&thread, &attr, &ServeConnection, arg) != 0) {
        delete arg;
        ::close(fd);
      }
    }
    pthread_attr_destroy(&attr);
  });
  ready(bound);
  serveUntil();
  stopping = true;
  ::shutdown(listener, SHUT_RDWR);
  acceptor.join();
  ::close(listener);
  if (where.transport == Transport::kLocal) ::unlink(where.path.c_str());
  // Connection threads still blocked in recv end with the process.
  return true;
}

// ---- the raw client -------------------------------------------------------------------------

namespace {

struct Connection {
  int fd = -1;
  std::unique_ptr<FrameReader> reader;
  long long nextId = 2;

  explicit Connection(const Address& a) : fd(ConnectSocket(a)) {
    if (fd >= 0) reader = std::make_unique<FrameReader>(fd, kMaxFrame);
  }
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void AppendAdd(std::string& out) {
    char text[96];
    // snprintf's count leaves out the NUL, hence the + 1: id 2 gives 38 characters, 39 message
    // bytes and a 43-byte frame.
    const int n = std::snprintf(text, sizeof(text), "{\"id\":%lld,\"method\":\"Add\",\"params\":[1,2]}", nextId++);
    AppendFrame(out, std::string_view(text, static_cast<std::size_t>(n) + 1));  // with the NUL
  }
};

bool Fail(const char* what) {
  std::fprintf(stderr, "raw client: %s failed\n", what);
  return false;
}

bool Latency(const Address& a, const Counts& c, Figures& out, bool polling) {
  Connection conn(a);
  if (conn.fd < 0) return Fail("connect");
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(c.rounds));
  std::string frame;
  std::string_view reply;
  const int warm = c.rounds / 10;
  Clock::time_point measuredStart;
  for (int i = 0; i < c.rounds + warm; ++i) {
    if (i == warm) {
      c.Measured(true);
      measuredStart = Clock::now();
    }
    frame.clear();
    conn.AppendAdd(frame);
    const auto start = Clock::now();
    if (!WriteAll(conn.fd, frame.data(), frame.size()) ||
        !(polling ? conn.reader->NextPolling(reply) : conn.reader->Next(reply))) {
      return Fail("round trip");
    }
    const double t = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (i >= warm) us.push_back(t);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - measuredStart).count();
  c.Measured(false);
  AddRoundTrips(us, seconds, out);
  return true;
}

// One connection, `inFlight` requests outstanding: this thread writes every free slot of the
// window in one send as soon as answers free it, a reader thread takes the answers as they come.
bool PipelineOn(Connection& conn, const Counts& c, Clock::time_point end, long long& done) {
  constexpr long long kStop = 1LL << 62;  // in `sent`: the writer has stopped
  std::atomic<long long> answered{0};     // -1: the reader failed
  std::atomic<long long> sent{0};
  std::thread reader([&] {
    long long seen = 0;
    std::string_view reply;
    for (;;) {
      long long s = sent.load(std::memory_order_acquire);
      while ((s & ~kStop) == seen && !(s & kStop)) {
        sent.wait(s, std::memory_order_acquire);
        s = sent.load(std::memory_order_acquire);
      }
      if ((s & ~kStop) == seen) break;  // stopped, and every answer is in
      if (!conn.reader->Fill()) break;
      long long n = 0;
      while (conn.reader->TryNext(reply)) ++n;
      if (conn.reader->Failed()) break;
      seen += n;
      answered.store(seen, std::memory_order_release);
      answered.notify_one();
    }
    if ((sent.load() & ~kStop) != seen) {
      answered.store(-1, std::memory_order_release);
      answered.notify_one();
    }
  });
  std::string out;
  out.reserve(static_cast<std::size_t>(c.inFlight) * 64);
  long long written = 0;
  bool ok = true;
  for (;;) {
    const long long a = answered.load(std::memory_order_acquire);
    if (a < 0) {
      ok = false;
      break;
    }
    if (Clock::now() >= end) {
      done += a;
      break;
    }
    const long long free = c.inFlight - (written - a);
    if (free <= 0) {
      answered.wait(a, std::memory_order_acquire);
      continue;
    }
    out.clear();
    for (long long i = 0; i < free; ++i) conn.AppendAdd(out);
    if (!WriteAll(conn.fd, out.data(), out.size())) {
      ok = false;
      break;
    }
    written += free;
    sent.store(written, std::memory_order_release);
    sent.notify_one();
  }
  sent.store(written | kStop, std::memory_order_release);
  sent.notify_one();
  if (!ok) ::shutdown(conn.fd, SHUT_RDWR);  // the reader may wait for answers that never come
  reader.join();
  return ok && answered.load() >= 0;
}

bool Pipelined(const Address& a, const Counts& c, int connections, double& rate) {
  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < connections; ++i) {
    conns.push_back(std::make_unique<Connection>(a));
    if (conns.back()->fd < 0) return Fail("connect");
  }
  // Each thread works on its own Connection, so none of them needs a lock.
  auto pipeline = [&](int i, Clock::time_point end, long long& done) {
    return PipelineOn(*conns[static_cast<std::size_t>(i)], c, end, done);
  };
  return PipelineThreads(connections, c, pipeline, rate) || Fail("pipelined calls");
}

bool Stream(const Address& a, const Counts& c, const char* method, double& rate) {
  Connection conn(a);
  if (conn.fd < 0) return Fail("connect");
  char text[96];
  const int n = std::snprintf(text, sizeof(text), "{\"method\":\"%s\",\"params\":[%d],\"xid\":%lld}", method, c.stream,
                              conn.nextId++);
  const std::string frame = Frame(std::string_view(text, static_cast<std::size_t>(n) + 1));
  const auto start = Clock::now();
  if (!WriteAll(conn.fd, frame.data(), frame.size())) return Fail(method);
  std::string_view message;
  for (int i = 0; i < c.stream; ++i) {
    // Checks only that a message came and starts like a JSON object; neither the xid nor the order
    // is compared.
    if (!conn.reader->Next(message) || message.empty() || message[0] != '{') return Fail(method);
  }
  rate = c.stream / std::chrono::duration<double>(Clock::now() - start).count();
  return true;
}

bool Big(const Address& a, const Counts& c, double& mbps) {
  Connection conn(a);
  if (conn.fd < 0) return Fail("connect");
  const std::string payload = BigText(c.bigBytes);
  const int warm = std::max(1, c.bigRounds / 10);
  std::string frame;
  std::string_view reply;
  Clock::time_point start;
  for (int i = 0; i < c.bigRounds + warm; ++i) {
    if (i == warm) start = Clock::now();
    std::string text = "{\"id\":" + std::to_string(conn.nextId++) + ",\"method\":\"Echo\",\"params\":[\"";
    // Goes in unescaped, which holds only because BigText yields nothing but letters and digits.
    text += payload;
    text += "\"]}";
    AppendNul(text);
    frame.clear();
    AppendFrame(frame, text);
    if (!WriteAll(conn.fd, frame.data(), frame.size()) || !conn.reader->Next(reply)) return Fail("1 MiB echo");
    if (reply.size() < payload.size()) return Fail("1 MiB echo (short reply)");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  mbps = static_cast<double>(c.bigRounds) * c.bigBytes / seconds / 1e6;
  return true;
}

bool Idle(const Address& a, const Counts& c, ServerProbe& probe, Figures& out) {
  const long long before = probe.ResidentBytes();
  std::vector<std::unique_ptr<Connection>> conns;
  std::string frame;
  std::string_view reply;
  for (int i = 0; i < c.idleSessions; ++i) {
    conns.push_back(std::make_unique<Connection>(a));
    Connection& conn = *conns.back();
    frame.clear();
    conn.AppendAdd(frame);
    if (conn.fd < 0 || !WriteAll(conn.fd, frame.data(), frame.size()) || !conn.reader->Next(reply)) {
      return Fail("idle session");
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const long long after = probe.ResidentBytes();
  if (before < 0 || after < 0) return Fail("server memory probe");
  out.bytesPerIdleSession = static_cast<double>(after - before) / c.idleSessions;
  out.idleServerCpuShare = IdleCpuShare(probe);
  return true;
}

}  // namespace

bool MeasureRaw(const Address& server, const Counts& counts, ServerProbe& probe, Figures& out) {
  // The same order as the library's client, so that both meet the server in the same state.
  const Counts& c = counts;
  return (!c.Wants(Figure_kLatency) || Latency(server, c, out, false)) &&
         (!c.Wants(Figure_kExtended) || Stream(server, c, "Stream", out.extendedPerSecond)) &&
         (!c.Wants(Figure_kPushes) || Stream(server, c, "PushMany", out.pushesPerSecond)) &&
         (!c.Wants(Figure_kBig) || Big(server, c, out.bigMBps)) &&
         (!c.Wants(Figure_kPipelinedOne) || Pipelined(server, c, 1, out.pipelinedOne)) &&
         (!c.Wants(Figure_kPipelinedMany) || Pipelined(server, c, c.connections, out.pipelinedMany)) &&
         (!c.Wants(Figure_kIdle) || Idle(server, c, probe, out));
}

bool MeasureRawPolling(const Address& server, const Counts& counts, Figures& out) {
  // One call at a time is what polling is for; the other figures are the blocking pair's.
  return !counts.Wants(Figure_kLatency) || Latency(server, counts, out, true);
}

}  // namespace e2e
