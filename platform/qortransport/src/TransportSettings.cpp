#include "TransportSettings.h"

#include <algorithm>
#include <limits>

#include "FrameDecoder.h"
#include "qorcore/debug/DebugDatabase.h"

namespace qortransport::internal {
namespace {

long long Clamp(long long value, long long low, long long high) { return std::min(std::max(value, low), high); }

}  // namespace

TransportSettings TransportSettings::Read() {
  using qorcore::debug::GetIntegerSetting;
  TransportSettings s;
  s.maxMessageBytes = static_cast<std::size_t>(Clamp(
      GetIntegerSetting("QorTransportMaxMessageBytes", static_cast<long long>(s.maxMessageBytes)), 0, 0xFFFFFFFFLL));
  s.maxQueuedBytes = static_cast<std::size_t>(
      Clamp(GetIntegerSetting("QorTransportMaxQueuedBytes", static_cast<long long>(s.maxQueuedBytes)), 0,
            std::numeric_limits<long long>::max()));
  s.connectTimeoutMs =
      static_cast<int>(Clamp(GetIntegerSetting("QorTransportConnectTimeoutMs", s.connectTimeoutMs), 0, 3600000));
  s.closeTimeoutMs =
      static_cast<int>(Clamp(GetIntegerSetting("QorTransportCloseTimeoutMs", s.closeTimeoutMs), 0, 3600000));
  s.frameTimeoutMs =
      static_cast<int>(Clamp(GetIntegerSetting("QorTransportFrameTimeoutMs", s.frameTimeoutMs), 0, 3600000));
  // The kernel's own bounds (Linux: 32767 seconds, 127 probes).
  s.keepAliveIdleS =
      static_cast<int>(Clamp(GetIntegerSetting("QorTransportKeepAliveIdleS", s.keepAliveIdleS), 0, 32767));
  s.keepAliveIntervalS =
      static_cast<int>(Clamp(GetIntegerSetting("QorTransportKeepAliveIntervalS", s.keepAliveIntervalS), 1, 32767));
  s.keepAliveCount =
      static_cast<int>(Clamp(GetIntegerSetting("QorTransportKeepAliveCount", s.keepAliveCount), 1, 127));
  s.maxPartialBytes = static_cast<std::size_t>(
      Clamp(GetIntegerSetting("QorTransportMaxPartialBytes", static_cast<long long>(s.maxPartialBytes)), 0,
            std::numeric_limits<long long>::max()));
  s.partialBudget = std::make_shared<PartialBudget>(s.maxPartialBytes);
  return s;
}

}  // namespace qortransport::internal
