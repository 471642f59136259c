#include "qormarshal/Responder.h"

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

#include "DispatchMessage.h"
#include "UnansweredRequests.h"
#include "qorcore/allocator/STLAllocator.h"
#include "qorcore/debug/Assert.h"
#include "qorcore/debug/Trace.h"
#include "qorcore/string/StringConversion.h"
#include "qorcore/utility/oUTF8StringStream.h"

namespace qormarshal {
namespace {

constexpr const char* kSource = "qormarshal/src/DispatchMessage";

qorcore::debug::TraceSite gSendErrorTrace;

// Hands the request's slot to the one Responder that MakeCountedResponder constructs on this
// thread; null at every other construction. Initial-exec: three reads per request without a
// __tls_get_addr call each (one word of static TLS).
thread_local std::shared_ptr<RequestSlot>* tSlotForNextResponder __attribute__((tls_model("initial-exec"))) =
    nullptr;

// The answer state and, for a counted request, its slot, in one block from the recycler; every
// copy of the Responder points at the state inside it, so the last copy going unanswered
// releases the slot.
struct AnswerState {
  Responder::ResponseType value = Responder::ResponseType_kResponsePending;
  std::shared_ptr<RequestSlot> slot;
  ~AnswerState() {
    if (slot) slot->Release();
  }
};
// The state is the block's first member, so a pointer to it is one to the block.
static_assert(std::is_standard_layout_v<AnswerState>);

std::shared_ptr<Responder::ResponseType> NewAnswerState() {
  std::shared_ptr<RequestSlot>* const handed = tSlotForNextResponder;
  tSlotForNextResponder = nullptr;
  auto state = std::allocate_shared<AnswerState>(qorcore::STLAllocator<AnswerState>());
  if (handed && *handed) state->slot = std::move(*handed);
  return std::shared_ptr<Responder::ResponseType>(state, &state->value);
}

// After the reply went out: the request no longer counts against its session's limit.
// REQUIRES: state made by NewAnswerState (every Responder's is).
void ReleaseSlot(const std::shared_ptr<Responder::ResponseType>& state) {
  const AnswerState* const block = reinterpret_cast<const AnswerState*>(state.get());
  if (block->slot) block->slot->Release();
}

// The state stays a plain shared integer, but is only touched through atomic operations, so a
// copy may ask DidSendResponse on one thread while another answers, and two racing replies
// still put exactly one on the wire (the loser is reported like any second reply).
std::atomic_ref<Responder::ResponseType> State(Responder::ResponseType& state) {
  return std::atomic_ref<Responder::ResponseType>(state);
}

// Moves the state from pending to next; false (and the current state in seen) when it had moved.
bool ClaimResponse(Responder::ResponseType& state, Responder::ResponseType next, Responder::ResponseType& seen) {
  seen = Responder::ResponseType_kResponsePending;
  return State(state).compare_exchange_strong(seen, next, std::memory_order_acq_rel);
}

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
      mResponse(NewAnswerState()) {}

Responder MakeCountedResponder(const std::shared_ptr<qortransport::Session>& session, std::int64_t requestId,
                               const qorcore::UTF16String& endpointName, std::int64_t endpointIdentity,
                               const qorcore::ByteBuffer& requestBuffer, std::shared_ptr<RequestSlot> slot) {
  struct Clear {
    ~Clear() { tSlotForNextResponder = nullptr; }  // also when the construction throws
  } clear;
  tSlotForNextResponder = &slot;
  return Responder(session, requestId, endpointName, endpointIdentity, requestBuffer);
}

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
  // Set before sending and kept whatever the transport says: the request counts as answered.
  ResponseType seen;
  if (!ClaimResponse(*mResponse, ResponseType_kResponseSuccess, seen)) {
    ReportUnexpectedResponse(__LINE__, "qormarshal::Responder::SendGeneralResult", seen);
    return;
  }
  SendResultSuccess(mRequestId, false, result);
  ReleaseSlot(mResponse);
}

void Responder::SendError(int code, const qorcore::UTF8String& message) {
  if (gSendErrorTrace.Enabled("qormarshal", 0)) {
    qorcore::utility::oUTF8StringStream out;
    out << "SendError: " << message << "\r\n";
    qorcore::debug::Trace(0, "qormarshal", out.str());
  }
  ResponseType seen;
  if (!ClaimResponse(*mResponse, ResponseType_kResponseError, seen)) {
    ReportUnexpectedResponse(__LINE__, "qormarshal::Responder::SendError", seen);
    return;
  }
  if (CallOutcomeScope* outcome = CallOutcomeScope::Current()) outcome->NoteAnswer(mRequestId, code, message);
  SendResultError(mRequestId, false, code, qorcore::string::UTF8to16(message, nullptr, nullptr), mRequestBuffer);
  ReleaseSlot(mResponse);
}

void Responder::SendSimpleOK() {
  SendGeneralResult(std::make_shared<std::any>(std::in_place_type<qorcore::serialization::grammar::object>));
}

void Responder::Cancel() { mCancelled = true; }

bool Responder::DidSendResponse() const {
  return State(*mResponse).load(std::memory_order_acquire) != ResponseType_kResponsePending;
}

std::uint64_t Responder::GetSessionID() const { return mSession ? mSession->GetSessionID() : 0; }

bool Responder::IsDisconnected() const { return mSession ? mSession->IsDisconnected() : true; }

}  // namespace qormarshal
