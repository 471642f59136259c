/*
 * Spreads requests over the endpoints its targets resolve to, with a session and an RPCClient per
 * endpoint, and reconnects, retries, queues and health-checks behind one interface. RPCChannel
 * forwards to RPCChannelCore, which keeps the shared state under one mutex. Code holding the mutex
 * records what is to be done in a Work, and Perform carries it out once the mutex is free. A
 * supervising thread repeats plan and perform, while connects and name lookups go to a small pool.
 * Start comes before other use; Shutdown ends the loop and fails what is left.
 */
#include "qormarshal/RPCChannel.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "RPCClientGremlin.h"
#include "qorcore/debug/Assert.h"
#include "qorcore/debug/DebugDatabase.h"
#include "qorcore/debug/Trace.h"
#include "qorcore/string/StringConversion.h"
#include "qorcore/threads/Threads.h"
#include "qormarshal/Health.h"
#include "qormarshal/MessageHandlerBase.h"
#include "qormarshal/MessageRegistrar.h"
#include "qortransport/Resolver.h"

namespace qormarshal {

namespace json = qorcore::serialization;
using qorcore::UTF16String;
using qorcore::UTF8String;
using qortransport::Session;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr const char* kSource = "qormarshal/src/RPCChannel";

void TraceChannel(int level, const std::string& text) {
  if (qorcore::debug::TraceEnabled("qormarshal", level, true)) {
    qorcore::debug::Trace(level, "qormarshal", "RPCChannel: " + text + "\r\n");
  }
}

UTF16String Wide(const std::string& text) { return qorcore::string::UTF8to16(text, nullptr, nullptr); }

// Unset, partly numeric or non-finite text gives the fallback: "1.6x" leaves end at the x, and
// "inf" fails the isfinite test.
double DoubleSetting(const char* key, double fallback) {
  const UTF8String text = qorcore::debug::DebugDatabase::Instance().GetEntry(key, UTF8String());
  if (text.empty()) return fallback;
  char* end = nullptr;
  const std::string s(text.data(), text.size());
  const double v = std::strtod(s.c_str(), &end);
  return end && *end == '\0' && std::isfinite(v) ? v : fallback;
}

// A given option wins over the debug setting. A negative option counts as 0, while a negative
// setting counts as absent and gives the fallback.
milliseconds MsSetting(const std::optional<milliseconds>& given, const char* key, long long fallback) {
  if (given) return *given < milliseconds(0) ? milliseconds(0) : *given;
  const long long v = qorcore::debug::GetIntegerSetting(key, fallback);
  return milliseconds(v < 0 ? fallback : v);
}

struct Settings {
  milliseconds backoffInitial, backoffMax, connectTimeout, retryBackoff, healthInterval, resolveInterval;
  double multiplier = 1.6, jitter = 0.2;
  std::size_t maxWaiting = 1024;
  int maxAttempts = 3;
};

// Read once, when the core is constructed: a debug setting changed later does not reach a channel
// that already exists.
Settings ReadSettings(const ChannelOptions& o) {
  Settings s;
  s.backoffInitial = MsSetting(o.backoffInitial, "QorMarshalChannelBackoffInitialMs", 1000);
  // The ceiling cannot lie below the first wait: an initial 5000 with a maximum of 1000 gives 5000
  // for both.
  s.backoffMax = std::max(s.backoffInitial, MsSetting(o.backoffMax, "QorMarshalChannelBackoffMaxMs", 120000));
  s.connectTimeout = MsSetting(o.connectTimeout, "QorMarshalChannelConnectTimeoutMs", 20000);
  s.retryBackoff = MsSetting(o.retryBackoff, "QorMarshalChannelRetryBackoffMs", 25);
  // With an interval of 0 a check would be due at each pass of the channel's thread, hence the
  // floor of 10 ms.
  s.healthInterval = std::max(milliseconds(10), MsSetting(o.healthInterval, "QorMarshalChannelHealthIntervalMs", 5000));
  s.resolveInterval = MsSetting(o.resolveInterval, "QorMarshalChannelResolveIntervalMs", 30000);
  // A factor below 1 would make the waits shrink as failures add up; 1 keeps them constant.
  s.multiplier = std::max(1.0, o.backoffMultiplier.value_or(DoubleSetting("QorMarshalChannelBackoffMultiplier", 1.6)));
  // Above 1 the lower end of the spread in BackoffLocked would be negative.
  s.jitter = std::clamp(o.backoffJitter.value_or(DoubleSetting("QorMarshalChannelBackoffJitter", 0.2)), 0.0, 1.0);
  const long long waiting = qorcore::debug::GetIntegerSetting("QorMarshalChannelMaxWaitingRequests", 1024);
  // A given 0 is kept and means that no request can queue.
  s.maxWaiting = o.maxWaitingRequests.value_or(waiting < 0 ? 1024 : static_cast<std::size_t>(waiting));
  const long long attempts = qorcore::debug::GetIntegerSetting("QorMarshalChannelMaxAttempts", 3);
  // Cut to 1000 before the narrowing to int, so a huge setting cannot wrap. The result is at least
  // 1 because the first send counts as an attempt.
  s.maxAttempts = std::max(1, o.maxAttempts.value_or(attempts < 1 ? 3 : static_cast<int>(std::min(attempts, 1000LL))));
  return s;
}

// The id RPCClient wrote into a call it could not hand to the transport (it returned 0).
std::int64_t IdOf(const json::JSONValue& call) {
  // The pointer form of any_cast gives null for another type instead of throwing, so a call that
  // is no object yields 0.
  const auto* object = call ? std::any_cast<json::grammar::object>(call.get()) : nullptr;
  if (!object) return 0;
  const auto it = object->find(std::string_view("id"));
  if (it == object->end() || !it->second) return 0;
  // An id stored as another type than long long yields 0 as well.
  if (const auto* v = std::any_cast<long long>(it->second.get())) return *v;
  return 0;
}

// A parsed target: host and port serve TCP and TLS, path serves a local socket, and text keeps the
// spelling that EndpointStatus shows.
struct TargetSpec {
  enum Kind { kTcp, kTls, kUnix } kind = kTcp;
  std::string text;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
  bool numeric = false;  // the host is an address: nothing to look up
};

bool ParseTarget(const std::string& text, TargetSpec& out, std::string& error) {
  out = TargetSpec{};
  out.text = text;
  std::string rest = text;
  if (rest.rfind("unix:", 0) == 0) {
    out.kind = TargetSpec::kUnix;
    out.path = rest.substr(5);
    if (out.path.empty()) error = "unix: needs a path";
    return error.empty();
  }
  if (rest.rfind("tcp://", 0) == 0) {
    rest = rest.substr(6);
  } else if (rest.rfind("tls://", 0) == 0) {
    out.kind = TargetSpec::kTls;
    rest = rest.substr(6);
  } else if (rest.find("://") != std::string::npos) {
    error = "unknown scheme (tcp://, tls://, unix:PATH or HOST:PORT)";
    return false;
  }
  std::string port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    // The length is tested before the character behind the bracket is read, so "[::1]" is refused
    // without reading past the end.
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      error = "expected [IPv6]:PORT";
      return false;
    }
    out.host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    // The last colon splits off the port. A colon left in the host means an IPv6 address without
    // brackets, as in "::1:80", where the port cannot be told from the address.
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0) {
      error = "expected HOST:PORT";
      return false;
    }
    out.host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (out.host.find(':') != std::string::npos) {
      error = "write an IPv6 address as [ADDRESS]:PORT";
      return false;
    }
  }
  char* end = nullptr;
  const long p = port.empty() ? 0 : std::strtol(port.c_str(), &end, 10);
  // The empty test comes first because end is still null for an empty port. "80x" fails on the
  // leftover x, 0 and 65536 fail on the range.
  if (port.empty() || *end != '\0' || p < 1 || p > 65535) {
    error = "bad port '" + port + "'";
    return false;
  }
  out.port = static_cast<std::uint16_t>(p);
  // Told from the text alone: a name is looked up once, by Start, not here as well.
  unsigned char address[sizeof(in6_addr)];
  // The buffer has the size of an IPv6 address and so holds either result; its bytes are not used.
  out.numeric = inet_pton(AF_INET, out.host.c_str(), address) == 1 || inet_pton(AF_INET6, out.host.c_str(), address) == 1;
  return true;
}

