// qorrpc call, notify, stream and listen: one client connection each.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>

#include "Qorrpc.h"
#include "qorcore/string/StringConversion.h"
#include "qormarshal/Discovery.h"
#include "qormarshal/RPCClient.h"
#include "qortransport/SocketTransport.h"

namespace qorrpc {

namespace json = qorcore::serialization;

namespace {

// QORRPC_CLIENT_TLS_HELP sits between string literals and is joined to them by the preprocessor's
// usual concatenation, so it has to expand to a literal itself. The defaults quoted in this text
// live elsewhere: the 30s of --timeout is the 30000 that RunCall passes to Setup, so a change to
// one needs the other.
constexpr const char* kCallHelp =
    "usage: qorrpc call ADDRESS METHOD [PARAM...] [options]\n"
    "       qorrpc call --target ADDRESS [--target ADDRESS...] METHOD [PARAM...] [options]\n"
    "\n"
    "Sends one request and prints its result as JSON (indented when standard output is a\n"
    "terminal). An error reply is printed to standard error as 'error CODE: message' and the\n"
    "exit status is 1.\n"
    "\n"
    "PARAM is a JSON value: 1, -2.5, true, null, '\"text\"', '[1,2]', '{\"a\":1}'. A bare word that\n"
    "does not start like JSON (hello, x1) is taken as a string; a word that starts like JSON but\n"
    "is not (1x, {a:1}) is an error. Quote a string that starts like JSON: '\"1x\"'.\n"
    "\n"
    "options:\n"
    "  --params JSON     the whole \"params\" array at once, e.g. '[1,2]' (no PARAM then);\n"
    "                    @FILE reads it from a file, @- from standard input\n"
    "  --timeout D       bounds the whole command, connect and close included: 500ms, 2s,\n"
    "                    1m; the request is cancelled when it runs out (default 30s; 0: none)\n"
    "  --connect-timeout D  bounds the connect alone (default: QorTransportConnectTimeoutMs,\n"
    "                    5s; never past --timeout)\n"
    "  --json            print {\"result\": ...} or {\"error\": {\"code\": N, \"message\": ...}} on\n"
    "                    standard output, and {\"failure\": {\"status\": N, \"message\": ...}} when\n"
    "                    the tool itself fails (no connection, timeout)\n"
    "  --pretty          indent the result      --compact   one line\n"
    "  --name NAME       endpoint name in the traffic log (default qorrpc-client)\n"
    "  --verbose         also report pushes that no handler takes\n"
    "  --target ADDRESS  send to any of several servers (repeat it; no positional ADDRESS then):\n"
    "                    a channel keeps a connection to each, waits for one that is ready\n"
    "                    within --timeout and reconnects to those that fail\n"
    "  --retry           with --target: the request is safe to repeat, so a connection lost\n"
    "                    before the reply sends it to another target (at most 3 attempts)\n"
    QORRPC_CLIENT_TLS_HELP
    "\n"
    "exit status: 0 result, 1 error reply, 2 bad arguments, 3 connection failed or lost,\n"
    "4 timeout, 130 interrupted, 143 terminated.\n";

// The 30s default quoted here is the 30000 in RunNotify's call to Setup. The exit statuses follow
// the checks RunNotify makes after the connection has closed, which is why status 4 speaks of the
// close and not of a reply.
constexpr const char* kNotifyHelp =
    "usage: qorrpc notify ADDRESS METHOD [PARAM...] [options]\n"
    "       qorrpc notify --target ADDRESS [--target ADDRESS...] METHOD [PARAM...] [options]\n"
    "\n"
    "Sends one notification: the server answers nothing, so success means the message was\n"
    "handed to the connection and the connection was closed in order. PARAM as for 'call'.\n"
    "\n"
    "options:\n"
    "  --params JSON     the whole \"params\" array at once; @FILE or @- (standard input)\n"
    "  --timeout D       bounds the whole command, connect and close included (default 30s;\n"
    "                    0: none)\n"
    "  --connect-timeout D  bounds the connect alone (default 5s; never past --timeout)\n"
    "  --json            print {\"sent\": true}, or {\"failure\": {\"status\": N, \"message\": ...}}\n"
    "  --name NAME       endpoint name in the traffic log (default qorrpc-client)\n"
    "  --verbose         also report pushes that no handler takes\n"
    "  --target ADDRESS  send to any of several servers (repeat it; no positional ADDRESS then):\n"
    "                    a channel keeps a connection to each, waits for one that is ready\n"
    "                    within --timeout and reconnects to those that fail\n"
    QORRPC_CLIENT_TLS_HELP
    "\n"
    "exit status: 0 sent, 2 bad arguments, 3 connection failed or lost, 4 timeout (the close\n"
    "did not finish in time: the peer may not have read it), 130 interrupted, 143 terminated.\n";

// Two defaults here come from RunStream: the 0 it passes to Setup for --timeout, and the starting
// value 30000 of its idleMs for --idle-timeout.
constexpr const char* kStreamHelp =
    "usage: qorrpc stream ADDRESS METHOD [PARAM...] [options]\n"
    "       qorrpc stream --target ADDRESS [--target ADDRESS...] METHOD [PARAM...] [options]\n"
    "\n"
    "Sends an extended request and prints each response as it arrives, one JSON value per\n"
    "line, until --count responses, an error response, the end of the connection or a stop\n"
    "signal; then declares the request complete. PARAM as for 'call'.\n"
    "\n"
    "options:\n"
    "  --count N         stop after N responses\n"
    "  --idle-timeout D  give up when no response comes for D (default 30s; 0: never)\n"
    "  --timeout D       bounds the whole command, connect and close included (default 0:\n"
    "                    none)\n"
    "  --connect-timeout D  bounds the connect alone (default 5s; never past --timeout)\n"
    "  --params JSON     the whole \"params\" array at once; @FILE or @- (standard input)\n"
    "  --json            each response as {\"result\": ...}, an error response as\n"
    "                    {\"error\": {\"code\": N, \"message\": ...}}, a failure of the tool as\n"
    "                    {\"failure\": {\"status\": N, \"message\": ...}}, one per line\n"
    "  --pretty          indent each response\n"
    "  --name NAME       endpoint name in the traffic log (default qorrpc-client)\n"
    "  --verbose         also report pushes that no handler takes\n"
    "  --target ADDRESS  send to any of several servers (repeat it; no positional ADDRESS then):\n"
    "                    a channel keeps a connection to each, waits for one that is ready\n"
    "                    within --timeout and reconnects to those that fail\n"
    QORRPC_CLIENT_TLS_HELP
    "\n"
    "exit status: 0 done (count reached), 1 error response, 2 bad arguments, 3 connection\n"
    "failed or lost, 4 timeout, 130 interrupted, 143 terminated.\n";

// RunListen passes 0 to Setup, hence no time limit by default. It also holds N of METHOD/N to 0
// through 64, a range this text does not give.
constexpr const char* kListenHelp =
    "usage: qorrpc listen ADDRESS [METHOD[/N]...] [options]\n"
    "\n"
    "Connects and prints every push notification, one per line as 'METHOD PARAMS' (or a JSON\n"
    "object with --json). METHOD words are filters: only pushes of those methods are printed;\n"
    "METHOD/N also asks for exactly N parameters. Pushes the filters skip are counted (shown\n"
    "with --verbose).\n"
    "\n"
    "options:\n"
    "  --count N         stop after N printed pushes\n"
    "  --timeout D       stop after D, connect included; with --count, an exit status of 4 if\n"
    "                    fewer arrived (default 0: none)\n"
    "  --connect-timeout D  bounds the connect alone (default 5s; never past --timeout)\n"
    "  --json            print {\"method\": ..., \"params\": [...]} per push\n"
    "  --name NAME       endpoint name in the traffic log (default qorrpc-client)\n"
    "  --verbose         also report pushes that the filters skip\n"
    QORRPC_CLIENT_TLS_HELP
    "\n"
    "exit status: 0 done (count reached, or --timeout without --count), 2 bad arguments,\n"
    "3 connection failed or lost, 4 timeout, 130 interrupted, 143 terminated.\n";

// Besides --pretty, RunMethods indents the JSON when --json writes to a terminal and --compact is
// not given. The table and the single-method description ignore both options.
constexpr const char* kMethodsHelp =
    "usage: qorrpc methods ADDRESS [METHOD] [options]\n"
    "\n"
    "Asks the server for its methods (the request qormarshal.methods, which the server must\n"
    "have registered) and prints them as a table sorted by name: the method, its kind\n"
    "(request, notification, extendedRequest), its parameter count, the JSON type of each\n"
    "parameter ('-' when the handler does not tell them) and its description. With METHOD it\n"
    "describes that one method, its parameters one per line with their names where the handler\n"
    "gave them.\n"
    "\n"
    "options:\n"
    "  --json            print the server's answer, a JSON array of {\"method\", \"kind\",\n"
    "                    \"paramCount\", \"params\", \"description\"}, as it came\n"
    "  --pretty          indent the JSON      --compact   one line\n"
    "  --timeout D       bounds the whole command, connect and close included (default 30s;\n"
    "                    0: none)\n"
    "  --connect-timeout D  bounds the connect alone (default 5s; never past --timeout)\n"
    "  --name NAME       endpoint name in the traffic log (default qorrpc-client)\n"
    "  --verbose         also report pushes that no handler takes\n"
    QORRPC_CLIENT_TLS_HELP
    "\n"
    "exit status: 0 listed, 1 error reply (-10002: the server offers no discovery), 2 bad\n"
    "arguments, 3 connection failed or lost, 4 timeout, 130 interrupted, 143 terminated.\n";

// The flag beside a name tells whether the option takes a value: --timeout D does, --pretty does
// not. There is no WithTargetOption here, unlike for call, notify and stream, because RunMethods
// reads its METHOD straight from the positional words and counts on an ADDRESS coming first.
const std::vector<OptionSpec> kMethodsOptions = WithTlsOptions({{"timeout", true}, {"connect-timeout", true}, {"pretty", false},
                                                 {"compact", false}, {"name", true},           {"verbose", false},
                                                 {"json", false}}, false);

// --retry is listed for call alone. Setup still refuses it unless --target is given too, as a
// repeated request needs another target to go to.
const std::vector<OptionSpec> kCallOptions = WithTargetOption(WithTlsOptions({
    {"timeout", true}, {"connect-timeout", true}, {"pretty", false}, {"compact", false}, {"params", true},
    {"name", true},    {"verbose", false},        {"json", false}, {"retry", false}}, false));
const std::vector<OptionSpec> kNotifyOptions = WithTargetOption(WithTlsOptions({{"params", true},  {"name", true},
                                                {"verbose", false}, {"timeout", true},
                                                {"connect-timeout", true}, {"json", false}}, false));
const std::vector<OptionSpec> kStreamOptions = WithTargetOption(WithTlsOptions({
    {"count", true},  {"timeout", true}, {"idle-timeout", true}, {"connect-timeout", true}, {"params", true},
    {"pretty", false}, {"name", true},   {"verbose", false},     {"json", false}}, false));
// As with methods, --target is not offered: RunListen takes the words after the first as filters,
// which holds only while the first word is the ADDRESS.
const std::vector<OptionSpec> kListenOptions = WithTlsOptions({{"count", true}, {"timeout", true}, {"connect-timeout", true},
                                                {"json", false}, {"name", true},    {"verbose", false}}, false);

// What the client commands share: the address, the method and its parameters.
struct CallSetup {
  Args args;
  // With --target just its text is filled, from the list of targets, so that messages can name
  // where the command was sending.
  Address address;
  std::vector<Address> targets;  // --target: a channel over these, and no positional ADDRESS
  // Stays empty, like params, for methods and listen, which call Setup with needsMethod false and
  // interpret their words themselves.
  std::string method;
  json::grammar::array params;
  std::string name = "qorrpc-client";
  // No value means no limit. When set it lies between 1 and 2^40, so a loop that tests it after a
  // printed item prints at least one.
  std::optional<long long> count;
  bool json = false;
};

// Turns the command line into a CallSetup and process-wide limits, before anything connects. Both
// a printed help text and a good command line return kExitOK; helped tells them apart, so a caller
// has to leave on `rc != kExitOK || helped` or it would go on with an address that was not read.
int Setup(const char* command, const char* help, const std::vector<OptionSpec>& options,
          const std::vector<std::string>& words, bool needsMethod, std::int64_t defaultTimeoutMs, CallSetup& s,
          bool& helped) {
  helped = false;
  std::string error;
  const std::string see = std::string(" (see qorrpc ") + command + " --help)";
  if (!s.args.Parse(words, options, error)) return Fail(kExitUsage, error + see);
  // Help is answered before the checks on ADDRESS, METHOD and limits, so `qorrpc call --help`
  // works with no other words.
  if (s.args.Has("help")) {
    std::fputs(help, stdout);
    helped = true;
    return kExitOK;
  }
  s.json = s.args.Has("json");
  // Set ahead of the remaining checks, so that the failures they report already follow --json. A
  // command line that does not parse fails earlier, before this choice is known.
  SetJSONFailures(s.json);
  if (!ReadLimits(s.args, defaultTimeoutMs, error)) return Fail(kExitUsage, error);
  if (!ReadTlsOptions(s.args, false, ClientTls(), error)) return Fail(kExitUsage, error + see);
  // With --target the words begin with the METHOD.
  std::vector<std::string> pos = s.args.Positional();
  if (!ReadTargets(s.args, s.targets, error)) return Fail(kExitUsage, error);
  if (s.targets.empty()) {
    if (pos.empty()) return Fail(kExitUsage, std::string(command) + " needs an ADDRESS" + see);
    if (!ParseAddress(pos[0], s.address, error)) return Fail(kExitUsage, error);
  } else {
    // An empty word takes the place of the ADDRESS, so METHOD is at index 1 and the parameters
    // start at index 2 in both forms: `--target A add 1 2` gives {"", "add", "1", "2"}. It goes
    // into the local copy; s.args.Positional() keeps the words as given.
    s.address.text = TargetsText(s.targets);
    pos.insert(pos.begin(), std::string());
  }
  if (s.args.Has("retry") && s.targets.empty()) return Fail(kExitUsage, "--retry applies with --target" + see);
  if (needsMethod) {
    if (pos.size() < 2) return Fail(kExitUsage, std::string(command) + " needs a METHOD" + see);
    s.method = pos[1];
    // PARAM words and --params exclude each other, as merging them would leave the order of the
    // parameters open. Without --params the words from index 2 on are parsed, and having none of
    // them leaves the request without parameters.
    if (auto p = s.args.Get("params")) {
      if (pos.size() > 2) return Fail(kExitUsage, "give the parameters either as PARAM words or with --params");
      if (!ReadParamsOption(*p, s.params, error)) return Fail(kExitUsage, error);
    } else if (!ParseParams(pos, 2, s.params, error)) {
      return Fail(kExitUsage, error);
    }
  }
  if (auto n = s.args.Get("name")) {
    if (n->empty()) return Fail(kExitUsage, "--name must not be empty");
    s.name = *n;
  }
  if (auto c = s.args.Get("count")) {
    long long n = 0;
    // The bounds 1 and 2^40 reject 0 as well as negative numbers, so --count 0 is a usage error
    // and not a way to ask for no limit.
    if (!ParseInteger(*c, 1, 1LL << 40, n)) return Fail(kExitUsage, "bad --count '" + *c + "': a positive number");
    s.count = n;
  }
  return kExitOK;
}

// Zero or less means no limit and gives nullopt, which is how `--idle-timeout 0` comes to wait
// without end. The time counts from this call, so calling it again starts the period afresh.
std::optional<Clock::time_point> DeadlineAfter(std::int64_t ms) {
  if (ms <= 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(ms);
}

// Items handed from transport threads to the printing thread. Bounded: when the output cannot
// keep up (a blocked pipe), the oldest items are dropped and counted.
template <class T>
class Inbox {
 public:
  void Push(T item) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // At the limit one item leaves for each that enters: with 10000 waiting, the next push drops
      // the oldest, keeps the size at 10000 and adds one to mDropped.
      if (mItems.size() >= kMaxItems) {
        mItems.pop_front();
        ++mDropped;
      }
      mItems.push_back(std::move(item));
    }
    // Called after the lock is released, because the predicate that the woken thread evaluates
    // calls Empty(), which takes the same mutex. Waking before the item is stored would let the
    // waiter look, find nothing and sleep on.
    Waiter::Instance().Wake();
  }
  bool Empty() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mItems.empty();
  }
  // Swaps the whole queue out in one step, so the caller can print at its own pace without holding
  // the lock and blocking a transport thread. The items now belong to the caller: those it does
  // not reach before it stops are gone.
  std::deque<T> TakeAll() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::deque<T> out;
    out.swap(mItems);
    return out;
  }
  std::size_t Dropped() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDropped;
  }

 private:
  static constexpr std::size_t kMaxItems = 10000;
  std::mutex mMutex;
  std::deque<T> mItems;
  // Grows for the life of the Inbox and is not reset by TakeAll, so one read at the end of a
  // command gives the total.
  std::size_t mDropped = 0;
};

