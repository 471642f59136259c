// Routing of one parsed call to its handler. Each dispatch reads its keys, finds the handler
// (one map lookup under the registry's lock, released before any handler code runs), logs the
// call, checks kind and parameter count and calls the handler on the calling thread. Failures
// become assertion reports and, for a request only, an error reply.
#include "DispatchMessage.h"

#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "RPCLogger.h"
#include "Utils.h"
#include "qorcore/debug/Assert.h"
#include "qorcore/debug/DebugDatabase.h"
#include "qorcore/serialization/JSONConvert.h"
#include "qorcore/string/StringConversion.h"
#include "qormarshal/FunctionHandlers.h"
#include "qormarshal/MessageHandlerBase.h"
#include "qormarshal/MessageRegistrar.h"
#include "qormarshal/Pusher.h"
#include "qormarshal/Responder.h"

namespace qormarshal {
namespace {

namespace json = qorcore::serialization;
using qorcore::UTF8String;

constexpr const char* kSource = "qormarshal/src/DispatchMessage";

// The message an OwnedMessageScope lends on this thread, and the params of it whose handler is
// running.
thread_local const std::any* tOwnedMessage __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local const json::grammar::array* tLentParams __attribute__((tls_model("initial-exec"))) = nullptr;

// Around a handler's call: its params are lent when they belong to the lent message.
class LentParams {
 public:
  LentParams(bool lend, const json::grammar::array& params) : mPrevious(tLentParams) {
    tLentParams = lend ? &params : nullptr;
  }
  ~LentParams() { tLentParams = mPrevious; }
  LentParams(const LentParams&) = delete;
  LentParams& operator=(const LentParams&) = delete;

 private:
  const json::grammar::array* mPrevious;
};
constexpr const char* kRequestFunction = "qormarshal::DispatchRequest";
constexpr const char* kNotificationFunction = "qormarshal::DispatchNotification";
constexpr const char* kRequestExFunction = "qormarshal::DispatchRequestEx";

constexpr int kHandlerExceptionCode = -10000;
constexpr int kUnknownRequestCode = -10002;
constexpr int kParameterCountCode = -10003;

// The properties a call is read by, found in one pass over its object; empty where absent. The
// pass costs at most one step per key, as the parse that built the object did. A message that holds no
// object has no keys: reads then report the missing key exactly as for an object without it.
struct CallKeys {
  explicit CallKeys(const json::JSONValue& message) {
    const auto* object = message ? std::any_cast<json::grammar::object>(message.get()) : nullptr;
    if (!object) return;
    for (const auto& [key, value] : *object) {
      const std::string_view name(key);
      if (name == "id") {
        id = &value;
      } else if (name == "xid") {
        xid = &value;
      } else if (name == "method") {
        method = &value;
      } else if (name == "params") {
        params = &value;
      } else if (name > "xid") {
        break;  // keys are in byte order: none of the wanted ones follows
      }
    }
  }

  // Its params are lent when message is the one an OwnedMessageScope lends.
  CallParts Parts(const json::JSONValue& message) const {
    return CallParts{Or(id), Or(method), Or(params), Or(xid), message && message.get() == tOwnedMessage};
  }

  static const json::JSONValue& Or(const json::JSONValue* found) {
    static const json::JSONValue kAbsent;
    return found ? *found : kAbsent;
  }

  const json::JSONValue* id = nullptr;
  const json::JSONValue* xid = nullptr;
  const json::JSONValue* method = nullptr;
  const json::JSONValue* params = nullptr;
};

// "method" read in place when it is held as a UTF8String (the parser's form) or is a string of
// the parsed message, else by property extraction of its tree, which reports a missing key and
// reads the empty name. The message outlives it.
class MethodName {
 public:
  explicit MethodName(const CallParts& call) {
    if (call.views) {
      if (call.views->method.GetString(mText)) return;
      mFallback = json::ExtractFoundProperty<UTF8String>(call.views->method.ToTree(), "method");
    } else {
      mName = call.method ? std::any_cast<UTF8String>(call.method.get()) : nullptr;
      if (!mName) mFallback = json::ExtractFoundProperty<UTF8String>(call.method, "method");
    }
    if (!mName) mName = &mFallback;
    mText = std::string_view(mName->data(), mName->size());
  }
  MethodName(const MethodName&) = delete;
  MethodName& operator=(const MethodName&) = delete;
  std::string_view Text() const { return mText; }
  // Made on first use when read in place: only reports need it.
  const UTF8String& Get() const {
    if (!mName) {
      mFallback.assign(mText.data(), mText.size());
      mName = &mFallback;
    }
    return *mName;
  }