// Puts the brackets back around an IPv6 address: "::1" and 80 give "[::1]:80".
std::string AddressText(const std::string& host, std::uint16_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

const char* ChannelStateName(ChannelState state) {
  switch (state) {
    case ChannelState_kIdle: return "idle";
    case ChannelState_kConnecting: return "connecting";
    case ChannelState_kReady: return "ready";
    case ChannelState_kFailing: return "failing";
    case ChannelState_kShutDown: return "shut down";
  }
  // Reached by a value outside the enumeration.
  return "?";
}

// ---------------------------------------------------------------------------------------------

class RPCChannelCore : public std::enable_shared_from_this<RPCChannelCore> {
 public:
  RPCChannelCore(std::shared_ptr<qortransport::SocketTransport> transport, const ChannelOptions& options,
                 const UTF16String& name);

  void Start();
  // Must run before the core can be destroyed: the supervising task holds a reference to the core
  // and returns once this has set mShutDown.
  void Shutdown();

  bool Notify(const json::JSONValue& call);
  std::int64_t Request(const json::JSONValue& call, const ResultCallback& onResult, const ErrorCallback& onError,
                       const ChannelCallOptions& options);
  std::int64_t RequestEx(const json::JSONValue& call, const ResultExCallback& onResult, const ErrorExCallback& onError,
                         RequestDeadline deadline, std::int64_t initialRequestID);
  bool Cancel(std::int64_t id, bool cancelNested);
  bool CancelEx(std::int64_t xid, bool cancelNested);
  bool CompleteEx(std::int64_t xid);
  ChannelState State() const;
  std::vector<EndpointStatus> Endpoints() const;
  void SetListener(const ChannelStateListener& listener);
  void ConnectAll();
  bool WaitReady(milliseconds timeout);
  // Atomic because it is set and read without mMutex. 0 means that there is no default deadline.
  std::atomic<long long> mDefaultTimeoutMs{0};

  // A drain push arrived on session (any channel's: looked up in the process-wide table).
  static void OnDrainPush(const Session* session);

 private:
  struct Endpoint {
    // Index into mTargets, which keeps its order and size once the constructor is done.
    std::size_t target = 0;
    std::string host;       // numeric address, or the path of a local socket
    std::string address;    // shown
    ChannelState state = ChannelState_kIdle;
    // Set by the server's drain push; it belongs to the session, so a new session starts with
    // false.
    bool draining = false;
    // True until a check says otherwise, so an endpoint takes requests before its first health
    // answer.
    bool healthy = true;
    bool removed = false;       // its address left the name
    bool connecting = false;    // an attempt is running
    Clock::time_point attemptStarted;
    // Used in the failing state; FailLocked computes it from the backoff.
    Clock::time_point nextAttempt;
    Clock::time_point nextHealth;
    std::uint64_t generation = 0;  // bumped by each attempt: an older attempt's result is dropped
    // Failures in a row, which BackoffLocked turns into a wait; a successful connect sets it to 0.
    std::uint64_t failures = 0;
    std::shared_ptr<Session> session;
    std::shared_ptr<RPCClient> client;
    // Lets Shutdown remove the closed callback before it closes the session.
    qorcore::utility::Guid closedToken;
    // Plain requests sent here and not yet ended; extended requests do not raise it. The
    // least-pending policy compares it, and a removed endpoint keeps its session until it is 0.
    std::size_t inFlight = 0;
    std::uint64_t sent = 0;
    // The single test for new work. PickLocked passes over an endpoint that fails it, while
    // requests already sent there may still finish.
    bool InRotation() const { return state == ChannelState_kReady && !draining && healthy && !removed; }
  };
  using EndpointPtr = std::shared_ptr<Endpoint>;

  struct Target {
    TargetSpec spec;
    // The clock's max() stands for no lookup due: the address is fixed, or a lookup is running at
    // the moment.
    Clock::time_point nextResolve;
  };

  // One request, across its attempts.
  struct Call {
    // For a later attempt SendAttempt replaces this by a copy without the old id.
    json::JSONValue call;
    UTF8String method;
    ResultCallback onResult;
    ErrorCallback onError;
    ResultExCallback onResultEx;
    ErrorExCallback onErrorEx;
    bool extended = false;
    RequestDeadline deadline = RequestDeadline::max();
    std::int64_t initialRequestID = 0;
    // Whether a request lost with its session may be sent again. The server may have run it before
    // the loss, so a retry can run it twice.
    bool retryable = false;
    // Whether it may queue in mWaiting while no endpoint is in rotation.
    bool mayWait = false;
    // Guarded by the core's mutex.
    std::int64_t id = 0;         // the id the caller has (first attempt's wire id, or a fresh one)
    // Changes with each attempt while id stays the same for the caller. The RPCClient knows the
    // request by this one, so a cancel has to pass it on.
    std::int64_t attemptId = 0;  // the wire id of the attempt in flight
    // Empty while the request waits for an endpoint or pauses before a retry.
    EndpointPtr endpoint;
    int attempts = 0;
    // Set under the mutex when the outcome is decided. Afterwards a late extended callback is
    // dropped, and a send that returns late does not put the call back into mCalls.
    bool finished = false;
    bool sentOnce = false;
    Clock::time_point retryAt;
  };
  using CallPtr = std::shared_ptr<Call>;

  // What the core decides under its lock and does after it.
  struct Work {
    // Their endpoint's inFlight and their own attempts are already raised when they are put here.
    std::vector<std::pair<CallPtr, EndpointPtr>> sends;
    std::vector<std::pair<CallPtr, int>> failures;  // code: -10001, -10005 or -10006
    // The status is a copy made at the moment of the change, paired with the state before it.
    std::vector<std::pair<EndpointStatus, ChannelState>> events;
    // The generation names the attempt, so RunConnect can tell whether it is still wanted.
    std::vector<std::pair<EndpointPtr, std::uint64_t>> connects;
    std::vector<EndpointPtr> healthChecks;
    std::vector<std::size_t> resolves;
    // Clients their endpoint has let go of; Perform hands them to the channel's thread for
    // release.
    std::vector<std::shared_ptr<RPCClient>> retired;
    std::vector<std::shared_ptr<Session>> closes;
  };

  // REQUIRES (these): mMutex held.
  EndpointPtr PickLocked(bool roundRobinOnly);
  bool AnyInRotationLocked() const;
  EndpointStatus StatusLocked(const Endpoint& e) const;
  void SetStateLocked(const EndpointPtr& e, ChannelState state, Work& work);
  void NoteRotationLocked(const EndpointPtr& e, bool before, Work& work);
  void FailLocked(const EndpointPtr& e, Work& work);
  void FailStreamsLocked(const EndpointPtr& e, Work& work);
  void ActivateLocked(Work& work);
  milliseconds BackoffLocked(std::uint64_t failures);
  void PlanLocked(Clock::time_point now, Work& work, Clock::time_point& wake);

  // Takes mMutex itself and runs application callbacks, so it must be called without the mutex.
  void Perform(Work& work);
  void SendAttempt(const CallPtr& call, const EndpointPtr& e);
  void OnAttemptEnded(const CallPtr& call, const EndpointPtr& e, std::int64_t wireId, bool ok,
                      const json::JSONValue& result, int code, const UTF16String& message);
  void Deliver(const CallPtr& call, bool ok, const json::JSONValue& result, int code, const UTF16String& message);
  void RunConnect(const EndpointPtr& e, std::uint64_t generation);
  void OnSessionClosed(const EndpointPtr& e, std::uint64_t generation);
  void RunHealthCheck(const EndpointPtr& e);
  void RunResolve(std::size_t target);
  void Supervise();
  // REQUIRES: mMutex held. Counted, so that the channel's thread never sleeps past a change made
  // while it was busy (a notify it was not waiting for would be lost).
  void KickLocked() {
    ++mWakeSeq;
    mWake.notify_all();
  }
  EndpointPtr AddEndpointLocked(std::size_t target, const std::string& host);

  // The gate: Shutdown waits until no other thread is inside it. Everything that may call the
  // application or touch an endpoint's client from the channel's own threads runs inside.
  bool EnterGate(bool evenAfterShutdown);
  // For callers that already hold mMutex: Shutdown cannot begin between their decision to act and
  // their entry.
  void EnterGateLocked();
  void LeaveGate();
  void LeaveGateLocked();
  // A listener call, skipped once shut down.
  template <class Fn>
  void Guarded(Fn&& fn);
  // Runs fn on the channel's thread (or, once shut down, on the thread that shuts it down):
  // request outcomes that must not run inside a send, and clients retired inside their own
  // callbacks. REQUIRES: mMutex held.
  void PostLocked(std::function<void()> fn);

  const std::shared_ptr<qortransport::SocketTransport> mTransport;
  const ChannelOptions mOptions;
  const Settings mSettings;
  const UTF16String mName;
  // Filled by the constructor and read without the lock afterwards, so it must not change later.
  std::unordered_set<std::string> mRetryable;

  // Where both are held, this one is taken before sSessionsMutex. OnDrainPush starts from the
  // session table and therefore lets go of that mutex before it takes this one.
  mutable std::mutex mMutex;
  std::condition_variable mWake;
  // Has two kinds of waiter: Shutdown, until the gate is empty of other threads, and WaitReady,
  // until an endpoint is in rotation.
  std::condition_variable mGateCv;
  std::vector<Target> mTargets;                     // guarded by mMutex
  std::vector<EndpointPtr> mEndpoints;              // guarded by mMutex
  std::deque<CallPtr> mWaiting;                     // guarded by mMutex: no endpoint yet
  std::vector<CallPtr> mBackingOff;                 // guarded by mMutex: a retry's pause
  std::unordered_map<std::int64_t, CallPtr> mCalls; // guarded by mMutex: by the caller's id
  // Keyed by the id the caller has, not by the wire id in attemptId.
  std::unordered_map<std::int64_t, CallPtr> mCallsEx;
  ChannelStateListener mListener;                   // guarded by mMutex
  std::size_t mNext = 0;                            // round robin cursor, guarded by mMutex
  bool mActive = false;                             // guarded by mMutex: endpoints are to be open
  bool mShutDown = false;                           // guarded by mMutex
  int mGateRunning = 0;                             // guarded by mMutex
  // One element per entry, so a thread that is inside twice is listed twice; Shutdown relies on
  // this to subtract its own entries.
  std::vector<std::thread::id> mGateThreads;        // guarded by mMutex
  std::deque<std::function<void()>> mPosted;        // guarded by mMutex
  std::uint64_t mWakeSeq = 0;                       // guarded by mMutex: KickLocked calls
  std::mt19937_64 mRandom{std::random_device{}()};  // guarded by mMutex
  std::shared_ptr<qorcore::threads::AsyncExecutor> mSupervisor;
  // Connects and name lookups can block for long, so they are queued here to keep the supervising
  // thread free for deadlines and retries.
  std::shared_ptr<qorcore::threads::AsyncExecutor> mConnectPool;

  // Sessions of every channel, for the drain push, which reaches a process-wide handler.
  static std::mutex sSessionsMutex;
  // Keyed by the bare address, so an entry is erased before the endpoint lets go of its session;
  // otherwise a later session at the same address could be taken for the old one. The weak
  // references keep neither the core nor the endpoint alive.
  static std::unordered_map<const Session*, std::pair<std::weak_ptr<RPCChannelCore>, std::weak_ptr<Endpoint>>> sSessions;
};

std::mutex RPCChannelCore::sSessionsMutex;
std::unordered_map<const Session*, std::pair<std::weak_ptr<RPCChannelCore>, std::weak_ptr<RPCChannelCore::Endpoint>>>
    RPCChannelCore::sSessions;

namespace {

// The channel's side of the drain push: a qormarshal server sends {"method":"qormarshal.drain",
// "params":[],"push":true} to every session when it begins to drain.
class DrainHandler final : public MessageHandlerBase {
 public:
  void HandleNotification(const std::shared_ptr<Session>& session, const json::grammar::array&) const override {
    RPCChannelCore::OnDrainPush(session.get());
  }
  void HandleRequest(Responder&, const json::grammar::array&) const override {}
  void HandleRequestEx(const std::shared_ptr<Pusher>&, std::int64_t, const json::grammar::array&) const override {}
  std::uint32_t GetParameterCount() const override { return 0; }
  bool IsNotification() const override { return true; }
  bool IsRequest() const override { return false; }
  bool IsRequestEx() const override { return false; }
  const char* GetDescription() const override { return "the server drains: send nothing new on this session"; }
};

// At every channel's start, not once per process: the handler may have been unregistered since
// (a later registration under the name is dropped, so racing starts are harmless).
void RegisterDrainHandler() {
  MessageRegistrar* registrar = MessageRegistrar::Instance();
  if (registrar && !registrar->Find(kDrainPushMethod)) registrar->Register(kDrainPushMethod, std::make_shared<DrainHandler>());
}

}  // namespace

// Takes settings and targets without starting a thread. A target that cannot be used is reported
// and left out, and the channel works with the rest.
RPCChannelCore::RPCChannelCore(std::shared_ptr<qortransport::SocketTransport> transport, const ChannelOptions& options,
                               const UTF16String& name)
    : mTransport(std::move(transport)), mOptions(options), mSettings(ReadSettings(options)), mName(name) {
  for (const auto& m : options.retryableMethods) mRetryable.insert(m);
  const long long ms = qorcore::debug::GetIntegerSetting("QorMarshalDefaultDeadlineMs", 0);
  mDefaultTimeoutMs = ms < 0 ? 0 : ms;
  const auto now = Clock::now();
  for (const auto& text : options.targets) {
    Target t;
    std::string error;
    if (!ParseTarget(text, t.spec, error)) {
      const std::string message = "bad target '" + text + "': " + error;
      QOR_ASSERT(false, kSource, "qormarshal::RPCChannelCore::RPCChannelCore", "ParseTarget", message.c_str());
      continue;
    }
    // RunConnect dereferences mOptions.tls for a TLS target, so a target without those options
    // must not get into the list.
    if (t.spec.kind == TargetSpec::kTls && !options.tls) {
      QOR_ASSERT(false, kSource, "qormarshal::RPCChannelCore::RPCChannelCore", "options.tls",
                 ("target '" + text + "' needs ChannelOptions::tls").c_str());
      continue;
    }
    t.nextResolve = now;
    mTargets.push_back(std::move(t));
  }
}

// Kept apart from the constructor because shared_from_this needs a shared_ptr that already owns
// the core.
void RPCChannelCore::Start() {
  RegisterDrainHandler();
  mSupervisor = std::make_shared<qorcore::threads::AsyncExecutor>(1);
  // One thread per target, held within 1 to 4: an empty list still gives 1, ten targets give 4.
  mConnectPool = std::make_shared<qorcore::threads::AsyncExecutor>(
      static_cast<unsigned>(std::clamp<std::size_t>(mTargets.size(), 1, 4)));
  std::lock_guard<std::mutex> lock(mMutex);
  // Addresses are known before anyone asks: a name is looked up now, on the caller's thread.
  for (std::size_t i = 0; i < mTargets.size(); ++i) {
    const TargetSpec& spec = mTargets[i].spec;
    if (spec.kind == TargetSpec::kUnix || spec.numeric) {
      AddEndpointLocked(i, spec.kind == TargetSpec::kUnix ? spec.path : spec.host);
      mTargets[i].nextResolve = Clock::time_point::max();
      continue;
    }
    std::string error;
    // A failed lookup is traced and leaves the target without new endpoints until a later lookup
    // succeeds.
    for (const auto& r : qortransport::ResolveHost(spec.host, error)) AddEndpointLocked(i, r.address);
    if (!error.empty()) TraceChannel(0, error);
    mTargets[i].nextResolve = Clock::now() + mSettings.resolveInterval;
  }
  // Otherwise the endpoints stay idle until the first request, notification, Connect or
  // WaitForReady.
  if (mOptions.connectAtOnce) mActive = true;
  auto self = shared_from_this();
  qorcore::threads::CallAsync(mSupervisor, [self] { self->Supervise(); }, 0);
}

// The endpoint starts idle; PlanLocked gives it a connect attempt once the channel is active.
RPCChannelCore::EndpointPtr RPCChannelCore::AddEndpointLocked(std::size_t target, const std::string& host) {
  auto e = std::make_shared<Endpoint>();
  e->target = target;
  e->host = host;
  const TargetSpec& spec = mTargets[target].spec;
  e->address = spec.kind == TargetSpec::kUnix ? "unix:" + host : AddressText(host, spec.port);
  mEndpoints.push_back(e);
  return e;
}

// Gives false once the channel is shut down, unless evenAfterShutdown is set. After true the same
// thread must call LeaveGate, or Shutdown would wait for it without end.
bool RPCChannelCore::EnterGate(bool evenAfterShutdown) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mShutDown && !evenAfterShutdown) return false;
  EnterGateLocked();
  return true;
}

