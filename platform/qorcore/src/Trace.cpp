#include "qorcore/debug/Trace.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "TraceConfig.h"

// Levels live in a map under one mutex; an atomic maximum over all levels lets the common case
// (nothing on at that level) answer without the lock. Sink calls are serialised by a recursive
// mutex, so records never interleave and a sink may itself trace or swap the sink; the level
// mutex is never held while a sink runs. A sink must not wait on a thread that is tracing.

namespace qorcore::debug {
namespace {

struct TraceState {
  std::mutex levelMutex;
  std::map<std::string, int, std::less<>> levels;  // guarded by levelMutex; < 0: explicitly off
  int defaultLevel = -1;                            // "*"; guarded by levelMutex
  bool defaultSet = false;                          // "*" was given a level; guarded by levelMutex
  std::atomic<int> maxLevel{-1};                    // max of every level above; written under levelMutex
  std::atomic<std::int32_t> changeCount{0};

  std::recursive_mutex sinkMutex;
  TraceSink sink;  // guarded by sinkMutex; empty: stderr
};

// REQUIRES: s.levelMutex held (or s not yet shared).
void LevelsChanged(TraceState& s) {
  int maxLevel = s.defaultLevel;
  for (const auto& [name, l] : s.levels) maxLevel = std::max(maxLevel, l);
  s.maxLevel.store(maxLevel, std::memory_order_release);
  // -1 is the "never asked" mark of TraceSite; the count skips it.
  if (s.changeCount.fetch_add(1, std::memory_order_acq_rel) + 1 == -1) {
    s.changeCount.fetch_add(1, std::memory_order_acq_rel);
  }
}

// REQUIRES: s.levelMutex held (or s not yet shared).
void SetLevelLocked(TraceState& s, std::string_view category, int level) {
  if (level < -1) level = -1;
  if (category == "*") {
    s.defaultLevel = level;
    s.defaultSet = true;
  } else {
    auto it = s.levels.find(category);
    if (it == s.levels.end()) {
      s.levels.emplace(std::string(category), level);
    } else {
      it->second = level;
    }
  }
  LevelsChanged(s);
}

TraceState& State() {
  // Never destroyed: traces and reports may come from static destructors of other libraries.
  static TraceState* const state = [] {
    auto* s = new TraceState;
    if (const char* env = std::getenv("QORCORE_TRACE")) {
      for (const auto& [name, level] : internal::ParseTraceConfig(env)) SetLevelLocked(*s, name, level);
    }
    return s;
  }();
  return *state;
}

void WriteToStderr(int level, const char* category, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 32);
  line += '[';
  line += category;
  line += ':';
  line += std::to_string(level);
  line += "] ";
  line.append(text.data(), text.size());
  if (line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Emit(TraceState& s, int level, const char* category, std::string_view text) {
  std::lock_guard<std::recursive_mutex> lock(s.sinkMutex);
  try {
    if (s.sink) {
      s.sink(level, category, text);
    } else {
      WriteToStderr(level, category, text);
    }
  } catch (...) {
    // A failing sink loses this record; tracing never throws into its caller.
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool TraceEnabled(const char* category, int level, bool checkCategory) {
  TraceState& s = State();
  if (level < 0) level = 0;
  if (level > s.maxLevel.load(std::memory_order_acquire)) return false;
  if (!checkCategory) return true;
  const std::string_view name = category ? category : "";
  std::lock_guard<std::mutex> lock(s.levelMutex);
  auto it = s.levels.find(name);
  const int enabledLevel = it != s.levels.end() ? it->second : s.defaultLevel;
  return level <= enabledLevel;
}

void Trace(int level, const char* category, std::string_view text) {
  if (!category) category = "";
  if (!TraceEnabled(category, level, true)) return;
  TraceState& s = State();
  Emit(s, level, category, text);
}

void TraceUnlessOff(int level, const char* category, std::string_view text) {
  if (!category) category = "";
  TraceState& s = State();
  bool on = false;
  {
    std::lock_guard<std::mutex> lock(s.levelMutex);
    auto it = s.levels.find(std::string_view(category));
    if (it != s.levels.end()) {
      on = level <= it->second;
    } else {
      on = !s.defaultSet || level <= s.defaultLevel;
    }
  }
  if (!on) return;
  Emit(s, level, category, text);
}

std::int32_t TraceChangeCount() { return State().changeCount.load(std::memory_order_acquire); }

TraceSink SetTraceSink(TraceSink sink) {
  TraceState& s = State();
  // Taking the sink mutex means that once this returns, the previous sink is not running.
  std::lock_guard<std::recursive_mutex> lock(s.sinkMutex);
  std::swap(s.sink, sink);
  return sink;
}

void SetTraceLevel(const char* category, int level) {
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.levelMutex);
  SetLevelLocked(s, category ? category : "", level);
}

std::optional<int> GetOwnTraceLevel(const char* category) {
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.levelMutex);
  const auto it = s.levels.find(std::string_view(category ? category : ""));
  if (it == s.levels.end()) return std::nullopt;
  return it->second;
}

void ClearTraceLevel(const char* category) {
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.levelMutex);
  const auto it = s.levels.find(std::string_view(category ? category : ""));
  if (it == s.levels.end()) return;
  s.levels.erase(it);
  LevelsChanged(s);
}

namespace internal {

std::vector<std::pair<std::string, int>> ParseTraceConfig(std::string_view text) {
  std::vector<std::pair<std::string, int>> entries;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = Trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);

    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = Trim(entry.substr(0, eq));
    const std::string_view levelText = Trim(entry.substr(eq + 1));
    if (name.empty() || levelText.empty()) continue;
    int level = 0;
    const char* const end = levelText.data() + levelText.size();
    const auto [ptr, ec] = std::from_chars(levelText.data(), end, level);
    if (ec != std::errc() || ptr != end) continue;
    entries.emplace_back(std::string(name), level);
  }
  return entries;
}

void ApplyTraceConfig(std::string_view text) {
  for (const auto& [name, level] : ParseTraceConfig(text)) SetTraceLevel(name.c_str(), level);
}

void ResetTraceLevels() {
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.levelMutex);
  s.levels.clear();
  SetLevelLocked(s, "*", -1);
  s.defaultSet = false;
}

bool IsDefaultTraceSink() {
  TraceState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.sinkMutex);
  return !s.sink;
}

}  // namespace internal
}  // namespace qorcore::debug
