#include "qormarshal/Completion.h"

#include <algorithm>

#include "qorcore/debug/DebugDatabase.h"

namespace qormarshal::detail {

std::int64_t WaitPollNs() {
  // Once per process: a wait must not pay for a settings lookup before it looks at its answer.
  static const std::int64_t ns =
      std::clamp<long long>(qorcore::debug::GetIntegerSetting("QorMarshalWaitPollUs", 50), 0, 10000) * 1000;
  return ns;
}

}  // namespace qormarshal::detail