void RPCChannelCore::EnterGateLocked() {
  ++mGateRunning;
  mGateThreads.push_back(std::this_thread::get_id());
}

void RPCChannelCore::LeaveGate() {
  std::lock_guard<std::mutex> lock(mMutex);
  LeaveGateLocked();
}

// Takes out one entry of the calling thread, which must have entered before. The notify makes
// Shutdown count again.
void RPCChannelCore::LeaveGateLocked() {
  --mGateRunning;
  mGateThreads.erase(std::find(mGateThreads.begin(), mGateThreads.end(), std::this_thread::get_id()));
  mGateCv.notify_all();
}

template <class Fn>
void RPCChannelCore::Guarded(Fn&& fn) {
  if (!EnterGate(false)) return;
  // Caught here so that LeaveGate is reached; an exception passing through would leave the gate
  // occupied.
  try {
    fn();
  } catch (...) {
    QOR_ASSERT(false, kSource, "qormarshal::RPCChannelCore::Guarded", "false", "a callback of the channel threw");
  }
  LeaveGate();
}

// The functions run in the order they were posted, with the mutex released.
void RPCChannelCore::PostLocked(std::function<void()> fn) {
  mPosted.push_back(std::move(fn));
  KickLocked();
}

// A copy, so that the listener and the callers of GetEndpoints can read it without the lock.
EndpointStatus RPCChannelCore::StatusLocked(const Endpoint& e) const {
  EndpointStatus s;
  s.target = mTargets[e.target].spec.text;
  s.address = e.address;
  s.state = e.state;
  s.inRotation = e.InRotation();
  s.inFlight = e.inFlight;
  s.sent = e.sent;
  s.failures = e.failures;
  return s;
}

void RPCChannelCore::SetStateLocked(const EndpointPtr& e, ChannelState state, Work& work) {
  if (e->state == state) return;
  const ChannelState previous = e->state;
  e->state = state;
  TraceChannel(5, e->address + ": " + ChannelStateName(previous) + " -> " + ChannelStateName(state));
  // Without a listener nothing is recorded, so one that is set later does not hear of this change.
  if (mListener) work.events.emplace_back(StatusLocked(*e), previous);
}

// Draining, health and removal change whether an endpoint takes requests without changing its
// state: the listener hears of it as a change from the state to itself.
void RPCChannelCore::NoteRotationLocked(const EndpointPtr& e, bool before, Work& work) {
  // before is what InRotation() gave ahead of the caller's change. An endpoint already out because
  // it is unhealthy, and now draining too, gives no event.
  if (before != e->InRotation() && mListener) work.events.emplace_back(StatusLocked(*e), e->state);
}

