// The client host of the cluster tests: one RPCChannel over the given targets, requests sent at a
// steady rate for a while, then one JSON report on standard output of what became of each (by
// time), how they spread over the endpoints, and every state change the channel reported.
//
//   cluster_driver --target A [--target B ...] [--rate N] [--duration-ms N] [--deadline-ms N]
//                  [--policy round-robin|pick-first|least-pending] [--wait] [--retry]
//                  [--health-ms N] [--method add|sleep] [--sleep-ms N] [--ready-timeout-ms N]
//
// Channel settings come from the environment (QorMarshalChannelBackoffInitialMs, ...). It prints
// "ready T" (T: wall-clock milliseconds) once an endpoint is in rotation, or "not ready T" when
// none came within --ready-timeout-ms, and then starts sending either way.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qorcore/serialization/JSON.h"
#include "qorcore/string/StringConversion.h"
#include "qormarshal/RPCChannel.h"
#include "qortransport/SocketTransport.h"

namespace {

namespace json = qorcore::serialization;
using Clock = std::chrono::steady_clock;

// Milliseconds since the system clock's epoch, the scale of every time in the report. Pacing and
// deadlines use the steady Clock instead, which does not jump when the system time is set.
long long WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Options {
  std::vector<std::string> targets;
  long long rate = 1000;
  long long durationMs = 3000;
  long long deadlineMs = 2000;
  long long healthMs = 0;
  long long readyTimeoutMs = 10000;
  long long sleepMs = 0;
  std::string policy = "round-robin";
  std::string method = "add";
  bool wait = false;
  bool retry = false;
};

// Fills o from the arguments and returns false on an unknown argument, a missing number, no
// target, or a rate or duration out of range. Numbers go through atoll, so "--rate abc" becomes 0
// and is refused by the final check.
bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as a number and moves i past it, so that the loop does not read it
    // again as an option.
    auto value = [&](long long& out) {
      if (i + 1 >= argc) return false;
      out = std::atoll(argv[++i]);
      return true;
    };
    // The bound is part of the condition: a "--target" with nothing after it falls through to the
    // last branch and is reported as unknown.
    if (a == "--target" && i + 1 < argc) {
      o.targets.push_back(argv[++i]);
    } else if (a == "--policy" && i + 1 < argc) {
      o.policy = argv[++i];
    } else if (a == "--method" && i + 1 < argc) {
      o.method = argv[++i];
    } else if (a == "--rate") {
      if (!value(o.rate)) return false;
    } else if (a == "--duration-ms") {
      if (!value(o.durationMs)) return false;
    } else if (a == "--deadline-ms") {
      if (!value(o.deadlineMs)) return false;
    } else if (a == "--health-ms") {
      if (!value(o.healthMs)) return false;
    } else if (a == "--ready-timeout-ms") {
      if (!value(o.readyTimeoutMs)) return false;
    } else if (a == "--sleep-ms") {
      if (!value(o.sleepMs)) return false;
    } else if (a == "--wait") {
      o.wait = true;
    } else if (a == "--retry") {
      o.retry = true;
    } else {
      std::fprintf(stderr, "cluster_driver: unknown argument '%s'\n", a.c_str());
      return false;
    }
  }
  // The upper limits keep rate * durationMs far inside a long long: at most 100000 * 600000 / 1000
  // = 60,000,000 requests, which is also what main reserves room for.
  return !o.targets.empty() && o.rate > 0 && o.rate <= 100000 && o.durationMs > 0 && o.durationMs <= 600000;
}

// What became of one request.
struct Outcome {
  long long sentMs = 0;
  // Stays -1 until the request ends. Any value from 0 up means it has ended, which is how a second
  // end is noticed and how the report tells pending requests apart.
  long long latencyMs = -1;
  int code = 0;  // 0: a result
};

