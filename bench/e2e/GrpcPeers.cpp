// A gRPC server and client for the comparison row: the callback API on the server; on the client
// the synchronous stub for one round trip in flight and the 1 MiB echo (a bytes field), and the
// callback API for pipelined calls, each answer's callback starting the next call. Each pipelined
// connection is a channel of its own (a channel-local subchannel pool: one TCP connection each).
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Peers.h"
#include "e2e_bench.grpc.pb.h"

namespace e2e {

namespace {

std::string Target(const Address& a) {
  return a.transport == Transport::kTcp ? "127.0.0.1:" + std::to_string(a.port) : "unix:" + a.path;
}

// Always returns false, so a caller can report a step and give up in one return statement; with
// the default OK status only the step's name is printed.
bool Fail(const char* what, const grpc::Status& status = grpc::Status::OK) {
  std::fprintf(stderr, "gRPC client: %s failed%s%s\n", what, status.ok() ? "" : ": ",
               status.error_message().c_str());
  return false;
}

// Both methods fill the reply and finish the context's default reactor before they return, so no
// reactor has to be created or freed here and nothing is kept between calls.
class Service final : public e2ebench::Bench::CallbackService {
  grpc::ServerUnaryReactor* Add(grpc::CallbackServerContext* context, const e2ebench::AddRequest* request,
                                e2ebench::AddReply* reply) override {
    reply->set_sum(request->a() + request->b());
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  grpc::ServerUnaryReactor* Echo(grpc::CallbackServerContext* context, const e2ebench::Text* request,
                                 e2ebench::Text* reply) override {
    reply->set_text(request->text());
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

std::shared_ptr<grpc::Channel> Channel(const Address& a) {
  grpc::ChannelArguments args;
  // -1 lifts the limit; gRPC's default cap of 4 MiB on received messages would otherwise bound
  // bigBytes.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(Target(a), grpc::InsecureChannelCredentials(), args);
}

// One blocking call at a time. The first tenth warms up and is left out: 1000 rounds make 1100
// calls, of which the last 1000 are timed.
bool Latency(const Address& a, const Counts& c, Figures& out) {
  auto stub = e2ebench::Bench::NewStub(Channel(a));
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(c.rounds));
  e2ebench::AddRequest request;
  request.set_a(1);
  request.set_b(2);
  e2ebench::AddReply reply;
  const int warm = c.rounds / 10;
  Clock::time_point measuredStart;
  for (int i = 0; i < c.rounds + warm; ++i) {
    if (i == warm) measuredStart = Clock::now();
    const auto start = Clock::now();
    // A client context cannot be reused, so each call builds its own, and that cost counts as part
    // of the round trip.
    grpc::ClientContext context;
    const grpc::Status status = stub->Add(&context, request, &reply);
    if (!status.ok() || reply.sum() != 3) return Fail("round trip", status);
    const double t = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (i >= warm) us.push_back(t);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - measuredStart).count();
  AddRoundTrips(us, seconds, out);
  return true;
}

// `inFlight` calls outstanding on one channel; each completion starts the next from its callback.
class Pipeline {
 public:
  // Sends nothing yet: the channel connects when Start issues the first calls. mEnd is the moment
  // after which answers are no longer counted.
  Pipeline(const Address& a, int inFlight, Clock::time_point end)
      : mStub(e2ebench::Bench::NewStub(Channel(a))), mSlots(static_cast<std::size_t>(inFlight)), mEnd(end) {
    mRequest.set_a(1);
    mRequest.set_b(2);
  }

  void Start() {
    // Set to the full number before the first call goes out: callbacks run on gRPC's threads while
    // this loop is still issuing, and a count raised step by step could touch zero too early.
    mOutstanding = static_cast<int>(mSlots.size());
    for (std::size_t i = 0; i < mSlots.size(); ++i) Issue(i);
  }

  // False when a call failed or the calls did not drain within `seconds`.
  bool Wait(double seconds) {
    // A false result may leave calls running. Their callbacks still use this object, so it must
    // not be destroyed then.
    std::unique_lock<std::mutex> lock(mMutex);
    const bool drained =
        mDrained.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return mOutstanding == 0; });
    return drained && !mFailed;
  }

  // Counts the answers that arrived before mEnd while the pipeline was still sending; those that
  // come in during the drain are left out.
  long long Done() const { return mDone.load(); }

 private:
  // What one call writes to until its callback runs. The addresses must hold still that long,
  // which they do because mSlots gets its size in the constructor and is not resized.
  struct Slot {
    std::unique_ptr<grpc::ClientContext> context;
    e2ebench::AddReply reply;
  };

  // Each slot is a chain of calls: the callback either counts the answer and issues the same slot
  // again, or retires the slot by lowering mOutstanding once.
  void Issue(std::size_t i) {
    Slot& slot = mSlots[i];
    // A context serves one call; the previous one is finished by now.
    slot.context = std::make_unique<grpc::ClientContext>();
    mStub->async()->Add(slot.context.get(), &mRequest, &slot.reply, [this, i](grpc::Status status) {
      if (!status.ok()) {
        // mFailed is set under the mutex because Wait reads it there. This lock ends with the
        // block, before the same non-recursive mutex is taken again below.
        std::lock_guard<std::mutex> lock(mMutex);
        mFailed = true;
        mSending = false;
      }
      // Relaxed order is enough, as neither atomic guards other data: a slot that sees mSending
      // change late merely makes one more call.
      if (mSending.load(std::memory_order_relaxed) && Clock::now() < mEnd) {
        mDone.fetch_add(1, std::memory_order_relaxed);
        Issue(i);
        return;
      }
      mSending = false;
      std::lock_guard<std::mutex> lock(mMutex);
      // Notified with the mutex held, so Wait cannot return, and its caller cannot destroy the
      // pipeline, before the notification is done.
      if (--mOutstanding == 0) mDrained.notify_all();
    });
  }

