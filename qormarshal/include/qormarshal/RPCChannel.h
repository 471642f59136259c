// A client endpoint over one or more servers that outlives any one session: it keeps a session
// per server address, reopens lost ones with backoff, spreads requests over the ready ones,
// leaves servers that drain, and retries the requests a caller marks as safe to repeat.
//
// Targets: "HOST:PORT", "tcp://HOST:PORT", "[::1]:PORT", "unix:PATH" and "tls://HOST:PORT" (with
// ChannelOptions::tls). A host name is looked up at every (re)connect and every resolve interval,
// and each address it gives is an endpoint of its own; an address that leaves the name stops
// taking requests and closes once its requests have ended.
//
// Endpoint states:
//   idle --first use, or at once--> connecting --session up--> ready
//   connecting --failed or timed out--> failing --backoff--> connecting
//   ready --session lost--> failing;  ready --drain push or unhealthy--> (out of rotation)
//   any --channel destroyed / address gone--> shut down
// Backoff after the n-th failure in a row: min(initial * multiplier^(n-1), max), then +-jitter.
//
// Calls, as on RPCClient (same callbacks, same codes): each request ends exactly once, with its
// response, -10001 when its session breaks (nothing is resent unless the request is safe to
// repeat: then it goes to another endpoint after a short backoff, within its deadline and the
// attempt limit, each attempt traced), -10005 when its deadline passes, or -10006 ("Server
// unavailable") when no endpoint is ready and it may not wait, or the queue of waiting requests
// is full. A request that may wait is held until an endpoint is ready or its deadline passes
// (-10005). An extended request stays on the session it started on and is never resent. The id
// a call returns names it for CancelRequest and is the one its callbacks get, across attempts.
//
// Threads: result and error callbacks run as on RPCClient (the transport thread of the session
// that answered; -10005 where RPCClient runs them), and -10006 and the -10005 of a request that
// never left the queue run on the channel's own thread, never inside the send. The state
// listener runs on the channel's thread or on a transport thread. No lock of the channel is held
// while any of them runs, so they may call back into the channel. The destructor fails what is
// pending (-10001), waits for a callback that is running (unless it runs inside one), and no
// callback or listener of the channel runs after it returns.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorcore/Types.h"
#include "qorcore/serialization/JSON.h"
#include "qormarshal/Export.h"
#include "qormarshal/RPCClient.h"
#include "qormarshal/TypedCalls.h"
#include "qortransport/SocketTransport.h"