// One answer, whether a result or an error. isError tells which members count: code and message
// for an error, result otherwise. A stream produces one of these per response.
struct Reply {
  bool isError = false;
  int code = 0;
  qorcore::UTF16String message;
  json::JSONValue result;
};

// After a send that returned 0: the library fails such a request by itself, soon and once (-10009
// when it was too large, -10001 when the connection is gone); true when that answer came.
bool AwaitUnsent(const std::shared_ptr<Inbox<Reply>>& inbox) {
  std::optional<Clock::time_point> until = Clock::now() + std::chrono::seconds(2);
  if (const auto& deadline = CommandLimits::Instance().deadline; deadline && *deadline < *until) until = deadline;
  return Waiter::Instance().WaitUntil(until, [&] { return !inbox->Empty(); });
}

// The status for an answer the library made itself rather than the server, or nullopt.
std::optional<int> LocalFailure(const CallSetup& s, const Reply& reply, const char* ended) {
  if (reply.code == qormarshal::kConnectionTerminatedCode) {
    return Fail(kExitConnection, "the connection to " + s.address.text + " " + ended + ConnectionEndReason());
  }
  if (reply.code == qormarshal::kMessageTooLargeCode) {
    std::string reason = ToUTF8(reply.message);
    static constexpr std::string_view kPrefix = "Request not sent: ";
    // The code by itself does not tell who refused the message. A text that starts with the prefix
    // comes from this side, before sending; one without it is passed on as an error reply. The
    // prefix is then cut off, as FailTooLarge words the failure itself.
    if (reason.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;  // the server's: an error reply
    reason.erase(0, kPrefix.size());
    return FailTooLarge("the request to " + s.address.text, reason);
  }
  return std::nullopt;
}

// Sends a request whose one answer, result or error, lands in inbox; returns its id (0: not sent).
std::int64_t SendForReply(ClientEnd& end, const json::JSONValue& call, const std::shared_ptr<Inbox<Reply>>& inbox,
                          bool safeToRetry = false) {
  return end.SendRequest(
      call,
      [inbox](const json::JSONValue& result, std::int64_t) {
        Reply r;
        r.result = result;
        inbox->Push(std::move(r));
      },
      [inbox](int code, const qorcore::UTF16String& message, std::int64_t) {
        Reply r;
        r.isError = true;
        r.code = code;
        r.message = message;
        inbox->Push(std::move(r));
      },
      safeToRetry);
}

// Writes by length, so a zero byte inside the text does not cut it short, and flushes after each
// line, so that a program reading from a pipe sees a response or push when it arrives and not when
// a buffer fills.
void PrintLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Keeps the length of the string, so embedded zero bytes survive. The bytes go in as they are;
// escaping is left to the JSON writer.
json::JSONValue Text(const std::string& s) { return json::MakeJSONValue(qorcore::UTF8String(s.data(), s.size())); }

// Builds an object with one member, {"KEY": value}, the envelope that --json puts around a result
// or an error.
json::JSONValue Wrap(const char* key, json::JSONValue value) {
  json::grammar::object o;
  o[qorcore::UTF8String(key)] = std::move(value);
  return json::MakeJSONValue(std::move(o));
}

// {"error":{"code":N,"message":"...","originalRequest":"..."}}: the original request only when
// the library appended one to the message.
json::JSONValue ErrorJSON(int code, const qorcore::UTF16String& message) {
  std::string text = ToUTF8(message);
  std::string original;
  SplitOriginalRequest(code, text, original);
  json::grammar::object e;
  e[qorcore::UTF8String("code")] = json::MakeJSONValue(static_cast<long long>(code));
  e[qorcore::UTF8String("message")] = Text(text);
  if (!original.empty()) e[qorcore::UTF8String("originalRequest")] = Text(original);
  return Wrap("error", json::MakeJSONValue(std::move(e)));
}

// An error reply: printed as JSON on standard output, or described on standard error.
int ReportError(const CallSetup& s, int code, const qorcore::UTF16String& message, bool pretty) {
  if (s.json) {
    PrintLine(JSONText(ErrorJSON(code, message), pretty));
    std::fprintf(stderr, "qorrpc: %s\n", DescribeError(code, message).c_str());
    return kExitErrorReply;
  }
  return Fail(kExitErrorReply, DescribeError(code, message));
}

// The pointer form of any_cast gives null for another type where the reference form would throw.
// The result points into v, so it must not be used after v is gone or changed.
const json::grammar::object* ObjectIn(const json::JSONValue& v) {
  return v ? std::any_cast<json::grammar::object>(v.get()) : nullptr;
}

// A member of an entry of the discovery answer as table text; "" when absent or not that type.
std::string MemberText(const json::grammar::object& entry, const char* key) {
  const auto it = entry.find(std::string_view(key));
  if (it == entry.end() || !it->second) return "";
  if (const auto* text = std::any_cast<qorcore::UTF8String>(it->second.get())) {
    return Printable(std::string_view(text->data(), text->size()));
  }
  if (const auto* n = std::any_cast<long long>(it->second.get())) return std::to_string(*n);
  if (const auto* list = std::any_cast<json::grammar::array>(it->second.get())) {
    std::string joined;
    for (const json::JSONValue& element : *list) {
      const auto* text = element ? std::any_cast<qorcore::UTF8String>(element.get()) : nullptr;
      if (!joined.empty()) joined += ", ";
      joined += text ? Printable(std::string_view(text->data(), text->size())) : std::string("?");
    }
    return joined.empty() ? "(none)" : joined;
  }
  return "";
}

// The discovery answer as aligned columns; false when it is not an array of objects.
bool PrintMethodTable(const json::JSONValue& result) {
  const auto* list = result ? std::any_cast<json::grammar::array>(result.get()) : nullptr;
  if (!list) return false;
  // The order matches the header row below, and the index 3 used for "params" depends on it. A new
  // column needs its key and its heading at the same position.
  const char* const kKeys[] = {"method", "kind", "paramCount", "params", "description"};
  std::vector<std::vector<std::string>> rows = {{"METHOD", "KIND", "COUNT", "PARAMS", "DESCRIPTION"}};
  for (const json::JSONValue& element : *list) {
    const json::grammar::object* entry = ObjectIn(element);
    if (!entry) return false;
    std::vector<std::string>& row = rows.emplace_back();
    for (const char* key : kKeys) row.push_back(MemberText(*entry, key));
    // An absent "params" shows as "-", where an empty array has already become "(none)".
    // MemberText returns "" for an absent member, so the difference has to be made here.
    if (entry->find(std::string_view("params")) == entry->end()) row[3] = "-";
  }
  std::size_t widths[std::size(kKeys)] = {};
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // Pads to the column's width plus a gap of two: a cell of 4 bytes in a column of 10 gets 10
      // - 4 + 2 = 8 spaces. The last column gets none, and the trimming that follows takes off the
      // padding left before an empty description.
      if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    PrintLine(line);
  }
  return true;
}

