// qorrpc serve: a demo server with one method of every kind.
//
//   add(a, b)            request answered at once
//   echo(value)          request answered with its own parameter, any JSON value
//   sleep(ms)            request answered later, from the timer thread
//   fail(code, message)  request answered with an application error
//   methods()            request: what this server offers
//   stats()              request: how many sessions the server keeps
//   countdown(n, ms)     extended request: n, n-1, ..., 0, one every ms
//   note(text)           notification: printed on standard output
//   pushes               "welcome" when a session starts, "tick" every --tick-ms
#include <arpa/inet.h>
#include <signal.h>
#include <time.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <map>
#include <queue>
#include <thread>

#include "Qorrpc.h"
#include "qorcore/serialization/JSONConvert.h"
#include "qorcore/string/StringConversion.h"
#include "qormarshal/Discovery.h"
#include "qormarshal/FunctionHandlers.h"
#include "qormarshal/Health.h"
#include "qormarshal/MessageRegistrar.h"
#include "qormarshal/Pusher.h"
#include "qormarshal/RPCServer.h"
#include "qormarshal/Responder.h"
#include "qortransport/SocketTransport.h"

namespace qorrpc {

namespace json = qorcore::serialization;
using qormarshal::Pusher;
using qormarshal::Responder;

namespace {

constexpr const char* kServeHelp =
    "usage: qorrpc serve [--port N | --socket PATH] [options]\n"
    "\n"
    "Runs a demo server on 127.0.0.1 (port 0, the default, picks a free port) or on a local\n"
    "socket, prints 'listening on ADDRESS' and serves until SIGINT or SIGTERM, then prints\n"
    "'stopped' and exits with 130 (SIGINT) or 143 (SIGTERM). On SIGTERM it drains first: it\n"
    "stops accepting, pushes qormarshal.drain to every session (a channel sends nothing new\n"
    "there), answers every request already received (a 'sleep' running completes) and closes\n"
    "each session once idle, for at most --drain-timeout; on SIGINT, or what is left after the\n"
    "drain timeout, a waiting request is answered with error 2 (server shutting down).\n"
    "\n"
    "methods:\n"
    "  add(a, b)            request: a + b (integers)\n"
    "  echo(value)          request: value, unchanged (any JSON value)\n"
    "  sleep(ms)            request: {\"slept\": ms}, answered after ms milliseconds\n"
    "  fail(code, message)  request: an error reply with that code and message\n"
    "  methods()            request: the list of methods\n"
    "  stats()              request: {\"sessions\": N}, the sessions it keeps (open ones)\n"
    "  countdown(n, ms)     extended request: n, n-1, ..., 0, one response every ms\n"
    "  note(text)           notification: prints 'note: text' on standard output\n"
    "  qormarshal.methods() request: every method with its kind, parameter types and\n"
    "                       description ('qorrpc methods ADDRESS' prints them)\n"
    "  qormarshal.health()  request: \"serving\", or \"draining\" once SIGTERM came\n"
    "pushes:\n"
    "  welcome              [{\"session\": N, \"server\": NAME}] to each new session\n"
    "  tick                 [{\"seq\": N, \"time\": \"HH:MM:SS.mmm\"}] to every session, every --tick-ms\n"
    "\n"
    "options:\n"
    "  --port N          TCP port on 127.0.0.1 (0: any free port)\n"
    "  --socket PATH     listen on a local socket instead\n"
    "  --allow-user UID  with --socket: also serve this user (a numeric uid; may repeat)\n"
    "  --allow-any-user  with --socket: serve every user\n"
    "  --tick-ms N       period of the 'tick' push (default 1000; 0: no ticks)\n"
    "  --ws PORT         also serve WebSocket on this port (same address, path /qormarshal),\n"
    "                    printing 'listening on ws://ADDRESS/qormarshal' after the main line\n"
    "  --wss PORT        also serve WebSocket over TLS (needs the --tls-* server options)\n"
    "  --allow-origin ORIGIN  with --ws/--wss: browser pages of this origin may connect\n"
    "                    (scheme://host[:port]; may repeat; * for any). Default: the setting\n"
    "                    QorTransportWebSocketAllowedOrigins, else pages of the same host only\n"
    "  --name NAME       endpoint name in the traffic log (default demo-server)\n"
    "  --drain-timeout T on SIGTERM, drain for at most T (default 10s; 500ms, 2s, 1m; 0: no\n"
    "                    drain)\n"
    QORRPC_SERVE_TLS_HELP
    "  --listen ADDRESS  listen on this address instead of 127.0.0.1: an IPv4 or IPv6\n"
    "                    literal (::1, 192.168.1.5, ::, 0.0.0.0); beyond loopback only with\n"
    "                    TLS, or with --insecure\n"
    "  --listen-any      listen on every interface (0.0.0.0): only with TLS, or with\n"
    "  --insecure        which serves beyond loopback in the clear\n"
    "\n"
    "A local socket serves only the server's own user by default (or the users of the setting\n"
    "QorTransportLocalAllowedUsers when no --allow-* option is given); its file is made\n"
    "owner-only (0600), so another user can connect only once its owner widens the file's mode.\n"
    "\n"
    "Errors of the demo methods: 1 bad argument, 2 server shutting down, 3 server busy.\n"
    "Set QorMarshalRPCLogging=true to write the traffic log to $TMPDIR.\n";

// The address of --listen: an IPv4 or IPv6 literal, the latter also in brackets and with a
// scope ("fe80::1%eth0"). loopback: only this host can reach it.
struct ListenAddress {
  // An IPv6 scope stays in the text, since the transport needs it to choose the interface.
  std::string literal;  // without brackets, as the transport takes it
  bool v6 = false;
  bool loopback = false;
};

// Tries IPv4 on the whole text, then IPv6 on the part before any '%', because inet_pton does not
// accept a scope. "[fe80::1%eth0]" loses its brackets, is checked as fe80::1 and stored as
// fe80::1%eth0. On failure out is left untouched. On success v6 is only ever set, not cleared, so
// the caller must pass it in as false.
bool ParseListenAddress(const std::string& text, ListenAddress& out, std::string& error) {
  std::string literal = text;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
  const std::string bare = literal.substr(0, literal.find('%'));
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, literal.c_str(), &v4) == 1) {
    out.loopback = (ntohl(v4.s_addr) >> 24) == 127;
  } else if (!bare.empty() && ::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    out.v6 = true;
    const bool mapped = IN6_IS_ADDR_V4MAPPED(&v6);
    out.loopback = IN6_IS_ADDR_LOOPBACK(&v6) || (mapped && v6.s6_addr[12] == 127);
  } else {
    error = "bad --listen '" + text + "': an IPv4 or IPv6 address such as 127.0.0.1 or ::1 (a name is not bound)";
    return false;
  }
  out.literal = literal;
  return true;
}

