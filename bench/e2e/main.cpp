// End-to-end figures between two processes: this process is the client and starts each server as
// a child (the same executable with --serve). For each transport it measures four rows, the
// library and a raw blocking peer on either side (and, when built with them, ZeroMQ and gRPC
// between their own client and server), a raw pair that polls for the one-call figures, and
// prints every figure beside the raw<->raw row of the same run as a ratio to it (the polling
// pair's for one call in flight). The rows take turns at each figure (the round trips in
// ten blocks, the pipelined rates in five) against one server of each kind; with --runs N all this repeats and the
// final tables (stdout, markdown) show medians of the figures and of the per-run ratios; each
// run's rows go to stderr as they finish.
//
// Usage: e2e_bench [--runs N] [--rounds N] [--seconds S] [--in-flight N] [--connections N]
//                  [--stream N] [--big-bytes N] [--big-rounds N] [--idle N] [--io-threads N] [--server-io-threads N]
//                  [--transports tcp,local] [--timeout S] [--rows 1,2,3,4,5,6,7,8]
//                  [--figures latency,extended,pushes,big,pipelined,pipelined-many,idle,soak]
//                  [--soak N]   (requests of the memory soak, a figure measured only when named)
//                  [--server-prefix "COMMAND ARGS"]   (e.g. a profiler wrapping each server)
//                  [--typed 0|1]   (the library's Add served with qormarshal::Serve and called with Call)
//                  [--cpus LIST]   (both processes on these CPUs only, e.g. 0,1 or 0-3)
//                  [--compare-cpus LIST]   (every run also on LIST: its tables and the ratio of each ratio)
//                  [--profile 0|1]   (marks each figure's part for callgrind and perf; per-request usage)
//        e2e_bench --serve raw|rawpoll|rpc|zmq|grpc --transport tcp|local [--path P] [--io-threads N] [--timeout S]
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Peers.h"
#include "qormarshal/MessageRegistrar.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define QOR_E2E_CALLGRIND 1
#endif

namespace e2e {
namespace {

// Servers alive now, for the time limit to end them too.
volatile sig_atomic_t gChildren[8] = {0, 0, 0, 0, 0, 0, 0, 0};

// Who plays a side of a row; each kind of server is one child process.
enum class Peer { kRaw, kRPC, kZmq, kGrpc, kRawPoll };
constexpr std::size_t kPeerKinds = 5;
constexpr const char* kServeNames[kPeerKinds] = {"raw", "rpc", "zmq", "grpc", "rawpoll"};

#ifdef QOR_E2E_ZMQ
constexpr bool kZmqBuilt = true;
#else
constexpr bool kZmqBuilt = false;
#endif
#ifdef QOR_E2E_GRPC
constexpr bool kGrpcBuilt = true;
#else
constexpr bool kGrpcBuilt = false;
#endif
// The raw and library peers are part of every build, so the answer depends on the build flags for
// the other two kinds alone.
constexpr bool Built(Peer p) { return p == Peer::kZmq ? kZmqBuilt : p == Peer::kGrpc ? kGrpcBuilt : true; }

struct Row {
  const char* name;
  Peer client, server;
  // The RPCClient caller sleeps on a futex at once instead of the library's wait, which polls
  // first: what a caller that waits on a condition variable or a futex of its own gets.
  bool sleepingCaller = false;
};
constexpr std::size_t kRowCount = 8;
// The polling pair measures one call at a time only: the floor that the round-trip columns of
// the other rows are set beside (the blocking pair stays the limit of every other column).
constexpr std::size_t kPollingRow = 6;
constexpr std::array<Row, kRowCount> kRows = {{{"raw <-> raw (the limit)", Peer::kRaw, Peer::kRaw},
                                               {"raw client -> RPCServer", Peer::kRaw, Peer::kRPC},
                                               {"RPCClient -> raw server", Peer::kRPC, Peer::kRaw},
                                               {"RPCClient -> RPCServer", Peer::kRPC, Peer::kRPC},
                                               {"ZeroMQ REQ/REP; DEALER/ROUTER", Peer::kZmq, Peer::kZmq},
                                               {"gRPC sync unary; callback API", Peer::kGrpc, Peer::kGrpc},
                                               {"raw <-> raw, both polling (the floor for one call)", Peer::kRawPoll,
                                                Peer::kRawPoll},
                                               {"RPCClient -> RPCServer, the caller asleep at once (futex)", Peer::kRPC,
                                                Peer::kRPC, true}}};
// Rows that measure one call at a time only.
constexpr bool OneCallOnly(const Row& row) { return row.client == Peer::kRawPoll || row.sleepingCaller; }
using RowFigures = std::array<Figures, kRowCount>;
using RowFlags = std::array<bool, kRowCount>;

// The default choice of rows. Testing the server side is enough, because the rows with an optional
// peer have that same peer as client.
constexpr RowFlags BuiltRows() {
  RowFlags rows{};
  for (std::size_t r = 0; r < kRowCount; ++r) rows[r] = Built(kRows[r].server);
  return rows;
}

// Runs as a signal handler, so it keeps to kill, write and _exit, which are async-signal-safe.
// _exit runs no destructors, which is why the servers are killed here by pid. Exit status 3 marks
// the time limit.
void OnAlarm(int) {
  for (const auto& child : gChildren) {
    // A free slot holds 0 and must be skipped: kill with pid 0 would signal the whole process
    // group of the caller.
    if (child > 0) ::kill(static_cast<pid_t>(child), SIGKILL);
  }
  static const char kText[] = "e2e_bench: time limit reached, stopped\n";
  (void)!::write(2, kText, sizeof(kText) - 1);
  ::_exit(3);
}

// Lifts the soft descriptor limit to the hard one, which needs no privilege. Child servers inherit
// the result, so both ends of many connections have room. If either call fails, the old limit
// simply stays.
void RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The figures' names, in the order of their bits.
constexpr std::size_t kFigureKinds = 8;
constexpr std::array<const char*, kFigureKinds> kFigureNames = {
    "latency", "extended", "pushes", "big", "pipelined", "pipelined-many", "idle", "soak"};
static_assert(Figure_kSoak == 1u << (kFigureKinds - 1));

struct Options {
  Counts counts;
  int runs = 1;
  unsigned timeout = 300;  // seconds for one row (server and client), and for a server process
  std::vector<Transport> transports{Transport::kTcp, Transport::kLocal};
  std::string serve;  // one of kServeNames: the server role
  Transport transport = Transport::kTcp;
  std::string path;
  RowFlags rows = BuiltRows();
  std::vector<std::string> serverPrefix;
  // CPU sets: the first for every run, the second (when given) for every run again.
  std::optional<cpu_set_t> cpus, compareCpus;
  bool profile = false;
};

// Empty items are dropped, so "1,,3" gives "1" and "3", and an empty text gives an empty list.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::string item;
  // The added separator closes the last item, so no extra step is needed after the loop.
  for (char ch : text + separator) {
    if (ch == separator) {
      if (!item.empty()) out.push_back(item);
      item.clear();
    } else {
      item += ch;
    }
  }
  return out;
}

// Exits with status 2 and never returns; Number and Parse count on that and go on as if the value
// were good.
[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "e2e_bench: %s\n(see the head of bench/e2e/main.cpp for the options)\n", why);
  std::exit(2);
}

