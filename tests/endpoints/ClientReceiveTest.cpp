// The client's sending, receipt, termination and nested-request paths over a recording session.
#include "qormarshal/RPCClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Capture.h"
#include "DispatchResponse.h"
#include "RPCClientGremlin.h"
#include "TestUtil.h"
#include "qorcore/debug/DebugDatabase.h"
#include "qorcore/threads/Threads.h"
#include "qormarshal/Health.h"
#include "qormarshal/MessageRegistrar.h"
#include "qormarshal/Typed.h"
#include "support/FakeSession.h"
#include "support/TraceRecorder.h"

namespace {

using qormarshal::RPCClient;
using qortest::LambdaHandler;
using qortest::ScopedHandler;
using qortest::WithId;
using qortest::WithNul;
using JSONValue = qorcore::serialization::JSONValue;
using Params = LambdaHandler::Params;

// Assertion reports are counted by the qualified name of the function that raised them, so this
// string has to match what the receipt path records; after a rename there the counts expected as 1
// would come out as 0.
constexpr const char* kOnMessage = "qormarshal::RPCClientGremlin::OnMessageReceived";
// Doubles as the message the error callback receives, with code -10000, when a response holds
// neither a result nor a usable error object.
constexpr const char* kInvalidText =
    "qormarshal::DispatchResponse received an invalid error response object - this shouldn't happen";

// What reached the callbacks of one client.
struct Outcomes {
  // Guards both vectors, because error callbacks can arrive on an executor's thread. Tests that
  // read the vectors directly do so once the callbacks they expect have finished.
  std::mutex mutex;
  std::vector<std::pair<std::int64_t, std::string>> results;           // id, result text
  std::vector<std::tuple<std::int64_t, int, std::string>> errors;      // id, code, message
  // The returned callback captures this object by pointer, so an Outcomes has to outlive the
  // client it is given to: destroying a client with pending requests still calls their error
  // callbacks.
  qormarshal::ResultCallback OnResult() {
    return [this](const JSONValue& v, std::int64_t id) {
      std::lock_guard<std::mutex> lock(mutex);
      results.emplace_back(id, qorcore::serialization::GetJSONUTF8String(v, false).c_str());
    };
  }
  qormarshal::ErrorCallback OnError() {
    return [this](int code, const qorcore::UTF16String& message, std::int64_t id) {
      std::lock_guard<std::mutex> lock(mutex);
      errors.emplace_back(id, code, qortest::Utf8(message));
    };
  }
  // Extended callbacks take the id first and plain ones take it last. Both are stored through the
  // same lambdas, so a test can compare the two kinds of request in one list.
  qormarshal::ResultExCallback OnResultEx() {
    return [this](std::int64_t xid, const JSONValue& v) { OnResult()(v, xid); };
  }
  qormarshal::ErrorExCallback OnErrorEx() {
    return [this](std::int64_t xid, int code, const qorcore::UTF16String& m) { OnError()(code, m, xid); };
  }
  std::size_t Results() {
    std::lock_guard<std::mutex> lock(mutex);
    return results.size();
  }
  std::size_t Errors() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors.size();
  }
};