  std::unique_ptr<e2ebench::Bench::Stub> mStub;
  e2ebench::AddRequest mRequest;  // read only while calls are outstanding
  std::vector<Slot> mSlots;
  Clock::time_point mEnd;
  std::atomic<bool> mSending{true};
  std::atomic<long long> mDone{0};
  std::mutex mMutex;
  std::condition_variable mDrained;
  // Slots whose chain has not ended yet; guarded by mMutex once calls are out.
  int mOutstanding = 0;
  bool mFailed = false;
};

// All connections share one end time. The rate divides by the planned duration, not by the time
// until the last call drained, because late answers are not counted.
bool Pipelined(const Address& a, const Counts& c, int connections, double& rate) {
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.seconds));
  std::vector<std::unique_ptr<Pipeline>> pipelines;
  for (int i = 0; i < connections; ++i) pipelines.push_back(std::make_unique<Pipeline>(a, c.inFlight, end));
  for (auto& p : pipelines) p->Start();
  long long total = 0;
  bool ok = true;
  for (auto& p : pipelines) {
    // Wait stands first so that every pipeline is waited for even after one has failed. The extra
    // 60 seconds are for calls still in flight at the end.
    ok = p->Wait(c.seconds + 60) && ok;
    total += p->Done();
  }
  if (!ok) {
    // Calls may still be outstanding and would complete into freed objects: left to the process.
    for (auto& p : pipelines) static_cast<void>(p.release());
    return Fail("pipelined calls");
  }
  rate = static_cast<double>(total) / std::chrono::duration<double>(end - start).count();
  return true;
}

bool Big(const Address& a, const Counts& c, double& mbps) {
  auto stub = e2ebench::Bench::NewStub(Channel(a));
  e2ebench::Text request;
  std::string& payload = *request.mutable_text();
  payload = BigText(c.bigBytes);
  // At least one warm-up round, so that setting up the connection stays out of the timing even
  // with fewer than ten rounds.
  const int warm = std::max(1, c.bigRounds / 10);
  e2ebench::Text reply;
  Clock::time_point start;
  for (int i = 0; i < c.bigRounds + warm; ++i) {
    if (i == warm) start = Clock::now();
    grpc::ClientContext context;
    const grpc::Status status = stub->Echo(&context, request, &reply);
    if (!status.ok()) return Fail("1 MiB echo", status);
    if (reply.text().size() != payload.size()) return Fail("1 MiB echo (short reply)");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Counts the payload in one direction only: 100 rounds of 1,048,576 bytes in 0.5 s give about
  // 209.7 MB/s.
  mbps = static_cast<double>(c.bigRounds) * c.bigBytes / seconds / 1e6;
  return true;
}

}  // namespace

// Blocks for the server's whole life: it binds, passes the bound address to ready, and serves on
// gRPC's own threads until serveUntil returns.
bool RunGrpcServer(const Address& where, const Counts&, const std::function<void(const Address&)>& ready,
                   const std::function<void()>& serveUntil) {
  // Declared before the server and so destroyed after it: the builder takes only a pointer to the
  // service.
  Service service;
  grpc::ServerBuilder builder;
  int port = 0;
  const std::string listen = where.transport == Transport::kTcp ? std::string("127.0.0.1:0") : "unix:" + where.path;
  if (where.transport == Transport::kLocal) ::unlink(where.path.c_str());
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // port stays 0 when the address could not be bound.
  if (server == nullptr || port == 0) {
    std::fprintf(stderr, "gRPC server: cannot listen on %s\n", listen.c_str());
    return false;
  }
  Address bound = where;
  if (where.transport == Transport::kTcp) bound.port = static_cast<std::uint16_t>(port);
  ready(bound);
  serveUntil();
  // Calls still running get one second to finish before they are cancelled; Wait then returns once
  // the shutdown is complete.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server->Wait();
  if (where.transport == Transport::kLocal) ::unlink(where.path.c_str());
  return true;
}

// A figure that is not wanted counts as a success. The first failure ends the chain, leaving the
// later figures unmeasured.
bool MeasureGrpc(const Address& server, const Counts& counts, Figures& out) {
  const Counts& c = counts;
  // Extended responses, pushes and idle sessions have no counterpart here.
  return (!c.Wants(Figure_kLatency) || Latency(server, c, out)) &&
         (!c.Wants(Figure_kBig) || Big(server, c, out.bigMBps)) &&
         (!c.Wants(Figure_kPipelinedOne) || Pipelined(server, c, 1, out.pipelinedOne)) &&
         (!c.Wants(Figure_kPipelinedMany) || Pipelined(server, c, c.connections, out.pipelinedMany));
}

}  // namespace e2e
