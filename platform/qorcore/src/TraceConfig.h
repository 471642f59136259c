// Internals of the trace facility that tests reach without restarting the process.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorcore/Export.h"

namespace qorcore::debug::internal {

// Entries of a QORCORE_TRACE value ("cat=10,other=20", "*=5"), in order. Malformed entries
// (no '=', empty name, a level that is not a decimal integer) are skipped.
QORCORE_EXPORT std::vector<std::pair<std::string, int>> ParseTraceConfig(std::string_view text);

// Applies a QORCORE_TRACE value as start-up does: each entry through SetTraceLevel.
QORCORE_EXPORT void ApplyTraceConfig(std::string_view text);

// Turns every category off, "*" included (tests start from a known state).
QORCORE_EXPORT void ResetTraceLevels();

// True while no sink was installed (records go to stderr).
QORCORE_EXPORT bool IsDefaultTraceSink();

}  // namespace qorcore::debug::internal