 private:
  std::string_view mText;
  mutable const UTF8String* mName = nullptr;
  mutable UTF8String mFallback;
};

// The handler under method, or null. A terminated registry serves nothing: the call is handled
// as one for an unknown method, after a report of the misuse.
std::shared_ptr<const MessageHandlerBase> FindHandler(std::string_view method, const char* function) {
  const MessageRegistrar* registrar = MessageRegistrar::Instance();
  if (!registrar) {
    const std::string message = "handler registry used after MessageRegistrar::TerminateInstance, for: " +
                                std::string(method.data(), method.size());
    qorcore::debug::ReportAssert(kSource, __LINE__, function, "MessageRegistrar::Instance()", message.c_str());
    return nullptr;
  }
  return registrar->FindView(method);
}

// An identifier read as ExtractFoundProperty<std::int64_t> reads it (the low bits of any integer);
// what is no integer is read through its tree, which throws or reports as for a tree.
std::int64_t ReadIdentifierInPlace(const json::JSONView& value, const char* key) {
  long long signedValue = 0;
  if (value.GetInteger(signedValue)) return signedValue;
  unsigned long long unsignedValue = 0;
  if (value.GetUnsigned(unsignedValue)) return static_cast<std::int64_t>(unsignedValue);
  return json::ExtractFoundProperty<std::int64_t>(value.ToTree(), key);
}

// The common opening of every dispatch, in its order: the identifier (none for a notification,
// which logs as message 0), "method" and "params", the handler lookup, then the log entry.
// Unreadable "id", "xid" or "params" throw out of the constructor, before lookup and log.
// Params read in place go to a handler that reads them so; any other handler gets their tree,
// built after the lookup for this dispatch alone.
class CallOpening {
 public:
  enum class Identifier { kNone, kId, kXid };

  CallOpening(Identifier identifier, const char* function, const std::shared_ptr<qortransport::Session>& session,
              const qorcore::UTF16String& endpointName, std::int64_t endpointIdentity,
              const qorcore::ByteBuffer& buffer, const CallParts& call)
      : mCall(call),
        mId(ReadIdentifier(identifier)),
        mMethod(call),
        mParams(ReadParams(call)),
        mHandler(FindHandler(mMethod.Text(), function)) {
    LogRequest(endpointName, endpointIdentity, session, mId, buffer);
  }
  CallOpening(const CallOpening&) = delete;
  CallOpening& operator=(const CallOpening&) = delete;

  std::int64_t Id() const { return mId; }
  const UTF8String& Method() const { return mMethod.Get(); }
  std::size_t ParamCount() const { return mParams ? mParams->size() : mCall.views->params.Size(); }
  // The params in place, for a handler that reads them so; absent otherwise.
  json::JSONView ParamsInPlace() const {
    return !mParams && mHandler && mHandler->ReadsParamsInPlace() ? mCall.views->params : json::JSONView();
  }
  const json::grammar::array& Params() const {
    if (mParams) return *mParams;
    mBuilt = mCall.views->params.ToTree();
    return std::any_cast<const json::grammar::array&>(*mBuilt);
  }
  const MessageHandlerBase* Handler() const { return mHandler.get(); }

  // Calls the handler through inPlace(params) when it reads them in place, else through
  // tree(params), whose strings are lent when the tree is the dispatch's alone.
  template <class InPlace, class Tree>
  void Call(const InPlace& inPlace, const Tree& tree) const {
    if (const json::JSONView params = ParamsInPlace()) return inPlace(params);
    const json::grammar::array& params = Params();
    const LentParams lent(mCall.views || mCall.lend, params);  // a tree built here is ours alone
    tree(params);
  }

