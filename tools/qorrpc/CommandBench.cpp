// qorrpc bench: requests kept in flight on one or more connections; throughput and latency.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "Qorrpc.h"
#include "qormarshal/RPCClient.h"
#include "qortransport/SocketTransport.h"

namespace qorrpc {

namespace json = qorcore::serialization;

namespace {

constexpr const char* kBenchHelp =
    "usage: qorrpc bench ADDRESS [options]\n"
    "\n"
    "Sends --requests requests over --connections connections, keeping --in-flight of them\n"
    "outstanding on each, and reports throughput, latency percentiles (p50, p90, p99, max) and\n"
    "a latency histogram. A progress line runs while it works when standard error is a terminal.\n"
    "Latency is measured from the send to the result callback.\n"
    "\n"
    "options:\n"
    "  --requests N      requests in all (default 10000, at most 10000000)\n"
    "  --in-flight K     outstanding requests per connection (default 16)\n"
    "  --connections C   connections (default 1, at most 256)\n"
    "  --method NAME     method to call (default add)\n"
    "  --params JSON     its \"params\" array (default [1,2])\n"
    "  --timeout D       give up after D in all (default 60s; 0: never)\n"
    "  --json            one JSON object with the figures instead of the report\n"
    "  --name NAME       endpoint name in the traffic log (default qorrpc-bench)\n"
    "\n"
    "exit status: 0 all answered, 1 some answered with an error, 2 bad arguments,\n"
    "3 connection failed, 4 timeout, 130 interrupted.\n";

// Histogram bucket upper bounds in microseconds (1-2-5 steps); the last bucket is open.
constexpr double kBucketsUs[] = {10,    20,    50,     100,    200,    500,     1000,    2000,    5000,   10000,
                                 20000, 50000, 100000, 200000, 500000, 1000000, 2000000, 5000000, 1e300};

struct BenchState {
  long long total = 0;
  std::atomic<long long> issued{0};
  std::atomic<long long> completed{0};
  std::atomic<long long> errors{0};
  std::atomic<bool> stopping{false};
  std::vector<std::int64_t> latencyNs;  // one slot per completion, written once each
  std::atomic<std::size_t> nextSlot{0};
  std::mutex errorMutex;
  std::string firstError;  // guarded by errorMutex
  std::string method;
  json::grammar::array params;
};

void Record(BenchState& s, Clock::time_point start) {
  const std::size_t slot = s.nextSlot.fetch_add(1);
  if (slot < s.latencyNs.size()) {
    s.latencyNs[slot] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  }
  if (s.completed.fetch_add(1) + 1 >= s.total) Waiter::Instance().Wake();
}

void Issue(const std::shared_ptr<BenchState>& s, qormarshal::RPCClient* client) {
  if (s->stopping.load() || s->issued.fetch_add(1) >= s->total) return;
  const Clock::time_point start = Clock::now();
  // A fresh call object each time: the client writes the new id into it.
  const json::JSONValue call = json::BuildCall(qorcore::UTF8String(s->method.c_str()), s->params);
  client->SendRequest(
      call,
      [s, client, start](const json::JSONValue&, std::int64_t) {
        if (s->stopping.load()) return;
        Record(*s, start);
        Issue(s, client);
      },
      [s, client, start](int code, const qorcore::UTF16String& message, std::int64_t) {
        if (s->stopping.load()) return;  // failed by the teardown, not by the server
        s->errors.fetch_add(1);
        {
          std::lock_guard<std::mutex> lock(s->errorMutex);
          if (s->firstError.empty()) s->firstError = DescribeError(code, message);
        }
        Record(*s, start);
        Issue(s, client);
      });
}

double Ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

std::string FormatMs(double ms) {
  char buf[32];
  if (ms < 1) {
    std::snprintf(buf, sizeof buf, "%.3f ms", ms);
  } else if (ms < 100) {
    std::snprintf(buf, sizeof buf, "%.2f ms", ms);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f ms", ms);
  }
  return buf;
}

std::string FormatBound(double us) {
  char buf[32];
  if (us < 1000) {
    std::snprintf(buf, sizeof buf, "%gus", us);
  } else if (us < 1e6) {
    std::snprintf(buf, sizeof buf, "%gms", us / 1000);
  } else {
    std::snprintf(buf, sizeof buf, "%gs", us / 1e6);
  }
  return buf;
}

std::int64_t PercentileNs(const std::vector<std::int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

}  // namespace

int RunBench(const std::vector<std::string>& words) {
  Args args;
  std::string error;
  if (!args.Parse(words,
                  {{"requests", true}, {"in-flight", true}, {"connections", true}, {"method", true},
                   {"params", true}, {"timeout", true}, {"json", false}, {"name", true}},
                  error)) {
    return Fail(kExitUsage, error + " (see qorrpc bench --help)");
  }
  if (args.Has("help")) {
    std::fputs(kBenchHelp, stdout);
    return kExitOK;
  }
  if (args.Positional().size() != 1) return Fail(kExitUsage, "bench needs exactly one ADDRESS (see qorrpc bench --help)");
  Address address;
  if (!ParseAddress(args.Positional()[0], address, error)) return Fail(kExitUsage, error);
  long long requests = 10000, inFlight = 16, connections = 1;
  if (auto v = args.Get("requests"); v && !ParseInteger(*v, 1, 10000000, requests)) {
    return Fail(kExitUsage, "bad --requests '" + *v + "': 1 to 10000000");
  }
  if (auto v = args.Get("in-flight"); v && !ParseInteger(*v, 1, 10000, inFlight)) {
    return Fail(kExitUsage, "bad --in-flight '" + *v + "': 1 to 10000");
  }
  if (auto v = args.Get("connections"); v && !ParseInteger(*v, 1, 256, connections)) {
    return Fail(kExitUsage, "bad --connections '" + *v + "': 1 to 256");
  }
  std::int64_t timeoutMs = 60000;
  if (auto v = args.Get("timeout"); v && !ParseDurationMs(*v, timeoutMs)) {
    return Fail(kExitUsage, "bad --timeout '" + *v + "': expected 500ms, 2s, 1.5, 1m");
  }
  auto state = std::make_shared<BenchState>();
  state->total = requests;
  state->method = args.Get("method").value_or("add");
  if (auto p = args.Get("params")) {
    json::JSONValue v;
    try {
      v = json::JSONParse(p->data(), p->size());
    } catch (const std::exception& e) {
      return Fail(kExitUsage, "bad JSON in --params: " + std::string(e.what()));
    }
    const auto* array = std::any_cast<json::grammar::array>(v.get());
    if (!array) return Fail(kExitUsage, "--params must be a JSON array, e.g. '[1,2]'");
    state->params = *array;
  } else {
    state->params = {json::MakeJSONValue(1LL), json::MakeJSONValue(2LL)};
  }
  const std::string name = args.Get("name").value_or("qorrpc-bench");
  const bool asJSON = args.Has("json");
  const bool progress = !asJSON && IsTerminal(2);
  InstallClientAssertHandler(false);
  state->latencyNs.assign(static_cast<std::size_t>(requests), 0);

  auto transport = qortransport::SocketTransport::Create(0);
  std::vector<Connection> conns(static_cast<std::size_t>(connections));
  for (auto& c : conns) {
    if (const int rc = Connect(address, name, c, transport); rc != kExitOK) return rc;
  }

  const Clock::time_point start = Clock::now();
  for (auto& c : conns) {
    for (long long k = 0; k < inFlight; ++k) Issue(state, c.client.get());
  }
  // timeoutMs 0: no deadline (a century away).
  const Clock::time_point deadline =
      start + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 100LL * 365 * 86400 * 1000);
  bool finished = false;
  while (true) {
    const Clock::time_point slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(200));
    finished = Waiter::Instance().WaitUntil(slice, [&] { return state->completed.load() >= requests; });
    if (finished || StopSignals::Requested() || Clock::now() >= deadline) break;
    if (std::all_of(conns.begin(), conns.end(), [](const Connection& c) { return c.IsDisconnected(); })) break;
    if (progress) {
      const double secs = std::chrono::duration<double>(Clock::now() - start).count();
      const long long done = state->completed.load();
      std::fprintf(stderr, "\r  %lld/%lld requests  %.0f/s  %lld errors   ", done, requests,
                   secs > 0 ? static_cast<double>(done) / secs : 0.0, state->errors.load());
      std::fflush(stderr);
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (progress) std::fprintf(stderr, "\r%70s\r", "");
  state->stopping.store(true);
  const bool disconnected =
      std::all_of(conns.begin(), conns.end(), [](const Connection& c) { return c.IsDisconnected(); });
  conns.clear();  // fails what is still pending; Issue sends nothing more

  const long long completed = std::min(state->completed.load(), requests);
  std::vector<std::int64_t> lat(state->latencyNs.begin(),
                                state->latencyNs.begin() + static_cast<std::ptrdiff_t>(completed));
  std::sort(lat.begin(), lat.end());
  const double throughput = elapsed > 0 ? static_cast<double>(completed) / elapsed : 0;
  std::vector<long long> buckets(std::size(kBucketsUs), 0);
  for (const std::int64_t ns : lat) {
    const double us = static_cast<double>(ns) / 1000.0;
    std::size_t b = 0;
    while (us >= kBucketsUs[b] && b + 1 < std::size(kBucketsUs)) ++b;
    ++buckets[b];
  }
  double mean = 0;
  for (const std::int64_t ns : lat) mean += Ms(ns);
  if (!lat.empty()) mean /= static_cast<double>(lat.size());
  const long long errors = state->errors.load();

  if (asJSON) {
    auto num = [](double v) { return json::MakeJSONValue(v); };
    auto integer = [](long long v) { return json::MakeJSONValue(v); };
    json::grammar::object latency;
    latency["min"] = num(lat.empty() ? 0 : Ms(lat.front()));
    latency["mean"] = num(mean);
    latency["p50"] = num(Ms(PercentileNs(lat, 0.50)));
    latency["p90"] = num(Ms(PercentileNs(lat, 0.90)));
    latency["p99"] = num(Ms(PercentileNs(lat, 0.99)));
    latency["max"] = num(lat.empty() ? 0 : Ms(lat.back()));
    json::grammar::array histogram;
    for (std::size_t b = 0; b < buckets.size(); ++b) {
      json::grammar::object o;
      o["upToMs"] = b + 1 < buckets.size() ? num(kBucketsUs[b] / 1000.0) : json::MakeJSONValue(json::NullType());
      o["count"] = integer(buckets[b]);
      histogram.push_back(json::MakeJSONValue(std::move(o)));
    }
    json::grammar::object o;
    o["method"] = json::MakeJSONValue(qorcore::UTF8String(state->method.c_str()));
    o["requests"] = integer(requests);
    o["completed"] = integer(completed);
    o["errors"] = integer(errors);
    o["connections"] = integer(connections);
    o["inFlight"] = integer(inFlight);
    o["elapsedSeconds"] = num(elapsed);
    o["throughput"] = num(throughput);
    o["latencyMs"] = json::MakeJSONValue(std::move(latency));
    o["histogram"] = json::MakeJSONValue(std::move(histogram));
    std::lock_guard<std::mutex> lock(state->errorMutex);
    if (!state->firstError.empty()) o["firstError"] = json::MakeJSONValue(qorcore::UTF8String(state->firstError.c_str()));
    std::printf("%s\n", JSONText(json::MakeJSONValue(std::move(o)), false).c_str());
  } else {
    std::printf("bench %s  %s %s\n", address.text.c_str(), Printable(state->method).c_str(),
                JSONText(json::MakeJSONValue(state->params), false).c_str());
    std::printf("  requests    %lld of %lld answered, %lld errors; %lld connection(s) x %lld in flight\n", completed,
                requests, errors, connections, inFlight);
    std::printf("  elapsed     %.3f s\n", elapsed);
    std::printf("  throughput  %.0f requests/s\n", throughput);
    if (!lat.empty()) {
      std::printf("  latency     p50 %s   p90 %s   p99 %s   max %s\n", FormatMs(Ms(PercentileNs(lat, 0.50))).c_str(),
                  FormatMs(Ms(PercentileNs(lat, 0.90))).c_str(), FormatMs(Ms(PercentileNs(lat, 0.99))).c_str(),
                  FormatMs(Ms(lat.back())).c_str());
      std::size_t first = 0, last = buckets.size() - 1;
      while (buckets[first] == 0) ++first;
      while (buckets[last] == 0) --last;
      const long long peak = *std::max_element(buckets.begin(), buckets.end());
      std::printf("\n  latency histogram\n");
      for (std::size_t b = first; b <= last; ++b) {
        const std::string lo = b == 0 ? "0" : FormatBound(kBucketsUs[b - 1]);
        const std::string hi = b + 1 < buckets.size() ? FormatBound(kBucketsUs[b]) : "...";
        const int width = static_cast<int>(std::lround(40.0 * static_cast<double>(buckets[b]) / static_cast<double>(peak)));
        std::printf("  %7s - %-7s |%-40s| %lld\n", lo.c_str(), hi.c_str(), std::string(static_cast<std::size_t>(width), '#').c_str(),
                    buckets[b]);
      }
    }
  }
  std::fflush(stdout);
  std::lock_guard<std::mutex> lock(state->errorMutex);
  if (!state->firstError.empty()) std::fprintf(stderr, "qorrpc: first error: %s\n", state->firstError.c_str());
  if (StopSignals::Requested() && !finished) return Fail(kExitInterrupted, "interrupted");
  if (!finished && disconnected) return Fail(kExitConnection, "the server closed the connection(s)");
  if (!finished) return Fail(kExitTimeout, "timed out after " + FormatDuration(timeoutMs));
  return errors ? kExitErrorReply : kExitOK;
}

}  // namespace qorrpc
