#include "qorcore/debug/Assert.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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

// The default handler's budget per report site (file and line): a peer that makes one check fail
// on every call must not fill the log or spend the server's time writing it.
constexpr int kLinesPerWindow = 5;
constexpr std::chrono::milliseconds kWindow{1000};
constexpr std::size_t kMaxSites = 4096;  // beyond this, new sites share one budget

struct SiteKey {
  std::string file;
  int line = 0;
  bool operator==(const SiteKey& other) const { return line == other.line && file == other.file; }
};
struct SiteKeyHash {
  std::size_t operator()(const SiteKey& key) const noexcept {
    return std::hash<std::string_view>()(key.file) * 31u + static_cast<std::size_t>(key.line);
  }
};
struct SiteBudget {
  std::chrono::steady_clock::time_point windowStart;
  int printed = 0;             // lines of the current window
  unsigned long long held = 0;  // reports not printed since the last printed line
};

struct Throttle {
  std::mutex mutex;
  std::unordered_map<SiteKey, SiteBudget, SiteKeyHash> sites;  // guarded by mutex
  SiteBudget overflow;                                          // guarded by mutex
};

Throttle& Sites() {
  static Throttle* const throttle = new Throttle;  // never destroyed: reports may come late
  return *throttle;
}

// Whether this report is printed; when it is, held is what was held back before it.
bool TakeLine(const char* file, int line, unsigned long long& held) {
  const auto now = std::chrono::steady_clock::now();
  Throttle& t = Sites();
  std::lock_guard<std::mutex> lock(t.mutex);
  SiteKey key{OrEmpty(file), line};
  auto it = t.sites.find(key);
  SiteBudget* budget = nullptr;
  if (it != t.sites.end()) {
    budget = &it->second;
  } else if (t.sites.size() < kMaxSites) {
    budget = &t.sites.emplace(std::move(key), SiteBudget{now, 0, 0}).first->second;
  } else {
    budget = &t.overflow;
  }
  if (now - budget->windowStart >= kWindow) {
    budget->windowStart = now;
    budget->printed = 0;
  }
  if (budget->printed >= kLinesPerWindow) {
    ++budget->held;
    return false;
  }
  ++budget->printed;
  held = budget->held;
  budget->held = 0;
  return true;
}

// One line through the trace facility and, unless the default sink already wrote it there, to
// stderr (after prefix). text ends with "\r\n".
void Emit(const std::string& text, const char* prefix = "assertion failed: ") {
  const bool traced = TraceEnabled("qorcore", 0, true);
  Trace(0, "qorcore", text);
  if (!traced || !internal::IsDefaultTraceSink()) {
    std::string line = prefix + text.substr(0, text.size() - 2) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

// Whether the default handler writes a line for this report now; it notes first what it held back.
bool TakeLineAndNoteHeld(const char* file, int line) {
  unsigned long long held = 0;
  if (!TakeLine(file, line, held)) return false;
  if (held > 0) {
    Emit(std::string(OrEmpty(file)) + ':' + std::to_string(line) + " (" + std::to_string(held) +
         " more reports from here were held back)\r\n");
  }
  return true;
}

bool DefaultAssertHandler(const char* file, int line, const char* function, const char* condition,
                          const char* message) {
  if (!TakeLineAndNoteHeld(file, line)) return false;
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
  Emit(text);
  return false;
}


std::shared_ptr<const AssertHandler> InstalledHandler() {
  AssertState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.handler;
}

}  // namespace

bool DoSimpleAssert(const char* file, int line, const char* function, const char* condition,
                    const char* message) {
  const std::shared_ptr<const AssertHandler> handler = InstalledHandler();
  // Called outside the lock: a handler may report again, or swap the handler.
  try {
    if (handler) return (*handler)(file, line, function, condition, message);
    return DefaultAssertHandler(file, line, function, condition, message);
  } catch (...) {
    return false;  // a report never throws into the failure path that made it
  }
}

bool DoPlainAssert(const char* file, int line, const char* function, const char* condition, const char* message,
                   const char* text) {
  const std::shared_ptr<const AssertHandler> handler = InstalledHandler();
  try {
    if (handler) return (*handler)(file, line, function, condition, message);
    if (text == nullptr || *text == '\0' || !TakeLineAndNoteHeld(file, line)) return false;
    Emit(std::string(text) + "\r\n", "");
  } catch (...) {
  }
  return false;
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