 private:
  std::int64_t ReadIdentifier(Identifier identifier) const {
    switch (identifier) {
      case Identifier::kId:
        return mCall.views ? ReadIdentifierInPlace(mCall.views->id, "id")
                           : json::ExtractFoundProperty<std::int64_t>(mCall.id, "id");
      case Identifier::kXid:
        return mCall.views ? ReadIdentifierInPlace(mCall.views->xid, "xid")
                           : json::ExtractFoundProperty<std::int64_t>(mCall.xid, "xid");
      case Identifier::kNone:
        break;
    }
    return 0;
  }
  // The tree's array, or null when read in place; what is no array throws (and reports) as
  // property extraction of its tree does.
  static const json::grammar::array* ReadParams(const CallParts& call) {
    if (!call.views) return &json::ExtractFoundProperty<json::grammar::array>(call.params, "params");
    if (!call.views->params.IsArray()) json::ExtractFoundProperty<json::grammar::array>(call.views->params.ToTree(), "params");
    return nullptr;
  }

  // In reading order: each member is initialised from those above it.
  const CallParts& mCall;
  const std::int64_t mId;
  const MethodName mMethod;
  const json::grammar::array* const mParams;
  const std::shared_ptr<const MessageHandlerBase> mHandler;  // kept for the whole dispatch
  mutable json::JSONValue mBuilt;                            // the params' tree when built here
};

// "Expected N parameters, got M" + separator + method; the request's separator is " , for: ",
// the others' ", for: ".
UTF8String CountMessage(std::uint32_t expected, std::size_t got, const char* separator, const UTF8String& method) {
  UTF8String text = "Expected ";
  text += std::to_string(expected).c_str();
  text += " parameters, got ";
  text += std::to_string(got).c_str();
  text += separator;
  text += method;
  return text;
}

thread_local CallOutcomeScope* tOutcome __attribute__((tls_model("initial-exec"))) = nullptr;

// A report of the dispatch: quiet under the default handler while an endpoint's outcome scope
// turns the call's failure into one plain line (what noted here goes into it).
void Report(int line, const char* function, const char* condition, const UTF8String& message,
            std::string what = {}) {
  if (CallOutcomeScope* outcome = tOutcome) {
    if (!what.empty()) outcome->NoteWhat(std::move(what));
    qorcore::debug::ReportAssertPlainly(kSource, line, function, condition, message.c_str(), "");
    return;
  }
  qorcore::debug::ReportAssert(kSource, line, function, condition, message.c_str());
}

// What the plain line says of a call that did not reach a handler, or whose handler failed.
void NoteWhat(std::string what) {
  if (CallOutcomeScope* outcome = tOutcome) outcome->NoteWhat(std::move(what));
}

std::string Text(const UTF8String& text) { return std::string(text.data(), text.size()); }

std::string Parameters(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " parameter" : " parameters");
}

UTF8String Joined(const char* prefix, const UTF8String& method) {
  UTF8String text(prefix);
  text += method;
  return text;
}

UTF8String Quoted(const char* prefix, const char* what) {
  UTF8String text(prefix);
  text += what ? what : "";
  text += "'";
  return text;
}

}  // namespace

OwnedMessageScope::OwnedMessageScope(const json::JSONValue& message) : mPrevious(tOwnedMessage) {
  tOwnedMessage = message.use_count() == 1 ? message.get() : nullptr;
}

OwnedMessageScope::~OwnedMessageScope() { tOwnedMessage = mPrevious; }

thread_local bool tStrictConversions __attribute__((tls_model("initial-exec"))) = false;

StrictConversionScope::StrictConversionScope(bool strict) : mPrevious(tStrictConversions) {
  tStrictConversions = strict;
}

StrictConversionScope::~StrictConversionScope() { tStrictConversions = mPrevious; }

bool ReadStrictConversionsSetting() {
  return qorcore::debug::GetIntegerSetting("QorMarshalStrictConversions", 0) != 0;
}