// Builds the oversized inputs. The exact size is reserved first, so Repeat(",0", 1000000) fills
// one 2,000,000-byte buffer instead of growing it step by step.
std::string Repeat(const std::string& text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Gives each test a fresh client named UnitClient over a recording session. A request goes out
// through the helpers, the test plays the server by calling Deliver on the session, and what comes
// back is read from mOut or mAsserts.
class ClientReceiveTest : public ::testing::Test {
 protected:
  // A nonzero initial id makes the request a nested one, recorded under that id; 0 leaves it
  // without such a record. The return value is the id sent, or 0 when the send was refused.
  std::int64_t Request(std::int64_t initial = 0) {
    return mClient->SendRequest(qortest::Call("ep.m"), mOut.OnResult(), mOut.OnError(), initial);
  }
  std::int64_t RequestEx(std::int64_t initial = 0) {
    return mClient->SendRequestEx(qortest::Call("ep.m"), mOut.OnResultEx(), mOut.OnErrorEx(), initial);
  }

  // Member order matters here: members are destroyed in reverse, so the client goes first, while
  // the session, the outcomes its last error callbacks write to and the assertion capture still
  // exist.
  qortest::AssertCapture mAsserts;
  Outcomes mOut;
  std::shared_ptr<qortest::FakeSession> mSession = std::make_shared<qortest::FakeSession>(21);
  std::unique_ptr<RPCClient> mClient = std::make_unique<RPCClient>(mSession, u"UnitClient");
};

TEST_F(ClientReceiveTest, ReceivePaths) {
  // Each row is delivered to the same client as the answer to a request of its own. The expected
  // value is what Deliver returns: 0 for a message that was taken, 4 for one that was dropped.
  struct Row {
    const char* name;
    std::string text;
    bool nul;
    int expected;
    std::size_t results;
    const char* assertCondition;  // one report with this condition in OnMessageReceived, or none
  };
  // ID stands for the id of the request just sent and is filled in per row. With id 7, the
  // fraction row becomes 7.5 and the quoted one becomes the string "7"; neither is accepted as the
  // integer 7.
  const Row rows[] = {
      {"response", R"({"id":ID,"result":3})", true, 0, 1, nullptr},
      {"response without its NUL", R"({"id":ID,"result":3})", false, 0, 1, "buf->at(buf->size() - 1) == 0"},
      {"id with push is a response", R"({"id":ID,"push":true,"result":3})", true, 0, 1, nullptr},
      {"illegal message", R"({"result":3})", true, 4, 0, "false"},
      {"not an object", "5", true, 4, 0, "false"},
      {"empty buffer", "", false, 4, 0, nullptr},
      {"unparseable", R"({"id":ID,)", true, 4, 0, nullptr},
      {"id not an integer", R"({"id":"ID","result":3})", true, 4, 0, nullptr},
      {"id a fraction", R"({"id":ID.5,"result":3})", true, 4, 0, nullptr},
      {"id null", R"({"id":null,"result":3})", true, 4, 0, nullptr},
      {"the last of duplicate ids counts", R"({"id":"x","result":3,"id":ID})", true, 0, 1, nullptr},
      // Texts the parser reads whole: beyond 64 bits, and long.
      {"response with a huge integer", R"({"id":ID,"result":123456789012345678901234})", true, 0, 1, nullptr},
      {"long response", R"({"id":ID,"result":")" + std::string(300u << 10, 'x') + "\"}", true, 0, 1, nullptr},
      // More nodes than QorMarshalMaxMessageNodes allows by default: dropped before it is built.
      {"response of a million and one numbers", R"({"id":ID,"result":[0)" + Repeat(",0", 1000000) + "]}", true, 4, 0,
       nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    mAsserts.Clear();
    // The outcomes add up over all rows, so a row is judged by the difference from this count and
    // not by the total.
    const std::size_t before = mOut.Results();
    const std::int64_t id = Request();
    std::string text = WithId(row.text, id);
    // The terminating NUL is added last, after the id is in place. A response without it is still
    // handled, with a report; the empty buffer is dropped without one.
    if (row.nul) text = WithNul(text);
    EXPECT_EQ(row.expected, mSession->Deliver(text));
    EXPECT_EQ(row.results, mOut.Results() - before);
    // The first count takes in any report from the function and the second just those with the
    // row's condition. Both being 1 means the expected report was raised and no other from that
    // function.
    EXPECT_EQ(row.assertCondition ? 1u : 0u, mAsserts.Count(kOnMessage));
    if (row.assertCondition) {
      EXPECT_EQ(1u, mAsserts.Count(kOnMessage, row.assertCondition));
    }
    // A request that got no response is still pending.
    EXPECT_EQ(row.results == 0, mClient->CancelRequest(id, false));
  }
  for (const auto& r : mAsserts.Records()) EXPECT_EQ("qormarshal/src/RPCClient", r.file);
  // Dropping a bad message does not fail the request it might have been meant for: the error
  // callbacks stay silent.
  EXPECT_EQ(0u, mOut.Errors());
}

// A client whose bound is 8 nodes, read when it is created: a response or push beyond it is dropped
// with a trace line that gives the reason and the start of the text, and calls nothing.
TEST(ClientNodeBound, MessagesBeyondItAreDroppedWithTheReason) {
  // The bound is read in the constructor, so the entry has to be set before the client exists and
  // can be cleared right after. Clearing it keeps the small bound away from clients made by later
  // tests.
  qorcore::debug::DebugDatabase::Instance().SetEntry("QorMarshalMaxMessageNodes", "8");
  auto session = std::make_shared<qortest::FakeSession>(22);
  RPCClient client(session, u"Bounded");
  qorcore::debug::DebugDatabase::Instance().ClearEntry("QorMarshalMaxMessageNodes");
  qortest::AssertCapture asserts;
  qortest::TraceRecorder traces("qormarshal", 0);
  Outcomes out;
  int pushes = 0;
  ScopedHandler push("ep.bounded.push", LambdaHandler::Notification(1, [&](const auto&, const Params&) { ++pushes; }));

  const std::int64_t id = client.SendRequest(qortest::Call("ep.m"), out.OnResult(), out.OnError());
  // The nine are the object, its two keys, the id value, the array and its four numbers. Taking
  // one number away gives the eight that are still allowed.
  const std::string nine = WithId(R"({"id":ID,"result":[1,2,3,4]})", id);  // 9 nodes
  EXPECT_EQ(4, session->Deliver(WithNul(nine)));
  // The byte count includes the terminating NUL, hence the size plus 1, while the quoted text
  // leaves it out.
  EXPECT_EQ(std::vector<std::string>{"RPCClient dropped a message (more than 8 nodes (QorMarshalMaxMessageNodes) in " +
                                     std::to_string(nine.size() + 1) + " bytes): " + nine + "\r\n"},
            traces.Texts());
  // The dropped message did not use up the request: the same id is still pending and takes this
  // smaller response.
  EXPECT_EQ(0, session->Deliver(WithNul(WithId(R"({"id":ID,"result":[1,2,3]})", id))));  // 8 nodes
  EXPECT_EQ(1u, out.Results());

  // A long one shows only its first 256 bytes; a push beyond the bound reaches no handler.
  traces.Clear();
  // Ten nodes: the object, three keys, the method, the params array with its one string, and the
  // push array with its two numbers. The long string adds bytes but counts as a single node.
  const std::string longPush = R"({"method":"ep.bounded.push","params":[")" + std::string(1000, 'p') + R"("],"push":[1,2]})";
  EXPECT_EQ(4, session->Deliver(WithNul(longPush)));
  ASSERT_EQ(1u, traces.Texts().size());
  // The tail compared is 270 characters: 9 for " bytes): ", 256 of the message, 3 for the dots and
  // 2 for the line end. The 14 is the sum of all but the message text.
  EXPECT_EQ(" bytes): " + longPush.substr(0, 256) + "...\r\n",
            traces.Texts()[0].substr(traces.Texts()[0].size() - 256 - 14));
  // Exactly eight nodes, so the bound itself is allowed: the object, three keys, the method, the
  // array, its number and the push value.
  EXPECT_EQ(0, session->Deliver(WithNul(R"({"method":"ep.bounded.push","params":[1],"push":true})")));
  EXPECT_EQ(1, pushes);
  // Dropping for size is traced and not asserted, so a large message does not raise an assertion
  // report.
  EXPECT_TRUE(asserts.Records().empty());
}

// A push no handler takes reaches the default assertion handler as one plain line.
TEST(ClientPlainReports, APushNoHandlerTakesIsOneLine) {
  // No AssertCapture is set up in this test, so the report goes to the default handler, whose
  // output is what gets checked. The session number 23 appears in the expected line.
  auto session = std::make_shared<qortest::FakeSession>(23);
  RPCClient client(session, u"Plain");
  qortest::TraceRecorder reports("qorcore", 0);  // the default handler writes its lines here too
  const std::string push = R"({"method":"ep.plain.none","params":[1],"push":true})";
  // A push without a handler was still understood as a message, so Deliver returns 0 and not the 4
  // of a dropped one.
  EXPECT_EQ(0, session->Deliver(WithNul(push)));
  EXPECT_EQ(std::vector<std::string>{"RPCClient Plain: session 23 (fake 23) sent the notification ep.plain.none, which "
                                     "is not a method here; a notification, so nothing is answered. It sent: " +
                                     push + "\r\n"},
            reports.Texts());
}

TEST_F(ClientReceiveTest, IllegalMessageReport) {
  // A method alone is not enough for a client: with no id, xid or push key the message is neither
  // a response nor a push, and it is refused with 4.
  EXPECT_EQ(4, mSession->Deliver(WithNul(R"({"method":"x","params":[]})")));
  ASSERT_EQ(1u, mAsserts.Records().size());
  EXPECT_EQ("illegal message type received by client - not a push or response", mAsserts.Records()[0].message);
}

TEST_F(ClientReceiveTest, ResponsesForNothingPendingCallNothing) {
  // The first cancel removes the entry, so the second finds nothing. The response that then
  // arrives late for this id, like one for an xid that was not sent, is taken with 0 and calls
  // nobody.
  const std::int64_t id = Request();
  EXPECT_TRUE(mClient->CancelRequest(id, false));
  EXPECT_FALSE(mClient->CancelRequest(id, false));
  EXPECT_EQ(0, mSession->Deliver(WithNul(WithId(R"({"id":ID,"result":1})", id))));
  EXPECT_EQ(0, mSession->Deliver(WithNul(R"({"xid":123456789,"result":1})")));
  EXPECT_EQ(0u, mOut.Results() + mOut.Errors());
}

TEST_F(ClientReceiveTest, ExtendedRequestStaysPendingUntilCompleted) {
  // Unlike a plain request, an extended one is not used up by its first response. Three results
  // and then an error all reach its callbacks, and the error does not end it either.
  const std::int64_t xid = RequestEx();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(0, mSession->Deliver(WithNul(WithId(R"({"xid":ID,"result":)" + std::to_string(i) + "}", xid))));
  }
  EXPECT_EQ(0, mSession->Deliver(WithNul(WithId(R"({"xid":ID,"error":{"code":5,"message":"five"}})", xid))));
  EXPECT_EQ(3u, mOut.Results());
  ASSERT_EQ(1u, mOut.Errors());
  EXPECT_EQ(std::make_tuple(xid, 5, std::string("five")), mOut.errors[0]);
  // Completing is what removes the entry, so a second call returns false and the later result 9 is
  // ignored, leaving the count at 3.
  EXPECT_TRUE(mClient->CompleteRequestEx(xid));
  EXPECT_FALSE(mClient->CompleteRequestEx(xid));
  EXPECT_EQ(0, mSession->Deliver(WithNul(WithId(R"({"xid":ID,"result":9})", xid))));
  EXPECT_EQ(3u, mOut.Results());
}

