// Calls end to end through RPCClient and RPCServer over loopback TCP, local sockets and the
// in-process transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "Capture.h"
#include "TestUtil.h"
#include "qorcore/debug/DebugDatabase.h"
#include "qorcore/filesupport/File.h"
#include "qormarshal/FunctionHandlers.h"
#include "qormarshal/Pusher.h"
#include "qormarshal/RPCClient.h"
#include "qormarshal/RPCServer.h"
#include "qormarshal/Responder.h"
#include "qortransport/InProcessTransport.h"
#include "qortransport/SocketTransport.h"

namespace {

using qormarshal::Pusher;
using qormarshal::Responder;
using qormarshal::RPCClient;
using qormarshal::RPCServer;
using qortest::LambdaHandler;
using qortest::ScopedHandler;
using qortest::WaitFor;
using qortransport::Session;
using JSONValue = qorcore::serialization::JSONValue;
using Params = LambdaHandler::Params;

// Picks the transport for a run. KindName, SetUp and Connect each switch on it, so a new value
// needs a case in all three, and a place in both instantiation lists at the end, before it is
// tested.
enum class Kind { kTcp, kLocal, kInProcess, kWebSocket };

// Gives each parameter value its suffix in the test's full name, as in
// Transports/EndToEnd.RoadOfOneRequest/LocalSocket. GoogleTest needs these suffixes to be unique
// and made of plain letters and digits.
std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::kTcp:
      return "Tcp";
    case Kind::kLocal:
      return "LocalSocket";
    case Kind::kInProcess:
      return "InProcess";
    case Kind::kWebSocket:
      return "WebSocket";
  }
  return "Unknown";
}

// Everything one client saw, in arrival order.
struct Events {
  // Guards the three containers below: callbacks fill them on transport threads while the test
  // body polls them.
  std::mutex mutex;
  std::vector<std::string> log;                                   // "r:<id>:<json>", "e:<id>:<code>:<msg>", "p:..."
  std::map<std::int64_t, int> calls;                              // id -> callbacks run
  // Filled by OnError alone. Errors of extended requests go into the log instead, as "xe:" lines
  // with code and message.
  std::vector<std::tuple<std::int64_t, int, std::string>> errors;  // id, code, message

  // The line and the count change under one lock, so a test that has seen Size() grow also finds
  // the matching Calls().
  void Add(const std::string& line, std::int64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(line);
    ++calls[id];
  }
  // The callback holds a bare pointer to this object, which must therefore outlive each call. Many
  // tests declare Events after the client, so it is destroyed first; by then no plain request may
  // still be pending, since the client's destructor would fail it through this callback.
  qormarshal::ResultCallback OnResult() {
    return [this](const JSONValue& v, std::int64_t id) {
      Add("r:" + std::to_string(id) + ":" + qorcore::serialization::GetJSONUTF8String(v, false).c_str(), id);
    };
  }
  qormarshal::ErrorCallback OnError() {
    return [this](int code, const qorcore::UTF16String& m, std::int64_t id) {
      {
        // This scope must close before Add, which takes the same non-recursive mutex. Storing the
        // error first also means that a test which has waited on Size() or Calls() finds the entry
        // in errors.
        std::lock_guard<std::mutex> lock(mutex);
        errors.emplace_back(id, code, qortest::Utf8(m));
      }
      Add("e:" + std::to_string(id) + ":" + std::to_string(code), id);
    };
  }
  // Extended callbacks take the id first. It goes into the count but not into the line, so a test
  // can compare whole logs such as "x:0" without knowing the id.
  qormarshal::ResultExCallback OnResultEx() {
    return [this](std::int64_t xid, const JSONValue& v) {
      Add("x:" + std::string(qorcore::serialization::GetJSONUTF8String(v, false).c_str()), xid);
    };
  }
  qormarshal::ErrorExCallback OnErrorEx() {
    return [this](std::int64_t xid, int code, const qorcore::UTF16String& m) {
      Add("xe:" + std::to_string(code) + ":" + qortest::Utf8(m), xid);
    };
  }
  std::size_t Size() {
    std::lock_guard<std::mutex> lock(mutex);
    return log.size();
  }
  int Calls(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    // Looked up with find, not with operator[], so that asking about an id that was never called
    // back gives 0 and adds no entry.
    auto it = calls.find(id);
    return it == calls.end() ? 0 : it->second;
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }
};

// Requests whose Responders the server keeps, to answer (or never answer) later.
struct Held {
  // Taken by the hold handlers on the server's side and by the test body, for both lists.
  std::mutex mutex;
  std::vector<Responder> responders;
  // An extended request is answered through its Pusher together with its id, so the two are kept
  // as a pair.
  std::vector<std::pair<std::shared_ptr<Pusher>, std::int64_t>> extended;
  // Counts both kinds: five plain and two extended requests held give 7.
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return responders.size() + extended.size();
  }
  // Returns how many requests it answered.
  std::size_t AnswerAll() {
    std::vector<Responder> rs;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The list is taken out under the lock and answered after it is released. Answers can let
      // further requests in, and their handlers need this mutex to store the new Responders.
      rs.swap(responders);
      // Extended requests are let go without an answer and are not part of the returned count. A
      // test that wants to answer one must do so before this call.
      extended.clear();
    }
    for (auto& r : rs) r.SendSimpleOK();
    return rs.size();
  }
};

