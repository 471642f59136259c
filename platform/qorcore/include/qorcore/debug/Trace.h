// Trace facility: records of (level, category, text) go to one sink when the category is on.
// A category enabled at level L passes levels 0..L. QORCORE_TRACE="cat=level,cat2=level" sets
// levels at start-up; "*=level" sets every category without a level of its own.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "qorcore/Export.h"

namespace qorcore::debug {

QORCORE_EXPORT void Trace(int level, const char* category, std::string_view text);
// checkCategory false: true when any category is on at that level.
QORCORE_EXPORT bool TraceEnabled(const char* category, int level, bool checkCategory);
// For failures an operator must see without turning tracing on (on by default): the record goes
// to the sink unless the category, or "*" when the category has no level of its own, was given
// a level below this one. Callers bound how often they call it.
QORCORE_EXPORT void TraceUnlessOff(int level, const char* category, std::string_view text);
// Changes whenever a trace level changes; lets call sites cache TraceEnabled.
QORCORE_EXPORT std::int32_t TraceChangeCount();

// Sink calls are serialised (one at a time, process-wide) and made without the level lock, so a
// sink may trace or swap the sink itself; it must not wait for another thread that traces.
// The default sink writes "[category:level] " + text to stderr, adding a newline if text lacks one.
using TraceSink = std::function<void(int level, const char* category, std::string_view text)>;
// Returns the previous sink (empty for the default); empty restores the default. Once it
// returns, the previous sink is no longer running.
QORCORE_EXPORT TraceSink SetTraceSink(TraceSink sink);
QORCORE_EXPORT void SetTraceLevel(const char* category, int level);  // < 0: off; bumps the change count
// The category's own level, -1 when it was turned off; nullopt when it has none (it follows "*").
QORCORE_EXPORT std::optional<int> GetOwnTraceLevel(const char* category);
// Forgets the category's own level, so that it follows "*" again (and TraceUnlessOff writes
// its records unless "*" is off); bumps the change count.
QORCORE_EXPORT void ClearTraceLevel(const char* category);

// Cache of one trace site: asks TraceEnabled again only when the change count has moved.
// Count and answer share one atomic word, so a reader never pairs a fresh count with a stale
// answer. Safe from any thread.
class TraceSite {
 public:
  bool Enabled(const char* category, int level) {
    const std::uint64_t now = static_cast<std::uint32_t>(TraceChangeCount());
    const std::uint64_t cached = mState.load(std::memory_order_acquire);
    if (cached != kUnknown && (cached >> 1) == now) return (cached & 1) != 0;
    const bool enabled = TraceEnabled(category, level, true);
    mState.store((now << 1) | (enabled ? 1 : 0), std::memory_order_release);
    return enabled;
  }

 private:
  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
  std::atomic<std::uint64_t> mState{kUnknown};
};

}  // namespace qorcore::debug