// ---- the machine: its load and the CPUs a run uses ----------------------------------------------

// "0-3,8": ranges and single CPUs, as taskset and /sys print them. False on anything else.
bool ParseCpuList(const std::string& text, cpu_set_t& set) {
  CPU_ZERO(&set);
  for (const std::string& item : Split(text, ',')) {
    const std::size_t dash = item.find('-');
    const std::string first = item.substr(0, dash), last = dash == std::string::npos ? first : item.substr(dash + 1);
    char* end = nullptr;
    const long lo = std::strtol(first.c_str(), &end, 10);
    if (first.empty() || *end != '\0') return false;
    const long hi = std::strtol(last.c_str(), &end, 10);
    if (last.empty() || *end != '\0' || lo < 0 || hi < lo || hi >= CPU_SETSIZE) return false;
    for (long cpu = lo; cpu <= hi; ++cpu) CPU_SET(static_cast<int>(cpu), &set);
  }
  return CPU_COUNT(&set) > 0;
}

std::string CpuListText(const cpu_set_t& set) {
  std::string out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!out.empty()) out += ',';
    out += std::to_string(cpu);
    if (last > cpu) out += (last == cpu + 1 ? "," : "-") + std::to_string(last);
    cpu = last;
  }
  return out;
}

cpu_set_t OwnCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) CPU_SET(0, &set);
  return set;
}

// Every thread of this process (the comparison rows keep theirs between rows) and whatever it
// starts from now on: servers inherit the set through fork and exec.
bool PinProcess(const cpu_set_t& set) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return ::sched_setaffinity(0, sizeof(set), &set) == 0;
  bool ok = true;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const auto tid = static_cast<pid_t>(std::atol(entry->d_name));
    ok = (::sched_setaffinity(tid, sizeof(set), &set) == 0 || errno == ESRCH) && ok;
  }
  ::closedir(tasks);
  return ok;
}

// The load average, the CPUs online and the ones this process may use.
std::string MachineText() {
  char load[128] = "?";
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    double a = 0, b = 0, c = 0;
    if (std::fscanf(f, "%lf %lf %lf", &a, &b, &c) == 3) std::snprintf(load, sizeof(load), "%.2f %.2f %.2f", a, b, c);
    std::fclose(f);
  }
  const cpu_set_t own = OwnCpus();
  return std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs online, load average " + load +
         " (1, 5, 15 min), this process on CPUs " + CpuListText(own) + " (" + std::to_string(CPU_COUNT(&own)) + ")";
}

// Accepts a whole decimal number from lo to hi. The end pointer refuses empty text and trailing
// characters such as "10x", and errno, cleared first because strtoll sets it only on failure,
// refuses overflow.
long long Number(const char* text, long long lo, long long hi) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) Usage("bad number");
  return v;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Usage(("missing value for " + a).c_str());
    const char* v = argv[++i];
    Counts& c = o.counts;
    if (a == "--runs") o.runs = static_cast<int>(Number(v, 1, 1000));
    else if (a == "--rounds") c.rounds = static_cast<int>(Number(v, 10, 100000000));
    else if (a == "--seconds") {
      c.seconds = std::atof(v);
      if (!(c.seconds > 0 && c.seconds <= 60)) Usage("--seconds: from 0 to 60");
    } else if (a == "--in-flight") c.inFlight = static_cast<int>(Number(v, 1, 100000));
    else if (a == "--connections") c.connections = static_cast<int>(Number(v, 1, 1000));
    else if (a == "--stream") c.stream = static_cast<int>(Number(v, 1, 100000000));
    else if (a == "--big-bytes") c.bigBytes = static_cast<int>(Number(v, 1, 32 << 20));
    else if (a == "--big-rounds") c.bigRounds = static_cast<int>(Number(v, 1, 1000000));
    else if (a == "--soak") c.soakRequests = Number(v, 1000, 10000000000LL);
    else if (a == "--idle") c.idleSessions = static_cast<int>(Number(v, 1, 100000));
    else if (a == "--io-threads") c.ioThreads = static_cast<int>(Number(v, 1, 256));
    else if (a == "--server-io-threads") c.serverIoThreads = static_cast<int>(Number(v, 1, 256));
    else if (a == "--typed") c.typed = Number(v, 0, 1) != 0;
    else if (a == "--timeout") o.timeout = static_cast<unsigned>(Number(v, 1, 86400));
    else if (a == "--serve") {
      o.serve = v;
      bool known = false;
      for (std::size_t k = 0; k < kPeerKinds; ++k) {
        known = known || (o.serve == kServeNames[k] && Built(static_cast<Peer>(k)));
      }
      if (!known) Usage("--serve: raw, rawpoll, rpc, or zmq or grpc where built with them");
    } else if (a == "--transport") {
      if (std::strcmp(v, "tcp") == 0) o.transport = Transport::kTcp;
      else if (std::strcmp(v, "local") == 0) o.transport = Transport::kLocal;
      else Usage("--transport: tcp or local");
    } else if (a == "--path") o.path = v;
    else if (a == "--transports") {
      o.transports.clear();
      const std::string list = v;
      if (list.find("tcp") != std::string::npos) o.transports.push_back(Transport::kTcp);
      if (list.find("local") != std::string::npos) o.transports.push_back(Transport::kLocal);
      if (o.transports.empty()) Usage("--transports: tcp, local or tcp,local");
    } else if (a == "--rows") {
      o.rows.fill(false);
      for (const std::string& r : Split(v, ',')) {
        const auto row = static_cast<std::size_t>(Number(r.c_str(), 1, kRowCount) - 1);
        if (!Built(kRows[row].server)) {
          const char* needs = kRows[row].server == Peer::kZmq
                                  ? "libzmq3-dev"
                                  : "libgrpc++-dev, protobuf-compiler-grpc and protobuf-compiler";
          Usage(("row " + r + " is not built: " + needs + " not found when the build was configured").c_str());
        }
        o.rows[row] = true;
      }
    } else if (a == "--figures") {
      c.figures = 0;
      for (const std::string& f : Split(v, ',')) {
        unsigned bit = 0;
        for (std::size_t k = 0; k < kFigureKinds; ++k) {
          if (f == kFigureNames[k]) bit = 1u << k;
        }
        if (bit == 0) Usage(("unknown figure " + f).c_str());
        c.figures |= bit;
      }
    } else if (a == "--server-prefix") {
      o.serverPrefix = Split(v, ' ');
    } else if (a == "--cpus" || a == "--compare-cpus") {
      cpu_set_t set;
      if (!ParseCpuList(v, set)) Usage((a + ": a list of CPUs such as 0,1 or 0-3").c_str());
      (a == "--cpus" ? o.cpus : o.compareCpus) = set;
    } else if (a == "--profile") {
      o.profile = Number(v, 0, 1) != 0;
    } else Usage(("unknown option " + a).c_str());
  }
  return o;
}