// Each test gets its own transport and server for the Kind under test, and opens clients with
// NewClient. The hold handlers keep requests in mHeld, so a test decides when, or whether, the
// server answers.
class EndToEnd : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    // Shared by all tests of the process, so that each local socket or in-process endpoint gets a
    // name not used before.
    static std::atomic<int> serial{0};
    switch (GetParam()) {
      case Kind::kTcp:
      case Kind::kLocal:
      case Kind::kWebSocket: {
        mSockets = qortransport::SocketTransport::Create(2);
        mTransporter = mSockets;
        if (GetParam() == Kind::kTcp) {
          // Port 0 lets the system choose a free port; Connect asks the server transport which one
          // it got. Test runs side by side then do not collide.
          mServerTransport = mSockets->ServerStart(0, true);
        } else if (GetParam() == Kind::kWebSocket) {
          mServerTransport = mSockets->ServerStartWebSocket(0, true, {});
        } else {
          // The process id keeps concurrent runs apart and the serial keeps tests of one run
          // apart, giving for instance "/qor-ep-4711-0.sock" under the temporary directory. The
          // name is kept short because a local socket path has a small fixed maximum length.
          mLocalPath = qorcore::filesupport::Dir::TempDir().Path() + "/qor-ep-" + std::to_string(getpid()) + "-" +
                       std::to_string(serial++) + ".sock";
          mServerTransport = mSockets->LocalServerStart(mLocalPath);
        }
        break;
      }
      case Kind::kInProcess:
        mInProcess = qortransport::InProcessTransport::Create(2);
        mTransporter = mInProcess;
        mLocalPath = "ep-" + std::to_string(serial++);
        mServerTransport = mInProcess->ServerStart(mLocalPath);
        break;
    }
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // mServer. TearDown runs all the same, which is why it checks mServerTransport.
    ASSERT_TRUE(mServerTransport);
    mServer = std::make_unique<RPCServer>(mServerTransport, u"E2EServer");
  }

  void TearDown() override {
    // Answers and releases the kept Responders first, while the server and its transport still
    // exist. After that the RPCServer goes before the transport it was built on is stopped.
    mHeld.AnswerAll();
    mServer.reset();
    if (mServerTransport) mServerTransport->Stop();
    mServerTransport.reset();
    // This points to the same object as mSockets or mInProcess, so the fixture has let go of the
    // transport only after both resets.
    mTransporter.reset();
    mSockets.reset();
    mInProcess.reset();
    // For kInProcess mLocalPath is an endpoint name and not a file, so only the local socket is
    // unlinked.
    if (GetParam() == Kind::kLocal && !mLocalPath.empty()) unlink(mLocalPath.c_str());
  }

  // Opens a new session to this test's server on each call, so two clients made by NewClient do
  // not share a connection.
  std::shared_ptr<Session> Connect() {
    switch (GetParam()) {
      case Kind::kTcp:
        return mSockets->ClientStart("127.0.0.1", mServerTransport->GetPort());
      case Kind::kLocal:
        return mSockets->LocalClientStart(mLocalPath);
      case Kind::kInProcess:
        return mInProcess->ClientStart(mLocalPath);
      case Kind::kWebSocket:
        return mSockets->ClientStartWebSocket("127.0.0.1", mServerTransport->GetPort(), {});
    }
    return {};
  }
  std::unique_ptr<RPCClient> NewClient(const char16_t* name = u"E2EClient") {
    auto session = Connect();
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile in a
    // function that returns one.
    EXPECT_TRUE(session);
    return std::make_unique<RPCClient>(session, name);
  }

  // A request answered after every earlier message of this client: once its result is in, every
  // response sent before it has been delivered too (one session delivers in order).
  void Drain(RPCClient& client) {
    std::atomic<bool> done{false};
    // With no error callback, a failed echo shows up only as the wait below running out.
    client.SendRequest(qortest::Call("ep.e2e.echo", {qortest::Int(0)}),
                       [&](const JSONValue&, std::int64_t) { done = true; }, {});
    // A failure here leaves Drain but not the test that called it, which goes on with its next
    // line.
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  }

  std::shared_ptr<qortransport::Transporter> mTransporter;
  // SetUp fills either this or mInProcess, depending on the Kind; the other stays null. They keep
  // the concrete type, whose client and server start calls differ.
  std::shared_ptr<qortransport::SocketTransport> mSockets;
  std::shared_ptr<qortransport::InProcessTransport> mInProcess;
  std::shared_ptr<qortransport::Server> mServerTransport;
  // The socket file for kLocal, the endpoint name for kInProcess, and empty for TCP and WebSocket,
  // which are found by port.
  std::string mLocalPath;
  std::unique_ptr<RPCServer> mServer;
  // Declared before the handlers below, whose lambdas use it: members are destroyed in reverse
  // order, so mHeld outlives them.
  Held mHeld;
  ScopedHandler mEcho{"ep.e2e.echo", LambdaHandler::Echo()};
  // Stores a copy of the Responder and returns without answering. The request stays open until
  // AnswerAll or until its session ends.
  ScopedHandler mHold{"ep.e2e.hold", LambdaHandler::Request(0, [this](Responder& r, const Params&) {
                        std::lock_guard<std::mutex> lock(mHeld.mutex);
                        mHeld.responders.push_back(r);
                      })};
  ScopedHandler mHoldEx{"ep.e2e.holdex",
                        LambdaHandler::RequestEx(0, [this](const std::shared_ptr<Pusher>& p, std::int64_t xid,
                                                           const Params&) {
                          std::lock_guard<std::mutex> lock(mHeld.mutex);
                          mHeld.extended.emplace_back(p, xid);
                        })};
};

