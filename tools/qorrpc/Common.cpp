/*
 * Turns command-line words into options, numbers, durations, addresses and JSON parameters, and
 * turns results and failures into printable text and exit statuses. The parsers return false and
 * fill an error string, or simply return false, while Fail prints a message and hands back the
 * status it was given. ReadLimits stores timeouts in the shared CommandLimits, and LeftMs measures
 * what remains of its deadline. StopSignals runs a watcher thread that turns SIGINT and SIGTERM
 * into a flag and wakes the Waiter, whose WaitUntil then gives up. StopSignals has to be
 * constructed before other threads start, because they inherit the blocked signal mask from their
 * creator.
 */
#include "Qorrpc.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "qorcore/debug/Assert.h"
#include "qorcore/string/StringConversion.h"

namespace qorrpc {

namespace json = qorcore::serialization;

// ---------------------------------------------------------------- arguments

bool Args::Parse(const std::vector<std::string>& words, const std::vector<OptionSpec>& specs, std::string& error) {
  bool optionsEnded = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A lone "-" and negative numbers such as "-5" or "-.5" count as positional words, so they can
    // be passed as parameters without "--" in front.
    if (optionsEnded || w.size() < 2 || w[0] != '-' || std::isdigit(static_cast<unsigned char>(w[1])) ||
        w[1] == '.') {
      mPositional.push_back(w);
      continue;
    }
    if (w == "--") {
      optionsEnded = true;
      continue;
    }
    if (w == "-h") {
      mOptions["help"].push_back("");
      continue;
    }
    if (w[1] != '-') {
      error = "unknown option '" + w + "'";
      return false;
    }
    std::string name = w.substr(2);
    std::optional<std::string> value;
    // Only the first '=' splits, so "--a=b=c" gives name "a" and value "b=c". An empty optional
    // means no '=' was written, which differs from "--a=" with its empty value.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const OptionSpec* spec = nullptr;
    for (const auto& s : specs) {
      if (name == s.name) spec = &s;
    }
    // Handled before the spec check, so help works even for a command that does not list it.
    if (name == "help") {
      mOptions["help"].push_back("");
      continue;
    }
    if (!spec) {
      error = "unknown option '--" + name + "'";
      return false;
    }
    if (spec->takesValue && !value) {
      if (i + 1 >= words.size()) {
        error = "option '--" + name + "' needs a value";
        return false;
      }
      // The next word is taken as it stands, even if it starts with a dash, and the loop index
      // moves past it so that it is not parsed again.
      value = words[++i];
    }
    if (!spec->takesValue && value) {
      error = "option '--" + name + "' takes no value";
      return false;
    }
    // Repeats are kept in order: Get returns the last one, GetAll the whole list. A flag stores an
    // empty string, so its presence is what counts.
    mOptions[name].push_back(value.value_or(""));
  }
  return true;
}

std::optional<std::string> Args::Get(const std::string& name) const {
  const auto it = mOptions.find(name);
  if (it == mOptions.end()) return std::nullopt;
  // back() is valid because Parse never creates an entry without pushing a value into it.
  return it->second.back();
}

std::vector<std::string> Args::GetAll(const std::string& name) const {
  const auto it = mOptions.find(name);
  return it == mOptions.end() ? std::vector<std::string>{} : it->second;
}