// The entry of the discovery answer for method; null when the answer lists none (or is no list).
const json::grammar::object* FindMethod(const json::JSONValue& result, const std::string& method) {
  const auto* list = result ? std::any_cast<json::grammar::array>(result.get()) : nullptr;
  if (!list) return nullptr;
  for (const json::JSONValue& element : *list) {
    const json::grammar::object* entry = ObjectIn(element);
    // MemberText has already made the listed name printable, so the wanted name is converted the
    // same way. Comparing it raw would miss a name in which Printable changes a character.
    if (entry && MemberText(*entry, "method") == Printable(method)) return entry;
  }
  return nullptr;
}

// " (did you mean 'NAME'?)" for the listed method nearest to method, a key or two away; else "".
std::string NearestMethod(const json::JSONValue& result, const std::string& method) {
  const auto* list = result ? std::any_cast<json::grammar::array>(result.get()) : nullptr;
  std::string best;
  // Starting at 3 with a strict comparison admits distances up to 2: for `getUsr`, a listed
  // `getUser` is at distance 1 and becomes the suggestion, while a name three edits off is not
  // offered. Between names at the same distance the first listed stays.
  std::size_t bestDistance = 3;
  // An answer that is no list becomes an empty array here, so the loop does nothing and the result
  // is "". What the loop keeps is a copy of the name, not a pointer into the temporary array.
  for (const json::JSONValue& element : list ? *list : json::grammar::array()) {
    const json::grammar::object* entry = ObjectIn(element);
    if (!entry) continue;
    const std::string name = MemberText(*entry, "method");
    if (const std::size_t d = EditDistance(name, method); d < bestDistance) {
      best = name;
      bestDistance = d;
    }
  }
  return best.empty() ? "" : "; did you mean '" + best + "'?";
}

