/*
 * Drives a Pusher over a fake session and checks the three things a send leaves behind: the bytes
 * the session recorded, the assert reports and the trace entries. Pushes and responses take
 * separate entry points but end in the same session, so the tests parse what was recorded and
 * compare it with the arguments. A malformed message is reported and still goes out, whereas a
 * null notification, a closed session or an absent one makes the send return false. The fixture's
 * capture runs for a whole test, so loops clear it and the recorded messages before each case.
 */
#include "qormarshal/Pusher.h"

#include <gtest/gtest.h>

#include <thread>

#include "qorcore/serialization/JSON.h"
#include "support/AssertCapture.h"
#include "support/FakeSession.h"
#include "support/SentMessages.h"
#include "support/TraceRecorder.h"

namespace {

using qorcore::serialization::BuildCall;
using qorcore::serialization::GetVariantInObject;
using qorcore::serialization::JSONValue;
using qorcore::serialization::MakeJSONValue;
using qorcore::serialization::ObjectHasProperty;
using qormarshal::Pusher;
using qortest::IntAt;
using qortest::KeyCount;
using qortest::ParseSent;
using qortest::StringAt;
namespace grammar = qorcore::serialization::grammar;

// The reports are compared with these strings exactly, so rewording a checked expression or moving
// it to another source file means changing them too.
constexpr const char* kSource = "qormarshal/src/DispatchMessage";
constexpr const char* kHasMethod = "qorcore::serialization::ObjectHasProperty(v, \"method\")";
constexpr const char* kHasParams = "qorcore::serialization::ObjectHasProperty(v, \"params\")";
// Both ids belong to one condition, so a message with either of them gives a single report with
// this text.
constexpr const char* kNoIds =
    "!qorcore::serialization::ObjectHasProperty(v, \"id\") && !qorcore::serialization::ObjectHasProperty(v, \"xid\")";

// Builds a notification with one param and without "push", which the Pusher is expected to add.
JSONValue Call(const char* method, long long param) {
  grammar::array params;
  params.push_back(MakeJSONValue(param));
  return BuildCall(qorcore::UTF8String(method), std::move(params));
}

// An object whose members (all 1) have the given names.
JSONValue Object(std::initializer_list<const char*> keys) {
  JSONValue v = qortest::ObjectOf({});
  for (const char* k : keys) qorcore::serialization::AddToObject(v, k, MakeJSONValue(1LL), false);
  return v;
}

// The reports of one send: one per failed check, in order, all with an empty message.
void ExpectReports(const qortest::AssertCapture& asserts, const char* function,
                   const std::vector<std::string>& conditions) {
  const auto reports = asserts.Records();
  // The lengths must match before the loop indexes conditions by report. A failure here leaves
  // only this helper; the calling test carries on.
  ASSERT_EQ(conditions.size(), reports.size());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(kSource, reports[i].file);
    EXPECT_EQ(function, reports[i].function);
    EXPECT_EQ(conditions[i], reports[i].condition);
    EXPECT_EQ("", reports[i].message);
  }
}

// mSession is declared before mPusher because the pusher's initializer uses it. The values 9,
// "Srv" and 77 reappear in the expected trace line.
class PusherTest : public ::testing::Test {
 protected:
  std::shared_ptr<qortest::FakeSession> mSession = std::make_shared<qortest::FakeSession>(9);
  Pusher mPusher{mSession, u"Srv", 77};
  qortest::AssertCapture mAsserts;
};

// "push" is added to the object the caller still holds, so a caller that keeps the notification
// will find the extra member in it afterwards.
TEST_F(PusherTest, PushAddsPushTrueToTheCallersObject) {
  JSONValue call = Call("Tick", 1);
  EXPECT_TRUE(mPusher.SendPushNotification(call));
  ASSERT_TRUE(ObjectHasProperty(call, "push"));
  EXPECT_TRUE(std::any_cast<bool>(*GetVariantInObject(call, "push")));
  ASSERT_EQ(1u, mSession->Sent().size());
  JSONValue sent = ParseSent(mSession->Sent()[0]);
  // The three keys are method, params and push.
  EXPECT_EQ(3u, KeyCount(sent));
  EXPECT_EQ("Tick", StringAt(sent, "method"));
  EXPECT_TRUE(std::any_cast<bool>(*GetVariantInObject(sent, "push")));
  const auto& params = std::any_cast<const grammar::array&>(*GetVariantInObject(sent, "params"));
  ASSERT_EQ(1u, params.size());
  EXPECT_EQ(1, std::any_cast<long long>(*params[0]));
  EXPECT_EQ(0u, mAsserts.Count());
}

