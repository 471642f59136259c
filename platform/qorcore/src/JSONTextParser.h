// The project's own strict parser: used when simdjson's DOM refuses a document (integers beyond
// 2^64-1, which it cannot hold; error offsets, which it does not give).
#pragma once
#include <cstddef>

#include "qorcore/Export.h"
#include "qorcore/serialization/JSON.h"

namespace qorcore::serialization::detail {

// Same contract as JSONParse; iterative, so any depth is safe. Exported for the conformance
// tests, which run every suite file through both parsers.
QORCORE_EXPORT JSONValue ParseJSONTextStrict(const char* text, std::size_t length);

}  // namespace qorcore::serialization::detail