// One method of the discovery answer, a line per member; parameters one per line, with their
// names where the handler gave them ("paramNames").
void PrintMethod(const json::grammar::object& entry) {
  // Gives an empty JSONValue for an absent member, which texts() and the paramCount line both test
  // before they look inside.
  const auto member = [&entry](const char* key) -> json::JSONValue {
    const auto it = entry.find(std::string_view(key));
    return it == entry.end() ? json::JSONValue() : it->second;
  };
  // An element that is not a string becomes "?" and is not skipped, so that position i in the
  // types and position i in the names still mean the same parameter.
  const auto texts = [](const json::JSONValue& v) {
    std::vector<std::string> out;
    const auto* list = v ? std::any_cast<json::grammar::array>(v.get()) : nullptr;
    for (const json::JSONValue& e : list ? *list : json::grammar::array()) {
      const auto* t = e ? std::any_cast<qorcore::UTF8String>(e.get()) : nullptr;
      out.push_back(t ? Printable(std::string_view(t->data(), t->size())) : std::string("?"));
    }
    return out;
  };
  PrintLine("method       " + MemberText(entry, "method"));
  PrintLine("kind         " + MemberText(entry, "kind"));
  const std::vector<std::string> types = texts(member("params"));
  const std::vector<std::string> names = texts(member("paramNames"));
  long long count = 0;
  if (const auto* n = member("paramCount") ? std::any_cast<long long>(member("paramCount").get()) : nullptr) count = *n;
  // The three sources may disagree, and the largest wins so that nothing the server told is
  // hidden: paramCount 2 with three types and no names gives 3. Since the sizes are at least 0, a
  // negative paramCount cannot make the count negative.
  count = std::max<long long>({count, static_cast<long long>(types.size()), static_cast<long long>(names.size())});
  PrintLine("parameters   " + std::to_string(count));
  // The cap of 64 bounds the output when a server sends a huge paramCount; the line above still
  // prints the full number. A parameter with no name or no type at its position shows "-" there.
  for (long long i = 0; i < count && i < 64; ++i) {
    const auto at = static_cast<std::size_t>(i);
    std::string line = "  " + std::to_string(i + 1) + ". ";
    line += at < names.size() ? names[at] : "-";
    line += "  ";
    line += at < types.size() ? types[at] : "-";
    PrintLine(line);
  }
  if (const std::string result = MemberText(entry, "result"); !result.empty()) PrintLine("result       " + result);
  if (const std::string description = MemberText(entry, "description"); !description.empty()) {
    PrintLine("description  " + description);
  }
}

