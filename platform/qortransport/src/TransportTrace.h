// Trace lines of the transport: category "qortransport", level 0 for failures, 5 for session
// events, 10 for detail. Call sites check TraceOn before formatting.
#pragma once
#include <string>

namespace qortransport::internal {

inline constexpr const char* kTraceCategory = "qortransport";
enum TraceLevel { TraceLevel_kError = 0, TraceLevel_kInfo = 5, TraceLevel_kDetail = 10 };

bool TraceOn(TraceLevel level);                // cached; cheap enough for every message
void TraceLine(TraceLevel level, std::string text);  // appends CR LF

}  // namespace qortransport::internal
