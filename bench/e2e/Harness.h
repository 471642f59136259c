// Shared pieces of the end-to-end harness: what a client role measures, the frame reader both raw
// peers use, and the messages of the harness (the raw peers understand these and nothing else).
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;

enum class Transport { kTcp, kLocal };

// Where a server listens: a loopback port (TCP) or a socket path (local).
struct Address {
  Transport transport = Transport::kTcp;
  std::uint16_t port = 0;
  std::uint16_t secondPort = 0;  // a second listener of the same server (ZeroMQ's REP beside its ROUTER)
  std::string path;
};

// How much each figure runs. Every loop is bounded by these counts and by `seconds`.
struct Counts {
  int rounds = 20000;             // single round trips (a tenth more run first, unmeasured)
  double seconds = 1.0;           // each pipelined measurement
  int inFlight = 128;             // per connection
  int connections = 8;            // the many-connection pipelined figure
  int stream = 100000;            // extended responses, and pushes, for one request
  int bigBytes = 1 << 20;         // the echoed string
  int bigRounds = 100;            // echoes of it (a few more run first, unmeasured)
  int idleSessions = 1000;
  int ioThreads = 4;              // SocketTransport I/O threads of the library's client and server
  int serverIoThreads = 0;        // of the library's server alone, when not 0 (--server-io-threads)
  long long soakRequests = 10000000;  // the memory soak: requests through one connection
  unsigned figures = 127;         // a set of Figure bits: every figure but the soak (128)
  bool typed = false;             // the library's Add served with qormarshal::Serve, called with Call
  bool sleepingCaller = false;    // the one-call figures: the caller sleeps at once, not the library's wait
  // Called by the round trips as their measured part begins (true, after the warm-up) and ends
  // (false): where their CPU time is taken. Empty: nothing is called.
  std::function<void(bool begin)> measured;

  bool Wants(unsigned figure) const { return (figures & figure) != 0; }
  void Measured(bool begin) const {
    if (measured) measured(begin);
  }
};

enum Figure : unsigned {
  Figure_kLatency = 1,
  Figure_kExtended = 2,
  Figure_kPushes = 4,
  Figure_kBig = 8,
  Figure_kPipelinedOne = 16,
  Figure_kPipelinedMany = 32,
  Figure_kIdle = 64,
  Figure_kSoak = 128,  // only when asked for: it runs for tens of seconds
};

// One row of one run. Zero means "not measured".
struct Figures {
  double p50us = 0, p99us = 0, roundTripsPerSecond = 0;
  double pipelinedOne = 0, pipelinedMany = 0;  // requests per second
  double extendedPerSecond = 0, pushesPerSecond = 0;
  double bigMBps = 0;                          // payload bytes (10^6) echoed per second, one way
  double bytesPerIdleSession = 0;              // server RSS growth / sessions
  // The soak: resident memory growth from a tenth of its requests to their end (bytes), of the
  // server and of the client process, and the requests' rate.
  bool soakMeasured = false;
  double soakServerGrowth = 0, soakClientGrowth = 0, soakRate = 0;
  // Round trips may be measured in several blocks; the figures above summarise them all.
  std::vector<double> roundTripUs;
  double roundTripSeconds = 0;
  // CPU time (user and system) of the client and the server process together per request: for
  // one call, over the measured round trips (what waiting by polling rather than sleeping costs);
  // pipelined, over everything the figure ran (connecting and the drain of the window included).
  double cpuUsPerRoundTrip = 0, cpuUsPerPipelinedOne = 0, cpuUsPerPipelinedMany = 0;
  // The server's CPU time while its idle sessions stay quiet, as a share of one core (0 is a
  // figure here: -1 means not measured).
  double idleServerCpuShare = -1;
};

// What a process has used so far: CPU time (user and system) and its threads' context switches.
struct ProcessUsage {
  double cpuSeconds = -1;  // -1: not known
  long long voluntarySwitches = 0, involuntarySwitches = 0;
  bool Known() const { return cpuSeconds >= 0; }
};
ProcessUsage operator-(const ProcessUsage& a, const ProcessUsage& b);

