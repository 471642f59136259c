// Trace facility: records of (level, category, text) go to one sink when the category is on.
// A category enabled at level L passes levels 0..L. QORCORE_TRACE="cat=level,cat2=level" sets
// levels at start-up; "*=level" sets every category without a level of its own.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "qorcore/Export.h"

namespace qorcore::debug {

QORCORE_EXPORT void Trace(int level, const char* category, std::string_view text);
// checkCategory false: true when any category is on at that level.
QORCORE_EXPORT bool TraceEnabled(const char* category, int level, bool checkCategory);
// Changes whenever a trace level changes; lets call sites cache TraceEnabled.
QORCORE_EXPORT std::int32_t TraceChangeCount();

using TraceSink = std::function<void(int level, const char* category, std::string_view text)>;
QORCORE_EXPORT TraceSink SetTraceSink(TraceSink sink);  // returns the previous; empty: default (stderr)
QORCORE_EXPORT void SetTraceLevel(const char* category, int level);  // < 0: off; bumps the change count

// Cache of one trace site: asks TraceEnabled again only when the change count has moved.
class TraceSite {
 public:
  bool Enabled(const char* category, int level) {
    const std::int32_t now = TraceChangeCount();
    if (mCount.exchange(now, std::memory_order_acq_rel) != now) {
      mEnabled.store(TraceEnabled(category, level, true), std::memory_order_release);
    }
    return mEnabled.load(std::memory_order_acquire);
  }

 private:
  std::atomic<std::int32_t> mCount{-1};
  std::atomic<bool> mEnabled{false};
};

}  // namespace qorcore::debug