// What an extended request's callbacks hold goes once it ends (completed, or dropped by the
// destructor), however many responses reached them: no response keeps a reference behind.
TEST_F(ClientReceiveTest, ExtendedCallbacksAreReleasedWhenTheRequestEnds) {
  // Both callbacks copy the token, so as long as the client keeps either of them the token stays
  // alive, and a weak pointer shows when the last one has gone.
  const auto requestHolding = [&](const std::shared_ptr<int>& token) {
    return mClient->SendRequestEx(
        qortest::Call("ep.m"), [token, this](std::int64_t xid, const JSONValue& v) { mOut.OnResult()(v, xid); },
        [token](std::int64_t, int, const qorcore::UTF16String&) {});
  };
  auto completed = std::make_shared<int>(1), dropped = std::make_shared<int>(2);
  const std::weak_ptr<int> completedWeak = completed, droppedWeak = dropped;
  const std::int64_t first = requestHolding(completed), second = requestHolding(dropped);
  // The local references must go first; otherwise they would keep the tokens alive and the expired
  // checks below would say nothing about the client.
  completed.reset();
  dropped.reset();
  // The first request is answered twice and the second once, so a copy of the callbacks kept by a
  // repeated response would show up as a token that does not expire.
  for (const std::int64_t xid : {first, second, first}) {
    EXPECT_EQ(0, mSession->Deliver(WithNul(WithId(R"({"xid":ID,"result":1})", xid))));
  }
  EXPECT_EQ(3u, mOut.Results());
  EXPECT_FALSE(completedWeak.expired());
  EXPECT_TRUE(mClient->CompleteRequestEx(first));
  EXPECT_TRUE(completedWeak.expired());
  EXPECT_FALSE(droppedWeak.expired());
  mClient.reset();
  EXPECT_TRUE(droppedWeak.expired());
}

// Feeds parsed responses straight to the dispatch functions, without a client, and checks the
// code, the message text and the reports for each error object.
TEST(DispatchResponseTest, ErrorTextsAndTheOriginalRequest) {
  struct Row {
    const char* response;
    bool extended;
    int code;
    std::string message;
    const char* assertFunction;  // a report expected from this function, or none
  };
  const std::string invalid = kInvalidText;
  // Codes are cut to their low 32 bits before the range is looked at: 4294967338 is 2^32 + 42 and
  // gives 42, while 4294957294 is 2^32 - 10002 and gives -10002. Codes from -10000 down to -10004
  // get the original request added to the message, while -9999 and -10005 just outside do not. In
  // that range a missing originalRequest shows as '' and is reported by the property lookup.
  const Row rows[] = {
      {R"({"id":1,"error":{"code":-10002,"message":"Unknown request","originalRequest":"T"}})", false, -10002,
       "Unknown request - Original request: 'T'", nullptr},
      {R"({"id":1,"error":{"code":-10000,"message":"m","originalRequest":"T"}})", false, -10000,
       "m - Original request: 'T'", nullptr},
      {R"({"id":1,"error":{"code":-10004,"message":"m","originalRequest":"T"}})", false, -10004,
       "m - Original request: 'T'", nullptr},
      {R"({"id":1,"error":{"code":-9999,"message":"m","originalRequest":"T"}})", false, -9999, "m", nullptr},
      {R"({"id":1,"error":{"code":-10005,"message":"m","originalRequest":"T"}})", false, -10005, "m", nullptr},
      {R"({"id":1,"error":{"code":4294967338,"message":"m"}})", false, 42, "m", nullptr},  // low 32 bits
      {R"({"id":1,"error":{"code":4294957294,"message":"m","originalRequest":"T"}})", false, -10002,
       "m - Original request: 'T'", nullptr},  // low 32 bits in the library's range
      {R"({"id":1,"error":{"code":-4294977296,"message":"m"}})", false, -10000, "m - Original request: ''",
       "qorcore::serialization::ExtractPropertyFromObject"},
      {R"({"id":1})", false, -10000, invalid, "qormarshal::DispatchResponse"},
      {R"({"id":1,"error":{"code":"x","message":"m"}})", false, -10000, invalid, "qormarshal::DispatchResponse"},
      {R"({"xid":1,"error":{"code":-10004,"message":"M"}})", true, -10004, "M - Original request: ''",
       "qorcore::serialization::ExtractPropertyFromObject"},
      {R"({"xid":1,"error":{"code":7,"message":"M"}})", true, 7, "M", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.response);
    qortest::AssertCapture asserts;
    Outcomes out;
    auto response = qorcore::serialization::JSONParse(row.response);
    // Extended rows go through the function with the xid callbacks. Both return true even when the
    // error object is malformed, because the error callback was still given something to report.
    if (row.extended) {
      EXPECT_TRUE(qormarshal::DispatchResponseEx(1, response, {out.OnResultEx(), out.OnErrorEx(), 0}));
    } else {
      EXPECT_TRUE(qormarshal::DispatchResponse(1, response, {out.OnResult(), out.OnError(), 0}));
    }
    ASSERT_EQ(1u, out.errors.size());
    EXPECT_EQ(std::make_tuple(std::int64_t{1}, row.code, row.message), out.errors[0]);
    // The total is checked as well as the count for the named function, so a report from anywhere
    // else makes the row fail.
    EXPECT_EQ(row.assertFunction ? 1u : 0u, asserts.Records().size());
    if (row.assertFunction) {
      EXPECT_EQ(1u, asserts.Count(row.assertFunction));
    }
  }
}

