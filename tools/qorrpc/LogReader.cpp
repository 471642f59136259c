/*
 * Turns RPC log files into a timeline of calls with their replies. ReadLogFile cuts a file into
 * entries, each a header line that ParseLogHeader accepts plus the lines up to the next header,
 * and appends them to its result. BuildTimeline then orders entries by stamp, assigns them to
 * endpoints and parses message text as JSON to pair responses with the calls they answer. The
 * timeline points into the entry vector it was built from, so finish all reading first, then keep
 * that vector alive and unchanged while the timeline is in use.
 */
#include "LogReader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <tuple>

namespace qorrpc {

namespace json = qorcore::serialization;

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads n decimal digits at pos.
bool Digits(const std::string& s, std::size_t pos, std::size_t n, int& out) {
  // Checked up front so that the loop can index without a bounds test. On failure out may already
  // hold a partial number.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!IsDigit(s[pos + i])) return false;
    out = out * 10 + (s[pos + i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(int y, int m, int d) {
  // Years are counted from March, which puts the leap day at the end of a year: January and
  // February belong to the year before. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306
  // and doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 31 for
  // April, 306 for January.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Decides twice: ReadLogFile keeps the body text of these events only, and BuildTimeline turns
// every other event into a kEvent call without parsing it.
bool IsMessageEvent(const std::string& event) {
  return event == "request" || event == "notification" || event == "response" || event == "push";
}

bool ParseUnsigned(const std::string& s, unsigned long long& out) {
  // strtoull would skip leading blanks and accept a minus sign, wrapping the value, so the first
  // character has to be a digit.
  if (s.empty() || !IsDigit(s[0])) return false;
  errno = 0;
  char* end = nullptr;
  out = std::strtoull(s.c_str(), &end, 10);
  // Overflow shows up in errno, trailing characters in end; either one rejects the whole value.
  return errno == 0 && *end == '\0';
}

bool ParseSigned(const std::string& s, long long& out) {
  // Without this test an empty value would pass as 0, since strtoll leaves end at the terminator
  // and sets no range error.
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  out = std::strtoll(s.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

// Text that is not JSON is an expected case in a log, so a parse exception becomes an empty result
// and the entry is still kept.
std::optional<json::JSONValue> TryParse(const std::string& text) {
  try {
    return json::JSONParse(text.data(), text.size());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The result points into the value held by v, so v must outlive it. Null means that v is empty or
// holds something other than an object.
const json::grammar::object* AsObject(const json::JSONValue& v) {
  return v ? std::any_cast<json::grammar::object>(v.get()) : nullptr;
}

// Integers may be stored under different types, and any_cast matches the exact type only, so each
// is tried in turn. Anything else, such as a string id, gives nullopt and the caller's fallback
// applies.
std::optional<long long> IntegerOf(const json::JSONValue& v) {
  if (!v) return std::nullopt;
  if (const auto* p = std::any_cast<long long>(v.get())) return *p;
  if (const auto* p = std::any_cast<unsigned long long>(v.get())) return static_cast<long long>(*p);
  if (const auto* p = std::any_cast<int>(v.get())) return *p;
  return std::nullopt;
}

std::string StringOf(const json::JSONValue& v) {
  if (!v) return std::string();
  if (const auto* p = std::any_cast<qorcore::UTF8String>(v.get())) return std::string(p->data(), p->size());
  return std::string();
}

}  // namespace

// Gives milliseconds since 1970-01-01 from the fields as written, with no time zone applied:
// 01/02/1970 00:00:01.500 becomes 86401500. The milliseconds may be left out, and stamp is set
// only on success.
bool ParseLogStamp(const std::string& date, const std::string& time, std::int64_t& stamp) {
  int mo = 0, d = 0, y = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (date.size() != 10 || date[2] != '/' || date[5] != '/' || !Digits(date, 0, 2, mo) || !Digits(date, 3, 2, d) ||
      !Digits(date, 6, 4, y)) {
    return false;
  }
  if ((time.size() != 8 && time.size() != 12) || time[2] != ':' || time[5] != ':' || !Digits(time, 0, 2, h) ||
      !Digits(time, 3, 2, mi) || !Digits(time, 6, 2, s)) {
    return false;
  }
  if (time.size() == 12 && (time[8] != '.' || !Digits(time, 9, 3, ms))) return false;
  // Second 60 is let through for leap seconds; it yields the same stamp as second 0 of the next
  // minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
  stamp = ((DaysFromCivil(y, mo, d) * 24 + h) * 60 + mi) * 60000LL + s * 1000LL + ms;
  return true;
}

// Fills e step by step and may leave it half filled when it returns false, so pass a fresh entry
// for each line. Fields after the identity are optional, and unknown or malformed ones are skipped
// without rejecting the header.
bool ParseLogHeader(const std::string& line, LogEntry& e) {
  // [pid:tid] MM/DD/YYYY HH:MM:SS.mmm event: identity fields...
  std::size_t p = 0;
  if (line.empty() || line[p++] != '[') return false;
  const std::size_t pidStart = p;
  while (p < line.size() && IsDigit(line[p])) ++p;
  if (p == pidStart || p >= line.size() || line[p] != ':') return false;
  e.pid = std::strtoull(line.substr(pidStart, p - pidStart).c_str(), nullptr, 10);
  const std::size_t tidStart = ++p;
  while (p < line.size() && IsHex(line[p])) ++p;
  if (p == tidStart || line.compare(p, 2, "] ") != 0) return false;
  e.tid = std::strtoull(line.substr(tidStart, p - tidStart).c_str(), nullptr, 16);
  p += 2;
  // The date takes 10 characters, the time 12, and a space follows each, 24 in all. Milliseconds
  // are therefore required here, although ParseLogStamp can do without them.
  if (p + 24 > line.size() || line[p + 10] != ' ' || line[p + 23] != ' ') return false;
  e.date = line.substr(p, 10);
  e.time = line.substr(p + 11, 12);
  if (!ParseLogStamp(e.date, e.time, e.stamp)) return false;
  p += 24;
  const std::size_t eventStart = p;
  while (p < line.size() && (std::islower(static_cast<unsigned char>(line[p])) || line[p] == '-')) ++p;
  if (p == eventStart || line.compare(p, 2, ": ") != 0) return false;
  e.event = line.substr(eventStart, p - eventStart);
  p += 2;
  const std::size_t idStart = p;
  while (p < line.size() && IsHex(line[p])) ++p;
  if (p == idStart) return false;
  e.identity = line.substr(idStart, p - idStart);
  // The fields; spec="..." takes the rest of the line (a spec may hold spaces and quotes).
  while (p < line.size()) {
    while (p < line.size() && (line[p] == ' ' || line[p] == ',')) ++p;
    if (p >= line.size()) break;
    if (line.compare(p, 6, "spec=\"") == 0) {
      std::string spec = line.substr(p + 6);
      // Only the last quote is the closing one; quotes before it belong to the spec.
      if (!spec.empty() && spec.back() == '"') spec.pop_back();
      e.spec = spec;
      break;
    }
    std::size_t end = p;
    while (end < line.size() && line[end] != ' ' && line[end] != ',') ++end;
    const std::string token = line.substr(p, end - p);
    p = end;
    const auto eq = token.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = token.substr(0, eq);
    const std::string value = token.substr(eq + 1);
    unsigned long long u = 0;
    long long s = 0;
    if (key == "sessid" && ParseUnsigned(value, u)) e.sessid = u;
    if (key == "msgid" && ParseSigned(value, s)) e.msgid = s;
    if (key == "sesscount" && ParseSigned(value, s)) e.sesscount = s;
  }
  return true;
}

std::string EndpointKeyFromFileName(const std::string& path) {
  std::string name = path;
  if (const auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  static constexpr std::string_view kPrefix = "brisel.rpc.";
  static constexpr std::string_view kSuffix = ".log";
  // The size must exceed prefix plus suffix, so the key is never empty. "logs/brisel.rpc.echo.log"
  // gives "echo", while "brisel.rpc..log" is returned whole.
  if (name.size() > kPrefix.size() + kSuffix.size() && name.compare(0, kPrefix.size(), kPrefix) == 0 &&
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    return name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  }
  return name;
}

// Appends to out, so several files can be gathered in one result. After a read error the entries
// finished so far stay in out, but the one in progress is not added.
bool ReadLogFile(const std::string& path, LogReadResult& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open '" + path + "': " + std::strerror(errno);
    return false;
  }
  const std::string key = EndpointKeyFromFileName(path);
  std::optional<LogEntry> current;
  std::string body;  // every byte after the current header, newlines included
  auto finish = [&]() {
    if (!current) return;
    // An entry ends with one empty line: the body is text + "\n\n" for messages, "\n" otherwise.
    int strip = 0;
    // Stops after two newlines so that further ones, which belong to the text itself, survive.
    while (strip < 2 && !body.empty() && body.back() == '\n') {
      body.pop_back();
      ++strip;
    }
    if (IsMessageEvent(current->event)) {
      // The NUL stands before the closing newlines, so it can be seen only once they are stripped.
      // It marks the message as received and is not part of the text.
      if (!body.empty() && body.back() == '\0') {
        body.pop_back();
        current->received = true;
      }
      current->text = body;
    }
    out.entries.push_back(std::move(*current));
    current.reset();
    body.clear();
  };
  std::string line;
  std::size_t lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    // getline drops the newline and reaches end of file only when the last line has none, so the
    // body gets back just the newlines that were there.
    const bool complete = !in.eof();
    LogEntry header;
    // A body line may start with '[' too, for instance a JSON array; it counts as a header only if
    // it parses as one.
    if (!line.empty() && line[0] == '[' && ParseLogHeader(line, header)) {
      // Must come before current is replaced, because it stores the previous entry and empties
      // body for the new one.
      finish();
      header.file = path;
      header.line = lineNo;
      header.endpointKey = key;
      current = std::move(header);
      continue;
    }
    if (!current) {
      ++out.strayLines;
      continue;
    }
    body += line;
    if (complete) body += '\n';
  }
  if (in.bad()) {
    error = "error reading '" + path + "'";
    return false;
  }
  finish();
  return true;
}

const char* KindName(LogCall::Kind kind) {
  switch (kind) {
    case LogCall::kRequest: return "request";
    case LogCall::kExtended: return "stream";
    case LogCall::kNotification: return "notify";
    case LogCall::kPush: return "push";
    case LogCall::kOrphanResponse: return "response";
    case LogCall::kEvent: return "event";
  }
  return "?";
}

LogTimeline BuildTimeline(const std::vector<LogEntry>& entries) {
  LogTimeline t;
  std::vector<const LogEntry*> order;
  order.reserve(entries.size());
  for (const auto& e : entries) order.push_back(&e);
  // Entries with the same millisecond keep their input order, so a request logged just before its
  // response is still seen first.
  std::stable_sort(order.begin(), order.end(),
                   [](const LogEntry* a, const LogEntry* b) { return a->stamp < b->stamp; });

  std::map<std::tuple<std::string, unsigned long long, std::string>, std::size_t> endpointIndex;
  std::map<std::string, int> perKey;
  auto endpointOf = [&](const LogEntry& e) {
    // One log file can hold several processes and identities. Each combination is an endpoint of
    // its own, labelled in order of first appearance: "echo", then "echo#2".
    const auto k = std::make_tuple(e.endpointKey, e.pid, e.identity);
    const auto it = endpointIndex.find(k);
    if (it != endpointIndex.end()) return it->second;
    LogEndpoint ep;
    ep.key = e.endpointKey;
    ep.pid = e.pid;
    ep.identity = e.identity;
    ep.label = e.endpointKey;
    const int n = ++perKey[e.endpointKey];
    if (n > 1) ep.label += "#" + std::to_string(n);
    t.endpoints.push_back(ep);
    endpointIndex.emplace(k, t.endpoints.size() - 1);
    return t.endpoints.size() - 1;
  };

  // Open calls by (endpoint, session, id): a request until its response, an extended request
  // for the rest of the log.
  std::map<std::tuple<std::size_t, unsigned long long, long long>, std::size_t> open;
  for (const LogEntry* e : order) {
    const std::size_t ep = endpointOf(*e);
    LogEndpoint& endpoint = t.endpoints[ep];
    // The first telling event fixes the role; later ones do not change it.
    if (endpoint.role.empty()) {
      if (e->event.rfind("server-", 0) == 0 || e->event == "push") endpoint.role = "server";
      if (e->event.rfind("client-", 0) == 0) endpoint.role = "client";
    }
    if (!IsMessageEvent(e->event)) {
      LogCall c;
      c.kind = LogCall::kEvent;
      c.entry = e;
      c.endpoint = ep;
      t.calls.push_back(std::move(c));
      continue;
    }
    const std::optional<json::JSONValue> parsed = TryParse(e->text);
    const json::grammar::object* obj = parsed ? AsObject(*parsed) : nullptr;
    auto has = [obj](const char* k) { return obj && obj->find(k) != obj->end(); };
    auto get = [obj](const char* k) { return obj ? json::GetVariantInObject(*obj, k) : json::JSONValue(); };

    if (e->event == "response") {
      LogResponse r;
      r.entry = e;
      r.parsed = obj != nullptr;
      // The presence of the key decides, so a null result still counts as success, and result wins
      // if error is there as well.
      if (has("result")) {
        r.result = get("result");
      } else if (has("error")) {
        r.isError = true;
        const json::JSONValue err = get("error");
        r.code = IntegerOf(json::GetVariantInObject(err, "code")).value_or(0);
        r.message = StringOf(json::GetVariantInObject(err, "message"));
      } else {
        r.isError = true;
        r.message = obj ? "reply without result or error" : "text is not a JSON object";
      }
      long long id = e->msgid.value_or(0);
      // The id in the text takes precedence over the header's msgid, which serves when the text is
      // no object or its id is not an integer.
      if (obj) id = IntegerOf(has("id") ? get("id") : get("xid")).value_or(id);
      // The endpoint is part of the key, so a call logged by both client and server appears once
      // for each side.
      const auto it = open.find(std::make_tuple(ep, e->sessid.value_or(0), id));
      if (it != open.end()) {
        LogCall& c = t.calls[it->second];
        c.responses.push_back(std::move(r));
        // A second response to the same request therefore becomes an orphan, while an extended
        // call goes on collecting responses.
        if (c.kind == LogCall::kRequest) open.erase(it);
      } else {
        LogCall c;
        c.kind = LogCall::kOrphanResponse;
        c.entry = e;
        c.endpoint = ep;
        c.parsed = obj != nullptr;
        c.responses.push_back(std::move(r));
        t.calls.push_back(std::move(c));
      }
      continue;
    }

    LogCall c;
    c.entry = e;
    c.endpoint = ep;
    c.parsed = obj != nullptr;
    c.method = StringOf(get("method"));
    c.params = get("params");
    // The keys decide, as for a receiver; the event name only when the text is not JSON. A
    // request with id 0 is logged as "notification" and is still paired here.
    if (e->event == "push" || (obj && !has("id") && !has("xid") && has("push"))) {
      c.kind = LogCall::kPush;
    } else if (obj ? has("id") : e->event == "request") {
      c.kind = LogCall::kRequest;
    } else if (has("xid")) {
      c.kind = LogCall::kExtended;
    } else {
      c.kind = LogCall::kNotification;
    }
    if (c.kind == LogCall::kRequest || c.kind == LogCall::kExtended) {
      long long id = e->msgid.value_or(0);
      if (obj) id = IntegerOf(get(c.kind == LogCall::kRequest ? "id" : "xid")).value_or(id);
      // Stores the index that c gets from the push_back below, so nothing may be added to t.calls
      // in between. An index stays valid when the vector grows. If an id is reused while still
      // open, the newer call takes over and the older one gets no further responses.
      open[std::make_tuple(ep, e->sessid.value_or(0), id)] = t.calls.size();
    }
    t.calls.push_back(std::move(c));
  }
  return t;
}

}  // namespace qorrpc