// After a request has had no answer for a moment: whether the server's discovery says its method
// is of another kind than the command sends (a call to an extended request, a stream of a request,
// a method the server does not have), which no answer would ever tell. Waits for the list until
// `until` at most, and no longer than answered() stays false. The failure's status when the
// command cannot work; nullopt to go on waiting (the kind fits, no discovery, no list in time).
std::optional<int> CheckMethodKind(ClientEnd& end, const CallSetup& s, const char* command,
                                   const std::optional<Clock::time_point>& until,
                                   const std::function<bool()>& answered) {
  // The list gets an inbox of its own, so it cannot be taken for the answer to the command's
  // request, and `answered` goes on looking at the command's inbox alone.
  auto listing = std::make_shared<Inbox<Reply>>();
  const std::int64_t id = SendForReply(end, json::BuildCall(qorcore::UTF8String(qormarshal::kDiscoveryMethodName),
                                                             json::grammar::array()),
                                       listing);
  if (id == 0) return std::nullopt;
  Waiter::Instance().WaitUntil(until, [&] { return !listing->Empty() || answered(); });
  // No list came: the time ran out, a stop signal came, or the real answer arrived first. The
  // discovery request is withdrawn, as its answer has no use any more.
  if (listing->Empty()) {
    end.CancelRequest(id);
    return std::nullopt;
  }
  const Reply reply = listing->TakeAll().front();
  // No list (an error, or an answer of another shape) says nothing about the method.
  if (reply.isError || answered() || !reply.result || !std::any_cast<json::grammar::array>(reply.result.get())) {
    return std::nullopt;
  }
  const std::string method = Printable(s.method);
  const json::grammar::object* entry = FindMethod(reply.result, s.method);
  if (!entry) {
    return Fail(kExitErrorReply, s.address.text + " has no method '" + method + "'" +
                                     NearestMethod(reply.result, s.method) + " (qorrpc methods " + s.address.text +
                                     " lists them)");
  }
  const std::string kind = MemberText(*entry, "kind");
  // Example: `call` on a method listed as "notification" wants "request", does not match, and ends
  // in a usage failure that names `qorrpc notify`. An entry without a kind proves nothing, so the
  // command goes on waiting.
  const std::string wanted = std::string(command) == "stream" ? "extendedRequest" : "request";
  if (kind == wanted || kind.empty()) return std::nullopt;
  const char* use = kind == "extendedRequest" ? "stream" : kind == "notification" ? "notify" : "call";
  const std::string named = kind == "extendedRequest" ? "an extended request" : "a " + kind;
  return Fail(kExitUsage, "'" + method + "' is " + named + " on " + s.address.text + ", which '" + command +
                              "' gets no answer from: use qorrpc " + use + " " + s.address.text + " " + method);
}

// How long a request waits for its answer before the method's kind is checked.
constexpr std::chrono::milliseconds kKindCheckAfter(300);

}  // namespace

int RunMethods(const std::vector<std::string>& words) {
  CallSetup s;
  bool helped = false;
  // needsMethod is false because METHOD is optional here. Setup has still made sure that the first
  // word is an ADDRESS that parses, so what remains is to refuse a third word and pick up the
  // second.
  if (const int rc = Setup("methods", kMethodsHelp, kMethodsOptions, words, false, 30000, s, helped);
      rc != kExitOK || helped) {
    return rc;
  }
  if (s.args.Positional().size() > 2) {
    return Fail(kExitUsage, "methods takes an ADDRESS and at most one METHOD, not '" +
                                Printable(s.args.Positional()[2]) + "'");
  }
  const std::optional<std::string> one =
      s.args.Positional().size() == 2 ? std::optional<std::string>(s.args.Positional()[1]) : std::nullopt;
  // Indentation concerns the JSON alone. --pretty wins over --compact when both are given, and
  // without either a terminal on standard output (descriptor 1) decides.
  const bool pretty = s.args.Has("pretty") || (!s.args.Has("compact") && s.json && IsTerminal(1));
  InstallClientAssertHandler(s.args.Has("verbose"));

  ClientEnd end;
  if (const int rc = end.Open(s.address, {}, s.name); rc != kExitOK) return rc;

  auto inbox = std::make_shared<Inbox<Reply>>();
  const std::int64_t id = SendForReply(
      end, json::BuildCall(qorcore::UTF8String("qormarshal.methods"), json::grammar::array()), inbox);
  // An id of 0 does not end the command at once, since the library may still deliver the reason.
  // If it does, the wait below finds it in the inbox and LocalFailure words it; if not, the
  // connection is reported as closed.
  if (id == 0 && !AwaitUnsent(inbox)) {
    return Fail(kExitConnection, "could not send the request to " + s.address.text + ": the connection is closed");
  }
  const CommandLimits& limits = CommandLimits::Instance();
  if (!Waiter::Instance().WaitUntil(limits.deadline, [&] { return !inbox->Empty(); })) {
    end.CancelRequest(id);
    // A stop signal ends the wait as the deadline does, so it is tested first. Otherwise Ctrl-C
    // would be reported as a timeout with the wrong exit status.
    if (StopSignals::Requested()) return Fail(InterruptedStatus(), "interrupted; request cancelled");
    return Fail(kExitTimeout, "timed out: no list of methods within " + FormatDuration(limits.timeoutMs));
  }
  const Reply reply = inbox->TakeAll().front();
  if (reply.isError) {
    // Failures made on this side come first, then the special wording for a server without
    // discovery, then the general error. With --json the special wording is skipped, so a program
    // gets the {"error": ...} object with code -10002.
    if (const auto failed = LocalFailure(s, reply, "ended before the reply")) return *failed;
    if (reply.code == -10002 && !s.json) {
      return Fail(kExitErrorReply,
                  s.address.text + " offers no method discovery (qormarshal.methods is not registered)");
    }
    return ReportError(s, reply.code, reply.message, pretty);
  }
  if (one) {
    const json::grammar::object* entry = FindMethod(reply.result, *one);
    if (!entry) {
      return Fail(kExitErrorReply, s.address.text + " has no method '" + Printable(*one) + "'" +
                                       NearestMethod(reply.result, *one));
    }
    if (s.json) {
      PrintLine(JSONText(json::MakeJSONValue(*entry), pretty));
    } else {
      PrintMethod(*entry);
    }
    return kExitOK;
  }
  if (s.json) {
    PrintLine(JSONText(reply.result, pretty));
    return kExitOK;
  }
  if (!PrintMethodTable(reply.result)) {
    return Fail(kExitErrorReply, "the answer is not a list of methods: " + JSONText(reply.result, false));
  }
  return kExitOK;
}

