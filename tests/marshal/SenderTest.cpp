/*
 * Checks the replies a Sender writes to its session and what copying and moving do to the session,
 * name and identity it holds. TestSender opens the protected send methods; FakeSession keeps the
 * text sent, which the tests parse back or compare with what the JSON writer makes itself. A reply
 * is one object with the message number under "id" or "xid" and either "result" or "error",
 * followed by a NUL. The fixture's assert capture lives as long as the test, so its count covers
 * everything since the start or the last Clear().
 */
#include "qormarshal/Sender.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "qorcore/serialization/JSON.h"
#include "support/AssertCapture.h"
#include "support/FakeSession.h"
#include "support/SentMessages.h"
#include "support/TraceRecorder.h"

namespace {

using qorcore::serialization::GetJSONUTF8String;
using qorcore::serialization::GetVariantInObject;
using qorcore::serialization::JSONValue;
using qorcore::serialization::MakeJSONValue;
using qortest::IntAt;
using qortest::KeyCount;
using qortest::ParseSent;
using qortest::StringAt;

// Reaches the protected parts the derived reply classes use.
class TestSender : public qormarshal::Sender {
 public:
  TestSender(const std::shared_ptr<qortransport::Session>& session, const qorcore::UTF16String& name,
             std::int64_t identity)
      : Sender(session, name, identity) {}
  using Sender::SendResultError;
  using Sender::SendResultSuccess;
  const qorcore::UTF16String& Name() const { return mEndpointName; }
  std::int64_t Identity() const { return mEndpointIdentity; }
};

class SenderTest : public ::testing::Test {
 protected:
  std::shared_ptr<qortest::FakeSession> mSession = std::make_shared<qortest::FakeSession>(5);
  qortest::AssertCapture mAsserts;
};

TEST_F(SenderTest, CopySharesSessionAndKeepsNameAndIdentity) {
  TestSender a(mSession, u"Srv", 42);
  TestSender b(a);
  // Starts with a different value in all three fields, so the assignment has to replace each of
  // them.
  TestSender c(nullptr, u"other", 1);
  c = a;
  for (const TestSender* s : {&a, &b, &c}) {
    EXPECT_EQ(mSession, s->GetSession());
    EXPECT_EQ(u"Srv", s->Name());
    EXPECT_EQ(42, s->Identity());
  }
}

TEST_F(SenderTest, MoveLeavesSourceWithoutSessionOrName) {
  TestSender a(mSession, u"Srv", 42);
  TestSender b(std::move(a));
  EXPECT_EQ(nullptr, a.GetSession());  // NOLINT(bugprone-use-after-move): the state is specified
  EXPECT_TRUE(a.Name().empty());
  EXPECT_EQ(42, a.Identity());
  EXPECT_EQ(mSession, b.GetSession());
  EXPECT_EQ(u"Srv", b.Name());

  auto previous = std::make_shared<qortest::FakeSession>(6);
  // After previous.reset() the target is the sole owner of the old session, so the weak pointer
  // expires only if move assignment lets go of it; a plain swap would hand the session on to b
  // instead.
  std::weak_ptr<qortest::FakeSession> watch = previous;
  TestSender target(previous, u"Old", 7);
  previous.reset();
  target = std::move(b);
  EXPECT_TRUE(watch.expired()) << "move assignment keeps the target's previous session alive";
  EXPECT_EQ(mSession, target.GetSession());
  EXPECT_EQ(u"Srv", target.Name());
  EXPECT_EQ(42, target.Identity());
  EXPECT_EQ(nullptr, b.GetSession());  // NOLINT(bugprone-use-after-move)

  // Self-move must keep the state, although a move otherwise empties its source.
  TestSender& self = target;
  target = std::move(self);
  EXPECT_EQ(mSession, target.GetSession());
  EXPECT_EQ(u"Srv", target.Name());
}

TEST_F(SenderTest, SuccessEnvelopeUsesIdOrXid) {
  TestSender s(mSession, u"Srv", 42);
  JSONValue result = MakeJSONValue(qorcore::UTF8String("r"));
  EXPECT_TRUE(s.SendResultSuccess(7, false, result));
  // Passing true picks "xid"; with a key count of two, "id" cannot be there as well.
  EXPECT_TRUE(s.SendResultSuccess(-9, true, result));
  auto sent = mSession->Sent();
  ASSERT_EQ(2u, sent.size());
  JSONValue plain = ParseSent(sent[0]);
  EXPECT_EQ(2u, KeyCount(plain));
  EXPECT_EQ(7, IntAt(plain, "id"));
  EXPECT_EQ("r", StringAt(plain, "result"));
  JSONValue extended = ParseSent(sent[1]);
  EXPECT_EQ(2u, KeyCount(extended));
  EXPECT_EQ(-9, IntAt(extended, "xid"));
}

// The envelope text is exactly what the writer makes of the two-key object: keys in ascending
// byte order ("error" < "id" < "result" < "xid"), compact, one NUL after it.
TEST_F(SenderTest, EnvelopeTextIsTheWrittenObject) {
  namespace grammar = qorcore::serialization::grammar;
  using qortest::ObjectOf;
  // Text that needs escaping and an object nested in an array, beside the number, string,
  // empty-object and empty-value cases: 5 values, 5 ids and both keys give 50 rounds of two
  // messages.
  grammar::array items;
  items.push_back(MakeJSONValue(qorcore::UTF8String("a\"\n")));
  items.push_back(ObjectOf({{"k", MakeJSONValue(2.5)}}));
  const JSONValue values[] = {MakeJSONValue(3LL), MakeJSONValue(qorcore::UTF8String("r")), ObjectOf({}),
                              MakeJSONValue(std::move(items)), nullptr};
  // The 64-bit extremes show that an id is written digit for digit, since a double could not hold
  // INT64_MAX exactly.
  const std::int64_t ids[] = {0, 7, -9, INT64_MIN, INT64_MAX};
  TestSender s(mSession, u"Srv", 42);
  for (const bool extended : {false, true}) {
    for (const std::int64_t id : ids) {
      for (JSONValue value : values) {
        SCOPED_TRACE(testing::Message() << "extended " << extended << " id " << id);
        mSession->ClearSent();
        ASSERT_TRUE(s.SendResultSuccess(id, extended, value));
        ASSERT_TRUE(s.SendResultError(id, extended, -3, u"m\"", nullptr));
        const JSONValue idValue = MakeJSONValue(static_cast<long long>(id));
        const char* idKey = extended ? "xid" : "id";
        // An empty JSONValue has to appear as an explicit null, so the expected object gets one in
        // its place.
        const JSONValue written = value ? value : MakeJSONValue(qorcore::serialization::G_NullType);
        const JSONValue error = ObjectOf({{"code", MakeJSONValue(-3LL)}, {"message", MakeJSONValue(qorcore::UTF8String("m\""))}});
        const std::vector<std::string> expected = {
            std::string(GetJSONUTF8String(ObjectOf({{idKey, idValue}, {"result", written}}), false)) + '\0',
            std::string(GetJSONUTF8String(ObjectOf({{idKey, idValue}, {"error", error}}), false)) + '\0'};
        EXPECT_EQ(expected, mSession->Sent());
      }
    }
  }
}

// The writer's depth limit applies to the whole message: a result as deep as the limit is cut
// one level short, inside the envelope, so that the peer can parse the message.
TEST_F(SenderTest, DeepResultIsCutWhereTheEnvelopeWouldCutIt) {
  const auto nested = qortest::NestedArrays;
  TestSender s(mSession, u"Srv", 42);
  // The envelope adds one level: kMax - 1 arrays come to kMax in the message and fit, while kMax
  // arrays come to kMax + 1, so the message is cut and one report is made.
  constexpr std::size_t kMax = qorcore::serialization::kJSONMaxDepth;
  for (const std::size_t depth : {kMax - 1, kMax}) {
    SCOPED_TRACE(depth);
    mSession->ClearSent();
    mAsserts.Clear();
    JSONValue result = nested(depth);
    ASSERT_TRUE(s.SendResultSuccess(3, false, result));
    // Read before the expected text is built below, because that runs the same writer against the
    // same limit.
    EXPECT_EQ(depth == kMax ? 1u : 0u, mAsserts.Count());
    ASSERT_EQ(1u, mSession->Sent().size());
    const std::string sent = mSession->Sent()[0];
    EXPECT_TRUE(ParseSent(sent));
    const std::string expected(GetJSONUTF8String(
        qortest::ObjectOf({{"id", MakeJSONValue(3LL)}, {"result", result}}), false));
    EXPECT_EQ(expected + '\0', sent);
  }
}

TEST_F(SenderTest, EmptyResultGoesOutAsNull) {
  TestSender s(mSession, u"Srv", 42);
  JSONValue nothing;
  EXPECT_TRUE(s.SendResultSuccess(1, false, nothing));
  ASSERT_EQ(1u, mSession->Sent().size());
  JSONValue reply = ParseSent(mSession->Sent()[0]);
  JSONValue result = GetVariantInObject(reply, "result");
  // A missing "result" key would fail here; the type check after it tells an explicit null from
  // other values.
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->type() == typeid(qorcore::serialization::NullType));
}