// Answers with an object and not a bare number: 1 and 2.5 give {"value":3.5}, which the
// OKHandler<double> in the test turns back into 3.5.
void AddDoubles(Responder& r, double a, double b) {
  auto result = qorcore::serialization::MakeJSONValue(std::any(qorcore::serialization::grammar::object()));
  qorcore::serialization::AddToObject(result, "value", std::any(a + b), false);
  r.SendGeneralResult(result);
}

TEST_P(EndToEnd, RoadOfOneRequest) {
  // The registrar is one instance for the whole process, so the test takes the name out again at
  // its end; the next test registers "ep.e2e.add" too.
  qormarshal::RegisterRequestHandler("ep.e2e.add", boost::function<void(Responder&, double, double)>(&AddDoubles));
  auto client = NewClient();
  std::atomic<double> sum{0};
  std::atomic<std::int64_t> answeredId{0};
  auto call = qortest::Call("ep.e2e.add", {qortest::Int(1), qortest::Value(2.5)});
  const std::int64_t id =
      client->SendRequest(call,
                          [&](const JSONValue& result, std::int64_t i) {
                            // The sum is stored before answeredId. The test waits for answeredId,
                            // so the sum is in place when it looks.
                            qormarshal::OKHandler<double>([&](const double& v) { sum = v; })(result, i);
                            answeredId = i;
                          },
                          {});
  ASSERT_NE(0, id);
  // SendRequest writes the id into the call it was given, and the caller's own value shows it.
  EXPECT_EQ(id, qortest::IntAt(call, "id"));
  ASSERT_TRUE(WaitFor([&] { return answeredId.load() != 0; }));
  EXPECT_EQ(id, answeredId.load());
  EXPECT_DOUBLE_EQ(3.5, sum.load());
  qormarshal::MessageRegistrar::Instance()->UnRegister("ep.e2e.add");
}

TEST_P(EndToEnd, EachErrorCodeReachesTheErrorCallback) {
  qortest::AssertCapture asserts;  // the failed calls are reported on the server; keep them quiet
  qormarshal::RegisterRequestHandler("ep.e2e.add", boost::function<void(Responder&, double, double)>(&AddDoubles));
  ScopedHandler thrower("ep.e2e.throw", LambdaHandler::Request(0, [](Responder&, const Params&) {
                          throw std::runtime_error("boom");
                        }));
  ScopedHandler refuser("ep.e2e.refuse", LambdaHandler::Request(0, [](Responder& r, const Params&) {
                          r.SendError(42, "app says no");
                        }));
  ScopedHandler note("ep.e2e.note", LambdaHandler::Notification(0, [](const auto&, const Params&) {}));
  auto client = NewClient();
  Events events;
  // One failing call and what its error callback should see. The message is compared as a prefix,
  // since the end of it can vary or repeat the request.
  struct Row {
    JSONValue call;
    int code;
    std::string message;  // the start of the message the callback sees
    bool original;        // followed by " - Original request: '" + the request text + "'"
  };
  // The rows go through the stages of a call: no handler, a handler that cannot answer, too few
  // arguments, an argument that does not convert, a handler that throws, and one that refuses. "x"
  // passes the count of two and fails only at the conversion to double. The application's own code
  // 42 and its text arrive unchanged.
  const Row rows[] = {
      {qortest::Call("ep.e2e.none"), -10002, "Unknown request", true},
      {qortest::Call("ep.e2e.note"), -10002, "Handler exists but does not provide a response.", true},
      {qortest::Call("ep.e2e.add", {qortest::Int(1)}), -10003, "Expected 2 parameters, got 1 , for: ep.e2e.add", true},
      {qortest::Call("ep.e2e.add", {qortest::Int(1), qortest::Text("x")}), -10004,
       "Argument 2 expected convertible to double found ", true},
      {qortest::Call("ep.e2e.throw"), -10000, "Got std::exception 'boom'", true},
      {qortest::Call("ep.e2e.refuse"), 42, "app says no", false},
  };
  std::vector<std::int64_t> ids;
  // All calls go out before any answer is awaited, so the answers are matched to rows by id and
  // not by arrival.
  for (const auto& row : rows) ids.push_back(client->SendRequest(row.call, events.OnResult(), events.OnError()));
  ASSERT_TRUE(WaitFor([&] { return events.Size() == std::size(rows); }));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].message);
    // If no error with this id is found, the tuple keeps code 0 and an empty message, and the
    // checks below fail.
    std::tuple<std::int64_t, int, std::string> got;
    for (const auto& e : events.errors) {
      if (std::get<0>(e) == ids[i]) got = e;
    }
    EXPECT_EQ(rows[i].code, std::get<1>(got));
    const std::string& message = std::get<2>(got);
    EXPECT_EQ(rows[i].message, message.substr(0, rows[i].message.size()));
    // Must be taken after the send: the id written into the call by SendRequest is part of the
    // text the server received and quotes.
    const std::string sentText(qorcore::serialization::GetJSONUTF8String(rows[i].call, false).c_str());
    if (rows[i].original) {
      // The original request is the received text with its terminating NUL.
      const std::string suffix = " - Original request: '" + sentText + std::string(1, '\0') + "'";
      ASSERT_GE(message.size(), suffix.size());
      EXPECT_EQ(suffix, message.substr(message.size() - suffix.size()));
    } else {
      EXPECT_EQ(rows[i].message, message);
    }
  }

  // -10001: the server drops the connection while a request waits for its answer.
  const std::int64_t held = client->SendRequest(qortest::Call("ep.e2e.hold"), events.OnResult(), events.OnError());
  ASSERT_TRUE(WaitFor([&] { return mHeld.Count() == 1; }));
  // The Responder leads to the server's end of the connection, so this is a close by the server
  // and not by the client.
  mHeld.responders[0].GetSession()->Close();
  ASSERT_TRUE(WaitFor([&] { return events.Calls(held) == 1; }));
  // The held request is the last one to fail, so its error is the last in the list.
  EXPECT_EQ(std::make_tuple(held, -10001, std::string("RPC connection terminated")), events.errors.back());
  qormarshal::MessageRegistrar::Instance()->UnRegister("ep.e2e.add");
}