namespace detail {

bool StrictConversions() { return tStrictConversions; }

UTF8String* MovableText(const json::grammar::array& params, std::size_t index) {
  if (&params != tLentParams || index >= params.size()) return nullptr;
  const json::JSONValue& element = params[index];
  // A node shared with anyone (also a second reference inside the same tree) keeps its text.
  if (!element || element.use_count() != 1) return nullptr;
  return std::any_cast<UTF8String>(element.get());
}

}  // namespace detail

bool DispatchRequest(const std::shared_ptr<qortransport::Session>& session, const qorcore::UTF16String& endpointName,
                     std::int64_t endpointIdentity, const qorcore::ByteBuffer& buffer,
                     const CallParts& parts, std::shared_ptr<RequestSlot> slot) {
  const CallOpening call(CallOpening::Identifier::kId, kRequestFunction, session, endpointName, endpointIdentity,
                         buffer, parts);
  const MessageHandlerBase* const handler = call.Handler();

  if (CallOutcomeScope* outcome = tOutcome) outcome->NoteCall(call.Id());
  Responder responder =
      MakeCountedResponder(session, call.Id(), endpointName, endpointIdentity, buffer, std::move(slot));
  const bool isNotification = handler && handler->IsNotification();
  if (isNotification) {
    Report(__LINE__, kRequestFunction, "!handler || !handler->IsNotification()",
           Joined("remote peer called local method as a Request, when the method is actually a Notification: ",
                  call.Method()),
           "called " + Text(call.Method()) + " as a request, but it is a notification");
  }
  if (!handler) {
    NoteWhat("called " + Text(call.Method()) + ", which is not a method here");
    responder.SendError(kUnknownRequestCode, "Unknown request");
    return false;
  }
  if (isNotification) {
    responder.SendError(kUnknownRequestCode, "Handler exists but does not provide a response.");
    return false;
  }
  const std::uint32_t expected = handler->GetParameterCount();
  if (expected != call.ParamCount()) {
    const UTF8String text = CountMessage(expected, call.ParamCount(), " , for: ", call.Method());
    Report(__LINE__, kRequestFunction, "false", text,
           "called " + Text(call.Method()) + " with " + Parameters(call.ParamCount()) + ", where it takes " +
               std::to_string(expected));
    responder.SendError(kParameterCountCode, text);
    return false;
  }
  // The handler may answer, keep a copy of the Responder to answer later, or neither (then the
  // Responder reports the unanswered request as it goes). Errors are sent only while unanswered.
  try {
    call.Call([&](const json::JSONView& params) { handler->HandleRequestView(responder, params); },
              [&](const json::grammar::array& params) { handler->HandleRequest(responder, params); });
    return true;
  } catch (const std::bad_any_cast& e) {
    // A typed handler has answered -10004 for an argument it could not convert, then rethrown.
    Report(__LINE__, kRequestFunction, "false",
           Joined("Caught a boost any_cast exception. Please check if the server's marshalling code matches the "
                  "client, for:",
                  call.Method()),
           responder.DidSendResponse() ? "called " + Text(call.Method()) + " with an argument of the wrong type"
                                       : "called " + Text(call.Method()) + ", whose handler failed to convert a value");
    if (!responder.DidSendResponse()) {
      responder.SendError(kHandlerExceptionCode, Quoted("Got std::bad_any_cast exception '", e.what()));
    }
  } catch (const std::exception& e) {
    Report(__LINE__, kRequestFunction, "false", Joined("Caught a std::exception, for:", call.Method()),
           "called " + Text(call.Method()) + ", whose handler threw an exception ('" + e.what() + "')");
    if (!responder.DidSendResponse()) {
      responder.SendError(kHandlerExceptionCode, Quoted("Got std::exception '", e.what()));
    }
  } catch (...) {
    Report(__LINE__, kRequestFunction, "false", UTF8String(),
           "called " + Text(call.Method()) + ", whose handler threw an exception");
    if (!responder.DidSendResponse()) responder.SendError(kHandlerExceptionCode, "Got unknown exception");
  }
  return false;
}

