// The typed example server on loopback TCP: serves every declaration of calculator.h, and pushes
// a Tick to every session for each note it receives.
//
// Usage: typed_server [port] [--once]
//   port 0 (the default) picks a free port, printed as "listening on port N"; --once exits when
//   the first client has gone (or after 30 s without one).
#include <atomic>
#include <chrono>
#include <csignal>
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

std::atomic<bool> gStop{false};
std::atomic<qormarshal::RPCServer*> gServer{nullptr};  // set while the server runs
std::atomic<long long> gNotes{0};
std::mutex gThreadsMutex;
std::vector<std::thread> gThreads;  // the slow answers, joined before exit

void ServeCalculator() {
  using namespace calculator;
  // [typed-guide]
  qormarshal::Serve(Add, [](double a, double b) { return a + b; });
  qormarshal::Serve(Divide, [](double a, double b) {
    if (b == 0) throw qormarshal::RemoteError(kDivisionByZero, "division by zero");
    return a / b;
  });
  qormarshal::Serve(Note, [](const std::string& text) {
    std::cout << "note: " << text << std::endl;
    if (qormarshal::RPCServer* server = gServer.load()) server->PushToAll(OnTick, Tick{++gNotes, text});
  });
  qormarshal::Serve(Countdown, [](qormarshal::StreamWriter<int> out, int from) {
    for (int i = from; i > 0; --i) out.Write(i);  // one response each; the client stops when it likes
  });
  // Answered later from another thread: the transport thread is not held meanwhile.
  qormarshal::Serve(Slow, [](int ms) {
    qormarshal::Promise<std::string> promise;
    std::lock_guard<std::mutex> lock(gThreadsMutex);
    gThreads.emplace_back([promise, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      promise.SetValue("slept " + std::to_string(ms) + " ms");
    });
    return promise.GetReply();
  });
  // [/typed-guide]
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  bool once = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--once") {
      once = true;
    } else {
      port = std::atoi(argv[i]);
    }
  }
  if (port < 0 || port > 65535) {
    std::cerr << "usage: typed_server [port] [--once]" << std::endl;
    return 2;
  }
  std::signal(SIGINT, [](int) { gStop = true; });
  std::signal(SIGTERM, [](int) { gStop = true; });
  ServeCalculator();
  qormarshal::RegisterDiscoveryHandler();

  auto transport = qortransport::SocketTransport::Create(0);
  auto listener = transport->ServerStart(static_cast<std::uint16_t>(port), true);
  if (!listener) {
    std::cerr << "cannot listen on port " << port << std::endl;
    return 1;
  }
  std::atomic<int> closed{0};
  {
    qormarshal::RPCServer server(listener, u"TypedServer");
    server.SetSessionClosedListener([&](const std::shared_ptr<qortransport::Session>&) { ++closed; });
    gServer = &server;
    std::cout << "listening on port " << listener->GetPort() << std::endl;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!gStop && !(once && (closed > 0 || std::chrono::steady_clock::now() > deadline))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    gServer = nullptr;
    server.SetSessionClosedListener({});
  }
  {
    std::lock_guard<std::mutex> lock(gThreadsMutex);
    for (auto& t : gThreads) t.join();
  }
  listener->Stop();
  qormarshal::MessageRegistrar::TerminateInstance();
  std::cout << "server stopped" << std::endl;
  return once && closed == 0 ? 1 : 0;
}
