// The server endpoint: serves the calls arriving on every session of one transport server through
// the process-wide MessageRegistrar, keeps one Pusher per session, and lets the application accept
// or refuse each new session.
//
// Threads: the transport runs every callback (session start and close, message receipt, and so
// every handler) on its own threads; construction, destruction and the public operations run on
// the application's. No lock of the server is held while the listener, the parser, a dispatch or
// the transport runs, so handlers and listeners may call back into the server.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "qorcore/Types.h"
#include "qorcore/serialization/JSON.h"
#include "qorcore/utility/Guid.h"
#include "qormarshal/Export.h"
#include "qortransport/Transport.h"

namespace qormarshal {

class Pusher;
class RPCServer;
template <class Signature>
class Push;
class UnansweredRequests;

// Decides whether a new session is accepted; runs on the transport thread, outside every lock.
using SessionStartListener = std::function<bool(const std::shared_ptr<qortransport::Session>&)>;
// Told that a session the server accepted has closed, after its last message; runs on the
// transport thread, outside every lock. Refused sessions never reach it.
using SessionClosedListener = std::function<void(const std::shared_ptr<qortransport::Session>&)>;

// The state of one RPCServer. Transport callbacks reach it only through weak references, so a
// callback that runs after the RPCServer is gone finds out safely (result 1). Once dead (the
// RPCServer destroyed, or MarkDead) it refuses sessions and dispatches nothing, but still hands out
// Pushers and forgets closed sessions; it is destroyed when the last running callback lets go.
class QORMARSHAL_EXPORT RPCServerGremlin {
 public:
  RPCServerGremlin(const std::shared_ptr<qortransport::Server>& server, const qorcore::UTF16String& name);
  ~RPCServerGremlin();
  RPCServerGremlin(const RPCServerGremlin&) = delete;
  RPCServerGremlin& operator=(const RPCServerGremlin&) = delete;

 protected:
  // The session's Pusher, created on first use; the dead flag is not consulted.
  std::shared_ptr<Pusher> GetPusher(const std::shared_ptr<qortransport::Session>& session);
  void SetSessionStartListener(const SessionStartListener& listener);
  void SetSessionClosedListener(const SessionClosedListener& listener);
  void MarkDead();
  // The sessions accepted and not yet closed, in ascending session id.
  std::vector<std::shared_ptr<qortransport::Session>> GetSessions();
  // Writes the push once and hands the same bytes to every session of GetSessions; the count of
  // sessions whose transport took it.
  std::size_t PushToAll(qorcore::serialization::JSONValue notification);

 private:
  friend class RPCServer;

  qortransport::TransportError OnSessionStart(const std::shared_ptr<qortransport::Session>& session);
  qortransport::TransportError OnSessionClose(const std::shared_ptr<qortransport::Session>& session);
  qortransport::TransportError OnRequestReceived(const std::shared_ptr<qortransport::Session>& session,
                                                 const qorcore::ByteBuffer& buffer);

  // Each returns 1 when the gremlin no longer exists; otherwise the member's result, holding a
  // strong reference until it returns.
  static qortransport::TransportError StaticOnSessionStart(const std::weak_ptr<RPCServerGremlin>& weak,
                                                           const std::shared_ptr<qortransport::Session>& session);
  static qortransport::TransportError StaticOnSessionClose(const std::weak_ptr<RPCServerGremlin>& weak,
                                                           const std::shared_ptr<qortransport::Session>& session);
  static qortransport::TransportError StaticOnRequestReceived(const std::weak_ptr<RPCServerGremlin>& weak,
                                                              const std::shared_ptr<qortransport::Session>& session,
                                                              const qorcore::ByteBuffer& buffer);

  // The session's count of unanswered requests, created on first use.
  std::shared_ptr<UnansweredRequests> GetUnanswered(const std::shared_ptr<qortransport::Session>& session);

  // Endpoint identity in the traffic log, every Responder and every Pusher: this object's address.
  std::int64_t Identity() const { return reinterpret_cast<std::int64_t>(this); }
  bool IsDead();