// The server process, as seen from the client process: asked for its RSS between figures.
class ServerProbe {
 public:
  virtual ~ServerProbe() = default;
  virtual long long ResidentBytes() = 0;  // -1 when the server did not answer
  virtual double CpuSeconds() = 0;        // user and system time so far; -1 when it did not answer
  virtual ProcessUsage Used() = 0;        // not Known() when it did not answer
};

// How long an idle figure watches the server's CPU with no traffic.
inline constexpr double kIdleWatchSeconds = 0.5;
// The server's CPU time over kIdleWatchSeconds from now, as a share of one core; -1 when the
// server did not answer.
double IdleCpuShare(ServerProbe& probe);

// Adds one block of round trips (microseconds each, `seconds` in all) and updates p50, p99 and
// the rate over every block so far.
void AddRoundTrips(const std::vector<double>& us, double seconds, Figures& out);

// The echoed payload: `bytes` of plain text (letters and digits, nothing to escape).
std::string BigText(int bytes);

// The pipelined figure of peers that block: one thread per connection runs
// pipeline(connection, end, done) until `end` (counts.seconds from now); the rate is all their
// answers over that time. False when any connection's pipeline failed.
bool PipelineThreads(int connections, const Counts& counts,
                     const std::function<bool(int connection, Clock::time_point end, long long& done)>& pipeline,
                     double& rate);

// ---- raw framing: 4-byte big-endian length (the message bytes, NUL included), then the bytes ----

void AppendFrame(std::string& out, std::string_view messageWithNul);
bool WriteAll(int fd, const char* data, std::size_t n);

// Buffered blocking reader: one recv fills as much as the socket has, frames come out of the
// buffer without further system calls.
class FrameReader {
 public:
  FrameReader(int fd, std::size_t maxFrame);
  bool Fill();                          // one blocking recv; false on end of stream or error
  // As Fill, but spinning on non-blocking reads until bytes come: a peer that never sleeps.
  bool FillPolling();
  bool TryNext(std::string_view& msg);  // a complete frame already buffered (its bytes, NUL included)
  bool Next(std::string_view& msg);     // blocks until a frame is complete
  bool NextPolling(std::string_view& msg);  // as Next, over FillPolling
  bool Failed() const { return mFailed; }

 private:
  int mFd;
  std::size_t mMaxFrame;
  std::vector<char> mBuffer;
  std::size_t mBegin = 0, mEnd = 0;
  bool mFailed = false;
  bool Read(int flags);
};

// A message's top-level members, located without building a tree: what a minimal peer does.
struct Scanned {
  bool ok = false;
  bool hasId = false, hasXid = false, hasPush = false;
  long long id = 0, xid = 0;
  std::string_view method;  // without quotes
  std::string_view params;  // the array text, brackets included
  std::string_view result;  // the value text
};
Scanned Scan(std::string_view message);  // message may end with the NUL

// What the raw peers answer to a request (m.hasId): Add's sum, Echo's text, else "Unknown
// request"; the JSON text without its NUL.
std::string AnswerRequest(const Scanned& m);
// The same answer framed (length, text, NUL) at the end of out, written in place: a raw peer
// that allocates nothing per message once out has grown.
void AppendAnswerFrame(std::string& out, const Scanned& m);

// The first elements of an array of integers, e.g. "[1,2]".
std::vector<long long> IntegerElements(std::string_view array);

// ---- sockets ----
int ListenSocket(const Address& where, Address& bound);  // -1 on failure
int ConnectSocket(const Address& where);                 // -1 on failure

long long OwnResidentBytes();
double OwnCpuSeconds();
ProcessUsage OwnUsage();
// A usage as one line of text and back (the server answers the client's probe with it).
std::string UsageText(const ProcessUsage& u);
ProcessUsage ParseUsage(const char* text);

}  // namespace e2e