// Makes a JSON string by escaping quotes and backslashes, so a"b becomes "a\"b". Other bytes are
// copied as they are, so it fits texts without control characters.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Exits with 2 on bad arguments, 3 without a transport, and 0 once the report is printed, even if
// requests failed: failures show only in the report.
int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: cluster_driver --target A [--target B ...] [--rate N] [--duration-ms N] ...\n");
    return 2;
  }
  qormarshal::ChannelOptions options;
  options.targets = o.targets;
  options.connectAtOnce = true;
  options.waitForReady = o.wait;
  // Any text other than the two named here selects round robin, without an error.
  options.policy = o.policy == "least-pending" ? qormarshal::BalancePolicy_kLeastPending
                   : o.policy == "pick-first"  ? qormarshal::BalancePolicy_kPickFirst
                                               : qormarshal::BalancePolicy_kRoundRobin;
  if (o.healthMs > 0) {
    options.useHealthCheck = true;
    options.healthInterval = std::chrono::milliseconds(o.healthMs);
  }
  if (o.retry) options.retryableMethods.push_back(o.method);

  // These outlive the channel, which is destroyed at the end of the inner block, because its
  // callbacks hold references to them.
  std::mutex mutex;
  std::vector<Outcome> outcomes;  // guarded by mutex, indexed by request number
  std::string events;             // guarded by mutex: JSON array members
  std::atomic<long long> ended{0};
  long long doubleEnds = 0;       // guarded by mutex: a request that ended twice (must stay 0)
  outcomes.reserve(static_cast<std::size_t>(o.rate * o.durationMs / 1000 + 16));

  auto transport = qortransport::SocketTransport::Create(2);
  if (!transport) return 3;
  const long long begin = WallMs();
  {
    qormarshal::RPCChannel channel(transport, options, qorcore::string::UTF8to16("cluster-driver", nullptr, nullptr));
    channel.SetStateListener([&](const qormarshal::EndpointStatus& e, qormarshal::ChannelState previous) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!events.empty()) events += ",";
      events += "[" + std::to_string(WallMs()) + "," + Quote(e.address) + "," + Quote(qormarshal::ChannelStateName(previous)) +
                "," + Quote(qormarshal::ChannelStateName(e.state)) + "," + (e.inRotation ? "true" : "false") + "]";
    });
    // The answer is only printed. The flush matters when output goes to a pipe, where the line
    // would otherwise sit in the buffer until the report.
    const bool ready = channel.WaitForReady(std::chrono::milliseconds(o.readyTimeoutMs));
    std::printf("%s %lld\n", ready ? "ready" : "not ready", WallMs());
    std::fflush(stdout);

    // Snapshots of the endpoints every 50 ms, from another thread.
    std::atomic<bool> sampling{true};
    // Needs no lock: only the sampler thread writes it, and main reads it after the join.
    std::string snapshots;
    std::thread sampler([&] {
      while (sampling.load()) {
        // One snapshot is [time,[address,sent,inRotation,inFlight],...], with one inner array per
        // endpoint.
        std::string line = "[" + std::to_string(WallMs());
        for (const auto& e : channel.GetEndpoints()) {
          line += ",[" + Quote(e.address) + "," + std::to_string(e.sent) + "," + (e.inRotation ? "true" : "false") +
                  "," + std::to_string(e.inFlight) + "]";
        }
        line += "]";
        snapshots += (snapshots.empty() ? "" : ",") + line;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });

    json::grammar::array params;
    if (o.method == "sleep") {
      params.push_back(json::MakeJSONValue(o.sleepMs));
    } else {
      params.push_back(json::MakeJSONValue(2LL));
      params.push_back(json::MakeJSONValue(3LL));
    }
    const auto start = Clock::now();
    long long issued = 0;
    // Multiplies before dividing, so a rate of 3 over 500 ms gives 1 request rather than 0. A
    // product below 1000 sends nothing.
    const long long total = o.rate * o.durationMs / 1000;
    while (issued < total) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      // Counts what should have been sent by now, so a late pass catches up and the average rate
      // holds. The + 1 sends the first request at once: at rate 1000, 1 is due at the start and
      // 501 after half a second, never more than total.
      const long long due = std::min(total, static_cast<long long>(elapsed * static_cast<double>(o.rate)) + 1);
      for (; issued < due; ++issued) {
        const std::size_t index = static_cast<std::size_t>(issued);
        const long long sentMs = WallMs();
        {
          // The entry must exist before the request is sent, since finish looks it up by index.
          // The lock is released before SendRequest, so a callback run inside that call could
          // still take the mutex.
          std::lock_guard<std::mutex> lock(mutex);
          outcomes.push_back(Outcome{sentMs, -1, 0});
        }
        qormarshal::ChannelCallOptions call;
        call.deadline = Clock::now() + std::chrono::milliseconds(o.deadlineMs);
        // index is captured by value because issued moves on; the shared state is captured by
        // reference.
        auto finish = [&mutex, &outcomes, &ended, &doubleEnds, index](int code) {
          std::lock_guard<std::mutex> lock(mutex);
          Outcome& out = outcomes[index];
          // A second end is counted, but the first result and latency stay as they were.
          if (out.latencyMs >= 0) {
            ++doubleEnds;
            return;
          }
          out.latencyMs = WallMs() - out.sentMs;
          out.code = code;
          ++ended;
        };
        // An error that carries code 0 is stored as -1, because 0 in an Outcome stands for a
        // result.
        channel.SendRequest(
            json::BuildCall(qorcore::UTF8String(o.method.c_str()), params),
            [finish](const json::JSONValue&, std::int64_t) { finish(0); },
            [finish](int code, const qorcore::UTF16String&, std::int64_t) { finish(code == 0 ? -1 : code); }, call);
      }
      // Sets the size of the bursts: at 100000 requests a second, each pause of 500 microseconds
      // lets about 50 fall due.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Every request ends by its deadline: wait for that much, and a little more.
    const auto until = Clock::now() + std::chrono::milliseconds(o.deadlineMs + 2000);
    while (ended.load() < issued && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The sampler must be joined before snapshots is read and before the channel it queries is
    // destroyed.
    sampling.store(false);
    sampler.join();

    // Held for the whole report, since a late callback or state change could still write to what
    // is read here.
    std::lock_guard<std::mutex> lock(mutex);
    std::map<int, long long> codes;
    long long ok = 0, pending = 0, maxLatency = 0;
    std::string failures;
    for (const Outcome& out : outcomes) {
      if (out.latencyMs < 0) {
        ++pending;
        continue;
      }
      maxLatency = std::max(maxLatency, out.latencyMs);
      if (out.code == 0) {
        ++ok;
      } else {
        ++codes[out.code];
        // Each failure is [sent,code,latency]. The separators are added here and the outer
        // brackets by the final printf.
        failures += std::string(failures.empty() ? "[" : ",[") + std::to_string(out.sentMs) + "," + std::to_string(out.code) + "," +
                    std::to_string(out.latencyMs) + "]";
      }
    }
    std::string codeText;
    for (const auto& [code, n] : codes) {
      codeText += (codeText.empty() ? "" : ",") + Quote(std::to_string(code)) + ":" + std::to_string(n);
    }
    std::string endpoints;
    for (const auto& e : channel.GetEndpoints()) {
      endpoints += (endpoints.empty() ? "" : ",") + std::string("{\"address\":") + Quote(e.address) +
                   ",\"sent\":" + std::to_string(e.sent) + ",\"state\":" + Quote(qormarshal::ChannelStateName(e.state)) +
                   "}";
    }
    // ok, pending and the counts under errors add up to requests, as each outcome falls into
    // exactly one of them.
    std::printf("{\"begin\":%lld,\"requests\":%lld,\"ok\":%lld,\"pending\":%lld,\"doubleEnds\":%lld,\"maxLatencyMs\":%lld,"
                "\"errors\":{%s},\"failures\":[%s],\"endpoints\":[%s],\"events\":[%s],\"snapshots\":[%s]}\n",
                begin, issued, ok, pending, doubleEnds, maxLatency, codeText.c_str(), failures.c_str(),
                endpoints.c_str(), events.c_str(), snapshots.c_str());
    std::fflush(stdout);
    channel.SetStateListener(nullptr);
  }
  return 0;
}
