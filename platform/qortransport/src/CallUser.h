// Calls an application callback; an exception becomes a trace line and TransportError_kFailed,
// so that nothing an application throws reaches the transport's threads. The thread counts as
// inside a callback meanwhile, so new sessions go elsewhere should the callback block.
#pragma once
#include <exception>
#include <string>
#include <utility>

#include "IoCore.h"
#include "TransportTrace.h"
#include "qortransport/Transport.h"

namespace qortransport::internal {

template <class Fn, class... Args>
TransportError CallUser(const char* what, const Fn& fn, Args&&... args) {
  const IoCore::CallbackScope inside;
  try {
    return fn(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    if (TraceOn(TraceLevel_kError)) TraceLine(TraceLevel_kError, std::string(what) + " threw: " + e.what());
  } catch (...) {
    if (TraceOn(TraceLevel_kError)) TraceLine(TraceLevel_kError, std::string(what) + " threw an unknown exception");
  }
  return TransportError_kFailed;
}

// For completions, which return nothing.
template <class Fn, class... Args>
void CallUserVoid(const char* what, const Fn& fn, Args&&... args) {
  const IoCore::CallbackScope inside;
  try {
    fn(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    if (TraceOn(TraceLevel_kError)) TraceLine(TraceLevel_kError, std::string(what) + " threw: " + e.what());
  } catch (...) {
    if (TraceOn(TraceLevel_kError)) TraceLine(TraceLevel_kError, std::string(what) + " threw an unknown exception");
  }
}

}  // namespace qortransport::internal
