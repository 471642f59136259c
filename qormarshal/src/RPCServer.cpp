#include "qormarshal/RPCServer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <exception>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "DispatchMessage.h"
#include "RPCLogger.h"
#include "SpreadShare.h"
#include "UnansweredRequests.h"
#include "qormarshal/Health.h"
#include "Utils.h"
#include "qorcore/debug/Assert.h"
#include "qorcore/debug/DebugDatabase.h"
#include "qorcore/debug/Trace.h"
#include "qorcore/serialization/JSON.h"
#include "qorcore/serialization/JSONConvert.h"
#include "qorcore/serialization/JSONView.h"
#include "qorcore/string/StringConversion.h"
#include "qormarshal/Pusher.h"

namespace qormarshal {

namespace {

namespace json = qorcore::serialization;
using qorcore::ByteBuffer;
using qorcore::UTF8String;
using qorcore::serialization::JSONValue;
using qortransport::Session;
using qortransport::TransportError;

constexpr const char* kSource = "qormarshal/src/RPCServer";

// Traces the text of a buffer the parser rejected and yields 4. The text ends at its first NUL
// or at the buffer's end, so a buffer without a NUL is traced safely. A message refused for its
// nodes has the reason first and only the start of its text, which may be tens of MiB.
TransportError LogJSONParseError(const ByteBuffer& buffer, const char* label,
                                 const qorcore::serialization::JSONParseLimitError* limit = nullptr) {
  if (!buffer || buffer->empty()) return qortransport::TransportError_kBufferRejected;
  static qorcore::debug::TraceSite site;
  if (site.Enabled("qormarshal", 0)) {
    std::string text = "JSON error parsing request (label ";
    text += label;
    text += "): ";
    if (limit) {
      text += DescribeNodeLimit(*limit, buffer->size());
      text += ": ";
      AppendTracedText(text, buffer, kTracedTextOfRefused);
    } else {
      AppendTracedText(text, buffer);
    }
    text += "\r\n";
    qorcore::debug::Trace(0, "qormarshal", text);
  }
  return qortransport::TransportError_kBufferRejected;
}

// Parses one received call. The label names the way taken, for the trace of a failed parse:
//   "c": ends with its NUL; the text before it is parsed in place (the spare capacity after the
//        bytes is the parser's padding, so no copy is made when the transport left enough);
//   "a": no NUL but spare capacity: the buffer itself grows by a NUL (so "originalRequest" and the
//        traffic log show it), then as "c";
//   "b": no NUL and no room: exactly the buffer's bytes, by length (the parser copies).
// REQUIRES: buffer holds at least one byte. Throws what the parser throws.
// The call is kept as the parser's document: a dispatch reads its members in place (views, in the
// order of kCallKeys), and builds a tree only of the params of a handler that takes one.
enum : unsigned { kCallId, kCallMethod, kCallParams, kCallXid };
constexpr std::string_view kCallKeys[] = {"id", "method", "params", "xid"};

json::JSONDocument ParseRequest(const ByteBuffer& buffer, const char*& label, std::size_t maxNodes) {
  std::vector<std::uint8_t>& bytes = *buffer;
  if (bytes.back() == 0) {
    label = "c";
  } else if (bytes.capacity() > bytes.size()) {
    label = "a";
    bytes.push_back(0);  // within capacity: no reallocation
  } else {
    label = "b";
  }
  return ParseMessageDocument(bytes, maxNodes);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// RPCServerGremlin

namespace {

std::atomic<std::uint64_t> gNextSerial{1};

// A thread's last answer of GetUnanswered. The messages of one read all come from one session,
// so this mostly saves the lock and the lookup that all sessions of a server share. Weak: a
// session's count still goes when the session and its unanswered requests are gone.
struct LastUnanswered {
  std::uint64_t serverSerial = 0;
  std::uint64_t sessionId = 0;
  std::weak_ptr<UnansweredRequests> entry;
};
thread_local LastUnanswered tLastUnanswered;

}  // namespace

RPCServerGremlin::RPCServerGremlin(const std::shared_ptr<qortransport::Server>& server,
                                   const qorcore::UTF16String& name)
    : mServer(server),
      mName(name),
      mMaxUnanswered(UnansweredRequests::ReadLimitSetting()),
      mMaxMessageNodes(ReadMaxMessageNodesSetting()),
      mStrictConversions(ReadStrictConversionsSetting()),
      mSerial(gNextSerial.fetch_add(1, std::memory_order_relaxed)) {
  LogServerStart(mName, Identity(), mServer ? mServer->GetSpec() : std::string("NO SERVER"));
}

RPCServerGremlin::~RPCServerGremlin() {
  LogServerStop(mName, Identity(), static_cast<std::int64_t>(mTotalSessions.load()));
  // Members go in reverse order afterwards: the Pushers, the listener, the name, the server.
}

std::shared_ptr<Pusher> RPCServerGremlin::GetPusher(const std::shared_ptr<Session>& session) {
  // Without a session there is no key; such a Pusher can send nothing and is not kept.
  if (!session) return std::make_shared<Pusher>(session, mName, Identity());
  std::lock_guard<std::mutex> lock(mPushersMutex);
  std::shared_ptr<Pusher>& pusher = mPushers[session->GetSessionID()];
  if (!pusher) pusher = std::make_shared<Pusher>(session, mName, Identity());
  return pusher;
}

std::shared_ptr<UnansweredRequests> RPCServerGremlin::GetUnanswered(const std::shared_ptr<Session>& session) {
  if (!session) return nullptr;
  const std::uint64_t id = session->GetSessionID();
  LastUnanswered& last = tLastUnanswered;
  if (last.serverSerial == mSerial && last.sessionId == id) {
    if (std::shared_ptr<UnansweredRequests> kept = last.entry.lock()) return kept;
  }
  std::shared_ptr<UnansweredRequests> found;
  {
    std::lock_guard<std::mutex> lock(mPushersMutex);
    std::shared_ptr<UnansweredRequests>& entry = mUnanswered[id];
    if (!entry) entry = std::make_shared<UnansweredRequests>(session, mMaxUnanswered, mName);
    found = entry;
  }
  last.serverSerial = mSerial;
  last.sessionId = id;
  last.entry = found;
  return found;
}

void RPCServerGremlin::SetSessionStartListener(const SessionStartListener& listener) {
  std::lock_guard<std::mutex> lock(mMutex);
  mSessionStartListener = listener;
}

void RPCServerGremlin::SetSessionClosedListener(const SessionClosedListener& listener) {
  std::lock_guard<std::mutex> lock(mMutex);
  mSessionClosedListener = listener;
}

std::vector<std::shared_ptr<Session>> RPCServerGremlin::GetSessions() {
  std::vector<std::shared_ptr<Session>> sessions;
  std::lock_guard<std::mutex> lock(mPushersMutex);
  sessions.reserve(mSessions.size());
  for (const auto& entry : mSessions) sessions.push_back(entry.second);
  return sessions;
}

std::size_t RPCServerGremlin::PushToAll(JSONValue notification) {
  if (!MarkPushNotification(notification, "qormarshal::RPCServer::PushToAll")) return 0;
  const std::vector<std::shared_ptr<Session>> sessions = GetSessions();
  if (sessions.empty()) return 0;
  UTF8String text = qorcore::serialization::GetJSONUTF8String(notification, false);
  for (const std::shared_ptr<Session>& session : sessions) LogPush(mName, Identity(), session, 0, text);
  const std::shared_ptr<qorcore::allocator::RecycledMemory> block = MakeMessageBlock(std::move(text));
  std::size_t sent = 0;
  for (const std::shared_ptr<Session>& session : sessions) sent += SendMessageBlock(session, block) == qortransport::TransportError_kSuccess ? 1 : 0;
  return sent;
}

void RPCServerGremlin::MarkDead() {
  std::lock_guard<std::mutex> lock(mMutex);
  mDead.store(true, std::memory_order_release);
}

bool RPCServerGremlin::IsDead() { return mDead.load(std::memory_order_acquire); }

TransportError RPCServerGremlin::OnSessionStart(const std::shared_ptr<Session>& session) {
  mTotalSessions.fetch_add(1);
  LogServerSessionStart(mName, Identity(), session);
  SessionStartListener listener;
  bool dead;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    dead = mDead;
    if (!dead) listener = mSessionStartListener;
  }
  if (dead) return qortransport::TransportError_kSessionRefused;
  if (listener) {
    try {
      if (!listener(session)) return qortransport::TransportError_kSessionRefused;
    } catch (...) {
      return qortransport::TransportError_kSessionRefused;  // a throwing listener refuses, silently
    }
  }
  if (session) {
    std::lock_guard<std::mutex> lock(mPushersMutex);
    mSessions[session->GetSessionID()] = session;
  }
  return qortransport::TransportError_kSuccess;
}

TransportError RPCServerGremlin::OnSessionClose(const std::shared_ptr<Session>& session) {
  LogServerSessionStop(mName, Identity(), session);
  std::shared_ptr<Pusher> dropped;  // released after the lock, so no Pusher dies under it
  std::shared_ptr<UnansweredRequests> count;
  bool accepted = false;
  if (session) {
    std::lock_guard<std::mutex> lock(mPushersMutex);
    accepted = mSessions.erase(session->GetSessionID()) > 0;
    auto it = mPushers.find(session->GetSessionID());
    if (it != mPushers.end()) {
      dropped = std::move(it->second);
      mPushers.erase(it);
    }
    auto counted = mUnanswered.find(session->GetSessionID());
    if (counted != mUnanswered.end()) {
      count = std::move(counted->second);
      mUnanswered.erase(counted);
    }
  }
  if (!accepted) return qortransport::TransportError_kSuccess;
  SessionClosedListener listener;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mDead) listener = mSessionClosedListener;
  }
  if (listener) {
    try {
      listener(session);
    } catch (...) {
      // Swallowed as a throwing start listener's is: the session is gone either way.
    }
  }
  return qortransport::TransportError_kSuccess;
}