TEST(DispatchResponseTest, ResultWinsOverError) {
  qortest::AssertCapture asserts;
  Outcomes out;
  // A response should hold one of the two keys. With both present the result is delivered, the
  // error is not, and the conflict is reported once.
  auto response = qorcore::serialization::JSONParse(R"({"id":3,"result":[1],"error":{"code":1,"message":""}})");
  EXPECT_TRUE(qormarshal::DispatchResponse(3, response, {out.OnResult(), out.OnError(), 0}));
  EXPECT_EQ((std::vector<std::pair<std::int64_t, std::string>>{{3, "[1]"}}), out.results);
  EXPECT_TRUE(out.errors.empty());
  EXPECT_EQ(1u, asserts.Count("qormarshal::DispatchResponse", R"(!qorcore::serialization::ObjectHasProperty(v, "error"))"));
  // Empty callbacks are skipped.
  EXPECT_TRUE(qormarshal::DispatchResponse(3, response, {}));
}

TEST_F(ClientReceiveTest, SessionLossFailsPendingRequestsOnceInOrder) {
  // The first two are plain, the third is nested under 77 and the fourth is extended, so one loss
  // of the session shows how each kind ends.
  const std::int64_t a = Request(), b = Request(), c = Request(77);
  const std::int64_t x = RequestEx();
  EXPECT_EQ(77, qormarshal::GetInitialRequestID(c));
  mSession->Close();
  const std::vector<std::tuple<std::int64_t, int, std::string>> expected = {
      {a, -10001, "RPC connection terminated"},
      {b, -10001, "RPC connection terminated"},
      {c, -10001, "RPC connection terminated"}};
  // Plain requests fail in the order they were sent, all with -10001, and the nested record of the
  // third goes with its request: the lookup below then gives 0, which means no record.
  EXPECT_EQ(expected, mOut.errors);
  EXPECT_EQ(0, qormarshal::GetInitialRequestID(c));
  EXPECT_TRUE(mClient->CompleteRequestEx(x));  // extended requests outlive the connection
  // The close already emptied the list of plain requests, so the destructor has none left to fail
  // and the list of errors stays as it was.
  mClient.reset();
  EXPECT_EQ(expected, mOut.errors);  // nothing twice
}

TEST_F(ClientReceiveTest, DestructionFailsPendingRequestsBeforeReturning) {
  const std::int64_t a = Request(), b = Request();
  // An extended request pending at destruction gets no -10001; its callbacks are just released, so
  // the expected list holds the two plain ones alone.
  RequestEx();
  mClient.reset();
  EXPECT_EQ((std::vector<std::tuple<std::int64_t, int, std::string>>{{a, -10001, "RPC connection terminated"},
                                                                      {b, -10001, "RPC connection terminated"}}),
            mOut.errors);
  // The client has to take its callbacks off the session before it goes, since the session lives
  // on and would otherwise call into a destroyed object.
  EXPECT_EQ(0u, mSession->CallbackCount());
}

TEST_F(ClientReceiveTest, IdsComeFromOneCounterAndAreWrittenIntoTheCall) {
  auto call = qortest::Call("ep.m");
  // Empty callbacks are accepted, so a caller that does not care about the answer can pass {}.
  const std::int64_t id = mClient->SendRequest(call, {}, {});
  const std::int64_t xid = mClient->SendRequestEx(qortest::Call("ep.m"), {}, {});
  EXPECT_GT(id, 0);
  // Plain and extended requests draw from the same counter, so the ids are consecutive, but they
  // are written under different keys: id for the one and xid for the other.
  EXPECT_EQ(id + 1, xid);
  // The id is written into the caller's own object and not just into the text that was sent, which
  // is why reusing that object for a second request is noticed below.
  EXPECT_EQ(id, qortest::IntAt(call, "id"));
  ASSERT_EQ(2u, mSession->Sent().size());
  EXPECT_EQ(id, qortest::IntAt(qortest::ParseSent(mSession->Sent()[0]), "id"));
  EXPECT_EQ(xid, qortest::IntAt(qortest::ParseSent(mSession->Sent()[1]), "xid"));
  EXPECT_TRUE(mAsserts.Records().empty());

  // Sending the same object again is reported and still sent.
  EXPECT_EQ(id + 2, mClient->SendRequest(call, {}, {}));
  EXPECT_EQ(1u, mAsserts.Count("qormarshal::RPCClientGremlin::SendRequest",
                               "!qorcore::serialization::ObjectHasProperty(call, \"id\") && "
                               "!qorcore::serialization::ObjectHasProperty(call, \"xid\")"));
  EXPECT_EQ(3u, mSession->Sent().size());
  EXPECT_EQ(id + 2, qortest::IntAt(call, "id"));  // the new id replaces the old one
  EXPECT_EQ(id + 2, qortest::IntAt(qortest::ParseSent(mSession->Sent()[2]), "id"));

  // A notification goes out unchanged and leaves nothing pending.
  auto note = qortest::Call("ep.note");
  mClient->SendNotification(note);
  EXPECT_FALSE(qorcore::serialization::ObjectHasProperty(note, "id"));
  EXPECT_FALSE(qorcore::serialization::ObjectHasProperty(note, "xid"));
  EXPECT_EQ(4u, mSession->Sent().size());
  // An object without a method key is reported, since a receiver could not tell what to call.
  mClient->SendNotification(qorcore::serialization::MakeJSONValue(std::any(qorcore::serialization::grammar::object())));
  EXPECT_EQ(1u, mAsserts.Count("qormarshal::RPCClientGremlin::SendNotification",
                               "qorcore::serialization::ObjectHasProperty(call, \"method\")"));
}

