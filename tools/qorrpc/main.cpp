// qorrpc: serve, call and inspect qormarshal endpoints from the command line.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Qorrpc.h"
#include "qormarshal/MessageRegistrar.h"

namespace {

constexpr const char* kUsage =
    "usage: qorrpc COMMAND [ARGS...]\n"
    "\n"
    "Speaks the qormarshal wire format over TCP or local sockets.\n"
    "\n"
    "commands:\n"
    "  serve   [--port N | --socket PATH]        run the demo server\n"
    "  call    ADDRESS METHOD [PARAM...]         send a request, print its result\n"
    "  notify  ADDRESS METHOD [PARAM...]         send a notification (no answer)\n"
    "  stream  ADDRESS METHOD [PARAM...]         send an extended request, print each response\n"
    "  listen  ADDRESS [METHOD[/N]...]           print push notifications\n"
    "  bench   ADDRESS [--requests N] ...        measure request throughput and latency\n"
    "  log     FILE...                           read traffic log files as a timeline\n"
    "\n"
    "ADDRESS is HOST:PORT ([::1]:PORT for IPv6) or a local socket path containing '/'.\n"
    "PARAM is a JSON value (1, 2.5, true, null, '\"text\"', '[1,2]', '{\"a\":1}'); a bare word\n"
    "that does not start like JSON, such as hello, is taken as a string.\n"
    "\n"
    "exit status: 0 success, 1 error reply, 2 bad arguments, 3 connection failed or lost,\n"
    "4 timeout, 130 interrupted.\n"
    "\n"
    "'qorrpc COMMAND --help' describes one command.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return qorrpc::kExitUsage;
  }
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return qorrpc::kExitOK;
  }
  if (command == "--version") {
    std::puts("qorrpc 0.1.0");
    return qorrpc::kExitOK;
  }
  const std::vector<std::string> words(argv + 2, argv + argc);
  int (*run)(const std::vector<std::string>&) = nullptr;
  if (command == "serve") run = qorrpc::RunServe;
  if (command == "call") run = qorrpc::RunCall;
  if (command == "notify") run = qorrpc::RunNotify;
  if (command == "stream") run = qorrpc::RunStream;
  if (command == "listen") run = qorrpc::RunListen;
  if (command == "bench") run = qorrpc::RunBench;
  if (command == "log") run = qorrpc::RunLog;
  if (!run) {
    std::fprintf(stderr, "qorrpc: unknown command '%s'\n\n%s", command.c_str(), kUsage);
    return qorrpc::kExitUsage;
  }
  int status = qorrpc::kExitOK;
  {
    // Before any thread exists, so that every thread inherits the blocked signals.
    qorrpc::StopSignals signals;
    status = run(words);
  }
  // Every endpoint is gone by now: the registry can go too.
  qormarshal::MessageRegistrar::TerminateInstance();
  std::fflush(stdout);
  return status;
}
