// The code of docs/guide.md, built and run. Each region between "[guide]" and "[/guide]" is one
// code block of the guide, word for word (tests/docs checks that they stay equal); the code
// around the regions only drives them and waits for their answers.
//
// Usage: guide_snippets            runs every snippet against a loopback and a local-socket server
//        guide_snippets serve      serves on a free port until SIGINT or SIGTERM
#include <unistd.h>

#include <any>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// [guide]
#include <qormarshal/qormarshal.h>
#include <qortransport/qortransport.h>

#include <cstdio>

using qormarshal::Pusher;
using qormarshal::Responder;
namespace json = qorcore::serialization;

void RegisterHandlers() {
  // Request: answered once through the Responder.
  qormarshal::RegisterRequestHandler("add", [](Responder& r, long long a, long long b) {
    r.SendGeneralResult(json::MakeJSONValue(a + b));
  });
  // Notification: never answered.
  qormarshal::RegisterNotificationHandler("log", [](const qorcore::UTF8String& text) {
    std::printf("log: %s\n", text.c_str());
  });
  // Extended request: any number of answers through the session's Pusher.
  qormarshal::RegisterRequestExHandler(
      "count", [](std::shared_ptr<Pusher> p, std::int64_t xid, long long n) {
        for (long long i = 1; i <= n; ++i) p->SendResponseExGeneral(xid, json::MakeJSONValue(i));
      });
}
// [/guide]

void RegisterSlow() {
  // [guide]
  qormarshal::RegisterRequestHandler("slow", [](Responder& r, long long ms) {
    std::thread([later = r, ms]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      later.SendSimpleOK();  // "result": {}
    }).detach();
  });
  // [/guide]
}

// [guide]
struct Point {
  double x = 0;
  double y = 0;
};

// In the library's namespace, before the first handler or call that converts a Point.
namespace qorcore::serialization {
template <>
struct JSONConvert<Point> {
  // std::bad_any_cast (here from the cast of a non-object) makes the call's error -10004.
  static Point FromJSON(const std::any& value) {
    const auto& object = std::any_cast<const grammar::object&>(value);
    return Point{ExtractPropertyFromObject<double>(object, "x"), ExtractPropertyFromObject<double>(object, "y")};
  }
  static std::any ToJSON(const Point& p) {
    grammar::object object;
    object.emplace("x", MakeJSONValue(p.x));
    object.emplace("y", MakeJSONValue(p.y));
    return object;
  }
};
}  // namespace qorcore::serialization

void RegisterScale() {
  qormarshal::RegisterRequestHandler("scale", [](Responder& r, const Point& p, double factor) {
    r.SendGeneralResult(json::MakeJSONValue(json::JSONConvert<Point>::ToJSON({p.x * factor, p.y * factor})));
  });
}
// [/guide]

void RegisterMean() {
  qormarshal::RegisterRequestHandler("mean", [](Responder& r, double a, double b) {
    json::grammar::object result;
    result.emplace("value", json::MakeJSONValue((a + b) / 2));
    r.SendGeneralResult(json::MakeJSONValue(std::move(result)));
  });
}

