// qorrpc call, notify, stream and listen: one client connection each.
#include <cstdio>
#include <deque>
#include <mutex>

#include "Qorrpc.h"
#include "qorcore/string/StringConversion.h"
#include "qormarshal/MessageHandlerBase.h"
#include "qormarshal/MessageRegistrar.h"
#include "qormarshal/RPCClient.h"
#include "qortransport/SocketTransport.h"

namespace qorrpc {

namespace json = qorcore::serialization;

namespace {

constexpr const char* kCallHelp =
    "usage: qorrpc call ADDRESS METHOD [PARAM...] [options]\n"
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
    "  --params JSON     the whole \"params\" array at once, e.g. '[1,2]' (no PARAM then)\n"
    "  --timeout D       give up (and cancel the request) after D: 500ms, 2s, 1m; 0 waits\n"
    "                    forever (default 30s)\n"
    "  --pretty          indent the result      --compact   one line\n"
    "  --name NAME       endpoint name in the traffic log (default qorrpc-client)\n"
    "  --verbose         also report pushes that no handler takes\n"
    "\n"
    "exit status: 0 result, 1 error reply, 2 bad arguments, 3 connection failed or lost,\n"
    "4 timeout, 130 interrupted.\n";

constexpr const char* kNotifyHelp =
    "usage: qorrpc notify ADDRESS METHOD [PARAM...] [options]\n"
    "\n"
    "Sends one notification: the server answers nothing, so success means the message was\n"
    "handed to the connection and the connection was closed in order. PARAM as for 'call'.\n"
    "\n"
    "options:\n"
    "  --params JSON     the whole \"params\" array at once\n"
    "  --name NAME       endpoint name in the traffic log (default qorrpc-client)\n"
    "  --verbose         also report pushes that no handler takes\n";

constexpr const char* kStreamHelp =
    "usage: qorrpc stream ADDRESS METHOD [PARAM...] [options]\n"
    "\n"
    "Sends an extended request and prints each response as it arrives, one JSON value per\n"
    "line, until --count responses, an error response, the end of the connection or Ctrl-C;\n"
    "then declares the request complete. PARAM as for 'call'.\n"
    "\n"
    "options:\n"
    "  --count N         stop after N responses\n"
    "  --timeout D       give up when no response comes for D (default 30s; 0: never)\n"
    "  --params JSON     the whole \"params\" array at once\n"
    "  --pretty          indent each response\n"
    "  --name NAME       endpoint name in the traffic log (default qorrpc-client)\n"
    "  --verbose         also report pushes that no handler takes\n"
    "\n"
    "exit status: 0 done (count reached or Ctrl-C), 1 error response, 2 bad arguments,\n"
    "3 connection failed or lost, 4 timeout.\n";

constexpr const char* kListenHelp =
    "usage: qorrpc listen ADDRESS [METHOD[/N]...] [options]\n"
    "\n"
    "Connects and prints every push notification of the given methods, one per line as\n"
    "'METHOD PARAMS' (or a JSON object with --json). N is the number of parameters the method\n"
    "carries (default 1); a push with another count is reported and skipped. Without METHOD\n"
    "listens to the demo server's 'welcome' and 'tick'.\n"
    "\n"
    "options:\n"
    "  --count N         stop after N pushes\n"
    "  --timeout D       stop after D; with --count, an exit status of 4 if fewer arrived\n"
    "  --json            print {\"method\": ..., \"params\": [...]} per push\n"
    "  --name NAME       endpoint name in the traffic log (default qorrpc-client)\n"
    "  --verbose         also report pushes of other methods\n"
    "\n"
    "exit status: 0 done (count reached, Ctrl-C, or --timeout without --count), 2 bad\n"
    "arguments, 3 connection failed or lost, 4 timeout.\n";

const std::vector<OptionSpec> kCallOptions = {{"timeout", true}, {"pretty", false}, {"compact", false},
                                              {"params", true},  {"name", true},    {"verbose", false}};
const std::vector<OptionSpec> kNotifyOptions = {{"params", true}, {"name", true}, {"verbose", false}};
const std::vector<OptionSpec> kStreamOptions = {{"count", true},  {"timeout", true}, {"params", true},
                                                {"pretty", false}, {"name", true},    {"verbose", false}};
const std::vector<OptionSpec> kListenOptions = {
    {"count", true}, {"timeout", true}, {"json", false}, {"name", true}, {"verbose", false}};

// What the client commands share: the address, the method and its parameters.
struct CallSetup {
  Args args;
  Address address;
  std::string method;
  json::grammar::array params;
  std::string name = "qorrpc-client";
  std::optional<std::int64_t> timeoutMs;
  std::optional<long long> count;
};

int Setup(const char* command, const char* help, const std::vector<OptionSpec>& options,
          const std::vector<std::string>& words, bool needsMethod, CallSetup& s, bool& helped) {
  helped = false;
  std::string error;
  const std::string see = std::string(" (see qorrpc ") + command + " --help)";
  if (!s.args.Parse(words, options, error)) return Fail(kExitUsage, error + see);
  if (s.args.Has("help")) {
    std::fputs(help, stdout);
    helped = true;
    return kExitOK;
  }
  const auto& pos = s.args.Positional();
  if (pos.empty()) return Fail(kExitUsage, std::string(command) + " needs an ADDRESS" + see);
  if (!ParseAddress(pos[0], s.address, error)) return Fail(kExitUsage, error);
  if (needsMethod) {
    if (pos.size() < 2) return Fail(kExitUsage, std::string(command) + " needs a METHOD" + see);
    s.method = pos[1];
    if (auto p = s.args.Get("params")) {
      if (pos.size() > 2) return Fail(kExitUsage, "give the parameters either as PARAM words or with --params");
      json::JSONValue v;
      try {
        v = json::JSONParse(p->data(), p->size());
      } catch (const std::exception& e) {
        return Fail(kExitUsage, "bad JSON in --params: " + std::string(e.what()));
      }
      const auto* array = std::any_cast<json::grammar::array>(v.get());
      if (!array) return Fail(kExitUsage, "--params must be a JSON array, e.g. '[1,2]'");
      s.params = *array;
    } else if (!ParseParams(pos, 2, s.params, error)) {
      return Fail(kExitUsage, error);
    }
  }
  if (auto n = s.args.Get("name")) {
    if (n->empty()) return Fail(kExitUsage, "--name must not be empty");
    s.name = *n;
  }
  if (auto t = s.args.Get("timeout")) {
    std::int64_t ms = 0;
    if (!ParseDurationMs(*t, ms)) return Fail(kExitUsage, "bad --timeout '" + *t + "': expected 500ms, 2s, 1.5, 1m");
    s.timeoutMs = ms;
  }
  if (auto c = s.args.Get("count")) {
    long long n = 0;
    if (!ParseInteger(*c, 1, 1LL << 40, n)) return Fail(kExitUsage, "bad --count '" + *c + "': a positive number");
    s.count = n;
  }
  return kExitOK;
}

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
      if (mItems.size() >= kMaxItems) {
        mItems.pop_front();
        ++mDropped;
      }
      mItems.push_back(std::move(item));
    }
    Waiter::Instance().Wake();
  }
  bool Empty() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mItems.empty();
  }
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
  std::size_t mDropped = 0;
};

