// qorrpc log: the traffic log files as a timeline of calls with their latency and errors.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "LogHtml.h"
#include "LogReader.h"
#include "Qorrpc.h"
#include "qorcore/string/StringConversion.h"

namespace qorrpc {

namespace json = qorcore::serialization;

namespace {

// Printed to stdout by RunLog for --help. The option names are spelled out again in the
// Args::Parse table there, so an option added or renamed must be changed in both places.
constexpr const char* kLogHelp =
    "usage: qorrpc log FILE... [options]\n"
    "\n"
    "Reads traffic log files (written by endpoints when the setting QorMarshalRPCLogging is\n"
    "\"true\": $TMPDIR/brisel.rpc.<application>.<endpoint>.log), pairs each request with its\n"
    "response by endpoint, session and id, and prints a timeline: one line per call with its\n"
    "result or error and its latency, one per notification, push and endpoint event.\n"
    "\n"
    "options:\n"
    "  --method NAME      only calls, notifications and pushes of this method\n"
    "  --endpoint NAME    only this endpoint: its name, its label (name#2) or identity (hex)\n"
    "  --session N        only this session id\n"
    "  --since TIME       only entries at or after TIME: HH:MM[:SS[.mmm]] (time of day)\n"
    "                     or 'MM/DD/YYYY HH:MM:SS[.mmm]'\n"
    "  --until TIME       only entries at or before TIME\n"
    "  --errors           only calls answered with an error\n"
    "  --full             do not shorten parameters and results\n"
    "  --json             one JSON object per line instead of the timeline; \"time\" is ISO\n"
    "                     8601 with the offset of this machine's time zone, as\n"
    "                     2024-02-29T23:59:59.990+01:00 (a log is written in local time)\n"
    "  --html FILE        write the timeline as one self-contained page instead (sessions as\n"
    "                     lanes, requests as arrows with their latency, errors in red, a\n"
    "                     latency histogram per method, a filter box); it loads nothing\n"
    "\n"
    "Latency is the time between the two log entries (millisecond resolution).\n"
    "\n"
    "exit status: 0 read, 1 a FILE gave no log entry at all (no line parsed: the wrong file?),\n"
    "2 bad arguments or a FILE that cannot be read, 130 interrupted, 143 terminated.\n";

// Goes through UTF-16 and back, so the result is the converter's own UTF-8 rather than the raw
// bytes found in the log. JSON strings get this through Str; WritePage also calls it directly for
// the page title.
std::string Clean(const std::string& s) {
  const qorcore::UTF16String wide = qorcore::string::UTF8to16(s, nullptr, nullptr);
  return ToUTF8(wide);
}

// The length is passed along with the pointer, so the value does not depend on a terminating null.
json::JSONValue Str(const std::string& s) {
  const std::string clean = Clean(s);
  return json::MakeJSONValue(qorcore::UTF8String(clean.data(), clean.size()));
}
json::JSONValue Int(long long v) { return json::MakeJSONValue(v); }

// An empty JSONValue leaves the key out altogether. Callers rely on this: a call without params or
// a response without a result needs no test of its own. Writing a key twice keeps the later value.
void Put(json::grammar::object& o, const char* key, json::JSONValue v) {
  if (v) o[qorcore::UTF8String(key)] = std::move(v);
}

// The limit counts bytes, and the dots come on top of it, so a shortened text can be limit + 3
// bytes long.
std::string Shorten(const std::string& s, bool full, std::size_t limit = 60) {
  if (full || s.size() <= limit) return s;
  // Because s is longer than limit here, s[cut] is in range. With limit 60 and a two-byte
  // character in bytes 59 and 60, s[60] is a continuation byte, cut drops to 59, and the character
  // is left out whole instead of being split.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) --cut;  // whole characters
  return s.substr(0, cut) + "...";
}

// A missing value becomes an empty string, so callers can pass params or a result without checking
// it first.
std::string Compact(const json::JSONValue& v) { return v ? JSONText(v, false) : std::string(); }

// Printable runs before Shorten, so the limit applies to the text as shown, escapes included. The
// "error <code>: " prefix is not counted against it.
std::string ResponseText(const LogResponse& r, bool full, std::size_t limit = 60) {
  if (r.isError) {
    return "error " + std::to_string(r.code) + ": " + Shorten(Printable(r.message), full, limit);
  }
  return Shorten(Printable(Compact(r.result)), full, limit);
}

// A --since or --until bound in milliseconds. With timeOfDay it counts from midnight, otherwise it
// is a full stamp to compare directly with LogEntry::stamp. While set is false the filter lets
// everything through.
struct TimeFilter {
  bool set = false;
  bool timeOfDay = false;
  std::int64_t value = 0;
};

// Returns false when the text is no valid time. set is already true by then, so a caller must not
// go on to use the filter after a failure.
bool ParseTimeFilter(const std::string& text, TimeFilter& f) {
  f.set = true;
  std::string date;
  std::string time = text;
  if (const auto space = text.find(' '); space != std::string::npos) {
    date = text.substr(0, space);
    time = text.substr(space + 1);
  }
  // The order of these two steps matters: "12:30" becomes "12:30:00", which then has the eight
  // characters the next test looks for and becomes "12:30:00.000". Other lengths go to
  // ParseLogStamp unchanged. As a result --until 12:30 ends at the start of that minute, and an
  // entry at 12:30:00.500 is left out.
  if (time.size() == 5) time += ":00";
  if (time.size() == 8) time += ".000";
  if (date.empty()) {
    f.timeOfDay = true;
    // The fixed date is day zero of the stamp scale, so the value comes out as plain milliseconds
    // since midnight, which is what Passes compares against.
    return ParseLogStamp("01/01/1970", time, f.value);
  }
  return ParseLogStamp(date, time, f.value);
}

// Both bounds are inclusive; lower tells whether f is the start or the end of the range.
bool Passes(const TimeFilter& f, std::int64_t stamp, bool lower) {
  if (!f.set) return true;
  // Reduces the stamp to its time of day, so the bound applies to each day in the log. Adding a
  // day and taking the remainder again keeps stamps before the epoch in range: -1 gives 86399999,
  // that is 23:59:59.999. Since both bounds must hold, --since 22:00 with --until 02:00 selects
  // nothing rather than the night between.
  const std::int64_t v = f.timeOfDay ? ((stamp % 86400000) + 86400000) % 86400000 : stamp;
  return lower ? v >= f.value : v <= f.value;
}

// "name" matches the log key "app.name" and the label "app.name#2" by their last component.
bool EndsWithComponent(const std::string& s, const std::string& tail) {
  // The character before the tail must be a dot, so "name" matches "app.name" but "me" does not.
  // The size test comes first and keeps both the compare offset and that index from going below
  // zero.
  return s == tail || (s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0 &&
                       s[s.size() - tail.size() - 1] == '.');
}

// The key has no #n suffix, so a bare name selects all endpoints sharing that key, while "name#2"
// can match a label and picks out one of them. The identity has to be given in full and in the
// same letter case.
bool MatchesEndpoint(const LogEndpoint& ep, const std::string& wanted) {
  return wanted == ep.identity || EndsWithComponent(ep.key, wanted) || EndsWithComponent(ep.label, wanted);
}

// Looks at every response, so a stream with a single failed response passes --errors, as does an
// unmatched response that is an error. The error count in RunLog's summary is narrower: it covers
// plain requests.
bool HasError(const LogCall& c) {
  return std::any_of(c.responses.begin(), c.responses.end(), [](const LogResponse& r) { return r.isError; });
}

// Empty when the entry carries neither field; PageCallJSON tests for that before it adds a
// separating space.
std::string EventDetails(const LogEntry& e) {
  std::string s;
  if (e.spec) s += "spec=\"" + Printable(*e.spec) + "\"";
  if (e.sesscount) s += "sessions=" + std::to_string(*e.sesscount);
  return s;
}

// Builds the last column of a timeline line. Parameters and results are shortened unless full is
// set, and text that did not parse as JSON is shown as it was logged, marked "(not JSON)".
std::string Body(const LogCall& c, bool full) {
  const LogEntry& e = *c.entry;
  if (c.kind == LogCall::kEvent) return EventDetails(e);
  std::string call;
  if (c.parsed || c.kind == LogCall::kOrphanResponse) {
    call = Printable(c.method);
    if (c.params) call += " " + Shorten(Printable(Compact(c.params)), full);
  } else {
    call = "(not JSON) " + Shorten(Printable(e.text), full);
  }
  // Measured from the request's entry, so it makes sense for kinds whose own entry is a request;
  // the unmatched response below is printed without one.
  const auto latency = [&](const LogResponse& r) { return "(" + FormatDuration(r.entry->stamp - e.stamp) + ")"; };
  switch (c.kind) {
    case LogCall::kRequest:
      if (c.responses.empty()) return call + " -> no response";
      return call + " -> " + ResponseText(c.responses.front(), full) + "  " + latency(c.responses.front());
    case LogCall::kExtended: {
      if (c.responses.empty()) return call + " -> no response";
      std::string list;
      // A stream lists at most five responses, each cut at 24 bytes to keep the line readable.
      // With seven responses the line shows five and ", ...", but still says "7 responses", and
      // the last latency is that of the seventh.
      const std::size_t shown = full ? c.responses.size() : std::min<std::size_t>(c.responses.size(), 5);
      for (std::size_t i = 0; i < shown; ++i) {
        if (i) list += ", ";
        list += ResponseText(c.responses[i], full, 24);
      }
      if (shown < c.responses.size()) list += ", ...";
      const std::size_t n = c.responses.size();
      return call + " -> " + std::to_string(n) + (n == 1 ? " response: " : " responses: ") + list +
             "  (first " + FormatDuration(c.responses.front().entry->stamp - e.stamp) + ", last " +
             FormatDuration(c.responses.back().entry->stamp - e.stamp) + ")";
    }
    case LogCall::kOrphanResponse:
      // front() is read without a check, so a call of this kind must hold its response in
      // responses.
      return "no matching request: " + ResponseText(c.responses.front(), full);
    default:
      return call;
  }
}

// "error": {"code", "message"} or "result" of one response.
void PutOutcome(json::grammar::object& o, const LogResponse& r) {
  // Adds at most one of the two keys. A successful response whose result is empty adds neither,
  // because Put drops it.
  if (r.isError) {
    json::grammar::object err;
    Put(err, "code", Int(r.code));
    Put(err, "message", Str(r.message));
    Put(o, "error", json::MakeJSONValue(std::move(err)));
  } else {
    Put(o, "result", r.result);
  }
}

// The entry's wall-clock time as ISO 8601 with the offset of this machine's time zone at that
// moment (a log is written in local time, without its zone): 2024-02-29T23:59:59.990+01:00.
std::string IsoTime(const LogEntry& e) {
  int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0, ms = 0;
  // The milliseconds are optional and stay 0 when absent, hence three fields suffice for the time.
  // If either part cannot be read, the caller gets the logged text unchanged instead of an
  // invented time.
  if (std::sscanf(e.date.c_str(), "%d/%d/%d", &month, &day, &year) != 3 ||
      std::sscanf(e.time.c_str(), "%d:%d:%d.%d", &hour, &minute, &second, &ms) < 3) {
    return e.date + " " + e.time;
  }
  // mktime expects years since 1900 and months from 0. With tm_isdst at -1 it works out itself
  // whether daylight saving applied at that moment, so winter and summer entries of one log can
  // get different offsets.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  long offset = 0;
  // If mktime fails the offset stays 0 and is printed as +00:00. mktime may also normalize tm,
  // which is why the output below uses the parsed numbers and takes nothing but the offset from
  // tm.
  if (std::mktime(&tm) != static_cast<std::time_t>(-1)) offset = tm.tm_gmtoff;
  // The sign is split off first so that the division and remainder work on a positive number:
  // -12600 seconds gives '-', 3 hours and 30 minutes, hence -03:30.
  const char sign = offset < 0 ? '-' : '+';
  const long absolute = offset < 0 ? -offset : offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", year, month, day, hour, minute,
                second, ms, sign, absolute / 3600, (absolute % 3600) / 60);
  return buf;
}

// One element of a stream's "responses" array; the latency counts from the request, not from the
// previous response.
json::JSONValue ResponseJSON(const LogResponse& r, const LogEntry& request) {
  json::grammar::object o;
  Put(o, "time", Str(IsoTime(*r.entry)));
  Put(o, "latencyMs", Int(r.entry->stamp - request.stamp));
  PutOutcome(o, r);
  return json::MakeJSONValue(std::move(o));
}

// Builds the --json object for one call. Optional fields are left out rather than written as null,
// so a reader has to test for the key.
json::JSONValue CallJSON(const LogCall& c, const LogEndpoint& ep) {
  const LogEntry& e = *c.entry;
  json::grammar::object o;
  Put(o, "time", Str(IsoTime(e)));
  Put(o, "endpoint", Str(ep.label));
  if (!ep.role.empty()) Put(o, "role", Str(ep.role));
  Put(o, "pid", Int(static_cast<long long>(e.pid)));
  Put(o, "identity", Str(e.identity));
  if (e.sessid) Put(o, "session", Int(static_cast<long long>(*e.sessid)));
  Put(o, "event", Str(e.event));
  Put(o, "file", Str(e.file));
  Put(o, "line", Int(static_cast<long long>(e.line)));
  // Endpoint events end here, since id, method and outcome do not apply to them.
  if (c.kind == LogCall::kEvent) {
    Put(o, "kind", Str("event"));
    if (e.spec) Put(o, "spec", Str(*e.spec));
    if (e.sesscount) Put(o, "sessions", Int(*e.sesscount));
    return json::MakeJSONValue(std::move(o));
  }
  Put(o, "kind", Str(KindName(c.kind)));
  if (e.msgid) Put(o, "id", Int(*e.msgid));
  // An unmatched response has no request to take a method or params from. A message that did not
  // parse is passed on whole as "text".
  if (c.kind != LogCall::kOrphanResponse) {
    if (c.parsed) {
      Put(o, "method", Str(c.method));
      Put(o, "params", c.params);
    } else {
      Put(o, "text", Str(e.text));
    }
  }
  // Streams get an array even when nothing was answered; the other kinds carry their outcome
  // directly in the object. A request without "latencyMs" is one that got no response.
  if (c.kind == LogCall::kExtended) {
    json::grammar::array list;
    for (const auto& r : c.responses) list.push_back(ResponseJSON(r, e));
    Put(o, "responses", json::MakeJSONValue(std::move(list)));
  } else if (!c.responses.empty()) {
    const LogResponse& r = c.responses.front();
    if (c.kind == LogCall::kRequest) Put(o, "latencyMs", Int(r.entry->stamp - e.stamp));
    PutOutcome(o, r);
  }
  return json::MakeJSONValue(std::move(o));
}

// One call as the page draws it: times in milliseconds after the first entry shown.
json::JSONValue PageCallJSON(const LogCall& c, std::int64_t t0, bool full) {
  // "e" is an index into the endpoints array that WritePage writes, not a name. A missing session
  // is -1 and a missing id is null.
  const LogEntry& e = *c.entry;
  json::grammar::object o;
  Put(o, "k", Str(KindName(c.kind)));
  Put(o, "t", Int(e.stamp - t0));
  Put(o, "e", Int(static_cast<long long>(c.endpoint)));
  Put(o, "s", Int(e.sessid ? static_cast<long long>(*e.sessid) : -1));
  Put(o, "id", e.msgid && c.kind != LogCall::kEvent ? Int(*e.msgid) : json::MakeJSONValue(json::G_NullType));
  Put(o, "m", Str(c.kind == LogCall::kEvent ? std::string() : c.method));
  std::string params;
  if (c.kind != LogCall::kEvent && c.kind != LogCall::kOrphanResponse) {
    // 200 bytes here against 60 in the timeline, as the page has more room; --full lifts both
    // limits.
    params = c.parsed ? Shorten(Compact(c.params), full, 200) : "(not JSON) " + Shorten(e.text, full, 200);
  }
  Put(o, "p", Str(params));
  Put(o, "ev", Str(c.kind == LogCall::kEvent ? e.event + (EventDetails(e).empty() ? "" : " " + EventDetails(e))
                                              : std::string()));
  json::grammar::array responses;
  // Each response is a four-element array: time, error flag, code, text. The order is part of the
  // format the page reads. The time counts from t0, not from the request: a request at 1500
  // answered at 1620 has "t" 1500 and a response time of 1620, a latency of 120 ms.
  for (const auto& r : c.responses) {
    json::grammar::array one;
    one.push_back(Int(r.entry->stamp - t0));
    one.push_back(Int(r.isError ? 1 : 0));
    one.push_back(Int(r.code));
    one.push_back(Str(r.isError ? Shorten(r.message, full, 200) : Shorten(Compact(r.result), full, 200)));
    responses.push_back(json::MakeJSONValue(std::move(one)));
  }
  Put(o, "r", json::MakeJSONValue(std::move(responses)));
  return json::MakeJSONValue(std::move(o));
}

// Gathers the whole page data in memory and hands it to WriteLogHtml in one go.
int WritePage(const std::string& path, const LogTimeline& timeline, const std::vector<const LogCall*>& shown,
              const std::vector<std::string>& files, bool full) {
  std::string title = "qorrpc traffic log:";
  // Keeps the file name without its directory. With no slash find_last_of gives npos, and npos + 1
  // wraps to 0, so the whole name is kept.
  for (const auto& f : files) title += " " + f.substr(f.find_last_of('/') + 1);
  json::grammar::object data;
  Put(data, "title", Str(title));
  Put(data, "start", Str(shown.empty() ? std::string() : IsoTime(*shown.front()->entry)));
  json::grammar::array endpoints;
  // All endpoints are written, even those whose calls were filtered out, because the calls refer
  // to them by their position in timeline.endpoints.
  for (const auto& ep : timeline.endpoints) {
    json::grammar::object o;
    Put(o, "label", Str(ep.label));
    Put(o, "role", Str(ep.role));
    endpoints.push_back(json::MakeJSONValue(std::move(o)));
  }
  Put(data, "endpoints", json::MakeJSONValue(std::move(endpoints)));
  // Zero is the first entry shown, not the first in the log, so filters move the origin of the
  // page.
  const std::int64_t t0 = shown.empty() ? 0 : shown.front()->entry->stamp;
  json::grammar::array calls;
  calls.reserve(shown.size());
  for (const LogCall* c : shown) {
    // An interrupt here ends the run before WriteLogHtml is called, so no partial page is written.
    if (StopSignals::Requested()) return InterruptedStatus();
    calls.push_back(PageCallJSON(*c, t0, full));
  }
  Put(data, "calls", json::MakeJSONValue(std::move(calls)));
  std::string error;
  const std::string shownTitle = Clean(title) + (shown.empty() ? "" : " (from " + IsoTime(*shown.front()->entry) + ")");
  if (!WriteLogHtml(path, JSONText(json::MakeJSONValue(std::move(data)), false), shownTitle, error)) {
    return Fail(kExitUsage, error);
  }
  std::printf("wrote %s (%zu entries)\n", path.c_str(), shown.size());
  return kExitOK;
}

std::int64_t Percentile(std::vector<std::int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  std::size_t i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

// Checks all arguments before opening a file, reads the files into one list, pairs the entries,
// filters the calls, and then prints them as a page, as JSON lines or as the text timeline. Long
// loops poll StopSignals so that an interrupt ends the command with its own status.
int RunLog(const std::vector<std::string>& words) {
  Args args;
  std::string error;
  if (!args.Parse(words,
                  {{"method", true}, {"endpoint", true}, {"session", true}, {"since", true}, {"until", true},
                   {"errors", false}, {"full", false}, {"json", false}, {"html", true}},
                  error)) {
    return Fail(kExitUsage, error + " (see qorrpc log --help)");
  }
  // Comes before the FILE check so that --help works on its own.
  if (args.Has("help")) {
    std::fputs(kLogHelp, stdout);
    return kExitOK;
  }
  if (args.Positional().empty()) return Fail(kExitUsage, "log needs at least one FILE (see qorrpc log --help)");
  std::optional<unsigned long long> session;
  if (auto s = args.Get("session")) {
    long long v = 0;
    if (!ParseInteger(*s, 0, 0x7fffffffffffffffLL, v)) return Fail(kExitUsage, "bad --session '" + *s + "'");
    session = static_cast<unsigned long long>(v);
  }
  TimeFilter since;
  TimeFilter until;
  // Without the option the parser is not called and the filter stays unset, which Passes treats as
  // no bound.
  if (auto s = args.Get("since"); s && !ParseTimeFilter(*s, since)) {
    return Fail(kExitUsage, "bad --since '" + *s + "': expected HH:MM[:SS[.mmm]] or 'MM/DD/YYYY HH:MM:SS'");
  }
  if (auto s = args.Get("until"); s && !ParseTimeFilter(*s, until)) {
    return Fail(kExitUsage, "bad --until '" + *s + "': expected HH:MM[:SS[.mmm]] or 'MM/DD/YYYY HH:MM:SS'");
  }
  const std::optional<std::string> method = args.Get("method");
  const std::optional<std::string> endpoint = args.Get("endpoint");
  const bool onlyErrors = args.Has("errors");
  const bool full = args.Has("full");
  const bool asJSON = args.Has("json");
  const std::optional<std::string> html = args.Get("html");
  if (asJSON && html) return Fail(kExitUsage, "--json and --html exclude each other (see qorrpc log --help)");
  if (html && html->empty()) return Fail(kExitUsage, "--html needs a FILE to write");

  LogReadResult read;
  int status = kExitOK;
  for (const auto& file : args.Positional()) {
    // Entries of all files collect in read, so the growth of the list shows whether this file gave
    // any. A file without entries sets the status but the others are still read, and a later good
    // file does not reset it. A file that cannot be read ends the run at once.
    const std::size_t before = read.entries.size();
    if (StopSignals::Requested()) return InterruptedStatus();
    if (!ReadLogFile(file, read, error)) return Fail(kExitUsage, error);
    // Most likely the wrong file: say so, and let a script see it in the exit status.
    if (read.entries.size() == before) {
      status = Fail(kExitErrorReply, "no traffic-log entry in '" + file + "' (no line parsed)");
    }
  }
  if (StopSignals::Requested()) return InterruptedStatus();
  // Goes to stderr, so that the output on stdout stays one JSON object per line with --json.
  if (read.strayLines) {
    std::fprintf(stderr, "qorrpc: skipped %zu line(s) that belong to no log entry\n", read.strayLines);
  }
  // Pairing runs on the full list, before any filter. A request inside the time range therefore
  // keeps its response even when that was logged after --until.
  const LogTimeline timeline = BuildTimeline(read.entries);

  // Points into timeline.calls, so timeline must stay in place and unchanged for as long as shown
  // is used.
  std::vector<const LogCall*> shown;
  for (const auto& c : timeline.calls) {
    const LogEndpoint& ep = timeline.endpoints[c.endpoint];
    const LogEntry& e = *c.entry;
    // Events and unmatched responses have no method to compare, so --method drops them.
    if (method && (c.kind == LogCall::kEvent || c.kind == LogCall::kOrphanResponse || c.method != *method)) continue;
    if (endpoint && !MatchesEndpoint(ep, *endpoint)) continue;
    // An entry without a session id compares unequal to any requested number and is dropped as
    // well.
    if (session && e.sessid != session) continue;
    if (!Passes(since, e.stamp, true) || !Passes(until, e.stamp, false)) continue;
    if (onlyErrors && !HasError(c)) continue;
    shown.push_back(&c);
  }

  if (html) {
    const int written = WritePage(*html, timeline, shown, args.Positional(), full);
    // A failed or interrupted write takes precedence; otherwise the status from reading stands, so
    // the page can be written and the command still report a file without entries.
    return written != kExitOK ? written : status;
  }
  if (asJSON) {
    for (const LogCall* c : shown) {
      if (StopSignals::Requested()) return InterruptedStatus();
      std::printf("%s\n", JSONText(CallJSON(*c, timeline.endpoints[c->endpoint]), false).c_str());
    }
    return status;
  }

  // Column widths need a pass over all shown calls before the first line can be printed.
  std::size_t labelWidth = 0;
  std::size_t sessionWidth = 0;
  std::size_t kindWidth = 0;
  std::size_t idWidth = 0;
  // Events show their own event name in the kind column, so they can be told apart.
  auto kindOf = [](const LogCall& c) { return c.kind == LogCall::kEvent ? c.entry->event : std::string(KindName(c.kind)); };
  auto idOf = [](const LogCall& c) {
    return (c.kind == LogCall::kRequest || c.kind == LogCall::kExtended || c.kind == LogCall::kOrphanResponse) &&
                   c.entry->msgid
               ? "#" + std::to_string(*c.entry->msgid)
               : std::string();
  };
  auto sessionOf = [](const LogCall& c) {
    return c.entry->sessid ? "s" + std::to_string(*c.entry->sessid) : std::string("-");
  };
  for (const LogCall* c : shown) {
    labelWidth = std::max(labelWidth, timeline.endpoints[c->endpoint].label.size());
    sessionWidth = std::max(sessionWidth, sessionOf(*c).size());
    kindWidth = std::max(kindWidth, kindOf(*c).size());
    idWidth = std::max(idWidth, idOf(*c).size());
  }
  std::string lastDate;
  std::size_t requests = 0, errors = 0, unanswered = 0, streams = 0, notifications = 0, pushes = 0;
  std::vector<std::int64_t> latencies;
  for (const LogCall* c : shown) {
    if (StopSignals::Requested()) return InterruptedStatus();
    const LogEntry& e = *c->entry;
    // lastDate starts empty, so the first entry prints a date line too; later ones do so when the
    // date changes.
    if (e.date != lastDate) {
      std::printf("--- %s ---\n", e.date.c_str());
      lastDate = e.date;
    }
    std::printf("%s  %-*s  %-*s  %-*s  %-*s  %s\n", e.time.c_str(), static_cast<int>(labelWidth),
                Printable(timeline.endpoints[c->endpoint].label).c_str(), static_cast<int>(sessionWidth),
                sessionOf(*c).c_str(), static_cast<int>(kindWidth), kindOf(*c).c_str(), static_cast<int>(idWidth),
                idOf(*c).c_str(), Body(*c, full).c_str());
    switch (c->kind) {
      case LogCall::kRequest:
        ++requests;
        // Unanswered requests add no latency, so they do not distort the percentiles.
        if (c->responses.empty()) {
          ++unanswered;
        } else {
          latencies.push_back(c->responses.front().entry->stamp - e.stamp);
          if (c->responses.front().isError) ++errors;
        }
        break;
      case LogCall::kExtended: ++streams; break;
      case LogCall::kNotification: ++notifications; break;
      case LogCall::kPush: ++pushes; break;
      // Events and unmatched responses are printed but not counted, so the totals can be lower
      // than the number of lines.
      default: break;
    }
  }
  if (!shown.empty()) {
    // Percentile needs this order, and back() is the maximum because of it.
    std::sort(latencies.begin(), latencies.end());
    std::printf("\n%zu request(s): %zu error(s), %zu without response; %zu stream(s), %zu notification(s), "
                "%zu push(es)",
                requests, errors, unanswered, streams, notifications, pushes);
    if (!latencies.empty()) {
      std::printf("; latency p50 %s, p90 %s, max %s", FormatDuration(Percentile(latencies, 0.5)).c_str(),
                  FormatDuration(Percentile(latencies, 0.9)).c_str(), FormatDuration(latencies.back()).c_str());
    }
    std::printf("\n");
  } else {
    // An empty selection is not a failure: the exit status still reflects the reading of the files
    // alone.
    std::printf("no entries match\n");
  }
  return status;
}

}  // namespace qorrpc