TEST_F(SenderTest, ErrorEnvelopeCarriesCodeMessageAndOptionalRequest) {
  TestSender s(mSession, u"Srv", 42);
  // The lowest int is spelled as a subtraction because 2147483648 does not fit in an int. The
  // accented letter is a single UTF-16 unit here and is expected below as the two UTF-8 bytes C3
  // A9.
  EXPECT_TRUE(s.SendResultError(3, true, -2147483647 - 1, u"m\u00e9", nullptr));
  EXPECT_TRUE(s.SendResultError(4, false, 17, u"x", qortest::BufferOf("{\"id\":4}")));
  auto sent = mSession->Sent();
  ASSERT_EQ(2u, sent.size());
  JSONValue first = ParseSent(sent[0]);
  EXPECT_EQ(3, IntAt(first, "xid"));
  JSONValue error = GetVariantInObject(first, "error");
  EXPECT_EQ(2u, KeyCount(error));
  EXPECT_EQ(-2147483648LL, IntAt(error, "code"));
  EXPECT_EQ("m\xC3\xA9", StringAt(error, "message"));
  JSONValue second = GetVariantInObject(ParseSent(sent[1]), "error");
  // The buffer is quoted whole: 8 characters of request and the NUL that ends it, 9 in all.
  EXPECT_EQ(std::string("{\"id\":4}") + '\0', StringAt(second, "originalRequest"));

  // A buffer without bytes has nothing to quote: no "originalRequest" and nothing to report.
  EXPECT_TRUE(s.SendResultError(5, false, 1, u"y", std::make_shared<std::vector<std::uint8_t>>()));
  ASSERT_EQ(3u, mSession->Sent().size());
  EXPECT_EQ(2u, KeyCount(GetVariantInObject(ParseSent(mSession->Sent()[2]), "error")));
  EXPECT_EQ(0u, mAsserts.Count());
}

