// Delivery of one matched response to its pending entry's callbacks. Exported only so that the
// tests can reach them.
#pragma once
#include <cstdint>

#include "qorcore/serialization/JSON.h"
#include "qormarshal/Export.h"
#include "qormarshal/RPCClient.h"

namespace qormarshal {

// "result" wins; an error with a library code (-10004..-10000) gets the original request appended
// to its message. Always true.
QORMARSHAL_EXPORT bool DispatchResponse(std::int64_t id, const qorcore::serialization::JSONValue& response,
                                        const PendingRequest& entry);
QORMARSHAL_EXPORT bool DispatchResponseEx(std::int64_t xid, const qorcore::serialization::JSONValue& response,
                                          const PendingRequestEx& entry);

// The same from the two members of a response that matter, read by the caller (empty where absent).
struct ResponseParts {
  const qorcore::serialization::JSONValue& error;
  const qorcore::serialization::JSONValue& result;
};
bool DispatchResponseParts(std::int64_t id, const ResponseParts& response, const PendingRequest& entry);
bool DispatchResponseExParts(std::int64_t xid, const ResponseParts& response, const PendingRequestEx& entry);

}  // namespace qormarshal