// Disposal of what cannot be dispatched, so that nothing escapes into the transport's thread:
// - a missing or empty buffer: 4, nothing dispatched, no trace (there is no text to show);
// - text the parser rejects, or JSON that is not an object: the parse-error trace, 4;
// - an exception out of a dispatch function (property extraction of a missing or non-array
//   "params", a non-integer "id" or "xid"): counted as a failed dispatch, so the "Failed call"
//   assertion follows and the result is 0, as for every other call that could not be served.
TransportError RPCServerGremlin::OnRequestReceived(const std::shared_ptr<Session>& session,
                                                   const ByteBuffer& buffer) {
  if (!buffer || buffer->empty()) return LogJSONParseError(buffer, "c");

  const char* label = "c";
  json::JSONDocument document;
  try {
    document = ParseRequest(buffer, label, mMaxMessageNodes);
  } catch (const qorcore::serialization::JSONParseLimitError& e) {
    return LogJSONParseError(buffer, label, &e);
  } catch (...) {
    return LogJSONParseError(buffer, label);
  }
  const json::JSONView message = document.Root();
  if (!message.IsObject()) return LogJSONParseError(buffer, label);
  json::JSONView found[std::size(kCallKeys)];
  message.FindEach(kCallKeys, std::size(kCallKeys), found);
  const CallViews views{found[kCallId], found[kCallMethod], found[kCallParams], found[kCallXid]};

  bool success = false;
  bool notification = false;
  CallOutcomeScope outcome;
  const StrictConversionScope conversions(mStrictConversions);
  const bool dead = IsDead();
  if (dead) outcome.NoteWhat("sent a call while this server was being destroyed");
  if (!dead) {
    static const JSONValue kInViews;
    const CallParts call{kInViews, kInViews, kInViews, kInViews, true, &views};
    try {
      switch (ClassifyServerMessage(views.id.Exists(), views.xid.Exists())) {
        case ServerMessageKind::kRequest: {
          const std::shared_ptr<UnansweredRequests> unanswered = GetUnanswered(session);
          success =
              DispatchRequest(session, mName, Identity(), buffer, call, unanswered ? unanswered->Enter() : nullptr);
          break;
        }
        case ServerMessageKind::kRequestEx:
          success = DispatchRequestEx(session, GetPusher(session), mName, Identity(), buffer, call);
          break;
        case ServerMessageKind::kNotification:
          notification = true;
          success = DispatchNotification(session, mName, Identity(), buffer, call);
          break;
      }
    } catch (...) {
      success = false;
    }
  }
  if (!success) {
    UTF8String text = "Failed call, server: ";
    text += qorcore::string::UTF16to8(mName);
    text += ", method: ";
    try {
      text += qorcore::serialization::ExtractFoundProperty<UTF8String>(views.method.ToTree(), "method");
    } catch (...) {
      // A string read never fails by contract; should one, the report goes out without the name.
    }
    // The default handler writes one plain line for the call: the peer's mistake, not ours.
    const std::string plain = PlainCallLine("RPCServer", mName, session, buffer, outcome, notification);
    qorcore::debug::ReportAssertPlainly(kSource, __LINE__, "qormarshal::RPCServerGremlin::OnRequestReceived",
                                        "success", text.c_str(), plain.c_str());
  }
  return qortransport::TransportError_kSuccess;
}

