// A small RPC server on loopback TCP. It serves
//   Add(a, b)      request: answers {"value": a + b}
//   Log(text)      notification: prints the text
//   Count(n)       extended request: answers {"value": 1} .. {"value": n}, one extended response each
//   Slow()         request: answers after half a second, from another thread
// and greets every new session with the push notification Welcome(text).
//
// Usage: server_example [port] [--once]
//   port 0 (the default) picks a free port; the port is printed as "listening on port N".
//   --once exits when the first client has gone (or after 30 s without one finishing).
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <qorcore/qorcore.h>
#include <qormarshal/qormarshal.h>
#include <qortransport/qortransport.h>

namespace {

using qorcore::serialization::JSONValue;

std::atomic<bool> gStop{false};

JSONValue ValueResult(std::any value) {
  auto result = qorcore::serialization::MakeJSONValue(std::any(qorcore::serialization::grammar::object()));
  qorcore::serialization::AddToObject(result, "value", value, false);
  return result;
}

void Add(qormarshal::Responder& responder, double a, double b) { responder.SendGeneralResult(ValueResult(a + b)); }

void Log(const qorcore::UTF16String& text) {
  std::cout << "client says: " << qorcore::string::UTF16to8(text) << std::endl;
}

void Count(std::shared_ptr<qormarshal::Pusher> pusher, std::int64_t xid, int n) {
  for (int i = 1; i <= n; ++i) pusher->SendResponseExGeneral(xid, ValueResult(static_cast<long long>(i)));
}

// Keeps a copy of the Responder and answers later: the client may well have cancelled by then,
// in which case it drops the answer.
std::mutex gSlowMutex;
std::vector<std::thread> gSlowThreads;
void Slow(qormarshal::Responder& responder) {
  std::lock_guard<std::mutex> lock(gSlowMutex);
  gSlowThreads.emplace_back([responder]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    responder.SendSimpleOK();
  });
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  bool once = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--once") {
      once = true;
    } else {
      port = std::atoi(argv[i]);
    }
  }
  if (port < 0 || port > 65535) {
    std::cerr << "usage: server_example [port] [--once]" << std::endl;
    return 2;
  }
  std::signal(SIGINT, [](int) { gStop = true; });
  std::signal(SIGTERM, [](int) { gStop = true; });

  qormarshal::RegisterRequestHandler("Add", &Add);
  qormarshal::RegisterNotificationHandler("Log", &Log);
  qormarshal::RegisterRequestExHandler("Count", &Count);
  qormarshal::RegisterRequestHandler("Slow", &Slow);

  auto transport = qortransport::SocketTransport::Create(0);
  auto listener = transport->ServerStart(static_cast<std::uint16_t>(port), true);
  if (!listener) {
    std::cerr << "cannot listen on port " << port << std::endl;
    return 1;
  }
  std::atomic<int> closed{0};
  auto closedToken = listener->RegisterSessionClosedCallback([&](const std::shared_ptr<qortransport::Session>&) {
    ++closed;
    return qortransport::TransportError_kSuccess;
  });
  {
    qormarshal::RPCServer server(listener, u"ExampleServer");
    server.SetSessionStartListener([&server](const std::shared_ptr<qortransport::Session>& session) {
      auto welcome = qorcore::serialization::BuildCall(
          "Welcome", {qorcore::serialization::MakeJSONValue(std::any(qorcore::UTF8String("hello from the server")))});
      server.GetPusher(session)->SendPushNotification(welcome);
      return true;
    });
    std::cout << "listening on port " << listener->GetPort() << std::endl;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!gStop && !(once && (closed > 0 || std::chrono::steady_clock::now() > deadline))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    server.SetSessionStartListener({});
  }
  listener->UnregisterCallback(closedToken);
  {
    std::lock_guard<std::mutex> lock(gSlowMutex);
    for (auto& t : gSlowThreads) t.join();
  }
  listener->Stop();
  qormarshal::MessageRegistrar::TerminateInstance();
  std::cout << "server stopped" << std::endl;
  return once && closed == 0 ? 1 : 0;
}