// Grows the wait by the multiplier per failure, caps it, then spreads it at random so that many
// clients do not return at the same moment. With the defaults, failures = 3 gives 1000 * 1.6^2 =
// 2560 ms, spread over 2048 to 3072. The spread comes after the cap, so waits at the 120000 cap
// range from 96000 to 144000.
milliseconds RPCChannelCore::BackoffLocked(std::uint64_t failures) {
  const double base = static_cast<double>(mSettings.backoffInitial.count()) *
                      std::pow(mSettings.multiplier, static_cast<double>(failures > 0 ? failures - 1 : 0));
  const double capped = std::min(base, static_cast<double>(mSettings.backoffMax.count()));
  std::uniform_real_distribution<double> spread(1.0 - mSettings.jitter, 1.0 + mSettings.jitter);
  return milliseconds(static_cast<long long>(std::max(0.0, capped * spread(mRandom))));
}

// The session is gone or never came: wait, then try again.
void RPCChannelCore::FailLocked(const EndpointPtr& e, Work& work) {
  // Makes a running attempt, a health answer still to come and the closed callback of the old
  // session stale: they compare the generation they were given with this one.
  ++e->generation;
  e->connecting = false;
  ++e->failures;
  const milliseconds wait = BackoffLocked(e->failures);
  e->nextAttempt = Clock::now() + wait;
  if (e->session) {
    sSessionsMutex.lock();
    sSessions.erase(e->session.get());
    sSessionsMutex.unlock();
    // Perform closes it after the mutex is released, since OnSessionClosed takes the mutex that is
    // held here.
    work.closes.push_back(std::move(e->session));
    e->session.reset();
  }
  // Comes before the client is retired, so the extended requests are marked finished by the time
  // the client lets go of them.
  FailStreamsLocked(e, work);
  if (e->client) work.retired.push_back(std::move(e->client));
  e->client.reset();
  // Draining and health described the lost session and must not keep the next one out of rotation.
  e->draining = false;
  e->healthy = true;
  TraceChannel(0, e->address + ": attempt " + std::to_string(e->failures) + " failed or the session ended; next in " +
                      std::to_string(wait.count()) + " ms");
  // An endpoint whose address left the name ends here instead of trying again; PlanLocked starts
  // no connect for a removed one.
  SetStateLocked(e, e->removed ? ChannelState_kShutDown : ChannelState_kFailing, work);
  KickLocked();  // the channel's thread sleeps until the next attempt is due
  // A name is looked up again before its next connect.
  if (mTargets[e->target].nextResolve != Clock::time_point::max()) mTargets[e->target].nextResolve = Clock::now();
}

// The extended requests on e's session end with it: the client that is retired would drop them
// without a call (its promise for its own destruction), and their callers would wait on.
void RPCChannelCore::FailStreamsLocked(const EndpointPtr& e, Work& work) {
  for (auto it = mCallsEx.begin(); it != mCallsEx.end();) {
    const CallPtr c = it->second;
    if (c->endpoint == e && !c->finished) {
      // From here on the callbacks in SendAttempt drop what the client still delivers for this
      // request; the caller hears of the end through work.failures.
      c->finished = true;
      work.failures.emplace_back(c, kConnectionTerminatedCode);
      it = mCallsEx.erase(it);
    } else {
      ++it;
    }
  }
}

void RPCChannelCore::ActivateLocked(Work& work) {
  (void)work;
  // Repeated calls change nothing. The connects are started by the next PlanLocked on the
  // channel's thread, so the caller does not wait for them.
  if (!mActive) {
    mActive = true;
    KickLocked();
  }
}

bool RPCChannelCore::AnyInRotationLocked() const {
  return std::any_of(mEndpoints.begin(), mEndpoints.end(), [](const EndpointPtr& e) { return e->InRotation(); });
}

// Chooses an endpoint in rotation, or null when there is none. Pick-first takes the earliest in
// the list, least-pending compares two random ones, and anything else goes round. roundRobinOnly
// overrides the configured policy. It does not raise inFlight: a caller that sends a plain request
// does so under the same lock.
RPCChannelCore::EndpointPtr RPCChannelCore::PickLocked(bool roundRobinOnly) {
  const BalancePolicy policy = roundRobinOnly ? BalancePolicy_kRoundRobin : mOptions.policy;
  const std::size_t n = mEndpoints.size();
  if (policy == BalancePolicy_kPickFirst) {
    for (const auto& e : mEndpoints) {
      if (e->InRotation()) return e;
    }
    return nullptr;
  }
  if (policy == BalancePolicy_kLeastPending) {
    std::vector<EndpointPtr> ready;
    for (const auto& e : mEndpoints) {
      if (e->InRotation()) ready.push_back(e);
    }
    if (ready.empty()) return nullptr;
    if (ready.size() == 1) return ready.front();
    // Compares two random candidates instead of scanning for the minimum, so bursts do not all run
    // to the same endpoint. If both draws agree, the next one is taken: of three, a = b = 2 makes
    // b = 0. A tie goes to a.
    std::uniform_int_distribution<std::size_t> pick(0, ready.size() - 1);
    const std::size_t a = pick(mRandom);
    std::size_t b = pick(mRandom);
    if (b == a) b = (a + 1) % ready.size();
    return ready[a]->inFlight <= ready[b]->inFlight ? ready[a] : ready[b];
  }
  // Starts at the cursor and moves it behind the endpoint chosen. With three endpoints, mNext = 1
  // and endpoint 1 out of rotation, i = 1 finds endpoint 2 and mNext becomes 0. An empty list
  // skips the loop, so there is no division by zero.
  for (std::size_t i = 0; i < n; ++i) {
    const EndpointPtr& e = mEndpoints[(mNext + i) % n];
    if (e->InRotation()) {
      mNext = (mNext + i + 1) % n;
      return e;
    }
  }
  return nullptr;
}

// Sends at once or not at all: a notification is not queued, so the call that wakes an idle
// channel returns false itself. True says that a client took it over, not that it arrived.
bool RPCChannelCore::Notify(const json::JSONValue& call) {
  std::shared_ptr<RPCClient> client;
  Work work;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mShutDown) return false;
    ActivateLocked(work);
    // Goes round regardless of the policy, as notifications do not show in inFlight. The copied
    // pointer keeps the client alive if the endpoint fails during the send.
    if (const EndpointPtr e = PickLocked(true)) client = e->client;
  }
  if (!client) return false;
  client->SendNotification(call);
  return true;
}

// Settles the deadline and whether a retry is allowed, then sends at once, queues, or fails. The
// returned id is the one the callbacks will carry, whichever attempt is answered in the end.
std::int64_t RPCChannelCore::Request(const json::JSONValue& call, const ResultCallback& onResult,
                                     const ErrorCallback& onError, const ChannelCallOptions& options) {
  auto c = std::make_shared<Call>();
  c->call = call;
  c->onResult = onResult;
  c->onError = onError;
  c->initialRequestID = options.initialRequestID;
  c->mayWait = options.waitForReady.value_or(mOptions.waitForReady);
  // An absolute deadline wins over a timeout. Otherwise a positive timeout counts from now and 0
  // takes the channel's default: with a default of 5000 the request ends five seconds from here.
  if (options.deadline != RequestDeadline::max()) {
    c->deadline = options.deadline;
  } else if (options.timeout.count() >= 0) {  // negative: no deadline, not even the default
    const long long ms = options.timeout.count() > 0 ? options.timeout.count() : mDefaultTimeoutMs.load();
    if (ms > 0) c->deadline = Clock::now() + milliseconds(ms);
  }
  // Read for the lookup in mRetryable and for the trace of a retry. A call without a text method
  // leaves it empty.
  if (const auto* object = call ? std::any_cast<json::grammar::object>(call.get()) : nullptr) {
    const auto it = object->find(std::string_view("method"));
    if (it != object->end() && it->second) {
      if (const auto* m = std::any_cast<UTF8String>(it->second.get())) c->method = *m;
    }
  }
  c->retryable = options.safeToRetry || mRetryable.count(std::string(c->method.data(), c->method.size())) > 0;
  Work work;
  EndpointPtr target;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    ActivateLocked(work);
    if (mShutDown) {
      // No client gives this request an id, so it gets a fresh one for the caller to match with
      // onError.
      c->id = NextRequestID();
      work.failures.emplace_back(c, kConnectionTerminatedCode);
    } else if ((target = PickLocked(false))) {
      // Raised under the lock of the choice, so a request on another thread already sees this one
      // when it compares endpoints.
      ++target->inFlight;
      ++target->sent;
      c->endpoint = target;
      ++c->attempts;
    } else {
      c->id = NextRequestID();
      // With a limit of 1024, a request that finds 1024 others waiting fails at once with
      // kServerUnavailableCode.
      if (c->mayWait && mWaiting.size() < mSettings.maxWaiting) {
        mWaiting.push_back(c);
        mCalls.emplace(c->id, c);
        KickLocked();
      } else {
        work.failures.emplace_back(c, kServerUnavailableCode);
      }
    }
  }
  if (target) {
    // The id is set by then: SendAttempt takes it from the client, or from the callback if the
    // answer came first.
    SendAttempt(c, target);
    return c->id;
  }
  const std::int64_t id = c->id;
  // Failures of the send itself reach the caller from the channel's thread, never inside it.
  if (!work.failures.empty()) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& [call, code] : work.failures) {
      // Plain copies, because C++17 does not let a lambda capture structured bindings.
      const CallPtr failed = call;
      const int failure = code;
      PostLocked([this, failed, failure] { Deliver(failed, false, nullptr, failure, UTF16String()); });
    }
  }
  return id;
}