TransportError RPCServerGremlin::StaticOnRequestReceived(const std::weak_ptr<RPCServerGremlin>& weak,
                                                         const std::shared_ptr<Session>& session,
                                                         const ByteBuffer& buffer) {
  std::shared_ptr<RPCServerGremlin> self = weak.lock();
  if (!self) return qortransport::TransportError_kEndpointGone;
  return self->OnRequestReceived(session, buffer);
}

TransportError RPCServerGremlin::StaticOnSessionStart(const std::weak_ptr<RPCServerGremlin>& weak,
                                                      const std::shared_ptr<Session>& session) {
  std::shared_ptr<RPCServerGremlin> self = weak.lock();
  if (!self) return qortransport::TransportError_kEndpointGone;
  return self->OnSessionStart(session);
}

TransportError RPCServerGremlin::StaticOnSessionClose(const std::weak_ptr<RPCServerGremlin>& weak,
                                                      const std::shared_ptr<Session>& session) {
  std::shared_ptr<RPCServerGremlin> self = weak.lock();
  if (!self) return qortransport::TransportError_kEndpointGone;
  return self->OnSessionClose(session);
}

// ---------------------------------------------------------------------------------------------
// RPCServer

RPCServer::RPCServer(const std::shared_ptr<qortransport::Server>& server, const qorcore::UTF16String& name)
    : mServer(server), mName(name) {
  mGremlin = std::make_shared<RPCServerGremlin>(server, name);
  if (!mServer) return;
  std::weak_ptr<RPCServerGremlin> weak = mGremlin;
  // Each callback keeps its own copies of the session and buffer pointers for the call.
  mSessionStartedToken = mServer->RegisterSessionStartedCallback([weak](const std::shared_ptr<Session>& s) {
    std::shared_ptr<Session> session = s;
    return RPCServerGremlin::StaticOnSessionStart(weak, session);
  });
  mSessionClosedToken = mServer->RegisterSessionClosedCallback([weak](const std::shared_ptr<Session>& s) {
    std::shared_ptr<Session> session = s;
    return RPCServerGremlin::StaticOnSessionClose(weak, session);
  });
  // Every message of every session locks a weak reference to the gremlin, on every I/O thread at
  // once: each thread's goes through a holder of its own (one weak_ptr for all would have them
  // write one cache line).
  mMessageReceivedToken = mServer->RegisterMessageReceivedCallback(
      [weak = detail::SpreadWeak<RPCServerGremlin>(mGremlin, mGremlinHolders)](const std::shared_ptr<Session>& s,
                                                                               const ByteBuffer& b) {
        std::shared_ptr<Session> session = s;
        ByteBuffer buffer = b;
        return RPCServerGremlin::StaticOnRequestReceived(weak.Weak(), session, buffer);
      });
}