// Malformed notifications are reported, one report per failed check, and still sent with "push".
TEST_F(PusherTest, MalformedPushIsReportedAndSentAsItIs) {
  struct Case {
    std::initializer_list<const char*> keys;
    std::vector<std::string> conditions;
  };
  // The last case fails all three checks at once: with only "id" present, both required members
  // are missing and a forbidden one is there, so three reports come in the order of the checks.
  const Case cases[] = {
      {{"method", "params", "id"}, {kNoIds}},
      {{"method", "params", "xid"}, {kNoIds}},
      {{"params"}, {kHasMethod}},
      {{"method"}, {kHasParams}},
      {{"id"}, {kHasMethod, kHasParams, kNoIds}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conditions.front());
    mAsserts.Clear();
    mSession->ClearSent();
    EXPECT_TRUE(mPusher.SendPushNotification(Object(c.keys)));
    ExpectReports(mAsserts, "qormarshal::Pusher::SendPushNotification", c.conditions);
    ASSERT_EQ(1u, mSession->Sent().size());
    JSONValue sent = ParseSent(mSession->Sent()[0]);
    // The caller's keys all stay, even the wrong ones, and "push" makes one more.
    EXPECT_EQ(c.keys.size() + 1, KeyCount(sent));
    EXPECT_TRUE(ObjectHasProperty(sent, "push"));
  }
}