// Accepts a whole decimal number within [min, max] and leaves out untouched on failure.
bool ParseInteger(const std::string& text, long long min, long long max, long long& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // strtoll skips leading blanks, hence the separate space check. errno catches values beyond long
  // long, and a leftover character rejects "12x" as well as text without digits.
  if (errno != 0 || *end != '\0' || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  if (v < min || v > max) return false;
  out = v;
  return true;
}

// Splits off the trailing letters as the unit and scales the rest to milliseconds. Without a unit
// the number is in seconds: "1.5" gives 1500, "500ms" gives 500 and "2m" gives 120000. ms is
// written only on success.
bool ParseDurationMs(const std::string& text, std::int64_t& ms) {
  std::size_t unitAt = text.size();
  while (unitAt > 0 && std::isalpha(static_cast<unsigned char>(text[unitAt - 1]))) --unitAt;
  const std::string number = text.substr(0, unitAt);
  const std::string unit = text.substr(unitAt);
  double scale = 1000.0;
  if (unit == "ms") {
    scale = 1.0;
  } else if (unit == "m" || unit == "min") {
    scale = 60000.0;
  } else if (!unit.empty() && unit != "s") {
    return false;
  }
  if (number.empty() || std::isspace(static_cast<unsigned char>(number[0]))) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(number.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0) return false;
  const double total = v * scale;
  // The cap also keeps the rounding below well inside the range of int64.
  if (total > 1e12) return false;  // ~30 years: a typo, not a timeout
  ms = static_cast<std::int64_t>(std::llround(total));
  return true;
}

// ---------------------------------------------------------------- addresses

bool ParseAddress(const std::string& given, Address& out, std::string& error) {
  out = Address();
  out.text = given;
  std::string text = given;
  static constexpr std::string_view kTcp = "tcp://";
  static constexpr std::string_view kUnix = "unix:";
  static constexpr std::string_view kWs = "ws://";
  static constexpr std::string_view kWss = "wss://";
  bool tcp = text.compare(0, kTcp.size(), kTcp) == 0;
  if (text.compare(0, kWs.size(), kWs) == 0 || text.compare(0, kWss.size(), kWss) == 0) {
    out.webSocket = true;
    out.secureWebSocket = text[2] == 's';
    text.erase(0, out.secureWebSocket ? kWss.size() : kWs.size());
    const auto slash = text.find('/');
    out.path = slash == std::string::npos ? std::string("/qormarshal") : text.substr(slash);
    if (slash != std::string::npos) text.resize(slash);
    // What follows is HOST:PORT as for tcp://.
    text = std::string(kTcp) + text;
    tcp = true;
  }
  if (text.compare(0, kUnix.size(), kUnix) == 0) {
    out.local = true;
    out.path = text.substr(kUnix.size());
    // unix:///run/app.sock names the same path as unix:/run/app.sock.
    if (out.path.compare(0, 3, "///") == 0) out.path.erase(0, 2);
    if (out.path.empty()) {
      error = "bad address '" + given + "': the socket path after 'unix:' is missing";
      return false;
    }
    return true;
  }
  if (const auto sep = text.find("://"); !tcp && sep != std::string::npos && sep > 0 &&
                                          std::isalpha(static_cast<unsigned char>(text[0])) &&
                                          text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                 "0123456789+.-") == sep) {
    error = "bad address '" + given + "': unknown scheme '" + text.substr(0, sep) +
            "://' (addresses are tcp://HOST:PORT, HOST:PORT, unix:PATH, ws://HOST:PORT or wss://HOST:PORT; TLS over "
            "TCP is --tls, not a scheme)";
    return false;
  }
  if (tcp) {
    text.erase(0, kTcp.size());
    if (!text.empty() && text.back() == '/') text.pop_back();
  }
  if (!tcp && text.find('/') != std::string::npos) {
    out.local = true;
    out.path = text;
    return true;
  }
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    // The bounds test comes before the index, so text ending in ']' is rejected without reading
    // past it. "[::1]:80" has its bracket at 4, giving host "::1" and port "80".
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "bad address '" + given + "': expected [IPV6]:PORT";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
      error = out.webSocket ? "bad address '" + given + "': expected " + given.substr(0, given.find("://")) +
                                  "://HOST:PORT[/PATH]"
              : tcp         ? "bad address '" + given + "': expected tcp://HOST:PORT"
                  : "bad address '" + given + "': expected HOST:PORT or tcp://HOST:PORT; a local socket is named "
                    "unix:PATH or by a path containing '/' (unix:" + given + " or ./" + given + " for one in "
                    "this directory)";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The split was at the last colon, so another one in the host means a bare IPv6 address. In
    // "::1:80" it would be unclear where the host ends.
    if (host.find(':') != std::string::npos) {
      error = "bad address '" + given + "': write IPv6 hosts in brackets, as [::1]:PORT";
      return false;
    }
  }
  if (host.empty()) {
    error = "bad address '" + given + "': the host is missing";
    return false;
  }
  // The range makes the later cast to uint16_t lossless and rules out port 0.
  long long p = 0;
  if (!ParseInteger(port, 1, 65535, p)) {
    error = "bad address '" + given + "': the port must be a number from 1 to 65535";
    return false;
  }
  out.host = host;
  out.port = static_cast<std::uint16_t>(p);
  return true;
}

