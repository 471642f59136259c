// The traffic log: per-endpoint-name files (setting QorMarshalRPCLogging "true") and trace
// records of category "RPCLogger" at level 20. Never changes the traffic.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "qorcore/Types.h"
#include "qormarshal/Export.h"
#include "qortransport/Transport.h"

namespace qormarshal {

using SessionPtr = std::shared_ptr<qortransport::Session>;

// msgid 0 logs "notification", any other "request".
QORMARSHAL_EXPORT void LogRequest(const qorcore::UTF16String& entity, std::int64_t identity, const SessionPtr& session,
                                  std::int64_t msgid, const qorcore::UTF8String& text);
// Received-buffer form: returns at once unless file logging is on.
QORMARSHAL_EXPORT void LogRequest(const qorcore::UTF16String& entity, std::int64_t identity, const SessionPtr& session,
                                  std::int64_t msgid, const qorcore::ByteBuffer& buffer);
QORMARSHAL_EXPORT void LogResponse(const qorcore::UTF16String& entity, std::int64_t identity, const SessionPtr& session,
                                   std::int64_t msgid, const qorcore::UTF8String& text);
QORMARSHAL_EXPORT void LogResponse(const qorcore::UTF16String& entity, std::int64_t identity, const SessionPtr& session,
                                   std::int64_t msgid, const qorcore::ByteBuffer& buffer);
QORMARSHAL_EXPORT void LogPush(const qorcore::UTF16String& entity, std::int64_t identity, const SessionPtr& session,
                               std::int64_t msgid, const qorcore::UTF8String& text);
QORMARSHAL_EXPORT void LogServerStart(const qorcore::UTF16String& entity, std::int64_t identity, const std::string& spec);
QORMARSHAL_EXPORT void LogServerStop(const qorcore::UTF16String& entity, std::int64_t identity,
                                     std::int64_t sessionsStarted);
QORMARSHAL_EXPORT void LogClientSessionStart(const qorcore::UTF16String& entity, std::int64_t identity,
                                             const SessionPtr& session);
QORMARSHAL_EXPORT void LogClientSessionStop(const qorcore::UTF16String& entity, std::int64_t identity,
                                            const SessionPtr& session);
QORMARSHAL_EXPORT void LogServerSessionStart(const qorcore::UTF16String& entity, std::int64_t identity,
                                             const SessionPtr& session);
QORMARSHAL_EXPORT void LogServerSessionStop(const qorcore::UTF16String& entity, std::int64_t identity,
                                            const SessionPtr& session);

// True once the settings were read and file logging is on.
QORMARSHAL_EXPORT bool RPCLoggingEnabled();

}  // namespace qormarshal
