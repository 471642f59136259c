#include "RPCLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "Utils.h"
#include "qorcore/config/Application.h"
#include "qorcore/debug/Assert.h"
#include "qorcore/debug/DebugDatabase.h"
#include "qorcore/debug/Trace.h"
#include "qorcore/filesupport/File.h"
#include "qorcore/string/StringConversion.h"
#include "qorcore/threads/Threads.h"
#include "qorcore/utility/oUTF8StringStream.h"

namespace qormarshal {
namespace {

using qorcore::UTF16String;
using qorcore::UTF8String;

constexpr const char* kTraceCategory = "RPCLogger";
constexpr int kTraceLevel = 20;

// Written once under gConfigOnce, read afterwards without a lock (atomics keep that race-free).
std::once_flag gConfigOnce;
std::atomic<bool> gLoggingEnabled{false};
std::atomic<bool> gPidInFileName{false};

// Leaf lock: guards LogFileTable() and every write to a log file; held for one whole entry.
std::mutex gLogMutex;
// Log key (file-name part) -> open stream, guarded by gLogMutex. Entries are never removed and
// the table is never destroyed: streams stay open until the process ends, also for endpoints
// that log from static destructors.
std::map<UTF16String, std::FILE*>& LogFileTable() {
  static auto* const table = new std::map<UTF16String, std::FILE*>();
  return *table;
}

// One cache per kind of trace record.
qorcore::debug::TraceSite gTracePush;
qorcore::debug::TraceSite gTraceRequest;
qorcore::debug::TraceSite gTraceResponse;
qorcore::debug::TraceSite gTraceServerStart;
qorcore::debug::TraceSite gTraceServerStop;
qorcore::debug::TraceSite gTraceSession;

bool ReadBoolSetting(const char* key, bool defaultValue) {
  const UTF8String answer =
      qorcore::debug::DebugDatabase::Instance().GetEntry(UTF8String(key), UTF8String(defaultValue ? "true" : "false"));
  return answer == "true";  // exactly these four bytes: no case folding, no trimming
}

void ReadLogConfiguration() {
  std::call_once(gConfigOnce, [] {
    const bool enabled = ReadBoolSetting("QorMarshalRPCLogging", false);
    // The pid setting matters only for file names, so it is not even read without file logging.
    if (enabled) gPidInFileName.store(ReadBoolSetting("QorMarshalRPCLoggingPidFilename", false));
    gLoggingEnabled.store(enabled);
  });
}

bool LoggingEnabled() { return gLoggingEnabled.load(std::memory_order_acquire); }

// application name + "." + [pid + "."] + entity, with path separators and NULs made harmless:
// the key becomes a file name, and it must stay one name inside the temporary directory.
UTF16String LogKey(const UTF16String& entity) {
  UTF16String key = qorcore::config::GetApplicationName();
  key += u'.';
  if (gPidInFileName.load(std::memory_order_acquire)) {
    const std::string pid = std::to_string(qorcore::threads::GetCurrentProcessID());
    key += qorcore::string::AsciiToUTF16(pid.data(), pid.size());
    key += u'.';
  }
  key += entity;
  for (char16_t& c : key) {
    if (c == u'/' || c == u'\0') c = u'_';
  }
  return key;
}

std::string LogFilePath(const UTF16String& key) {
  UTF16String name = u"brisel.rpc.";
  name += key;
  name += u".log";
  return qorcore::filesupport::File(qorcore::filesupport::Dir::TempDir(), name, false).FullPathMultiByte();
}

// The folder of the log files, reached one component at a time from the root (or the working
// directory) so that no symbolic link another user planted is followed: a link is followed only
// when it belongs to this user or to root. A missing component is created, owner-only (0700).
// Yields a descriptor of the folder, or -1 with the reason in why.
int OpenLogFolder(const std::string& folder, std::string& why) {
  const bool absolute = !folder.empty() && folder[0] == '/';
  int dir = ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    why = std::string("cannot open ") + (absolute ? "/" : "the working directory") + ": " + std::strerror(errno);
    return -1;
  }
  std::string walked = absolute ? "" : ".";  // the folder up to the component at hand, for why
  for (std::size_t at = 0; at < folder.size();) {
    std::size_t end = folder.find('/', at);
    if (end == std::string::npos) end = folder.size();
    const std::string name = folder.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    walked += '/';
    walked += name;
    int next = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot create the folder " + walked + ": " + std::strerror(errno);
        ::close(dir);
        return -1;
      }
      next = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    struct stat st {};
    if (next < 0 || ::fstat(next, &st) != 0) {
      why = "cannot open the folder " + walked + ": " + std::strerror(errno);
      if (next >= 0) ::close(next);
      ::close(dir);
      return -1;
    }
    if (S_ISLNK(st.st_mode)) {
      ::close(next);
      if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        why = walked + " is a symbolic link of user " + std::to_string(st.st_uid) + ", not followed";
        ::close(dir);
        return -1;
      }
      next = ::openat(dir, name.c_str(), O_PATH | O_CLOEXEC);
      if (next < 0 || ::fstat(next, &st) != 0) {
        why = "cannot open the folder " + walked + ": " + std::strerror(errno);
        if (next >= 0) ::close(next);
        ::close(dir);
        return -1;
      }
    }
    ::close(dir);
    dir = next;
    if (!S_ISDIR(st.st_mode)) {
      why = walked + " is not a folder";
      ::close(dir);
      return -1;
    }
  }
  return dir;
}

