#include "qormarshal/Sender.h"

#include <any>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

#include "DispatchMessage.h"
#include "RPCLogger.h"
#include "Utils.h"
#include "qorcore/string/StringConversion.h"
#include "qormarshal/RPCClient.h"

namespace qormarshal {
namespace {

using qorcore::UTF8String;
using qorcore::serialization::JSONValue;
namespace grammar = qorcore::serialization::grammar;

// {"id"|"xid": id, "result"|"error": value} as text (the id's key "xid" when extended, the value's
// "error" when error), byte for byte what the writer makes of that two-key
// object (keys in ascending byte order, compact form), but written straight into one string
// rather than through an envelope object, its two members and a boxed id. value is shared,
// never copied; an empty value is written as null, as the writer writes it. The value is
// written one level down, as it would be inside the envelope, so the writer's depth limit cuts
// (and reports) a too deep value at the same level and the peer can still parse the message.
// The text before the value and the text after it are each put together on the stack (fixed
// pieces of known length, the id's digits in place) and appended at once: a string's append per
// piece cost more than the value's writing. Keys in byte order: "error" < "id" < "result" < "xid",
// so only {"id", "result"} has the id first. Appended to text (an OutgoingText's, empty).
template <std::size_t N>
char* Put(char* to, const char (&piece)[N]) {
  std::memcpy(to, piece, N - 1);
  return to + N - 1;
}

void WriteEnvelope(std::int64_t id, bool extended, bool error, const JSONValue& value, UTF8String& text) {
  char pieces[48];  // at most ,"xid":-9223372036854775808}
  char* at = pieces;
  const bool idFirst = !extended && !error;
  if (idFirst) {
    at = Put(at, "{\"id\":");
    at = std::to_chars(at, at + 20, static_cast<long long>(id)).ptr;
    at = Put(at, ",\"result\":");
  } else {
    at = error ? Put(at, "{\"error\":") : Put(at, "{\"result\":");
  }
  text.reserve(128);
  text.append(pieces, static_cast<std::size_t>(at - pieces));
  qorcore::serialization::AppendJSONUTF8Member(value, text);
  if (idFirst) {
    text.push_back('}');
    return;
  }
  at = extended ? Put(pieces, ",\"xid\":") : Put(pieces, ",\"id\":");
  at = std::to_chars(at, at + 20, static_cast<long long>(id)).ptr;
  at = Put(at, "}");
  text.append(pieces, static_cast<std::size_t>(at - pieces));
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
  other.mEndpointName.clear();  // a moved-from shared_ptr is empty already; a string need not be
}

Sender& Sender::operator=(const Sender& other) = default;

Sender& Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    mSession = std::move(other.mSession);  // releases our previous session reference
    mEndpointName = std::move(other.mEndpointName);
    mEndpointIdentity = other.mEndpointIdentity;
    other.mEndpointName.clear();
  }
  return *this;
}

Sender::~Sender() = default;

// Without a session there is nothing to send and no session to name in the log: no entry is
// written and the result is false.
bool Sender::SendResultSuccess(std::int64_t id, bool extended, qorcore::serialization::JSONValue& result) {
  if (!mSession) return false;
  std::size_t bytes = 0;
  qortransport::TransportError sent;
  {
    OutgoingText out;
    WriteEnvelope(id, extended, false, result, out.Text());
    LogResponse(mEndpointName, mEndpointIdentity, mSession, id, out.Text());
    bytes = out.Text().size() + 1;
    sent = out.Send(mSession);
  }
  if (sent == qortransport::TransportError_kMessageTooLarge) {
    // The caller would wait for an answer that cannot come: it gets one that says why instead.
    const std::string why =
        "Response not sent: " + qortransport::MessageTooLargeText(bytes, mSession->GetMaxMessageBytes());
    SendResultError(id, extended, kMessageTooLargeCode, qorcore::string::UTF8to16(why, nullptr, nullptr), nullptr);
    return false;
  }
  return sent == qortransport::TransportError_kSuccess;
}

bool Sender::SendResultError(std::int64_t id, bool extended, int code, const qorcore::UTF16String& message,
                             const qorcore::ByteBuffer& requestBuffer) {
  if (!mSession) return false;
  auto error = std::make_shared<std::any>(std::in_place_type<grammar::object>);
  auto& object = std::any_cast<grammar::object&>(*error);
  object.emplace(UTF8String("code"), qorcore::serialization::MakeJSONValue(static_cast<long long>(code)));
  object.emplace(UTF8String("message"), qorcore::serialization::MakeJSONValue(qorcore::string::UTF16to8(message)));
  if (requestBuffer && !requestBuffer->empty()) {  // no bytes, nothing to quote
    object.emplace(UTF8String("originalRequest"),
                   qorcore::serialization::MakeJSONValue(BufferToUTF8String(requestBuffer)));
  }
  OutgoingText out;
  WriteEnvelope(id, extended, true, error, out.Text());
  LogResponse(mEndpointName, mEndpointIdentity, mSession, id, out.Text());
  return out.Send(mSession) == qortransport::TransportError_kSuccess;
}

}  // namespace qormarshal
