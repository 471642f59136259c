/*
 * Builds a transport's limits, timeouts and access lists from the debug settings store. Read
 * starts from a default-constructed TransportSettings, passes each numeric member's default as the
 * fallback for its key, and clamps the result before narrowing it to the member's type. The two
 * list settings share one comma splitter, which hands trimmed items to a callback that stores them
 * or traces why they are ignored. The shared budget for partial messages is made last, from the
 * limit already clamped.
 */
#include "TransportSettings.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

#include "FrameDecoder.h"
#include "TransportTrace.h"
#include "WebSocketOrigin.h"
#include "qorcore/debug/DebugDatabase.h"

namespace qortransport::internal {
namespace {

// Works in long long so that the bounds apply before a caller casts to int or size_t: -5 with
// bounds 0 and 3600000 gives 0, not a huge unsigned value. low must not exceed high, or high wins.
long long Clamp(long long value, long long low, long long high) { return std::min(std::max(value, low), high); }

constexpr const char* kAllowedUsersKey = "QorTransportLocalAllowedUsers";

// Moves both ends inwards past white space; text of nothing but spaces ends with begin equal to
// end and gives an empty string.
std::string Trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// A decimal uid; (uid_t)-1 is no user (it means "unchanged" to the id calls).
bool ParseUid(const std::string& token, std::uint32_t* uid) {
  // Ten digits are enough for 4294967295 and keep the sum below far from overflowing 64 bits.
  // Leading zeros count towards the length.
  if (token.empty() || token.size() > 10) return false;
  unsigned long long value = 0;
  for (const char c : token) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // The largest uid accepted is 4294967294. On failure *uid is left as it was.
  if (value >= 0xFFFFFFFFULL) return false;
  *uid = static_cast<std::uint32_t>(value);
  return true;
}

// Calls take(item) for each non-empty, trimmed item of the comma-separated setting key.
template <class Take>
void ForEachListItem(const char* key, Take take) {
  const auto value = qorcore::debug::DebugDatabase::Instance().GetEntry(key, "");
  const std::string text(value.begin(), value.end());
  std::size_t start = 0;
  // For "10, 20" (size 6) the first pass takes "10" and sets start to 3; the second finds no
  // comma, takes "20" and sets start to 7, which ends the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string token = Trim(text.substr(start, comma - start));
    start = comma + 1;
    if (!token.empty()) take(token);
  }
}

// "*" sets the flag without ending the list, so uids beside it are still stored, and a bad token
// costs only itself.
void ReadAllowedUsers(TransportSettings* s) {
  ForEachListItem(kAllowedUsersKey, [s](const std::string& token) {
    std::uint32_t uid = 0;
    if (token == "*") {
      s->localAllowAnyUser = true;
    } else if (ParseUid(token, &uid)) {
      s->localAllowedUsers.push_back(uid);
    } else if (TraceOn(TraceLevel_kError)) {
      TraceLine(TraceLevel_kError, std::string(kAllowedUsersKey) + ": ignoring '" + token + "', not a user id");
    }
  });
}

constexpr const char* kAllowedOriginsKey = "QorTransportWebSocketAllowedOrigins";

// Origins are stored as NormaliseOrigin returns them, so whatever is compared with this list must
// be in that same form. An empty result marks the token as unusable.
void ReadAllowedOrigins(TransportSettings* s) {
  ForEachListItem(kAllowedOriginsKey, [s](const std::string& token) {
    if (token == "*") {
      s->webSocketAnyOrigin = true;
    } else if (std::string origin = NormaliseOrigin(token); !origin.empty()) {
      s->webSocketAllowedOrigins.push_back(std::move(origin));
    } else if (TraceOn(TraceLevel_kError)) {
      TraceLine(TraceLevel_kError, std::string(kAllowedOriginsKey) + ": ignoring '" + token +
                                       "', not an origin (scheme://host[:port])");
    }
  });
}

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
  // The minimum is 1, so a setting of 0 allows one session; it does not lift the limit as it does
  // for maxSessionsPerAddress.
  s.maxSessions = static_cast<std::size_t>(
      Clamp(GetIntegerSetting("QorTransportMaxSessions", static_cast<long long>(s.maxSessions)), 1, 100000000));
  s.maxSessionsPerAddress = static_cast<std::size_t>(Clamp(
      GetIntegerSetting("QorTransportMaxSessionsPerAddress", static_cast<long long>(s.maxSessionsPerAddress)), 0,
      100000000));
  s.idleTimeoutMs =
      static_cast<int>(Clamp(GetIntegerSetting("QorTransportIdleTimeoutMs", s.idleTimeoutMs), 0, 86400000));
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
  // A setting of 0 becomes 1 ms here, not "no limit".
  s.tlsHandshakeTimeoutMs = static_cast<int>(
      Clamp(GetIntegerSetting("QorTransportTlsHandshakeTimeoutMs", s.tlsHandshakeTimeoutMs), 1, 3600000));
  s.maxTlsHandshakes = static_cast<std::size_t>(
      Clamp(GetIntegerSetting("QorTransportMaxTlsHandshakes", static_cast<long long>(s.maxTlsHandshakes)), 1,
            100000000));
  s.busyPollUs = static_cast<int>(Clamp(GetIntegerSetting("QorTransportBusyPollUs", s.busyPollUs), 0, 10000));
  s.burstWriteBytes = static_cast<std::size_t>(
      Clamp(GetIntegerSetting("QorTransportBurstWriteBytes", static_cast<long long>(s.burstWriteBytes)), 0,
            1LL << 30));
  s.webSocketHandshakeTimeoutMs = static_cast<int>(Clamp(
      GetIntegerSetting("QorTransportWebSocketHandshakeTimeoutMs", s.webSocketHandshakeTimeoutMs), 1, 3600000));
  s.webSocketMaxHeaderBytes = static_cast<std::size_t>(
      Clamp(GetIntegerSetting("QorTransportWebSocketMaxHeaderBytes", static_cast<long long>(s.webSocketMaxHeaderBytes)),
            256, 1 << 20));
  ReadAllowedUsers(&s);
  ReadAllowedOrigins(&s);
  // Must come after maxPartialBytes is clamped. Each call of Read makes a new budget, so sessions
  // share one account only through copies of the same result.
  s.partialBudget = std::make_shared<PartialBudget>(s.maxPartialBytes);
  return s;
}

}  // namespace qortransport::internal