RPCServer::~RPCServer() {
  // Dead before the first callback goes: between unregistering the start callback and the message
  // callback, a session the transport starts would otherwise be served without the start listener.
  if (mGremlin) mGremlin->MarkDead();
  if (mServer) {
    mServer->UnregisterCallback(mSessionStartedToken);
    mServer->UnregisterCallback(mSessionClosedToken);
    mServer->UnregisterCallback(mMessageReceivedToken);
    mServer.reset();
  }
  if (mGremlin) {
    mGremlin->MarkDead();
    mGremlinHolders.clear();
    mGremlin.reset();  // destroyed now, or when the last running callback lets go
  }
  mName.clear();
}

std::shared_ptr<Pusher> RPCServer::GetPusher(const std::shared_ptr<Session>& session) {
  if (!mGremlin) return {};
  return mGremlin->GetPusher(session);
}

void RPCServer::SetSessionStartListener(const SessionStartListener& listener) {
  if (mGremlin) mGremlin->SetSessionStartListener(listener);
}

void RPCServer::SetSessionClosedListener(const SessionClosedListener& listener) {
  if (mGremlin) mGremlin->SetSessionClosedListener(listener);
}

std::vector<std::shared_ptr<Session>> RPCServer::GetSessions() const {
  if (!mGremlin) return {};
  return mGremlin->GetSessions();
}