struct Reply {
  bool isError = false;
  int code = 0;
  qorcore::UTF16String message;
  json::JSONValue result;
};

void PrintLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int RunCall(const std::vector<std::string>& words) {
  CallSetup s;
  bool helped = false;
  if (const int rc = Setup("call", kCallHelp, kCallOptions, words, true, s, helped); rc != kExitOK || helped) return rc;
  const bool pretty = s.args.Has("pretty") || (!s.args.Has("compact") && IsTerminal(1));
  const std::int64_t timeoutMs = s.timeoutMs.value_or(30000);
  InstallClientAssertHandler(s.args.Has("verbose"));

  Connection conn;
  if (const int rc = Connect(s.address, s.name, conn); rc != kExitOK) return rc;

  auto inbox = std::make_shared<Inbox<Reply>>();
  const json::JSONValue call = json::BuildCall(qorcore::UTF8String(s.method.c_str()), s.params);
  const std::int64_t id = conn.client->SendRequest(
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
      });
  if (id == 0 && inbox->Empty()) {
    return Fail(kExitConnection, "could not send the request to " + s.address.text + ": the connection is closed");
  }
  const auto deadline = DeadlineAfter(timeoutMs);
  if (!Waiter::Instance().WaitUntil(deadline, [&] { return !inbox->Empty(); })) {
    conn.client->CancelRequest(id, false);
    if (StopSignals::Requested()) return Fail(kExitInterrupted, "interrupted; request #" + std::to_string(id) + " cancelled");
    return Fail(kExitTimeout, "timed out: no reply to '" + Printable(s.method) + "' within " +
                                  FormatDuration(timeoutMs) + " (request #" + std::to_string(id) + " cancelled)");
  }
  const Reply reply = inbox->TakeAll().front();
  if (!reply.isError) {
    PrintLine(JSONText(reply.result, pretty));
    return kExitOK;
  }
  if (reply.code == -10001) {
    return Fail(kExitConnection, "the connection to " + s.address.text + " ended before the reply");
  }
  return Fail(kExitErrorReply, DescribeError(reply.code, reply.message));
}