// Appends to the file name in folder (created as OpenLogFolder says), refusing anything another
// user could have planted there: a symbolic link (O_NOFOLLOW), a FIFO or device (O_NONBLOCK, then
// regular files only), a file of another owner, or a second hard link to some file of ours. A new
// file is private (0600). Null with the reason in why when it cannot be.
std::FILE* OpenLogFile(const std::string& folder, const std::string& name, std::string& why) {
  const int dir = OpenLogFolder(folder, why);
  if (dir < 0) return nullptr;
  const int fd =
      ::openat(dir, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  const int openError = errno;
  ::close(dir);
  if (fd < 0) {
    // ENXIO: a FIFO nobody reads, or a device without its driver, opened without blocking.
    why = openError == ELOOP   ? "it is a symbolic link, not followed"
          : openError == ENXIO ? "it is not a regular file"
                               : std::strerror(openError);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    why = "it belongs to user " + std::to_string(st.st_uid);
  } else if (st.st_nlink != 1) {
    why = "it has another name (a hard link)";
  }
  if (!why.empty()) {
    ::close(fd);
    return nullptr;
  }
  if ((st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);  // an older, wider file of ours
  std::FILE* stream = ::fdopen(fd, "a");
  if (stream == nullptr) {
    why = std::strerror(errno);
    ::close(fd);
  }
  return stream;
}

// Log files that could not be opened and were reported, by path, guarded by gLogMutex: each is
// reported once, with the reason, however many entries then try again.
std::set<std::string>& ReportedLogFailures() {
  static auto* const paths = new std::set<std::string>();
  return *paths;
}

// REQUIRES: gLogMutex held. Null when the file cannot be opened; nothing is remembered then,
// so the next entry tries again (an operator may mend the folder meanwhile).
std::FILE* RPCLogInit(const UTF16String& entity) {
  UTF16String key = LogKey(entity);
  auto& table = LogFileTable();
  auto found = table.find(key);
  if (found != table.end()) return found->second;
  const std::string path = LogFilePath(key);
  const std::size_t slash = path.rfind('/');  // the folder's path ends there: File joins them so
  std::string why;
  std::FILE* stream = OpenLogFile(path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1), why);
  if (stream == nullptr) {
    if (ReportedLogFailures().insert(path).second) {
      const std::string message = "cannot write the traffic log " + path + ": " + why + "; its entries are dropped";
      qorcore::debug::ReportAssert("qormarshal/src/RPCLogger", 121, "qormarshal::RPCLogInit", "false",
                                   message.c_str());
    }
    return nullptr;
  }
  table.emplace(std::move(key), stream);
  return stream;
}

void LogLinePrefix(std::FILE* stream) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local {};
  ::localtime_r(&seconds, &local);
  std::fprintf(stream, "[%lld:%llx] %02d/%02d/%04d %02d:%02d:%02d.%03d ",
               static_cast<long long>(qorcore::threads::GetCurrentProcessID()),
               static_cast<unsigned long long>(qorcore::threads::GetCurrentThreadID()), local.tm_mon + 1,
               local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
               static_cast<int>(millis));
}