// A push from a method and its params is byte for byte the push of the notification built from
// them (escapes in the name, every kind of param, the writer's depth cut at the same level), with
// the same trace entry and the same reports (only the writer's, of a cut).
TEST_F(PusherTest, PushFromMethodAndParamsIsTheBuiltNotificationsText) {
  grammar::object member;
  member.emplace("k", MakeJSONValue(qorcore::UTF8String("v\"w")));
  // A param already sits two levels down, inside the message object and its params array. The
  // nested arrays therefore range from three levels below kJSONMaxDepth to five above it, to try
  // both forms around the point where the writer cuts.
  const struct {
    const char* method;
    std::vector<JSONValue> params;
  } cases[] = {
      {"Tick", {MakeJSONValue(7LL)}},
      {"", {}},
      {"a\"b\\c\nd\x01\x7f", {MakeJSONValue(qorcore::UTF8String("x\ny"))}},
      {"caf\xc3\xa9 \xff", {MakeJSONValue(2.5), MakeJSONValue(true), MakeJSONValue(std::move(member)), JSONValue()}},
      {"deep", {qortest::NestedArrays(qorcore::serialization::kJSONMaxDepth - 3), MakeJSONValue(1LL)}},
      {"deeper", {qortest::NestedArrays(qorcore::serialization::kJSONMaxDepth - 2)}},
      {"deepest", {qortest::NestedArrays(qorcore::serialization::kJSONMaxDepth + 5)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The twin has a session of its own but the same session id, entity name and number, so its
    // trace text can be compared directly with that of mPusher.
    auto built = std::make_shared<qortest::FakeSession>(9);
    Pusher tree(built, u"Srv", 77);
    mSession->ClearSent();
    qortest::TraceRecorder trace("RPCLogger", 20);
    // A copy, because BuildCall takes the array by move while c.params is needed again for the
    // second send.
    grammar::array params(c.params.begin(), c.params.end());
    mAsserts.Clear();
    ASSERT_TRUE(tree.SendPushNotification(BuildCall(qorcore::UTF8String(c.method), std::move(params))));
    // Saved before the capture is cleared, so that the second send's reports are counted alone and
    // then compared.
    const std::size_t reports = mAsserts.Count();
    mAsserts.Clear();
    ASSERT_TRUE(mPusher.SendPushNotification(c.method, c.params.data(), c.params.size()));
    EXPECT_EQ(reports, mAsserts.Count());
    ASSERT_EQ(1u, mSession->Sent().size());
    EXPECT_EQ(built->Sent().at(0), mSession->Sent()[0]);
    // The recorder lives for one case and sees both sends: entry 0 is from the built notification,
    // entry 1 from the method and params.
    ASSERT_EQ(2u, trace.Texts().size());
    EXPECT_EQ(trace.Texts()[0], trace.Texts()[1]);
  }
  mSession->ClearSent();
  // A null method is written as an empty name, and null params with a count of zero as an empty
  // array.
  ASSERT_TRUE(mPusher.SendPushNotification(nullptr, nullptr, 0));
  // The text is 37 characters long and the counted NUL makes 38; without the length the string
  // would stop before it.
  EXPECT_EQ(std::string("{\"method\":\"\",\"params\":[],\"push\":true}\0", 38), mSession->Sent().at(0));
  EXPECT_FALSE(Pusher(nullptr, u"Srv", 77).SendPushNotification("Tick", nullptr, 0));
}

// A null value fails the checks for "method" and "params" but passes the one for ids, as it has
// none, hence two reports. Unlike a malformed object it isn't sent.
TEST_F(PusherTest, EmptyNotificationIsReportedAndNotSent) {
  EXPECT_FALSE(mPusher.SendPushNotification(nullptr));
  EXPECT_EQ(2u, mAsserts.Count());  // no "method", no "params"
  EXPECT_TRUE(mSession->Sent().empty());
}

// The error object holds just the code and the message, and the reply has no "result" beside it.
// The UTF-16 message text arrives as UTF-8.
TEST_F(PusherTest, ResponseExErrorHasNoOriginalRequest) {
  EXPECT_TRUE(mPusher.SendResponseEx(9, 5, u"failed"));
  ASSERT_EQ(1u, mSession->Sent().size());
  JSONValue sent = ParseSent(mSession->Sent()[0]);
  EXPECT_EQ(2u, KeyCount(sent));
  EXPECT_EQ(9, IntAt(sent, "xid"));
  JSONValue error = GetVariantInObject(sent, "error");
  EXPECT_EQ(2u, KeyCount(error));
  EXPECT_EQ(5, IntAt(error, "code"));
  EXPECT_EQ("failed", StringAt(error, "message"));
}

// The Pusher doesn't remember which xid it has answered: two results for xid 9 both go out, in the
// order of the calls.
TEST_F(PusherTest, ResponseExGeneralAnswersAnyNumberOfTimes) {
  auto value = [](long long v) { return qortest::ObjectOf({{"value", MakeJSONValue(v)}}); };
  EXPECT_TRUE(mPusher.SendResponseExGeneral(9, value(1)));
  EXPECT_TRUE(mPusher.SendResponseExGeneral(9, value(2)));
  auto sent = mSession->Sent();
  ASSERT_EQ(2u, sent.size());
  for (long long i = 0; i < 2; ++i) {
    JSONValue reply = ParseSent(sent[i]);
    EXPECT_EQ(2u, KeyCount(reply));
    EXPECT_EQ(9, IntAt(reply, "xid"));
    EXPECT_EQ(i + 1, IntAt(GetVariantInObject(reply, "result"), "value"));
  }
  EXPECT_EQ(0u, mAsserts.Count());
}

// Here the checks are the reverse of those for a push: a result must not have "method" or
// "params", so their conditions carry a leading "!". The condition on ids is the same text in
// both.
TEST_F(PusherTest, ResultThatLooksLikeAMessageIsReportedAndSent) {
  struct Case {
    std::initializer_list<const char*> keys;
    std::vector<std::string> conditions;
  };
  const std::string noMethod = std::string("!") + kHasMethod;
  const std::string noParams = std::string("!") + kHasParams;
  const Case cases[] = {
      {{"method"}, {noMethod}},
      {{"params"}, {noParams}},
      {{"id"}, {kNoIds}},
      {{"xid"}, {kNoIds}},
      {{"method", "params", "id"}, {noMethod, noParams, kNoIds}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conditions.back());
    mAsserts.Clear();
    mSession->ClearSent();
    EXPECT_TRUE(mPusher.SendResponseExGeneral(4, Object(c.keys)));
    ExpectReports(mAsserts, "qormarshal::Pusher::SendResponseExGeneral", c.conditions);
    ASSERT_EQ(1u, mSession->Sent().size());
    // The result arrives under "result" with as many keys as it was given, so nothing is stripped
    // or added because of a report.
    EXPECT_EQ(c.keys.size(), KeyCount(GetVariantInObject(ParseSent(mSession->Sent()[0]), "result")));
  }
}

// Closing the session shows in IsDisconnected() at once. Each of the three sends after it returns
// false and is counted by the session as one failure, hence 3.
TEST_F(PusherTest, RefusedSendsReturnFalse) {
  EXPECT_EQ(9u, mPusher.GetSessionID());
  EXPECT_FALSE(mPusher.IsDisconnected());
  mSession->Close();
  EXPECT_TRUE(mPusher.IsDisconnected());
  EXPECT_FALSE(mPusher.SendPushNotification(Call("Tick", 1)));
  EXPECT_FALSE(mPusher.SendResponseEx(1, 2, u"x"));
  EXPECT_FALSE(mPusher.SendResponseExGeneral(1, MakeJSONValue(1LL)));
  EXPECT_TRUE(mSession->Sent().empty());
  EXPECT_EQ(3, mSession->SendFailures());
}

// After the move the session belongs to the new Pusher alone. The old one has no session to turn
// to, so its sends return false without a trace entry, and the failure count stays 0, where a
// closed session would have counted each one.
TEST_F(PusherTest, MovedFromPusherSendsNothing) {
  qortest::TraceRecorder trace("RPCLogger", 20);
  Pusher taken(std::move(mPusher));
  EXPECT_EQ(mSession, taken.GetSession());
  Pusher& empty = mPusher;  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_EQ(nullptr, empty.GetSession());
  EXPECT_EQ(0u, empty.GetSessionID());
  EXPECT_TRUE(empty.IsDisconnected());
  EXPECT_FALSE(empty.SendPushNotification(Call("Tick", 1)));
  EXPECT_FALSE(empty.SendResponseEx(1, 2, u"x"));
  EXPECT_FALSE(empty.SendResponseExGeneral(1, MakeJSONValue(1LL)));
  EXPECT_TRUE(mSession->Sent().empty());
  EXPECT_TRUE(trace.Texts().empty());
  EXPECT_EQ(0, mSession->SendFailures());
}

TEST_F(PusherTest, PushIsTracedWithMsgidZero) {
  qortest::TraceRecorder trace("RPCLogger", 20);
  ASSERT_TRUE(mPusher.SendPushNotification(Call("Tick", 2)));
  const std::string sent = mSession->Sent().at(0);
  // The recorded message ends in a NUL that the trace leaves out, so the last byte is cut off
  // before the line ending is added.
  EXPECT_EQ(std::vector<std::string>{"push: 77 sessid=9 msgid=0 entity: Srv " + sent.substr(0, sent.size() - 1) +
                                     "\r\n"},
            trace.Texts());
}

// Several threads may send through one Pusher at once; every message arrives whole.
TEST_F(PusherTest, ConcurrentSendersThroughOnePusher) {
  auto shared = std::make_shared<Pusher>(mSession, u"Srv", 77);
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The shared pointer is captured by value, so each thread holds the Pusher by itself.
    threads.emplace_back([shared, t] {
      for (int i = 0; i < kEach; ++i) {
        // Even threads push and odd ones send results, so both kinds of send overlap. Thread 2 at
        // i = 5 pushes the param 2005, which makes every push distinct.
        if (t % 2 == 0) {
          shared->SendPushNotification(Call("Tick", t * 1000 + i));
        } else {
          shared->SendResponseExGeneral(t, MakeJSONValue(static_cast<long long>(i)));
        }
      }
    });
  }
  // All threads are joined before the messages are read, so the count of 4 * 50 = 200 is final.
  for (auto& th : threads) th.join();
  auto sent = mSession->Sent();
  ASSERT_EQ(static_cast<std::size_t>(kThreads * kEach), sent.size());
  // Only the number of messages and that each one parses are checked, since the order between
  // threads isn't fixed.
  for (const auto& m : sent) EXPECT_TRUE(ParseSent(m));
}

}  // namespace
