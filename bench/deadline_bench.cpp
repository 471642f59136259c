// What request deadlines cost: request round trips through RPCClient and RPCServer while 100,000
// other requests wait for answers that never come, once with no deadlines anywhere and once with a
// deadline on every request (the waiting ones and the measured ones), in the same run. The
// transport delivers synchronously on the sending thread, so a round trip costs only the
// endpoints and the figure is the library's own share, in round trips per second of the sending
// thread's CPU time (the machine may be shared). Both kinds run side by side in alternating
// blocks. Prints the round trips per second of both for each run, and the median of the runs'
// ratios.
//
// Usage: deadline_bench [round trips of each kind per run, default 200000] [runs, default 3]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qorcore/serialization/JSON.h"
#include "qormarshal/FunctionHandlers.h"
#include "qormarshal/MessageRegistrar.h"
#include "qormarshal/RPCClient.h"
#include "qormarshal/RPCServer.h"
#include "qormarshal/Responder.h"

#include "BenchFixture.h"

namespace {

using qorcore::serialization::JSONValue;
using qorbench::DirectServer;
using qorbench::DirectSession;
using qorbench::Echo;
using qorbench::EchoCall;

// The calling thread's CPU time: on a shared machine, time the thread spent waiting for a core
// would otherwise swamp the difference measured.
double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr int kWaiting = 100000;


// One client and server over a direct connection, with kWaiting requests pending unanswered;
// with deadlines, every request gets one (an hour away: none passes during the run).
class Fixture {
 public:
  explicit Fixture(bool withDeadlines)
      : mTimeout(withDeadlines ? std::chrono::hours(1) : std::chrono::milliseconds(0)),
        mServer(std::make_shared<DirectServer>()),
        mServerEnd(std::make_shared<DirectSession>()),
        mClientEnd(std::make_shared<DirectSession>()) {
    mServerEnd->mPeer = mClientEnd;
    mClientEnd->mPeer = mServerEnd;
    mRPCServer = std::make_unique<qormarshal::RPCServer>(mServer, u"BenchServer");
    mClientEnd->mServerDelivery = mServer->mOnMessage;
    mClient = std::make_unique<qormarshal::RPCClient>(mClientEnd, u"BenchClient");
    mClientEnd->mSwallow = true;
    for (int i = 0; i < kWaiting; ++i) mClient->SendRequest(EchoCall(i), {}, {}, mTimeout);
    mClientEnd->mSwallow = false;
  }

  // CPU seconds of count round trips.
  double RoundTrips(int count) {
    const long long before = mAnswered;
    const double start = ThreadSeconds();
    for (int i = 0; i < count; ++i) mClient->SendRequest(EchoCall(i), mOnResult, {}, mTimeout);
    const double seconds = ThreadSeconds() - start;
    if (mAnswered - before != count) {
      std::fprintf(stderr, "round trips went unanswered\n");
      std::exit(1);
    }
    return seconds;
  }

 private:
  const std::chrono::milliseconds mTimeout;
  long long mAnswered = 0;
  const qormarshal::ResultCallback mOnResult = [this](const JSONValue&, std::int64_t) { ++mAnswered; };
  std::shared_ptr<DirectServer> mServer;
  std::shared_ptr<DirectSession> mServerEnd;
  std::shared_ptr<DirectSession> mClientEnd;
  std::unique_ptr<qormarshal::RPCServer> mRPCServer;
  std::unique_ptr<qormarshal::RPCClient> mClient;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(10000, std::atoi(argv[1])) : 200000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  constexpr int kBlock = 2000;  // round trips of one kind before switching to the other
  qormarshal::RegisterRequestHandler("bench.echo", &Echo);
  std::printf("round trips of each kind per run: %d, in alternating blocks of %d, with %d requests pending\n", count,
              kBlock, kWaiting);
  std::printf("%-5s %18s %18s %8s\n", "run", "no deadlines/s", "deadlines/s", "ratio");
  std::vector<double> ratios;
  for (int run = 1; run <= runs; ++run) {
    Fixture without(false), with(true);
    without.RoundTrips(count / 10);  // warm-up
    with.RoundTrips(count / 10);
    // Fine-grained alternation: both kinds see the same state of a shared machine.
    double withoutSeconds = 0, withSeconds = 0;
    for (int done = 0; done < count; done += kBlock) {
      withoutSeconds += without.RoundTrips(kBlock);
      withSeconds += with.RoundTrips(kBlock);
    }
    const double a = count / withoutSeconds, b = count / withSeconds;
    ratios.push_back(b / a);
    std::printf("%-5d %18.0f %18.0f %8.3f\n", run, a, b, b / a);
  }
  std::printf("median ratio (deadlines / none) of %d runs: %.3f\n", runs, Median(ratios));
  qormarshal::MessageRegistrar::TerminateInstance();
  return 0;
}
