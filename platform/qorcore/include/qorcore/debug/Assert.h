// Assertion reports: a failed check is reported and the caller goes on along its failure path.
#pragma once
#include <functional>

#include "qorcore/Export.h"

namespace qorcore::debug {

// Reports through the handler; true asks the caller to break into the debugger.
QORCORE_EXPORT bool DoSimpleAssert(const char* file, int line, const char* function, const char* condition,
                                   const char* message);
QORCORE_EXPORT bool IsDebuggerAttached();
QORCORE_EXPORT void BreakIntoDebugger();  // raises SIGTRAP; only call when a debugger is attached

using AssertHandler = std::function<bool(const char* file, int line, const char* function,
                                         const char* condition, const char* message)>;
// Returns the previous handler; empty restores the default, which writes one line through the
// trace facility ("qorcore" level 0) and to stderr, and returns false. The default prints at most
// 5 lines a second per report site (file and line); the next line it prints from a site after
// holding some back is preceded by one giving their count. An installed handler gets every report.
QORCORE_EXPORT AssertHandler SetAssertHandler(AssertHandler handler);

// Report, and break only when the report asks and a debugger is attached. Always false, so a
// call site can write: if (!ok) { ReportAssert(...); return fallback; }
inline bool ReportAssert(const char* file, int line, const char* function, const char* condition,
                         const char* message) {
  if (DoSimpleAssert(file, line, function, condition, message) && IsDebuggerAttached()) {
    BreakIntoDebugger();
  }
  return false;
}

// A report about a failure a peer caused (a call for an unknown method, an argument of the wrong
// type), which an operator rather than a developer reads. An installed handler gets it as any
// other report; the default handler writes text in its place, one plain line (with the same
// limit per report site), or nothing when text is empty (the line of a later report tells it).
QORCORE_EXPORT bool DoPlainAssert(const char* file, int line, const char* function, const char* condition,
                                  const char* message, const char* text);

inline bool ReportAssertPlainly(const char* file, int line, const char* function, const char* condition,
                                const char* message, const char* text) {
  if (DoPlainAssert(file, line, function, condition, message, text) && IsDebuggerAttached()) {
    BreakIntoDebugger();
  }
  return false;
}

}  // namespace qorcore::debug

// QOR_ASSERT(cond, file, function, conditionText, message): yields cond; reports when false.
// File and function are given as literals because reports name the logical source
// ("qormarshal/src/RPCServer") and the qualified function, not the compiler's spelling.
#define QOR_ASSERT(cond, file, function, conditionText, message) \
  ((cond) ? true : ::qorcore::debug::ReportAssert((file), __LINE__, (function), (conditionText), (message)))
