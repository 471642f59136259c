// Library-internal routing of messages: sending one message text, classifying parsed messages,
// and dispatching calls and responses. Exported only so that the tests can reach them.
#pragma once
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qorcore/Types.h"
#include "qorcore/serialization/JSON.h"
#include "qorcore/serialization/JSONView.h"
#include "qormarshal/Export.h"
#include "qortransport/Transport.h"

namespace qormarshal {

class Pusher;
class Responder;
class RequestSlot;

// Puts text + NUL on the session without copying; false when empty session or refused send
// (after ReportSendFailure).
QORMARSHAL_EXPORT bool SendMessageText(const std::shared_ptr<qortransport::Session>& session,
                                       qorcore::UTF8String text);
// The block SendMessageText sends (text + NUL in one allocation), for one text sent on several
// sessions; the transports only read it.
std::shared_ptr<qorcore::allocator::RecycledMemory> MakeMessageBlock(qorcore::UTF8String text);
// Sends a block of MakeMessageBlock: the transport's answer (TransportError_kDisconnected for an
// empty session); a refused send is reported with ReportSendFailure.
qortransport::TransportError SendMessageBlock(const std::shared_ptr<qortransport::Session>& session,
                                              const std::shared_ptr<qorcore::allocator::RecycledMemory>& block);
// One outgoing message's text, written into Text() (empty at first; a string the thread reuses,
// so writing it rarely allocates), then sent with Send: a text of up to a few hundred bytes is
// copied into its block (one allocation for the message), a larger one moves into it. Send
// leaves Text() empty. Lives on one thread, within one function.
struct OutgoingScratch;
class QORMARSHAL_EXPORT OutgoingText {
 public:
  OutgoingText();
  ~OutgoingText();
  OutgoingText(const OutgoingText&) = delete;
  OutgoingText& operator=(const OutgoingText&) = delete;

  qorcore::UTF8String& Text() { return *mText; }
  // The block of the text written so far, which leaves Text() empty.
  std::shared_ptr<qorcore::allocator::RecycledMemory> TakeBlock();
  // SendMessageBlock of TakeBlock(); TransportError_kDisconnected without a session.
  qortransport::TransportError Send(const std::shared_ptr<qortransport::Session>& session);

 private:
  OutgoingScratch* mScratch = nullptr;  // the thread's string, when this holds it
  qorcore::UTF8String* mText;
  qorcore::UTF8String mOwn;  // used when the thread's string is taken already
};
// SendMessageText with the transport's answer, for a sender that tells the causes apart.
qortransport::TransportError TrySendMessageText(const std::shared_ptr<qortransport::Session>& session,
                                                qorcore::UTF8String text);
// The checks of a push notification (reported, never stopping it), then "push": true added to
// the caller's object; false for an empty pointer. function names the caller in the reports.
bool MarkPushNotification(const qorcore::serialization::JSONValue& notification, const char* function);

enum class ServerMessageKind { kRequest, kRequestEx, kNotification };
enum class ClientMessageKind { kResponse, kResponseEx, kPush, kIllegal };
// Only the presence of keys decides: "id", then "xid", then (client) "push". The receiving
// endpoints, which find the keys as they parse, give their presence; the tree forms look them up.
ServerMessageKind ClassifyServerMessage(bool hasId, bool hasXid);
ClientMessageKind ClassifyClientMessage(bool hasId, bool hasXid, bool hasPush);
QORMARSHAL_EXPORT ServerMessageKind ClassifyServerMessage(const qorcore::serialization::JSONValue& message);
QORMARSHAL_EXPORT ClientMessageKind ClassifyClientMessage(const qorcore::serialization::JSONValue& message);

// While it lives, message (parsed by the caller from the wire, held by nothing else, and read
// by nobody after its dispatch on this thread) lends the strings of its params to the typed
// handlers, which move them into their parameters instead of copying (see MovableText).
class QORMARSHAL_EXPORT OwnedMessageScope {
 public:
  explicit OwnedMessageScope(const qorcore::serialization::JSONValue& message);
  ~OwnedMessageScope();
  OwnedMessageScope(const OwnedMessageScope&) = delete;
  OwnedMessageScope& operator=(const OwnedMessageScope&) = delete;

 private:
  const std::any* mPrevious;
};

// While it lives, the typed handlers called on this thread convert their arguments strictly, or
// not (see ConvertsStrictly in FunctionHandlers.h). Endpoints make one around each dispatch with
// their QorMarshalStrictConversions, read when they are created (ReadStrictConversionsSetting).
class QORMARSHAL_EXPORT StrictConversionScope {
 public:
  explicit StrictConversionScope(bool strict);
  ~StrictConversionScope();
  StrictConversionScope(const StrictConversionScope&) = delete;
  StrictConversionScope& operator=(const StrictConversionScope&) = delete;

 private:
  bool mPrevious;
};
// QorMarshalStrictConversions: any value but 0 turns strict conversions on (default 0, off).
bool ReadStrictConversionsSetting();

// What became of the call dispatched on this thread while one lives (the innermost), for the one
// plain line that the default assertion handler writes about a call that failed, in place of the
// reports the dispatch and the endpoint make about it (those reach an installed handler as they
// are). Endpoints make one around each dispatch, and after a failed one report with
// ReportAssertPlainly and PlainCallLine.
class QORMARSHAL_EXPORT CallOutcomeScope {
 public:
  CallOutcomeScope();
  ~CallOutcomeScope();
  CallOutcomeScope(const CallOutcomeScope&) = delete;
  CallOutcomeScope& operator=(const CallOutcomeScope&) = delete;

