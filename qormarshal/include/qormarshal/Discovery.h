// Method discovery: an opt-in request "qormarshal.methods" (no parameters) answered with every
// handler of the registry, sorted by method name (unsigned byte order):
//   [{"method": "Add", "kind": "request", "paramCount": 2, "params": ["number", "number"],
//     "description": "..."}, ...]
// "kind" is "request", "notification" or "extendedRequest". "params" appears for handlers that
// know their parameter types (the typed handlers; see ParameterTypeName), "result" for those that
// know their result type (the handlers of qormarshal::Serve; "null" for a void result),
// "description" when one was given at registration. The method answers with the registry as it is at that moment.
#pragma once
#include "qorcore/serialization/JSON.h"
#include "qormarshal/Export.h"

namespace qormarshal {

inline constexpr const char kDiscoveryMethodName[] = "qormarshal.methods";

// Registers the discovery method under kDiscoveryMethodName (itself listed like any other
// handler); a second call changes nothing. Remove it with
// MessageRegistrar::Instance()->UnRegister(kDiscoveryMethodName).
QORMARSHAL_EXPORT void RegisterDiscoveryHandler();

// The answer the discovery method sends, built from the registry now: an empty array when the
// registry was terminated.
QORMARSHAL_EXPORT qorcore::serialization::JSONValue DescribeRegisteredMethods();

}  // namespace qormarshal