std::size_t RPCServer::PushToAll(JSONValue notification) {
  if (!mGremlin) return 0;
  return mGremlin->PushToAll(std::move(notification));
}

bool RPCServer::Drain(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  if (!mGremlin || !mServer) return true;
  SetHealthStatus(HealthStatus_kDraining);
  mServer->StopAccepting();
  const long long graceMs = std::max(0LL, qorcore::debug::GetIntegerSetting("QorMarshalDrainGraceMs", 200));
  const auto grace = std::chrono::milliseconds(graceMs);
  const auto until = Clock::now() + timeout;
  // A session's idle clock starts at its push and restarts whenever it is seen with a request
  // unanswered; one accepted before the listener closed gets the push when first seen.
  std::map<const Session*, Clock::time_point> idleSince;
  for (;;) {
    const auto now = Clock::now();
    const std::vector<std::shared_ptr<Session>> sessions = mGremlin->GetSessions();
    if (sessions.empty()) return true;
    std::map<const Session*, Clock::time_point> seen;
    for (const std::shared_ptr<Session>& session : sessions) {
      const auto it = idleSince.find(session.get());
      if (it == idleSince.end()) {
        json::grammar::object push;
        push[UTF8String("method")] = json::MakeJSONValue(UTF8String(kDrainPushMethod));
        push[UTF8String("params")] = json::MakeJSONValue(json::grammar::array());
        if (const std::shared_ptr<Pusher> pusher = GetPusher(session)) {
          pusher->SendPushNotification(json::MakeJSONValue(std::move(push)));
        }
        seen[session.get()] = now;
        continue;
      }
      Clock::time_point since = it->second;
      const std::shared_ptr<UnansweredRequests> unanswered = mGremlin->GetUnanswered(session);
      if (unanswered && unanswered->Count() > 0) since = now;
      if (now >= until || now - since >= grace) session->Close();
      seen[session.get()] = since;
    }
    idleSince = std::move(seen);
    if (now >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<long long>(graceMs / 4, 5, 50)));
  }
  // Closed at the timeout: their closed callbacks take a moment.
  const auto settle = Clock::now() + std::chrono::seconds(1);
  while (!mGremlin->GetSessions().empty() && Clock::now() < settle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace qormarshal