// ---- the part of a figure that profilers count (--profile 1) -----------------------------------

// A tool's control fifo named in the environment (QOR_E2E_PERF_CTL, with its acknowledgements
// on QOR_E2E_PERF_ACK, as `perf stat --control fifo:CTL,ACK` reads and writes them): opened once,
// -1 when not named or not there, and when it is no fifo (a file named by mistake stays as it is).
int ControlFd(const char* variable, int flags) {
  const char* path = std::getenv(variable);
  if (path == nullptr || *path == '\0') return -1;
  struct stat st{};
  if (::stat(path, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    std::fprintf(stderr, "e2e_bench: %s=%s is not a fifo: not used\n", variable, path);
    return -1;
  }
  return ::open(path, flags | O_CLOEXEC);
}

// Opens or closes the counted part: callgrind's counters (zeroed at the start, dumped at the end;
// nothing when not under callgrind) and a perf stat's events (enabled, then disabled, each once
// perf has acknowledged it or 10 s have passed).
void MarkWindow(bool begin) {
#ifdef QOR_E2E_CALLGRIND
  if (begin) {
    CALLGRIND_ZERO_STATS;
  } else {
    CALLGRIND_DUMP_STATS_AT("e2e figure");
  }
#endif
  static const int control = ControlFd("QOR_E2E_PERF_CTL", O_WRONLY | O_NONBLOCK);
  static const int ack = ControlFd("QOR_E2E_PERF_ACK", O_RDONLY | O_NONBLOCK);
  static bool unanswered = false;  // once an acknowledgement did not come, none is waited for
  if (control < 0 || unanswered) return;
  const char* command = begin ? "enable\n" : "disable\n";
  if (::write(control, command, std::strlen(command)) < 0 || ack < 0) return;
  char reply[16];
  pollfd p{ack, POLLIN, 0};
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    const int ready = ::poll(&p, 1, 1000);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    const ssize_t n = ::read(ack, reply, sizeof(reply));
    if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return;  // acknowledged, or no one will
  }
  std::fprintf(stderr, "e2e_bench: no acknowledgement on QOR_E2E_PERF_ACK within 10 s: the profile's marks stop\n");
  unanswered = true;
}

// ---- server role ----------------------------------------------------------------------------

int Serve(const Options& o) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the client that started us
  ::alarm(o.timeout);
  Address where;
  where.transport = o.transport;
  where.path = o.path;
  if (where.transport == Transport::kLocal && where.path.empty()) Usage("--path is needed for a local socket");
  auto ready = [](const Address& bound) {
    std::printf("READY %u %u\n", static_cast<unsigned>(bound.port), static_cast<unsigned>(bound.secondPort));
    std::fflush(stdout);
  };
  // Commands on stdin, one a line; end of input stops the server.
  auto serveUntil = [] {
    char line[64];
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
      if (std::strncmp(line, "RSS", 3) == 0) {
        std::printf("%lld\n", OwnResidentBytes());
        std::fflush(stdout);
      } else if (std::strncmp(line, "CPU", 3) == 0) {
        std::printf("%.6f\n", OwnCpuSeconds());
        std::fflush(stdout);
      } else if (std::strncmp(line, "USAGE", 5) == 0) {
        std::printf("%s\n", UsageText(OwnUsage()).c_str());
        std::fflush(stdout);
      } else if (std::strncmp(line, "BEGIN", 5) == 0 || std::strncmp(line, "END", 3) == 0) {
        MarkWindow(line[0] == 'B');
        std::printf("OK\n");
        std::fflush(stdout);
      }
    }
  };
  if (o.serve == "raw" || o.serve == "rawpoll") {
    const bool ok = RunRawServer(where, ready, serveUntil, o.serve == "rawpoll");
    std::fflush(stdout);
    ::_exit(ok ? 0 : 1);  // connection threads may still sit in recv
  }
#ifdef QOR_E2E_ZMQ
  if (o.serve == "zmq") return RunZmqServer(where, o.counts, ready, serveUntil) ? 0 : 1;
#endif
#ifdef QOR_E2E_GRPC
  if (o.serve == "grpc") return RunGrpcServer(where, o.counts, ready, serveUntil) ? 0 : 1;
#endif
  RegisterServerHandlers(o.counts.typed);
  const bool ok = RunRPCServer(where, o.counts, ready, serveUntil);
  qormarshal::MessageRegistrar::TerminateInstance();
  return ok ? 0 : 1;
}