  // The innermost scope of this thread, or null.
  static CallOutcomeScope* Current();
  // What the peer's call did, said once: the first one noted stays ("called add with 1
  // parameter, where it takes 2").
  void NoteWhat(std::string what);
  // The error the call was answered with; id 0 for any call (a notification has none).
  void NoteAnswer(std::int64_t id, int code, const qorcore::UTF8String& message);
  void NoteCall(std::int64_t id) { mId = id; }

  const std::string& What() const { return mWhat; }
  int Code() const { return mCode; }
  const std::string& Answer() const { return mAnswer; }

 private:
  CallOutcomeScope* mPrevious;
  std::int64_t mId = 0;
  std::string mWhat;
  int mCode = 0;  // 0: not answered with an error
  std::string mAnswer;
};

// "<endpoint> <name>: session <id> (<spec>) <what>; answered with error <code> "<message>". It
// sent: <the first 200 bytes of its text>"; in place of the answer "nothing was answered" (a
// notification: "a notification, so nothing is answered").
std::string PlainCallLine(const char* endpoint, const qorcore::UTF16String& name,
                          const std::shared_ptr<qortransport::Session>& session, const qorcore::ByteBuffer& buffer,
                          const CallOutcomeScope& outcome, bool notification);

// Each returns true only when the handler was called and returned normally; on false the
// caller raises its own report. Exceptions of handlers are caught inside.
//
// REQUIRES of callers: catch std::exception around the call. Property extraction throws, before
// the lookup, the log entry and any reply, for a missing or non-array "params"
// (std::runtime_error / std::bad_any_cast) or a non-integer "id" / "xid" (std::bad_any_cast);
// no handler has run then and nothing has been sent.
//
// After MessageRegistrar::TerminateInstance every call is handled as one for an unknown method
// (a request still gets -10002 "Unknown request"), after a report of the misuse.
// slot, when given, counts the request against its session's limit of unanswered requests until
// its Responder answers or its last copy goes.
QORMARSHAL_EXPORT bool DispatchRequest(const std::shared_ptr<qortransport::Session>& session,
                                       const qorcore::UTF16String& endpointName, std::int64_t endpointIdentity,
                                       const qorcore::ByteBuffer& buffer,
                                       const qorcore::serialization::JSONValue& message,
                                       std::shared_ptr<RequestSlot> slot = {});
QORMARSHAL_EXPORT bool DispatchNotification(const std::shared_ptr<qortransport::Session>& session,
                                            const qorcore::UTF16String& endpointName, std::int64_t endpointIdentity,
                                            const qorcore::ByteBuffer& buffer,
                                            const qorcore::serialization::JSONValue& message);
QORMARSHAL_EXPORT bool DispatchRequestEx(const std::shared_ptr<qortransport::Session>& session,
                                         const std::shared_ptr<Pusher>& pusher,
                                         const qorcore::UTF16String& endpointName, std::int64_t endpointIdentity,
                                         const qorcore::ByteBuffer& buffer,
                                         const qorcore::serialization::JSONValue& message);

// The same from the members a dispatch reads (empty where absent), found by the caller. lend: the
// params are held by nothing else and read by nobody after the dispatch, so their strings may be
// moved into the handler's parameters (as under an OwnedMessageScope).
struct CallViews;
struct CallParts {
  const qorcore::serialization::JSONValue& id;
  const qorcore::serialization::JSONValue& method;
  const qorcore::serialization::JSONValue& params;
  const qorcore::serialization::JSONValue& xid;
  bool lend;
  // When set, the members are read from here instead (the JSONValues above are unused): the
  // endpoint's own parse of the call, read in place. Handlers that read their params in place get
  // them so; the others get a tree built for the dispatch alone (lent, as lend says).
  const CallViews* views = nullptr;
};
// The members of a call in the endpoint's parse of it (absent where the call lacks them).
struct CallViews {
  qorcore::serialization::JSONView id;
  qorcore::serialization::JSONView method;
  qorcore::serialization::JSONView params;
  qorcore::serialization::JSONView xid;
};
bool DispatchRequest(const std::shared_ptr<qortransport::Session>& session, const qorcore::UTF16String& endpointName,
                     std::int64_t endpointIdentity, const qorcore::ByteBuffer& buffer, const CallParts& call,
                     std::shared_ptr<RequestSlot> slot);
bool DispatchNotification(const std::shared_ptr<qortransport::Session>& session,
                          const qorcore::UTF16String& endpointName, std::int64_t endpointIdentity,
                          const qorcore::ByteBuffer& buffer, const CallParts& call);
bool DispatchRequestEx(const std::shared_ptr<qortransport::Session>& session, const std::shared_ptr<Pusher>& pusher,
                       const qorcore::UTF16String& endpointName, std::int64_t endpointIdentity,
                       const qorcore::ByteBuffer& buffer, const CallParts& call);

// A Responder whose shared answer state holds slot (may be empty), released when the request is
// answered or when the last copy goes unanswered.
Responder MakeCountedResponder(const std::shared_ptr<qortransport::Session>& session, std::int64_t requestId,
                               const qorcore::UTF16String& endpointName, std::int64_t endpointIdentity,
                               const qorcore::ByteBuffer& requestBuffer, std::shared_ptr<RequestSlot> slot);

}  // namespace qormarshal