  std::mutex mMutex;  // guards mSessionStartListener, mSessionClosedListener and the setting of mDead
  std::shared_ptr<qortransport::Server> mServer;   // may be empty
  qorcore::UTF16String mName;
  // Set once under mMutex, never cleared; read without it by every message, so that the sessions
  // of many threads do not all lock one mutex for each.
  std::atomic<bool> mDead{false};
  std::atomic<std::uint64_t> mTotalSessions{0};    // every session that started, refused ones too
  SessionStartListener mSessionStartListener;
  SessionClosedListener mSessionClosedListener;
  std::mutex mPushersMutex;  // guards mPushers, mUnanswered and mSessions; never held with mMutex
  // By GetSessionID: every session accepted (the start listener said yes, or there was none) and
  // not yet closed. Held strongly: the transport calls the closed callback of each exactly once.
  std::map<std::uint64_t, std::shared_ptr<qortransport::Session>> mSessions;
  std::map<std::uint64_t, std::shared_ptr<Pusher>> mPushers;  // by GetSessionID
  // By GetSessionID; requests not yet answered hold their session's entry after it is dropped.
  std::map<std::uint64_t, std::shared_ptr<UnansweredRequests>> mUnanswered;
  // QorMarshalMaxUnansweredRequests: reading from a session pauses while this many of its requests
  // are unanswered, so handlers that keep requests cannot let a peer grow memory without bound.
  const std::size_t mMaxUnanswered;
  // QorMarshalMaxMessageNodes: a call of more nodes is refused as unparsable, before its tree is
  // built, so a small frame cannot take a multiple of its size in memory and time.
  const std::size_t mMaxMessageNodes;
  // QorMarshalStrictConversions: typed handlers refuse (-10004) the lenient readings of arguments.
  const bool mStrictConversions;
  // Distinct for every server of the process: what a thread's last GetUnanswered answer is kept by.
  const std::uint64_t mSerial;
};

class QORMARSHAL_EXPORT RPCServer {
 public:
  // An empty server makes an inert endpoint: nothing is registered and nothing arrives.
  RPCServer(const std::shared_ptr<qortransport::Server>& server, const qorcore::UTF16String& name);
  // Unregisters the three callbacks (the transport waits for running ones on other threads), then
  // marks the gremlin dead. Must not run concurrently with the other operations.
  ~RPCServer();
  RPCServer(const RPCServer&) = delete;
  RPCServer& operator=(const RPCServer&) = delete;

  std::int64_t GetID() const { return reinterpret_cast<std::int64_t>(this); }
  const qorcore::UTF16String& GetName() const { return mName; }
  // The session's Pusher, created on first use (also from inside the session-start listener).
  std::shared_ptr<Pusher> GetPusher(const std::shared_ptr<qortransport::Session>& session);
  // Replaces the listener; an empty function removes it. A start already under way keeps the old one.
  void SetSessionStartListener(const SessionStartListener& listener);
  // Replaces the closed listener; an empty function removes it. It runs once for every session
  // this server accepted (also those accepted before it was set), never for a refused one, and
  // not once the server is being destroyed. An exception it throws is swallowed.
  void SetSessionClosedListener(const SessionClosedListener& listener);

  // The sessions this server has accepted and that have not closed yet, in ascending session id
  // (a snapshot: one may close right after).
  std::vector<std::shared_ptr<qortransport::Session>> GetSessions() const;
  // Pushes one notification to every session of GetSessions, as each session's
  // Pusher::SendPushNotification would ("push": true added to the caller's object, the same
  // checks and traffic-log entries), but writes the text once for all of them. A session still
  // inside the start listener is not among them. Returns the number of sessions whose transport
  // took the message; 0 for an empty pointer. Callable from any thread, handlers included.
  std::size_t PushToAll(qorcore::serialization::JSONValue notification);

  // Lets the server stop without failing its callers: the listener stops accepting, the health
  // status becomes "draining" and every session is pushed {"method": "qormarshal.drain",
  // "params": []} (an RPCChannel sends nothing new there; an RPCClient ignores it); requests
  // already received are answered; a session is closed once nothing of it has been unanswered for
  // QorMarshalDrainGraceMs (200) since the push, long enough for what a channel sent before the
  // push reached it to arrive. True when every session closed so within timeout; at the timeout
  // the rest are closed, their unanswered requests with them. Blocks; call it from an
  // application thread, never a transport thread. The transport server is not stopped.
  bool Drain(std::chrono::milliseconds timeout);

  // Typed pushes of a declaration (see qormarshal/Typed.h, which defines them: include it to use
  // them); arguments are checked against it when compiled. Push returns whether the session's
  // transport took the message; PushToAll the number of sessions whose transport took it.
  template <class... P, class... A>
  bool Push(const std::shared_ptr<qortransport::Session>& session, const qormarshal::Push<void(P...)>& push,
            A&&... args);
  template <class... P, class... A>
  std::size_t PushToAll(const qormarshal::Push<void(P...)>& push, A&&... args);

 private:
  std::shared_ptr<RPCServerGremlin> mGremlin;
  // Also own mGremlin: the message callback's weak references go through them, one per thread slot.
  std::vector<std::shared_ptr<void>> mGremlinHolders;
  std::shared_ptr<qortransport::Server> mServer;
  qorcore::UTF16String mName;
  qorcore::utility::Guid mSessionStartedToken;
  qorcore::utility::Guid mSessionClosedToken;
  qorcore::utility::Guid mMessageReceivedToken;
};

}  // namespace qormarshal