// ---- client role: one child server per row ---------------------------------------------------

class ChildServer : public ServerProbe {
 public:
  ChildServer(const Options& o, Peer kind, Transport t, const std::string& path) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
    char self[PATH_MAX] = {};
    if (::readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return;
    std::vector<std::string> args = o.serverPrefix;
    const std::vector<std::string> own = {self, "--serve", kServeNames[static_cast<std::size_t>(kind)], "--transport",
                                     t == Transport::kTcp ? "tcp" : "local", "--io-threads",
                                     std::to_string(o.counts.serverIoThreads > 0 ? o.counts.serverIoThreads : o.counts.ioThreads), "--timeout", std::to_string(o.timeout),
                                     "--typed", o.counts.typed ? "1" : "0"};
    args.insert(args.end(), own.begin(), own.end());
    if (t == Transport::kLocal) {
      args.push_back("--path");
      args.push_back(path);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    mPid = ::fork();
    if (mPid == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    mTo = toChild[1];
    mFrom = ::fdopen(fromChild[0], "r");
    if (mPid < 0) return;
    for (auto& child : gChildren) {
      if (child == 0) {
        child = mPid;
        break;
      }
    }
    char line[64];
    unsigned port = 0, secondPort = 0;
    if (mFrom != nullptr && std::fgets(line, sizeof(line), mFrom) != nullptr &&
        std::sscanf(line, "READY %u %u", &port, &secondPort) == 2) {
      mAddress.transport = t;
      mAddress.port = static_cast<std::uint16_t>(port);
      mAddress.secondPort = static_cast<std::uint16_t>(secondPort);
      mAddress.path = path;
      mReady = true;
    }
  }

  // The order matters: closing the server's input asks it to stop, the wait reaps it, and its
  // output is closed last, so that what it still prints on the way out has an open pipe to go to.
  ~ChildServer() override {
    if (mTo >= 0) ::close(mTo);  // end of input: the server stops
    if (mPid > 0) {
      int status = 0;
      bool reaped = false;
      for (int i = 0; i < 3000 && !reaped; ++i) {  // up to 30 s for an orderly stop (a profiler writing out)
        reaped = ::waitpid(mPid, &status, WNOHANG) == mPid;
        if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!reaped) {
        std::fprintf(stderr, "e2e_bench: server did not stop, killed\n");
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, &status, 0);
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // This is the raw wait status: on Linux an exit code of 1 shows as 256, and a signal
        // appears in the low bits.
        std::fprintf(stderr, "e2e_bench: server ended with status %d\n", status);
        mFailed = true;
      }
      // Once reaped, the pid may be given to an unrelated process, so OnAlarm must no longer find
      // it. The slot becomes free for the next server.
      for (auto& child : gChildren) {
        if (child == mPid) child = 0;
      }
    }
    if (mFrom != nullptr) std::fclose(mFrom);
  }
  // A copy would close the same pipe and wait for the same process a second time.
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  bool Ready() const { return mReady; }
  const Address& Where() const { return mAddress; }

  long long ResidentBytes() override {
    const std::string line = Ask("RSS\n");
    return line.empty() ? -1 : std::atoll(line.c_str());
  }

  double CpuSeconds() override {
    const std::string line = Ask("CPU\n");
    return line.empty() ? -1 : std::atof(line.c_str());
  }

  ProcessUsage Used() override { return ParseUsage(Ask("USAGE\n").c_str()); }

  // The server marks the counted part (--profile) and says so before the client goes on.
  void MarkWindow(bool begin) { Ask(begin ? "BEGIN\n" : "END\n"); }

  // Static because a bad exit status is learnt in the destructor, when the object is about to go.
  // Drive reads it at the very end for its own exit status.
  static bool sFailed;

 private:
  // One command, one line of answer; empty when the server did not answer.
  std::string Ask(const char* command) {
    const auto n = static_cast<ssize_t>(std::strlen(command));
    char line[128];
    if (mTo < 0 || mFrom == nullptr || ::write(mTo, command, static_cast<std::size_t>(n)) != n ||
        std::fgets(line, sizeof(line), mFrom) == nullptr) {
      return {};
    }
    return line;
  }

  // -1 means not started, and is also what a failed fork leaves; the destructor waits only for a
  // pid above zero.
  pid_t mPid = -1;
  int mTo = -1;
  std::FILE* mFrom = nullptr;
  Address mAddress;
  bool mReady = false;
  bool& mFailed = sFailed;
};
bool ChildServer::sFailed = false;

// The blocks spread each row's measurements over the run, so a passing load on the machine does
// not fall on one row alone. Short runs use fewer round-trip blocks.
constexpr int kRoundTripBlocks = 10;
constexpr int kRateBlocks = 5;

// The figures in table order: a name, how to print, and lower-is-better for the ratio's reading.
struct Column {
  const char* name;
  double Figures::*field;
  enum { kMicro, kMicro2, kRate, kMB, kKiB, kShare } format;
  bool oneCall = false;  // a figure of one call in flight: set beside the polling pair when it ran
};
const std::array<Column, 13> kColumns = {{{"p50 us", &Figures::p50us, Column::kMicro, true},
                                         {"p99 us", &Figures::p99us, Column::kMicro, true},
                                         {"round trips/s", &Figures::roundTripsPerSecond, Column::kRate, true},
                                         {"CPU us/round trip", &Figures::cpuUsPerRoundTrip, Column::kMicro, true},
                                         {"req/s 128 in flight", &Figures::pipelinedOne, Column::kRate},
                                         {"CPU us/req 128 in flight", &Figures::cpuUsPerPipelinedOne, Column::kMicro2},
                                         {"req/s 128 in flight x8 conn", &Figures::pipelinedMany, Column::kRate},
                                         {"CPU us/req x8 conn", &Figures::cpuUsPerPipelinedMany, Column::kMicro2},
                                         {"ext responses/s", &Figures::extendedPerSecond, Column::kRate},
                                         {"pushes/s", &Figures::pushesPerSecond, Column::kRate},
                                         {"1 MiB echo MB/s", &Figures::bigMBps, Column::kMB},
                                         {"KiB/idle session", &Figures::bytesPerIdleSession, Column::kKiB},
                                         {"idle server CPU", &Figures::idleServerCpuShare, Column::kShare}}};

// Zero means "not measured" except for a share of CPU, where it is a figure (and -1 is not).
bool Measured(const Column& c, double v) { return c.format == Column::kShare ? v >= 0 : v != 0; }
// A raw server's idle CPU is next to nothing: a ratio to it says nothing.
bool HasRatio(const Column& c) { return c.format != Column::kShare; }

std::string Format(const Column& c, double v) {
  char text[64];
  switch (c.format) {
    case Column::kMicro: std::snprintf(text, sizeof(text), "%.1f", v); break;
    case Column::kMicro2: std::snprintf(text, sizeof(text), "%.2f", v); break;
    case Column::kRate:
      if (v >= 1e6) std::snprintf(text, sizeof(text), "%.2fM", v / 1e6);
      else std::snprintf(text, sizeof(text), "%.0fk", v / 1e3);
      break;
    case Column::kMB: std::snprintf(text, sizeof(text), "%.0f", v); break;
    case Column::kKiB: std::snprintf(text, sizeof(text), "%.1f", v / 1024); break;
    case Column::kShare: std::snprintf(text, sizeof(text), "%.2f%%", v * 100); break;
  }
  return text;
}

// Two decimals, or three below 0.1 so that a small ratio does not read as nothing.
std::string Ratio(double ratio) {
  char text[32];
  // The limit is 0.095 because from there two decimals round to 0.10 or more. Below it 0.004
  // prints as "0.004", where two decimals would give "0.00".
  std::snprintf(text, sizeof(text), ratio < 0.095 ? "%.3f" : "%.2f", ratio);
  return text;
}

// Works on its own copy, since it erases and sorts. NaN must go first: it marks a missing value
// and would break the ordering that sort requires. {3, NaN, 1, 2} gives 2, {4, 1} gives 2.5, and
// nothing left gives NaN.
double Median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !std::isfinite(x); }), v.end());
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

