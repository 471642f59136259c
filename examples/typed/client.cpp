// The typed example client: calls every declaration of calculator.h on typed_server and checks
// the answers; exit status 0 when all are as expected.
//
// Usage: typed_client PORT
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <qormarshal/qormarshal.h>
#include <qortransport/qortransport.h>

#include "calculator.h"

namespace {

int gFailures = 0;

void Expect(bool ok, const std::string& what) {
  std::cout << (ok ? "ok: " : "FAILED: ") << what << std::endl;
  if (!ok) ++gFailures;
}

template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

void UseCalculator(qormarshal::RPCClient& client) {
  using namespace calculator;
  using namespace std::chrono_literals;
  std::atomic<long long> ticks{0};
  // [typed-guide]
  // Pushes of the declaration on this client's session, until the subscription goes.
  qormarshal::Subscription subscription =
      client.On(OnTick, [&ticks](const Tick& tick) { ticks = tick.sequence; });

  // A future: get() waits, and throws the server's RemoteError.
  const double sum = client.Call(Add, 2, 3.5).get();  // an int for a double: a conversion it expects
  try {
    client.Call(Divide, 1.0, 0.0).get();
  } catch (const qormarshal::RemoteError& e) {
    std::cout << "divide failed: " << e.code() << " " << e.what() << std::endl;
  }

  // A continuation: runs on the transport thread when the answer is in.
  std::atomic<double> later{0};
  client.Call(Add, 20.0, 22.0).Then([&later](double v) { later = v; },
                                    [](const qormarshal::RemoteError& e) { std::cout << e.what() << std::endl; });

  // Options: a deadline of its own (-10005 when it passes), among others.
  qormarshal::CallOptions options;
  options.timeout = 50ms;
  qormarshal::Reply<std::string> slow = client.Call(options, Slow, 1000);

  // A stream: the responses as they come, here to a callback, until the reader stops.
  std::mutex mutex;
  std::vector<int> counted;
  qormarshal::StreamReader<int> reader = client.Stream(Countdown, 3);
  reader.Each([&](int n) {
    std::lock_guard<std::mutex> lock(mutex);
    counted.push_back(n);
  });

  client.Notify(Note, "hello from the typed client");
  // [/typed-guide]

  Expect(sum == 5.5, "add 2 + 3.5 = " + std::to_string(sum));
  Expect(Eventually([&] { return later.load() == 42.0; }), "continuation saw 42");
  int slowCode = 0;
  try {
    slow.get();
  } catch (const qormarshal::RemoteError& e) {
    slowCode = e.code();
  }
  Expect(slowCode == qormarshal::kRequestTimedOutCode, "slow call timed out: " + std::to_string(slowCode));
  Expect(Eventually([&] {
           std::lock_guard<std::mutex> lock(mutex);
           return counted == std::vector<int>{3, 2, 1};
         }),
         "countdown 3 2 1");
  reader.Stop();
  Expect(Eventually([&] { return ticks.load() == 1; }), "the note came back as a tick");
  try {
    client.Call(Divide, 1.0, 0.0).get();
    Expect(false, "divide by zero answered");
  } catch (const qormarshal::RemoteError& e) {
    Expect(e.code() == kDivisionByZero, std::string("divide by zero: ") + e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: typed_client PORT" << std::endl;
    return 2;
  }
  auto transport = qortransport::SocketTransport::Create(0);
  auto session = transport->ClientStart("127.0.0.1", static_cast<std::uint16_t>(std::atoi(argv[1])));
  if (!session) {
    std::cerr << "cannot connect to port " << argv[1] << std::endl;
    return 1;
  }
  {
    qormarshal::RPCClient client(session, u"TypedClient");
    UseCalculator(client);
  }
  session->Close();
  std::cout << (gFailures == 0 ? "typed client ok" : "typed client failed") << std::endl;
  return gFailures == 0 ? 0 : 1;
}