// Hands one attempt to the endpoint's client and ties its outcome back to the call. Must be called
// without mMutex: the client may run a callback before the send returns, and the callbacks take
// the mutex.
void RPCChannelCore::SendAttempt(const CallPtr& c, const EndpointPtr& e) {
  std::shared_ptr<RPCClient> client;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Stays null after shutdown, or if the endpoint failed between the choice and this point.
    if (!mShutDown) client = e->client;
    if (c->id != 0 && !c->extended) {
      // A later attempt writes its id into a copy: the caller's object keeps the first one.
      if (const auto* object = std::any_cast<json::grammar::object>(c->call.get())) {
        json::grammar::object copy(*object);
        // Takes the old id out of the copy, so the client can write the id of the new attempt.
        if (const auto id = copy.find(std::string_view("id")); id != copy.end()) copy.erase(id);
        c->call = json::MakeJSONValue(std::move(copy));
      }
    }
  }
  // The core owns the endpoints and through them the clients, which hold these callbacks; a strong
  // reference here would close a circle.
  std::weak_ptr<RPCChannelCore> weak = weak_from_this();
  if (!client) {
    // Ends like an attempt lost on the wire, so a retryable request still gets its next try on
    // another endpoint.
    OnAttemptEnded(c, e, 0, false, nullptr, kConnectionTerminatedCode, UTF16String());
    return;
  }
  if (c->extended) {
    // A result does not end an extended request, as more may follow under the same id. The
    // callbacks pass on c->id in place of the wire id.
    const std::int64_t xid = client->SendRequestEx(
        c->call,
        [weak, c](std::int64_t, const json::JSONValue& result) {
          if (auto self = weak.lock()) {
            std::lock_guard<std::mutex> lock(self->mMutex);
            if (c->finished) return;  // failed with its session already
          }
          if (c->onResultEx) c->onResultEx(c->id, result);
        },
        [weak, c, e](std::int64_t, int code, const UTF16String& message) {
          if (auto self = weak.lock()) {
            std::lock_guard<std::mutex> lock(self->mMutex);
            if (c->finished) return;
            // These two codes end the request. With another code the record stays until the caller
            // completes or cancels it or the session fails.
            if (code == kConnectionTerminatedCode || code == kRequestTimedOutCode) {
              c->finished = true;
              self->mCallsEx.erase(c->id);
            }
          }
          if (c->onErrorEx) c->onErrorEx(c->id, code, message);
        },
        c->deadline, c->initialRequestID);
    // CancelEx and CompleteEx pass this wire id to the client.
    std::lock_guard<std::mutex> lock(mMutex);
    c->attemptId = xid;
    return;
  }
  // Result and error both go to OnAttemptEnded, which decides between a retry and delivery.
  const std::int64_t wireId = client->SendRequest(
      c->call,
      [weak, c, e](const json::JSONValue& result, std::int64_t id) {
        if (auto self = weak.lock()) {
          self->OnAttemptEnded(c, e, id, true, result, 0, UTF16String());
        } else {
          // The core is gone, so nothing is left to update and the caller is told directly, with
          // the wire id if no other was set.
          if (c->onResult) c->onResult(result, c->id ? c->id : id);
        }
      },
      [weak, c, e](int code, const UTF16String& message, std::int64_t id) {
        if (auto self = weak.lock()) {
          self->OnAttemptEnded(c, e, id, false, nullptr, code, message);
        } else if (c->onError) {
          c->onError(code, message, c->id ? c->id : id);
        }
      },
      c->deadline, c->initialRequestID);
  std::lock_guard<std::mutex> lock(mMutex);
  // A client that could not hand the call to the transport returns 0 but has written an id into
  // the call; the caller gets that one.
  if (c->id == 0) c->id = wireId ? wireId : IdOf(c->call);
  // If the callback has already ended the call, recording it now would leave an entry that nothing
  // removes. On a later attempt the key exists and emplace changes nothing.
  if (!c->finished) {
    c->attemptId = wireId;
    mCalls.emplace(c->id, c);
  }
}

// Ends one attempt: releases its place on the endpoint, then either schedules another attempt or
// gives the outcome to the caller. Runs without mMutex on whichever thread the client calls back
// on.
void RPCChannelCore::OnAttemptEnded(const CallPtr& c, const EndpointPtr& e, std::int64_t wireId, bool ok,
                                    const json::JSONValue& result, int code, const UTF16String& message) {
  bool retry = false;
  Work work;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (c->id == 0) c->id = wireId;  // answered before SendRequest returned
    if (e->inFlight) --e->inFlight;
    if (!ok && code == kConnectionTerminatedCode && e->session && e->session->IsDisconnected() &&
        e->state == ChannelState_kReady) {
      FailLocked(e, work);  // the closed callback may come later: take it out of rotation now
    }
    // A retry needs more time than the basic pause: with 20 ms left and a pause of 25 ms the
    // request fails now.
    const bool inTime = c->deadline == RequestDeadline::max() || Clock::now() + mSettings.retryBackoff < c->deadline;
    // Only a lost connection leads to a retry; an error answer or a timeout is final. attempts
    // includes the one that just ended, so a maximum of 3 allows two retries.
    if (!ok && code == kConnectionTerminatedCode && c->retryable && !mShutDown && c->attempts < mSettings.maxAttempts &&
        inTime) {
      retry = true;
      c->endpoint.reset();
      // The pause doubles per attempt: 25 ms after the first, 50 after the second, 100 after the
      // third. The exponent stops at 10, which keeps the shift within int and the factor at 1024.
      c->retryAt = Clock::now() + mSettings.retryBackoff * (1 << std::min(c->attempts - 1, 10));
      // The call stays in mCalls under the caller's id, so it can be cancelled during the pause.
      mBackingOff.push_back(c);
      TraceChannel(0, "request #" + std::to_string(c->id) + " (" + std::string(c->method.data(), c->method.size()) +
                          ") lost with " + e->address + "; attempt " + std::to_string(c->attempts + 1) + " of " +
                          std::to_string(mSettings.maxAttempts) + " follows");
      KickLocked();
    } else {
      c->finished = true;
      mCalls.erase(c->id);
    }
  }
  // Carries out what FailLocked recorded, before the caller's callback runs and possibly sends
  // again.
  Perform(work);
  if (!retry) Deliver(c, ok, result, code, message);
}

// Calls the application with the caller's id, so a retry stays invisible to it. Must run without
// mMutex, since a callback may use the channel again.
void RPCChannelCore::Deliver(const CallPtr& c, bool ok, const json::JSONValue& result, int code,
                             const UTF16String& message) {
  UTF16String text = message;
  // Failures decided by the channel carry no text; the wording is chosen from the code.
  if (!ok && text.empty()) {
    text = Wide(code == kServerUnavailableCode ? "Server unavailable"
                : code == kRequestTimedOutCode  ? "Request timed out"
                                                : "RPC connection terminated");
  }
  // Results of extended requests go out directly from SendAttempt, so failures are what this
  // branch has to pass on.
  if (c->extended) {
    if (!ok && c->onErrorEx) c->onErrorEx(c->id, code, text);
    return;
  }
  if (ok) {
    if (c->onResult) c->onResult(result, c->id);
    return;
  }
  if (c->onError) c->onError(code, text, c->id);
}

// Sends an extended request once: it is neither queued nor retried, and without an endpoint in
// rotation it fails with kServerUnavailableCode from the channel's thread. The channel's default
// timeout is not applied.
std::int64_t RPCChannelCore::RequestEx(const json::JSONValue& call, const ResultExCallback& onResult,
                                       const ErrorExCallback& onError, RequestDeadline deadline,
                                       std::int64_t initialRequestID) {
  auto c = std::make_shared<Call>();
  c->call = call;
  c->extended = true;
  c->onResultEx = onResult;
  c->onErrorEx = onError;
  c->deadline = deadline;
  c->initialRequestID = initialRequestID;
  EndpointPtr target;
  Work work;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    ActivateLocked(work);
    // Taken before the send, so a callback that comes early already finds the id the caller will
    // get.
    c->id = NextRequestID();
    if (!mShutDown && (target = PickLocked(false))) {
      c->endpoint = target;
      // Recorded before the send, so that FailStreamsLocked finds the request if the session fails
      // meanwhile.
      mCallsEx.emplace(c->id, c);
    }
  }
  if (target) {
    SendAttempt(c, target);
    return c->id;
  }
  std::lock_guard<std::mutex> lock(mMutex);
  PostLocked([this, c] { Deliver(c, false, nullptr, kServerUnavailableCode, UTF16String()); });
  return c->id;
}

// Removes the request wherever it is: queued, pausing before a retry or on the wire. True for a
// request the channel knows, even if nothing had to be cancelled at the client.
bool RPCChannelCore::Cancel(std::int64_t id, bool cancelNested) {
  CallPtr c;
  std::shared_ptr<RPCClient> client;
  std::int64_t wireId = 0;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mCalls.find(id);
    if (it != mCalls.end()) {
      c = it->second;
      mCalls.erase(it);
      c->finished = true;
      // Leaving it in either queue would let PlanLocked send a cancelled request.
      mWaiting.erase(std::remove(mWaiting.begin(), mWaiting.end(), c), mWaiting.end());
      mBackingOff.erase(std::remove(mBackingOff.begin(), mBackingOff.end(), c), mBackingOff.end());
      // Unset while queued or pausing; then there is nothing to cancel at a client.
      if (c->endpoint) {
        client = c->endpoint->client;
        wireId = c->attemptId;
        if (c->endpoint->inFlight) --c->endpoint->inFlight;
      }
    } else if (cancelNested) {
      // The id may belong to a request for which others were sent. The record of nested requests
      // is process-wide and names the client of each, so the first client found here can start
      // that cancellation.
      for (const auto& e : mEndpoints) {
        if (e->client) {
          client = e->client;
          break;
        }
      }
    }
  }
  if (c) {
    // Called without the mutex. wireId is still 0 if the first send has not returned yet.
    if (client && wireId) client->CancelRequest(wireId, false);
    return true;
  }
  return client ? client->CancelRequest(id, true) : false;
}

