// A small RPC client for server_example: waits for the server's Welcome push, then makes one call
// of each kind: a request (Add), a notification (Log), an extended request answered three times
// and then completed (Count), a request it cancels before the answer comes (Slow), and a request
// for a method the server does not have, to show an error reply.
//
// Usage: client_example port        Exit status 0 when every step went as expected.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <qorcore/qorcore.h>
#include <qormarshal/qormarshal.h>
#include <qortransport/qortransport.h>

namespace {

using qorcore::serialization::JSONValue;
using qorcore::serialization::grammar::array;

JSONValue Number(double v) { return qorcore::serialization::MakeJSONValue(std::any(v)); }
JSONValue Integer(long long v) { return qorcore::serialization::MakeJSONValue(std::any(v)); }
JSONValue Text(const char* v) { return qorcore::serialization::MakeJSONValue(std::any(qorcore::UTF8String(v))); }
// For printing: the original request quoted in an error ends with the request's NUL; leave it out.
std::string Utf8(const qorcore::UTF16String& s) {
  const qorcore::UTF8String u = qorcore::string::UTF16to8(s);
  std::string text(u.data(), u.size());
  std::erase(text, '\0');
  return text;
}

// Results arrive on a transport thread; the main thread waits for them here.
class Waiter {
 public:
  void Done() {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mCount;
    mWake.notify_all();
  }
  bool WaitFor(int count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mWake.wait_for(lock, std::chrono::seconds(5), [&] { return mCount >= count; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mWake;
  int mCount = 0;
};

bool Check(bool ok, const char* step) {
  std::cout << (ok ? "ok   " : "FAIL ") << step << std::endl;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: client_example port" << std::endl;
    return 2;
  }
  const int port = std::atoi(argv[1]);
  bool ok = true;

  // Registered before the client exists: the server pushes as soon as the session starts.
  Waiter welcome;
  qormarshal::RegisterNotificationHandler("Welcome", [&welcome](const qorcore::UTF16String& text) {
    std::cout << "server says: " << Utf8(text) << std::endl;
    welcome.Done();
  });

  auto transport = qortransport::SocketTransport::Create(1);
  auto session = transport->ClientStart("127.0.0.1", static_cast<std::uint16_t>(port));
  if (!session) {
    std::cerr << "cannot connect to port " << port << std::endl;
    return 1;
  }
  {
    qormarshal::RPCClient client(session, u"ExampleClient");
    ok &= Check(welcome.WaitFor(1), "push at session start");

    // Request: Add(2, 3.5), read back through OKHandler.
    Waiter added;
    double sum = 0;
    client.SendRequest(
        qorcore::serialization::BuildCall("Add", {Number(2), Number(3.5)}),
        qormarshal::OKHandler<double>([&](const double& v) {
          sum = v;
          added.Done();
        }),
        [&](int code, const qorcore::UTF16String& message, std::int64_t) {
          std::cout << "Add failed: " << code << " " << Utf8(message) << std::endl;
          added.Done();
        });
    ok &= Check(added.WaitFor(1) && sum == 5.5, "request Add(2, 3.5) = 5.5");

    // Notification: nothing comes back.
    client.SendNotification(qorcore::serialization::BuildCall("Log", {Text("hello from the client")}));
    ok &= Check(true, "notification Log");

    // Extended request: three answers, then the client declares it complete.
    Waiter counted;
    long long last = 0;
    const std::int64_t xid = client.SendRequestEx(
        qorcore::serialization::BuildCall("Count", {Integer(3)}),
        [&](std::int64_t, const JSONValue& result) {
          last = qorcore::serialization::ExtractPropertyFromObject<long long>(result, "value");
          std::cout << "Count answered " << last << std::endl;
          counted.Done();
        },
        {});
    ok &= Check(counted.WaitFor(3) && last == 3, "extended request Count(3) answered three times");
    ok &= Check(client.CompleteRequestEx(xid), "extended request completed");

    // Cancel: Slow answers after half a second; cancelled first, its callbacks never run.
    std::atomic<bool> slowCalled{false};
    const std::int64_t slow = client.SendRequest(
        qorcore::serialization::BuildCall("Slow", {}), [&](const JSONValue&, std::int64_t) { slowCalled = true; },
        [&](int, const qorcore::UTF16String&, std::int64_t) { slowCalled = true; });
    ok &= Check(client.CancelRequest(slow, false), "request Slow cancelled");

    // An error reply: the server has no such method.
    Waiter failed;
    int errorCode = 0;
    client.SendRequest(qorcore::serialization::BuildCall("Missing", {}), {},
                       [&](int code, const qorcore::UTF16String& message, std::int64_t) {
                         errorCode = code;
                         std::cout << "Missing failed: " << code << " " << Utf8(message) << std::endl;
                         failed.Done();
                       });
    ok &= Check(failed.WaitFor(1) && errorCode == -10002, "unknown method answered -10002");

    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // Slow's late answer arrives and is dropped
    ok &= Check(!slowCalled, "cancelled request stayed silent");
  }
  session->Close();
  qormarshal::MessageRegistrar::TerminateInstance();
  return ok ? 0 : 1;
}