namespace qormarshal {

// A client-side code, never sent by a server: no endpoint could take the request.
inline constexpr int kServerUnavailableCode = -10006;  // "Server unavailable"

enum ChannelState : std::int32_t {
  ChannelState_kIdle = 0,
  ChannelState_kConnecting = 1,
  ChannelState_kReady = 2,
  ChannelState_kFailing = 3,
  ChannelState_kShutDown = 4,
};
QORMARSHAL_EXPORT const char* ChannelStateName(ChannelState state);  // "idle", "connecting", ...

enum BalancePolicy : std::int32_t {
  BalancePolicy_kRoundRobin = 0,    // the ready endpoints in turn
  BalancePolicy_kPickFirst = 1,     // the first ready endpoint, in target order
  BalancePolicy_kLeastPending = 2,  // of two ready endpoints picked at random, the one with fewer in flight
};

// Unset numbers take the setting named beside them (read when the channel is made), else the
// default in parentheses.
struct ChannelOptions {
  std::vector<std::string> targets;
  std::optional<qortransport::TlsOptions> tls;  // for tls:// targets
  BalancePolicy policy = BalancePolicy_kRoundRobin;
  bool connectAtOnce = false;  // open every endpoint now; otherwise at the first call
  bool waitForReady = false;   // requests wait for a ready endpoint (until their deadline)
  // Requests of these methods are safe to repeat on another endpoint after their session broke.
  std::vector<std::string> retryableMethods;
  // Ask each ready endpoint qormarshal.health every healthInterval; one that does not answer
  // "serving" (a server without the method counts as serving) takes no new requests until it does.
  bool useHealthCheck = false;
  std::optional<std::chrono::milliseconds> backoffInitial;     // QorMarshalChannelBackoffInitialMs (1000)
  std::optional<double> backoffMultiplier;                     // QorMarshalChannelBackoffMultiplier (1.6)
  std::optional<double> backoffJitter;                         // QorMarshalChannelBackoffJitter (0.2)
  std::optional<std::chrono::milliseconds> backoffMax;         // QorMarshalChannelBackoffMaxMs (120000)
  std::optional<std::chrono::milliseconds> connectTimeout;     // QorMarshalChannelConnectTimeoutMs (20000)
  std::optional<std::size_t> maxWaitingRequests;               // QorMarshalChannelMaxWaitingRequests (1024)
  std::optional<int> maxAttempts;                              // QorMarshalChannelMaxAttempts (3)
  std::optional<std::chrono::milliseconds> retryBackoff;       // QorMarshalChannelRetryBackoffMs (25)
  std::optional<std::chrono::milliseconds> healthInterval;     // QorMarshalChannelHealthIntervalMs (5000)
  std::optional<std::chrono::milliseconds> resolveInterval;    // QorMarshalChannelResolveIntervalMs (30000)
};

// What one request may ask of the channel beyond RPCClient's arguments.
struct ChannelCallOptions {
  RequestDeadline deadline = RequestDeadline::max();  // none: `timeout`, else the channel's default
  std::chrono::milliseconds timeout{0};
  std::int64_t initialRequestID = 0;
  bool safeToRetry = false;            // or its method is in ChannelOptions::retryableMethods
  std::optional<bool> waitForReady;    // unset: the channel's
};

struct EndpointStatus {
  std::string target;   // as given
  std::string address;  // "10.0.0.2:4000", "[::1]:4000", "unix:/run/app.sock"
  ChannelState state = ChannelState_kIdle;
  bool inRotation = false;   // ready, not draining, healthy
  std::size_t inFlight = 0;  // requests sent there and not yet ended
  std::uint64_t sent = 0;    // requests sent there since the channel began
  std::uint64_t failures = 0;  // connect attempts failed in a row
};

using ChannelStateListener = std::function<void(const EndpointStatus& endpoint, ChannelState previous)>;

class RPCChannelCore;

// Typed calls (Call, Notify, Stream) come from TypedCalls, as on RPCClient (include
// qormarshal/Typed.h to use them); CallOptions::safeToRetry marks a typed request safe to repeat.
// On is not offered: a channel has no one session, so its pushes reach the handlers registered in
// the MessageRegistrar, from every session.
class QORMARSHAL_EXPORT RPCChannel : public TypedCalls<RPCChannel> {
 public:
  // A target that cannot be read is reported (assertion report) and left out; a channel with no
  // usable target fails every request with -10006.
  RPCChannel(const std::shared_ptr<qortransport::SocketTransport>& transport, const ChannelOptions& options,
             const qorcore::UTF16String& name);
  ~RPCChannel();
  RPCChannel(const RPCChannel&) = delete;
  RPCChannel& operator=(const RPCChannel&) = delete;