const char* TransportName(Transport t) { return t == Transport::kTcp ? "TCP loopback" : "local socket"; }

// What a row's figure is set beside: the polling pair for one call in flight, when it ran,
// otherwise (and for every other column) the blocking pair.
double BaseOf(const RowFigures& run, const Column& c) {
  const double polled = run[kPollingRow].*c.field;
  return c.oneCall && polled != 0 ? polled : run[0].*c.field;
}

// The medians over the runs of one cell: the figure, and its ratio to its base in each run.
struct Cell {
  double value = NAN, ratio = NAN;
};
Cell CellOf(const std::vector<RowFigures>& results, std::size_t r, const Column& c) {
  std::vector<double> values, ratios;
  for (const auto& run : results) {
    const double v = run[r].*c.field, base = BaseOf(run, c);
    values.push_back(Measured(c, v) ? v : NAN);
    ratios.push_back(Measured(c, v) && HasRatio(c) && base != 0 ? v / base : NAN);
  }
  return {Median(values), Median(ratios)};
}

bool IsBaseRow(std::size_t r) { return r == 0 || r == kPollingRow; }

void PrintHeader(const char* first) {
  std::printf("| %s |", first);
  for (const Column& c : kColumns) std::printf(" %s |", c.name);
  std::printf("\n|---|");
  for (std::size_t i = 0; i < kColumns.size(); ++i) std::printf("---|");
  std::printf("\n");
}

// results[run][row]; a ratio is taken within each run, then its median across runs.
void PrintTable(Transport t, const std::string& cpus, const std::vector<RowFigures>& results, int runs,
                const RowFlags& rows) {
  std::printf("\n### %s, CPUs %s (median of %d run%s; ratio to raw <-> raw of the same run: the polling pair for "
              "the one-call columns, the blocking pair for the rest)\n\n",
              TransportName(t), cpus.c_str(), runs, runs == 1 ? "" : "s");
  PrintHeader("row");
  for (std::size_t r = 0; r < kRows.size(); ++r) {
    if (!rows[r] && r != 0) continue;
    std::printf("| %s |", kRows[r].name);
    for (const Column& c : kColumns) {
      const Cell cell = CellOf(results, r, c);
      if (std::isnan(cell.value)) std::printf(" - |");
      else if (IsBaseRow(r) || std::isnan(cell.ratio)) std::printf(" %s |", Format(c, cell.value).c_str());
      else std::printf(" %s (%sx) |", Format(c, cell.value).c_str(), Ratio(cell.ratio).c_str());
    }
    std::printf("\n");
  }
}

// The same runs on another set of CPUs: each ratio over the one of the first set (for the two
// raw pairs, which are the ratios' bases, each figure over the first set's).
constexpr double kCpuSetTolerance = 0.2;
void PrintCpuComparison(Transport t, const std::string& first, const std::vector<RowFigures>& a,
                        const std::string& second, const std::vector<RowFigures>& b, const RowFlags& rows) {
  std::printf("\n### %s: CPUs %s against CPUs %s, each ratio over the same ratio on %s (the raw pairs: each "
              "figure over the same figure); ! marks a change of more than %.0f%%\n\n",
              TransportName(t), second.c_str(), first.c_str(), first.c_str(), kCpuSetTolerance * 100);
  PrintHeader("row");
  for (std::size_t r = 0; r < kRows.size(); ++r) {
    if (!rows[r] && r != 0) continue;
    std::printf("| %s |", kRows[r].name);
    for (const Column& c : kColumns) {
      const Cell x = CellOf(a, r, c), y = CellOf(b, r, c);
      const double q = IsBaseRow(r) ? y.value / x.value : y.ratio / x.ratio;
      if (!std::isfinite(q) || !HasRatio(c)) {
        std::printf(" - |");
        continue;
      }
      std::printf(" %s%s |", Ratio(q).c_str(), std::fabs(q - 1) > kCpuSetTolerance ? " !" : "");
    }
    std::printf("\n");
  }
}

