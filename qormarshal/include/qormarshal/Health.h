// Health: an opt-in request "qormarshal.health" (no parameters) answered with the process's
// status as a string: "serving", "draining" or "not serving". The application sets it; a
// server that drains (RPCServer::Drain) sets "draining". A channel told to check health
// (ChannelOptions::useHealthCheck) takes an endpoint that does not answer "serving" out of its
// rotation until it does.
#pragma once
#include <cstdint>

#include "qormarshal/Export.h"

namespace qormarshal {

inline constexpr const char kHealthMethodName[] = "qormarshal.health";
// The push a draining server sends every session: {"method": "qormarshal.drain", "params": [],
// "push": true}. Send nothing new on that session.
inline constexpr const char kDrainPushMethod[] = "qormarshal.drain";

enum HealthStatus : std::int32_t {
  HealthStatus_kServing = 0,
  HealthStatus_kDraining = 1,
  HealthStatus_kNotServing = 2,
};

QORMARSHAL_EXPORT const char* HealthStatusName(HealthStatus status);  // "serving", "draining", "not serving"

// Registers the method under kHealthMethodName; a second call changes nothing. Remove it with
// MessageRegistrar::Instance()->UnRegister(kHealthMethodName).
QORMARSHAL_EXPORT void RegisterHealthHandler();

// Process-wide, like the registry that answers it; "serving" until set. Any thread.
QORMARSHAL_EXPORT void SetHealthStatus(HealthStatus status);
QORMARSHAL_EXPORT HealthStatus GetHealthStatus();

}  // namespace qormarshal