// Translates the caller's id into the wire id and cancels at the client. False for an id that is
// unknown or has already ended.
bool RPCChannelCore::CancelEx(std::int64_t xid, bool cancelNested) {
  CallPtr c;
  std::shared_ptr<RPCClient> client;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mCallsEx.find(xid);
    if (it != mCallsEx.end()) {
      c = it->second;
      mCallsEx.erase(it);
      if (c->endpoint) client = c->endpoint->client;
    }
  }
  if (c) return client ? client->CancelRequestEx(c->attemptId, cancelNested) : true;
  return false;
}

// Forgets an extended request the caller is done with; without the erase, a later loss of the
// session would report an error for it.
bool RPCChannelCore::CompleteEx(std::int64_t xid) {
  CallPtr c;
  std::shared_ptr<RPCClient> client;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mCallsEx.find(xid);
    if (it == mCallsEx.end()) return false;
    c = it->second;
    mCallsEx.erase(it);
    if (c->endpoint) client = c->endpoint->client;
  }
  return client ? client->CompleteRequestEx(c->attemptId) : true;
}

// One endpoint in rotation makes the channel ready. Failing that, connecting outranks failing and
// failing outranks idle; an endpoint that is connected but out of rotation adds nothing.
ChannelState RPCChannelCore::State() const {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mShutDown) return ChannelState_kShutDown;
  bool connecting = false, failing = false;
  for (const auto& e : mEndpoints) {
    if (e->InRotation()) return ChannelState_kReady;
    connecting = connecting || e->state == ChannelState_kConnecting;
    failing = failing || e->state == ChannelState_kFailing;
  }
  return connecting ? ChannelState_kConnecting : failing ? ChannelState_kFailing : ChannelState_kIdle;
}

std::vector<EndpointStatus> RPCChannelCore::Endpoints() const {
  std::lock_guard<std::mutex> lock(mMutex);
  std::vector<EndpointStatus> out;
  for (const auto& e : mEndpoints) out.push_back(StatusLocked(*e));
  return out;
}

// Perform reads the listener when it delivers, so events recorded before a swap reach the new one.
void RPCChannelCore::SetListener(const ChannelStateListener& listener) {
  std::lock_guard<std::mutex> lock(mMutex);
  mListener = listener;
}

void RPCChannelCore::ConnectAll() {
  Work work;
  std::lock_guard<std::mutex> lock(mMutex);
  ActivateLocked(work);
}

// Starts the connects if need be and waits for an endpoint in rotation. The answer describes this
// moment; the endpoint can be lost before the caller sends.
bool RPCChannelCore::WaitReady(milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mMutex);
  Work work;
  ActivateLocked(work);
  while (!mShutDown && !AnyInRotationLocked()) {
    // RunConnect notifies this condition when an endpoint comes up. Changes of health or draining
    // notify mWake instead, and the 20 ms slices pick those up.
    if (mGateCv.wait_until(lock, std::min(until, Clock::now() + milliseconds(20))) == std::cv_status::timeout &&
        Clock::now() >= until) {
      break;
    }
  }
  return !mShutDown && AnyInRotationLocked();
}

// Takes the endpoint that owns the session out of rotation, whichever channel it belongs to.
// Requests already sent there can still be answered, as the session stays open.
void RPCChannelCore::OnDrainPush(const Session* session) {
  std::shared_ptr<RPCChannelCore> core;
  std::shared_ptr<Endpoint> e;
  {
    std::lock_guard<std::mutex> lock(sSessionsMutex);
    const auto it = sSessions.find(session);
    if (it == sSessions.end()) return;  // a plain RPCClient's session: nothing to leave
    core = it->second.first.lock();
    e = it->second.second.lock();
  }
  // The table's weak references may outlive a channel that is being destroyed.
  if (!core || !e) return;
  Work work;
  {
    std::lock_guard<std::mutex> lock(core->mMutex);
    // The endpoint may have failed or reconnected since the table was read; the push then concerns
    // a session it no longer has.
    if (e->session.get() != session) return;
    const bool before = e->InRotation();
    e->draining = true;
    TraceChannel(0, e->address + ": the server drains; no new request goes there");
    core->NoteRotationLocked(e, before, work);
    core->KickLocked();
  }
  core->Perform(work);
}

// ---------------------------------------------------------------------------------------------
// The channel's thread: connects, reconnects, queued requests, retries, health and names.

void RPCChannelCore::PlanLocked(Clock::time_point now, Work& work, Clock::time_point& wake) {
  // Makes one pass over targets, endpoints and queued requests, putting what is due into work and
  // lowering wake to the earliest moment something else falls due. It performs nothing itself,
  // since the mutex is held.
  auto soon = [&wake](Clock::time_point t) { wake = std::min(wake, t); };
  for (std::size_t i = 0; i < mTargets.size(); ++i) {
    if (mActive && mTargets[i].nextResolve <= now) {
      mTargets[i].nextResolve = Clock::time_point::max();  // until the lookup is done
      work.resolves.push_back(i);
    } else {
      soon(mTargets[i].nextResolve);
    }
  }
  for (const auto& e : mEndpoints) {
    if (e->removed) {
      // Waits for the plain requests to be answered. Extended ones have no such end, so they are
      // failed when the endpoint is let go.
      if (e->state != ChannelState_kShutDown && e->inFlight == 0) {
        if (e->session) {
          sSessionsMutex.lock();
          sSessions.erase(e->session.get());
          sSessionsMutex.unlock();
          work.closes.push_back(std::move(e->session));
        }
        FailStreamsLocked(e, work);
        if (e->client) work.retired.push_back(std::move(e->client));
        e->session.reset();
        e->client.reset();
        // Turns away a connect attempt still running for this address; RunConnect will close its
        // session.
        ++e->generation;
        e->connecting = false;
        SetStateLocked(e, ChannelState_kShutDown, work);
      }
      continue;
    }
    if (e->connecting) {
      // The blocking connect cannot be interrupted, so it is given up instead: FailLocked raises
      // the generation, and a session that arrives later is closed by RunConnect.
      if (now - e->attemptStarted >= mSettings.connectTimeout) {
        TraceChannel(0, e->address + ": connect attempt timed out");
        FailLocked(e, work);
        soon(e->nextAttempt);
      } else {
        soon(e->attemptStarted + mSettings.connectTimeout);
      }
      continue;
    }
    // An idle endpoint waits for the channel to be active, a failing one for its backoff to pass.
    const bool due = (e->state == ChannelState_kIdle && mActive) ||
                     (e->state == ChannelState_kFailing && e->nextAttempt <= now);
    if (due) {
      e->connecting = true;
      e->attemptStarted = now;
      // Raised before it is copied into connects, so this attempt's number is the current one.
      ++e->generation;
      SetStateLocked(e, ChannelState_kConnecting, work);
      work.connects.emplace_back(e, e->generation);
      soon(now + mSettings.connectTimeout);
    } else if (e->state == ChannelState_kFailing) {
      soon(e->nextAttempt);
    }
    if (e->state == ChannelState_kReady && mOptions.useHealthCheck) {
      if (e->nextHealth <= now) {
        // Set ahead of the check, so an answer that is slow to come does not cause a second check
        // before the interval is over.
        e->nextHealth = now + mSettings.healthInterval;
        work.healthChecks.push_back(e);
      }
      soon(e->nextHealth);
    }
  }
  // Retries whose pause is over, then queued requests, go to endpoints in rotation.
  for (auto it = mBackingOff.begin(); it != mBackingOff.end();) {
    const CallPtr c = *it;
    if (c->retryAt > now) {
      soon(c->retryAt);
      ++it;
      continue;
    }
    it = mBackingOff.erase(it);
    if (const EndpointPtr e = PickLocked(false)) {
      ++e->inFlight;
      ++e->sent;
      ++c->attempts;
      c->endpoint = e;
      work.sends.emplace_back(c, e);
    } else if (c->mayWait && mWaiting.size() < mSettings.maxWaiting) {
      mWaiting.push_back(c);
    } else {
      c->finished = true;
      mCalls.erase(c->id);
      // Reports the loss of the last attempt, which is why the code differs from that of a request
      // that found no endpoint at first.
      work.failures.emplace_back(c, kConnectionTerminatedCode);
    }
  }
  // Expired requests leave before the next loop hands out endpoints, so none is sent past its
  // deadline.
  for (auto it = mWaiting.begin(); it != mWaiting.end();) {
    const CallPtr c = *it;
    if (c->deadline != RequestDeadline::max() && c->deadline <= now) {
      it = mWaiting.erase(it);
      c->finished = true;
      mCalls.erase(c->id);
      work.failures.emplace_back(c, kRequestTimedOutCode);
    } else {
      ++it;
    }
  }
  // First in, first out. If the front finds no endpoint, those behind it would not either, so the
  // loop stops.
  while (!mWaiting.empty()) {
    const CallPtr c = mWaiting.front();
    const EndpointPtr e = PickLocked(false);
    if (!e) break;
    mWaiting.pop_front();
    ++e->inFlight;
    ++e->sent;
    ++c->attempts;
    c->endpoint = e;
    work.sends.emplace_back(c, e);
  }
  // Without this the thread could sleep past the deadline of a queued request.
  for (const auto& c : mWaiting) {
    if (c->deadline != RequestDeadline::max()) soon(c->deadline);
  }
}

