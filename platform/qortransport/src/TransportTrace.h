// Trace lines of the transport: category "qortransport", level 0 for failures, 5 for session
// events, 10 for detail. Call sites check TraceOn before formatting.
#pragma once
#include <chrono>
#include <mutex>
#include <string>

namespace qortransport::internal {

inline constexpr const char* kTraceCategory = "qortransport";
enum TraceLevel { TraceLevel_kError = 0, TraceLevel_kInfo = 5, TraceLevel_kDetail = 10 };

bool TraceOn(TraceLevel level);                // cached; cheap enough for every message
void TraceLine(TraceLevel level, std::string text);  // appends CR LF

// One site's failures that an operator must see without turning tracing on: level 0 lines that go
// out unless "qortransport" was turned off (the default sink writes them to stderr). A peer can
// cause them at will, so a site prints at most kLinesPerSecond a second; the next line it prints
// after holding some back says how many. One static instance per site.
class DefaultReport {
 public:
  static constexpr int kLinesPerSecond = 5;
  // text without the line end; Build runs only when the line will be printed.
  template <class Build>
  void Line(Build&& build) {
    unsigned long long held = 0;
    if (!Take(held)) return;
    Emit(build(), held);
  }

 private:
  bool Take(unsigned long long& held);
  static void Emit(std::string text, unsigned long long held);

  std::mutex mMutex;
  std::chrono::steady_clock::time_point mWindowStart;  // guarded by mMutex
  int mPrinted = 0;                                    // guarded by mMutex; lines of this window
  unsigned long long mHeld = 0;                        // guarded by mMutex; not printed since the last
};

}  // namespace qortransport::internal