// A server that never answers: the deadline fails each kind of request once, on the transport's
// executor, and the answers that come later are dropped.
TEST_P(EndToEnd, DeadlinesEndRequestsTheServerHolds) {
  using namespace std::chrono_literals;
  auto client = NewClient();
  Events events;
  const std::int64_t id =
      client->SendRequest(qortest::Call("ep.e2e.hold"), events.OnResult(), events.OnError(), 50ms);
  const std::int64_t xid =
      client->SendRequestEx(qortest::Call("ep.e2e.holdex"), events.OnResultEx(), events.OnErrorEx(), 50ms);
  ASSERT_TRUE(WaitFor([&] { return events.Calls(id) == 1 && events.Calls(xid) == 1; }));
  // A deadline runs on the client and may pass before the server has even seen the request. Both
  // must be held before the late answers can be sent.
  ASSERT_TRUE(WaitFor([&] { return mHeld.Count() == 2; }));
  {
    std::lock_guard<std::mutex> lock(mHeld.mutex);
    // Sent by hand before AnswerAll, which would drop the extended entry unanswered.
    mHeld.extended[0].first->SendResponseEx(mHeld.extended[0].second, 7, u"late");
  }
  mHeld.AnswerAll();
  // The echo's result comes after the two late answers on the same session. Counts that are still
  // 1 after it show that the answers were dropped, not merely slow.
  Drain(*client);
  EXPECT_EQ(1, events.Calls(id));
  EXPECT_EQ(1, events.Calls(xid));
  EXPECT_EQ(std::make_tuple(id, qormarshal::kRequestTimedOutCode, std::string("Request timed out")),
            events.errors.at(0));
  const auto log = events.Log();
  // Extended errors are not stored in errors, so this one is looked for in the log, with its code
  // written out as a number.
  EXPECT_EQ(1, std::count(log.begin(), log.end(), "xe:-10005:Request timed out"));
}

TEST_P(EndToEnd, PushesAtSessionStartAndLater) {
  std::mutex mutex;
  std::vector<long long> pushes;
  // Registered before the client exists: the first push may arrive as soon as the session starts.
  ScopedHandler push("ep.e2e.push", LambdaHandler::Notification(1, [&](const auto&, const Params& p) {
                       std::lock_guard<std::mutex> lock(mutex);
                       pushes.push_back(qorcore::serialization::JSONConvert<long long>::FromJSON(*p[0]));
                     }));
  qortest::LatestSession serverSide;
  mServer->SetSessionStartListener([&](const std::shared_ptr<Session>& s) {
    // Stored before the push is sent, so once the client has seen the first push the session is
    // there to read.
    serverSide.Set(s);
    return mServer->GetPusher(s)->SendPushNotification(qortest::Call("ep.e2e.push", {qortest::Int(1)}));
  });
  auto client = NewClient();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return pushes.size() == 1;
  }));
  const std::shared_ptr<Session> session = serverSide.Get();
  ASSERT_TRUE(session);
  EXPECT_TRUE(mServer->GetPusher(session)->SendPushNotification(qortest::Call("ep.e2e.push", {qortest::Int(2)})));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return pushes.size() == 2;
  }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ((std::vector<long long>{1, 2}), pushes);
  // The listener refers to serverSide in this frame, so it is removed before the frame ends, while
  // the client is still connected.
  mServer->SetSessionStartListener({});
}

TEST_P(EndToEnd, PushToAllReachesEveryClientAndClosesAreHeard) {
  std::mutex mutex;
  std::vector<std::string> pushes;  // client name and value
  ScopedHandler push("ep.e2e.all", LambdaHandler::Notification(1, [&](const auto&, const Params& p) {
                       std::lock_guard<std::mutex> lock(mutex);
                       // Both clients live in this process and share the one handler, so a push to
                       // two clients is recorded twice.
                       pushes.push_back(std::to_string(qorcore::serialization::JSONConvert<long long>::FromJSON(*p[0])));
                     }));
  // Shared with the listener: it hears the second client's close after this body has returned.
  const auto closes = std::make_shared<std::atomic<int>>(0);
  mServer->SetSessionClosedListener([closes](const std::shared_ptr<Session>&) { ++*closes; });
  auto first = NewClient(u"First");
  auto second = NewClient(u"Second");
  Drain(*first);  // each session has started on the server once its first answer is in
  Drain(*second);
  EXPECT_EQ(2u, mServer->GetSessions().size());
  // PushToAll returns how many sessions it sent to: two here, and one after the first client has
  // closed.
  EXPECT_EQ(2u, mServer->PushToAll(qortest::Call("ep.e2e.all", {qortest::Int(7)})));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return pushes.size() == 2;
  }));
  first->GetSession()->Close();
  ASSERT_TRUE(WaitFor([&] { return closes->load() == 1; }));
  // Relies on the server having dropped the session from its list by the time the close listener
  // runs.
  EXPECT_EQ(1u, mServer->GetSessions().size());
  EXPECT_EQ(1u, mServer->PushToAll(qortest::Call("ep.e2e.all", {qortest::Int(8)})));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return pushes.size() == 3;
  }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ((std::vector<std::string>{"7", "7", "8"}), pushes);
}