// The supervising loop. It runs posted functions first, one per turn, then plans under the lock
// and performs without it. The gate is entered before the lock is released, so Shutdown cannot
// miss work that is about to start.
void RPCChannelCore::Supervise() {
  std::unique_lock<std::mutex> lock(mMutex);
  while (!mShutDown) {
    if (!mPosted.empty()) {
      std::function<void()> fn = std::move(mPosted.front());
      mPosted.pop_front();
      EnterGateLocked();
      lock.unlock();
      fn();
      // Destroys what the function captured while the mutex is free; a destructor that calls back
      // into the core would otherwise block on it.
      fn = nullptr;
      lock.lock();
      LeaveGateLocked();
      continue;
    }
    // Taken before planning: a change made during Perform raises mWakeSeq above it, and the wait
    // below returns at once.
    const std::uint64_t seen = mWakeSeq;
    Work work;
    // An upper bound: the thread looks again after a second even if nothing falls due.
    Clock::time_point wake = Clock::now() + std::chrono::seconds(1);
    PlanLocked(Clock::now(), work, wake);
    EnterGateLocked();
    lock.unlock();
    Perform(work);
    lock.lock();
    LeaveGateLocked();
    // After a send, a failure or a new connect the state may have moved on, so the next pass
    // follows without a pause.
    const bool idle = work.sends.empty() && work.failures.empty() && work.connects.empty();
    if (!mShutDown && idle && mPosted.empty()) {
      mWake.wait_until(lock, wake, [&] { return mShutDown || !mPosted.empty() || mWakeSeq != seen; });
    }
  }
}

// Carries out a Work without the mutex. Sessions are closed first and listeners are told last, so
// an event arrives after the step it reports has begun.
void RPCChannelCore::Perform(Work& work) {
  for (auto& s : work.closes) s->Close();
  work.closes.clear();
  if (!work.retired.empty()) {
    // A client may be retired from inside one of its own callbacks: it is destroyed on the
    // channel's thread, where it fails what it still holds with -10001.
    auto retired = std::make_shared<std::vector<std::shared_ptr<RPCClient>>>(std::move(work.retired));
    std::lock_guard<std::mutex> lock(mMutex);
    // Shared with the vector here, so the clear releases the clients on the channel's thread even
    // while this function still holds its pointer.
    PostLocked([retired] { retired->clear(); });
  }
  auto self = shared_from_this();
  for (const auto& [e, generation] : work.connects) {
    const EndpointPtr endpoint = e;
    const std::uint64_t g = generation;
    // If the pool refuses the task it runs here; otherwise the endpoint would stay in the
    // connecting state until the timeout.
    if (!qorcore::threads::CallAsync(mConnectPool, [self, endpoint, g] { self->RunConnect(endpoint, g); }, 0)) {
      RunConnect(endpoint, g);
    }
  }
  for (std::size_t target : work.resolves) {
    // The same fallback matters more here: PlanLocked has set nextResolve to max(), and RunResolve
    // is what sets it back.
    if (!qorcore::threads::CallAsync(mConnectPool, [self, target] { self->RunResolve(target); }, 0)) {
      RunResolve(target);
    }
  }
  for (const auto& [c, e] : work.sends) SendAttempt(c, e);
  for (const auto& e : work.healthChecks) RunHealthCheck(e);
  for (const auto& [c, code] : work.failures) Deliver(c, false, nullptr, code, UTF16String());
  ChannelStateListener listener;
  if (!work.events.empty()) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Copied under the lock and called without it, so the listener may use the channel.
    listener = mListener;
  }
  if (listener) {
    // The gate is entered per event, so a shutdown between two events silences the rest.
    for (const auto& event : work.events) Guarded([&] { listener(event.first, event.second); });
  }
}

// Runs one connect attempt, blocking without the mutex, and installs the session if the attempt is
// still wanted. The generation is compared before and after, because the endpoint may fail, time
// out or be removed meanwhile.
void RPCChannelCore::RunConnect(const EndpointPtr& e, std::uint64_t generation) {
  TargetSpec spec;
  std::string host;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mShutDown || e->generation != generation) return;
    spec = mTargets[e->target].spec;
    host = e->host;
  }
  std::shared_ptr<Session> session;
  if (spec.kind == TargetSpec::kUnix) {
    session = mTransport->LocalClientStart(host);
  } else if (spec.kind == TargetSpec::kTls) {
    qortransport::TlsOptions tls = *mOptions.tls;
    if (tls.serverName.empty()) tls.serverName = spec.host;  // the name, not the address it gave
    session = mTransport->ClientStartTls(host, spec.port, tls);
  } else {
    session = mTransport->ClientStart(host, spec.port);
  }
  // The channel was shut down during the connect. No endpoint owns the session yet, so it has to
  // be closed here.
  if (!EnterGate(false)) {
    if (session) session->Close();
    return;
  }
  std::shared_ptr<RPCClient> client;
  if (session) client = std::make_shared<RPCClient>(session, mName);
  Work work;
  bool used = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mShutDown && e->generation == generation && !e->removed) {
      e->connecting = false;
      // A session lost before it is installed counts as a failed attempt and goes into backoff.
      if (!session || session->IsDisconnected()) {
        FailLocked(e, work);
      } else {
        used = true;
        e->session = session;
        e->client = client;
        e->failures = 0;
        e->draining = false;
        e->healthy = true;
        // Makes the first health check due in the next pass.
        e->nextHealth = Clock::now();
        std::weak_ptr<RPCChannelCore> weak = weak_from_this();
        std::weak_ptr<Endpoint> weakEndpoint = e;
        {
          std::lock_guard<std::mutex> sessions(sSessionsMutex);
          sSessions[session.get()] = {weak, weakEndpoint};
        }
        // Given the generation, so that a close reported late cannot fail the session that came
        // after it.
        e->closedToken = session->RegisterSessionClosedCallback(
            [weak, weakEndpoint, generation](const std::shared_ptr<Session>&) {
              auto self = weak.lock();
              auto endpoint = weakEndpoint.lock();
              if (self && endpoint) self->OnSessionClosed(endpoint, generation);
              return qortransport::TransportError_kSuccess;
            });
        TraceChannel(5, e->address + ": connected (" + session->GetSpec() + ")");
        SetStateLocked(e, ChannelState_kReady, work);
        // Wakes WaitReady; KickLocked in turn lets the channel's thread hand out queued requests.
        mGateCv.notify_all();
        KickLocked();
      }
    }
  }
  // The attempt failed or was overtaken. The client goes before the session it was built on is
  // closed.
  if (!used) {
    client.reset();
    if (session) session->Close();
  }
  Perform(work);
  LeaveGate();
}

// Turns the loss of an established session into a failure with a retry. A close that FailLocked
// has already handled carries an old generation and is ignored.
void RPCChannelCore::OnSessionClosed(const EndpointPtr& e, std::uint64_t generation) {
  Work work;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mShutDown || e->generation != generation || e->state != ChannelState_kReady) return;
    e->failures = 0;  // a session that was up: the first retry comes after the initial backoff
    FailLocked(e, work);
    KickLocked();
  }
  Perform(work);
}

// Asks the server for its health and sets the endpoint's flag from the answer. It uses the
// endpoint's own client, not Request: an unhealthy endpoint gets no requests by rotation and could
// not recover otherwise.
void RPCChannelCore::RunHealthCheck(const EndpointPtr& e) {
  std::shared_ptr<RPCClient> client;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    client = e->client;
    generation = e->generation;
  }
  if (!client) return;
  json::grammar::object call;
  call[UTF8String("method")] = json::MakeJSONValue(UTF8String(kHealthMethodName));
  call[UTF8String("params")] = json::MakeJSONValue(json::grammar::array());
  std::weak_ptr<RPCChannelCore> weak = weak_from_this();
  // Shared by the result and the error callback. An answer that belongs to an earlier session of
  // the endpoint is dropped.
  auto settle = [weak, e, generation](bool healthy) {
    auto self = weak.lock();
    if (!self) return;
    Work work;
    {
      std::lock_guard<std::mutex> lock(self->mMutex);
      if (e->generation != generation) return;
      const bool before = e->InRotation();
      if (e->healthy != healthy) TraceChannel(0, e->address + (healthy ? ": healthy again" : ": not serving"));
      e->healthy = healthy;
      self->NoteRotationLocked(e, before, work);
      // If the endpoint is back in rotation, queued requests can go out at once.
      self->KickLocked();
    }
    self->Perform(work);
  };
  // Bounded by the interval, so one check ends before the next starts: 5000 gives 2000, 500 gives
  // 500.
  const milliseconds timeout = std::min(mSettings.healthInterval, milliseconds(2000));
  // Any text other than "serving" takes the endpoint out. So does an error, a timeout included,
  // apart from -10002, which counts as healthy; a lost connection is left to the handling of the
  // closed session.
  client->SendRequest(
      json::MakeJSONValue(std::move(call)),
      [settle](const json::JSONValue& result, std::int64_t) {
        const auto* text = result ? std::any_cast<UTF8String>(result.get()) : nullptr;
        settle(text && *text == UTF8String("serving"));
      },
      [settle](int code, const UTF16String&, std::int64_t) {
        // A server without the method is taken at its word that it serves.
        if (code != kConnectionTerminatedCode) settle(code == -10002);
      },
      timeout);
}