int RunCall(const std::vector<std::string>& words) {
  CallSetup s;
  bool helped = false;
  if (const int rc = Setup("call", kCallHelp, kCallOptions, words, true, 30000, s, helped); rc != kExitOK || helped) {
    return rc;
  }
  // A bare result is indented on a terminal. With --json the output stays on one line unless
  // --pretty asks otherwise, so that programs can read it by line.
  const bool pretty = s.args.Has("pretty") || (!s.args.Has("compact") && !s.json && IsTerminal(1));
  InstallClientAssertHandler(s.args.Has("verbose"));

  ClientEnd end;
  if (const int rc = end.Open(s.address, s.targets, s.name); rc != kExitOK) return rc;

  auto inbox = std::make_shared<Inbox<Reply>>();
  const json::JSONValue call = json::BuildCall(qorcore::UTF8String(s.method.c_str()), s.params);
  const std::int64_t id = SendForReply(end, call, inbox, s.args.Has("retry"));
  if (id == 0 && !AwaitUnsent(inbox)) {
    return Fail(kExitConnection, "could not send the request to " + s.address.text + ": the connection is closed");
  }
  const CommandLimits& limits = CommandLimits::Instance();
  const auto answered = [&] { return !inbox->Empty(); };
  const Clock::time_point now = Clock::now();
  // First a short wait for the normal case, then the question whether the method can answer at
  // all. With 30s to go the check comes after 300ms; with 400ms to go, which is under 600, it
  // comes after 200ms.
  std::optional<Clock::time_point> quiet = now + kKindCheckAfter;
  if (limits.deadline && *limits.deadline - now < 2 * kKindCheckAfter) quiet = now + (*limits.deadline - now) / 2;
  // The check needs a request that is really waiting: with id 0 the inbox already holds the
  // library's own failure, and after a signal or an expired limit there is no time left to ask the
  // server anything.
  if (id != 0 && !Waiter::Instance().WaitUntil(quiet, answered) && !StopSignals::Requested() &&
      !limits.Expired()) {
    if (const auto failed = CheckMethodKind(end, s, "call", limits.deadline, answered)) {
      // The request is still open on the server's side of the exchange, so it is cancelled before
      // the command leaves with the verdict on the method's kind.
      end.CancelRequest(id);
      return *failed;
    }
  }
  // The main wait, up to the command's deadline. It returns at once if the answer came during the
  // kind check, because the predicate looks at the inbox and not at an event that could have been
  // missed.
  if (!Waiter::Instance().WaitUntil(limits.deadline, answered)) {
    // Read before the cancel, so that the message describes the targets as they stood when the
    // time ran out.
    const std::string states = end.EndpointStates();
    end.CancelRequest(id);
    if (StopSignals::Requested()) {
      return Fail(InterruptedStatus(), "interrupted; request #" + std::to_string(id) + " cancelled");
    }
    return Fail(kExitTimeout, "timed out: no reply to '" + Printable(s.method) + "' within " +
                                  FormatDuration(limits.timeoutMs) + " (request #" + std::to_string(id) +
                                  " cancelled)" + (states.empty() ? "" : "; targets: " + states));
  }
  const Reply reply = inbox->TakeAll().front();
  // The timeout code counts as a command timeout, status 4, just for a channel. On a single
  // connection the same code falls through to ReportError and gives status 1, like other error
  // replies.
  if (reply.isError && reply.code == qormarshal::kRequestTimedOutCode && end.IsChannel()) {
    // The channel's deadline is the command's: no target answered (or none was ready) in time.
    return Fail(kExitTimeout, "timed out: no reply to '" + Printable(s.method) + "' within " +
                                  FormatDuration(limits.timeoutMs) + "; targets: " + end.EndpointStates());
  }
  if (!reply.isError) {
    PrintLine(JSONText(s.json ? Wrap("result", reply.result) : reply.result, pretty));
    return kExitOK;
  }
  if (const auto failed = LocalFailure(s, reply, "ended before the reply")) return *failed;
  return ReportError(s, reply.code, reply.message, pretty);
}

int RunNotify(const std::vector<std::string>& words) {
  CallSetup s;
  bool helped = false;
  if (const int rc = Setup("notify", kNotifyHelp, kNotifyOptions, words, true, 30000, s, helped);
      rc != kExitOK || helped) {
    return rc;
  }
  InstallClientAssertHandler(s.args.Has("verbose"));
  {
    // The inner block is there for the destructor: leaving it closes the connection, and the
    // checks after it ask how that close went. If `end` lived until the end of the function,
    // {"sent":true} would be printed before the message had gone out.
    ClientEnd end;
    if (const int rc = end.Open(s.address, s.targets, s.name); rc != kExitOK) return rc;
    const json::JSONValue call = json::BuildCall(qorcore::UTF8String(s.method.c_str()), s.params);
    // A notification has no answer to carry a refusal: its size is checked here.
    const std::size_t limit = end.IsChannel() ? ChannelMaxMessageBytes() : end.Conn().session->GetMaxMessageBytes();
    // The size is that of the compact JSON plus one byte, and it must not exceed the limit: at a
    // limit of 100 a text of 99 bytes passes, and one of 100 counts as 101 and is refused. A limit
    // of 0 turns the check off.
    if (const std::size_t size = JSONText(call, false).size() + 1; limit > 0 && size > limit) {
      return FailTooLarge("the notification to " + s.address.text, qortransport::MessageTooLargeText(size, limit));
    }
    // A refusal has three readings, tested in this order: a stop signal; for a channel, no target
    // ready in time (status 4); for a single connection, a connection already closed (status 3).
    if (!end.SendNotification(call)) {
      if (StopSignals::Requested()) return Fail(InterruptedStatus(), "interrupted");
      if (end.IsChannel()) {
        return Fail(kExitTimeout, "timed out: no target was ready within " +
                                      FormatDuration(CommandLimits::Instance().timeoutMs) + "; targets: " +
                                      end.EndpointStates());
      }
      return Fail(kExitConnection,
                  "could not send the notification to " + s.address.text + ": the connection is closed");
    }
    // The close sends what is queued first; it may have to be given up at the deadline.
  }
  // From here on the outcome of the close decides. An abandoned close comes first, then a stop
  // signal, then a connection that ended with a reason. Success is claimed when none of the three
  // applies, which is as much as can be known about a message that has no answer.
  if (CloseAbandoned()) {
    return Fail(kExitTimeout, "timed out closing the connection to " + s.address.text +
                                  " within " + FormatDuration(CommandLimits::Instance().timeoutMs) +
                                  ": the notification may not have been read");
  }
  if (StopSignals::Requested()) return Fail(InterruptedStatus(), "interrupted");
  if (const std::string reason = ConnectionEndReason(); !reason.empty()) {
    return Fail(kExitConnection, "the notification to " + s.address.text + " was not read" + reason);
  }
  if (s.json) PrintLine("{\"sent\":true}");
  return kExitOK;
}

