// Cost of building and sending one reply: envelope (2 keys), JSON write, hand-off to the session.
// The session accepts and drops every message, so the figures are the library's own work.
#include <benchmark/benchmark.h>

#include "qorcore/serialization/JSON.h"
#include "qormarshal/Pusher.h"
#include "qormarshal/Responder.h"
#include "qortransport/Transport.h"

namespace {

using qorcore::serialization::JSONValue;
using qorcore::serialization::MakeJSONValue;
namespace grammar = qorcore::serialization::grammar;

class NullSession : public qortransport::Session {
 public:
  qorcore::utility::Guid RegisterMessageReceivedCallback(const qortransport::MessageReceivedCallback&) override {
    return {};
  }
  qorcore::utility::Guid RegisterSessionClosedCallback(const qortransport::SessionCallback&) override { return {}; }
  void UnregisterCallback(const qorcore::utility::Guid&) override {}
  std::uint64_t GetSessionID() const override { return 1; }
  qortransport::TransportError Send(const std::shared_ptr<qorcore::allocator::RecycledMemory>& message,
                                    const qortransport::SendCompletion&) override {
    benchmark::DoNotOptimize(message->Data());
    return refuse ? qortransport::TransportError_kDisconnected : qortransport::TransportError_kSuccess;
  }
  void ReportSendFailure() override {}
  bool IsDisconnected() const override { return refuse; }
  std::shared_ptr<qortransport::Transporter> GetTransporter() const override { return nullptr; }
  std::string GetSpec() const override { return "null"; }
  void Close() override {}
  bool refuse = false;
};

JSONValue SmallObject() {
  auto v = std::make_shared<std::any>(std::in_place_type<grammar::object>);
  qorcore::serialization::AddToObject(v, "value", MakeJSONValue(42LL), false);
  return v;
}

// One request answered with a small object: Responder construction, state check, envelope,
// write, send, destruction.
void BM_ResponderSendGeneralResult(benchmark::State& state) {
  auto session = std::make_shared<NullSession>();
  JSONValue result = SmallObject();
  std::int64_t id = 0;
  for (auto _ : state) {
    qormarshal::Responder r(session, ++id, u"Bench", 1, nullptr);
    r.SendGeneralResult(result);
    benchmark::DoNotOptimize(r.DidSendResponse());
  }
}
BENCHMARK(BM_ResponderSendGeneralResult);

// The error reply, with "originalRequest" made from a received buffer.
void BM_ResponderSendError(benchmark::State& state) {
  auto session = std::make_shared<NullSession>();
  const std::string text = R"({"id":7,"method":"Add","params":[1,2]})";
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(text.begin(), text.end());
  buffer->push_back(0);
  for (auto _ : state) {
    qormarshal::Responder r(session, 7, u"Bench", 1, buffer);
    r.SendError(-10002, "Unknown request");
  }
}
BENCHMARK(BM_ResponderSendError);

// An extended response through a long-lived Pusher; the refused variant is the failure path.
void BM_PusherSendResponseExGeneral(benchmark::State& state) {
  auto session = std::make_shared<NullSession>();
  session->refuse = state.range(0) != 0;
  qormarshal::Pusher pusher(session, u"Bench", 1);
  JSONValue result = SmallObject();
  for (auto _ : state) benchmark::DoNotOptimize(pusher.SendResponseExGeneral(9, result));
}
BENCHMARK(BM_PusherSendResponseExGeneral)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
