#include "qorcore/debug/Assert.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "TraceConfig.h"
#include "qorcore/debug/Trace.h"

namespace qorcore::debug {
namespace {

struct AssertState {
  std::mutex mutex;
  std::shared_ptr<const AssertHandler> handler;  // guarded by mutex; null: default
};

AssertState& State() {
  static AssertState* const state = new AssertState;  // never destroyed: reports may come late
  return *state;
}

const char* OrEmpty(const char* s) { return s ? s : ""; }

bool DefaultAssertHandler(const char* file, int line, const char* function, const char* condition,
                          const char* message) {
  std::string text;
  text.reserve(128);
  text += OrEmpty(file);
  text += ':';
  text += std::to_string(line);
  text += ' ';
  text += OrEmpty(function);
  text += ": ";
  text += OrEmpty(condition);
  text += " \"";
  text += OrEmpty(message);
  text += "\"\r\n";
  const bool traced = TraceEnabled("qorcore", 0, true);
  Trace(0, "qorcore", text);
  // The default trace sink already writes to stderr; one line there is enough.
  if (!traced || !internal::IsDefaultTraceSink()) {
    std::string line = "assertion failed: " + text.substr(0, text.size() - 2) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return false;
}

}  // namespace

bool DoSimpleAssert(const char* file, int line, const char* function, const char* condition,
                    const char* message) {
  std::shared_ptr<const AssertHandler> handler;
  {
    AssertState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    handler = s.handler;
  }
  // Called outside the lock: a handler may report again, or swap the handler.
  try {
    if (handler) return (*handler)(file, line, function, condition, message);
    return DefaultAssertHandler(file, line, function, condition, message);
  } catch (...) {
    return false;  // a report never throws into the failure path that made it
  }
}

AssertHandler SetAssertHandler(AssertHandler handler) {
  auto next = handler ? std::make_shared<const AssertHandler>(std::move(handler)) : nullptr;
  std::shared_ptr<const AssertHandler> previous;
  {
    AssertState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    previous = std::move(s.handler);
    s.handler = std::move(next);
  }
  return previous ? *previous : AssertHandler();
}

bool IsDebuggerAttached() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return false;
  char line[256];
  bool attached = false;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      attached = std::strtol(line + 10, nullptr, 10) != 0;
      break;
    }
  }
  std::fclose(f);
  return attached;
}

void BreakIntoDebugger() { std::raise(SIGTRAP); }

}  // namespace qorcore::debug
