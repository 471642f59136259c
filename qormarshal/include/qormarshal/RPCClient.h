// The client endpoint over one transport session: notifications, requests answered once, and
// extended requests answered any number of times until the caller completes them; pushes from the
// server are dispatched through the process-wide MessageRegistrar.
//
// Threads: any thread may send, cancel and complete. Result and error callbacks of responses, and
// push handlers, run on the transport thread that delivered the message; the -10001 callbacks of a
// termination run on the thread that terminates (transport thread on session close, executor
// thread for ClearRequest, the destroying thread). No lock of the client is held while a callback
// runs, so callbacks may send, cancel or complete on the same client.
//
// Deadlines: one library thread, shared by every client of the process, notices passed deadlines
// and runs no callback itself. The -10005 callbacks run on the transport's executor; for a client
// without one (no session, or a session whose transporter has no executor) on a pool of four
// library threads shared by such clients. A client's passed deadlines are failed in one pass at a
// time, in deadline order: a callback that blocks delays its own client's later deadlines, and on
// the pool those of other clients only while four clients are each inside a -10005 callback at once
// (on a transport's executor, whatever else that executor runs). The library's threads start when
// first needed and run until the process ends; in a fork()ed child, which has none of them, they
// start anew at the first deadline asked for there (clients the child inherited are the parent's:
// use clients made in the child).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "qorcore/Types.h"
#include "qorcore/serialization/JSON.h"
#include "qorcore/utility/Guid.h"
#include "qormarshal/Export.h"
#include "qormarshal/TypedCalls.h"
#include "qortransport/Transport.h"

namespace qorcore::threads {
class AsyncExecutor;
}

namespace qormarshal {

class RPCClientGremlin;

// The codes a client reports to its own error callbacks; neither is ever sent by a server.
inline constexpr int kConnectionTerminatedCode = -10001;  // "RPC connection terminated"
inline constexpr int kRequestTimedOutCode = -10005;       // "Request timed out"
// "Request not sent: a message of N bytes exceeds QorTransportMaxMessageBytes (M)": the session
// refused a request larger than its limit; the session stays open. A qormarshal server whose
// response is too large answers with the same code, "Response not sent: ...".
inline constexpr int kMessageTooLargeCode = -10009;

// When a request gives up waiting; time_point::max() is none.
using RequestDeadline = std::chrono::steady_clock::time_point;

using ResultCallback = std::function<void(const qorcore::serialization::JSONValue& result, std::int64_t id)>;
using ErrorCallback = std::function<void(int code, const qorcore::UTF16String& message, std::int64_t id)>;
using ResultExCallback = std::function<void(std::int64_t xid, const qorcore::serialization::JSONValue& result)>;
using ErrorExCallback = std::function<void(std::int64_t xid, int code, const qorcore::UTF16String& message)>;

// One request waiting for its response. Either callback may be empty.
struct PendingRequest {
  ResultCallback onResult;
  ErrorCallback onError;
  std::int64_t initialRequestID = 0;  // the request this one was sent for; 0 when not nested
};

// One extended request, pending until the caller completes or cancels it.
struct PendingRequestEx {
  ResultExCallback onResult;
  ErrorExCallback onError;
  std::int64_t initialRequestID = 0;
};

// Typed calls (Call, Notify, Stream, On) come from TypedCalls; see qormarshal/Typed.h.
class QORMARSHAL_EXPORT RPCClient : public TypedCalls<RPCClient> {
 public:
  // An empty session makes a client that sends nothing; its requests fail with -10001 when it is
  // destroyed.
  RPCClient(const std::shared_ptr<qortransport::Session>& session, const qorcore::UTF16String& name);
  // Unregisters both callbacks, then fails every pending request with -10001 (before returning,
  // in ascending id order) and drops the extended requests without a call (their callbacks are
  // destroyed before it returns). A ClearRequest already failing requests on the executor, or a
  // pass failing passed deadlines with -10005, is waited for while it is in a callback (unless
  // this runs inside that callback); what such a pass has not reached yet is failed here with
  // -10001 (extended requests: dropped). No callback of the client runs after it returns.
  ~RPCClient();
  RPCClient(const RPCClient&) = delete;
  RPCClient& operator=(const RPCClient&) = delete;

  std::int64_t GetID() const { return reinterpret_cast<std::int64_t>(this); }
  const qorcore::UTF16String& GetName() const { return mName; }
  std::shared_ptr<qortransport::Session> GetSession() const { return mSession; }
  std::shared_ptr<qortransport::Transporter> GetTransporter() const { return mTransporter; }

