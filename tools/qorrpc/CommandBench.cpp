// qorrpc bench: requests kept in flight, or sent at a held rate, on one or more connections;
// throughput, latency and the errors it got.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <thread>

#include "Qorrpc.h"
#include "qormarshal/RPCChannel.h"
#include "qormarshal/RPCClient.h"
#include "qortransport/SocketTransport.h"

namespace qorrpc {

namespace json = qorcore::serialization;

namespace {

// Puts load on one server, or on a channel of several targets, and prints what it measured.
// RunBench checks the options, opens the connections and may warm them up; then requests start
// either through Issue, where an answer sends the next, or on a schedule from RunBench's own loop.
// Both ways go through Send, whose callbacks pass each counted outcome to Record, which updates
// the shared BenchState and wakes the loop through Waiter. The loop ends on completion, a signal,
// the deadline or a lost connection. Sending and counting are switched off before the connections
// are dropped, and only then are the figures copied, sorted and printed.
constexpr const char* kBenchHelp =
    "usage: qorrpc bench ADDRESS [options]\n"
    "       qorrpc bench --target ADDRESS [--target ADDRESS...] [options]\n"
    "\n"
    "Sends requests over --connections connections and reports throughput, latency\n"
    "percentiles (p50, p90, p95, p99, p99.9, max), a latency histogram and the error codes it got (a count\n"
    "for each). Latency is that of the requests answered with a result: failed requests are\n"
    "counted, not timed. A progress line runs while it works when standard error is a terminal.\n"
    "It stops when a connection is lost (exit status 3), reporting what it measured.\n"
    "\n"
    "With --target (repeated) it sends over a channel to every target instead: requests wait\n"
    "for a ready target, a lost connection fails only what was in flight on it (-10001, counted\n"
    "with the other errors) and the run goes on over the others; --in-flight counts per target,\n"
    "and the report shows how many requests each endpoint was sent.\n"
    "\n"
    "Modes:\n"
    "  closed loop (default)  --in-flight requests outstanding on each connection; each answer\n"
    "                         sends the next. Latency is from the send to the answer.\n"
    "  rate (--rate R)        R requests per second in all, sent on schedule whatever the\n"
    "                         answers; latency is from the scheduled send time, so a server that\n"
    "                         falls behind shows it. The report tells the rate that was held.\n"
    "Each runs for --requests requests or for --duration, whichever ends first.\n"
    "\n"
    "options:\n"
    "  --requests N      requests in all (default 10000 without --duration; at most 10000000)\n"
    "  --duration D      send for D (5s, 1m), then wait for the answers still due\n"
    "  --rate R          requests per second in all (1 to 10000000)\n"
    "  --in-flight K     outstanding requests per connection (default 16; with --rate, the\n"
    "                    most that may be outstanding, default 10000)\n"
    "  --connections C   connections (default 1, at most 256)\n"
    "  --method NAME     method to call (default add)\n"
    "  --params JSON     its \"params\" array (default [1,2]); @FILE or @- (standard input)\n"
    "  --request-timeout D  each request's deadline (500ms, 2s): one not answered by then\n"
    "                    fails with -10005 and counts as an error (default: none)\n"
    "  --warmup N        send N requests first, closed loop, and leave them out of the figures\n"
    "  --timeout D       bounds the whole command (default 60s, or --duration + 60s; 0: none)\n"
    "  --connect-timeout D  bounds each connect (default 5s; never past --timeout)\n"
    "  --format F        text (the default), json (one object, as --json) or csv (a header line\n"
    "                    and one line of figures, for a spreadsheet or a series of runs)\n"
    "  --target ADDRESS  a server of the channel (repeat it; no positional ADDRESS then)\n"
    "  --policy P        with --target: round-robin (default), pick-first or least-pending\n"
    "  --retry           with --target: the requests are safe to repeat on another target\n"
    "  --json            one JSON object with the figures instead of the report\n"
    "  --name NAME       endpoint name in the traffic log (default qorrpc-bench)\n"
    QORRPC_CLIENT_TLS_HELP
    "\n"
    "exit status: 0 all answered, 1 some answered with an error, 2 bad arguments,\n"
    "3 connection failed or lost, 4 timeout, 130 interrupted, 143 terminated.\n";

// Histogram bucket upper bounds in microseconds (1-2-5 steps); the last bucket is open.
constexpr double kBucketsUs[] = {10,    20,    50,     100,    200,    500,     1000,    2000,    5000,   10000,
                                 20000, 50000, 100000, 200000, 500000, 1000000, 2000000, 5000000, 1e300};
// Latency samples kept; past this a uniform sample of them (reservoir), so memory stays bounded.
constexpr std::size_t kMaxSamples = 2000000;

// Shared by RunBench's loop and the request callbacks, which hold it by shared_ptr, so a callback
// that runs during teardown still finds it. The warm-up has an instance of its own. The loop reads
// the atomics without the lock. The settings (total, method, params, requestTimeout, retry) are
// written before the first send and only read afterwards, so they need no lock.
struct BenchState {
  long long total = 0;                       // requests to send; 0: no limit (duration mode)
  // Raised before the request is sent, so completed never passes it. The run is over when issuing
  // is false and completed has caught up.
  std::atomic<long long> issued{0};
  std::atomic<long long> completed{0};       // answered, with a result or an error
  std::atomic<bool> issuing{true};           // false: send nothing more
  std::atomic<bool> stopping{false};         // teardown: answers are no longer counted
  std::mutex mutex;
  std::vector<std::int64_t> latencyNs;       // guarded by mutex: successful requests only
  long long succeeded = 0;                   // guarded by mutex
  std::map<int, long long> errorCodes;       // guarded by mutex
  std::string firstError;                    // guarded by mutex
  // State of the xorshift steps in Record. It must not be zero: shifts and xors of zero give zero
  // again, and the same slot would be drawn each time.
  std::uint64_t random = 0x9e3779b97f4a7c15ULL;  // guarded by mutex
  std::string method;
  json::grammar::array params;
  std::chrono::milliseconds requestTimeout{0};  // zero: no deadline of the bench's own
  bool retry = false;  // --retry: safe to repeat on another target
};

// Counts one answered request. A null errorCode means a result, and only then is the latency kept.
// The sample or error is stored before completed rises, so a loop that sees the last answer
// counted also finds its figures in place.
void Record(BenchState& s, Clock::time_point start, const int* errorCode, const std::string* error) {
  // Taken before the lock, so time spent waiting for other callbacks is not measured as latency.
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (errorCode) {
      ++s.errorCodes[*errorCode];
      // Only the first error's text is kept; later ones add to the count of their code.
      if (s.firstError.empty() && error) s.firstError = *error;
    } else {
      ++s.succeeded;
      // Until the cap is reached every sample is kept, so the percentiles of a smaller run are
      // exact.
      if (s.latencyNs.size() < kMaxSamples) {
        s.latencyNs.push_back(ns);
      } else {
        // Past the cap, three xorshift steps give the next random number without a call into a
        // library generator while the lock is held.
        s.random ^= s.random << 13;
        s.random ^= s.random >> 7;
        s.random ^= s.random << 17;
        // succeeded already includes this request, so the slot falls in 0 to succeeded - 1 and the
        // sample is kept with a chance of kMaxSamples / succeeded. At the 4000000th success that
        // is one in two, and it then replaces an older sample. This keeps the choice uniform over
        // the whole run.
        const auto slot = s.random % static_cast<std::uint64_t>(s.succeeded);
        if (slot < kMaxSamples) s.latencyNs[slot] = ns;
      }
    }
  }
  // Outside the lock and after the figures are stored; the loop may end the run as soon as it sees
  // this count.
  s.completed.fetch_add(1);
  Waiter::Instance().Wake();
}

// Sends one request; answered, it calls then (the closed loop sends the next from there).
void Send(const std::shared_ptr<BenchState>& s, ClientEnd* client, Clock::time_point start,
          const std::function<void()>& then) {
  // A fresh call object each time: the client writes the new id into it.
  const json::JSONValue call = json::BuildCall(qorcore::UTF8String(s->method.c_str()), s->params);
  // Read now and captured by value, so the error callback does not have to touch client.
  const bool channel = client->IsChannel();
  auto onResult = [s, start, then](const json::JSONValue&, std::int64_t) {
    // Once teardown has begun an answer is neither counted nor followed by another request.
    if (s->stopping.load()) return;
    Record(*s, start, nullptr, nullptr);
    if (then) then();
  };
  auto onError = [s, start, then, channel](int code, const qorcore::UTF16String& message, std::int64_t) {
    if (s->stopping.load()) return;  // failed by the teardown, not by the server
    // The connection ended: not an answer of the server (the main loop stops on the loss).
    // A channel goes on over its other targets: there it is one failed request.
    if (code == -10001 && !channel) return;
    const std::string text = DescribeError(code, message);
    Record(*s, start, &code, &text);
    // An error goes on just as a result does. Without this, each failure would take one request
    // out of the closed loop for good, or keep a place under the rate mode's cap occupied.
    if (then) then();
  };
  // Without --request-timeout the client's default deadline (QorMarshalDefaultDeadlineMs) holds.
  client->SendRequest(call, onResult, onError, s->retry, s->requestTimeout);
}

// The closed loop: one more request unless the run is over.
void Issue(const std::shared_ptr<BenchState>& s, ClientEnd* client) {
  // Looked at before a number is claimed, so that once sending has stopped issued no longer grows
  // and completed can catch up with it.
  if (!s->issuing.load()) return;
  // Callbacks of several connections can get here at once, so a number is claimed by
  // compare-and-swap, not by a plain increment that could run past total. With total 10 and issued
  // 9, two callers both read 9: one swaps in 10 and sends, the other fails, has n reloaded as 10
  // and returns.
  long long n = s->issued.load();
  do {
    if (s->total > 0 && n >= s->total) return;
  } while (!s->issued.compare_exchange_weak(n, n + 1));
  // The answer calls Issue again, so each first call starts a chain that keeps one request in
  // flight. The number of first calls is therefore the in-flight count.
  Send(s, client, Clock::now(), [s, client] { Issue(s, client); });
}

double Ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

// Fewer decimals as the value grows: 0.5 gives "0.500 ms", 12.5 gives "12.50 ms" and 250.4 gives
// "250 ms".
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

// Writes a bucket bound in the largest unit that keeps it at 1 or more: 500 gives "500us", 20000
// gives "20ms", 5000000 gives "5s". %g leaves out trailing zeros.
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

// Nearest-rank percentile; the samples must be in ascending order. With 10 samples, q 0.5 gives
// rank 5 and index 4, and q 0.99 gives ceil(9.9) = 10 and index 9. Rank 0 is caught before the
// subtraction, which would wrap around in an unsigned type. No samples give 0.
std::int64_t PercentileNs(const std::vector<std::int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// The positional ADDRESS, or the --target addresses with their --policy.
bool ReadBenchTargets(const Args& args, Address& address, std::vector<Address>& targets,
                      qormarshal::BalancePolicy& policy, std::string& error) {
  if (!ReadTargets(args, targets, error)) return false;
  if (targets.empty()) {
    // Options that would have no effect without a channel are refused, not silently ignored.
    if (args.Has("policy") || args.Has("retry")) {
      error = "--policy and --retry apply with --target (see qorrpc bench --help)";
      return false;
    }
    if (args.Positional().size() != 1) {
      error = "bench needs exactly one ADDRESS, or --target ADDRESS (see qorrpc bench --help)";
      return false;
    }
    return ParseAddress(args.Positional()[0], address, error);
  }
  if (!args.Positional().empty()) {
    error = "with --target, bench takes no ADDRESS '" + Printable(args.Positional()[0]) + "'";
    return false;
  }
  // With targets only the text of address is filled in, for the report's first line and the
  // messages about a lost connection.
  address.text = TargetsText(targets);
  const std::string p = args.Get("policy").value_or("round-robin");
  if (p == "round-robin") {
    policy = qormarshal::BalancePolicy_kRoundRobin;
  } else if (p == "pick-first") {
    policy = qormarshal::BalancePolicy_kPickFirst;
  } else if (p == "least-pending") {
    policy = qormarshal::BalancePolicy_kLeastPending;
  } else {
    error = "bad --policy '" + Printable(p) + "': round-robin, pick-first or least-pending";
    return false;
  }
  return true;
}

// How the requests spread over the channel's endpoints (attempts sent to each).
json::JSONValue EndpointsJSON(const std::vector<qormarshal::EndpointStatus>& endpoints) {
  json::grammar::array list;
  for (const auto& e : endpoints) {
    json::grammar::object o;
    o["target"] = json::MakeJSONValue(qorcore::UTF8String(e.target.c_str()));
    o["address"] = json::MakeJSONValue(qorcore::UTF8String(e.address.c_str()));
    o["state"] = json::MakeJSONValue(qorcore::UTF8String(qormarshal::ChannelStateName(e.state)));
    o["sent"] = json::MakeJSONValue(static_cast<long long>(e.sent));
    list.push_back(json::MakeJSONValue(std::move(o)));
  }
  return json::MakeJSONValue(std::move(list));
}

void PrintEndpoints(const std::vector<qormarshal::EndpointStatus>& endpoints) {
  std::uint64_t total = 0;
  for (const auto& e : endpoints) total += e.sent;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const auto& e = endpoints[i];
    std::printf("  %-11s %s  sent %llu (%.1f %%), %s\n", i == 0 ? "endpoints" : "", e.address.c_str(),
                static_cast<unsigned long long>(e.sent),
                total ? 100.0 * static_cast<double>(e.sent) / static_cast<double>(total) : 0.0,
                qormarshal::ChannelStateName(e.state));
  }
}

}  // namespace