// ---------------------------------------------------------------- parameters

bool ParseParam(const std::string& word, json::JSONValue& out, std::string& error) {
  try {
    out = json::JSONParse(word.data(), word.size());
    return true;
  } catch (const std::exception& e) {
    const char c = word.empty() ? 'a' : word[0];
    const bool startsLikeJSON = std::strchr("{[\"-+.0123456789", c) != nullptr && c != '\0';
    if (!startsLikeJSON) {
      out = json::MakeJSONValue(qorcore::UTF8String(word.data(), word.size()));
      return true;
    }
    error = "bad JSON parameter '" + Printable(word) + "': " + e.what();
    return false;
  }
}

bool ParseParams(const std::vector<std::string>& words, std::size_t first, json::grammar::array& out,
                 std::string& error) {
  // Values parsed before a bad word stay in out, so callers should use it only after true.
  for (std::size_t i = first; i < words.size(); ++i) {
    json::JSONValue v;
    if (!ParseParam(words[i], v, error)) {
      error += " (quote a string that starts like JSON, for example '\"1x\"')";
      return false;
    }
    out.push_back(v);
  }
  return true;
}

// Takes the JSON text itself, a file named by "@FILE", or standard input for "@-". Unlike
// ParseParams, it replaces out instead of appending to it.
bool ReadParamsOption(const std::string& value, json::grammar::array& out, std::string& error) {
  std::string text = value;
  std::string where = "--params";
  if (!value.empty() && value[0] == '@') {
    const std::string file = value.substr(1);
    where = file == "-" ? "--params @- (standard input)" : "--params file '" + file + "'";
    std::FILE* f = file == "-" ? stdin : std::fopen(file.c_str(), "rb");
    if (!f) {
      error = "cannot open " + where + ": " + std::strerror(errno);
      return false;
    }
    text.clear();
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
      text.append(buf, n);
      // Checked after each chunk, so the text exceeds the limit by at most one buffer before
      // reading stops. This bounds memory even when standard input never ends.
      if (text.size() > (std::size_t{256} << 20)) {
        if (f != stdin) std::fclose(f);
        error = where + " is larger than 256 MB";
        return false;
      }
    }
    // The error state has to be read before fclose, after which f may no longer be used.
    const bool failed = std::ferror(f) != 0;
    if (f != stdin) std::fclose(f);
    if (failed) {
      error = "cannot read " + where;
      return false;
    }
  }
  json::JSONValue v;
  try {
    v = json::JSONParse(text.data(), text.size());
  } catch (const std::exception& e) {
    error = "bad JSON in " + where + ": " + e.what();
    return false;
  }
  // The pointer form of any_cast yields null for another type instead of throwing, so an object or
  // a bare number reaches the message below.
  const auto* array = std::any_cast<json::grammar::array>(v.get());
  if (!array) {
    error = where + " must be a JSON array, e.g. '[1,2]'";
    return false;
  }
  out = *array;
  return true;
}

// ---------------------------------------------------------------- output

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

std::string JSONText(const json::JSONValue& value, bool pretty) {
  const qorcore::UTF8String text = json::GetJSONUTF8String(value, pretty);
  return std::string(text.data(), text.size());
}