TEST_F(ClientReceiveTest, RequestCounterWrapsAt32Bits) {
  // The counter belongs to the process and not to one client, so its old value is saved and put
  // back at the end. The value set counts as the last one issued: after 2147483646 the next id is
  // 2147483647, and the one after that wraps to -2147483648. Negative ids are therefore valid.
  const std::int32_t previous = qormarshal::TestOnlySetRequestCounter(2147483646);
  EXPECT_EQ(2147483647, mClient->SendRequest(qortest::Call("ep.m"), {}, {}));
  EXPECT_EQ(-2147483648LL, mClient->SendRequestEx(qortest::Call("ep.m"), {}, {}));
  EXPECT_EQ(-2147483647LL, mClient->SendRequest(qortest::Call("ep.m"), {}, {}));
  // Through zero the counter skips 0, which would read as "not sent".
  qormarshal::TestOnlySetRequestCounter(-2);
  EXPECT_EQ(-1, mClient->SendRequest(qortest::Call("ep.m"), {}, {}));
  EXPECT_EQ(1, mClient->SendRequestEx(qortest::Call("ep.m"), {}, {}));
  qormarshal::TestOnlySetRequestCounter(previous);
}

// After the counter wrapped onto a pending id, the entry it replaces is released outside the
// client's lock: a callback whose captures call back into the client on destruction must not hang.
TEST_F(ClientReceiveTest, EntryReplacedAfterWrapIsReleasedOutsideTheLock) {
  // CancelRequest takes the client's lock, so releasing the last copy of this object while that
  // lock is held would make the thread wait for itself. The id -1 is not pending here; the call
  // matters for its locking alone.
  struct CancelsOnDestruction {
    RPCClient* client;
    ~CancelsOnDestruction() { client->CancelRequest(-1, false); }
  };
  const std::int32_t previous = qormarshal::TestOnlySetRequestCounter(1000);
  // First with no slot freed yet, then after answers have left freed slots to reuse.
  for (const std::int32_t counter : {1000, 2000}) {
    SCOPED_TRACE(counter);
    qormarshal::TestOnlySetRequestCounter(counter);
    // The temporary used to build the shared object is destroyed at once and cancels -1 too, which
    // does nothing, as no lock is held there.
    auto guard = std::make_shared<CancelsOnDestruction>(CancelsOnDestruction{mClient.get()});
    const std::int64_t id =
        mClient->SendRequest(qortest::Call("ep.m"), [guard](const JSONValue&, std::int64_t) {}, {});
    // From here the callback stored in the pending entry holds the last reference, so the
    // destructor runs exactly when that entry is released.
    guard.reset();
    // Winding the counter back stands in for four billion requests: with 1000 set again, the next
    // request gets 1001 a second time and replaces the entry still pending under it.
    qormarshal::TestOnlySetRequestCounter(counter);
    const std::size_t before = mOut.Results();
    EXPECT_EQ(id, Request());
    EXPECT_EQ(0, mSession->Deliver(WithNul(WithId(R"({"id":ID,"result":1})", id))));
    EXPECT_EQ(before + 1, mOut.Results());  // the newer entry took the response
    // These requests are answered at once, so their entries are freed and the second round
    // replaces an entry in a table that has freed slots.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(0, mSession->Deliver(WithNul(WithId(R"({"id":ID,"result":1})", Request()))));
    }
  }
  qormarshal::TestOnlySetRequestCounter(previous);
}

TEST_F(ClientReceiveTest, RefusedSendReturnsZeroButStaysPending) {
  // A return of 0 says that nothing was sent, not that the callbacks are done with. The entry is
  // still there, so whatever the error callback captures has to stay valid until it has run, here
  // at destruction.
  mSession->SetRefuseSends(true);
  EXPECT_EQ(0, Request());
  EXPECT_EQ(1, mSession->SendFailures());
  mClient.reset();
  ASSERT_EQ(1u, mOut.errors.size());
  EXPECT_EQ(-10001, std::get<1>(mOut.errors[0]));
}

TEST(ClientWithoutSession, SendsNothingAndFailsItsRequestsAtTheEnd) {
  Outcomes out;
  {
    // Without a session there is nothing to send through and no transporter, so requests return 0
    // and just wait in the client. The inner block ends both clients while the outcomes are still
    // alive.
    RPCClient client(nullptr, u"Alone");
    RPCClient other(nullptr, u"Other");
    EXPECT_NE(client.GetID(), other.GetID());
    EXPECT_EQ(u"Alone", client.GetName());
    EXPECT_FALSE(client.GetTransporter());
    EXPECT_EQ(0, client.SendRequest(qortest::Call("ep.m"), out.OnResult(), out.OnError()));
    EXPECT_EQ(0, client.SendRequestEx(qortest::Call("ep.m"), out.OnResultEx(), out.OnErrorEx()));
    client.SendNotification(qortest::Call("ep.m"));
    EXPECT_TRUE(out.errors.empty());
  }
  // Two requests were made but one error arrives: the extended one is dropped without a call.
  ASSERT_EQ(1u, out.errors.size());
  EXPECT_EQ(-10001, std::get<1>(out.errors[0]));
  EXPECT_EQ("RPC connection terminated", std::get<2>(out.errors[0]));
}