// The soak's figures are growths, not ratios: a table of their medians for the rows that ran it.
void PrintSoak(Transport t, const std::string& cpus, const std::vector<RowFigures>& results, const Counts& c) {
  std::printf("\n### %s, CPUs %s, memory soak: %lld requests, 128 in flight on one connection (median of %zu "
              "run%s)\n\n",
              TransportName(t), cpus.c_str(), c.soakRequests, results.size(), results.size() == 1 ? "" : "s");
  std::printf("| row | req/s | server RSS growth KiB | client RSS growth KiB |\n|---|---|---|---|\n");
  for (std::size_t r = 0; r < kRows.size(); ++r) {
    std::vector<double> rate, server, client;
    for (const auto& run : results) {
      if (!run[r].soakMeasured) continue;
      rate.push_back(run[r].soakRate);
      server.push_back(run[r].soakServerGrowth / 1024);
      client.push_back(run[r].soakClientGrowth / 1024);
    }
    if (rate.empty()) continue;
    std::printf("| %s | %.0fk | %.0f | %.0f |\n", kRows[r].name, Median(rate) / 1e3, Median(server), Median(client));
  }
  std::printf("\nGrowth: resident memory at the end less that after the first tenth of the requests.\n");
}

// What a row used over every measured part of one figure: both processes' CPU time and context
// switches, and the requests (or messages, or sessions) those parts carried.
struct Tally {
  ProcessUsage client{0, 0, 0}, server{0, 0, 0};
  double requests = 0;

  void Add(const ProcessUsage& c, const ProcessUsage& s, double n) {
    for (auto [sum, part] : {std::pair{&client, &c}, std::pair{&server, &s}}) {
      sum->cpuSeconds += part->cpuSeconds;
      sum->voluntarySwitches += part->voluntarySwitches;
      sum->involuntarySwitches += part->involuntarySwitches;
    }
    requests += n;
  }
  double CpuUsPerRequest() const {
    return requests > 0 ? (client.cpuSeconds + server.cpuSeconds) * 1e6 / requests : 0;
  }
};
using RowTallies = std::array<std::array<Tally, kFigureKinds>, kRowCount>;
std::size_t FigureIndex(unsigned figure) { return static_cast<std::size_t>(std::countr_zero(figure)); }
// The figures whose CPU per request the tables show; with --profile, every figure is tallied.
constexpr unsigned kCpuFigures = Figure_kLatency | Figure_kPipelinedOne | Figure_kPipelinedMany;

// What one call of a figure carried: the round trips (warm-up included), the messages of a stream,
// the echoes, the requests of a pipelined part (its rate over its time and the window drained
// after it on each connection), the sessions or the soak's requests.
double RequestsOf(unsigned figure, const Counts& one, const Figures& f) {
  switch (figure) {
    case Figure_kLatency: return one.rounds + one.rounds / 10;
    case Figure_kExtended:
    case Figure_kPushes: return one.stream;
    case Figure_kBig: return one.bigRounds + std::max(1, one.bigRounds / 10);
    case Figure_kPipelinedOne: return f.pipelinedOne * one.seconds + one.inFlight;
    case Figure_kPipelinedMany:
      return f.pipelinedMany * one.seconds + static_cast<double>(one.inFlight) * one.connections;
    case Figure_kIdle: return one.idleSessions;
    case Figure_kSoak: return static_cast<double>(one.soakRequests);
    default: return 0;
  }
}

// The profile's table (--profile 1): per request, each side's CPU time and context switches over
// the figures' measured parts, summed over the runs.
void PrintProfile(Transport t, const std::string& cpus, const std::vector<RowTallies>& runs, const RowFlags& rows) {
  std::printf("\n### %s, CPUs %s: per request over the measured parts (sums over %zu run%s)\n\n", TransportName(t),
              cpus.c_str(), runs.size(), runs.size() == 1 ? "" : "s");
  std::printf("| row | figure | requests | client CPU us | server CPU us | client voluntary switches | client "
              "involuntary switches | server voluntary switches | server involuntary switches |\n"
              "|---|---|---|---|---|---|---|---|---|\n");
  for (std::size_t r = 0; r < kRows.size(); ++r) {
    if (!rows[r]) continue;
    for (std::size_t f = 0; f < kFigureKinds; ++f) {
      Tally sum;
      for (const auto& run : runs) {
        const Tally& one = run[r][f];
        sum.Add(one.client, one.server, one.requests);
      }
      if (sum.requests <= 0) continue;
      const double n = sum.requests;
      std::printf("| %s | %s | %.0f | %.3f | %.3f | %.4f | %.4f | %.4f | %.4f |\n", kRows[r].name, kFigureNames[f], n,
                  sum.client.cpuSeconds * 1e6 / n, sum.server.cpuSeconds * 1e6 / n,
                  static_cast<double>(sum.client.voluntarySwitches) / n,
                  static_cast<double>(sum.client.involuntarySwitches) / n,
                  static_cast<double>(sum.server.voluntarySwitches) / n,
                  static_cast<double>(sum.server.involuntarySwitches) / n);
    }
  }
}

// One counted part of a figure: what both processes used from Begin to End and, with --profile,
// the marks around it on both sides.
class CountedPart {
 public:
  CountedPart(ChildServer& server, bool mark) : mServer(server), mMark(mark) {}

  void Begin() {
    mServerStart = mServer.Used();
    mClientStart = OwnUsage();
    if (mMark) {
      mServer.MarkWindow(true);
      MarkWindow(true);
    }
    mBegun = true;
  }
  void End() {
    if (!mBegun || mEnded) return;
    if (mMark) {
      MarkWindow(false);
      mServer.MarkWindow(false);
    }
    mClientUsed = OwnUsage() - mClientStart;
    mServerUsed = mServer.Used() - mServerStart;
    mEnded = true;
  }
  bool Ended() const { return mEnded; }
  bool Known() const { return mEnded && mClientUsed.Known() && mServerUsed.Known(); }
  const ProcessUsage& ClientUsed() const { return mClientUsed; }
  const ProcessUsage& ServerUsed() const { return mServerUsed; }

 private:
  ChildServer& mServer;
  bool mMark;
  bool mBegun = false, mEnded = false;
  ProcessUsage mServerStart, mClientStart, mClientUsed, mServerUsed;
};

struct RunResult {
  RowFigures figures{};
  RowTallies tallies{};
};