int RunNotify(const std::vector<std::string>& words) {
  CallSetup s;
  bool helped = false;
  if (const int rc = Setup("notify", kNotifyHelp, kNotifyOptions, words, true, s, helped); rc != kExitOK || helped) return rc;
  InstallClientAssertHandler(s.args.Has("verbose"));
  Connection conn;
  if (const int rc = Connect(s.address, s.name, conn); rc != kExitOK) return rc;
  conn.client->SendNotification(json::BuildCall(qorcore::UTF8String(s.method.c_str()), s.params));
  if (conn.IsDisconnected()) {
    return Fail(kExitConnection, "could not send the notification to " + s.address.text + ": the connection is closed");
  }
  return kExitOK;  // Connection's destructor closes the session, which sends what is queued first
}

int RunStream(const std::vector<std::string>& words) {
  CallSetup s;
  bool helped = false;
  if (const int rc = Setup("stream", kStreamHelp, kStreamOptions, words, true, s, helped); rc != kExitOK || helped) return rc;
  const bool pretty = s.args.Has("pretty");
  const std::int64_t idleMs = s.timeoutMs.value_or(30000);
  InstallClientAssertHandler(s.args.Has("verbose"));

  Connection conn;
  if (const int rc = Connect(s.address, s.name, conn); rc != kExitOK) return rc;

  auto inbox = std::make_shared<Inbox<Reply>>();
  const json::JSONValue call = json::BuildCall(qorcore::UTF8String(s.method.c_str()), s.params);
  const std::int64_t xid = conn.client->SendRequestEx(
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
    conn.client.reset();
    return Fail(kExitConnection, "could not send the request to " + s.address.text + ": the connection is closed");
  }
  long long received = 0;
  int status = kExitOK;
  while (true) {
    const bool got = Waiter::Instance().WaitUntil(DeadlineAfter(idleMs),
                                                  [&] { return !inbox->Empty() || conn.IsDisconnected(); });
    bool stop = false;
    for (Reply& r : inbox->TakeAll()) {
      if (stop) break;
      if (r.isError) {
        status = Fail(kExitErrorReply, DescribeError(r.code, r.message));
        stop = true;
        break;
      }
      PrintLine(JSONText(r.result, pretty));
      ++received;
      if (s.count && received >= *s.count) stop = true;
    }
    if (stop) break;
    if (StopSignals::Requested()) break;
    if (!got) {
      status = Fail(kExitTimeout, "timed out: no response for " + FormatDuration(idleMs) + " (after " +
                                      std::to_string(received) + " responses)");
      break;
    }
    if (conn.IsDisconnected() && inbox->Empty()) {
      status = Fail(kExitConnection, "the server closed the connection (after " + std::to_string(received) +
                                         " responses)");
      break;
    }
  }
  if (const std::size_t dropped = inbox->Dropped()) {
    std::fprintf(stderr, "qorrpc: %zu responses dropped: the output did not keep up\n", dropped);
  }
  conn.client->CompleteRequestEx(xid);
  return status;
}