// A transporter whose executor runs the work ClearRequest queues.
class ExecutorTransporter : public qortransport::Transporter {
 public:
  // Handing out an executor is what lets a client fail its requests on another thread; a client
  // whose session has no transporter has nowhere to queue that work.
  std::shared_ptr<qorcore::threads::AsyncExecutor> GetAsyncExecutor() const override { return mExecutor; }
  std::shared_ptr<qorcore::threads::AsyncExecutor> mExecutor = std::make_shared<qorcore::threads::AsyncExecutor>(1);
};

TEST(ClientClearRequest, RequestIntoAClosedSessionFailsOnTheExecutor) {
  auto transporter = std::make_shared<ExecutorTransporter>();
  auto session = std::make_shared<qortest::FakeSession>(31);
  session->SetTransporter(transporter);
  Outcomes out;
  std::thread::id errorThread;
  RPCClient client(session, u"Clear");
  EXPECT_EQ(transporter, client.GetTransporter());
  session->Close();
  // Sending into the closed session is refused, and the client then clears its requests through
  // the executor. The caller sees the 0 at once and gets the -10001 later.
  const std::int64_t sent = client.SendRequest(
      qortest::Call("ep.m"), {}, [&](int code, const qorcore::UTF16String& m, std::int64_t id) {
        // The thread id is stored before the outcome is. Errors() takes the same mutex as the
        // recording, so once it reads 1 the test can read errorThread without a race.
        errorThread = std::this_thread::get_id();
        out.OnError()(code, m, id);
      });
  EXPECT_EQ(0, sent);  // the transport refused it
  ASSERT_TRUE(qortest::WaitFor([&] { return out.Errors() == 1; }));
  EXPECT_EQ(-10001, std::get<1>(out.errors[0]));
  // The error must not come from inside SendRequest on the caller's own thread, where it could run
  // into locks or state the caller is still using.
  EXPECT_NE(std::this_thread::get_id(), errorThread);
}

// A clear already running on the executor when the client is destroyed: the destructor returns
// only when every request has been failed, and no callback runs after it. The state the callbacks
// write is freed right after the destructor, so a late callback is a use after free under ASan.
TEST(ClientClearRequest, DestructionWaitsForAClearUnderWay) {
  auto transporter = std::make_shared<ExecutorTransporter>();
  auto session = std::make_shared<qortest::FakeSession>(32);
  session->SetTransporter(transporter);
  // Large enough that the clear is very likely still working through the requests when the
  // destructor starts; with a handful it could be over before the two overlap.
  constexpr int kRequests = 20000;
  struct State {
    std::atomic<int> calls{0};
    std::vector<std::int64_t> ids;  // written by one thread at a time
  };
  auto state = std::make_unique<State>();
  std::atomic<bool> started{false};
  std::atomic<bool> destroyed{false};
  std::atomic<int> late{0};
  auto client = std::make_unique<RPCClient>(session, u"ClearThenDestroy");
  std::vector<std::int64_t> sent;
  for (int i = 0; i < kRequests; ++i) {
    sent.push_back(client->SendRequest(
        qortest::Call("ep.m"), {},
        [s = state.get(), &started, &destroyed, &late](int code, const qorcore::UTF16String&, std::int64_t id) {
          if (destroyed.load()) late.fetch_add(1);
          EXPECT_EQ(-10001, code);
          s->ids.push_back(id);
          s->calls.fetch_add(1);
          started.store(true);
        }));
  }
  // Queues the work and returns, so the clear runs on the executor while this thread goes on to
  // the wait below.
  client->ClearRequest();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!started.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  // The wait ends at the first callback or after ten seconds. Destroying the client before the
  // clear had begun would test a different path, so the test stops here if it did not start.
  ASSERT_TRUE(started.load());
  client.reset();
  destroyed.store(true);
  // All 20,000 have to be counted by the time the destructor returns, whether the clear or the
  // destructor itself failed them.
  EXPECT_EQ(kRequests, state->calls.load());
  EXPECT_TRUE(sent == state->ids);  // each once, in ascending order (not printed: 20,000 ids)
  // Freed before the executor is joined, so that a callback still running there would touch freed
  // memory instead of passing unnoticed.
  state.reset();
  transporter.reset();  // joins the executor: whatever it still had to run has run
  session.reset();
  EXPECT_EQ(0, late.load());
}

// The client destroyed from inside a callback of its own clear: no wait for itself, and the rest
// are failed by the destructor, each once.
TEST(ClientClearRequest, DestructionFromInsideTheClearsCallback) {
  auto transporter = std::make_shared<ExecutorTransporter>();
  auto session = std::make_shared<qortest::FakeSession>(33);
  session->SetTransporter(transporter);
  auto client = std::make_unique<RPCClient>(session, u"DestroyedInClear");
  std::mutex mutex;
  std::vector<std::int64_t> failed;
  std::atomic<bool> destroyed{false};
  std::vector<std::int64_t> sent;
  // All 100 requests share one callback body. The first to be failed destroys the client, and the
  // destructor then fails the other 99 by calling the same body again from within the first call.
  for (int i = 0; i < 100; ++i) {
    sent.push_back(client->SendRequest(qortest::Call("ep.m"), {}, [&](int, const qorcore::UTF16String&, std::int64_t id) {
      bool first;
      {
        // The lock covers just the bookkeeping and is released before client.reset(). The
        // destructor re-enters this callback on the same thread, and a std::mutex held across that
        // would lock the thread against itself.
        std::lock_guard<std::mutex> lock(mutex);
        first = failed.empty();
        failed.push_back(id);
      }
      if (first) {
        client.reset();
        // Set after the destructor has returned, so the waiting test thread wakes when the nested
        // callbacks have run too.
        destroyed = true;
      }
    }));
  }
  client->ClearRequest();
  ASSERT_TRUE(qortest::WaitFor([&] { return destroyed.load(); }));
  transporter.reset();
  std::lock_guard<std::mutex> lock(mutex);
  // Equality with the list of sent ids shows the order as well as the count: no request is failed
  // twice, none is skipped, and the one that destroyed the client comes first.
  EXPECT_EQ(sent, failed);
}