TEST_P(EndToEnd, ExtendedResponsesInterleavedWithPushes) {
  Events events;
  ScopedHandler tick("ep.e2e.tick", LambdaHandler::Notification(1, [&](const auto&, const Params& p) {
                       // Pushes carry no request id; they are counted under -1, which keeps them
                       // apart from the counts of real requests.
                       events.Add("p:" + std::to_string(qorcore::serialization::JSONConvert<long long>::FromJSON(*p[0])),
                                  -1);
                     }));
  // The Pusher is kept before the first send, since the client may see every message before the
  // handler returns; the test waits for the handler's end, the last use of this frame, before it
  // reads the Pusher or returns.
  std::shared_ptr<Pusher> kept;
  std::mutex keptMutex;
  std::atomic<bool> handlerDone{false};
  ScopedHandler stream("ep.e2e.stream", LambdaHandler::RequestEx(1, [&](const std::shared_ptr<Pusher>& p,
                                                                         std::int64_t xid, const Params& params) {
                         {
                           std::lock_guard<std::mutex> lock(keptMutex);
                           kept = p;
                         }
                         const long long n = qorcore::serialization::JSONConvert<long long>::FromJSON(*params[0]);
                         for (long long i = 0; i < n; ++i) {
                           // Response and push go out in turn on one session, so the client must
                           // see them in exactly this order. With n = 3 that makes six messages.
                           p->SendResponseExGeneral(xid, qortest::Int(i));
                           p->SendPushNotification(qortest::Call("ep.e2e.tick", {qortest::Int(i)}));
                         }
                         handlerDone = true;
                       }));
  auto client = NewClient();
  const std::int64_t xid =
      client->SendRequestEx(qortest::Call("ep.e2e.stream", {qortest::Int(3)}), events.OnResultEx(), events.OnErrorEx());
  ASSERT_NE(0, xid);
  ASSERT_TRUE(WaitFor([&] { return handlerDone.load(); }));
  ASSERT_TRUE(WaitFor([&] { return events.Size() == 6; }));
  EXPECT_EQ((std::vector<std::string>{"x:0", "p:0", "x:1", "p:1", "x:2", "p:2"}), events.Log());

  // Answered later, from the application's thread, with an error; the request stays pending.
  std::shared_ptr<Pusher> pusher;
  {
    std::lock_guard<std::mutex> lock(keptMutex);
    pusher = kept;
  }
  ASSERT_TRUE(pusher);
  // For an extended request even an error is just one more response; the request ends with
  // CompleteRequestEx.
  EXPECT_TRUE(pusher->SendResponseEx(xid, 7, u"seven"));
  ASSERT_TRUE(WaitFor([&] { return events.Size() == 7; }));
  EXPECT_EQ("xe:7:seven", events.Log().back());
  EXPECT_TRUE(client->CompleteRequestEx(xid));
  // Still true, because it tells only that the message was sent. The server does not know of the
  // completion, and the client is the one that drops it.
  EXPECT_TRUE(pusher->SendResponseExGeneral(xid, qortest::Int(99)));  // after completion: dropped
  Drain(*client);
  EXPECT_EQ(7u, events.Size());
  // The first completion removed the request, so a second one finds nothing.
  EXPECT_FALSE(client->CompleteRequestEx(xid));
}

TEST_P(EndToEnd, CancellationRacesResponses) {
  auto client = NewClient();
  Events events;
  constexpr int kRequests = 300;
  std::mutex idsMutex;
  std::vector<std::int64_t> ids;
  std::map<std::int64_t, bool> cancelled;
  std::atomic<bool> sending{true};
  // Follows the sender through ids and tries to cancel each request once, while its answer may be
  // arriving at the same time. The time limit keeps a fault from hanging the run.
  std::thread canceller([&] {
    std::size_t next = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      // Read before the ids: once it is false, every id is in, so none is left behind.
      const bool more = sending;
      std::int64_t id = 0;
      {
        std::lock_guard<std::mutex> lock(idsMutex);
        if (next < ids.size()) id = ids[next++];
      }
      if (id != 0) {
        // Called without idsMutex, so the sending loop is not held up and cancels truly overlap
        // with sends and responses.
        const bool c = client->CancelRequest(id, false);
        std::lock_guard<std::mutex> lock(idsMutex);
        cancelled[id] = c;
      } else if (!more) {
        break;
      } else {
        std::this_thread::yield();
      }
    }
  });
  for (int i = 0; i < kRequests; ++i) {
    const std::int64_t id =
        client->SendRequest(qortest::Call("ep.e2e.echo", {qortest::Int(i)}), events.OnResult(), events.OnError());
    std::lock_guard<std::mutex> lock(idsMutex);
    ids.push_back(id);
  }
  sending = false;
  canceller.join();
  // Responses that beat their cancel may still be on the way; after this they have been delivered,
  // and the counts are final.
  Drain(*client);
  std::lock_guard<std::mutex> lock(idsMutex);
  // 300 entries mean that each id was tried, including those sent last.
  ASSERT_EQ(static_cast<std::size_t>(kRequests), cancelled.size());
  int won = 0;
  for (std::int64_t id : ids) {
    SCOPED_TRACE(id);
    // Either the cancel removed the entry (no callback ever) or the response did (one callback).
    EXPECT_EQ(cancelled[id] ? 0 : 1, events.Calls(id));
    won += cancelled[id] ? 1 : 0;
  }
  // A cancelled request gets no callback at all, so no error may appear either.
  EXPECT_TRUE(events.errors.empty());
  (void)won;
}

