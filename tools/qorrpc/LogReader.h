// Reads the traffic log files that qormarshal endpoints write (setting QorMarshalRPCLogging) and
// pairs every request with its response(s) into a timeline.
//
// An entry is a header line, the message text for message events, and an empty line:
//   [pid:tid-hex] MM/DD/YYYY HH:MM:SS.mmm request: <identity-hex> sessid=N msgid=N
//   {"id":2,"method":"add","params":[1,2]}<NUL for a received message>
//   <empty line>
// A line that starts like a header cannot occur inside a JSON text, so the next header ends the
// text even when a peer's JSON spans several lines.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qorcore/serialization/JSON.h"

namespace qorrpc {

struct LogEntry {
  std::string file;
  std::size_t line = 0;         // 1-based line of the header
  std::string endpointKey;      // from the file name: application[.pid].endpoint
  unsigned long long pid = 0;
  unsigned long long tid = 0;
  std::string date;             // MM/DD/YYYY
  std::string time;             // HH:MM:SS.mmm
  std::int64_t stamp = 0;       // milliseconds since 1970-01-01, local wall clock taken as is
  std::string event;            // "request", "response", "server-start", ...
  std::string identity;         // lowercase hexadecimal, as written
  std::optional<unsigned long long> sessid;
  std::optional<long long> msgid;
  std::optional<long long> sesscount;
  std::optional<std::string> spec;
  std::string text;             // message JSON without the trailing NUL of a received message
  bool received = false;        // the text ended with a NUL: the endpoint received it
};

struct LogReadResult {
  std::vector<LogEntry> entries;
  std::size_t strayLines = 0;   // lines before the first header of a file (not part of any entry)
};

// Appends the entries of one file; false (and error) when the file cannot be read.
bool ReadLogFile(const std::string& path, LogReadResult& out, std::string& error);
// Parses one header line; exposed for the reader's own checks.
bool ParseLogHeader(const std::string& line, LogEntry& entry);
// "brisel.rpc.App.Server1.log" -> "App.Server1"; other names are kept (without directory).
std::string EndpointKeyFromFileName(const std::string& path);
// MM/DD/YYYY and HH:MM:SS[.mmm] to milliseconds; false when malformed.
bool ParseLogStamp(const std::string& date, const std::string& time, std::int64_t& stamp);

struct LogEndpoint {
  std::string key;
  unsigned long long pid = 0;
  std::string identity;
  std::string label;            // key, then "#N" when several endpoints share the key
  std::string role;             // "server", "client" or "" when the log does not tell
};

struct LogResponse {
  const LogEntry* entry = nullptr;
  bool parsed = false;
  bool isError = false;
  long long code = 0;
  std::string message;
  qorcore::serialization::JSONValue result;
};

struct LogCall {
  enum Kind { kRequest, kExtended, kNotification, kPush, kOrphanResponse, kEvent };
  Kind kind = kEvent;
  const LogEntry* entry = nullptr;
  std::size_t endpoint = 0;     // index into the endpoints
  bool parsed = false;          // the text is JSON
  std::string method;
  qorcore::serialization::JSONValue params;
  std::vector<LogResponse> responses;
};

struct LogTimeline {
  std::vector<LogEndpoint> endpoints;
  std::vector<LogCall> calls;   // in time order (stable: file order within one millisecond)
};

// entries must outlive the timeline.
LogTimeline BuildTimeline(const std::vector<LogEntry>& entries);
const char* KindName(LogCall::Kind kind);

}  // namespace qorrpc