namespace {

// Sends "add" and waits for its answer: answers on one session come in order, so every answer
// the snippets asked for before has arrived by then.
bool Sync(qormarshal::RPCClient& client) {
  std::mutex mutex;
  std::condition_variable done;
  bool answered = false;
  auto finish = std::make_shared<std::function<void()>>([&] {
    // Notified under the lock: the waiter may return, and its condition variable go, as soon as
    // the lock is free.
    std::lock_guard<std::mutex> lock(mutex);
    answered = true;
    done.notify_all();
  });
  client.SendRequest(
      json::BuildCall("add", {json::MakeJSONValue(0LL), json::MakeJSONValue(0LL)}),
      [finish](const json::JSONValue&, std::int64_t) { (*finish)(); },
      [finish](int, const qorcore::UTF16String&, std::int64_t) { (*finish)(); });
  std::unique_lock<std::mutex> lock(mutex);
  const bool ok = done.wait_for(lock, std::chrono::seconds(10), [&] { return answered; });
  if (!ok) std::printf("FAILED: no answer within 10 s\n");
  return ok;
}

bool Serve(std::shared_ptr<qortransport::SocketTransport>& out, std::unique_ptr<qormarshal::RPCServer>& kept,
           std::shared_ptr<qortransport::Server>& keptListener) {
  // [guide]
  auto transport = qortransport::SocketTransport::Create(0);   // I/O threads: one per core, at most 4
  auto listener = transport->ServerStart(0, true);             // 127.0.0.1, a free port
  std::printf("port %u\n", listener->GetPort());
  auto server = std::make_unique<qormarshal::RPCServer>(listener, u"example-server");
  // [/guide]
  // [guide]
  server->SetSessionStartListener([&server](const std::shared_ptr<qortransport::Session>& s) {
    server->GetPusher(s)->SendPushNotification(json::BuildCall("hello", {}));
    return true;  // false refuses the session
  });
  // [/guide]
  // The listener above refers to the local "server"; it is replaced before that goes.
  qormarshal::RPCServer* raw = server.get();
  server->SetSessionStartListener([raw](const std::shared_ptr<qortransport::Session>& s) {
    raw->GetPusher(s)->SendPushNotification(json::BuildCall("hello", {}));
    return true;
  });
  out = transport;
  kept = std::move(server);
  keptListener = listener;
  return true;
}

bool Call(const std::shared_ptr<qortransport::SocketTransport>& transport, std::uint16_t port) {
  // [guide]
  auto session = transport->ClientStart("127.0.0.1", port);   // empty on failure
  qormarshal::RPCClient client(session, u"example-client");

  json::grammar::array params{json::MakeJSONValue(2LL), json::MakeJSONValue(3LL)};
  client.SendRequest(
      json::BuildCall("add", params),
      [](const json::JSONValue& /*result*/, std::int64_t /*id*/) { /* result holds 5 */ },
      [](int /*code*/, const qorcore::UTF16String& /*message*/, std::int64_t /*id*/) { /* error reply */ });
  // [/guide]
  // [guide]
  client.SendRequest(
      json::BuildCall("add", {json::MakeJSONValue(2LL), json::MakeJSONValue(3LL)}),
      [](const json::JSONValue& result, std::int64_t id) {
        // JSONConvert reads the value a JSONValue points to: dereference it.
        const long long sum = json::JSONConvert<long long>::FromJSON(*result);
        std::printf("request %lld: %lld\n", static_cast<long long>(id), sum);
      },
      [](int code, const qorcore::UTF16String& message, std::int64_t id) {
        // Messages are UTF-16: convert them for printing or logging.
        const qorcore::UTF8String text = qorcore::string::UTF16to8(message);
        std::printf("request %lld failed: %d %s\n", static_cast<long long>(id), code, text.c_str());
      });
  // [/guide]
  // The same error callback, seen with the library's errors.
  client.SendRequest(
      json::BuildCall("nosuch", {}), [](const json::JSONValue&, std::int64_t) {},
      [](int code, const qorcore::UTF16String& message, std::int64_t) {
        const qorcore::UTF8String text = qorcore::string::UTF16to8(message);
        std::printf("nosuch failed: %d %s\n", code, text.c_str());
      });
  // [guide]
  client.SendRequest(
      json::BuildCall("scale", {json::MakeJSONValue(json::JSONConvert<Point>::ToJSON({1.5, 2})),
                                json::MakeJSONValue(2.0)}),
      [](const json::JSONValue& result, std::int64_t) {
        const Point p = json::JSONConvert<Point>::FromJSON(*result);
        std::printf("scaled: %g %g\n", p.x, p.y);
      },
      [](int code, const qorcore::UTF16String& message, std::int64_t) {
        std::printf("scale failed: %d %s\n", code, qorcore::string::UTF16to8(message).c_str());
      });
  // [/guide]
  // [guide]
  const std::int64_t xid = client.SendRequestEx(
      json::BuildCall("count", {json::MakeJSONValue(3LL)}),
      [](std::int64_t /*xid*/, const json::JSONValue& /*result*/) { /* 1, then 2, then 3 */ },
      [](std::int64_t /*xid*/, int /*code*/, const qorcore::UTF16String& /*message*/) {});
  // ... when no more answers are wanted:
  client.CompleteRequestEx(xid);
  // [/guide]
  // Completed at once above, so its answers may or may not be seen; the snippet shows the calls.
  // "mean" answers {"value": ...}, the form OKHandler reads.
  const json::JSONValue call = json::BuildCall("mean", {json::MakeJSONValue(1.5), json::MakeJSONValue(1.0)});
  const qormarshal::ErrorCallback onError = [](int code, const qorcore::UTF16String& message, std::int64_t) {
    std::printf("typed failed: %d %s\n", code, qorcore::string::UTF16to8(message).c_str());
  };
  // [guide]
  client.SendRequest(call, qormarshal::OKHandler<double>([](const double& v) { std::printf("%g\n", v); }), onError);
  // [/guide]
  return Sync(client);
}

void RegisterPushHandler(const std::shared_ptr<qortransport::Session>& session) {
  // [guide]
  qormarshal::RegisterNotificationHandler("hello", [] { std::puts("server said hello"); });
  qormarshal::RPCClient client(session, u"example-client");  // after the registration
  // [/guide]
  Sync(client);
}

bool CallOverLocalSocket(const std::shared_ptr<qortransport::SocketTransport>& transport, const std::string& path) {
  // [guide]
  auto localListener = transport->LocalServerStart(path);      // the socket file is owner-only
  qormarshal::RPCServer localServer(localListener, u"example-local-server");

  auto localSession = transport->LocalClientStart(path);       // empty on failure
  qormarshal::RPCClient localClient(localSession, u"example-local-client");
  localClient.SendNotification(json::BuildCall("log", {json::MakeJSONValue(qorcore::UTF8String("over a local socket"))}));
  // [/guide]
  const bool ok = localSession && Sync(localClient);
  if (localListener) localListener->Stop();
  return ok;
}

void PrintValues() {
  // [guide]
  const json::JSONValue value = json::JSONParse(R"({"name":"Zürich","sizes":[1,2.5,null]})");
  std::cout << json::GetJSONUTF8String(value, false) << '\n';   // one line, keys in byte order
  std::cout << json::GetJSONUTF8String(value, true) << '\n';    // indented by 2 spaces

  // Members by name and type; a missing key is reported and reads as the type's default.
  const qorcore::UTF8String name = json::ExtractPropertyFromObject<qorcore::UTF8String>(value, "name");
  const json::grammar::array& sizes = json::ExtractPropertyFromObject<json::grammar::array>(value, "sizes");
  std::cout << name << " has " << sizes.size() << " sizes, the second "
            << json::JSONConvert<double>::FromJSON(*sizes[1]) << '\n';
  // [/guide]
}

void ReadInPlace() {
  // [guide]
  const std::string text = R"({"id":7,"method":"add","params":[2,3.5]})";
  const json::JSONDocument doc = json::JSONParseDocument(text.data(), text.size(), text.size());
  double sum = 0;
  for (const json::JSONView element : doc.Root().Find("params").Elements()) {
    long long integer = 0;
    double number = 0;
    if (element.GetInteger(integer)) sum += static_cast<double>(integer);
    if (element.GetDouble(number)) sum += number;
  }
  std::string_view method;
  doc.Root().Find("method").GetString(method);  // "add": valid as long as doc
  // [/guide]
  std::printf("in place: %.*s %g\n", static_cast<int>(method.size()), method.data(), sum);
}

void ConvertStrings() {
  // [guide]
  // UTF8String holds UTF-8 bytes like std::string, but with the library's allocator: another
  // type. Copy the bytes across, or view them.
  const std::string fromApp = "Zürich";
  const qorcore::UTF8String utf8(fromApp.data(), fromApp.size());
  const std::string back(utf8.data(), utf8.size());
  const std::string_view view(utf8);

  // UTF16String (endpoint names, error messages) converts through qorcore::string.
  const qorcore::UTF16String wide = qorcore::string::UTF8to16(view, nullptr, nullptr);
  const qorcore::UTF8String narrow = qorcore::string::UTF16to8(wide);
  const qorcore::UTF16String endpointName = qorcore::string::UTF8to16(std::string("client-") + back, nullptr, nullptr);

  // In JSON values: the parser yields UTF8String; JSONConvert reads either kind of string.
  const std::string fromJSON = json::JSONConvert<std::string>::FromJSON(*json::MakeJSONValue(utf8));
  // [/guide]
  std::printf("strings: %s %zu %s %s %s\n", back.c_str(), wide.size(), narrow.c_str(),
              qorcore::string::UTF16to8(endpointName).c_str(), fromJSON.c_str());
}


}  // namespace