TEST_P(EndToEnd, NestedCancelAcrossTwoClients) {
  auto a = NewClient(u"NestA");
  auto b = NewClient(u"NestB");
  Events events;
  const std::int64_t initial = a->SendRequest(qortest::Call("ep.e2e.hold"), events.OnResult(), events.OnError());
  // The last argument ties the request to an initial one. The initial request may belong to
  // another client, as it does for nestedB.
  const std::int64_t nestedA = a->SendRequest(qortest::Call("ep.e2e.hold"), events.OnResult(), events.OnError(), initial);
  const std::int64_t nestedB = b->SendRequest(qortest::Call("ep.e2e.hold"), events.OnResult(), events.OnError(), initial);
  ASSERT_TRUE(WaitFor([&] { return mHeld.Count() == 3; }));
  // Gives the initial request of a nested one, and 0 once the nested request is gone.
  EXPECT_EQ(initial, qormarshal::GetInitialRequestID(nestedB));

  EXPECT_TRUE(a->CancelRequest(initial, true));  // pending: cancelled alone
  EXPECT_EQ(initial, qormarshal::GetInitialRequestID(nestedA));
  EXPECT_EQ(initial, qormarshal::GetInitialRequestID(nestedB));
  // Works through b although a sent the initial request: the nesting is known across clients, so
  // nestedA goes as well.
  EXPECT_TRUE(b->CancelRequest(initial, true));  // no longer pending: everything nested under it, in both
  EXPECT_EQ(0, qormarshal::GetInitialRequestID(nestedA));
  EXPECT_EQ(0, qormarshal::GetInitialRequestID(nestedB));
  // Nothing is pending under this id any more, so there is nothing to cancel.
  EXPECT_FALSE(a->CancelRequest(initial, true));

  mHeld.AnswerAll();  // the answers arrive for requests nobody waits for any more
  Drain(*a);
  Drain(*b);
  EXPECT_EQ(0u, events.Size());
}

TEST_P(EndToEnd, SessionLossFailsPendingRequestsOnceInAscendingOrder) {
  auto client = NewClient();
  Events events;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(client->SendRequest(qortest::Call("ep.e2e.hold"), events.OnResult(), events.OnError()));
  }
  const std::int64_t x1 = client->SendRequestEx(qortest::Call("ep.e2e.holdex"), events.OnResultEx(), events.OnErrorEx());
  const std::int64_t x2 = client->SendRequestEx(qortest::Call("ep.e2e.holdex"), events.OnResultEx(), events.OnErrorEx());
  // Five plain and two extended requests. All must have reached the server, so that the close
  // finds none of them still on its way.
  ASSERT_TRUE(WaitFor([&] { return mHeld.Count() == 7; }));
  std::shared_ptr<Session> serverSide;
  {
    std::lock_guard<std::mutex> lock(mHeld.mutex);
    // All requests came from one client, so any of the kept Responders leads to the same session.
    serverSide = mHeld.responders[0].GetSession();
  }
  serverSide->Close();
  ASSERT_TRUE(WaitFor([&] { return events.Size() == ids.size(); }));
  std::vector<std::string> expected;
  // The ids were collected in the order of sending, and the failures must come in that same order.
  for (std::int64_t id : ids) expected.push_back("e:" + std::to_string(id) + ":-10001");
  EXPECT_EQ(expected, events.Log());
  EXPECT_TRUE(client->CompleteRequestEx(x1));  // extended requests stay
  client.reset();                              // x2 is dropped without a call
  EXPECT_EQ(expected, events.Log());
  (void)x2;
}