// Makes text fit for a terminal and for JSON strings: control bytes other than tab and newline,
// and bytes that are not valid UTF-8, become \xNN. An escape byte comes out as \x1b.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [&out](unsigned char b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", b);
    out += buf;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7f) {
        hex(b);
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    // Keep well-formed UTF-8 sequences (no overlongs, no surrogates), escape every other byte.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // The lead byte gives the length and the top bits of the code point. C3 A9 starts with 3, and
    // the loop below makes it (3 << 6) | 0x29 = 0xE9. A stray continuation byte matches no case,
    // leaves len at 0 and is escaped.
    if ((b & 0xe0) == 0xc0) {
      len = 2;
      cp = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
      len = 3;
      cp = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
      len = 4;
      cp = b & 0x07;
    }
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      ok = (c & 0xc0) == 0x80;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (ok) {
      // Each length has a smallest code point, which exposes overlong forms: C0 80 decodes to 0,
      // below 0x80, and is refused.
      const std::uint32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      ok = cp >= minimum && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      // Only one byte is consumed, so a valid character right after a broken lead byte is still
      // recognised.
      hex(b);
      ++i;
    }
  }
  return out;
}

std::string ToUTF8(const qorcore::UTF16String& text) {
  const qorcore::UTF8String s = qorcore::string::UTF16to8(std::u16string_view(text.data(), text.size()));
  return std::string(s.data(), s.size());
}

// Below one second the value is exact; above, three significant digits are kept, so 12345 prints
// as "12.3 s".
std::string FormatDuration(std::int64_t ms) {
  char buf[32];
  if (ms < 1000) {
    std::snprintf(buf, sizeof buf, "%lld ms", static_cast<long long>(ms));
  } else {
    std::snprintf(buf, sizeof buf, "%.3g s", static_cast<double>(ms) / 1000.0);
  }
  return buf;
}

namespace {
std::atomic<bool> gJSONFailures{false};
}  // namespace

void SetJSONFailures(bool on) { gJSONFailures.store(on); }