// [guide]
#include <csignal>

int ServeUntilStopped(std::uint16_t port) {
  // Before any thread starts, so that every thread inherits it: SIGINT (Ctrl-C) and SIGTERM
  // wait for sigwait below instead of ending the process wherever it is.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  RegisterHandlers();
  auto transport = qortransport::SocketTransport::Create(0);
  auto listener = transport->ServerStart(port, true);
  if (!listener) return 1;
  auto server = std::make_unique<qormarshal::RPCServer>(listener, u"example-server");
  std::printf("listening on port %u\n", listener->GetPort());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop, &received);
  std::printf("stopping on signal %d\n", received);
  server.reset();     // no call is dispatched any more
  listener->Stop();   // closes every session
  transport.reset();  // joins the I/O threads
  qormarshal::MessageRegistrar::TerminateInstance();
  return 0;
}
// [/guide]

// [guide]
void RegisterDescribed() {
  qormarshal::RegisterRequestHandler(
      "area",
      [](Responder& r, double width, double height) { r.SendGeneralResult(json::MakeJSONValue(width * height)); },
      "width times height");
  qormarshal::RegisterDiscoveryHandler();  // answers "qormarshal.methods"
}
// [/guide]

// What discovery reports for "area", from the answer the method would send.
void PrintDiscovered() {
  const json::JSONValue methods = qormarshal::DescribeRegisteredMethods();
  for (const json::JSONValue& entry : std::any_cast<const json::grammar::array&>(*methods)) {
    if (json::ExtractPropertyFromObject<std::string>(entry, "method") != "area") continue;
    std::printf("discovered %s\n", json::GetJSONUTF8String(entry, false).c_str());
  }
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "serve") == 0) return ServeUntilStopped(0);

  RegisterHandlers();
  RegisterSlow();
  RegisterScale();
  RegisterMean();
  PrintValues();
  ReadInPlace();
  ConvertStrings();
  RegisterDescribed();
  PrintDiscovered();
  bool ok = true;
  {
    std::shared_ptr<qortransport::SocketTransport> transport;
    std::unique_ptr<qormarshal::RPCServer> server;
    std::shared_ptr<qortransport::Server> listener;
    ok = Serve(transport, server, listener) && ok;
    RegisterPushHandler(transport->ClientStart("127.0.0.1", listener->GetPort()));
    ok = Call(transport, listener->GetPort()) && ok;
    const std::string path = "/tmp/qor-guide-" + std::to_string(getpid()) + ".sock";
    ok = CallOverLocalSocket(transport, path) && ok;
    server.reset();
    listener->Stop();
  }
  qormarshal::MessageRegistrar::TerminateInstance();
  std::printf(ok ? "guide ok\n" : "guide FAILED\n");
  return ok ? 0 : 1;
}