// Returns the exit status. Options are checked before the transport is made, so bad arguments end
// the command without a connection. Once the measured run has begun, the figures are printed even
// if it was cut short, and the status then says why.
int RunBench(const std::vector<std::string>& words) {
  Args args;
  std::string error;
  if (!args.Parse(words,
                  WithTargetOption(WithTlsOptions({{"requests", true}, {"duration", true}, {"rate", true}, {"in-flight", true},
                                  {"connections", true}, {"method", true}, {"params", true}, {"timeout", true},
                                  {"connect-timeout", true}, {"json", false}, {"name", true},
                                  {"request-timeout", true}, {"warmup", true}, {"format", true},
                                  {"policy", true}, {"retry", false}},
                                 false)),
                  error)) {
    return Fail(kExitUsage, error + " (see qorrpc bench --help)");
  }
  if (args.Has("help")) {
    std::fputs(kBenchHelp, stdout);
    return kExitOK;
  }
  Address address;
  std::vector<Address> targets;
  qormarshal::BalancePolicy policy = qormarshal::BalancePolicy_kRoundRobin;
  if (!ReadBenchTargets(args, address, targets, policy, error)) return Fail(kExitUsage, error);
  std::int64_t durationMs = 0;
  if (auto v = args.Get("duration"); v && (!ParseDurationMs(*v, durationMs) || durationMs <= 0)) {
    return Fail(kExitUsage, "bad --duration '" + *v + "': expected 500ms, 5s, 1m (more than 0)");
  }
  // Zero means no limit by count: with --duration alone the clock ends the run. If both are given,
  // whichever comes first does.
  long long requests = durationMs > 0 ? 0 : 10000;
  if (auto v = args.Get("requests"); v && !ParseInteger(*v, 1, 10000000, requests)) {
    return Fail(kExitUsage, "bad --requests '" + *v + "': 1 to 10000000");
  }
  // Zero stands for the closed loop from here on; a given --rate is at least 1.
  long long rate = 0;
  if (auto v = args.Get("rate"); v && !ParseInteger(*v, 1, 10000000, rate)) {
    return Fail(kExitUsage, "bad --rate '" + *v + "': requests per second, 1 to 10000000");
  }
  // In the closed loop this number is the load itself, so its default is small. With --rate it is
  // only a cap on what may pile up, so its default is the largest value allowed.
  long long inFlight = rate > 0 ? 10000 : 16, connections = 1;
  if (auto v = args.Get("in-flight"); v && !ParseInteger(*v, 1, 10000, inFlight)) {
    return Fail(kExitUsage, "bad --in-flight '" + *v + "': 1 to 10000");
  }
  if (auto v = args.Get("connections"); v && !ParseInteger(*v, 1, 256, connections)) {
    return Fail(kExitUsage, "bad --connections '" + *v + "': 1 to 256");
  }
  // Tests whether the option was given, not its value: even --connections 1 is refused with
  // --target. connections therefore stays 1 for a channel, and the code below relies on a single
  // ClientEnd.
  if (!targets.empty() && args.Has("connections")) {
    return Fail(kExitUsage, "--connections applies without --target (a channel keeps one connection per target)");
  }
  // A channel's in-flight bound is per target: all of them under one channel.
  const long long perEnd = targets.empty() ? inFlight : inFlight * static_cast<long long>(targets.size());
  std::int64_t requestTimeoutMs = 0;
  if (auto v = args.Get("request-timeout"); v && (!ParseDurationMs(*v, requestTimeoutMs) || requestTimeoutMs <= 0)) {
    return Fail(kExitUsage, "bad --request-timeout '" + *v + "': expected 500ms, 2s, 1m (more than 0)");
  }
  long long warmup = 0;
  if (auto v = args.Get("warmup"); v && !ParseInteger(*v, 0, 10000000, warmup)) {
    return Fail(kExitUsage, "bad --warmup '" + *v + "': a number of requests, 0 to 10000000");
  }
  std::string format = args.Has("json") ? "json" : "text";
  if (auto v = args.Get("format")) {
    if (*v != "text" && *v != "json" && *v != "csv") {
      return Fail(kExitUsage, "bad --format '" + *v + "': text, json or csv");
    }
    // --json together with --format json is accepted, as the two agree.
    if (args.Has("json") && *v != "json") return Fail(kExitUsage, "--json is --format json: give one of them");
    format = *v;
  }
  // The default limit leaves a timed run a minute beyond its sending time for connecting, the
  // warm-up and the answers still due: --duration 5s gives 65000 ms.
  if (!ReadLimits(args, durationMs > 0 ? durationMs + 60000 : 60000, error)) return Fail(kExitUsage, error);
  if (!ReadTlsOptions(args, false, ClientTls(), error)) return Fail(kExitUsage, error);
  const CommandLimits& limits = CommandLimits::Instance();
  auto state = std::make_shared<BenchState>();
  state->total = requests;
  state->method = args.Get("method").value_or("add");
  if (auto p = args.Get("params")) {
    if (!ReadParamsOption(*p, state->params, error)) return Fail(kExitUsage, error);
  } else {
    state->params = {json::MakeJSONValue(1LL), json::MakeJSONValue(2LL)};
  }
  const std::string name = args.Get("name").value_or("qorrpc-bench");
  const bool asJSON = format == "json";
  // The progress line goes to descriptor 2, standard error, and is left out for json and csv even
  // on a terminal.
  const bool progress = format == "text" && IsTerminal(2);
  state->requestTimeout = std::chrono::milliseconds(requestTimeoutMs);
  state->retry = args.Has("retry");
  InstallClientAssertHandler(false);
  // Room is set aside up front so that Record seldom has to grow the vector while it holds the
  // mutex. 10000 requests reserve 10000 places; a run without a count starts with 65536 and may
  // grow, up to kMaxSamples.
  state->latencyNs.reserve(static_cast<std::size_t>(std::min<long long>(requests > 0 ? requests : 65536, kMaxSamples)));

  auto transport = MakeTransport(0);
  std::vector<std::unique_ptr<ClientEnd>> conns;
  // All connections share one transport. With targets this runs once, and the one ClientEnd holds
  // the channel to all of them. A failed open ends the command with the status Open gave.
  for (long long i = 0; i < connections; ++i) {
    conns.push_back(std::make_unique<ClientEnd>());
    if (const int rc = conns.back()->Open(address, targets, name, transport, policy); rc != kExitOK) return rc;
  }
  // One lost connection is enough to end the run, even if the others still work.
  auto anyLost = [&conns] {
    return std::any_of(conns.begin(), conns.end(), [](const auto& c) { return c->IsDisconnected(); });
  };
  if (warmup > 0) {
    // The same requests, closed loop, answered before the clock starts: connections, caches and
    // the server's threads are warm; nothing of it is counted.
    auto warm = std::make_shared<BenchState>();
    warm->total = warmup;
    warm->method = state->method;
    warm->params = state->params;
    warm->requestTimeout = state->requestTimeout;
    warm->retry = state->retry;
    for (auto& c : conns) {
      // No more chains are started than there are warm-up requests. Issue still guards the total
      // over all connections: with 2 connections, 16 in flight and --warmup 10, 20 calls are made
      // and 10 requests are sent.
      for (long long k = 0; k < std::min(perEnd, warmup); ++k) Issue(warm, c.get());
    }
    // Waits against the deadline of the whole command, so a long warm-up uses up time that the
    // measured run would have had. The checks below find out why the wait ended.
    Waiter::Instance().WaitUntil(limits.deadline, [&] { return warm->completed.load() >= warmup || anyLost(); });
    // On the error returns below, requests may still be pending when conns is destroyed. With both
    // flags set, their callbacks neither count nor send.
    warm->issuing.store(false);
    warm->stopping.store(true);
    if (StopSignals::Requested()) return Fail(InterruptedStatus(), "interrupted during the warm-up");
    if (anyLost()) return Fail(kExitConnection, "a connection to " + address.text + " was lost during the warm-up");
    if (warm->completed.load() < warmup) return Fail(kExitTimeout, "timed out during the warm-up");
  }
  // Outstanding requests per connection, for the rate mode's cap.
  std::vector<std::shared_ptr<std::atomic<long long>>> outstanding;
  // One counter per connection. Each is behind a shared_ptr because the callbacks keep a copy, and
  // because an atomic can't be moved when the vector grows.
  for (std::size_t i = 0; i < conns.size(); ++i) outstanding.push_back(std::make_shared<std::atomic<long long>>(0));

  // Taken after connecting and the warm-up, so neither counts towards the elapsed time or the
  // schedule.
  const Clock::time_point start = Clock::now();
  const std::optional<Clock::time_point> sendUntil =
      durationMs > 0 ? std::optional<Clock::time_point>(start + std::chrono::milliseconds(durationMs)) : std::nullopt;
  long long behind = 0;  // rate mode: sends that found every connection at its --in-flight cap
  // Starts the chains that keep the closed loop full; from here on the callbacks do the sending.
  // If --requests is less than the chains started, the surplus calls to Issue return without a
  // send.
  if (rate == 0) {
    for (auto& c : conns) {
      for (long long k = 0; k < perEnd; ++k) Issue(state, c.get());
    }
  }
  // The rate mode's whole schedule: --requests, or what --duration holds at --rate.
  long long planned = requests > 0 ? requests : std::numeric_limits<long long>::max();
  if (rate > 0 && durationMs > 0) {
    // Rounded up because request 0 is due at time 0. At 3 per second for 2500 ms, 7.5 becomes 8,
    // and the last of them, request 7, is due at 2.33 s, still within the duration. A smaller
    // --requests stays the limit.
    const double held = std::ceil(static_cast<double>(durationMs) / 1000.0 * static_cast<double>(rate));
    if (held < static_cast<double>(planned)) planned = static_cast<long long>(held);
  }
  // Sending ends by time or by count. Without either limit on the count, planned is the largest
  // long long and only the time matters.
  auto sendingOver = [&] {
    if (sendUntil && Clock::now() >= *sendUntil) return true;
    return state->issued.load() >= planned;
  };
  bool finished = false;
  bool lost = false;
  Clock::time_point lastProgress = start;
  std::size_t next = 0;
  // Each pass sends what is due (rate mode only), tests for the end, may redraw the progress line,
  // and then sleeps until something can have changed.
  while (true) {
    if (rate > 0 && state->issuing.load()) {
      // Every request due by now, each timed from its own due moment (request 0 is due at 0); a
      // late wake-up still sends what fell due before the end of --duration.
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      // The 1 added is request 0. At 100 per second after 0.055 s, 5.5 is cut to 5 and makes 6
      // requests due: 0 to 5, the last of them at 50 ms.
      const long long due =
          std::min(planned, static_cast<long long>(elapsed * static_cast<double>(rate)) + 1);
      while (state->issued.load() < due) {
        const long long n = state->issued.load();
        // The moment the schedule asks for, not the present one, so a send delayed by a late
        // wake-up or a full connection shows in the latency. Request 5 at 100 per second is timed
        // from start + 50 ms.
        const Clock::time_point at =
            start + std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * static_cast<double>(n) / static_cast<double>(rate)));
        std::size_t tried = 0;
        // Looks for a connection with room, beginning after the one used last. If none has any,
        // next has gone full circle and is back where it was.
        while (tried < conns.size() && outstanding[next]->load() >= perEnd) {
          next = (next + 1) % conns.size();
          ++tried;
        }
        if (tried == conns.size()) {
          // Counted once per pass, not once per request held back. The request is not dropped:
          // issued stays as it is, so a later pass sends it, still timed from its original due
          // moment.
          ++behind;
          break;
        }
        // Both counters rise before Send, since the answer may arrive on another thread before
        // Send returns and would otherwise be counted first.
        state->issued.fetch_add(1);
        auto counter = outstanding[next];
        counter->fetch_add(1);
        // Gives the place back once the answer or error is recorded. It holds only the counter, so
        // it depends on neither the vector nor the loop's variables.
        Send(state, conns[next].get(), at, [counter] { counter->fetch_sub(1); });
        next = (next + 1) % conns.size();
      }
    }
    // Comes before the test for completion, so a run whose answers are all in can end in this same
    // pass.
    if (state->issuing.load() && sendingOver()) state->issuing.store(false);
    if (!state->issuing.load() && state->completed.load() >= state->issued.load()) {
      finished = true;
      break;
    }
    // Tested after completion, so a run that finishes just as the deadline passes still counts as
    // finished.
    if (StopSignals::Requested() || limits.Expired()) break;
    // Waiting on would be useless: Send does not count requests that failed with a lost
    // connection, so completed could never catch up with issued.
    if (anyLost()) {
      lost = true;
      break;
    }
    const Clock::time_point now = Clock::now();
    if (progress && now - lastProgress >= std::chrono::milliseconds(200)) {
      lastProgress = now;
      const double secs = std::chrono::duration<double>(now - start).count();
      const long long done = state->completed.load();
      long long errors = 0;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        for (const auto& [code, n] : state->errorCodes) errors += n;
      }
      // The carriage return redraws the same line, and the trailing blanks cover the end of a
      // longer earlier one. Without a request limit the second number is what has been sent so
      // far.
      std::fprintf(stderr, "\r  %lld/%lld requests  %.0f/s  %lld errors   ", done,
                   requests > 0 ? requests : state->issued.load(), secs > 0 ? static_cast<double>(done) / secs : 0.0,
                   errors);
      std::fflush(stderr);
    }
    // The rate mode wakes when the next request is due (its latency runs from then).
    Clock::time_point slice = now + std::chrono::milliseconds(200);
    if (rate > 0 && state->issuing.load()) {
      const Clock::time_point due = start + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                                1e9 * static_cast<double>(state->issued.load()) / static_cast<double>(rate)));
      // An overdue request, held back by the cap, has a due moment in the past. Waiting at least
      // 50 microseconds keeps the loop from spinning until a place is free.
      slice = std::min(slice, std::max(due, now + std::chrono::microseconds(50)));
    }
    if (limits.deadline) slice = std::min(slice, *limits.deadline);
    // The condition covers only the end of the run: the last answer is in, or sending has to stop.
    // Requests falling due and lost connections are dealt with by the next pass, at the latest
    // when the slice is over.
    Waiter::Instance().WaitUntil(slice, [&] {
      return (!state->issuing.load() && state->completed.load() >= state->issued.load()) ||
             (state->issuing.load() && sendingOver());
    });
  }
  // Taken before the teardown, so closing the connections does not lower the throughput.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (progress) std::fprintf(stderr, "\r%70s\r", "");
  // Both flags must be set before conns is cleared. Dropping the connections fails what is
  // pending, and those callbacks would otherwise count errors the server never gave and try to
  // send more.
  state->issuing.store(false);
  state->stopping.store(true);
  // Has to be read while the channel still exists. A channel is always the only entry in conns, so
  // the first one is enough.
  const std::vector<qormarshal::EndpointStatus> endpoints =
      conns.front()->IsChannel() ? conns.front()->Channel()->GetEndpoints() : std::vector<qormarshal::EndpointStatus>();
  conns.clear();  // fails what is still pending; nothing more is sent

  std::vector<std::int64_t> lat;
  std::map<int, long long> errorCodes;
  std::string firstError;
  long long succeeded = 0;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    lat = state->latencyNs;
    errorCodes = state->errorCodes;
    firstError = state->firstError;
    succeeded = state->succeeded;
  }
  const long long issued = state->issued.load();
  const long long completed = state->completed.load();
  long long errors = 0;
  for (const auto& [code, n] : errorCodes) errors += n;
  // The percentiles need ascending order, and the minimum and maximum below are simply the first
  // and last elements.
  std::sort(lat.begin(), lat.end());
  // Errors count here too: this is the rate of all answers, while the latency covers results only.
  const double throughput = elapsed > 0 ? static_cast<double>(completed) / elapsed : 0;
  // The rate held is measured over the sending time, not over the wait for late answers. With 500
  // sent under --duration 5s and 7 s elapsed, 500 / 5 gives 100 per second.
  const double sendSeconds =
      sendUntil ? std::min(elapsed, static_cast<double>(durationMs) / 1000.0) : elapsed;
  const double heldRate = sendSeconds > 0 ? static_cast<double>(issued) / sendSeconds : 0;
  // The histogram counts the kept samples, scaled to every success when they were sampled.
  std::vector<long long> buckets(std::size(kBucketsUs), 0);
  for (const std::int64_t ns : lat) {
    const double us = static_cast<double>(ns) / 1000.0;
    // A bound belongs to the bucket above it: exactly 20 us passes the bounds 10 and 20 and lands
    // in the 20 to 50 bucket. The size test keeps the search within the last bucket.
    std::size_t b = 0;
    while (us >= kBucketsUs[b] && b + 1 < std::size(kBucketsUs)) ++b;
    ++buckets[b];
  }
  double mean = 0;
  for (const std::int64_t ns : lat) mean += Ms(ns);
  if (!lat.empty()) mean /= static_cast<double>(lat.size());
  const char* mode = rate > 0 ? "rate" : "closed-loop";

  if (asJSON) {
    auto num = [](double v) { return json::MakeJSONValue(v); };
    auto integer = [](long long v) { return json::MakeJSONValue(v); };
    json::grammar::object latency;
    latency["min"] = num(lat.empty() ? 0 : Ms(lat.front()));
    latency["mean"] = num(mean);
    latency["p50"] = num(Ms(PercentileNs(lat, 0.50)));
    latency["p90"] = num(Ms(PercentileNs(lat, 0.90)));
    latency["p95"] = num(Ms(PercentileNs(lat, 0.95)));
    latency["p99"] = num(Ms(PercentileNs(lat, 0.99)));
    latency["p99.9"] = num(Ms(PercentileNs(lat, 0.999)));
    latency["max"] = num(lat.empty() ? 0 : Ms(lat.back()));
    latency["samples"] = integer(static_cast<long long>(lat.size()));
    json::grammar::array histogram;
    for (std::size_t b = 0; b < buckets.size(); ++b) {
      json::grammar::object o;
      // The last bucket has no upper bound, so null is written in place of the huge number that
      // closes the table. Empty buckets are written too, which gives each run the same layout.
      o["upToMs"] = b + 1 < buckets.size() ? num(kBucketsUs[b] / 1000.0) : json::MakeJSONValue(json::NullType());
      o["count"] = integer(buckets[b]);
      histogram.push_back(json::MakeJSONValue(std::move(o)));
    }
    json::grammar::object codes;
    // JSON object keys are strings, so the numeric code is turned into text.
    for (const auto& [code, n] : errorCodes) codes[qorcore::UTF8String(std::to_string(code).c_str())] = integer(n);
    json::grammar::object o;
    o["method"] = json::MakeJSONValue(qorcore::UTF8String(state->method.c_str()));
    o["mode"] = json::MakeJSONValue(qorcore::UTF8String(mode));
    // In a run limited only by time there is no requested number, so the number sent stands in for
    // it.
    o["requests"] = integer(requests > 0 ? requests : issued);
    o["sent"] = integer(issued);
    o["completed"] = integer(completed);
    o["succeeded"] = integer(succeeded);
    o["errors"] = integer(errors);
    o["errorCodes"] = json::MakeJSONValue(std::move(codes));
    o["connections"] = integer(connections);
    if (!targets.empty()) o["targets"] = integer(static_cast<long long>(targets.size()));
    o["inFlight"] = integer(inFlight);
    o["warmup"] = integer(warmup);
    if (requestTimeoutMs > 0) o["requestTimeoutMs"] = integer(requestTimeoutMs);
    if (durationMs > 0) o["durationSeconds"] = num(static_cast<double>(durationMs) / 1000.0);
    if (rate > 0) {
      json::grammar::object r;
      r["target"] = integer(rate);
      r["held"] = num(heldRate);
      r["behind"] = integer(behind);
      o["rate"] = json::MakeJSONValue(std::move(r));
    }
    o["elapsedSeconds"] = num(elapsed);
    o["throughput"] = num(throughput);
    o["latencyMs"] = json::MakeJSONValue(std::move(latency));
    o["histogram"] = json::MakeJSONValue(std::move(histogram));
    o["connectionLost"] = json::MakeJSONValue(lost);
    if (!endpoints.empty()) o["endpoints"] = EndpointsJSON(endpoints);
    if (!firstError.empty()) o["firstError"] = json::MakeJSONValue(qorcore::UTF8String(firstError.c_str()));
    std::printf("%s\n", JSONText(json::MakeJSONValue(std::move(o)), false).c_str());
  } else if (format == "csv") {
    // One header and one row; a field with a comma or a quote is quoted (RFC 4180).
    const auto field = [](const std::string& text) {
      // Text without special characters passes unchanged. Otherwise it is wrapped in quotes and
      // inner quotes are doubled: a"b becomes "a""b".
      if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
      std::string quoted = "\"";
      for (const char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      return quoted + "\"";
    };
    const auto number = [](double v) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.6g", v);
      return std::string(buf);
    };
    // The order of the names must match that of row below. The last column appears only with a
    // channel, and is then added to the row under the same condition.
    std::printf("method,mode,requests,sent,completed,succeeded,errors,connections,in_flight,warmup,elapsed_s,"
                "throughput_per_s,min_ms,mean_ms,p50_ms,p90_ms,p95_ms,p99_ms,p99_9_ms,max_ms,connection_lost%s\n",
                endpoints.empty() ? "" : ",endpoints_sent");
    const std::vector<std::string> row = {
        field(Printable(state->method)), mode, std::to_string(requests > 0 ? requests : issued),
        std::to_string(issued), std::to_string(completed), std::to_string(succeeded), std::to_string(errors),
        std::to_string(connections), std::to_string(inFlight), std::to_string(warmup), number(elapsed),
        number(throughput), number(lat.empty() ? 0 : Ms(lat.front())), number(mean),
        number(Ms(PercentileNs(lat, 0.50))), number(Ms(PercentileNs(lat, 0.90))), number(Ms(PercentileNs(lat, 0.95))),
        number(Ms(PercentileNs(lat, 0.99))), number(Ms(PercentileNs(lat, 0.999))),
        number(lat.empty() ? 0 : Ms(lat.back())), lost ? "true" : "false"};
    std::string line;
    for (const std::string& f : row) line += (line.empty() ? "" : ",") + f;
    if (!endpoints.empty()) {
      // With --target, one more column: each endpoint with the requests it was sent.
      std::string spread;
      // Endpoints are separated by spaces, not commas, so the whole spread remains one column,
      // such as "a=3 b=1".
      for (const auto& e : endpoints) spread += (spread.empty() ? "" : " ") + e.address + "=" + std::to_string(e.sent);
      line += "," + field(spread);
    }
    std::printf("%s\n", line.c_str());
  } else {
    std::printf("bench %s  %s %s\n", address.text.c_str(), Printable(state->method).c_str(),
                JSONText(json::MakeJSONValue(state->params), false).c_str());
    std::printf("  requests    %lld of %lld answered, %lld errors; %lld %s x %lld in flight\n", completed,
                requests > 0 ? requests : issued, errors,
                targets.empty() ? connections : static_cast<long long>(targets.size()),
                targets.empty() ? "connection(s)" : "target(s)", inFlight);
    if (warmup > 0) std::printf("  warm-up     %lld requests before, not counted\n", warmup);
    if (rate > 0) {
      std::printf("  rate        %.0f requests/s held of %lld asked%s\n", heldRate, rate,
                  behind > 0 ? " (fell behind: every connection at its --in-flight cap)" : "");
    }
    if (!errorCodes.empty()) {
      std::string list;
      for (const auto& [code, n] : errorCodes) {
        if (!list.empty()) list += ", ";
        list += std::to_string(code) + " x" + std::to_string(n);
      }
      std::printf("  error codes %s\n", list.c_str());
    }
    PrintEndpoints(endpoints);
    std::printf("  elapsed     %.3f s\n", elapsed);
    std::printf("  throughput  %.0f requests/s\n", throughput);
    // Without a result there is no latency to show. This test also guarantees a non-empty bucket,
    // which the two scans below need in order to stop and which keeps peak above zero for the
    // division.
    if (!lat.empty()) {
      std::printf("  latency     p50 %s   p90 %s   p95 %s   p99 %s   p99.9 %s   max %s   (%lld results%s)\n",
                  FormatMs(Ms(PercentileNs(lat, 0.50))).c_str(), FormatMs(Ms(PercentileNs(lat, 0.90))).c_str(),
                  FormatMs(Ms(PercentileNs(lat, 0.95))).c_str(), FormatMs(Ms(PercentileNs(lat, 0.99))).c_str(),
                  FormatMs(Ms(PercentileNs(lat, 0.999))).c_str(), FormatMs(Ms(lat.back())).c_str(), succeeded,
                  rate > 0 ? ", at the held rate, from each scheduled send" : "");
      // Empty buckets at both ends are cut off; empty ones in between are still printed, so gaps
      // in the distribution stay visible.
      std::size_t first = 0, last = buckets.size() - 1;
      while (buckets[first] == 0) ++first;
      while (buckets[last] == 0) --last;
      const long long peak = *std::max_element(buckets.begin(), buckets.end());
      std::printf("\n  latency histogram%s\n",
                  static_cast<long long>(lat.size()) < succeeded ? " (a uniform sample of the results)" : "");
      for (std::size_t b = first; b <= last; ++b) {
        const std::string lo = b == 0 ? "0" : FormatBound(kBucketsUs[b - 1]);
        const std::string hi = b + 1 < buckets.size() ? FormatBound(kBucketsUs[b]) : "...";
        // Bars are scaled to the fullest bucket, which gets 40 marks. With a peak of 200, a count
        // of 50 gets 10 marks, and a count of 1 rounds to none but still shows its number.
        const int width = static_cast<int>(std::lround(40.0 * static_cast<double>(buckets[b]) / static_cast<double>(peak)));
        std::printf("  %7s - %-7s |%-40s| %lld\n", lo.c_str(), hi.c_str(), std::string(static_cast<std::size_t>(width), '#').c_str(),
                    buckets[b]);
      }
    }
  }
  // Flushed first so that the report appears ahead of the messages on standard error when both go
  // to the same place.
  std::fflush(stdout);
  // Goes to standard error, so json and csv on standard output remain parseable.
  if (!firstError.empty()) std::fprintf(stderr, "qorrpc: first error: %s\n", firstError.c_str());
  // A signal that arrives after the last answer does not turn a finished run into an interrupted
  // one.
  if (StopSignals::Requested() && !finished) return Fail(InterruptedStatus(), "interrupted");
  if (lost) return Fail(kExitConnection, "a connection to " + address.text + " was lost: stopped");
  // A channel waits for a ready target instead of reporting a lost connection, so a timeout
  // without a single answer gets a message of its own.
  if (!finished && !targets.empty() && completed == 0) {
    return Fail(kExitTimeout, "timed out after " + FormatDuration(limits.timeoutMs) + ": no target answered");
  }
  if (!finished) return Fail(kExitTimeout, "timed out after " + FormatDuration(limits.timeoutMs));
  // A finished run still returns the error status if even one request was answered with an error.
  return errors ? kExitErrorReply : kExitOK;
}

}  // namespace qorrpc
