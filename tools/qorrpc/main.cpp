// qorrpc: serve, call and inspect qormarshal endpoints from the command line.
#include <unistd.h>

#include <algorithm>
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
    "  listen  ADDRESS [METHOD[/N]...]           print push notifications (all, or these)\n"
    "  methods ADDRESS [METHOD]                  list the server's methods, or describe one\n"
    "  bench   ADDRESS [--requests N] ...        measure request throughput and latency\n"
    "  raw     ADDRESS                           send stdin lines as frames, print what comes\n"
    "  log     FILE...                           read traffic log files as a timeline\n"
    "  help    [COMMAND]                         this text, or one command's\n"
    "\n"
    "ADDRESS is HOST:PORT or tcp://HOST:PORT ([::1]:PORT for IPv6), or a local socket:\n"
    "unix:PATH or a path containing '/' (unix:app.sock or ./app.sock in this directory).\n"
    "PARAM is a JSON value (1, 2.5, true, null, '\"text\"', '[1,2]', '{\"a\":1}'); a bare word\n"
    "that does not start like JSON, such as hello, is taken as a string.\n"
    "\n"
    "exit status: 0 success, 1 error reply, 2 bad arguments, 3 connection failed or lost,\n"
    "4 timeout, 130 interrupted (SIGINT), 143 terminated (SIGTERM).\n"
    "\n"
    "'qorrpc help COMMAND' or 'qorrpc COMMAND --help' describes one command.\n";

using Runner = int (*)(const std::vector<std::string>&);

// One row of the dispatch table: run receives only the words after the command's name.
struct Command {
  const char* name;
  Runner run;
};

// The order matters for suggestions: on equal distance the earlier entry wins. "help" and
// "--version" are handled in main and have no row.
constexpr Command kCommands[] = {
    {"serve", qorrpc::RunServe}, {"call", qorrpc::RunCall},   {"notify", qorrpc::RunNotify},
    {"stream", qorrpc::RunStream}, {"listen", qorrpc::RunListen}, {"bench", qorrpc::RunBench},
    {"raw", qorrpc::RunRaw},     {"log", qorrpc::RunLog},     {"methods", qorrpc::RunMethods},
};

Runner Find(const std::string& name) {
  for (const Command& c : kCommands) {
    if (name == c.name) return c.run;
  }
  return nullptr;
}

int Unknown(const std::string& command) {
  std::string line = "unknown command '" + qorrpc::Printable(command) + "'";
  if (const std::string near = qorrpc::NearestCommand(command); !near.empty()) {
    line += "; did you mean '" + near + "'?";
  }
  qorrpc::Fail(qorrpc::kExitUsage, line);
  std::fprintf(stderr, "\n%s", kUsage);
  return qorrpc::kExitUsage;
}

// --json among the options (before a "--"): then every failure, a usage error included, is also
// a {"failure": ...} line on standard output, even one found before the command reads its options.
bool WantsJSON(const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    if (w == "--") return false;
    if (w == "--json") return true;
  }
  return false;
}

}  // namespace

namespace qorrpc {

// Insertions, deletions, substitutions and swaps of neighbours.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  // Against an empty prefix the distance is the other prefix's length.
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap counts as one edit: "clal" against "call" takes d[1][1] + 1 = 1 instead of two
      // substitutions. The checks on i and j keep the index from going below zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string NearestCommand(const std::string& word) {
  std::string best;
  std::size_t bestDistance = 0;
  for (const Command& c : kCommands) {
    const std::size_t d = EditDistance(word, c.name);
    // The first entry is taken unconditionally, since the initial bestDistance of 0 could not be
    // beaten.
    if (best.empty() || d < bestDistance) {
      best = c.name;
      bestDistance = d;
    }
  }
  if (word == "help") return "";
  // Near means a slip of a key or two, not another word.
  const std::size_t allowed = std::max<std::size_t>(1, std::min<std::size_t>(2, best.size() / 2));
  return bestDistance <= allowed ? best : std::string();
}

}  // namespace qorrpc

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return qorrpc::kExitUsage;
  }
  std::string command = argv[1];
  std::vector<std::string> words(argv + 2, argv + argc);
  qorrpc::SetJSONFailures(WantsJSON(words));
  if (command == "--help" || command == "-h" || command == "help") {
    if (command != "help" || words.empty()) {
      std::fputs(kUsage, stdout);
      return qorrpc::kExitOK;
    }
    // "help CMD" is "CMD --help".
    if (!Find(words[0])) return Unknown(words[0]);
    command = words[0];
    words = {"--help"};
  }
  if (command == "--version") {
    std::puts("qorrpc 0.1.0");
    return qorrpc::kExitOK;
  }
  const Runner run = Find(command);
  if (!run) return Unknown(command);
  int status = qorrpc::kExitOK;
  {
    // Before any thread exists, so that every thread inherits the blocked signals.
    qorrpc::StopSignals signals;
    status = run(words);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // A close given up at the deadline leaves the transport running: end without waiting for it.
  if (qorrpc::CloseAbandoned()) ::_exit(status);
  // Every endpoint is gone by now: the registry can go too.
  qormarshal::MessageRegistrar::TerminateInstance();
  return status;
}
