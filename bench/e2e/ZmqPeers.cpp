// A ZeroMQ server and client for the comparison row, carrying the same JSON text as the raw peers
// (one request or answer per ZeroMQ message, the message's own size in place of the 4-byte
// length) and answering it with the same top-level scan. One round trip in flight and the 1 MiB
// echo go through REQ/REP; pipelined requests through DEALER/ROUTER, the ROUTER on one thread.
// Both contexts run --io-threads I/O threads, as the library's transports do.
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Peers.h"

namespace e2e {

namespace {

bool Fail(const char* what) {
  std::fprintf(stderr, "ZeroMQ client: %s failed: %s\n", what, zmq_strerror(zmq_errno()));
  return false;
}

// Closes at once when its owner goes: nothing queued is worth waiting for.
class Socket {
 public:
  Socket(void* context, int type) : mSocket(zmq_socket(context, type)) {
    if (mSocket == nullptr) return;
    const int zero = 0;
    zmq_setsockopt(mSocket, ZMQ_LINGER, &zero, sizeof(zero));
  }
  ~Socket() {
    if (mSocket != nullptr) zmq_close(mSocket);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void* Get() const { return mSocket; }

 private:
  void* mSocket;
};

class Message {
 public:
  Message() { zmq_msg_init(&mMessage); }
  ~Message() { zmq_msg_close(&mMessage); }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  zmq_msg_t* Get() { return &mMessage; }
  std::string_view View() {
    return std::string_view(static_cast<const char*>(zmq_msg_data(&mMessage)), zmq_msg_size(&mMessage));
  }
  bool More() { return zmq_msg_more(&mMessage) != 0; }

