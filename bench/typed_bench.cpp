// Typed calls against the callback API on the same method (add two doubles), each side alone, over
// a connection that delivers synchronously on the calling thread (only the endpoints' work counts):
//   server: one received request through RPCServer to its reply written and sent (Serve against
//           RegisterRequestHandler with a Responder);
//   client: one request sent and its response received and read as a double (Call + get against
//           SendRequest + BuildCall + a result callback with JSONConvert);
//   push:   one push received by the client and handed to its handler with its two doubles
//           (RPCClient::On against RegisterNotificationHandler).
// Prints nanoseconds (median of 5 blocks) and allocations (operator new and the core recycler)
// per request for every row. Instructions per request come from callgrind, one row at a time:
//   valgrind --tool=callgrind --instr-atstart=no typed_bench --row client.typed
// counts only the measured loop (divide the total by the iterations printed).
//
// Usage: typed_bench [--row NAME] [--iterations N]
#include <dlfcn.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "BenchFixture.h"
#include "RPCClientGremlin.h"
#include "qorcore/allocator/MemoryRecycler.h"
#include "qorcore/serialization/JSON.h"
#include "qorcore/serialization/JSONConvert.h"
#include "qormarshal/FunctionHandlers.h"
#include "qormarshal/RPCClient.h"
#include "qormarshal/RPCServer.h"
#include "qormarshal/Responder.h"
#include "qormarshal/Typed.h"

// Every allocation of the process is counted: the global operator new, and the core's recycler
// (interposed here; the real one is found behind this definition).
namespace {
std::atomic<std::uint64_t> gAllocations{0};
}

void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qorcore::allocator {
void* MemoryRecycler::Allocate(std::size_t size) {
  using Real = void* (*)(std::size_t);
  static const Real real =
      reinterpret_cast<Real>(dlsym(RTLD_NEXT, "_ZN7qorcore9allocator14MemoryRecycler8AllocateEm"));
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return real(size);
}
}  // namespace qorcore::allocator