// The header line goes through a 2048-byte buffer; a longer one (only a long spec gets there)
// is written whole rather than cut, so the entry keeps its closing quote and newline.
template <class... Args>
void WriteHeader(std::FILE* stream, const char* format, Args... args) {
  char buffer[2048];
  const int length = std::snprintf(buffer, sizeof buffer, format, args...);
  if (length < 0) return;
  if (static_cast<std::size_t>(length) < sizeof buffer) {
    std::fwrite(buffer, 1, static_cast<std::size_t>(length), stream);
    return;
  }
  std::string longer(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(longer.data(), longer.size(), format, args...);
  std::fwrite(longer.data(), 1, static_cast<std::size_t>(length), stream);
}

// Writes one whole entry under gLogMutex: prefix, header, rest, flush. writeBody gets the
// stream; returns whether the entry was written (false when the file could not be opened).
template <class Body>
bool WriteEntry(const UTF16String& entity, Body&& writeBody) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  std::FILE* stream = RPCLogInit(entity);
  if (stream == nullptr) return false;
  LogLinePrefix(stream);
  writeBody(stream);
  std::fflush(stream);
  return true;
}

unsigned long long SessionId(const SessionPtr& session) { return session ? session->GetSessionID() : 0; }

void LogMessageEntry(const char* event, const UTF16String& entity, std::int64_t identity,
                     unsigned long long sessionId, std::int64_t msgid, std::string_view text) {
  WriteEntry(entity, [&](std::FILE* stream) {
    WriteHeader(stream, "%s: %llx sessid=%llu msgid=%lld\n", event, static_cast<unsigned long long>(identity),
                sessionId, static_cast<long long>(msgid));
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputs("\n\n", stream);
  });
}

void TraceMessage(const char* event, const UTF16String& entity, std::int64_t identity,
                  unsigned long long sessionId, std::int64_t msgid, std::string_view text) {
  qorcore::utility::oUTF8StringStream out;
  out << event << ": " << identity << " sessid=" << sessionId << " msgid=" << msgid
      << " entity: " << qorcore::string::UTF16to8(entity) << " " << text << "\r\n";
  qorcore::debug::Trace(kTraceLevel, kTraceCategory, out.str());
}

void LogMessage(qorcore::debug::TraceSite& site, const char* event, const UTF16String& entity, std::int64_t identity,
                const SessionPtr& session, std::int64_t msgid, std::string_view text) {
  const bool toFile = LoggingEnabled();
  const bool toTrace = site.Enabled(kTraceCategory, kTraceLevel);
  if (!toFile && !toTrace) return;  // the common case: no virtual call, no formatting
  // Asked outside the lock: the session is the transport's, and gLogMutex stays a leaf.
  const unsigned long long sessionId = SessionId(session);
  if (toFile) LogMessageEntry(event, entity, identity, sessionId, msgid, text);
  if (toTrace) TraceMessage(event, entity, identity, sessionId, msgid, text);
}

void LogSessionEntry(const char* event, const UTF16String& entity, std::int64_t identity,
                     const SessionPtr& session) {
  if (!LoggingEnabled() || !session) return;
  const unsigned long long sessionId = session->GetSessionID();
  const std::string spec = session->GetSpec();
  std::lock_guard<std::mutex> lock(gLogMutex);
  std::FILE* stream = RPCLogInit(entity);
  if (stream == nullptr) return;  // no file entry, so no trace record either
  LogLinePrefix(stream);
  WriteHeader(stream, "%s: %llx sessid=%llu, spec=\"%s\"\n", event, static_cast<unsigned long long>(identity),
              sessionId, spec.c_str());
  std::fputs("\n", stream);
  std::fflush(stream);
  if (gTraceSession.Enabled(kTraceCategory, kTraceLevel)) {
    qorcore::utility::oUTF8StringStream out;
    out << event << ": " << identity << " sessid=" << sessionId << " spec=" << spec << "\r\n";
    qorcore::debug::Trace(kTraceLevel, kTraceCategory, out.str());
  }
}

