#include "qormarshal/Responder.h"

#include <sstream>
#include <string>

#include "qorcore/debug/Assert.h"
#include "qorcore/debug/Trace.h"
#include "qorcore/string/StringConversion.h"
#include "qorcore/utility/oUTF8StringStream.h"

namespace qormarshal {
namespace {

constexpr const char* kSource = "qormarshal/src/DispatchMessage";

qorcore::debug::TraceSite gSendErrorTrace;

// REQUIRES: the state is not pending. Reports the second reply attempt for function.
void ReportUnexpectedResponse(int line, const char* function, Responder::ResponseType state) {
  const std::string message = "Unexpected response type: " + std::to_string(static_cast<std::int32_t>(state));
  qorcore::debug::ReportAssert(kSource, line, function, "*mResponse == ResponseType_kResponsePending",
                               message.c_str());
}

}  // namespace

Responder::Responder(const std::shared_ptr<qortransport::Session>& session, std::int64_t requestId,
                     const qorcore::UTF16String& endpointName, std::int64_t endpointIdentity,
                     const qorcore::ByteBuffer& requestBuffer)
    : Sender(session, endpointName, endpointIdentity),
      mRequestId(requestId),
      mRequestBuffer(requestBuffer),
      mResponse(std::make_shared<ResponseType>(ResponseType_kResponsePending)) {}

Responder::Responder(const Responder& other) = default;

Responder& Responder::operator=(const Responder& other) = default;

Responder::~Responder() {
  if (mResponse.use_count() <= 1 && !DidSendResponse() && !mCancelled) {
    std::ostringstream message;
    message << "Responder being deleted without sending a response for message: " << mRequestBuffer;
    qorcore::debug::ReportAssert(kSource, __LINE__, "qormarshal::Responder::~Responder",
                                 "mResponse.use_count() > 1 || DidSendResponse() || mCancelled",
                                 message.str().c_str());
  }
}

void Responder::SendGeneralResult(qorcore::serialization::JSONValue result) {
  if (*mResponse != ResponseType_kResponsePending) {
    ReportUnexpectedResponse(__LINE__, "qormarshal::Responder::SendGeneralResult", *mResponse);
    return;
  }
  // Set before sending and kept whatever the transport says: the request counts as answered.
  *mResponse = ResponseType_kResponseSuccess;
  SendResultSuccess(mRequestId, false, result);
}

void Responder::SendError(int code, const qorcore::UTF8String& message) {
  if (gSendErrorTrace.Enabled("qormarshal", 0)) {
    qorcore::utility::oUTF8StringStream out;
    out << "SendError: " << message << "\r\n";
    qorcore::debug::Trace(0, "qormarshal", out.str());
  }
  if (*mResponse != ResponseType_kResponsePending) {
    ReportUnexpectedResponse(__LINE__, "qormarshal::Responder::SendError", *mResponse);
    return;
  }
  *mResponse = ResponseType_kResponseError;
  SendResultError(mRequestId, false, code, qorcore::string::UTF8to16(message, nullptr, nullptr), mRequestBuffer);
}

void Responder::SendSimpleOK() {
  SendGeneralResult(std::make_shared<std::any>(std::in_place_type<qorcore::serialization::grammar::object>));
}

void Responder::Cancel() { mCancelled = true; }

bool Responder::DidSendResponse() const { return *mResponse != ResponseType_kResponsePending; }

std::uint64_t Responder::GetSessionID() const { return mSession ? mSession->GetSessionID() : 0; }

bool Responder::IsDisconnected() const { return mSession ? mSession->IsDisconnected() : true; }

}  // namespace qormarshal