namespace {

struct Push {
  std::string method;
  json::JSONValue params;
};

// Prints (through the inbox) every push of one method with a fixed parameter count.
class PushHandler : public qormarshal::MessageHandlerBase {
 public:
  PushHandler(std::string method, std::uint32_t count, std::shared_ptr<Inbox<Push>> inbox)
      : mMethod(std::move(method)), mCount(count), mInbox(std::move(inbox)) {}
  void HandleNotification(const std::shared_ptr<qortransport::Session>&,
                          const json::grammar::array& params) const override {
    mInbox->Push(Push{mMethod, json::MakeJSONValue(params)});
  }
  void HandleRequest(qormarshal::Responder&, const json::grammar::array&) const override {}
  void HandleRequestEx(const std::shared_ptr<qormarshal::Pusher>&, std::int64_t,
                       const json::grammar::array&) const override {}
  std::uint32_t GetParameterCount() const override { return mCount; }
  bool IsNotification() const override { return true; }
  bool IsRequest() const override { return false; }
  bool IsRequestEx() const override { return false; }

 private:
  std::string mMethod;
  std::uint32_t mCount;
  std::shared_ptr<Inbox<Push>> mInbox;
};

}  // namespace

int RunListen(const std::vector<std::string>& words) {
  CallSetup s;
  bool helped = false;
  if (const int rc = Setup("listen", kListenHelp, kListenOptions, words, false, s, helped); rc != kExitOK || helped) return rc;
  const bool asJSON = s.args.Has("json");
  InstallClientAssertHandler(s.args.Has("verbose"));

  std::vector<std::string> methods(s.args.Positional().begin() + 1, s.args.Positional().end());
  if (methods.empty()) methods = {"welcome", "tick"};
  auto inbox = std::make_shared<Inbox<Push>>();
  for (const std::string& m : methods) {
    std::string name = m;
    long long count = 1;
    if (const auto slash = m.rfind('/'); slash != std::string::npos) {
      name = m.substr(0, slash);
      if (!ParseInteger(m.substr(slash + 1), 0, 64, count)) {
        return Fail(kExitUsage, "bad METHOD/N '" + m + "': N is the parameter count, 0 to 64");
      }
    }
    if (name.empty()) return Fail(kExitUsage, "bad METHOD '" + m + "': the name is empty");
    // Before the client exists: a push that arrives before its handler is registered is lost.
    qormarshal::MessageRegistrar::Instance()->Register(
        name.c_str(), std::make_shared<PushHandler>(name, static_cast<std::uint32_t>(count), inbox));
  }

  Connection conn;
  if (const int rc = Connect(s.address, s.name, conn); rc != kExitOK) return rc;
  const auto deadline = s.timeoutMs ? DeadlineAfter(*s.timeoutMs) : std::nullopt;
  long long received = 0;
  int status = kExitOK;
  while (true) {
    const bool got =
        Waiter::Instance().WaitUntil(deadline, [&] { return !inbox->Empty() || conn.IsDisconnected(); });
    bool stop = false;
    for (Push& p : inbox->TakeAll()) {
      if (asJSON) {
        json::grammar::object o;
        o[qorcore::UTF8String("method")] = json::MakeJSONValue(qorcore::UTF8String(p.method.c_str()));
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
    if (stop || StopSignals::Requested()) break;
    if (!got) {
      if (s.count) {
        status = Fail(kExitTimeout, "timed out: " + std::to_string(received) + " of " + std::to_string(*s.count) +
                                        " pushes within " + FormatDuration(*s.timeoutMs));
      }
      break;
    }
    if (conn.IsDisconnected() && inbox->Empty()) {
      status = Fail(kExitConnection, "the server closed the connection (after " + std::to_string(received) +
                                         " pushes)");
      break;
    }
  }
  if (const std::size_t dropped = inbox->Dropped()) {
    std::fprintf(stderr, "qorrpc: %zu pushes dropped: the output did not keep up\n", dropped);
  }
  return status;
}

}  // namespace qorrpc