// These codes go over the wire and are listed in the help text above, so the two must change
// together.
constexpr int kErrorBadArgument = 1;
constexpr int kErrorShuttingDown = 2;
constexpr int kErrorBusy = 3;
// Upper bounds for what one caller may ask: ten minutes for a sleep, and one minute between two
// countdown responses. They also keep the due times far from overflow.
constexpr long long kMaxSleepMs = 600000;
constexpr long long kMaxCountdown = 1000000;
constexpr long long kMaxIntervalMs = 60000;

// Runs functions at their due time on one thread. Each task has a cancel function that runs
// instead when the scheduler stops first, so that no request stays unanswered. Bounded: a
// full queue refuses new tasks.
class Scheduler {
 public:
  // The thread starts inside the constructor and uses the other members at once. That works
  // because mThread is declared last and so is initialised after them.
  Scheduler() : mThread([this] { Run(); }) {}
  ~Scheduler() { Stop(); }

  // Returns false when stopping or full, and then neither function is ever called: the caller
  // still owes the answer. On success exactly one of the two is due, run at its time or cancel
  // from Stop. cancel may be null, run may not.
  bool After(std::int64_t ms, std::function<void()> run, std::function<void()> cancel) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mStopping || mTasks.size() >= kMaxTasks) return false;
      mTasks.push(Task{Clock::now() + std::chrono::milliseconds(ms), mNextSeq++, std::move(run), std::move(cancel)});
    }
    // The new task may be due before the one the thread is sleeping for, so the thread has to wake
    // and look at the top again.
    mWake.notify_all();
    return true;
  }

  // Lets a caller whose After was refused tell a shutdown from a full queue.
  bool Stopping() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStopping;
  }

  // Once the flag is set no task can be added, and the join waits for a task that is already
  // running. What is left in the queue is then cancelled on the calling thread, earliest first. A
  // second call returns at once. It must not be called from a task, because the thread would be
  // joining itself.
  void Stop() {
    std::vector<Task> left;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mStopping) return;
      mStopping = true;
    }
    mWake.notify_all();
    mThread.join();
    {
      std::lock_guard<std::mutex> lock(mMutex);
      while (!mTasks.empty()) {
        left.push_back(mTasks.top());
        mTasks.pop();
      }
    }
    // The cancel functions run without the lock, so they may call After or Stopping without a
    // deadlock.
    for (auto& t : left) {
      if (t.cancel) t.cancel();
    }
  }

 private:
  struct Task {
    Clock::time_point due;
    std::uint64_t seq;
    std::function<void()> run;
    std::function<void()> cancel;
    // priority_queue puts the greatest element on top, so the comparison is reversed: a task due
    // at 100 ms is "greater" than one due at 200 ms. For equal times the lower seq wins, which
    // keeps tasks in the order they were added.
    bool operator<(const Task& o) const { return due != o.due ? due > o.due : seq > o.seq; }  // earliest on top
  };
  static constexpr std::size_t kMaxTasks = 100000;

  // Each pass looks at the state afresh, so a spurious wake, a new earlier task or a stop request
  // is handled by the same loop. A task that overruns delays those behind it, as there is only
  // this one thread.
  void Run() {
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mStopping) {
      if (mTasks.empty()) {
        mWake.wait(lock);
        continue;
      }
      // A copy: the queue may reallocate while the wait has the lock released.
      const Clock::time_point due = mTasks.top().due;
      if (Clock::now() < due) {
        mWake.wait_until(lock, due);
        continue;
      }
      // Copied rather than moved, since top() gives only a const reference. It must be off the
      // queue before the lock is released, or Stop could not tell it from a waiting task.
      Task t = mTasks.top();
      mTasks.pop();
      lock.unlock();
      t.run();  // may schedule more: the lock is free
      lock.lock();
    }
  }

  std::mutex mMutex;
  std::condition_variable mWake;
  std::priority_queue<Task> mTasks;  // guarded by mMutex
  std::uint64_t mNextSeq = 0;        // guarded by mMutex
  bool mStopping = false;            // guarded by mMutex
  // Keep this the last member: the thread reads all those above it from its first instruction.
  std::thread mThread;
};

