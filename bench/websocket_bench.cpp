// WebSocket beside plain TCP on loopback, both through RPCClient and RPCServer in the same run:
// the p50 and p99 of one request's round trip, and requests per second through one client with
// 128 in flight, with the ratio WebSocket / TCP of each; then WebSocket over mutual TLS beside
// TCP with TLS. The TLS certificates are made for the run by the openssl command
// (tests/transport/data/make-test-certificates.sh).
//
// Usage: websocket_bench [round trips per measurement, default 20000] [runs, default 1] [row]
// With several runs every row is the median of its runs (each run measures every row in turn).
// row: only that one (tcp, websocket, tls or wss), to profile one transport alone.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qormarshal/FunctionHandlers.h"
#include "qormarshal/MessageRegistrar.h"
#include "qortransport/SocketTransport.h"

#include "BenchFixture.h"

namespace {

using qorbench::RpcFigures;

enum class Row { kTcp, kWebSocket, kTls, kWebSocketTls };

qortransport::TlsOptions Options(const std::string& dir, const std::string& name, bool server) {
  qortransport::TlsOptions options;
  options.certificateChainFile = dir + "/" + name + ".pem";
  options.privateKeyFile = dir + "/" + name + ".key";
  options.caFile = dir + "/ca.pem";
  options.requirePeerCertificate = server;
  return options;
}

RpcFigures Measure(Row row, const std::string& certificates, int count) {
  auto transport = qortransport::SocketTransport::Create(1);
  std::shared_ptr<qortransport::Server> listener;
  std::shared_ptr<qortransport::Session> session;
  qortransport::WebSocketOptions ws;
  switch (row) {
    case Row::kTcp:
      listener = transport->ServerStart(0, true);
      if (listener) session = transport->ClientStart("127.0.0.1", listener->GetPort());
      break;
    case Row::kTls:
      listener = transport->ServerStartTls(0, true, Options(certificates, "server", true));
      if (listener) {
        session = transport->ClientStartTls("127.0.0.1", listener->GetPort(), Options(certificates, "client", false));
      }
      break;
    case Row::kWebSocket:
    case Row::kWebSocketTls: {
      ws.tls = row == Row::kWebSocketTls;
      if (ws.tls) ws.tlsOptions = Options(certificates, "server", true);
      listener = transport->ServerStartWebSocket(0, true, ws);
      if (ws.tls) ws.tlsOptions = Options(certificates, "client", false);
      if (listener) session = transport->ClientStartWebSocket("127.0.0.1", listener->GetPort(), ws);
      break;
    }
  }
  if (!listener || !session) {
    std::fprintf(stderr, "transport setup failed\n");
    std::exit(1);
  }
  return qorbench::MeasureRpc(listener, session, count);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  char pattern[] = "/tmp/qor-ws-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  const std::string script =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/transport/data/make-test-certificates.sh";
  if (std::system(("bash '" + script + "' '" + dir + "' >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "cannot make the certificates with %s\n", script.c_str());
    return 1;
  }
  qormarshal::RegisterRequestHandler("bench.echo", &qorbench::Echo);
  const Row rows[] = {Row::kTcp, Row::kWebSocket, Row::kTls, Row::kWebSocketTls};
  const char* names[] = {"tcp", "websocket", "tcp + tls", "websocket + tls"};
  const char* keys[] = {"tcp", "websocket", "tls", "wss"};
  const std::string only = argc > 3 ? argv[3] : "";
  const auto chosen = [&](int i) { return only.empty() || only == keys[i]; };
  std::vector<std::vector<RpcFigures>> all(4);
  for (int run = 0; run < runs; ++run) {
    for (int i = 0; i < 4; ++i) {
      if (chosen(i)) all[i].push_back(Measure(rows[i], dir, count));
    }
  }
  RpcFigures median[4];
  for (int i = 0; i < 4; ++i) {
    if (!chosen(i)) continue;
    std::vector<double> p50, p99, rate;
    for (const RpcFigures& f : all[i]) {
      p50.push_back(f.p50);
      p99.push_back(f.p99);
      rate.push_back(f.requestsPerSecond);
    }
    median[i] = RpcFigures{Median(p50), Median(p99), Median(rate)};
  }
  std::printf("round trips per measurement: %d (after %d warm-up); %s of %d run%s\n", count, count / 10,
              runs > 1 ? "medians" : "one", runs, runs > 1 ? "s" : "");
  std::printf("%-20s %12s %12s %14s\n", "transport", "rpc p50", "rpc p99", "rpc req/s@128");
  for (int i = 0; i < 4; ++i) {
    if (!chosen(i)) continue;
    std::printf("%-20s %10.1fus %10.1fus %14.0f\n", names[i], median[i].p50, median[i].p99,
                median[i].requestsPerSecond);
  }
  const auto ratio = [&](const char* label, const RpcFigures& a, const RpcFigures& b) {
    std::printf("%-20s %12.2f %12.2f %14.2f\n", label, a.p50 / b.p50, a.p99 / b.p99,
                a.requestsPerSecond / b.requestsPerSecond);
  };
  if (only.empty()) {
    ratio("websocket / tcp", median[1], median[0]);
    ratio("wss / tls", median[3], median[2]);
  }
  qormarshal::MessageRegistrar::TerminateInstance();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
