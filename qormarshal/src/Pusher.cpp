#include "qormarshal/Pusher.h"

#include <string_view>
#include <utility>

#include "DispatchMessage.h"
#include "RPCLogger.h"
#include "Utils.h"
#include "qorcore/debug/Assert.h"
#include "qorcore/string/StringConversion.h"
#include "qormarshal/Typed.h"

namespace qormarshal {
namespace {

namespace grammar = qorcore::serialization::grammar;

constexpr const char* kSource = "qormarshal/src/DispatchMessage";

}  // namespace

Pusher::Pusher(const std::shared_ptr<qortransport::Session>& session, const qorcore::UTF16String& endpointName,
               std::int64_t endpointIdentity)
    : Sender(session, endpointName, endpointIdentity) {}

// The checks report and carry on: a malformed notification still goes out as it is. They are paid
// per message, so one walk over the object's members serves them all and finds where the mark
// goes (a tree's lookups compare whole keys, several per key).
bool MarkPushNotification(const qorcore::serialization::JSONValue& notification, const char* function) {
  constexpr std::string_view kPush = "push";
  auto* object = notification ? std::any_cast<grammar::object>(notification.get()) : nullptr;
  bool method = false, params = false, identified = false;
  grammar::object::iterator at;  // the first member not before "push"
  if (object) {
    at = object->end();
    for (auto it = object->begin(); it != object->end(); ++it) {
      const std::string_view key = it->first;
      if (at == object->end() && !(key < kPush)) at = it;
      method = method || key == "method";
      params = params || key == "params";
      identified = identified || key == "id" || key == "xid";
    }
  }
  (void)QOR_ASSERT(method, kSource, function, "qorcore::serialization::ObjectHasProperty(v, \"method\")", "");
  (void)QOR_ASSERT(params, kSource, function, "qorcore::serialization::ObjectHasProperty(v, \"params\")", "");
  (void)QOR_ASSERT(!identified, kSource, function,
             "!qorcore::serialization::ObjectHasProperty(v, \"id\") && "
             "!qorcore::serialization::ObjectHasProperty(v, \"xid\")",
             "");
  if (!notification) return false;  // no value at all: nothing that could be written
  if (!object) {
    qorcore::serialization::AddToObject(notification, "push", std::any(true), false);  // reports the non-object
    return true;
  }
  if (at != object->end() && at->first == kPush) {
    at->second = qorcore::serialization::MakeJSONValue(true);
  } else {
    object->emplace_hint(at, qorcore::UTF8String(kPush), qorcore::serialization::MakeJSONValue(true));
  }
  return true;
}

bool Pusher::SendPushNotification(qorcore::serialization::JSONValue notification) {
  if (!MarkPushNotification(notification, "qormarshal::Pusher::SendPushNotification")) return false;
  if (!mSession) return false;  // nothing to send, and no session for a log entry to name
  OutgoingText out;
  qorcore::serialization::AppendJSONUTF8String(notification, out.Text());
  LogPush(mEndpointName, mEndpointIdentity, mSession, 0, out.Text());
  return out.Send(mSession) == qortransport::TransportError_kSuccess;
}

bool Pusher::SendPushNotification(const char* method, const qorcore::serialization::JSONValue* params,
                                  std::size_t count) {
  if (!mSession) return false;
  OutgoingText out;
  qorcore::UTF8String& text = out.Text();
  // The bytes the writer makes of the marked object: its keys in order, the params one level
  // down as there.
  text += "{\"method\":";
  const char* const name = method ? method : "";
  if (detail::IsPlainName(name)) {
    text += '"';
    text += name;
    text += '"';
  } else {
    std::any value{qorcore::UTF8String(name)};
    qorcore::serialization::AppendJSONUTF8Member(qorcore::serialization::JSONValue(qorcore::serialization::JSONValue(), &value),
                                                 text);
  }
  text += ",\"params\":";
  qorcore::serialization::AppendJSONUTF8ArrayMember(params, count, text);
  text += ",\"push\":true}";
  LogPush(mEndpointName, mEndpointIdentity, mSession, 0, text);
  return out.Send(mSession) == qortransport::TransportError_kSuccess;
}

bool Pusher::SendResponseEx(std::int64_t xid, int code, const qorcore::UTF16String& message) {
  if (CallOutcomeScope* outcome = CallOutcomeScope::Current()) {
    outcome->NoteAnswer(xid, code, qorcore::string::UTF16to8(message));
  }
  return SendResultError(xid, true, code, message, qorcore::ByteBuffer());
}

// The checks report and carry on: a result that looks like a message is still sent in "result".
bool Pusher::SendResponseExGeneral(std::int64_t xid, qorcore::serialization::JSONValue result) {
  constexpr const char* kFunction = "qormarshal::Pusher::SendResponseExGeneral";
  // Per message too: a result that is no object (the usual case) has none of the keys.
  if (const grammar::object* object = ObjectOf(result)) {
    const auto has = [object](const char* key) { return FindProperty(object, key) != nullptr; };
    (void)QOR_ASSERT(!has("method"), kSource, kFunction, "!qorcore::serialization::ObjectHasProperty(v, \"method\")",
                     "");
    (void)QOR_ASSERT(!has("params"), kSource, kFunction, "!qorcore::serialization::ObjectHasProperty(v, \"params\")",
                     "");
    (void)QOR_ASSERT(!has("id") && !has("xid"), kSource, kFunction,
                     "!qorcore::serialization::ObjectHasProperty(v, \"id\") && "
                     "!qorcore::serialization::ObjectHasProperty(v, \"xid\")",
                     "");
  }
  return SendResultSuccess(xid, true, result);
}

std::uint64_t Pusher::GetSessionID() const { return mSession ? mSession->GetSessionID() : 0; }

bool Pusher::IsDisconnected() const { return mSession ? mSession->IsDisconnected() : true; }

}  // namespace qormarshal