TEST_F(ClientReceiveTest, NestedRequestTraces) {
  qortest::TraceRecorder traces("qormarshal", 10);
  auto nested = [&](const std::string& prefix) { return traces.Texts(prefix); };

  // Starts at -1, which is neither the expected -5 nor the 0 of a missing record, so a callback
  // that did not run cannot pass for one that did.
  std::int64_t seenInside = -1;
  const std::int64_t id = mClient->SendRequest(
      qortest::Call("ep.m"), [&](const JSONValue&, std::int64_t i) { seenInside = qormarshal::GetInitialRequestID(i); },
      {}, -5);
  EXPECT_EQ(std::vector<std::string>{WithId("StartNestedRequest: init=-5, nested=ID, totalNestedRequests=1\r\n", id)},
            nested("StartNested"));
  EXPECT_EQ(-5, qormarshal::GetInitialRequestID(id));
  mSession->Deliver(WithNul(WithId(R"({"id":ID,"result":1})", id)));
  // The nested record lives until the callback is over: inside it the initial id can still be
  // looked up, and after Deliver it is gone. The total in the finish trace is taken before the
  // removal, so it says 1.
  EXPECT_EQ(-5, seenInside);
  EXPECT_EQ(0, qormarshal::GetInitialRequestID(id));
  EXPECT_EQ(std::vector<std::string>{WithId("FinishNestedRequest: FOUND init=-5, nested=ID, totalNestedRequests=1\r\n", id)},
            nested("FinishNested"));

  // An extended nested request: the first response ends the record, the second finds none.
  traces.Clear();
  const std::int64_t xid = RequestEx(-6);
  mSession->Deliver(WithNul(WithId(R"({"xid":ID,"result":1})", xid)));
  mSession->Deliver(WithNul(WithId(R"({"xid":ID,"result":2})", xid)));
  const auto finish = traces.Records();
  // One trace for the start, one for the first response that finds the record and one for the
  // second that does not. The request itself is still pending, as completing it below shows.
  ASSERT_EQ(3u, finish.size());
  EXPECT_EQ(WithId("FinishNestedRequest: NOT Found nested=ID, totalNestedRequests=0\r\n", xid), finish[2].text);
  EXPECT_EQ(5, finish[2].level);
  EXPECT_TRUE(mClient->CompleteRequestEx(xid));

  // Cancelling under an initial id that is not pending here reaches every nested request.
  traces.Clear();
  // Three requests are nested under -9, two plain and one extended. Because -9 is not itself
  // pending, a cancel with the nested flag goes to the requests recorded under it.
  const std::int64_t a = Request(-9), b = Request(-9);
  const std::int64_t ex = RequestEx(-9);
  EXPECT_FALSE(mClient->CancelRequestEx(-123, true));  // nothing nested under -123
  traces.Clear();
  EXPECT_TRUE(mClient->CancelRequest(-9, true));
  // All three match, but each is then looked up among the plain requests. The total falls from 3
  // to 2 as the first one goes; the extended one is named in the trace and keeps its record.
  EXPECT_EQ((std::vector<std::string>{
                "CancelNestedRequest: init=-9, totalNestedRequests=3, matchedNestedRequests=3\r\n",
                WithId("CancelNestedRequest: nested=ID\r\n", a),
                WithId("FinishNestedRequest: FOUND init=-9, nested=ID, totalNestedRequests=3\r\n", a),
                WithId("CancelNestedRequest: nested=ID\r\n", b),
                WithId("FinishNestedRequest: FOUND init=-9, nested=ID, totalNestedRequests=2\r\n", b),
                WithId("CancelNestedRequest: nested=ID\r\n", ex),  // a request lookup: not cancelled
            }),
            nested(""));
  EXPECT_EQ(-9, qormarshal::GetInitialRequestID(ex));
  // What is left under -9 is the extended request, which a plain cancel cannot remove, so it
  // returns false; the extended cancel right after finds it and ends its record.
  EXPECT_FALSE(mClient->CancelRequest(-9, true));
  EXPECT_TRUE(mClient->CancelRequestEx(-9, true));
  EXPECT_EQ(0, qormarshal::GetInitialRequestID(ex));
  EXPECT_EQ(2u, mOut.Results());  // the two extended responses; nothing for the cancelled ones
  EXPECT_EQ(0u, mOut.Errors());
}

TEST_F(ClientReceiveTest, PendingRequestIsCancelledAloneEvenWithCancelNested) {
  const std::int64_t initial = Request();
  const std::int64_t child = Request(initial);
  // The nested flag counts only when the id itself is not pending. The first call therefore
  // removes the parent and leaves the child, and the same call repeated reaches the child.
  EXPECT_TRUE(mClient->CancelRequest(initial, true));
  EXPECT_EQ(initial, qormarshal::GetInitialRequestID(child));
  EXPECT_TRUE(mClient->CancelRequest(initial, true));  // now not pending: its nested one goes
  EXPECT_EQ(0, qormarshal::GetInitialRequestID(child));
  EXPECT_FALSE(mClient->CancelRequest(child, false));
}

TEST_F(ClientReceiveTest, PushesAreDispatchedThroughTheRegistry) {
  std::vector<long long> got;
  ScopedHandler push("ep.unit.push", LambdaHandler::Notification(1, [&](const auto&, const Params& p) {
                       got.push_back(qorcore::serialization::JSONConvert<long long>::FromJSON(*p[0]));
                     }));
  // Short texts are read in place, long ones whole; either way the last of a repeated key counts.
  const std::string pushes[] = {
      R"({"method":"ep.unit.push","params":[4],"push":true})",
      R"({"method":"ep.unit.nobody","params":"no","push":false,"method":"ep.unit.push","params":[5]})",
      R"({"pad":")" + std::string(100u << 10, 'p') + R"(","method":"ep.unit.push","params":[6],"push":1})",
  };
  for (const std::string& text : pushes) EXPECT_EQ(0, mSession->Deliver(WithNul(text)));
  EXPECT_EQ((std::vector<long long>{4, 5, 6}), got);
  EXPECT_TRUE(mAsserts.Records().empty());
  // Set back to one known value so that the check after the loop shows that none of the failing
  // pushes reached the handler.
  got = {4};
  const char* failing[] = {
      R"({"method":"ep.unit.nobody","params":[],"push":true})",  // no handler: the push is lost
      R"({"method":"ep.unit.push","params":5,"push":true})",     // params not an array
      R"({"method":"ep.unit.push","params":[4,5],"push":true})", // more params than the handler takes
      R"({"method":"ep.unit.push","params":[],"push":true})",    // fewer
  };
  for (const char* text : failing) {
    SCOPED_TRACE(text);
    mAsserts.Clear();
    EXPECT_EQ(0, mSession->Deliver(WithNul(text)));
    // A push that cannot be dispatched is reported once and otherwise dropped. Nobody waits for an
    // answer to it, so the failure does not show in what Deliver returns.
    EXPECT_EQ(1u, mAsserts.Count("qormarshal::RPCClientGremlin::OnPushNotificationReceived", "success"));
  }
  EXPECT_EQ(std::vector<long long>{4}, got);
}