 private:
  zmq_msg_t mMessage;
};

// Blocking receive; a signal does not end it.
bool Receive(Message& m, void* socket, int flags = 0) {
  for (;;) {
    if (zmq_msg_recv(m.Get(), socket, flags) >= 0) return true;
    if (zmq_errno() != EINTR) return false;
  }
}

bool Send(void* socket, std::string_view bytes, int flags = 0) {
  for (;;) {
    if (zmq_send(socket, bytes.data(), bytes.size(), flags) >= 0) return true;
    if (zmq_errno() != EINTR) return false;
  }
}

// The REP socket listens beside the ROUTER: a port of its own, or the ROUTER's path with a suffix.
std::string Endpoint(const Address& a, bool rep) {
  if (a.transport == Transport::kTcp) return "tcp://127.0.0.1:" + std::to_string(rep ? a.secondPort : a.port);
  return "ipc://" + a.path + (rep ? ".rep" : "");
}

std::string ListenEndpoint(const Address& a, bool rep) {
  return a.transport == Transport::kTcp ? std::string("tcp://127.0.0.1:*") : Endpoint(a, rep);
}

std::uint16_t BoundPort(void* socket) {
  char endpoint[256] = {};
  std::size_t size = sizeof(endpoint) - 1;
  if (zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &size) != 0) return 0;
  const char* colon = std::strrchr(endpoint, ':');
  return colon == nullptr ? 0 : static_cast<std::uint16_t>(std::atoi(colon + 1));
}

// The answer the raw server gives, without its frame. Unreadable text is answered too: a REP
// socket must send before it may receive again.
std::string Answer(std::string_view message) {
  const Scanned m = Scan(message);
  if (!m.ok || !m.hasId) return "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null}";
  return AnswerRequest(m);
}

// Until the context is shut down (every blocking call then fails with ETERM).
void ServeRep(void* socket) {
  Message request;
  while (Receive(request, socket)) {
    while (request.More()) {
      if (!Receive(request, socket)) return;
    }
    if (!Send(socket, Answer(request.View()))) return;
  }
}

// Answers are written in place into one buffer, as the raw server's are: nothing is allocated
// per message once it has grown.
void ServeRouter(void* socket) {
  Message identity, body;
  std::string out;
  while (Receive(identity, socket)) {
    if (!identity.More()) continue;
    do {
      if (!Receive(body, socket)) return;
    } while (body.More());
    const Scanned m = Scan(body.View());
    std::string_view answer;
    std::string unreadable;
    if (m.ok && m.hasId) {
      out.clear();
      AppendAnswerFrame(out, m);
      answer = std::string_view(out).substr(4, out.size() - 5);  // without the length and the NUL
    } else {
      unreadable = Answer(body.View());
      answer = unreadable;
    }
    if (zmq_msg_send(identity.Get(), socket, ZMQ_SNDMORE) < 0 || !Send(socket, answer)) return;
  }
}

// The client side's context, shared by every socket of the process.
void* ClientContext(int ioThreads) {
  struct Holder {
    void* context;
    ~Holder() { zmq_ctx_term(context); }
  };
  static Holder holder{[ioThreads] {
    void* context = zmq_ctx_new();
    zmq_ctx_set(context, ZMQ_IO_THREADS, ioThreads);
    return context;
  }()};
  return holder.context;
}

struct AddText {
  char text[96];
  std::string_view Of(long long id) {
    const int n = std::snprintf(text, sizeof(text), "{\"id\":%lld,\"method\":\"Add\",\"params\":[1,2]}", id);
    return std::string_view(text, static_cast<std::size_t>(n));
  }
};

bool Latency(void* context, const Address& a, const Counts& c, Figures& out) {
  Socket req(context, ZMQ_REQ);
  if (req.Get() == nullptr || zmq_connect(req.Get(), Endpoint(a, true).c_str()) != 0) return Fail("connect");
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(c.rounds));
  Message reply;
  AddText add;
  long long id = 2;
  const int warm = c.rounds / 10;
  Clock::time_point measuredStart;
  for (int i = 0; i < c.rounds + warm; ++i) {
    if (i == warm) {
      c.Measured(true);
      measuredStart = Clock::now();
    }
    const std::string_view text = add.Of(id++);
    const auto start = Clock::now();
    if (!Send(req.Get(), text) || !Receive(reply, req.Get())) {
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

// `inFlight` requests outstanding on one DEALER; each answer sends the next.
bool PipelineOn(void* dealer, const Counts& c, Clock::time_point end, long long& done) {
  AddText add;
  long long id = 2;
  for (int i = 0; i < c.inFlight; ++i) {
    if (!Send(dealer, add.Of(id++))) return false;
  }
  long long outstanding = c.inFlight;
  bool sending = true;
  Message reply;
  while (outstanding > 0) {
    if (!Receive(reply, dealer)) return false;
    if (sending && Clock::now() >= end) sending = false;
    if (sending) {
      ++done;
      if (!Send(dealer, add.Of(id++))) return false;
    } else {
      --outstanding;
    }
  }
  return true;
}

bool Pipelined(void* context, const Address& a, const Counts& c, int connections, double& rate) {
  std::vector<std::unique_ptr<Socket>> dealers;
  for (int i = 0; i < connections; ++i) {
    dealers.push_back(std::make_unique<Socket>(context, ZMQ_DEALER));
    if (dealers.back()->Get() == nullptr || zmq_connect(dealers.back()->Get(), Endpoint(a, false).c_str()) != 0) {
      return Fail("connect");
    }
  }
  // A socket may move to another thread: the thread's start orders its use after the creation.
  auto pipeline = [&](int i, Clock::time_point end, long long& done) {
    return PipelineOn(dealers[static_cast<std::size_t>(i)]->Get(), c, end, done);
  };
  return PipelineThreads(connections, c, pipeline, rate) || Fail("pipelined calls");
}

bool Big(void* context, const Address& a, const Counts& c, double& mbps) {
  Socket req(context, ZMQ_REQ);
  if (req.Get() == nullptr || zmq_connect(req.Get(), Endpoint(a, true).c_str()) != 0) return Fail("connect");
  const std::string payload = BigText(c.bigBytes);
  const int warm = std::max(1, c.bigRounds / 10);
  long long id = 2;
  Message reply;
  Clock::time_point start;
  for (int i = 0; i < c.bigRounds + warm; ++i) {
    if (i == warm) start = Clock::now();
    std::string text = "{\"id\":" + std::to_string(id++) + ",\"method\":\"Echo\",\"params\":[\"";
    text += payload;
    text += "\"]}";
    if (!Send(req.Get(), text) || !Receive(reply, req.Get())) return Fail("1 MiB echo");
    if (reply.View().size() < payload.size()) return Fail("1 MiB echo (short reply)");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  mbps = static_cast<double>(c.bigRounds) * c.bigBytes / seconds / 1e6;
  return true;
}

}  // namespace

bool RunZmqServer(const Address& where, const Counts& counts, const std::function<void(const Address&)>& ready,
                  const std::function<void()>& serveUntil) {
  void* context = zmq_ctx_new();
  if (context == nullptr) return false;
  zmq_ctx_set(context, ZMQ_IO_THREADS, counts.ioThreads);
  void* router = zmq_socket(context, ZMQ_ROUTER);
  void* rep = zmq_socket(context, ZMQ_REP);
  const int zero = 0;
  bool ok = router != nullptr && rep != nullptr;
  for (void* s : {router, rep}) {
    if (s != nullptr) zmq_setsockopt(s, ZMQ_LINGER, &zero, sizeof(zero));
  }
  ok = ok && zmq_bind(router, ListenEndpoint(where, false).c_str()) == 0 &&
       zmq_bind(rep, ListenEndpoint(where, true).c_str()) == 0;
  if (!ok) {
    std::fprintf(stderr, "ZeroMQ server: cannot listen: %s\n", zmq_strerror(zmq_errno()));
    for (void* s : {router, rep}) {
      if (s != nullptr) zmq_close(s);
    }
    zmq_ctx_term(context);
    return false;
  }
  Address bound = where;
  if (where.transport == Transport::kTcp) {
    bound.port = BoundPort(router);
    bound.secondPort = BoundPort(rep);
  }
  // Each socket is used by one thread only, and closed by it.
  std::thread routerThread([router] {
    ServeRouter(router);
    zmq_close(router);
  });
  std::thread repThread([rep] {
    ServeRep(rep);
    zmq_close(rep);
  });
  ready(bound);
  serveUntil();
  zmq_ctx_shutdown(context);
  routerThread.join();
  repThread.join();
  zmq_ctx_term(context);
  if (where.transport == Transport::kLocal) {
    ::unlink(where.path.c_str());
    ::unlink((where.path + ".rep").c_str());
  }
  return true;
}

bool MeasureZmq(const Address& server, const Counts& counts, Figures& out) {
  const Counts& c = counts;
  void* context = ClientContext(c.ioThreads);
  // Extended responses, pushes and idle sessions have no counterpart here.
  return (!c.Wants(Figure_kLatency) || Latency(context, server, c, out)) &&
         (!c.Wants(Figure_kBig) || Big(context, server, c, out.bigMBps)) &&
         (!c.Wants(Figure_kPipelinedOne) || Pipelined(context, server, c, 1, out.pipelinedOne)) &&
         (!c.Wants(Figure_kPipelinedMany) || Pipelined(context, server, c, c.connections, out.pipelinedMany));
}

}  // namespace e2e
