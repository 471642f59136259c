/*
 * Gates trace lines by level and caps how many failure lines one site prints per second. Take
 * counts under the mutex and Emit writes after it is released, so a slow sink does not hold up
 * other threads at the same site.
 */
#include "TransportTrace.h"

#include "qorcore/debug/Trace.h"

namespace qortransport::internal {

bool TraceOn(TraceLevel level) {
  static qorcore::debug::TraceSite sites[3];
  const int index = level == TraceLevel_kError ? 0 : level == TraceLevel_kInfo ? 1 : 2;
  return sites[index].Enabled(kTraceCategory, level);
}

void TraceLine(TraceLevel level, std::string text) {
  text += "\r\n";
  qorcore::debug::Trace(level, kTraceCategory, text);
}

bool DefaultReport::Take(unsigned long long& held) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mMutex);
  if (now - mWindowStart >= std::chrono::seconds(1)) {
    mWindowStart = now;
    mPrinted = 0;
  }
  if (mPrinted >= kLinesPerSecond) {
    // Held lines outlive their window: if eight come in one second, five print, and the first line
    // of a later window reports 3.
    ++mHeld;
    return false;
  }
  ++mPrinted;
  held = mHeld;
  mHeld = 0;
  return true;
}

void DefaultReport::Emit(std::string text, unsigned long long held) {
  if (held > 0) text += " (" + std::to_string(held) + " more like this were held back)";
  text += "\r\n";
  qorcore::debug::TraceUnlessOff(TraceLevel_kError, kTraceCategory, text);
}

}  // namespace qortransport::internal