// Returns the code it was given, so a caller can report and return in one statement. With JSON
// failures on, a nonzero outcome also writes one {"failure":...} line to stdout, while the plain
// message still goes to stderr.
int Fail(int code, const std::string& message) {
  std::fprintf(stderr, "qorrpc: %s\n", message.c_str());
  std::fflush(stderr);
  if (gJSONFailures.load() && code != kExitOK) {
    json::grammar::object failure;
    failure[qorcore::UTF8String("status")] = json::MakeJSONValue(static_cast<long long>(code));
    // Escaping first guarantees valid UTF-8 inside the JSON string, whatever bytes the message
    // held.
    const std::string text = Printable(message);
    failure[qorcore::UTF8String("message")] = json::MakeJSONValue(qorcore::UTF8String(text.data(), text.size()));
    json::grammar::object o;
    o[qorcore::UTF8String("failure")] = json::MakeJSONValue(std::move(failure));
    const std::string line = JSONText(json::MakeJSONValue(std::move(o)), false);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  return code;
}

int FailTooLarge(const std::string& what, const std::string& reason) {
  return Fail(kExitUsage, "cannot send " + what + ": " + reason +
                              "; a larger limit must be set at both ends (QorTransportMaxMessageBytes=N)");
}

int InterruptedStatus() {
  const int sig = StopSignals::Signal();
  // Follows the shell convention of 128 plus the signal number: 130 for SIGINT, 143 for SIGTERM.
  // SIGINT stands in when no signal was recorded.
  return 128 + (sig ? sig : SIGINT);
}

// ---------------------------------------------------------------- limits

CommandLimits& CommandLimits::Instance() {
  static CommandLimits limits;
  return limits;
}

// No value means there is no deadline, whereas 0 means it has passed; callers must keep the two
// apart. Fractions are cut off, so less than a millisecond left also reads as 0.
std::optional<std::int64_t> CommandLimits::LeftMs() const {
  if (!deadline) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left > 0 ? left : 0;
}

bool ReadLimits(const Args& args, std::int64_t defaultMs, std::string& error) {
  CommandLimits& limits = CommandLimits::Instance();
  std::int64_t ms = defaultMs;
  if (auto t = args.Get("timeout"); t && !ParseDurationMs(*t, ms)) {
    error = "bad --timeout '" + *t + "': expected 500ms, 2s, 1.5, 1m";
    return false;
  }
  limits.timeoutMs = ms;
  limits.deadline.reset();
  // The deadline is fixed once, counted from this call, so all users of LeftMs share one budget. A
  // timeout of 0 leaves it unset, which means waiting without limit.
  if (ms > 0) limits.deadline = Clock::now() + std::chrono::milliseconds(ms);
  if (auto t = args.Get("connect-timeout")) {
    std::int64_t c = 0;
    // Zero is refused here, although --timeout accepts it as "no limit".
    if (!ParseDurationMs(*t, c) || c <= 0) {
      error = "bad --connect-timeout '" + *t + "': expected 500ms, 2s, 1.5, 1m (more than 0)";
      return false;
    }
    limits.connectTimeoutMs = c;
  }
  return true;
}

// Cuts the quoted request off the end of an error text, for codes from -10004 to -10000 only.
// "Boom - Original request: 'x'" leaves "Boom" in text and "x" in original; without the marker
// text stays whole and original is empty.
void SplitOriginalRequest(int code, std::string& text, std::string& original) {
  original.clear();
  static constexpr std::string_view kMarker = " - Original request: '";
  if (code < -10004 || code > -10000) return;
  if (const auto at = text.rfind(kMarker); at != std::string::npos) {
    original = text.substr(at + kMarker.size());
    text.resize(at);
    // The closing quote goes first because it stands after any NUL that the loop below removes.
    if (!original.empty() && original.back() == '\'') original.pop_back();
    // A received request keeps its terminating NUL in the log and in "originalRequest".
    while (!original.empty() && original.back() == '\0') original.pop_back();
  }
}

std::string DescribeError(int code, const qorcore::UTF16String& message) {
  std::string text = ToUTF8(message);
  std::string original;
  // Splitting has to precede Printable, which would turn a trailing NUL into the visible
  // characters \x00 that can no longer be trimmed.
  SplitOriginalRequest(code, text, original);
  std::string out = "error " + std::to_string(code) + ": " + Printable(text);
  if (!original.empty()) out += "\n  original request: " + Printable(original);
  return out;
}

// ---------------------------------------------------------------- stop signals

namespace {
// State shared between the watcher thread and the static accessors. It belongs to the process
// rather than to an object, and gWatcherQuit is never cleared, so StopSignals is meant to be
// constructed once.
std::atomic<bool> gStopRequested{false};
std::atomic<int> gStopSignal{0};
std::atomic<bool> gWatcherQuit{false};
std::thread gWatcher;
// SIGUSR2 only wakes the watcher when the tool ends; it is blocked everywhere like the others.
sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  return set;
}
}  // namespace

StopSignals::StopSignals() {
  sigset_t set = WatchedSignals();
  // sigwait needs these signals blocked in all threads; in a thread that has them open, SIGINT
  // would take its default action and end the process. The watcher and threads created later
  // inherit this mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  gWatcher = std::thread([set] {
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // Tested before the signal number, since the destructor sets the flag and then sends
      // SIGUSR2. A SIGUSR2 from elsewhere is ignored below.
      if (gWatcherQuit.load()) return;
      if (sig == SIGUSR2) continue;
      // A second signal means the orderly stop is taking too long. write and _exit skip stdio
      // buffers, destructors and exit handlers, so nothing that hangs can delay the end.
      if (gStopRequested.load()) {
        static const char kText[] = "qorrpc: stopping now\n";
        [[maybe_unused]] auto n = ::write(2, kText, sizeof kText - 1);
        ::_exit(128 + sig);
      }
      // The signal before the flag: whoever sees the flag reads the signal's own exit status.
      // Only this thread sets either.
      gStopSignal.store(sig);
      gStopRequested.store(true);
      Waiter::Instance().Wake();
    }
  });
}