// A handler that reads its params in place gets a push read in place as well as one read whole,
// with the same arguments.
TEST_F(ClientReceiveTest, PushesReachHandlersThatReadTheirParamsInPlace) {
  // The argument types are part of the declaration, so the params are converted to a number and a
  // string before the handler is called, and a push whose params do not convert does not reach it.
  static constexpr qormarshal::Notification<void(long long, std::string)> kPush{"ep.inplace.push"};
  std::vector<std::pair<long long, std::size_t>> got;  // number, text length
  qormarshal::Serve(kPush, [&](long long n, std::string text) { got.emplace_back(n, text.size()); });
  const std::string longText(100u << 10, 't');
  EXPECT_EQ(0, mSession->Deliver(WithNul(R"({"method":"ep.inplace.push","params":[7,"ab"],"push":true})")));
  EXPECT_EQ(0, mSession->Deliver(WithNul(R"({"method":"ep.inplace.push","params":[8,")" + longText + R"("],"push":true})")));
  // A string where the number belongs fails the conversion, which gives the one report counted
  // below and no third entry in got.
  EXPECT_EQ(0, mSession->Deliver(WithNul(R"({"method":"ep.inplace.push","params":["x","ab"],"push":true})")));
  EXPECT_EQ((std::vector<std::pair<long long, std::size_t>>{{7, 2}, {8, longText.size()}}), got);
  EXPECT_EQ(1u, mAsserts.Count("qormarshal::RPCClientGremlin::OnPushNotificationReceived", "success"));
  // The registry is shared by the whole process and the handler refers to a local vector, so it
  // has to be taken out before the test returns.
  qormarshal::MessageRegistrar::Instance()->UnRegister("ep.inplace.push");
}

// A draining server pushes qormarshal.drain to every session: a plain client, with no handler for
// it in the process, lets it pass without a report. A handler registered for it still gets it.
TEST_F(ClientReceiveTest, TheDrainPushWithoutAHandlerIsIgnored) {
  // Removes a handler that may still be registered in this process, since the first half of the
  // test depends on there being none.
  qormarshal::MessageRegistrar::Instance()->UnRegister(qormarshal::kDrainPushMethod);
  const std::string drain = R"({"method":"qormarshal.drain","params":[],"push":true})";
  EXPECT_EQ(0, mSession->Deliver(WithNul(drain)));
  EXPECT_TRUE(mAsserts.Records().empty());
  // The client goes on as before.
  const std::int64_t id = Request();
  // The ignored push leaves the session and its pending requests alone: an ordinary response still
  // finds its callback.
  EXPECT_EQ(0, mSession->Deliver(WithNul(WithId(R"({"id":ID,"result":1})", id))));
  EXPECT_EQ(1u, mOut.Results());
  int drains = 0;
  {
    // The handler is registered for this block alone and takes no params, so the plain drain push
    // is counted and the one with the argument 1 is refused and reported.
    ScopedHandler handler(qormarshal::kDrainPushMethod,
                          LambdaHandler::Notification(0, [&](const auto&, const Params&) { ++drains; }));
    EXPECT_EQ(0, mSession->Deliver(WithNul(drain)));
    // With a handler the push is an ordinary one: wrong arguments are reported as for any other.
    EXPECT_EQ(0, mSession->Deliver(WithNul(R"({"method":"qormarshal.drain","params":[1],"push":true})")));
  }
  EXPECT_EQ(1, drains);
  EXPECT_EQ(1u, mAsserts.Count("qormarshal::RPCClientGremlin::OnPushNotificationReceived", "success"));
}

TEST_F(ClientReceiveTest, ThrowingCallbackStaysInsideTheReceiptPath) {
  // Three requests cover the cases: one whose result callback throws a std::exception, one whose
  // error callback throws an int, and a last one that must still get its error.
  const std::int64_t id =
      mClient->SendRequest(qortest::Call("ep.m"), [](const JSONValue&, std::int64_t) { throw std::runtime_error("x"); },
                           {}, 0);
  const std::int64_t failing = mClient->SendRequest(
      qortest::Call("ep.m"), {}, [](int, const qorcore::UTF16String&, std::int64_t) { throw 1; }, 0);
  const std::int64_t after = Request();
  // The exception is caught on the way out of the callback, so the session sees the ordinary 0 and
  // the response counts as handled.
  EXPECT_EQ(0, mSession->Deliver(WithNul(WithId(R"({"id":ID,"result":1})", id))));
  EXPECT_EQ(1u, mAsserts.Count("qormarshal::RPCClientGremlin::OnResponseReceived"));
  // A throwing -10001 callback does not keep the others from theirs.
  mClient.reset();
  EXPECT_EQ(1u, mAsserts.Count("qormarshal::RPCClientGremlin::TerminatePendingRequests"));
  // The report carries a std::exception's text.
  std::vector<std::string> messages;
  for (const auto& r : mAsserts.Records()) messages.push_back(r.message);
  // The first report comes from the delivered response and has the exception's text; the second
  // comes from the termination, where a thrown int has no text to add.
  EXPECT_EQ((std::vector<std::string>{"a result or error callback raised an exception: x",
                                      "a result or error callback raised an exception"}),
            messages);
  // The request with the throwing error callback was sent earlier and so is failed earlier. An
  // error recorded for the later one shows that the loop went on past the exception.
  ASSERT_EQ(1u, mOut.errors.size());
  EXPECT_EQ(after, std::get<0>(mOut.errors[0]));
  (void)failing;
}

}  // namespace