int RunStream(const std::vector<std::string>& words) {
  CallSetup s;
  bool helped = false;
  if (const int rc = Setup("stream", kStreamHelp, kStreamOptions, words, true, 0, s, helped); rc != kExitOK || helped) {
    return rc;
  }
  const bool pretty = s.args.Has("pretty");
  std::int64_t idleMs = 30000;
  // Read before the connection is opened, so a bad value costs no connect. A value of 0 passes and
  // later makes DeadlineAfter return nullopt, which means no idle limit.
  if (auto t = s.args.Get("idle-timeout"); t && !ParseDurationMs(*t, idleMs)) {
    return Fail(kExitUsage, "bad --idle-timeout '" + *t + "': expected 500ms, 2s, 1.5, 1m");
  }
  InstallClientAssertHandler(s.args.Has("verbose"));

  ClientEnd end;
  if (const int rc = end.Open(s.address, s.targets, s.name); rc != kExitOK) return rc;

  if (end.IsChannel()) {
    // An extended request stays on the session it starts on: it waits for a ready target first,
    // as long as the command would wait for a response.
    const CommandLimits& limits = CommandLimits::Instance();
    std::optional<Clock::time_point> until = limits.deadline;
    std::int64_t boundMs = limits.timeoutMs;
    // Takes the earlier of the two limits and keeps its length in boundMs for the message. With
    // --timeout 10s and the default idle time of 30s the wait ends at the deadline and the message
    // says 10s; with --timeout 1m the idle limit comes first and it says 30s.
    if (const auto idle = DeadlineAfter(idleMs); idle && (!until || *idle < *until)) {
      until = idle;
      boundMs = idleMs;
    }
    if (!end.WaitForReady(until)) {
      if (StopSignals::Requested()) return Fail(InterruptedStatus(), "interrupted");
      return Fail(kExitTimeout, "timed out: no target was ready within " + FormatDuration(boundMs) +
                                    "; targets: " + end.EndpointStates());
    }
  }
  auto inbox = std::make_shared<Inbox<Reply>>();
  const json::JSONValue call = json::BuildCall(qorcore::UTF8String(s.method.c_str()), s.params);
  // SendForReply does not fit here: these callbacks receive the id as first argument, and the
  // response callback may run many times for one request. The inbox therefore holds a queue of
  // replies in order of arrival, where the other commands expect one.
  const std::int64_t xid = end.SendRequestEx(
      call,
      [inbox](std::int64_t, const json::JSONValue& result) {
        Reply r;
        r.result = result;
        inbox->Push(std::move(r));
      },
      [inbox](std::int64_t, int code, const qorcore::UTF16String& message) {
        Reply r;
        r.isError = true;
        r.code = code;
        r.message = message;
        inbox->Push(std::move(r));
      });
  if (xid == 0) {
    // Only a request too large is failed by the library (an extended request outlives its connection).
    if (AwaitUnsent(inbox)) {
      const Reply reply = inbox->TakeAll().front();
      if (const auto failed = LocalFailure(s, reply, "ended before the reply")) return *failed;
    }
    if (!end.IsChannel()) end.Conn().client.reset();
    return Fail(kExitConnection, "could not send the request to " + s.address.text + ": the connection is closed");
  }
  const CommandLimits& limits = CommandLimits::Instance();
  {
    // The connection's state is watched beside the inbox, because an extended request gets no
    // error when its connection ends. Waiting on the inbox alone would last until the idle limit.
    const auto answered = [&] { return !inbox->Empty() || end.IsDisconnected(); };
    std::optional<Clock::time_point> until = DeadlineAfter(idleMs);
    if (limits.deadline && (!until || *limits.deadline < *until)) until = limits.deadline;
    // Asked in time to be heard before a short --idle-timeout too: at half of it at the latest.
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> quiet = now + kKindCheckAfter;
    // With --idle-timeout 400ms the time left is under 600ms, so the check starts after about
    // 200ms and has the rest for the server's list. With neither limit set, `until` is empty and
    // the plain 300ms stands.
    if (until && *until - now < 2 * kKindCheckAfter) quiet = now + (*until - now) / 2;
    if (!Waiter::Instance().WaitUntil(quiet, answered) && !StopSignals::Requested() && !limits.Expired()) {
      if (const auto failed = CheckMethodKind(end, s, "stream", until, answered)) {
        // Declares the request complete before leaving, as the end of the function does for the
        // other ways out once it has been sent.
        end.CompleteRequestEx(xid);
        return *failed;
      }
    }
  }
  long long received = 0;
  int status = kExitOK;
  while (true) {
    // Set anew on each pass, so each batch of responses restarts the idle time, while the
    // command's deadline stays where it is. idleFirst remembers which of the two bounds this wait
    // and so picks the message; when they coincide the deadline is named.
    std::optional<Clock::time_point> until = DeadlineAfter(idleMs);
    const bool idleFirst = until && (!limits.deadline || *until < *limits.deadline);
    if (!idleFirst) until = limits.deadline;
    const bool got = Waiter::Instance().WaitUntil(until, [&] { return !inbox->Empty() || end.IsDisconnected(); });
    bool stop = false;
    // What has arrived is printed before signals, timeouts and the connection's state are looked
    // at, so responses that came just ahead of the end are not lost. After an error or the last
    // counted response the rest of the batch is dropped: with --count 3 and five waiting, three
    // are printed.
    for (Reply& r : inbox->TakeAll()) {
      if (r.isError) {
        // Code -10001 stands for the end of the connection and gives status 3. Other codes are the
        // server's error responses and give status 1 through ReportError.
        status = r.code == -10001 ? Fail(kExitConnection, "the server closed the connection" + ConnectionEndReason() +
                                                              " (after " + std::to_string(received) + " responses)")
                                  : ReportError(s, r.code, r.message, pretty);
        stop = true;
        break;
      }
      PrintLine(JSONText(s.json ? Wrap("result", r.result) : r.result, pretty));
      ++received;
      if (s.count && received >= *s.count) {
        stop = true;
        break;
      }
    }
    if (stop) break;
    // Tested before the timeout, since a wait that a signal cut short also leaves `got` false.
    if (StopSignals::Requested()) {
      status = InterruptedStatus();
      break;
    }
    if (!got) {
      status = idleFirst ? Fail(kExitTimeout, "timed out: no response for " + FormatDuration(idleMs) + " (after " +
                                                  std::to_string(received) + " responses)")
                         : Fail(kExitTimeout, "timed out after " + FormatDuration(limits.timeoutMs) + " (after " +
                                                  std::to_string(received) + " responses)");
      break;
    }
    // The inbox is looked at again because a response may have come in after TakeAll and before
    // the connection ended. In that case the loop runs once more and prints it, and the next pass
    // reports the end.
    if (end.IsDisconnected() && inbox->Empty()) {
      status = Fail(kExitConnection, "the server closed the connection" + ConnectionEndReason() + " (after " +
                                         std::to_string(received) +
                                         " responses)");
      break;
    }
  }
  if (const std::size_t dropped = inbox->Dropped()) {
    std::fprintf(stderr, "qorrpc: %zu responses dropped: the output did not keep up\n", dropped);
  }
  // Reached by each way out of the loop, errors and signals included, so that the request does not
  // stay open after the command has stopped listening.
  end.CompleteRequestEx(xid);
  return status;
}

namespace {

// The method is kept as received, for exact comparison with the filters; Printable is applied
// where it is shown. ReadPush leaves params non-null, which ParamCount relies on.
struct Push {
  std::string method;
  json::JSONValue params;
};

struct PushFilter {
  std::string text;  // as given: METHOD or METHOD/N
  std::string method;
  // Without a value the filter takes any number of parameters. This differs from 0, which asks for
  // a push with none.
  std::optional<std::size_t> count;
};

// A push as the wire carries it: an object with "method" and neither "id" nor "xid".
bool ReadPush(const qorcore::ByteBuffer& buffer, Push& out) {
  if (!buffer || buffer->empty()) return false;
  const char* text = reinterpret_cast<const char*>(buffer->data());
  // The text ends at the first zero byte, or at the end of the buffer when there is none, so a
  // terminator sent with the message does not reach the parser.
  const std::size_t length = std::find(buffer->begin(), buffer->end(), std::uint8_t{0}) - buffer->begin();
  json::JSONValue v;
  try {
    v = json::JSONParse(text, length);
  } catch (const std::exception&) {
    return false;
  }
  const auto* o = std::any_cast<json::grammar::object>(v.get());
  // A message with "id" or "xid" belongs to a request or its answer. Without this test a request
  // from the server, which has a "method" too, would be printed as a push.
  if (!o || o->count("id") || o->count("xid")) return false;
  const auto m = o->find("method");
  if (m == o->end()) return false;
  const auto* name = std::any_cast<qorcore::UTF8String>(m->second.get());
  if (!name) return false;
  out.method.assign(name->data(), name->size());
  const auto p = o->find("params");
  // An absent or null "params" becomes an empty array, so the printed line and the --json object
  // have the same shape for each push.
  out.params = p != o->end() && p->second ? p->second : json::MakeJSONValue(json::grammar::array{});
  return true;
}

// Params that are not an array count as 0, so a filter METHOD/0 also takes a push whose params are
// an object.
std::size_t ParamCount(const json::JSONValue& params) {
  const auto* a = std::any_cast<json::grammar::array>(params.get());
  return a ? a->size() : 0;
}

}  // namespace

