/*
 * Checks the object through which a request handler sends its reply, using a fake session that
 * keeps what is sent. Copies of one responder share a response state: the first reply through one
 * of them goes out, a later one is only reported, and the last copy to die without a reply or a
 * cancellation is reported as well. A test makes a responder, replies or lets it die, then parses
 * the sent text and counts the captured reports. Cancellation isn't part of the shared state: it
 * marks one object and the copies made from it afterwards.
 */
#include "qormarshal/Responder.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <thread>

#include "qorcore/serialization/JSON.h"
#include "qorcore/string/StringConversion.h"
#include "support/AssertCapture.h"
#include "support/FakeSession.h"
#include "support/SentMessages.h"
#include "support/TraceRecorder.h"

namespace {

using qorcore::serialization::GetVariantInObject;
using qorcore::serialization::JSONValue;
using qorcore::serialization::MakeJSONValue;
using qormarshal::Responder;
namespace grammar = qorcore::serialization::grammar;

constexpr const char* kSource = "qormarshal/src/DispatchMessage";

using qortest::BufferOf;
using qortest::IntAt;
using qortest::KeyCount;
using qortest::ParseSent;
using qortest::StringAt;

class ResponderTest : public ::testing::Test {
 protected:
  // Each call starts a new response state, so responders from two calls don't affect each other.
  // With the default null buffer an error reply has no originalRequest.
  Responder Make(std::int64_t id = 7, const qorcore::ByteBuffer& buffer = nullptr) {
    return Responder(mSession, id, u"Srv", 0x1234, buffer);
  }
  std::shared_ptr<qortest::FakeSession> mSession = std::make_shared<qortest::FakeSession>(3);
  qortest::AssertCapture mAsserts;
};

TEST_F(ResponderTest, GeneralResultSendsOneReplySeenByEveryCopy) {
  Responder r = Make(7);
  // One copy is taken before the send and one after it: the first must learn of the reply through
  // the shared state, the second must take over a state that is already answered.
  Responder before(r);
  r.SendGeneralResult(MakeJSONValue(3LL));
  Responder after(r);
  ASSERT_EQ(1u, mSession->Sent().size());
  JSONValue reply = ParseSent(mSession->Sent()[0]);
  EXPECT_EQ(2u, KeyCount(reply));
  EXPECT_EQ(7, IntAt(reply, "id"));
  EXPECT_EQ(3, IntAt(reply, "result"));
  EXPECT_TRUE(r.DidSendResponse());
  EXPECT_TRUE(before.DidSendResponse());
  EXPECT_TRUE(after.DidSendResponse());
  EXPECT_EQ(0u, mAsserts.Count());
}

TEST_F(ResponderTest, SimpleOKSendsEmptyObject) {
  // The responder is a temporary that dies at the end of this statement; as it has answered, its
  // destructor reports nothing.
  Make(-5).SendSimpleOK();
  ASSERT_EQ(1u, mSession->Sent().size());
  JSONValue reply = ParseSent(mSession->Sent()[0]);
  EXPECT_EQ(-5, IntAt(reply, "id"));
  EXPECT_EQ(0u, KeyCount(GetVariantInObject(reply, "result")));
  EXPECT_EQ(0u, mAsserts.Count());
}

TEST_F(ResponderTest, ErrorCarriesOriginalRequestWithItsNul) {
  const std::string request = R"({"id":7,"method":"Add","params":[1,2]})";
  qortest::TraceRecorder trace("qormarshal", 0);
  Make(7, BufferOf(request)).SendError(-10002, "Unknown \xC3\xA9 request");
  ASSERT_EQ(1u, mSession->Sent().size());
  JSONValue reply = ParseSent(mSession->Sent()[0]);
  EXPECT_EQ(2u, KeyCount(reply));
  EXPECT_EQ(7, IntAt(reply, "id"));
  JSONValue error = GetVariantInObject(reply, "error");
  ASSERT_TRUE(error);
  EXPECT_EQ(3u, KeyCount(error));
  EXPECT_EQ(-10002, IntAt(error, "code"));
  EXPECT_EQ("Unknown \xC3\xA9 request", StringAt(error, "message"));
  // The quoted text is one character longer than the literal: the NUL at the end of the request is
  // kept inside the JSON string and doesn't cut it off.
  EXPECT_EQ(request + std::string(1, '\0'), StringAt(error, "originalRequest"));
  // Keys are written in the order code, message, originalRequest.
  const std::string text = mSession->Sent()[0];
  EXPECT_LT(text.find("\"code\""), text.find("\"message\""));
  EXPECT_LT(text.find("\"message\""), text.find("\"originalRequest\""));
  EXPECT_EQ(std::vector<std::string>{"SendError: Unknown \xC3\xA9 request\r\n"}, trace.Texts());
}

TEST_F(ResponderTest, ErrorWithoutRequestBufferHasNoOriginalRequest) {
  Make(8).SendError(5, "bad");
  ASSERT_EQ(1u, mSession->Sent().size());
  JSONValue error = GetVariantInObject(ParseSent(mSession->Sent()[0]), "error");
  ASSERT_TRUE(error);
  // Only code and message: without a buffer the third key is left out, not written as null.
  EXPECT_EQ(2u, KeyCount(error));
  EXPECT_EQ(5, IntAt(error, "code"));
  EXPECT_EQ("bad", StringAt(error, "message"));
}

// Every second reply through one state is reported with the state's value and sends nothing.
TEST_F(ResponderTest, SecondReplyIsReportedAndNotSent) {
  struct Case {
    const char* name;
    void (*first)(Responder&);
    void (*second)(Responder&);
    const char* function;
    const char* message;
  };
  // The number in each message is the state left by the first reply: 1 after a result or an OK, 2
  // after an error. A refused SendSimpleOK is reported under SendGeneralResult, because it replies
  // through that method.
  const Case cases[] = {
      {"result twice", [](Responder& r) { r.SendGeneralResult(MakeJSONValue(1LL)); },
       [](Responder& r) { r.SendGeneralResult(MakeJSONValue(2LL)); }, "qormarshal::Responder::SendGeneralResult",
       "Unexpected response type: 1"},
      {"error after OK", [](Responder& r) { r.SendSimpleOK(); }, [](Responder& r) { r.SendError(5, "late"); },
       "qormarshal::Responder::SendError", "Unexpected response type: 1"},
      {"OK after error", [](Responder& r) { r.SendError(5, "first"); }, [](Responder& r) { r.SendSimpleOK(); },
       "qormarshal::Responder::SendGeneralResult", "Unexpected response type: 2"},
      {"error twice through a copy", [](Responder& r) { r.SendError(5, "first"); },
       [](Responder& r) {
         Responder copy(r);
         copy.SendError(6, "second");
       },
       "qormarshal::Responder::SendError", "Unexpected response type: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The session and the capture live as long as the fixture, so without clearing, the counts of
    // 1 below would include the cases before.
    mSession->ClearSent();
    mAsserts.Clear();
    qortest::TraceRecorder trace("qormarshal", 0);
    Responder r = Make(11);
    c.first(r);
    c.second(r);
    EXPECT_EQ(1u, mSession->Sent().size());
    auto reports = mAsserts.Records();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(kSource, reports[0].file);
    EXPECT_EQ(c.function, reports[0].function);
    EXPECT_EQ("*mResponse == ResponseType_kResponsePending", reports[0].condition);
    EXPECT_EQ(c.message, reports[0].message);
  }
}

TEST_F(ResponderTest, SendErrorTracesEvenWhenNothingIsSent) {
  qortest::TraceRecorder trace("qormarshal", 0);
  Responder r = Make();
  r.SendSimpleOK();
  r.SendError(5, "too late");
  // The trace doesn't depend on whether a reply is still allowed, so the log keeps an error text
  // that the peer never received.
  EXPECT_EQ(std::vector<std::string>{"SendError: too late\r\n"}, trace.Texts());
  EXPECT_EQ(1u, mSession->Sent().size());
  EXPECT_EQ(0, trace.Records().at(0).level);
}

TEST_F(ResponderTest, UnansweredLastCopyIsReportedWithTheBufferPointer) {
  // Kept in a local so that the buffer outlives the responder and its address can be compared with
  // the one in the report.
  auto buffer = BufferOf(R"({"id":7})");
  { Responder r = Make(7, buffer); }
  auto reports = mAsserts.Records();
  ASSERT_EQ(1u, reports.size());
  // How a pointer prints is up to the library, so the expected text is made by a stream rather
  // than written out.
  std::ostringstream pointer;
  pointer << static_cast<const void*>(buffer.get());
  EXPECT_EQ(kSource, reports[0].file);
  EXPECT_EQ("qormarshal::Responder::~Responder", reports[0].function);
  // The condition lists the cases in which the destructor stays silent: other copies remain, a
  // reply was sent, or this object was cancelled.
  EXPECT_EQ("mResponse.use_count() > 1 || DidSendResponse() || mCancelled", reports[0].condition);
  EXPECT_EQ("Responder being deleted without sending a response for message: " + pointer.str(),
            reports[0].message);
  EXPECT_TRUE(mSession->Sent().empty());
}

TEST_F(ResponderTest, CancelSilencesOnlyItsOwnObjectAndStillAllowsAReply) {
  {  // cancelled and silent
    Responder r = Make();
    r.Cancel();
  }
  EXPECT_EQ(0u, mAsserts.Count());
  EXPECT_TRUE(mSession->Sent().empty());

  {  // cancelled, then answered all the same
    Responder r = Make();
    r.Cancel();
    // Cancel isn't a reply. The state stays pending, which is why the SendError below still goes
    // out.
    EXPECT_FALSE(r.DidSendResponse());
    r.SendError(5, "after cancel");
    EXPECT_TRUE(r.DidSendResponse());
  }
  EXPECT_EQ(1u, mSession->Sent().size());
  EXPECT_EQ(0u, mAsserts.Count());

  {  // a copy made after Cancel carries the mark
    // The optional lets the original die at reset while the copy made from it lives on in the same
    // scope.
    std::optional<Responder> r(Make());
    r->Cancel();
    Responder after(*r);
    r.reset();
  }
  EXPECT_EQ(0u, mAsserts.Count());

  {  // a copy made before Cancel does not
    std::optional<Responder> r(Make());
    Responder before(*r);
    r->Cancel();
    r.reset();
    EXPECT_EQ(0u, mAsserts.Count());  // the copy still shares the state
  }
  // This report comes from the copy named before, which never got the mark and left the block as
  // the last owner of an unanswered state.
  EXPECT_EQ(1u, mAsserts.Count());
}

TEST_F(ResponderTest, KeptCopyAnswersLaterFromAnotherThread) {
  std::optional<Responder> kept;
  {
    Responder dispatched = Make(21);
    kept.emplace(dispatched);  // what a handler does to answer later
  }
  // The dispatched object has died unanswered, but the kept copy still shares its state, so there
  // is nothing to report yet.
  EXPECT_EQ(0u, mAsserts.Count());
  std::thread later([&] {
    kept->SendGeneralResult(MakeJSONValue(qorcore::UTF8String("done")));
    // Destroyed on the replying thread, so the check of the last copy also runs away from the
    // thread that made it.
    kept.reset();
  });
  later.join();
  EXPECT_EQ(0u, mAsserts.Count());
  ASSERT_EQ(1u, mSession->Sent().size());
  EXPECT_EQ("done", StringAt(ParseSent(mSession->Sent()[0]), "result"));
}

TEST_F(ResponderTest, KeptCopyDestroyedUnansweredIsReportedThen) {
  std::optional<Responder> kept;
  { kept.emplace(Make()); }
  EXPECT_EQ(0u, mAsserts.Count());
  // The temporary is long gone and this is the only copy left, so the check for a missing reply
  // falls due here.
  kept.reset();
  EXPECT_EQ(1u, mAsserts.Count());
}

TEST_F(ResponderTest, CopiesDestroyedOnManyThreadsReportNothingOnceAnswered) {
  Responder r = Make();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Each thread owns its copy from the moment the lambda is built, then makes 100 more, so the
    // shared state is counted and read while the main thread answers.
    threads.emplace_back([copy = r]() mutable {
      for (int k = 0; k < 100; ++k) {
        Responder again(copy);
        (void)again.DidSendResponse();
      }
    });
  }
  r.SendSimpleOK();
  for (auto& t : threads) t.join();
  EXPECT_EQ(0u, mAsserts.Count());
  EXPECT_EQ(1u, mSession->Sent().size());
}

// Replies racing on two threads through copies: exactly one goes out, the other is reported.
TEST_F(ResponderTest, RacingRepliesSendExactlyOne) {
  // A single round may well run the two replies one after the other, so the race is repeated.
  for (int round = 0; round < 50; ++round) {
    mSession->ClearSent();
    mAsserts.Clear();
    Responder r = Make(round);
    Responder a(r);
    Responder b(r);
    std::thread ta([&a] { a.SendSimpleOK(); });
    std::thread tb([&b] { b.SendError(1, "lost race"); });
    ta.join();
    tb.join();
    // Either thread may win, so only the counts are checked: one message from the winner and one
    // report from the loser.
    ASSERT_EQ(1u, mSession->Sent().size());
    ASSERT_EQ(1u, mAsserts.Count());
  }
}

TEST_F(ResponderTest, CopyAssignmentTakesTheSourceStateWithoutCheckingTheOld) {
  Responder target = Make(1);
  Responder source = Make(2);
  target = source;  // the target's unanswered state is dropped silently
  EXPECT_EQ(0u, mAsserts.Count());
  source.SendSimpleOK();
  // True through the shared state alone: the target itself has sent nothing yet.
  EXPECT_TRUE(target.DidSendResponse());
  target.SendSimpleOK();  // same state: a second reply
  EXPECT_EQ(1u, mSession->Sent().size());
  EXPECT_EQ(2, IntAt(ParseSent(mSession->Sent()[0]), "id"));
  EXPECT_EQ(1u, mAsserts.Count());
}

TEST_F(ResponderTest, MovingCopies) {
  Responder r = Make();
  Responder moved(std::move(r));
  // The source of a move keeps its session and still shares the response state, so the reply sent
  // through moved shows up in r too.
  EXPECT_EQ(mSession, r.GetSession());  // NOLINT(bugprone-use-after-move): moving copies
  EXPECT_EQ(mSession, moved.GetSession());
  moved.SendSimpleOK();
  EXPECT_TRUE(r.DidSendResponse());  // NOLINT(bugprone-use-after-move)
}

TEST_F(ResponderTest, SessionQueries) {
  Responder r = Make();
  EXPECT_EQ(3u, r.GetSessionID());
  EXPECT_FALSE(r.IsDisconnected());
  mSession->Close();
  EXPECT_TRUE(r.IsDisconnected());
  r.SendSimpleOK();  // refused by the transport: no report to the handler, the reply is lost
  // An attempt counts as the reply. Although the session refused it, the state is no longer
  // pending, so the destructor stays silent and a further reply would be reported instead of sent.
  EXPECT_TRUE(r.DidSendResponse());
  EXPECT_TRUE(mSession->Sent().empty());
  EXPECT_EQ(1, mSession->SendFailures());
  EXPECT_EQ(0u, mAsserts.Count());
}

TEST_F(ResponderTest, EmptySessionSendsNothingAndDoesNotCrash) {
  qortest::TraceRecorder trace("RPCLogger", 20);
  Responder r(nullptr, 4, u"Srv", 1, BufferOf("{}"));
  // Without a session the id reads 0 and the peer counts as disconnected, so a handler can ask
  // both without checking for null.
  EXPECT_EQ(0u, r.GetSessionID());
  EXPECT_TRUE(r.IsDisconnected());
  EXPECT_EQ(nullptr, r.GetSession());
  r.SendError(5, "nowhere");
  EXPECT_TRUE(r.DidSendResponse());
  EXPECT_TRUE(trace.Texts().empty());  // no session to name, so no traffic record
  EXPECT_EQ(0u, mAsserts.Count());
}

}  // namespace