namespace {

namespace json = qorcore::serialization;
using qorbench::DirectServer;
using qorbench::DirectSession;

inline constexpr qormarshal::Method<double(double, double)> TypedAdd{"bench.typed.add"};
inline constexpr qormarshal::Push<void(double, double)> TypedTick{"bench.typed.tick"};

// The request id every measured request gets (the counter is set before each send), so that one
// prepared response answers each.
constexpr std::int32_t kFixedCounter = 1000;
constexpr std::int64_t kFixedId = kFixedCounter + 1;

using qorbench::Received;

struct Ends {
  Ends() {
    qormarshal::RegisterRequestHandler("bench.untyped.add", [](qormarshal::Responder& r, double a, double b) {
      r.SendGeneralResult(json::MakeJSONValue(std::any(a + b)));
    });
    qormarshal::Serve(TypedAdd, [](double a, double b) { return a + b; });
    serverSession->mSwallow = true;
    server = std::make_unique<qormarshal::RPCServer>(transport, u"bench");
    clientSession->mSwallow = true;
    client = std::make_unique<qormarshal::RPCClient>(clientSession, u"bench");
    qormarshal::RegisterNotificationHandler("bench.untyped.tick", [this](double a, double b) { sink += a + b; });
    subscription = client->On(TypedTick, [this](double a, double b) { sink += a + b; });
  }
  std::shared_ptr<DirectServer> transport = std::make_shared<DirectServer>();
  std::shared_ptr<DirectSession> serverSession = std::make_shared<DirectSession>();
  std::shared_ptr<DirectSession> clientSession = std::make_shared<DirectSession>();
  std::unique_ptr<qormarshal::RPCServer> server;
  std::unique_ptr<qormarshal::RPCClient> client;
  qormarshal::Subscription subscription;
  const qorcore::ByteBuffer untypedRequest = Received(R"({"id":7,"method":"bench.untyped.add","params":[2.0,3.5]})");
  const qorcore::ByteBuffer typedRequest = Received(R"({"id":7,"method":"bench.typed.add","params":[2.0,3.5]})");
  const qorcore::ByteBuffer response = Received("{\"id\":" + std::to_string(kFixedId) + ",\"result\":5.5}");
  const qorcore::ByteBuffer untypedPush = Received(R"({"method":"bench.untyped.tick","params":[2.0,3.5],"push":true})");
  const qorcore::ByteBuffer typedPush = Received(R"({"method":"bench.typed.tick","params":[2.0,3.5],"push":true})");
  double sink = 0;
};

void ServerRow(Ends& e, const qorcore::ByteBuffer& request) {
  e.transport->mOnMessage(e.serverSession, request);
}

void ServerUntyped(Ends& e) { ServerRow(e, e.untypedRequest); }
void ServerTyped(Ends& e) { ServerRow(e, e.typedRequest); }

void Answer(Ends& e) { e.clientSession->mOnMessage(e.clientSession, e.response); }

void ClientUntyped(Ends& e) {
  qormarshal::TestOnlySetRequestCounter(kFixedCounter);
  json::grammar::array params;
  params.reserve(2);
  params.push_back(json::MakeJSONValue(std::any(2.0)));
  params.push_back(json::MakeJSONValue(std::any(3.5)));
  e.client->SendRequest(
      json::BuildCall("bench.untyped.add", std::move(params)),
      [&e](const json::JSONValue& result, std::int64_t) { e.sink += json::JSONConvert<double>::FromJSON(*result); },
      [](int, const qorcore::UTF16String&, std::int64_t) {});
  Answer(e);
}

void ClientTyped(Ends& e) {
  qormarshal::TestOnlySetRequestCounter(kFixedCounter);
  qormarshal::Reply<double> reply = e.client->Call(TypedAdd, 2.0, 3.5);
  Answer(e);
  e.sink += reply.get();
}

void PushUntyped(Ends& e) { e.clientSession->mOnMessage(e.clientSession, e.untypedPush); }
void PushTyped(Ends& e) { e.clientSession->mOnMessage(e.clientSession, e.typedPush); }

struct Row {
  const char* name;
  void (*run)(Ends&);
};
constexpr Row kRows[] = {
    {"server.untyped", &ServerUntyped},
    {"server.typed", &ServerTyped},
    {"client.untyped", &ClientUntyped},
    {"client.typed", &ClientTyped},
    {"push.untyped", &PushUntyped},
    {"push.typed", &PushTyped},
};

}  // namespace

int main(int argc, char** argv) {
  const char* only = nullptr;
  long iterations = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--row") == 0) only = argv[i + 1];
    if (std::strcmp(argv[i], "--iterations") == 0) iterations = std::atol(argv[i + 1]);
  }
  Ends ends;
  for (const Row& row : kRows) {
    if (only && std::strcmp(only, row.name) != 0) continue;
    for (long i = 0; i < 1000; ++i) row.run(ends);  // warm: caches, recycler, first lookups
    if (only) {
      // Counted by callgrind alone (run with --instr-atstart=no).
      CALLGRIND_START_INSTRUMENTATION;
      for (long i = 0; i < iterations; ++i) row.run(ends);
      CALLGRIND_STOP_INSTRUMENTATION;
      std::printf("%s: %ld iterations instrumented\n", row.name, iterations);
      continue;
    }
    std::vector<double> blocks;
    std::uint64_t allocations = 0;
    for (int block = 0; block < 5; ++block) {
      const std::uint64_t before = gAllocations.load();
      const auto start = std::chrono::steady_clock::now();
      for (long i = 0; i < iterations; ++i) row.run(ends);
      const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
      allocations = gAllocations.load() - before;
      blocks.push_back(ns / static_cast<double>(iterations));
    }
    std::sort(blocks.begin(), blocks.end());
    std::printf("%-16s %8.0f ns/request  %6.2f allocations/request\n", row.name, blocks[2],
                static_cast<double>(allocations) / static_cast<double>(iterations));
  }
  std::printf("%s", ends.sink < 0 ? "(negative sum)\n" : "");  // keeps the results read
  return 0;
}