// Looks a name up again and adjusts its endpoints: new addresses are added, missing ones marked
// removed. The lookup blocks and so runs without the mutex.
void RPCChannelCore::RunResolve(std::size_t target) {
  std::string host;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mShutDown) return;
    host = mTargets[target].spec.host;
  }
  std::string error;
  const auto resolved = qortransport::ResolveHost(host, error);
  Work work;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mShutDown) return;
    // Replaces the max() that PlanLocked set while this lookup was running.
    mTargets[target].nextResolve = Clock::now() + mSettings.resolveInterval;
    if (!error.empty()) {
      TraceChannel(0, error);  // the endpoints it had stay as they are
    } else {
      for (const auto& r : resolved) {
        // Endpoints that are shut down do not match, so an address that comes back after its
        // endpoint ended gets a new one; one still finishing its requests is taken back below.
        const auto it = std::find_if(mEndpoints.begin(), mEndpoints.end(), [&](const EndpointPtr& e) {
          return e->target == target && e->host == r.address && e->state != ChannelState_kShutDown;
        });
        if (it == mEndpoints.end()) {
          TraceChannel(5, host + " now also gives " + r.address);
          AddEndpointLocked(target, r.address);
        } else if ((*it)->removed) {
          (*it)->removed = false;
        }
      }
      for (const auto& e : mEndpoints) {
        if (e->target != target || e->removed || e->state == ChannelState_kShutDown) continue;
        const bool kept = std::any_of(resolved.begin(), resolved.end(), [&](const auto& r) { return r.address == e->host; });
        if (!kept) {
          const bool before = e->InRotation();
          // Takes no new requests from now on. PlanLocked closes its session when the requests in
          // flight have ended.
          e->removed = true;
          TraceChannel(5, host + " no longer gives " + e->host);
          NoteRotationLocked(e, before, work);
        }
      }
    }
    KickLocked();
  }
  Perform(work);
}

// Ends the channel in steps: bar new work, wait for running callbacks, run what is still posted,
// take down the endpoints, then fail the queued requests. A second call returns at once.
void RPCChannelCore::Shutdown() {
  std::vector<EndpointPtr> endpoints;
  std::vector<CallPtr> queued;
  {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mShutDown) return;
    mShutDown = true;
    KickLocked();
    // A channel callback running on another thread finishes first; one on this thread is the
    // caller itself.
    const auto self = std::this_thread::get_id();
    // Lets the caller's own entries count as gone, so a callback may shut the channel down. With
    // one entry of this thread and one of another it waits at 2 against 1 and goes on at 1 against
    // 1.
    mGateCv.wait(lock, [&] {
      return mGateRunning == static_cast<int>(std::count(mGateThreads.begin(), mGateThreads.end(), self));
    });
    endpoints = mEndpoints;
    for (auto& c : mWaiting) queued.push_back(c);
    for (auto& c : mBackingOff) queued.push_back(c);
    mWaiting.clear();
    mBackingOff.clear();
    for (auto& c : queued) {
      c->finished = true;
      mCalls.erase(c->id);
    }
    mListener = nullptr;
  }
  // Runs what the supervising loop left behind, one at a time and without the lock, since a
  // function may post another.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mPosted.empty()) break;
      fn = std::move(mPosted.front());
      mPosted.pop_front();
    }
    fn();
  }
  // The clients fail what they hold with -10001 as they go (their own promise: no callback after).
  for (const auto& e : endpoints) {
    std::shared_ptr<Session> session;
    std::shared_ptr<RPCClient> client;
    qorcore::utility::Guid token;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // Makes connects and closed callbacks that are still under way stale before the session is
      // taken from the endpoint.
      ++e->generation;
      session = std::move(e->session);
      client = std::move(e->client);
      token = e->closedToken;
      e->state = ChannelState_kShutDown;
    }
    if (session) {
      {
        std::lock_guard<std::mutex> sessions(sSessionsMutex);
        sSessions.erase(session.get());
      }
      // Removed before the close below, so that this close is not reported as a loss.
      session->UnregisterCallback(token);
    }
    // The client ends before its session is closed, so its pending requests fail through its own
    // destruction.
    client.reset();
    if (session) session->Close();
  }
  // These had no client to fail them, so the channel does.
  for (const auto& c : queued) Deliver(c, false, nullptr, kConnectionTerminatedCode, UTF16String());
}

// ---------------------------------------------------------------------------------------------
// RPCChannel

RPCChannel::RPCChannel(const std::shared_ptr<qortransport::SocketTransport>& transport, const ChannelOptions& options,
                       const UTF16String& name)
    : mCore(std::make_shared<RPCChannelCore>(transport, options, name)), mName(name) {
  mCore->Start();
}

// Requests still pending are failed in here, so their callbacks may run during the destructor.
RPCChannel::~RPCChannel() { mCore->Shutdown(); }

bool RPCChannel::SendNotification(const json::JSONValue& call) { return mCore->Notify(call); }

std::int64_t RPCChannel::SendRequest(const json::JSONValue& call, const ResultCallback& onResult,
                                     const ErrorCallback& onError, std::int64_t initialRequestID) {
  ChannelCallOptions o;
  o.initialRequestID = initialRequestID;
  return mCore->Request(call, onResult, onError, o);
}

std::int64_t RPCChannel::SendRequest(const json::JSONValue& call, const ResultCallback& onResult,
                                     const ErrorCallback& onError, milliseconds timeout,
                                     std::int64_t initialRequestID) {
  ChannelCallOptions o;
  o.initialRequestID = initialRequestID;
  // Zero or less sends without a deadline, as on RPCClient.
  o.deadline = timeout.count() > 0 ? Clock::now() + timeout : RequestDeadline::max();
  // A negative timeout tells Request to leave out the channel's default as well.
  if (timeout.count() <= 0) o.timeout = milliseconds(-1);
  return mCore->Request(call, onResult, onError, o);
}

std::int64_t RPCChannel::SendRequest(const json::JSONValue& call, const ResultCallback& onResult,
                                     const ErrorCallback& onError, RequestDeadline deadline,
                                     std::int64_t initialRequestID) {
  ChannelCallOptions o;
  o.initialRequestID = initialRequestID;
  o.deadline = deadline;
  // max() alone reads as no deadline given, and Request would go on to the timeout; -1 keeps the
  // default from applying.
  if (deadline == RequestDeadline::max()) o.timeout = milliseconds(-1);
  return mCore->Request(call, onResult, onError, o);
}

std::int64_t RPCChannel::SendRequest(const json::JSONValue& call, const ResultCallback& onResult,
                                     const ErrorCallback& onError, const ChannelCallOptions& options) {
  return mCore->Request(call, onResult, onError, options);
}

std::int64_t RPCChannel::SendRequestEx(const json::JSONValue& call, const ResultExCallback& onResult,
                                       const ErrorExCallback& onError, std::int64_t initialRequestID) {
  return mCore->RequestEx(call, onResult, onError, RequestDeadline::max(), initialRequestID);
}

std::int64_t RPCChannel::SendRequestEx(const json::JSONValue& call, const ResultExCallback& onResult,
                                       const ErrorExCallback& onError, RequestDeadline deadline,
                                       std::int64_t initialRequestID) {
  return mCore->RequestEx(call, onResult, onError, deadline, initialRequestID);
}

std::int64_t RPCChannel::SendRequestEx(const json::JSONValue& call, const ResultExCallback& onResult,
                                       const ErrorExCallback& onError, milliseconds timeout,
                                       std::int64_t initialRequestID) {
  // Zero or less means no deadline, as for plain requests.
  const RequestDeadline deadline = timeout.count() > 0 ? Clock::now() + timeout : RequestDeadline::max();
  return mCore->RequestEx(call, onResult, onError, deadline, initialRequestID);
}

bool RPCChannel::CancelRequest(std::int64_t id, bool cancelNested) { return mCore->Cancel(id, cancelNested); }
bool RPCChannel::CancelRequestEx(std::int64_t xid, bool cancelNested) { return mCore->CancelEx(xid, cancelNested); }
bool RPCChannel::CompleteRequestEx(std::int64_t xid) { return mCore->CompleteEx(xid); }

// Zero or less removes the default. Requests already sent keep the deadline they were given.
void RPCChannel::SetDefaultTimeout(milliseconds timeout) {
  mCore->mDefaultTimeoutMs = timeout.count() > 0 ? timeout.count() : 0;
}
milliseconds RPCChannel::GetDefaultTimeout() const { return milliseconds(mCore->mDefaultTimeoutMs.load()); }

ChannelState RPCChannel::GetState() const { return mCore->State(); }
std::vector<EndpointStatus> RPCChannel::GetEndpoints() const { return mCore->Endpoints(); }
void RPCChannel::SetStateListener(const ChannelStateListener& listener) { mCore->SetListener(listener); }
void RPCChannel::Connect() { mCore->ConnectAll(); }
bool RPCChannel::WaitForReady(milliseconds timeout) { return mCore->WaitReady(timeout); }

}  // namespace qormarshal