StopSignals::~StopSignals() {
  // The flag must be set before the signal, or the watcher could wake, find it unset and go back
  // to waiting, and join would never return.
  gWatcherQuit.store(true);
  pthread_kill(gWatcher.native_handle(), SIGUSR2);
  gWatcher.join();
}

bool StopSignals::Requested() { return gStopRequested.load(); }
int StopSignals::Signal() { return gStopSignal.load(); }

Waiter& Waiter::Instance() {
  static Waiter* instance = new Waiter();  // never destroyed: transport threads may still wake it at exit
  return *instance;
}

// Call after changing the state a predicate reads. Taking the mutex briefly ensures that a waiter
// is either before its check or already asleep, so the notification cannot fall between the two.
void Waiter::Wake() {
  { std::lock_guard<std::mutex> lock(mMutex); }
  mCondition.notify_all();
}

// Returns true only when pred holds; false means a stop or a passed deadline, which
// StopSignals::Requested() tells apart. pred is tested first, so a finished result wins over both.
// It runs with the mutex held and must not call Wake, which would lock the same mutex again.
bool Waiter::WaitUntil(const std::optional<Clock::time_point>& deadline, const std::function<bool()>& pred) {
  std::unique_lock<std::mutex> lock(mMutex);
  while (true) {
    if (pred()) return true;
    if (StopSignals::Requested()) return false;
    // Sleeping in slices of at most 50 ms means a change made without Wake is still noticed soon.
    auto until = Clock::now() + std::chrono::milliseconds(50);
    if (deadline) {
      if (Clock::now() >= *deadline) return false;
      if (*deadline < until) until = *deadline;
    }
    mCondition.wait_until(lock, until);
  }
}

// ---------------------------------------------------------------- reports of the library

namespace {
// The handler lambda captures nothing, so it reads the verbosity from here.
std::atomic<bool> gVerboseReports{false};

// Accepts a null a, as a report may lack a function or message; b must not be null.
bool Same(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }

void PrintReport(const char* who, const char* function, const char* condition, const char* message) {
  const bool hasMessage = message && *message;
  std::fprintf(stderr, "%s: warning: %s [%s: %s]\n", who, hasMessage ? message : "internal check failed",
               function ? function : "?", condition ? condition : "?");
  std::fflush(stderr);
}
}  // namespace

// Filters two expected reports and prints the rest as warnings. The filters compare exact text, so
// renaming the function or rewording the message in the library makes these reports show up again.
void InstallClientAssertHandler(bool verbose) {
  gVerboseReports.store(verbose);
  qorcore::debug::SetAssertHandler([](const char*, int, const char* function, const char* condition,
                                      const char* message) {
    // A push for a method nobody here listens to: a generic client ignores it.
    if (Same(function, "qormarshal::RPCClientGremlin::OnPushNotificationReceived")) {
      if (gVerboseReports.load()) std::fprintf(stderr, "qorrpc: ignored a push that no handler takes\n");
      return false;
    }
    // Extended error replies never carry the original request; the client looks for it anyway.
    if (Same(function, "qorcore::serialization::ExtractPropertyFromObject") &&
        Same(message, "Unable to find key: originalRequest")) {
      return false;
    }
    PrintReport("qorrpc", function, condition, message);
    return false;
  });
}

// No filtering here: each report is printed, under a name that sets it apart from the client's.
void InstallServerAssertHandler() {
  qorcore::debug::SetAssertHandler([](const char*, int, const char* function, const char* condition,
                                      const char* message) {
    PrintReport("qorrpc serve", function, condition, message);
    return false;
  });
}

}  // namespace qorrpc
