#include "qormarshal/Sender.h"

#include <utility>

#include "DispatchMessage.h"
#include "RPCLogger.h"
#include "Utils.h"
#include "qorcore/string/StringConversion.h"

namespace qormarshal {
namespace {

using qorcore::UTF8String;
using qorcore::serialization::JSONValue;
namespace grammar = qorcore::serialization::grammar;

// {idKey: id, valueKey: value} written as text. The envelope is built in place and shares
// value, so a reply costs one small map, one write and no copy of the result.
UTF8String WriteEnvelope(std::int64_t id, bool extended, const char* valueKey, const JSONValue& value) {
  auto envelope = std::make_shared<std::any>(std::in_place_type<grammar::object>);
  auto& object = std::any_cast<grammar::object&>(*envelope);
  object.emplace(UTF8String(extended ? "xid" : "id"),
                 qorcore::serialization::MakeJSONValue(static_cast<long long>(id)));
  // An empty pointer is no JSON value; it goes out as null rather than reach the writer.
  object.emplace(UTF8String(valueKey), value ? value : qorcore::serialization::MakeJSONValue(
                                                           qorcore::serialization::G_NullType));
  return qorcore::serialization::GetJSONUTF8String(envelope, false);
}

}  // namespace

Sender::Sender(const std::shared_ptr<qortransport::Session>& session, const qorcore::UTF16String& endpointName,
               std::int64_t endpointIdentity)
    : mSession(session), mEndpointName(endpointName), mEndpointIdentity(endpointIdentity) {}

Sender::Sender(const Sender& other) = default;

Sender::Sender(Sender&& other) noexcept
    : mSession(std::move(other.mSession)),
      mEndpointName(std::move(other.mEndpointName)),
      mEndpointIdentity(other.mEndpointIdentity) {
  other.mSession.reset();
  other.mEndpointName.clear();
}

Sender& Sender::operator=(const Sender& other) = default;

Sender& Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    mSession = std::move(other.mSession);  // releases our previous session reference
    mEndpointName = std::move(other.mEndpointName);
    mEndpointIdentity = other.mEndpointIdentity;
    other.mSession.reset();
    other.mEndpointName.clear();
  }
  return *this;
}

Sender::~Sender() = default;

// Without a session there is nothing to send and no session to name in the log: no entry is
// written and the result is false.
bool Sender::SendResultSuccess(std::int64_t id, bool extended, qorcore::serialization::JSONValue& result) {
  if (!mSession) return false;
  UTF8String text = WriteEnvelope(id, extended, "result", result);
  LogResponse(mEndpointName, mEndpointIdentity, mSession, id, text);
  return SendMessageText(mSession, std::move(text));
}

bool Sender::SendResultError(std::int64_t id, bool extended, int code, const qorcore::UTF16String& message,
                             const qorcore::ByteBuffer& requestBuffer) {
  if (!mSession) return false;
  auto error = std::make_shared<std::any>(std::in_place_type<grammar::object>);
  auto& object = std::any_cast<grammar::object&>(*error);
  object.emplace(UTF8String("code"), qorcore::serialization::MakeJSONValue(static_cast<long long>(code)));
  object.emplace(UTF8String("message"), qorcore::serialization::MakeJSONValue(qorcore::string::UTF16to8(message)));
  if (requestBuffer) {
    object.emplace(UTF8String("originalRequest"),
                   qorcore::serialization::MakeJSONValue(BufferToUTF8String(requestBuffer)));
  }
  UTF8String text = WriteEnvelope(id, extended, "error", error);
  LogResponse(mEndpointName, mEndpointIdentity, mSession, id, text);
  return SendMessageText(mSession, std::move(text));
}

}  // namespace qormarshal