  // The call object ({"method", "params"}) goes out unchanged and leaves no state behind.
  void SendNotification(const qorcore::serialization::JSONValue& call);
  // Writes the new id into the caller's call object as "id" ("xid" for SendRequestEx), stores the
  // callbacks, then sends: a callback may therefore run before the id is returned. Returns the id,
  // or 0 when the transport did not take the message (the entry stays pending all the same). A
  // message larger than the session takes (QorTransportMaxMessageBytes) is the exception: that
  // request fails once with kMessageTooLargeCode, never inside this call (on the transport's
  // executor; without one, before this returns), and the connection stays usable.
  // initialRequestID names the request this one is sent on behalf of (0: none).
  std::int64_t SendRequest(const qorcore::serialization::JSONValue& call, const ResultCallback& onResult,
                           const ErrorCallback& onError, std::int64_t initialRequestID = 0);
  std::int64_t SendRequestEx(const qorcore::serialization::JSONValue& call, const ResultExCallback& onResult,
                             const ErrorExCallback& onError, std::int64_t initialRequestID = 0);

  // Deadlines. When one passes before the request is answered, cancelled or completed, the entry
  // is removed and onError runs once with kRequestTimedOutCode ("Request timed out"), never inside
  // the send (on which thread: "Deadlines" at the top); a response that arrives later is dropped
  // with a trace line. A timeout of zero or less, or RequestDeadline::max(), sends without a
  // deadline (the client's default included).
  // The forms above, without a deadline, use the client's default for SendRequest (the setting
  // QorMarshalDefaultDeadlineMs, read when the client is created; 0: none) and none for
  // SendRequestEx: an extended request lives until it is completed, so it ends at a deadline only
  // when given one, and then whatever it has received by then.
  std::int64_t SendRequest(const qorcore::serialization::JSONValue& call, const ResultCallback& onResult,
                           const ErrorCallback& onError, std::chrono::milliseconds timeout,
                           std::int64_t initialRequestID = 0);
  std::int64_t SendRequest(const qorcore::serialization::JSONValue& call, const ResultCallback& onResult,
                           const ErrorCallback& onError, RequestDeadline deadline, std::int64_t initialRequestID = 0);
  std::int64_t SendRequestEx(const qorcore::serialization::JSONValue& call, const ResultExCallback& onResult,
                             const ErrorExCallback& onError, std::chrono::milliseconds timeout,
                             std::int64_t initialRequestID = 0);
  std::int64_t SendRequestEx(const qorcore::serialization::JSONValue& call, const ResultExCallback& onResult,
                             const ErrorExCallback& onError, RequestDeadline deadline,
                             std::int64_t initialRequestID = 0);
  // The typed calls' way in (qormarshal/Typed.h): SendRequest without a call object. write(context,
  // id, text) appends the whole call's text ({"id":id,"method":...,"params":[...]}) once the id is
  // known, on this thread, before the send; the callbacks are taken over rather than copied.
  // deadline: RequestDeadline::max() for none (the client's default does not apply).
  using CallTextWriter = void (*)(const void* context, std::int64_t id, qorcore::UTF8String& text);
  std::int64_t SendRequestText(CallTextWriter write, const void* context, ResultCallback&& onResult,
                               ErrorCallback&& onError, RequestDeadline deadline, std::int64_t initialRequestID = 0);

  // The timeout a SendRequest without a deadline of its own gets from now on; zero or less: none.
  void SetDefaultTimeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds GetDefaultTimeout() const;
  // True when the id was pending here (its callbacks will never run). When it is not pending and
  // cancelNested is set, cancels instead every request of the process recorded as nested under it.
  bool CancelRequest(std::int64_t id, bool cancelNested);
  bool CancelRequestEx(std::int64_t xid, bool cancelNested);
  // The caller expects no more responses; true when the extended request was still pending.
  bool CompleteRequestEx(std::int64_t xid);
  // Fails every pending request with -10001, asynchronously on the transport's executor. Without
  // an executor the requests are failed on the calling thread.
  void ClearRequest();

 private:
  std::shared_ptr<RPCClientGremlin> mGremlin;
  std::shared_ptr<qortransport::Session> mSession;
  std::shared_ptr<qortransport::Transporter> mTransporter;
  qorcore::UTF16String mName;
  qorcore::utility::Guid mMessageToken;
  qorcore::utility::Guid mClosedToken;
  std::shared_ptr<qorcore::threads::AsyncExecutor> mExecutor;
};

// The initial request recorded for a nested request id, or 0 when the id has none. Only one level
// is looked up.
QORMARSHAL_EXPORT std::int64_t GetInitialRequestID(std::int64_t id);

}  // namespace qormarshal
