// Cost of serving one call in process, without a transport: the session's Send drops the block.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchFixture.h"
#include "DispatchMessage.h"
#include "qorcore/serialization/JSON.h"
#include "qormarshal/FunctionHandlers.h"
#include "qormarshal/MessageRegistrar.h"
#include "qortransport/Transport.h"

namespace {

namespace json = qorcore::serialization;
using qormarshal::Responder;

using qorbench::Received;

json::JSONValue Parse(const qorcore::ByteBuffer& buffer) {
  return json::JSONParse(reinterpret_cast<const char*>(buffer->data()), buffer->size() - 1, buffer->capacity());
}

struct Fixture {
  Fixture() {
    qormarshal::RegisterRequestHandler("Add", [](Responder& r, int a, int b) {
      r.SendGeneralResult(json::MakeJSONValue(static_cast<long long>(a) + b));
    });
    qormarshal::RegisterNotificationHandler("Tick", [](int) {});
    qormarshal::RegisterRequestHandler("AddQuiet", [](Responder& r, int a, int b) {
      benchmark::DoNotOptimize(a + b);
      r.Cancel();
    });
  }
  std::shared_ptr<qortransport::Session> session = [] {
    auto dropping = std::make_shared<qorbench::DirectSession>();
    dropping->mSwallow = true;  // each reply is dropped as it is sent
    return dropping;
  }();
  qorcore::UTF16String name = u"bench";
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// The whole road of one request: parse, look-up, convert, call, reply written and sent.
void BM_AddRequest(benchmark::State& state) {
  Fixture& f = Shared();
  const auto buffer = Received(R"({"id":7,"method":"Add","params":[1,2]})");
  for (auto _ : state) {
    const json::JSONValue message = Parse(buffer);
    benchmark::DoNotOptimize(qormarshal::DispatchRequest(f.session, f.name, 1, buffer, message));
  }
}
BENCHMARK(BM_AddRequest);

// The dispatch alone, on a message parsed once.
void BM_AddRequestPreParsed(benchmark::State& state) {
  Fixture& f = Shared();
  const auto buffer = Received(R"({"id":7,"method":"Add","params":[1,2]})");
  const json::JSONValue message = Parse(buffer);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qormarshal::DispatchRequest(f.session, f.name, 1, buffer, message));
  }
}
BENCHMARK(BM_AddRequestPreParsed);

// The dispatcher's own share: keys, look-up, log check, Responder, conversions and call, on a
// message parsed once, with a handler that converts but writes no reply.
void BM_DispatchOnly(benchmark::State& state) {
  Fixture& f = Shared();
  const auto buffer = Received(R"({"id":7,"method":"AddQuiet","params":[1,2]})");
  const json::JSONValue message = Parse(buffer);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qormarshal::DispatchRequest(f.session, f.name, 1, buffer, message));
  }
}
BENCHMARK(BM_DispatchOnly);

// Parsing alone, for comparison.
void BM_ParseOnly(benchmark::State& state) {
  const auto buffer = Received(R"({"id":7,"method":"Add","params":[1,2]})");
  for (auto _ : state) benchmark::DoNotOptimize(Parse(buffer));
}
BENCHMARK(BM_ParseOnly);

// Failure path: no handler, so an error reply carrying the original request.
void BM_UnknownRequest(benchmark::State& state) {
  Fixture& f = Shared();
  const auto buffer = Received(R"({"id":7,"method":"Missing","params":[1,2]})");
  for (auto _ : state) {
    const json::JSONValue message = Parse(buffer);
    benchmark::DoNotOptimize(qormarshal::DispatchRequest(f.session, f.name, 1, buffer, message));
  }
}
BENCHMARK(BM_UnknownRequest);

// A notification: nothing is written back.
void BM_Notification(benchmark::State& state) {
  Fixture& f = Shared();
  const auto buffer = Received(R"({"method":"Tick","params":[1]})");
  for (auto _ : state) {
    const json::JSONValue message = Parse(buffer);
    benchmark::DoNotOptimize(qormarshal::DispatchNotification(f.session, f.name, 1, buffer, message));
  }
}
BENCHMARK(BM_Notification);

// Several threads dispatching through the one registry at once.
void BM_AddRequestThreaded(benchmark::State& state) {
  Fixture& f = Shared();
  const auto buffer = Received(R"({"id":7,"method":"Add","params":[1,2]})");
  for (auto _ : state) {
    const json::JSONValue message = Parse(buffer);
    benchmark::DoNotOptimize(qormarshal::DispatchRequest(f.session, f.name, 1, buffer, message));
  }
}
BENCHMARK(BM_AddRequestThreaded)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