TEST_F(SenderTest, RefusedAndEmptySessionSendsReturnFalse) {
  TestSender s(mSession, u"Srv", 42);
  JSONValue result = MakeJSONValue(1LL);
  mSession->SetRefuseSends(true);
  EXPECT_FALSE(s.SendResultSuccess(1, false, result));
  EXPECT_FALSE(s.SendResultError(1, false, 1, u"e", nullptr));
  // Both refused sends count as failures in the session, and the sender passes each refusal on as
  // false.
  EXPECT_EQ(2, mSession->SendFailures());

  // Created after the refused sends, so it watches only the sender without a session, which must
  // leave no trace.
  qortest::TraceRecorder trace("RPCLogger", 20);
  TestSender empty(nullptr, u"Srv", 42);
  EXPECT_FALSE(empty.SendResultSuccess(1, false, result));
  EXPECT_FALSE(empty.SendResultError(1, false, 1, u"e", nullptr));
  EXPECT_TRUE(trace.Texts().empty());
  EXPECT_EQ(0u, mAsserts.Count());
}

TEST_F(SenderTest, ReplyIsTracedAsResponseWithTheSentText) {
  qortest::TraceRecorder trace("RPCLogger", 20);
  TestSender s(mSession, u"Srv", -3);
  JSONValue result = MakeJSONValue(true);
  ASSERT_TRUE(s.SendResultSuccess(12, false, result));
  const std::string sent = mSession->Sent().at(0);
  // Drops the NUL that ends the sent message, as the trace has none there; for this reply the text
  // is {"id":12,"result":true}.
  const std::string text = sent.substr(0, sent.size() - 1);
  EXPECT_EQ(std::vector<std::string>{"response: -3 sessid=5 msgid=12 entity: Srv " + text + "\r\n"}, trace.Texts());
}

}  // namespace