// One run of every chosen row and figure over one transport.
RunResult RunTransport(const Options& o, Transport t, int run, const std::string& dir, int& serial, bool& allOK) {
  const Counts& c = o.counts;
  RunResult result;
  RowFigures& figures = result.figures;
  RowFlags ok = o.rows;  // a row whose figure failed measures nothing more
  auto measure = [&](std::size_t r, ChildServer& server, unsigned figure, int rounds, double seconds) {
    if (!ok[r] || (OneCallOnly(kRows[r]) && figure != Figure_kLatency)) return;
    Counts one = c;
    one.sleepingCaller = kRows[r].sleepingCaller;
    one.figures = figure;
    one.rounds = rounds;
    one.seconds = seconds;
    ::alarm(o.timeout);
    const bool tallied = o.profile || (figure & kCpuFigures) != 0;
    // The round trips are counted over their measured part alone, where the peer marks it (a
    // connection's start and the warm-up may stall on a loaded machine); every other figure, and
    // round trips whose peer marks nothing, over the whole call.
    const bool oneCall = figure == Figure_kLatency;
    CountedPart whole(server, o.profile && !oneCall), measured(server, o.profile);
    if (tallied && oneCall) one.measured = [&measured](bool begin) { begin ? measured.Begin() : measured.End(); };
    if (tallied) whole.Begin();
    switch (kRows[r].client) {
      case Peer::kRaw: ok[r] = MeasureRaw(server.Where(), one, server, figures[r]); break;
      case Peer::kRPC: ok[r] = MeasureRPC(server.Where(), one, server, figures[r]); break;
      case Peer::kRawPoll: ok[r] = MeasureRawPolling(server.Where(), one, figures[r]); break;
#ifdef QOR_E2E_ZMQ
      case Peer::kZmq: ok[r] = MeasureZmq(server.Where(), one, figures[r]); break;
#endif
#ifdef QOR_E2E_GRPC
      case Peer::kGrpc: ok[r] = MeasureGrpc(server.Where(), one, figures[r]); break;
#endif
      default: ok[r] = false; break;
    }
    if (tallied) whole.End();
    const CountedPart& part = measured.Ended() ? measured : whole;
    if (ok[r] && tallied && part.Known()) {
      const double requests = &part == &measured ? one.rounds : RequestsOf(figure, one, figures[r]);
      result.tallies[r][FigureIndex(figure)].Add(part.ClientUsed(), part.ServerUsed(), requests);
    }
    ::alarm(0);
    if (!ok[r]) {
      std::fprintf(stderr, "e2e_bench: run %d, %s, %s: a figure failed\n", run + 1, TransportName(t), kRows[r].name);
      allOK = false;
    }
  };
  auto socketPath = [&] {
    return dir + "/qor-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".sock";
  };
  // One raw and one library server serve every figure but the idle sessions; the rows take
  // turns figure by figure (the round trips in blocks), so a change of load meets them all.
  const unsigned shared = c.figures & ~static_cast<unsigned>(Figure_kIdle | Figure_kSoak);
  if (shared != 0) {
    // Only the servers that a chosen row needs, so that a profiler wraps just those.
    std::array<std::optional<ChildServer>, kPeerKinds> servers;
    ::alarm(o.timeout);
    for (std::size_t r = 0; r < kRows.size(); ++r) {
      auto& server = servers[static_cast<std::size_t>(kRows[r].server)];
      if (ok[r] && !server) server.emplace(o, kRows[r].server, t, socketPath());
    }
    ::alarm(0);
    auto serverOf = [&](std::size_t r) -> ChildServer& { return *servers[static_cast<std::size_t>(kRows[r].server)]; };
    for (std::size_t r = 0; r < kRows.size(); ++r) {
      if (ok[r] && !serverOf(r).Ready()) {
        std::fprintf(stderr, "e2e_bench: server for %s did not start\n", kRows[r].name);
        ok[r] = false;
        allOK = false;
      }
    }
    if (c.Wants(Figure_kLatency)) {
      const int blocks = std::min(kRoundTripBlocks, c.rounds / 10);
      for (int b = 0; b < std::max(1, blocks); ++b) {
        for (std::size_t r = 0; r < kRows.size(); ++r) {
          measure(r, serverOf(r), Figure_kLatency, c.rounds / std::max(1, blocks), c.seconds);
        }
      }
    }
    for (unsigned figure : {Figure_kExtended, Figure_kPushes, Figure_kBig}) {
      if (!c.Wants(figure)) continue;
      for (std::size_t r = 0; r < kRows.size(); ++r) measure(r, serverOf(r), figure, c.rounds, c.seconds);
    }
    // The pipelined rates take turns in blocks too; each row's figure is the mean of its blocks.
    for (const auto& [figure, field] : {std::pair{Figure_kPipelinedOne, &Figures::pipelinedOne},
                                        std::pair{Figure_kPipelinedMany, &Figures::pipelinedMany}}) {
      if (!c.Wants(figure)) continue;
      std::array<double, kRowCount> sum{};
      for (int b = 0; b < kRateBlocks; ++b) {
        for (std::size_t r = 0; r < kRows.size(); ++r) {
          measure(r, serverOf(r), figure, c.rounds, c.seconds / kRateBlocks);
          sum[r] += figures[r].*field;
        }
      }
      for (std::size_t r = 0; r < kRows.size(); ++r) figures[r].*field = ok[r] ? sum[r] / kRateBlocks : 0;
    }
  }
  // Memory growth needs a server of its own for each row; the soak runs through RPCClient. The
  // comparison rows have neither.
  for (unsigned figure : {Figure_kIdle, Figure_kSoak}) {
    if (!c.Wants(figure)) continue;
    for (std::size_t r = 0; r < kRows.size(); ++r) {
      const bool ours = kRows[r].client == Peer::kRaw || kRows[r].client == Peer::kRPC;
      if (!ok[r] || !ours || OneCallOnly(kRows[r]) || (figure == Figure_kSoak && kRows[r].client != Peer::kRPC)) {
        continue;
      }
      ::alarm(o.timeout);
      ChildServer server(o, kRows[r].server, t, socketPath());
      ::alarm(0);
      if (!server.Ready()) {
        std::fprintf(stderr, "e2e_bench: server for %s did not start\n", kRows[r].name);
        ok[r] = false;
        allOK = false;
        continue;
      }
      measure(r, server, figure, c.rounds, c.seconds);
    }
  }
  for (std::size_t r = 0; r < kRows.size(); ++r) {
    const auto& tally = result.tallies[r];
    figures[r].cpuUsPerRoundTrip = tally[FigureIndex(Figure_kLatency)].CpuUsPerRequest();
    figures[r].cpuUsPerPipelinedOne = tally[FigureIndex(Figure_kPipelinedOne)].CpuUsPerRequest();
    figures[r].cpuUsPerPipelinedMany = tally[FigureIndex(Figure_kPipelinedMany)].CpuUsPerRequest();
  }
  return result;
}