bool DispatchNotification(const std::shared_ptr<qortransport::Session>& session,
                          const qorcore::UTF16String& endpointName, std::int64_t endpointIdentity,
                          const qorcore::ByteBuffer& buffer, const CallParts& parts) {
  const CallOpening call(CallOpening::Identifier::kNone, kNotificationFunction, session, endpointName, endpointIdentity,
                         buffer, parts);
  const MessageHandlerBase* const handler = call.Handler();

  // Nothing is ever answered; a missing handler is the caller's to report.
  try {
    const bool isNotification = handler && handler->IsNotification();
    if (!handler) NoteWhat("sent the notification " + Text(call.Method()) + ", which is not a method here");
    if (handler && !isNotification) {
      Report(__LINE__, kNotificationFunction, "!handler || handler->IsNotification()",
             Joined("remote peer called local method as a Notification, when the method is actually a Request, for: ",
                    call.Method()),
             "sent " + Text(call.Method()) + " as a notification, but it is a request");
    }
    if (isNotification) {
      const std::uint32_t expected = handler->GetParameterCount();
      if (expected == call.ParamCount()) {
        call.Call([&](const json::JSONView& params) { handler->HandleNotificationView(session, params); },
                  [&](const json::grammar::array& params) { handler->HandleNotification(session, params); });
        return true;
      }
      Report(__LINE__, kNotificationFunction, "false", CountMessage(expected, call.ParamCount(), ", for: ", call.Method()),
             "sent the notification " + Text(call.Method()) + " with " + Parameters(call.ParamCount()) + ", where it takes " +
                 std::to_string(expected));
    }
  } catch (const std::bad_any_cast&) {
    Report(__LINE__, kNotificationFunction, "false",
           Joined("Caught a boost any_cast exception. Please check if the server's marshalling code matches the "
                  "client, for: ",
                  call.Method()),
           "sent the notification " + Text(call.Method()) + " with an argument of the wrong type");
  } catch (...) {
    Report(__LINE__, kNotificationFunction, "false", UTF8String(),
           "sent the notification " + Text(call.Method()) + ", whose handler threw an exception");
  }
  return false;
}

bool DispatchRequestEx(const std::shared_ptr<qortransport::Session>& session, const std::shared_ptr<Pusher>& pusher,
                       const qorcore::UTF16String& endpointName, std::int64_t endpointIdentity,
                       const qorcore::ByteBuffer& buffer, const CallParts& parts) {
  const CallOpening call(CallOpening::Identifier::kXid, kRequestExFunction, session, endpointName, endpointIdentity,
                         buffer, parts);
  const MessageHandlerBase* const handler = call.Handler();

  // The dispatcher itself never answers; the handler does, through the Pusher.
  if (CallOutcomeScope* outcome = tOutcome) outcome->NoteCall(call.Id());
  const bool isNotification = handler && handler->IsNotification();
  if (isNotification) {
    Report(__LINE__, kRequestExFunction, "!handler || !handler->IsNotification()",
           Joined("remote peer called local method as a RequestEx, when the method is actually a Notification, for:",
                  call.Method()),
           "called " + Text(call.Method()) + " as an extended request, but it is a notification");
  }
  if (!handler) NoteWhat("called " + Text(call.Method()) + " as an extended request, which is not a method here");
  if (!handler || isNotification) return false;

  const std::uint32_t expected = handler->GetParameterCount();
  if (expected != call.ParamCount()) {
    Report(__LINE__, kRequestExFunction, "false", CountMessage(expected, call.ParamCount(), ", for: ", call.Method()),
           "called " + Text(call.Method()) + " as an extended request with " + Parameters(call.ParamCount()) +
               ", where it takes " + std::to_string(expected));
    return false;
  }
  try {
    call.Call([&](const json::JSONView& params) { handler->HandleRequestExView(pusher, call.Id(), params); },
              [&](const json::grammar::array& params) { handler->HandleRequestEx(pusher, call.Id(), params); });
    return true;
  } catch (const std::bad_any_cast&) {
    Report(__LINE__, kRequestExFunction, "false",
           Joined("Caught a boost any_cast exception. Please check if the server's marshalling code matches the "
                  "client, for: ",
                  call.Method()),
           "called " + Text(call.Method()) + " as an extended request with an argument of the wrong type");
  } catch (const std::exception& e) {
    Report(__LINE__, kRequestExFunction, "false", Joined("Caught a std::exception, for: ", call.Method()),
           "called " + Text(call.Method()) + " as an extended request, whose handler threw an exception ('" + e.what() +
               "')");
  } catch (...) {
    Report(__LINE__, kRequestExFunction, "false", UTF8String(),
           "called " + Text(call.Method()) + " as an extended request, whose handler threw an exception");
  }
  return false;
}

