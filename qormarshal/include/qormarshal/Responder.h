// Answers exactly one request. Copies share one answer state, so the request is answered once
// and an unanswered request is reported when its last copy goes. The state moves atomically:
// copies may reply and ask DidSendResponse from any thread, and of two racing replies exactly
// one is sent.
#pragma once
#include <cstdint>
#include <memory>

#include "qormarshal/Sender.h"

namespace qormarshal {

class QORMARSHAL_EXPORT Responder : public Sender {
 public:
  enum ResponseType : std::int32_t {
    ResponseType_kResponsePending = 0,
    ResponseType_kResponseSuccess = 1,
    ResponseType_kResponseError = 2,
  };

  Responder(const std::shared_ptr<qortransport::Session>& session, std::int64_t requestId,
            const qorcore::UTF16String& endpointName, std::int64_t endpointIdentity,
            const qorcore::ByteBuffer& requestBuffer);
  Responder(const Responder& other);             // shares the answer state
  Responder& operator=(const Responder& other);  // takes the source's state; no check on the old
  ~Responder();                                  // reports an unanswered, uncancelled last copy

  // Each reply moves the shared state once; a second reply through any copy is reported and not
  // sent. The state is set before sending, so a refused send still counts as the answer.
  void SendGeneralResult(qorcore::serialization::JSONValue result);
  void SendError(int code, const qorcore::UTF8String& message);
  void SendSimpleOK();  // "result": {}
  void Cancel();        // silences the unanswered check of this object only
  bool DidSendResponse() const;

  // GetSession comes from Sender.
  std::uint64_t GetSessionID() const;  // 0 without a session
  bool IsDisconnected() const;         // true without a session

 private:
  std::int64_t mRequestId;
  qorcore::ByteBuffer mRequestBuffer;             // source of "originalRequest"; may be empty
  std::shared_ptr<ResponseType> mResponse;        // shared by every copy; never empty
  bool mCancelled = false;                        // this object only
};

}  // namespace qormarshal