void PrintRun(int run, Transport t, const std::string& cpus, const Options& o, const RowFigures& figures) {
  for (std::size_t r = 0; r < kRows.size(); ++r) {
    if (!o.rows[r]) continue;
    std::fprintf(stderr, "run %d %-12s CPUs %s %-30s", run + 1, TransportName(t), cpus.c_str(), kRows[r].name);
    if (figures[r].soakMeasured) {
      std::fprintf(stderr, " | soak %.0fk req/s, server +%.0f KiB, client +%.0f KiB", figures[r].soakRate / 1e3,
                   figures[r].soakServerGrowth / 1024, figures[r].soakClientGrowth / 1024);
    }
    for (const Column& col : kColumns) {
      const double v = figures[r].*col.field, base = BaseOf(figures, col);
      std::fprintf(stderr, " | %s %s", col.name, Measured(col, v) ? Format(col, v).c_str() : "-");
      if (r > 0 && Measured(col, v) && HasRatio(col) && base != 0 && v != base) {
        std::fprintf(stderr, " (%sx)", Ratio(v / base).c_str());
      }
    }
    std::fprintf(stderr, "\n");
  }
}

int Drive(const Options& o) {
  ::signal(SIGALRM, &OnAlarm);
  RegisterClientHandlers();
  const Counts& c = o.counts;
  std::printf("e2e: %d run(s); %d round trips; %d in flight on 1 and on %d connections for %.2f s; %d extended "
              "responses and pushes; %d-byte echo x%d; %d idle sessions; %d I/O threads per library side%s\n",
              o.runs, c.rounds, c.inFlight, c.connections, c.seconds, c.stream, c.bigBytes, c.bigRounds,
              c.idleSessions, c.ioThreads,
              c.serverIoThreads > 0 ? (" (the server " + std::to_string(c.serverIoThreads) + ")").c_str() : "");
  std::printf("machine at the start: %s\n", MachineText().c_str());
  // Each run goes through every CPU set in turn, so that a change of load falls on each alike.
  std::vector<cpu_set_t> sets{o.cpus ? *o.cpus : OwnCpus()};
  if (o.compareCpus) sets.push_back(*o.compareCpus);
  std::vector<std::string> setNames;
  for (const cpu_set_t& set : sets) setNames.push_back(CpuListText(set));
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // results[set][transport][run]
  std::vector<std::vector<std::vector<RowFigures>>> results(
      sets.size(), std::vector<std::vector<RowFigures>>(o.transports.size()));
  std::vector<std::vector<std::vector<RowTallies>>> tallies(
      sets.size(), std::vector<std::vector<RowTallies>>(o.transports.size()));
  bool allOK = true;
  int serial = 0;
  for (int run = 0; run < o.runs; ++run) {
    for (std::size_t si = 0; si < sets.size(); ++si) {
      // The first set again after the second, from the second run on.
      if ((o.cpus || sets.size() > 1) && !PinProcess(sets[si])) {
        std::fprintf(stderr, "e2e_bench: cannot run on CPUs %s: %s\n", setNames[si].c_str(), std::strerror(errno));
        return 2;
      }
      for (std::size_t ti = 0; ti < o.transports.size(); ++ti) {
        const Transport t = o.transports[ti];
        RunResult one = RunTransport(o, t, run, dir, serial, allOK);
        PrintRun(run, t, CpuListText(OwnCpus()), o, one.figures);  // the CPUs it did run on
        results[si][ti].push_back(one.figures);
        tallies[si][ti].push_back(one.tallies);
      }
    }
  }
  for (std::size_t si = 0; si < sets.size(); ++si) {
    for (std::size_t ti = 0; ti < o.transports.size(); ++ti) {
      PrintTable(o.transports[ti], setNames[si], results[si][ti], o.runs, o.rows);
    }
  }
  if (sets.size() > 1) {
    for (std::size_t ti = 0; ti < o.transports.size(); ++ti) {
      PrintCpuComparison(o.transports[ti], setNames[0], results[0][ti], setNames[1], results[1][ti], o.rows);
    }
  }
  std::printf("\nRatios: time (p50, p99), CPU and memory per session, lower is better; rates, higher is better. "
              "MB/s counts the echoed payload once per round trip (10^6 bytes). CPU: user and system time of "
              "both processes per request, over the measured round trips for one call, over the whole part of the "
              "pipelined figures.\n");
  if (c.Wants(Figure_kSoak)) {
    for (std::size_t si = 0; si < sets.size(); ++si) {
      for (std::size_t ti = 0; ti < o.transports.size(); ++ti) {
        PrintSoak(o.transports[ti], setNames[si], results[si][ti], c);
      }
    }
  }
  if (o.profile) {
    for (std::size_t si = 0; si < sets.size(); ++si) {
      for (std::size_t ti = 0; ti < o.transports.size(); ++ti) {
        PrintProfile(o.transports[ti], setNames[si], tallies[si][ti], o.rows);
      }
    }
  }
  std::printf("\nmachine at the end: %s\n", MachineText().c_str());
  qormarshal::MessageRegistrar::TerminateInstance();
  return allOK && !ChildServer::sFailed ? 0 : 1;
}

}  // namespace
}  // namespace e2e

// One executable plays both roles, and --serve selects the server. With SIGPIPE ignored, writing
// to a server that has died returns an error, which the probes turn into -1, instead of ending
// this process.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Done before any server is started, so that the children inherit the raised limit.
  e2e::RaiseFileLimit();
  const e2e::Options o = e2e::Parse(argc, argv);
  return o.serve.empty() ? e2e::Drive(o) : e2e::Serve(o);
}
