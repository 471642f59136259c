// A mutual-TLS RPC server. Clients must present a certificate signed by the CA in ca.pem; each
// session's peer subject is printed and may be checked against --allow. It serves
//   whoami()   request: answers the subject of the certificate the client presented
//   add(a, b)  request: answers a + b
//
// Usage: tls_server [port] [--any] [--allow SUBJECT]... [--once]
//   Reads server.pem, server.key and ca.pem from the current directory (docs/security.md,
//   "TLS in five minutes", makes them). Port 0 (the default) picks a free port, printed as
//   "listening on port N". --any listens on every interface instead of 127.0.0.1. With --allow,
//   only clients whose subject is one of those given are served. --once exits when the first
//   client has gone or been refused (or after 30 s without one); its status is 0 when one was
//   served.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <qorcore/qorcore.h>
#include <qormarshal/qormarshal.h>
#include <qortransport/qortransport.h>

namespace {

namespace json = qorcore::serialization;

std::atomic<bool> gStop{false};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  bool any = false;
  bool once = false;
  std::set<std::string> allowed;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--any") {
      any = true;
    } else if (arg == "--once") {
      once = true;
    } else if (arg == "--allow" && i + 1 < argc) {
      allowed.insert(argv[++i]);
    } else if (arg.find_first_not_of("0123456789") == std::string::npos && arg.size() <= 5) {
      port = std::atoi(arg.c_str());
    } else {
      port = -1;
    }
  }
  if (port < 0 || port > 65535) {
    std::cerr << "usage: tls_server [port] [--any] [--allow SUBJECT]... [--once]" << std::endl;
    return 2;
  }
  std::signal(SIGINT, [](int) { gStop = true; });
  std::signal(SIGTERM, [](int) { gStop = true; });

  // The subject is the one the handshake verified: a client cannot claim another.
  qormarshal::RegisterRequestHandler("whoami", [](qormarshal::Responder& r) {
    r.SendGeneralResult(json::MakeJSONValue(std::any(qorcore::UTF8String(r.GetSession()->GetPeerSubject()))));
  });
  qormarshal::RegisterRequestHandler("add", [](qormarshal::Responder& r, long long a, long long b) {
    r.SendGeneralResult(json::MakeJSONValue(a + b));
  });

  auto transport = qortransport::SocketTransport::Create(0);
  // [tls]
  qortransport::TlsOptions tls;
  tls.certificateChainFile = "server.pem";
  tls.privateKeyFile = "server.key";
  tls.caFile = "ca.pem";               // the CA whose certificates clients must present
  tls.requirePeerCertificate = true;   // no certificate, or another CA's: no session
  auto listener = transport->ServerStartTls(static_cast<std::uint16_t>(port), !any, tls);
  // [/tls]
  if (!listener) {
    std::cerr << "cannot listen on port " << port
              << " (are server.pem, server.key and ca.pem in this directory? QORCORE_TRACE=qortransport=0 says more)"
              << std::endl;
    return 1;
  }
  std::atomic<int> served{0};
  std::atomic<int> refused{0};
  std::atomic<int> closed{0};
  {
    qormarshal::RPCServer server(listener, u"TlsExampleServer");
    // [tls]
    server.SetSessionStartListener([&](const std::shared_ptr<qortransport::Session>& session) {
      const std::string subject = session->GetPeerSubject();  // e.g. "CN=client,O=Example"
      const bool ok = allowed.empty() || allowed.count(subject) != 0;
      std::cout << "session " << session->GetSessionID() << ": " << subject << (ok ? "" : " refused") << std::endl;
      ++(ok ? served : refused);
      return ok;  // false closes the session before any of its calls is served
    });
    // [/tls]
    server.SetSessionClosedListener([&](const std::shared_ptr<qortransport::Session>&) { ++closed; });
    std::cout << "listening on port " << listener->GetPort() << std::endl;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!gStop && !(once && (closed + refused > 0 || std::chrono::steady_clock::now() > deadline))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    server.SetSessionStartListener({});
    server.SetSessionClosedListener({});
  }
  listener->Stop();
  qormarshal::MessageRegistrar::TerminateInstance();
  std::cout << "server stopped" << std::endl;
  return once && served == 0 ? 1 : 0;
}
