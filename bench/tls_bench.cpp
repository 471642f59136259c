// TLS beside plain TCP on loopback, both through RPCClient and RPCServer in the same run: the p50
// and p99 of one request's round trip, and requests per second through one client with 128 in
// flight, with the ratio TLS / plain of each. The TLS sessions use mutual TLS with certificates
// made for the run by the openssl command (tests/transport/data/make-test-certificates.sh).
//
// Usage: tls_bench [round trips per measurement, default 20000]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qorcore/serialization/JSON.h"
#include "qormarshal/FunctionHandlers.h"
#include "qormarshal/MessageRegistrar.h"
#include "qormarshal/RPCClient.h"
#include "qormarshal/RPCServer.h"
#include "qormarshal/Responder.h"
#include "qortransport/SocketTransport.h"

#include "BenchFixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using qorcore::serialization::JSONValue;
using qorbench::Echo;
using qorbench::EchoCall;

using Figures = qorbench::RpcFigures;

// Both ends load the same ca.pem and differ only in name: "server" gives server.pem and
// server.key. The script run in main has to leave files under these names in dir.
qortransport::TlsOptions Options(const std::string& dir, const std::string& name) {
  qortransport::TlsOptions options;
  options.certificateChainFile = dir + "/" + name + ".pem";
  options.privateKeyFile = dir + "/" + name + ".key";
  options.caFile = dir + "/ca.pem";
  return options;
}

// certificates: empty for plain TCP.
Figures Measure(const std::string& certificates, int count) {
  auto transport = qortransport::SocketTransport::Create(1);
  std::shared_ptr<qortransport::Server> listener;
  std::shared_ptr<qortransport::Session> session;
  if (certificates.empty()) {
    listener = transport->ServerStart(0, true);
    if (listener) session = transport->ClientStart("127.0.0.1", listener->GetPort());
  } else {
    qortransport::TlsOptions server = Options(certificates, "server");
    server.requirePeerCertificate = true;
    listener = transport->ServerStartTls(0, true, server);
    if (listener) session = transport->ClientStartTls("127.0.0.1", listener->GetPort(), Options(certificates, "client"));
  }
  if (!listener || !session) {
    std::fprintf(stderr, "transport setup failed\n");
    std::exit(1);
  }
  return qorbench::MeasureRpc(listener, session, count);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi turns text that is not a number into 0, which the floor raises to 100.
  const int count = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/qor-tls-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  // Found from the source path recorded at compile time, two levels up from this file, so the
  // source tree must still be there at run time.
  const std::string script =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/transport/data/make-test-certificates.sh";
  if (std::system(("bash '" + script + "' '" + dir + "'").c_str()) != 0) {
    std::fprintf(stderr, "cannot make the certificates with %s\n", script.c_str());
    return 1;
  }
  qormarshal::RegisterRequestHandler("bench.echo", &Echo);
  std::printf("round trips per measurement: %d (after %d warm-up)\n", count, count / 10);
  std::printf("%-14s %12s %12s %14s\n", "transport", "rpc p50", "rpc p99", "rpc req/s@128");
  const Figures plain = Measure("", count);
  const Figures tls = Measure(dir, count);
  std::printf("%-14s %10.1fus %10.1fus %14.0f\n", "tcp loopback", plain.p50, plain.p99, plain.requestsPerSecond);
  std::printf("%-14s %10.1fus %10.1fus %14.0f\n", "tcp + tls", tls.p50, tls.p99, tls.requestsPerSecond);
  // Above 1 means TLS is slower in the latency columns but faster in the rate column: 30 us
  // against 20 us prints 1.50.
  std::printf("%-14s %12.2f %12.2f %14.2f\n", "tls / plain", tls.p50 / plain.p50, tls.p99 / plain.p99,
              tls.requestsPerSecond / plain.requestsPerSecond);
  qormarshal::MessageRegistrar::TerminateInstance();
  std::error_code ignored;
  // The error_code overload reports failure without throwing, so a leftover directory does not
  // change the exit status.
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
