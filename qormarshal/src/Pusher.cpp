#include "qormarshal/Pusher.h"

#include <utility>

#include "DispatchMessage.h"
#include "RPCLogger.h"
#include "qorcore/debug/Assert.h"
#include "qorcore/string/StringConversion.h"

namespace qormarshal {
namespace {

using qorcore::serialization::ObjectHasProperty;

constexpr const char* kSource = "qormarshal/src/DispatchMessage";

}  // namespace

Pusher::Pusher(const std::shared_ptr<qortransport::Session>& session, const qorcore::UTF16String& endpointName,
               std::int64_t endpointIdentity)
    : Sender(session, endpointName, endpointIdentity) {}

// The checks report and carry on: a malformed notification still goes out as it is.
bool MarkPushNotification(const qorcore::serialization::JSONValue& notification, const char* function) {
  const auto& v = notification;
  (void)QOR_ASSERT(ObjectHasProperty(v, "method"), kSource, function,
             "qorcore::serialization::ObjectHasProperty(v, \"method\")", "");
  (void)QOR_ASSERT(ObjectHasProperty(v, "params"), kSource, function,
             "qorcore::serialization::ObjectHasProperty(v, \"params\")", "");
  (void)QOR_ASSERT(!ObjectHasProperty(v, "id") && !ObjectHasProperty(v, "xid"), kSource, function,
             "!qorcore::serialization::ObjectHasProperty(v, \"id\") && "
             "!qorcore::serialization::ObjectHasProperty(v, \"xid\")",
             "");
  if (!notification) return false;  // no value at all: nothing that could be written
  qorcore::serialization::AddToObject(notification, "push", std::any(true), false);
  return true;
}

bool Pusher::SendPushNotification(qorcore::serialization::JSONValue notification) {
  if (!MarkPushNotification(notification, "qormarshal::Pusher::SendPushNotification")) return false;
  if (!mSession) return false;  // nothing to send, and no session for a log entry to name
  qorcore::UTF8String text = qorcore::serialization::GetJSONUTF8String(notification, false);
  LogPush(mEndpointName, mEndpointIdentity, mSession, 0, text);
  return SendMessageText(mSession, std::move(text));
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
  const auto& v = result;
  (void)QOR_ASSERT(!ObjectHasProperty(v, "method"), kSource, kFunction,
             "!qorcore::serialization::ObjectHasProperty(v, \"method\")", "");
  (void)QOR_ASSERT(!ObjectHasProperty(v, "params"), kSource, kFunction,
             "!qorcore::serialization::ObjectHasProperty(v, \"params\")", "");
  (void)QOR_ASSERT(!ObjectHasProperty(v, "id") && !ObjectHasProperty(v, "xid"), kSource, kFunction,
             "!qorcore::serialization::ObjectHasProperty(v, \"id\") && "
             "!qorcore::serialization::ObjectHasProperty(v, \"xid\")",
             "");
  return SendResultSuccess(xid, true, result);
}

std::uint64_t Pusher::GetSessionID() const { return mSession ? mSession->GetSessionID() : 0; }

bool Pusher::IsDisconnected() const { return mSession ? mSession->IsDisconnected() : true; }

}  // namespace qormarshal