  // On one ready endpoint (round robin whatever the policy); false when none is ready.
  bool SendNotification(const qorcore::serialization::JSONValue& call);
  // As RPCClient::SendRequest; the id is never 0 (a request that cannot be sent fails through
  // onError instead).
  std::int64_t SendRequest(const qorcore::serialization::JSONValue& call, const ResultCallback& onResult,
                           const ErrorCallback& onError, std::int64_t initialRequestID = 0);
  std::int64_t SendRequest(const qorcore::serialization::JSONValue& call, const ResultCallback& onResult,
                           const ErrorCallback& onError, std::chrono::milliseconds timeout,
                           std::int64_t initialRequestID = 0);
  std::int64_t SendRequest(const qorcore::serialization::JSONValue& call, const ResultCallback& onResult,
                           const ErrorCallback& onError, RequestDeadline deadline, std::int64_t initialRequestID = 0);
  std::int64_t SendRequest(const qorcore::serialization::JSONValue& call, const ResultCallback& onResult,
                           const ErrorCallback& onError, const ChannelCallOptions& options);
  std::int64_t SendRequestEx(const qorcore::serialization::JSONValue& call, const ResultExCallback& onResult,
                             const ErrorExCallback& onError, std::int64_t initialRequestID = 0);
  std::int64_t SendRequestEx(const qorcore::serialization::JSONValue& call, const ResultExCallback& onResult,
                             const ErrorExCallback& onError, RequestDeadline deadline,
                             std::int64_t initialRequestID = 0);
  // A timeout of zero or less: no deadline.
  std::int64_t SendRequestEx(const qorcore::serialization::JSONValue& call, const ResultExCallback& onResult,
                             const ErrorExCallback& onError, std::chrono::milliseconds timeout,
                             std::int64_t initialRequestID = 0);
  bool CancelRequest(std::int64_t id, bool cancelNested);
  bool CancelRequestEx(std::int64_t xid, bool cancelNested);
  bool CompleteRequestEx(std::int64_t xid);
  // The timeout of a request without a deadline of its own (QorMarshalDefaultDeadlineMs; 0: none).
  void SetDefaultTimeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds GetDefaultTimeout() const;

  // ready when an endpoint is in rotation; else connecting, failing, idle; shut down once destroyed.
  ChannelState GetState() const;
  std::vector<EndpointStatus> GetEndpoints() const;
  // Told of every endpoint's state change from now on (one listener; empty removes it).
  void SetStateListener(const ChannelStateListener& listener);
  // Opens every idle endpoint now.
  void Connect();
  // Blocks until an endpoint is in rotation or the timeout passes; true when one is.
  bool WaitForReady(std::chrono::milliseconds timeout);

  const qorcore::UTF16String& GetName() const { return mName; }

 private:
  std::shared_ptr<RPCChannelCore> mCore;
  qorcore::UTF16String mName;
};

namespace detail {
template <class Client>
struct ClientAdapter;

// How the typed client side reaches a channel (see qormarshal/Typed.h). The options are a template
// parameter so that this header needs none of Typed.h.
template <>
struct ClientAdapter<RPCChannel> {
  template <class Options>
  static std::int64_t SendRequest(RPCChannel& channel, const qorcore::serialization::JSONValue& call,
                                  const ResultCallback& onResult, const ErrorCallback& onError,
                                  const Options& options) {
    ChannelCallOptions o;
    o.deadline = options.deadline;
    o.timeout = options.timeout;
    o.initialRequestID = options.nestedUnder;
    o.safeToRetry = options.safeToRetry;
    return channel.SendRequest(call, onResult, onError, o);
  }
  template <class Options>
  static std::int64_t SendRequestEx(RPCChannel& channel, const qorcore::serialization::JSONValue& call,
                                    const ResultExCallback& onResult, const ErrorExCallback& onError,
                                    const Options& options) {
    if (options.deadline != RequestDeadline::max()) {
      return channel.SendRequestEx(call, onResult, onError, options.deadline, options.nestedUnder);
    }
    return channel.SendRequestEx(call, onResult, onError, options.timeout, options.nestedUnder);
  }
  static void SendNotification(RPCChannel& channel, const qorcore::serialization::JSONValue& call) {
    channel.SendNotification(call);
  }
  static bool CancelRequest(RPCChannel& channel, std::int64_t id) { return channel.CancelRequest(id, false); }
  static bool CompleteRequestEx(RPCChannel& channel, std::int64_t xid) { return channel.CompleteRequestEx(xid); }
  template <class Channel = RPCChannel>
  static std::shared_ptr<qortransport::Session> PushSession(Channel&) {
    static_assert(sizeof(Channel) == 0,
                  "RPCChannel offers no On: register the push's handler in the MessageRegistrar, which every "
                  "session's pushes reach");
    return nullptr;
  }
  // The channel itself ends an extended request with -10001 when its session breaks.
  template <class OnClosed>
  static std::function<void()> WatchClosed(RPCChannel&, OnClosed&&) {
    return {};
  }
};
}  // namespace detail

}  // namespace qormarshal