CallOutcomeScope::CallOutcomeScope() : mPrevious(tOutcome) { tOutcome = this; }

CallOutcomeScope::~CallOutcomeScope() { tOutcome = mPrevious; }

CallOutcomeScope* CallOutcomeScope::Current() { return tOutcome; }

void CallOutcomeScope::NoteWhat(std::string what) {
  if (mWhat.empty()) mWhat = std::move(what);
}

void CallOutcomeScope::NoteAnswer(std::int64_t id, int code, const UTF8String& message) {
  if (id != mId || mCode != 0) return;  // another call's answer, sent from inside this one's handler
  mCode = code;
  mAnswer.assign(message.data(), message.size());
}

std::string PlainCallLine(const char* endpoint, const qorcore::UTF16String& name,
                          const std::shared_ptr<qortransport::Session>& session, const qorcore::ByteBuffer& buffer,
                          const CallOutcomeScope& outcome, bool notification) {
  std::string line = endpoint;
  line += ' ';
  line += Text(qorcore::string::UTF16to8(name));
  line += ": session ";
  if (session) {
    line += std::to_string(session->GetSessionID());
    line += " (";
    line += session->GetSpec();
    line += ')';
  } else {
    line += "none";
  }
  line += ' ';
  line += outcome.What().empty()
              ? "sent a call it cannot read (\"params\" missing or no array, or an id that is no integer)"
              : outcome.What();
  if (outcome.Code() != 0) {
    line += "; answered with error " + std::to_string(outcome.Code()) + " \"" + outcome.Answer() + '"';
  } else {
    line += notification ? "; a notification, so nothing is answered" : "; nothing was answered";
  }
  line += ". It sent: ";
  AppendTracedText(line, buffer, kTracedTextOfCall);
  // One line whatever the peer put in its method name or between its tokens: control bytes
  // are written as escapes, so no text of the peer can start a line of its own.
  std::string escaped;
  escaped.reserve(line.size());
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      escaped += c;
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\t') {
      escaped += "\\t";
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      escaped += "\\x";
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 15];
    }
  }
  return escaped;
}

bool DispatchRequest(const std::shared_ptr<qortransport::Session>& session, const qorcore::UTF16String& endpointName,
                     std::int64_t endpointIdentity, const qorcore::ByteBuffer& buffer,
                     const json::JSONValue& message, std::shared_ptr<RequestSlot> slot) {
  return DispatchRequest(session, endpointName, endpointIdentity, buffer, CallKeys(message).Parts(message),
                         std::move(slot));
}

bool DispatchNotification(const std::shared_ptr<qortransport::Session>& session,
                          const qorcore::UTF16String& endpointName, std::int64_t endpointIdentity,
                          const qorcore::ByteBuffer& buffer, const json::JSONValue& message) {
  return DispatchNotification(session, endpointName, endpointIdentity, buffer, CallKeys(message).Parts(message));
}

bool DispatchRequestEx(const std::shared_ptr<qortransport::Session>& session, const std::shared_ptr<Pusher>& pusher,
                       const qorcore::UTF16String& endpointName, std::int64_t endpointIdentity,
                       const qorcore::ByteBuffer& buffer, const json::JSONValue& message) {
  return DispatchRequestEx(session, pusher, endpointName, endpointIdentity, buffer,
                           CallKeys(message).Parts(message));
}

}  // namespace qormarshal