const char* RequestEvent(std::int64_t msgid) { return msgid != 0 ? "request" : "notification"; }

}  // namespace

void LogRequest(const UTF16String& entity, std::int64_t identity, const SessionPtr& session, std::int64_t msgid,
                const UTF8String& text) {
  LogMessage(gTraceRequest, RequestEvent(msgid), entity, identity, session, msgid, text);
}

void LogRequest(const UTF16String& entity, std::int64_t identity, const SessionPtr& session, std::int64_t msgid,
                const qorcore::ByteBuffer& buffer) {
  if (!LoggingEnabled()) return;  // the conversion is paid only when a file wants the text
  LogRequest(entity, identity, session, msgid, BufferToUTF8String(buffer));
}

void LogResponse(const UTF16String& entity, std::int64_t identity, const SessionPtr& session, std::int64_t msgid,
                 const UTF8String& text) {
  LogMessage(gTraceResponse, "response", entity, identity, session, msgid, text);
}

void LogResponse(const UTF16String& entity, std::int64_t identity, const SessionPtr& session, std::int64_t msgid,
                 const qorcore::ByteBuffer& buffer) {
  if (!LoggingEnabled()) return;
  LogResponse(entity, identity, session, msgid, BufferToUTF8String(buffer));
}

void LogPush(const UTF16String& entity, std::int64_t identity, const SessionPtr& session, std::int64_t msgid,
             const UTF8String& text) {
  LogMessage(gTracePush, "push", entity, identity, session, msgid, text);
}

void LogServerStart(const UTF16String& entity, std::int64_t identity, const std::string& spec) {
  ReadLogConfiguration();
  if (LoggingEnabled()) {
    WriteEntry(entity, [&](std::FILE* stream) {
      WriteHeader(stream, "%s: %llx spec=\"%s\"\n", "server-start", static_cast<unsigned long long>(identity),
                  spec.c_str());
      std::fputs("\n", stream);
    });
  }
  if (gTraceServerStart.Enabled(kTraceCategory, kTraceLevel)) {
    qorcore::utility::oUTF8StringStream out;
    out << "server-start: " << identity << " entity: " << qorcore::string::UTF16to8(entity) << " spec=" << spec
        << "\r\n";
    qorcore::debug::Trace(kTraceLevel, kTraceCategory, out.str());
  }
}

void LogServerStop(const UTF16String& entity, std::int64_t identity, std::int64_t sessionsStarted) {
  if (LoggingEnabled()) {
    WriteEntry(entity, [&](std::FILE* stream) {
      WriteHeader(stream, "%s: %llx sesscount=%lld\n", "server-stop", static_cast<unsigned long long>(identity),
                  static_cast<long long>(sessionsStarted));
      std::fputs("\n", stream);
    });
  }
  if (gTraceServerStop.Enabled(kTraceCategory, kTraceLevel)) {
    qorcore::utility::oUTF8StringStream out;
    out << "server-stop: " << identity << " entity: " << qorcore::string::UTF16to8(entity)
        << " sesscount=" << sessionsStarted << "\r\n";
    qorcore::debug::Trace(kTraceLevel, kTraceCategory, out.str());
  }
}

void LogClientSessionStart(const UTF16String& entity, std::int64_t identity, const SessionPtr& session) {
  ReadLogConfiguration();
  LogSessionEntry("client-sess-start", entity, identity, session);
}

void LogClientSessionStop(const UTF16String& entity, std::int64_t identity, const SessionPtr& session) {
  LogSessionEntry("client-sess-stop", entity, identity, session);
}

void LogServerSessionStart(const UTF16String& entity, std::int64_t identity, const SessionPtr& session) {
  LogSessionEntry("server-sess-start", entity, identity, session);
}

void LogServerSessionStop(const UTF16String& entity, std::int64_t identity, const SessionPtr& session) {
  LogSessionEntry("server-sess-stop", entity, identity, session);
}

bool RPCLoggingEnabled() { return LoggingEnabled(); }

bool TestOnlyRPCLogPidInFileName() { return gPidInFileName.load(std::memory_order_acquire); }

std::string TestOnlyRPCLogFilePath(const UTF16String& entity) { return LogFilePath(LogKey(entity)); }

}  // namespace qormarshal