TEST_P(EndToEnd, DestroyClientWhileResponsesAndPushesFlow) {
  ScopedHandler tick("ep.e2e.tick", LambdaHandler::Notification(1, [](const auto&, const Params&) {}));
  qortest::LatestSession serverSide;
  mServer->SetSessionStartListener([&](const std::shared_ptr<Session>& s) {
    serverSide.Set(s);
    return true;
  });
  auto client = NewClient();
  // The client can be ready before the server has run its start listener, so the server's session
  // has to be awaited.
  ASSERT_TRUE(WaitFor([&] { return serverSide.Get() != nullptr; }));
  std::atomic<bool> pushing{true};
  // The Pusher is captured by value, so the thread keeps its own reference while the client goes
  // away under it.
  std::thread pusher([&, p = mServer->GetPusher(serverSide.Get())] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pushing && std::chrono::steady_clock::now() < end) {
      p->SendPushNotification(qortest::Call("ep.e2e.tick", {qortest::Int(1)}));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  Events events;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 200; ++i) {
    ids.push_back(client->SendRequest(qortest::Call("ep.e2e.echo", {qortest::Int(i)}), events.OnResult(), events.OnError()));
  }
  client.reset();  // with responses still on their way
  const std::size_t atDestruction = events.Size();
  // The destructor fails what is still unanswered before it returns. Answered and failed requests
  // together must make 200, whatever the split.
  EXPECT_EQ(ids.size(), atDestruction);
  // Gives a stray callback time to show itself before the size is compared again.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(atDestruction, events.Size());  // nothing after the destructor returned
  for (std::int64_t id : ids) EXPECT_EQ(1, events.Calls(id)) << id;
  pushing = false;
  pusher.join();
  mServer->SetSessionStartListener({});
}

TEST_P(EndToEnd, DestroyingAClientLeavesItsSessionToTheLastReferenceToIt) {
  std::atomic<int> closedAtServer{0};
  mServerTransport->RegisterSessionClosedCallback([&](const std::shared_ptr<Session>&) {
    ++closedAtServer;
    return qortransport::TransportError_kSuccess;
  });
  // The test holds the session itself, next to the reference each client has.
  auto session = Connect();
  ASSERT_TRUE(session);
  for (int i = 0; i < 2; ++i) {
    RPCClient client(session, u"E2EClient");
    Drain(client);  // the first client's end leaves the session to the second
  }
  // A close that should not happen can only be checked by waiting a while for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(0, closedAtServer.load());
  EXPECT_FALSE(session->IsDisconnected());
  // With both clients gone this is the last reference; dropping it ends the connection, and the
  // server hears one close.
  session.reset();
  EXPECT_TRUE(WaitFor([&] { return closedAtServer.load() == 1; }));
}

TEST_P(EndToEnd, DestroyServerWhileRequestsFlow) {
  qortest::AssertCapture asserts;
  auto client = NewClient();
  Events events;
  std::mutex idsMutex;
  std::vector<std::int64_t> ids;
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sending && std::chrono::steady_clock::now() < end) {
      const std::int64_t id =
          client->SendRequest(qortest::Call("ep.e2e.echo", {qortest::Int(1)}), events.OnResult(), events.OnError());
      std::lock_guard<std::mutex> lock(idsMutex);
      ids.push_back(id);
    }
  });
  // Makes sure that traffic is flowing both ways before the server is destroyed in the middle of
  // it.
  ASSERT_TRUE(WaitFor([&] { return events.Size() >= 20; }));
  mServer.reset();
  sending = false;
  // The thread uses the client and adds to ids, so it must end before the client is destroyed and
  // the ids are checked.
  sender.join();
  client.reset();  // what the server never answered fails now
  std::lock_guard<std::mutex> lock(idsMutex);
  std::size_t answered = 0;
  for (std::int64_t id : ids) {
    EXPECT_EQ(1, events.Calls(id)) << id;
  }
  // Lines starting with 'r' are results, while failed requests start with 'e'.
  for (const auto& line : events.Log()) answered += line[0] == 'r' ? 1 : 0;
  EXPECT_GE(answered, 20u);
}