// A warning, once per filter, about a filter that looks mistyped: it has matched nothing, and
// a push it skips has a method a key or two away from its own (and named by no other filter).
class FilterWarnings {
 public:
  explicit FilterWarnings(std::size_t filters) : mState(filters, kQuiet) {}
  void Matched(std::size_t i) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mState[i] == kQuiet) mState[i] = kMatched;
  }
  void Skipped(const std::vector<PushFilter>& filters, const std::string& method) {
    // A method that some filter names is spelled right, and such a push was skipped for its
    // parameter count. It must not be offered as a correction for another filter.
    if (std::any_of(filters.begin(), filters.end(), [&](const PushFilter& f) { return f.method == method; })) return;
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      for (std::size_t i = 0; i < filters.size(); ++i) {
        const PushFilter& f = filters[i];
        // Names of one or two characters are left out, because two edits turn any such name into
        // any other: `ab` is at distance 2 from `xy`, so each short method would draw a warning.
        if (mState[i] != kQuiet || f.method.size() <= 2 || EditDistance(f.method, method) > 2) continue;
        lines.push_back("qorrpc: warning: no push matches the filter '" + Printable(f.text) + "', but pushes of '" +
                        Printable(method) + "' arrive (a typo?)");
        mState[i] = kWarned;
      }
    }
    // Written after the lock is released, so a slow standard error does not hold up another thread
    // that reports a match.
    for (const std::string& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
  }

 private:
  enum State { kQuiet, kMatched, kWarned };
  std::mutex mMutex;
  std::vector<State> mState;  // guarded by mMutex; one per filter
};

int RunListen(const std::vector<std::string>& words) {
  CallSetup s;
  bool helped = false;
  if (const int rc = Setup("listen", kListenHelp, kListenOptions, words, false, 0, s, helped); rc != kExitOK || helped) {
    return rc;
  }
  const bool asJSON = s.json;
  const bool verbose = s.args.Has("verbose");
  // The fixed false keeps --verbose out of the handler, since the callback below shows the pushes
  // itself and with --verbose reports the skipped ones.
  InstallClientAssertHandler(false);

  std::vector<PushFilter> filters;
  // Starting one past the first word is sound because Setup has refused a command line without an
  // ADDRESS. The filters are checked before connecting, so a bad one ends with status 2 and no
  // connection made.
  for (auto it = s.args.Positional().begin() + 1; it != s.args.Positional().end(); ++it) {
    const std::string& m = *it;
    PushFilter f{m, m, std::nullopt};
    // The last slash separates the count, so `a/b/2` means method `a/b` with two parameters. What
    // follows that slash must be a number: a name that itself contains a slash needs its /N, and
    // `a/b` alone is refused.
    if (const auto slash = m.rfind('/'); slash != std::string::npos) {
      f.method = m.substr(0, slash);
      long long count = 0;
      if (!ParseInteger(m.substr(slash + 1), 0, 64, count)) {
        return Fail(kExitUsage, "bad METHOD/N '" + m + "': N is the parameter count, 0 to 64");
      }
      f.count = static_cast<std::size_t>(count);
    }
    if (f.method.empty()) return Fail(kExitUsage, "bad METHOD '" + m + "': the name is empty");
    filters.push_back(f);
  }
  auto inbox = std::make_shared<Inbox<Push>>();
  // Atomic because the callback adds to it on a transport thread while this thread reads it at the
  // end.
  auto skipped = std::make_shared<std::atomic<long long>>(0);
  auto warnings = std::make_shared<FilterWarnings>(filters.size());
  // Every message is read here, ahead of the client (which only writes the traffic log): a push
  // needs no handler of its own to be shown.
  auto watch = [inbox, skipped, filters, verbose, warnings](const std::shared_ptr<qortransport::Session>& session) {
    session->RegisterMessageReceivedCallback(
        [inbox, skipped, filters, verbose, warnings](const std::shared_ptr<qortransport::Session>&,
                                                     const qorcore::ByteBuffer& buffer) {
          Push p;
          // Success is returned for messages that are not pushes as well, so looking on here does
          // not turn them into an error.
          if (!ReadPush(buffer, p)) return qortransport::TransportError_kSuccess;
          bool wanted = filters.empty();
          // The loop does not stop at the first match. With the filters `tick` and `tick/2`, a
          // push with two parameters must mark both, or the unmarked one could later warn about a
          // typo it does not have.
          for (std::size_t i = 0; i < filters.size(); ++i) {
            if (filters[i].method == p.method && (!filters[i].count || *filters[i].count == ParamCount(p.params))) {
              wanted = true;
              warnings->Matched(i);
            }
          }
          if (wanted) {
            inbox->Push(std::move(p));
          } else {
            skipped->fetch_add(1);
            warnings->Skipped(filters, p.method);
            if (verbose) {
              std::fprintf(stderr, "qorrpc: skipped a push of '%s' with %zu parameter(s)\n",
                           Printable(p.method).c_str(), ParamCount(p.params));
            }
          }
          return qortransport::TransportError_kSuccess;
        });
  };

  Connection conn;
  if (const int rc = Connect(s.address, s.name, conn, nullptr, watch); rc != kExitOK) return rc;
  const CommandLimits& limits = CommandLimits::Instance();
  long long received = 0;
  int status = kExitOK;
  while (true) {
    // Wakes for a push, the end of the connection, a stop signal or the deadline; without
    // --timeout the deadline is empty and does not end the wait. The checks after it run in the
    // same order as in RunStream and for the same reasons.
    const bool got =
        Waiter::Instance().WaitUntil(limits.deadline, [&] { return !inbox->Empty() || conn.IsDisconnected(); });
    bool stop = false;
    for (Push& p : inbox->TakeAll()) {
      if (asJSON) {
        json::grammar::object o;
        o[qorcore::UTF8String("method")] = Text(p.method);
        o[qorcore::UTF8String("params")] = p.params;
        PrintLine(JSONText(json::MakeJSONValue(std::move(o)), false));
      } else {
        PrintLine(Printable(p.method) + " " + JSONText(p.params, false));
      }
      ++received;
      if (s.count && received >= *s.count) {
        stop = true;
        break;
      }
    }
    if (stop) break;
    if (StopSignals::Requested()) {
      status = InterruptedStatus();
      break;
    }
    // Running out of time is the normal end of a listen without --count, and the status stays 0.
    // With --count it means that fewer pushes came than were asked for, which gives status 4 and a
    // message such as "2 of 5".
    if (!got) {
      if (s.count) {
        status = Fail(kExitTimeout, "timed out: " + std::to_string(received) + " of " + std::to_string(*s.count) +
                                        " pushes within " + FormatDuration(limits.timeoutMs));
      }
      break;
    }
    // The second look at the inbox covers a push that came between TakeAll and the end of the
    // connection; it is printed on another pass before the loss is reported.
    if (conn.IsDisconnected() && inbox->Empty()) {
      status = Fail(kExitConnection, "the server closed the connection" + ConnectionEndReason() + " (after " +
                                         std::to_string(received) +
                                         " pushes)");
      break;
    }
  }
  if (const std::size_t dropped = inbox->Dropped()) {
    std::fprintf(stderr, "qorrpc: %zu pushes dropped: the output did not keep up\n", dropped);
  }
  if (verbose && skipped->load()) std::fprintf(stderr, "qorrpc: %lld push(es) skipped by the filters\n", skipped->load());
  return status;
}

}  // namespace qorrpc
