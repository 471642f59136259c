// The traffic log: per-endpoint-name files (setting QorMarshalRPCLogging "true") and trace
// records of category "RPCLogger" at level 20. Never changes the traffic: every operation
// returns nothing, and a file that cannot be written leaves the caller unaffected.
//
// Settings are read once per process, at the first LogServerStart or LogClientSessionStart;
// the other operations only read the result. Each file entry is written under one hold of a
// process-wide leaf mutex and flushed, so entries of endpoints sharing a name never mix.
//
// Files are "brisel.rpc." + key + ".log" in the temporary directory, key being
// application name + "." + [pid + "."] + endpoint name, with '/' and NUL replaced by '_' so
// that no name can place the file outside that directory. They are created 0600, never through
// a symbolic link, and only a regular, singly linked file owned by this user is appended to.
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
// Received-buffer form: returns at once (no file entry, no trace record) unless file logging
// is on; only then is the buffer converted to text.
QORMARSHAL_EXPORT void LogRequest(const qorcore::UTF16String& entity, std::int64_t identity, const SessionPtr& session,
                                  std::int64_t msgid, const qorcore::ByteBuffer& buffer);
QORMARSHAL_EXPORT void LogResponse(const qorcore::UTF16String& entity, std::int64_t identity, const SessionPtr& session,
                                   std::int64_t msgid, const qorcore::UTF8String& text);
QORMARSHAL_EXPORT void LogResponse(const qorcore::UTF16String& entity, std::int64_t identity, const SessionPtr& session,
                                   std::int64_t msgid, const qorcore::ByteBuffer& buffer);
QORMARSHAL_EXPORT void LogPush(const qorcore::UTF16String& entity, std::int64_t identity, const SessionPtr& session,
                               std::int64_t msgid, const qorcore::UTF8String& text);
// Reads the settings first if they were not read yet.
QORMARSHAL_EXPORT void LogServerStart(const qorcore::UTF16String& entity, std::int64_t identity, const std::string& spec);
QORMARSHAL_EXPORT void LogServerStop(const qorcore::UTF16String& entity, std::int64_t identity,
                                     std::int64_t sessionsStarted);
// Session events are written only with file logging on and a session present; their trace
// record follows only a file entry that was written. The client start reads the settings first.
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

// Test seams. The pid flag stays false unless file logging is on, because its setting is read
// only then. The path is the file the given endpoint name logs to (whether or not it exists).
QORMARSHAL_EXPORT bool TestOnlyRPCLogPidInFileName();
QORMARSHAL_EXPORT std::string TestOnlyRPCLogFilePath(const qorcore::UTF16String& entity);

}  // namespace qormarshal
