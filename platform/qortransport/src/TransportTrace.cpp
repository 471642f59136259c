/*
 * Filters trace lines by level and writes them under the transport's category.
 */
#include "TransportTrace.h"

#include "qorcore/debug/Trace.h"

namespace qortransport::internal {

bool TraceOn(TraceLevel level) {
  // One site per level, since each call passes its site a fixed level.
  static qorcore::debug::TraceSite sites[3];
  const int index = level == TraceLevel_kError ? 0 : level == TraceLevel_kInfo ? 1 : 2;
  return sites[index].Enabled(kTraceCategory, level);
}

void TraceLine(TraceLevel level, std::string text) {
  text += "\r\n";
  qorcore::debug::Trace(level, kTraceCategory, text);
}

}  // namespace qortransport::internal