json::JSONValue Text(const std::string& s) { return json::MakeJSONValue(qorcore::UTF8String(s.c_str())); }
json::JSONValue Int(long long v) { return json::MakeJSONValue(v); }

// Builds a JSON object from name and value pairs. The values are copied, because the elements of
// an initializer_list are const.
json::JSONValue Object(std::initializer_list<std::pair<const char*, json::JSONValue>> members) {
  json::grammar::object o;
  for (const auto& [k, v] : members) o[qorcore::UTF8String(k)] = v;
  return json::MakeJSONValue(std::move(o));
}

// The milliseconds are taken from the same instant as the seconds: 5123 ms after the epoch gives
// second 5 and .123. localtime_r fills a local tm, so other threads calling it do not interfere.
std::string TimeOfDay() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

// Notification handlers and the main thread both print, so the mutex keeps a line and its newline
// together. The flush lets a program reading through a pipe see the line at once.
void PrintOut(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Passes the length along, whereas Text above goes by the terminating NUL.
qorcore::UTF8String U8(const std::string& s) { return qorcore::UTF8String(s.data(), s.size()); }
qorcore::UTF16String Wide(const std::string& s) { return qorcore::string::UTF8to16(s, nullptr, nullptr); }

// The demo server's state shared with its handlers. Handlers are process-wide (the registry), so
// they reach the one server of this process through this object.
struct DemoServer {
  std::string name;
  Scheduler scheduler;
  // The server keeps the table of its sessions: the demo has none of its own. Set before the
  // first tick (a call may come sooner: the server serves from its construction on); the
  // scheduler stops before it goes.
  std::atomic<qormarshal::RPCServer*> rpc{nullptr};
  // The servers of the WebSocket listeners (--ws, --wss), beside the main one; set likewise.
  std::array<std::atomic<qormarshal::RPCServer*>, 2> webRpc{};
  std::int64_t tickMs = 1000;
  // Needs no lock, since Tick runs only as a scheduled task.
  long long tickSeq = 0;  // scheduler thread only

  // The call is built once, so sessions on every listener get the same seq and time. The next tick
  // is queued after the pushes, which makes the real period tickMs plus the time they take.
  void Tick() {
    const auto call =
        json::BuildCall("tick", json::grammar::array{Object({{"seq", Int(++tickSeq)}, {"time", Text(TimeOfDay())}})});
    // Not tested for null: the first tick is queued after rpc is stored, and the scheduler has
    // stopped before rpc is cleared.
    rpc.load()->PushToAll(call);
    for (auto& web : webRpc) {
      if (qormarshal::RPCServer* server = web.load()) server->PushToAll(call);
    }
    // No cancel function, because nobody is waiting for an answer to a tick.
    scheduler.After(tickMs, [this] { Tick(); }, nullptr);
  }
};

// Set before the handlers are registered, which use it without a null check.
DemoServer* gDemo = nullptr;  // set while RunServe serves

// Sends one number now and schedules itself for the next. With n = 2 and ms = 100 it sends 2 at
// once, 1 after 100 ms and 0 after 200 ms: n + 1 responses in all. Each step runs as a new task,
// so a long countdown does not deepen the stack, and the captured pusher stays alive between
// steps.
void Countdown(std::shared_ptr<Pusher> pusher, std::int64_t xid, long long n, long long ms) {
  pusher->SendResponseExGeneral(xid, Int(n));
  // Zero is the last response. A client that has gone ends the chain here, so its countdown stops
  // taking up timers.
  if (n <= 0 || pusher->IsDisconnected()) return;
  auto cancel = [pusher, xid] { pusher->SendResponseEx(xid, kErrorShuttingDown, Wide("server is shutting down")); };
  // If the task is refused, its cancel function will not run either, so the final error has to be
  // sent from here.
  if (!gDemo->scheduler.After(ms, [pusher, xid, n, ms] { Countdown(pusher, xid, n - 1, ms); }, cancel)) {
    if (gDemo->scheduler.Stopping()) {
      pusher->SendResponseEx(xid, kErrorShuttingDown, Wide("server is shutting down"));
    } else {
      pusher->SendResponseEx(xid, kErrorBusy, Wide("server busy: too many timers"));
    }
  }
}

void RegisterDemoMethods() {
  qormarshal::RegisterRequestHandler<void(Responder&, long long, long long)>(
      "add", [](Responder& r, long long a, long long b) {
        long long sum = 0;
        // The builtin returns true when the sum does not fit: the largest long long plus 1 is
        // answered with an error rather than a wrapped negative number.
        if (__builtin_add_overflow(a, b, &sum)) {
          r.SendError(kErrorBadArgument, "integer overflow");
          return;
        }
        r.SendGeneralResult(Int(sum));
      },
      "a + b (integers)");
  qormarshal::RegisterRequestHandler<void(Responder&, json::JSONValue)>(
      "echo", [](Responder& r, json::JSONValue v) { r.SendGeneralResult(v); }, "value, unchanged (any JSON value)");
  qormarshal::RegisterRequestHandler<void(Responder&, long long)>(
      "sleep",
      [](Responder& r, long long ms) {
    // Checked before scheduling, as After itself takes any delay.
    if (ms < 0 || ms > kMaxSleepMs) {
      r.SendError(kErrorBadArgument, U8("ms must be from 0 to " + std::to_string(kMaxSleepMs)));
      return;
    }
    // The copies share the answer state: whichever of the two runs answers the request.
    Responder later = r;
    Responder onStop = r;
    // The handler returns without an answer. The request is answered later by the scheduler
    // thread, or by whoever calls Stop if that comes first.
    const bool queued = gDemo->scheduler.After(
        ms, [later, ms]() mutable { later.SendGeneralResult(Object({{"slept", Int(ms)}})); },
        [onStop]() mutable { onStop.SendError(kErrorShuttingDown, "server is shutting down"); });
    // A refused task has run neither function, so the answer is still open. The shutdown is
    // reported first, and the next line says busy only if nothing has been sent yet.
    if (!queued && gDemo->scheduler.Stopping()) r.SendError(kErrorShuttingDown, "server is shutting down");
    if (!queued && !r.DidSendResponse()) r.SendError(kErrorBusy, "server busy: too many timers");
      },
      "{\"slept\": ms}, answered after ms milliseconds");
  qormarshal::RegisterRequestHandler<void(Responder&, int, qorcore::UTF8String)>(
      "fail", [](Responder& r, int code, qorcore::UTF8String message) { r.SendError(code, message); },
      "an error reply with that code and message");
  qormarshal::RegisterRequestHandler<void(Responder&)>(
      "methods",
      [](Responder& r) {
    json::grammar::array list;
    // Written by hand, apart from the descriptions given at registration: a method added to this
    // function needs its own entry here.
    const std::pair<const char*, const char*> kMethods[] = {
        {"add", "request [a, b] -> a + b"},
        {"echo", "request [value] -> value"},
        {"sleep", "request [ms] -> {\"slept\": ms} after ms"},
        {"fail", "request [code, message] -> error reply"},
        {"methods", "request [] -> this list"},
        {"stats", "request [] -> {\"sessions\": N}"},
        {"countdown", "extended request [n, ms] -> n, n-1, ..., 0"},
        {"note", "notification [text]"},
    };
    for (const auto& [name, what] : kMethods) list.push_back(Object({{"name", Text(name)}, {"call", Text(what)}}));
    r.SendGeneralResult(json::MakeJSONValue(std::move(list)));
      },
      "the list of methods (names and calls)");
  qormarshal::RegisterRequestHandler<void(Responder&)>(
      "stats",
      [](Responder& r) {
    // Null when a call arrives before RunServe has stored the pointer or after it has cleared it.
    // The count is then 0 for that server.
    qormarshal::RPCServer* server = gDemo->rpc.load();
    auto sessions = static_cast<long long>(server ? server->GetSessions().size() : 0);
    // Unused slots are null and add nothing, so with two sessions on the main listener and one on
    // --ws the answer is 3.
    for (auto& web : gDemo->webRpc) {
      if (qormarshal::RPCServer* other = web.load()) sessions += static_cast<long long>(other->GetSessions().size());
    }
    r.SendGeneralResult(Object({{"sessions", Int(sessions)}}));
      },
      "{\"sessions\": N}, the sessions it keeps (open ones)");
  qormarshal::RegisterRequestExHandler<void(std::shared_ptr<Pusher>, std::int64_t, long long, long long)>(
      "countdown", [](std::shared_ptr<Pusher> p, std::int64_t xid, long long n, long long ms) {
        // The range is checked once, here. Countdown relies on it at every later step and does not
        // check again.
        if (n < 0 || n > kMaxCountdown || ms < 0 || ms > kMaxIntervalMs) {
          p->SendResponseEx(xid, kErrorBadArgument,
                            Wide("n must be from 0 to " + std::to_string(kMaxCountdown) + " and ms from 0 to " +
                                 std::to_string(kMaxIntervalMs)));
          return;
        }
        Countdown(p, xid, n, ms);
      },
      "n, n-1, ..., 0, one response every ms");
  // A notification has no reply, so the printed line is its only effect. The text comes from the
  // client and goes through Printable before it reaches the terminal.
  qormarshal::RegisterNotificationHandler<void(qorcore::UTF8String)>(
      "note",
      [](qorcore::UTF8String text) { PrintOut("note: " + Printable(std::string(text.data(), text.size()))); },
      "prints 'note: text' on standard output");
  qormarshal::RegisterDiscoveryHandler();
  qormarshal::RegisterHealthHandler();
}

constexpr std::int64_t kDefaultDrainMs = 10000;

// The default is written first, so a missing option succeeds with 10 seconds. A value of 0 is
// accepted and makes DrainOnTerm return at once.
bool ReadDrainTimeout(const Args& args, std::int64_t& ms, std::string& error) {
  ms = kDefaultDrainMs;
  if (auto t = args.Get("drain-timeout"); t && !ParseDurationMs(*t, ms)) {
    error = "bad --drain-timeout '" + *t + "': expected 500ms, 2s, 1.5, 1m (0: no drain)";
    return false;
  }
  return true;
}

// On SIGTERM (a supervisor replacing this server) the sessions are drained: what they sent is
// answered while the timers keep running, and clients are told to go elsewhere. A SIGINT is
// someone at the terminal who wants it gone now. What still waits at the drain timeout is
// answered "server is shutting down" (the scheduler stops) before its session is closed: the
// drain itself runs a little longer than the timeout for that.
void DrainOnTerm(qormarshal::RPCServer& rpc, Scheduler& scheduler, std::int64_t drainMs) {
  // For SIGINT or a zero timeout nothing is drained, and the waiting requests are answered when
  // RunServe stops the scheduler.
  if (StopSignals::Signal() != SIGTERM || drainMs <= 0) return;
  constexpr std::chrono::milliseconds kLastAnswers(2000);
  const auto started = Clock::now();
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool all = false;
  // Drain blocks, and this thread must be free to stop the scheduler in the meantime. With a
  // timeout of 10000 ms, Drain gets 12000: at 10000 the scheduler stops and its cancel functions
  // answer, which leaves 2000 ms for the sessions to become idle. The locals can be captured by
  // reference because the thread is joined before this function returns.
  std::thread drainer([&] {
    const bool drained = rpc.Drain(std::chrono::milliseconds(drainMs) + kLastAnswers);
    std::lock_guard<std::mutex> lock(mutex);
    all = drained;
    done = true;
    cv.notify_all();
  });
  bool inTime = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a drain that finishes before the wait begins, whose notification would
    // otherwise be missed.
    inTime = cv.wait_for(lock, std::chrono::milliseconds(drainMs), [&] { return done; });
  }
  if (!inTime) scheduler.Stop();
  drainer.join();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  // Both are needed for "drained": a drain that ends only after the scheduler was stopped has
  // answered some requests with an error.
  std::fprintf(stderr, "qorrpc serve: %s in %s\n",
               inTime && all ? "drained" : "drain timed out, answered what was left", FormatDuration(took).c_str());
}

}  // namespace