// Handlers keep every request: the server stops reading at the limit of unanswered requests
// (1,024 by default), the client's requests wait unread, and as answers go out the rest come in;
// none is lost and each is answered once.
TEST_P(EndToEnd, UnansweredRequestsPauseReadingAtTheLimit) {
  // Must equal the server's default limit, since the test waits for exactly this many held
  // requests.
  constexpr std::size_t kLimit = 1024;
  constexpr std::size_t kRequests = 5000;
  auto client = NewClient();
  Events events;
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < kRequests; ++i) {
    // Sending does not wait for the server to read: all 5,000 calls return although nothing is
    // answered yet.
    ids.push_back(client->SendRequest(qortest::Call("ep.e2e.hold"), events.OnResult(), events.OnError()));
  }
  ASSERT_TRUE(WaitFor([&] { return mHeld.Count() == kLimit; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time enough to read more, if it would
  EXPECT_EQ(kLimit, mHeld.Count());
  std::size_t answered = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Runs until the client has seen the answers, not just until the server has sent them. At most
  // 1,024 are held at a time, so 5,000 requests take at least five rounds.
  while (events.Size() < kRequests && std::chrono::steady_clock::now() < end) {
    const std::size_t held = mHeld.AnswerAll();
    // Holds in each round: however quickly answers free places, no more than the limit is ever
    // waiting.
    ASSERT_LE(held, kLimit);
    answered += held;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(kRequests, events.Size());
  EXPECT_EQ(kRequests, answered);
  for (std::int64_t id : ids) ASSERT_EQ(1, events.Calls(id)) << id;
  EXPECT_TRUE(events.errors.empty());
}

// Both ends of every transport limited to 4 KiB messages.
class EndToEndSmallLimit : public EndToEnd {
 protected:
  // Set in the constructor, so it is in place before SetUp creates the transport. The destructor
  // runs after TearDown and clears it, so later tests get the default again.
  EndToEndSmallLimit() { qorcore::debug::DebugDatabase::Instance().SetEntry("QorTransportMaxMessageBytes", "4096"); }
  ~EndToEndSmallLimit() override { qorcore::debug::DebugDatabase::Instance().ClearEntry("QorTransportMaxMessageBytes"); }
};

// The sender knows its limit: a request above it fails once, saying why, outside the send, and
// the connection goes on serving; nothing later fails it again with -10001.
TEST_P(EndToEndSmallLimit, ARequestAboveTheLimitFailsOnceSayingWhy) {
  auto client = NewClient();
  Events events;
  std::mutex callbackThreadMutex;
  std::vector<std::thread::id> callbackThreads;
  // Notes the calling thread before it passes the error on, so once the event is in the log the
  // thread id is there too.
  const qormarshal::ErrorCallback onError = [&](int code, const qorcore::UTF16String& m, std::int64_t id) {
    {
      std::lock_guard<std::mutex> lock(callbackThreadMutex);
      callbackThreads.push_back(std::this_thread::get_id());
    }
    events.OnError()(code, m, id);
  };
  // 5,000 characters are above 4,096 even without the JSON around them.
  const std::string big(5000, 'x');
  // The 0 returned says that nothing was sent; the reason still comes through the error callback.
  EXPECT_EQ(0, client->SendRequest(qortest::Call("ep.e2e.echo", {qortest::Text(big.c_str())}), events.OnResult(), onError));
  EXPECT_EQ(0, client->SendRequestEx(qortest::Call("ep.e2e.holdex", {qortest::Text(big.c_str())}), events.OnResultEx(),
                                     events.OnErrorEx()));
  ASSERT_TRUE(WaitFor([&] { return events.Size() == 2; }));
  Drain(*client);  // the same connection still answers
  EXPECT_FALSE(client->GetSession()->IsDisconnected());
  // Destroying the client fails whatever is pending, so a request wrongly left behind would show
  // up as a further event.
  client.reset();
  ASSERT_EQ(2u, events.Size());  // no -10001 afterwards
  const std::vector<std::string> log = events.Log();
  // The two failures may arrive in either order. An "xe:" line starts with 'x' and a plain error
  // line with 'e'.
  const std::string extended = log[0][0] == 'x' ? log[0] : log[1];
  // Position 0 means the line starts with this text. The size in bytes that follows is not
  // compared, since it depends on the JSON around the text.
  EXPECT_EQ(0u, extended.find("xe:-10009:Request not sent: a message of ")) << extended;
  EXPECT_NE(std::string::npos, extended.find(" bytes exceeds QorTransportMaxMessageBytes (4096)")) << extended;
  // Taken only after Size() and Log(), which lock the same mutex and would block for good if this
  // thread already held it.
  std::lock_guard<std::mutex> lock(events.mutex);
  ASSERT_EQ(1u, events.errors.size());
  EXPECT_EQ(qormarshal::kMessageTooLargeCode, std::get<1>(events.errors[0]));
  // The number itself is pinned as well, because the peer sees the number and not the constant's
  // name.
  EXPECT_EQ(-10009, qormarshal::kMessageTooLargeCode);
  const std::string& message = std::get<2>(events.errors[0]);
  EXPECT_EQ(0u, message.find("Request not sent: a message of ")) << message;
  EXPECT_NE(std::string::npos, message.find(" bytes exceeds QorTransportMaxMessageBytes (4096)")) << message;
  std::lock_guard<std::mutex> threads(callbackThreadMutex);
  ASSERT_EQ(1u, callbackThreads.size());
  EXPECT_NE(std::this_thread::get_id(), callbackThreads[0]);  // never inside the send
}

// A result the server cannot send is answered with an error that says why, so the caller does
// not wait for an answer that cannot come; the connection goes on serving.
TEST_P(EndToEndSmallLimit, AResultAboveTheLimitIsAnsweredWithAnErrorSayingWhy) {
  ScopedHandler big("ep.e2e.big", LambdaHandler::Request(0, [](Responder& r, const Params&) {
                      r.SendGeneralResult(qortest::Text(std::string(5000, 'r').c_str()));
                    }));
  auto client = NewClient();
  Events events;
  // The request is small and goes out normally, so it gets a real id; only its answer is too
  // large.
  EXPECT_NE(0, client->SendRequest(qortest::Call("ep.e2e.big"), events.OnResult(), events.OnError()));
  ASSERT_TRUE(WaitFor([&] { return events.Size() == 1; }));
  {
    std::lock_guard<std::mutex> lock(events.mutex);
    ASSERT_EQ(1u, events.errors.size());
    EXPECT_EQ(qormarshal::kMessageTooLargeCode, std::get<1>(events.errors[0]));
    const std::string& message = std::get<2>(events.errors[0]);
    EXPECT_EQ(0u, message.find("Response not sent: a message of ")) << message;
    EXPECT_NE(std::string::npos, message.find(" bytes exceeds QorTransportMaxMessageBytes (4096)")) << message;
  }
  Drain(*client);
}

// A derived fixture does not take over the instantiation of its base, so each of the two needs its
// own list of transports.
INSTANTIATE_TEST_SUITE_P(Transports, EndToEndSmallLimit,
                         ::testing::Values(Kind::kTcp, Kind::kLocal, Kind::kInProcess, Kind::kWebSocket), KindName);

INSTANTIATE_TEST_SUITE_P(Transports, EndToEnd,
                         ::testing::Values(Kind::kTcp, Kind::kLocal, Kind::kInProcess, Kind::kWebSocket), KindName);

}  // namespace
