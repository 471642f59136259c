// Common base of the reply objects: the session replies go out on, and the name and identity of
// the endpoint that owns it. A plain copyable value class without virtual functions.
#pragma once
#include <cstdint>
#include <memory>

#include "qorcore/Types.h"
#include "qorcore/serialization/JSON.h"
#include "qormarshal/Export.h"
#include "qortransport/Transport.h"

namespace qormarshal {

class QORMARSHAL_EXPORT Sender {
 public:
  Sender(const Sender& other);
  // Moves take the session and the name, leaving the source with neither; the identity is copied.
  Sender(Sender&& other) noexcept;
  Sender& operator=(const Sender& other);
  Sender& operator=(Sender&& other) noexcept;
  ~Sender();

  std::shared_ptr<qortransport::Session> GetSession() const { return mSession; }

 protected:
  Sender(const std::shared_ptr<qortransport::Session>& session, const qorcore::UTF16String& endpointName,
         std::int64_t endpointIdentity);

  // Both log the reply as "response" and send it; true when the transport accepted it. Without a
  // session they return false at once: nothing is sent and no log entry is written.
  // {"id"|"xid": id, "result": result}; an empty result goes out as null. A result larger than
  // the session takes (QorTransportMaxMessageBytes) is answered instead with the error
  // kMessageTooLargeCode, "Response not sent: a message of N bytes exceeds
  // QorTransportMaxMessageBytes (M)", and false is returned.
  bool SendResultSuccess(std::int64_t id, bool extended, qorcore::serialization::JSONValue& result);
  // {"id"|"xid": id, "error": {"code", "message"[, "originalRequest"]}}; "originalRequest" only
  // when requestBuffer holds bytes.
  bool SendResultError(std::int64_t id, bool extended, int code, const qorcore::UTF16String& message,
                       const qorcore::ByteBuffer& requestBuffer);

  std::shared_ptr<qortransport::Session> mSession;  // empty after a move or when built without one
  qorcore::UTF16String mEndpointName;               // traffic log only
  std::int64_t mEndpointIdentity = 0;               // traffic log only
};

}  // namespace qormarshal