// Checks the options, opens the listeners, puts an RPCServer on each, then waits for a signal and
// takes everything down in a fixed order. Handlers and timers run on other threads from the moment
// a server exists, so what they use must be in place before that and must outlast them.
int RunServe(const std::vector<std::string>& words) {
  Args args;
  std::string error;
  if (!args.Parse(words,
                  WithTlsOptions({{"port", true},
                                  {"socket", true},
                                  {"allow-user", true},
                                  {"allow-any-user", false},
                                  {"tick-ms", true},
                                  {"name", true},
                                  {"drain-timeout", true},
                                  {"listen-any", false},
                                  {"listen", true},
                                  {"insecure", false},
                                  {"ws", true},
                                  {"wss", true},
                                  {"allow-origin", true}},
                                 true),
                  error)) {
    return Fail(kExitUsage, error + " (see qorrpc serve --help)");
  }
  if (args.Has("help")) {
    std::fputs(kServeHelp, stdout);
    return kExitOK;
  }
  if (!args.Positional().empty()) return Fail(kExitUsage, "serve takes no argument '" + args.Positional()[0] + "'");
  if (args.Has("port") && args.Has("socket")) return Fail(kExitUsage, "give either --port or --socket");
  long long port = 0;
  // Port 0 stays in place without the option and lets the system choose. The port really bound is
  // asked from the server later.
  if (auto p = args.Get("port"); p && !ParseInteger(*p, 0, 65535, port)) {
    return Fail(kExitUsage, "bad --port '" + *p + "': a number from 0 to 65535");
  }
  const bool allowAny = args.Has("allow-any-user");
  const std::vector<std::string> allowUsers = args.GetAll("allow-user");
  if ((allowAny || !allowUsers.empty()) && !args.Has("socket")) {
    return Fail(kExitUsage, "--allow-user and --allow-any-user apply to a local socket: give --socket PATH");
  }
  if (allowAny && !allowUsers.empty()) return Fail(kExitUsage, "give either --allow-user or --allow-any-user");
  std::optional<qortransport::TlsOptions> tls;
  if (!ReadTlsOptions(args, true, tls, error)) return Fail(kExitUsage, error + " (see qorrpc serve --help)");
  if (tls && args.Has("socket")) return Fail(kExitUsage, "the --tls options apply to TCP: give --port, not --socket");
  const bool listenAny = args.Has("listen-any");
  if (listenAny && args.Has("socket")) return Fail(kExitUsage, "--listen-any applies to TCP: give --port, not --socket");
  ListenAddress listen{listenAny ? "0.0.0.0" : "127.0.0.1", false, !listenAny};
  if (auto l = args.Get("listen")) {
    if (listenAny) return Fail(kExitUsage, "give either --listen ADDRESS or --listen-any");
    if (args.Has("socket")) return Fail(kExitUsage, "--listen applies to TCP: give --port, not --socket");
    if (!ParseListenAddress(*l, listen, error)) return Fail(kExitUsage, error);
  }
  // Beyond loopback means the network: in the clear only when asked for in so many words.
  const std::string option = listenAny ? "--listen-any" : "--listen " + listen.literal;
  if (!listen.loopback && !tls && !args.Has("insecure")) {
    return Fail(kExitUsage, option + " serves beyond this host: give --tls-cert and --tls-key, or --insecure to "
                                     "serve in the clear");
  }
  // Refused where it would change nothing, so that the option on a command line does mean traffic
  // in the clear beyond this host.
  if (args.Has("insecure") && listen.loopback) {
    return Fail(kExitUsage, "--insecure applies only with --listen-any or a --listen address beyond loopback");
  }
  qortransport::LocalServerOptions localOptions;
  localOptions.allowAnyUser = allowAny;
  for (const std::string& u : allowUsers) {
    long long uid = 0;
    // (uid_t)-1 is no user: the system uses it to mean "unchanged".
    if (!ParseInteger(u, 0, 4294967294LL, uid)) {
      return Fail(kExitUsage, "bad --allow-user '" + u + "': a numeric user id from 0 to 4294967294");
    }
    localOptions.allowedUsers.push_back(static_cast<std::uint32_t>(uid));
  }
  long long tickMs = 1000;
  if (auto t = args.Get("tick-ms"); t && !ParseInteger(*t, 0, 3600000, tickMs)) {
    return Fail(kExitUsage, "bad --tick-ms '" + *t + "': a number of milliseconds from 0 to 3600000");
  }
  std::int64_t drainMs = 0;
  if (!ReadDrainTimeout(args, drainMs, error)) return Fail(kExitUsage, error);
  const std::string name = args.Get("name").value_or("demo-server");
  if (name.empty()) return Fail(kExitUsage, "--name must not be empty");
  InstallServerAssertHandler();

  // Declared before the transport and the servers. Locals are destroyed in reverse order, so on an
  // early return the demo state goes after them.
  DemoServer demo;
  demo.name = name;
  demo.tickMs = tickMs;
  gDemo = &demo;
  // Registered before any RPCServer is created, so the first call to arrive finds its method.
  RegisterDemoMethods();

  auto transport = qortransport::SocketTransport::Create(0);
  if (!transport) return Fail(kExitConnection, "cannot start the socket transport");
  std::shared_ptr<qortransport::Server> server;
  std::string where;
  if (auto path = args.Get("socket")) {
    // Without an option the setting QorTransportLocalAllowedUsers still decides.
    const std::string why = TransportFailureText([&] {
      server = (allowAny || !allowUsers.empty()) ? transport->LocalServerStart(*path, localOptions)
                                                 : transport->LocalServerStart(*path);
      return server != nullptr;
    });
    if (!server) return Fail(kExitConnection, why.empty() ? "cannot listen on local socket '" + *path + "'" : why);
    where = *path;
  } else {
    const std::string why = TransportFailureText([&] {
      server = tls ? transport->ServerStartTls(listen.literal, static_cast<std::uint16_t>(port), *tls)
                   : transport->ServerStart(listen.literal, static_cast<std::uint16_t>(port));
      return server != nullptr;
    });
    // The brackets keep the port apart from the colons of an IPv6 address: ::1 with port 4000
    // gives [::1]:4000.
    const std::string host = listen.v6 ? "[" + listen.literal + "]:" : listen.literal + ":";
    if (!server) {
      // Certificate, key or CA files that do not make a TLS server are this side's configuration.
      const bool badTls = why.find("cannot listen with TLS") != std::string::npos;
      return Fail(badTls ? kExitUsage : kExitConnection, why.empty() ? "cannot listen on " + host + std::to_string(port) : why);
    }
    where = host + std::to_string(server->GetPort());
  }

  // WebSocket listeners beside the main one, on its address, serving the same methods.
  struct WebListener {
    // Each entry holds a bound listener, and gets its RPCServer only once all the listeners are
    // open.
    std::string scheme;
    std::shared_ptr<qortransport::Server> server;
    std::unique_ptr<qormarshal::RPCServer> rpc;
  };
  std::vector<WebListener> web;
  // At most one listener for each scheme, which is why two slots in webRpc are enough.
  for (const char* scheme : {"ws", "wss"}) {
    const auto given = args.Get(scheme);
    if (!given) continue;
    long long webPort = 0;
    if (!ParseInteger(*given, 0, 65535, webPort)) {
      return Fail(kExitUsage, std::string("bad --") + scheme + " '" + *given + "': a port from 0 to 65535");
    }
    // In "ws" index 2 is the terminating NUL, in "wss" it is the second s.
    const bool secure = scheme[2] == 's';
    if (secure && !tls) return Fail(kExitUsage, "--wss needs the TLS server options (--tls-cert, --tls-key)");
    if (!secure && !listen.loopback && !args.Has("insecure")) {
      return Fail(kExitUsage, "--ws serves in the clear: beyond loopback it needs --insecure (or use --wss)");
    }
    qortransport::WebSocketOptions options;
    options.tls = secure;
    // tls holds a value here, as --wss without it was refused above.
    if (secure) options.tlsOptions = *tls;
    // Without the option allowedOrigins is not touched, so the default described in the help
    // applies.
    if (const auto origins = args.GetAll("allow-origin"); !origins.empty()) options.allowedOrigins = origins;
    std::shared_ptr<qortransport::Server> webServer;
    const std::string why = TransportFailureText([&] {
      webServer = transport->ServerStartWebSocket(listen.literal, static_cast<std::uint16_t>(webPort), options);
      return webServer != nullptr;
    });
    if (!webServer) {
      return Fail(kExitConnection, why.empty() ? std::string("cannot listen for --") + scheme + " on port " + *given : why);
    }
    // The RPCServer stays null for now. If a later listener cannot be opened, the command ends
    // before any of them has served a call.
    web.push_back(WebListener{scheme, std::move(webServer), nullptr});
  }
  if (!web.empty() && args.Has("socket")) return Fail(kExitUsage, "--ws and --wss go with TCP: give --port, not --socket");

  // Every listener's sessions are welcomed alike.
  const auto welcome = [&demo](qormarshal::RPCServer* rpcServer) {
    // rpcServer is captured by value because it is a parameter of the outer lambda and would be
    // gone when a session starts. demo is captured by reference and outlives the servers.
    rpcServer->SetSessionStartListener([&demo, rpcServer](const std::shared_ptr<qortransport::Session>& session) {
      // Sent before the session is accepted: a client sees it only if its handler was registered
      // before the client was constructed.
      std::shared_ptr<Pusher> pusher = rpcServer->GetPusher(session);
      if (!pusher) return false;
      pusher->SendPushNotification(json::BuildCall(
          "welcome", json::grammar::array{Object({{"session", Int(static_cast<long long>(session->GetSessionID()))},
                                                  {"server", Text(demo.name)}})}));
      return true;
    });
  };
  auto rpc = std::make_unique<qormarshal::RPCServer>(server, Wide(name));
  qormarshal::RPCServer* rpcRaw = rpc.get();
  demo.rpc.store(rpcRaw);
  welcome(rpcRaw);
  // The slot in webRpc and the entry in web share the index, so stats and Tick reach each of these
  // servers.
  for (std::size_t i = 0; i < web.size(); ++i) {
    web[i].rpc = std::make_unique<qormarshal::RPCServer>(web[i].server, Wide(name));
    demo.webRpc[i].store(web[i].rpc.get());
    welcome(web[i].rpc.get());
  }
  // Queued last, once the main pointer is stored, because Tick uses it without a check. With 0
  // nothing is queued, and since each tick queues the next, none ever follows.
  if (tickMs > 0) demo.scheduler.After(tickMs, [&demo] { demo.Tick(); }, nullptr);

  // Printed only after every listener has its RPCServer, so a script that waits for this line can
  // connect straight away. With --port 0 it is also how the script learns the port.
  PrintOut("listening on " + where);
  for (const WebListener& listener : web) {
    const std::string host = listen.v6 ? "[" + listen.literal + "]:" : listen.literal + ":";
    PrintOut("listening on " + listener.scheme + "://" + host + std::to_string(listener.server->GetPort()) +
             "/qormarshal");
  }
  Waiter::Instance().WaitUntil(std::nullopt, [] { return false; });  // until SIGINT or SIGTERM
  std::fprintf(stderr, "qorrpc serve: signal %d, stopping\n", StopSignals::Signal());

  DrainOnTerm(*rpc, demo.scheduler, drainMs);
  // Answer what still waits, then stop taking calls, then close the sessions.
  demo.scheduler.Stop();
  // A stats call that arrives from here on counts 0 sessions instead of reaching a server that is
  // being destroyed.
  demo.rpc.store(nullptr);
  for (auto& slot : demo.webRpc) slot.store(nullptr);
  rpc.reset();
  for (WebListener& listener : web) {
    // The RPCServer goes before its listener is stopped, in the same order as for the main one.
    listener.rpc.reset();
    listener.server->Stop();
  }
  web.clear();
  server->Stop();
  server.reset();
  transport.reset();
  // Cleared only when the servers and the transport are gone, because the sleep and countdown
  // handlers use it without a check.
  gDemo = nullptr;
  PrintOut("stopped");
  return InterruptedStatus();
}

}  // namespace qorrpc
