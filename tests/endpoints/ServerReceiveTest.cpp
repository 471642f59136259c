// The server's receive path over a hand-driven transport server and a recording session.
#include "qormarshal/RPCServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Capture.h"
#include "FakeServer.h"
#include "TestUtil.h"
#include "qormarshal/FunctionHandlers.h"
#include "qormarshal/Pusher.h"
#include "qormarshal/Responder.h"
#include "qorcore/debug/DebugDatabase.h"
#include "support/FakeSession.h"
#include "support/TraceRecorder.h"

namespace {

using qormarshal::Pusher;
using qormarshal::Responder;
using qormarshal::RPCServer;
using qortest::LambdaHandler;
using qortest::MakeBuffer;
using qortest::ScopedHandler;
using Params = LambdaHandler::Params;

constexpr const char* kOnRequest = "qormarshal::RPCServerGremlin::OnRequestReceived";

class ServerReceiveTest : public ::testing::Test {
 protected:
  std::shared_ptr<qortest::FakeServer> mTransport = std::make_shared<qortest::FakeServer>();
  std::unique_ptr<RPCServer> mServer = std::make_unique<RPCServer>(mTransport, u"Unit");
  std::shared_ptr<qortest::FakeSession> mSession = std::make_shared<qortest::FakeSession>(11);
  qortest::AssertCapture mAsserts;
  ScopedHandler mEcho{"ep.unit.echo", LambdaHandler::Echo()};
};

struct ParseCase {
  const char* name;
  bool nul;
  std::size_t spare;
  const char* label;
};
constexpr ParseCase kParseCases[] = {
    {"terminated", true, 0, "c"},
    {"terminated with spare capacity", true, 16, "c"},
    {"unterminated with spare capacity", false, 16, "a"},
    {"unterminated without spare capacity", false, 0, "b"},
};

TEST_F(ServerReceiveTest, EveryParsePathDispatchesAValidRequest) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.name);
    mSession->ClearSent();
    auto buffer = MakeBuffer(R"({"id":7,"method":"ep.unit.echo","params":[5]})", c.nul, c.spare);
    if (c.spare == 0) {
      ASSERT_EQ(buffer->capacity(), buffer->size());
    }
    const std::size_t before = buffer->size();
    EXPECT_EQ(0, mTransport->Deliver(mSession, buffer));
    ASSERT_EQ(1u, mSession->Sent().size());
    auto reply = qortest::ParseSent(mSession->Sent()[0]);
    EXPECT_EQ(7, qortest::IntAt(reply, "id"));
    EXPECT_EQ(5, qortest::IntAt(reply, "result"));
    // Only the "a" path changes the received buffer: it gains a terminating NUL.
    EXPECT_EQ(before + (std::string(c.label) == "a" ? 1 : 0), buffer->size());
    EXPECT_EQ(std::string(c.label) != "b", buffer->back() == 0);
  }
  EXPECT_TRUE(mAsserts.Records().empty());
}

// The members a dispatch reads are those of the whole message: the last of a duplicate key, and
// the same from the texts the parser reads whole (an integer beyond 64 bits, a long text).
TEST_F(ServerReceiveTest, CallMembersAreThoseOfTheWholeMessage) {
  for (const std::string& text :
       {std::string(R"({"id":1,"method":"ep.unit.none","params":[5],"id":7,"method":"ep.unit.echo"})"),
        std::string(R"({"id":7,"method":"ep.unit.echo","params":[5],"pad":123456789012345678901234})"),
        R"({"id":7,"method":"ep.unit.echo","params":[5],"pad":")" + std::string(300u << 10, 'x') + "\"}"}) {
    SCOPED_TRACE(text.substr(0, 80));
    mSession->ClearSent();
    EXPECT_EQ(0, mTransport->Deliver(mSession, MakeBuffer(text, true, 0)));
    ASSERT_EQ(1u, mSession->Sent().size());
    auto reply = qortest::ParseSent(mSession->Sent()[0]);
    EXPECT_EQ(7, qortest::IntAt(reply, "id"));
    EXPECT_EQ(5, qortest::IntAt(reply, "result"));
  }
  EXPECT_TRUE(mAsserts.Records().empty());
}

TEST_F(ServerReceiveTest, UnparseableTextIsTracedWithItsLabelAndRejected) {
  qortest::TraceRecorder traces("qormarshal", 0);
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.name);
    traces.Clear();
    EXPECT_EQ(4, mTransport->Deliver(mSession, MakeBuffer("{", c.nul, c.spare)));
    EXPECT_EQ(std::vector<std::string>{std::string("JSON error parsing request (label ") + c.label + "): {\r\n"},
              traces.Texts("JSON error"));
  }
  // JSON that is not an object is no call either.
  traces.Clear();
  EXPECT_EQ(4, mTransport->Deliver(mSession, MakeBuffer("[1,2]", true, 0)));
  EXPECT_EQ(std::vector<std::string>{"JSON error parsing request (label c): [1,2]\r\n"},
            traces.Texts("JSON error"));
  EXPECT_TRUE(mSession->Sent().empty());
  EXPECT_TRUE(mAsserts.Records().empty());
}

// QorMarshalMaxMessageNodes: a call of more nodes is refused as unparsable, whichever way it is
// parsed, with the reason and the start of its text; one of the bound's size is served.
TEST_F(ServerReceiveTest, CallsBeyondTheNodeBoundAreRefusedAsUnparsable) {
  qorcore::debug::DebugDatabase::Instance().SetEntry("QorMarshalMaxMessageNodes", "10");
  mServer.reset();
  mServer = std::make_unique<RPCServer>(mTransport, u"Bounded");
  qorcore::debug::DebugDatabase::Instance().ClearEntry("QorMarshalMaxMessageNodes");
  qortest::TraceRecorder traces("qormarshal", 0);
  const std::string ten = R"({"id":7,"method":"ep.unit.echo","params":[[[],[]]]})";
  const std::string eleven = R"({"id":7,"method":"ep.unit.echo","params":[[[],[],[]]]})";
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.name);
    traces.Clear();
    mSession->ClearSent();
    EXPECT_EQ(4, mTransport->Deliver(mSession, MakeBuffer(eleven, c.nul, c.spare)));
    EXPECT_TRUE(mSession->Sent().empty());
    EXPECT_EQ(std::vector<std::string>{std::string("JSON error parsing request (label ") + c.label +
                                       "): more than 10 nodes (QorMarshalMaxMessageNodes) in " +
                                       std::to_string(eleven.size() + (c.nul || c.spare ? 1 : 0)) +
                                       " bytes: " + eleven + "\r\n"},
              traces.Texts());
    EXPECT_EQ(0, mTransport->Deliver(mSession, MakeBuffer(ten, c.nul, c.spare)));
    ASSERT_EQ(1u, mSession->Sent().size());
    EXPECT_EQ(7, qortest::IntAt(qortest::ParseSent(mSession->Sent()[0]), "id"));
  }
  // A long call shows only its first 256 bytes.
  traces.Clear();
  std::string longCall = R"({"id":7,"method":"ep.unit.echo","params":[[0)";
  while (longCall.size() < 3000) longCall += ",0";
  longCall += "]]}";
  EXPECT_EQ(4, mTransport->Deliver(mSession, MakeBuffer(longCall, true, 0)));
  ASSERT_EQ(1u, traces.Texts().size());
  EXPECT_EQ(": " + longCall.substr(0, 256) + "...\r\n", traces.Texts()[0].substr(traces.Texts()[0].size() - 263));
  EXPECT_TRUE(mAsserts.Records().empty());
}

// By default a call of more than a million nodes is refused before it is built: this one's tree
// would have taken about 50 times its 2 MB.
TEST_F(ServerReceiveTest, ACallOfAMillionEmptyArraysIsRefusedByDefault) {
  std::string call = R"({"id":7,"method":"ep.unit.echo","params":[[[])";
  call.reserve(3000100);
  for (int i = 0; i < 1000000; ++i) call += ",[]";
  call += "]]}";
  EXPECT_EQ(4, mTransport->Deliver(mSession, MakeBuffer(call, true, 0)));
  EXPECT_TRUE(mSession->Sent().empty());
  EXPECT_TRUE(mAsserts.Records().empty());
}

// A peer's mistake reaches the default assertion handler as one plain line per call: what the
// peer sent, which method, which session, and what it was answered. (The reports themselves, as an
// installed handler sees them, are those of the other tests.) Five calls: the default handler's
// budget of one report site in a second.
TEST(ServerPlainReports, OneLinePerFailedCallSaysWhatThePeerDidAndWhatItGot) {
  auto transport = std::make_shared<qortest::FakeServer>();
  RPCServer server(transport, u"Plain");
  auto session = std::make_shared<qortest::FakeSession>(12);
  ScopedHandler echo("ep.plain.echo", LambdaHandler::Echo());
  ScopedHandler half("ep.plain.half", std::make_shared<qormarshal::FunctionRequestHandler<void(Responder&, double)>>(
                                          [](Responder& r, double x) {
                                            r.SendGeneralResult(qorcore::serialization::MakeJSONValue(x / 2));
                                          }));
  ScopedHandler boom("ep.plain.boom", LambdaHandler::Request(0, [](Responder&, const Params&) {
                       throw std::runtime_error("boom");
                     }));
  qortest::TraceRecorder reports("qorcore", 0);  // the default handler writes its lines here too
  struct Case {
    std::string sent;
    std::string said;  // after "RPCServer Plain: session 12 (fake 12) "
  };
  const Case kCases[] = {
      // A newline in the method's name and between tokens stays inside the one line, escaped.
      {"{\"id\":1,\"method\":\"ep.plain.none\\n\",\n\"params\":[]}",
       R"(called ep.plain.none\n, which is not a method here; answered with error -10002 "Unknown request")"},
      {R"({"id":2,"method":"ep.plain.half","params":["x"]})",
       "called ep.plain.half with an argument of the wrong type; answered with error -10004 \"Argument 1 expected "
       "convertible to double found qorcore::UTF8String\""},
      {R"({"id":3,"method":"ep.plain.echo","params":[1,2]})",
       "called ep.plain.echo with 2 parameters, where it takes 1; answered with error -10003 \"Expected 1 parameters, "
       "got 2 , for: ep.plain.echo\""},
      {R"({"id":4,"method":"ep.plain.boom","params":[]})",
       "called ep.plain.boom, whose handler threw an exception ('boom'); answered with error -10000 \"Got "
       "std::exception 'boom'\""},
      {R"({"method":"ep.plain.none","params":[1]})",
       "sent the notification ep.plain.none, which is not a method here; a notification, so nothing is answered"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sent);
    reports.Clear();
    EXPECT_EQ(0, transport->Deliver(session, MakeBuffer(c.sent, true, 0)));
    const auto lines = reports.Texts();
    ASSERT_EQ(1u, lines.size());
    const std::string& line = lines[0];
    const std::string start = "RPCServer Plain: session 12 (fake 12) " + c.said;
    EXPECT_EQ(start, line.substr(0, start.size()));
    std::string sent = c.sent;
    for (std::size_t at; (at = sent.find('\n')) != std::string::npos;) sent.replace(at, 1, "\\n");
    const std::string end = ". It sent: " + sent + "\r\n";
    ASSERT_GE(line.size(), end.size());
    EXPECT_EQ(end, line.substr(line.size() - end.size()));
  }
}

// Typed handlers that answer their one argument as they read it.
template <class T>
std::shared_ptr<qormarshal::MessageHandlerBase> EchoOf() {
  return std::make_shared<qormarshal::FunctionRequestHandler<void(Responder&, T)>>([](Responder& r, T value) {
    r.SendGeneralResult(qorcore::serialization::MakeJSONValue(qorcore::serialization::JSONConvert<T>::ToJSON(value)));
  });
}

// QorMarshalStrictConversions, read when a server is created: by default the lenient readings
// stay; under it they are answered -10004 like any other mismatch, and what converts exactly is
// read as before.
TEST(StrictConversions, TheLenientReadingsAreMismatchesOnlyUnderTheSetting) {
  const ScopedHandler handlers[] = {
      {"ep.conv.int", EchoOf<int>()},
      {"ep.conv.uint", EchoOf<unsigned int>()},
      {"ep.conv.ll", EchoOf<long long>()},
      {"ep.conv.ull", EchoOf<unsigned long long>()},
      {"ep.conv.text", EchoOf<qorcore::UTF8String>()},
      {"ep.conv.string", EchoOf<std::string>()},
      {"ep.conv.wide", EchoOf<qorcore::UTF16String>()},
      {"ep.conv.bool", EchoOf<bool>()},
      {"ep.conv.double", EchoOf<double>()},
      {"ep.conv.float", EchoOf<float>()},
  };
  qorcore::debug::DebugDatabase::Instance().SetEntry("QorMarshalStrictConversions", "1");
  auto strictTransport = std::make_shared<qortest::FakeServer>();
  RPCServer strict(strictTransport, u"Strict");
  qorcore::debug::DebugDatabase::Instance().ClearEntry("QorMarshalStrictConversions");
  auto lenientTransport = std::make_shared<qortest::FakeServer>();
  RPCServer lenient(lenientTransport, u"Lenient");
  qortest::AssertCapture asserts;

  constexpr const char* kMismatch = "-10004";
  struct Case {
    const char* method;
    const char* given;
    const char* lenient;  // the result's text, or kMismatch
    const char* strict;
  };
  const Case kCases[] = {
      {"ep.conv.int", "4294967301", "5", kMismatch},
      {"ep.conv.int", "-2147483649", "2147483647", kMismatch},
      {"ep.conv.int", "2147483647", "2147483647", "2147483647"},
      {"ep.conv.int", "-2147483648", "-2147483648", "-2147483648"},
      {"ep.conv.int", "1.5", kMismatch, kMismatch},
      {"ep.conv.uint", "-1", "4294967295", kMismatch},
      {"ep.conv.uint", "4294967295", "4294967295", "4294967295"},
      {"ep.conv.ll", "18446744073709551615", "-1", kMismatch},
      {"ep.conv.ll", "-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
      {"ep.conv.ull", "-1", "18446744073709551615", kMismatch},
      {"ep.conv.ull", "18446744073709551615", "18446744073709551615", "18446744073709551615"},
      {"ep.conv.text", "5", R"("")", kMismatch},
      {"ep.conv.text", R"("x")", R"("x")", R"("x")"},
      {"ep.conv.string", "null", R"("")", kMismatch},
      {"ep.conv.wide", "[true]", R"("")", kMismatch},
      {"ep.conv.wide", R"("é")", "\"\xc3\xa9\"", "\"\xc3\xa9\""},
      {"ep.conv.bool", R"("true")", "true", kMismatch},
      {"ep.conv.bool", "false", "false", "false"},
      {"ep.conv.bool", "1", kMismatch, kMismatch},
      {"ep.conv.double", "9007199254740993", "9007199254740992.0", "9007199254740992.0"},
      {"ep.conv.double", "1.5", "1.5", "1.5"},
      {"ep.conv.float", "1e300", "null", kMismatch},  // beyond float: infinity, written as null
      {"ep.conv.float", "0.5", "0.5", "0.5"},
  };
  for (const Case& c : kCases) {
    for (const bool underStrict : {false, true}) {
      const std::string call = std::string(R"({"id":3,"method":")") + c.method + R"(","params":[)" + c.given + "]}";
      SCOPED_TRACE(call + (underStrict ? " strict" : " lenient"));
      auto session = std::make_shared<qortest::FakeSession>(31);
      EXPECT_EQ(0, (underStrict ? strictTransport : lenientTransport)->Deliver(session, MakeBuffer(call, true, 0)));
      ASSERT_EQ(1u, session->Sent().size());
      const auto reply = qortest::ParseSent(session->Sent()[0]);
      const std::string expected = underStrict ? c.strict : c.lenient;
      if (expected == kMismatch) {
        const auto error = qorcore::serialization::GetVariantInObject(reply, "error");
        ASSERT_TRUE(error);
        EXPECT_EQ(-10004, qortest::IntAt(error, "code"));
        const auto message = qorcore::serialization::ExtractPropertyFromObject<qorcore::UTF8String>(error, "message");
        EXPECT_EQ(0u, std::string(message.c_str()).find("Argument 1 expected convertible to ")) << message.c_str();
      } else {
        const auto result = qorcore::serialization::GetVariantInObject(reply, "result");
        ASSERT_TRUE(result);
        EXPECT_EQ(expected, std::string(qorcore::serialization::GetJSONUTF8String(result, false).c_str()));
      }
    }
  }
  // A notification under it: the handler is not called, nothing is answered.
  std::vector<std::string> noted;
  ScopedHandler note("ep.conv.note", std::make_shared<qormarshal::FunctionNotificationHandler<void(std::string)>>(
                                         [&](std::string text) { noted.push_back(text); }));
  auto session = std::make_shared<qortest::FakeSession>(32);
  const std::string notification = R"({"method":"ep.conv.note","params":[5]})";
  EXPECT_EQ(0, lenientTransport->Deliver(session, MakeBuffer(notification, true, 0)));
  EXPECT_EQ(0, strictTransport->Deliver(session, MakeBuffer(notification, true, 0)));
  EXPECT_EQ(std::vector<std::string>{""}, noted);
  EXPECT_TRUE(session->Sent().empty());
}

TEST_F(ServerReceiveTest, EmptyOrMissingBufferIsRejectedWithoutDispatch) {
  qortest::TraceRecorder traces("qormarshal", 0);
  EXPECT_EQ(4, mTransport->Deliver(mSession, std::make_shared<std::vector<std::uint8_t>>()));
  EXPECT_EQ(4, mTransport->Deliver(mSession, qorcore::ByteBuffer()));
  EXPECT_TRUE(mSession->Sent().empty());
  EXPECT_TRUE(mAsserts.Records().empty());
  EXPECT_TRUE(traces.Texts("JSON error").empty());
}

TEST_F(ServerReceiveTest, CallsThatCannotBeDispatchedEndInOneFailedCallReport) {
  struct Row {
    const char* text;
    const char* method;
  };
  const Row rows[] = {
      {R"({"method":"ep.unit.none","params":[]})", "ep.unit.none"},        // unknown notification
      {R"({"id":1,"method":"ep.unit.echo","params":5})", "ep.unit.echo"},  // params not an array
      {R"({"id":"one","method":"ep.unit.echo","params":[1]})", "ep.unit.echo"},  // id not an integer
      {R"({"xid":[],"method":"ep.unit.echo","params":[1]})", "ep.unit.echo"},    // xid not an integer
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    mAsserts.Clear();
    mSession->ClearSent();
    EXPECT_EQ(0, mTransport->Deliver(mSession, MakeBuffer(row.text, true, 0)));
    EXPECT_TRUE(mSession->Sent().empty());
    ASSERT_EQ(1u, mAsserts.Count(kOnRequest, "success"));
    for (const auto& r : mAsserts.Records()) {
      if (r.function != kOnRequest) continue;
      EXPECT_EQ("qormarshal/src/RPCServer", r.file);
      EXPECT_EQ(std::string("Failed call, server: Unit, method: ") + row.method, r.message);
    }
  }
  // The unknown notification raises that report and nothing else.
  mAsserts.Clear();
  mTransport->Deliver(mSession, MakeBuffer(rows[0].text, true, 0));
  EXPECT_EQ(1u, mAsserts.Records().size());
}

TEST_F(ServerReceiveTest, SessionStartListenerDecides) {
  struct Row {
    const char* name;
    qormarshal::SessionStartListener listener;
    int expected;
  };
  const Row rows[] = {
      {"no listener", {}, 0},
      {"accepts", [](const auto&) { return true; }, 0},
      {"refuses", [](const auto&) { return false; }, 3},
      {"throws", [](const auto&) -> bool { throw std::runtime_error("no"); }, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    mServer->SetSessionStartListener(row.listener);
    EXPECT_EQ(row.expected, mTransport->Start(mSession));
  }
  EXPECT_TRUE(mAsserts.Records().empty());
}

TEST_F(ServerReceiveTest, OnePusherPerSessionUntilItCloses) {
  std::vector<Pusher*> seen;
  ScopedHandler ex("ep.unit.ex", LambdaHandler::RequestEx(0, [&](const std::shared_ptr<Pusher>& p, std::int64_t xid,
                                                                  const Params&) {
                     seen.push_back(p.get());
                     p->SendResponseExGeneral(xid, qortest::Int(1));
                   }));
  // A listener may push on the new session before accepting it; that Pusher serves it afterwards.
  mServer->SetSessionStartListener([&](const std::shared_ptr<qortransport::Session>& s) {
    return mServer->GetPusher(s)->SendPushNotification(qortest::Call("ep.hello"));
  });
  EXPECT_EQ(0, mTransport->Start(mSession));
  ASSERT_EQ(1u, mSession->Sent().size());
  EXPECT_TRUE(qorcore::serialization::ObjectHasProperty(qortest::ParseSent(mSession->Sent()[0]), "push"));

  std::shared_ptr<Pusher> first = mServer->GetPusher(mSession);
  EXPECT_EQ(0, mTransport->Deliver(mSession, MakeBuffer(R"({"xid":3,"method":"ep.unit.ex","params":[]})", true, 0)));
  EXPECT_EQ(0, mTransport->Deliver(mSession, MakeBuffer(R"({"xid":4,"method":"ep.unit.ex","params":[]})", true, 0)));
  EXPECT_EQ((std::vector<Pusher*>{first.get(), first.get()}), seen);

  auto other = std::make_shared<qortest::FakeSession>(12);
  EXPECT_NE(first.get(), mServer->GetPusher(other).get());

  EXPECT_EQ(0, mTransport->Close(mSession));
  EXPECT_NE(first.get(), mServer->GetPusher(mSession).get());
  EXPECT_TRUE(first->SendPushNotification(qortest::Call("ep.later")));  // the copy stays usable
}

// PushToAll and the closed listener see exactly the sessions the server accepted: refused ones
// are in neither, and a session leaves both when it closes.
TEST_F(ServerReceiveTest, PushToAllAndTheClosedListenerFollowAcceptedSessions) {
  std::vector<std::uint64_t> closed;
  mServer->SetSessionClosedListener([&](const std::shared_ptr<qortransport::Session>& s) {
    closed.push_back(s->GetSessionID());
  });
  mServer->SetSessionStartListener([](const std::shared_ptr<qortransport::Session>& s) { return s->GetSessionID() != 13; });
  auto second = std::make_shared<qortest::FakeSession>(12);
  auto refused = std::make_shared<qortest::FakeSession>(13);
  EXPECT_EQ(0, mTransport->Start(second));
  EXPECT_EQ(0, mTransport->Start(mSession));
  EXPECT_EQ(3, mTransport->Start(refused));
  const auto sessions = mServer->GetSessions();
  ASSERT_EQ(2u, sessions.size());
  EXPECT_EQ(11u, sessions[0]->GetSessionID());
  EXPECT_EQ(12u, sessions[1]->GetSessionID());

  qorcore::serialization::JSONValue news = qortest::Call("ep.news", {qortest::Int(1)});
  EXPECT_EQ(2u, mServer->PushToAll(news));
  EXPECT_TRUE(qorcore::serialization::ObjectHasProperty(news, "push"));  // marked as one Pusher would
  ASSERT_EQ(1u, mSession->Sent().size());
  ASSERT_EQ(1u, second->Sent().size());
  EXPECT_EQ(mSession->Sent()[0], second->Sent()[0]);
  EXPECT_EQ(std::string(R"({"method":"ep.news","params":[1],"push":true})") + '\0', mSession->Sent()[0]);
  EXPECT_TRUE(refused->Sent().empty());

  EXPECT_EQ(0, mTransport->Close(refused));
  EXPECT_EQ(0, mTransport->Close(second));
  EXPECT_EQ((std::vector<std::uint64_t>{12}), closed);
  EXPECT_EQ(1u, mServer->PushToAll(qortest::Call("ep.news", {qortest::Int(2)})));
  EXPECT_EQ(1u, second->Sent().size());
  EXPECT_TRUE(mAsserts.Records().empty());

  // A session whose send fails is not counted; an empty pointer is reported and sends nothing.
  mSession->SetRefuseSends(true);
  EXPECT_EQ(0u, mServer->PushToAll(qortest::Call("ep.news", {qortest::Int(3)})));
  EXPECT_EQ(0u, mServer->PushToAll(nullptr));
  EXPECT_FALSE(mAsserts.Records().empty());
}

TEST_F(ServerReceiveTest, DeadWhileACallbackRunsThenGone) {
  const auto callbacks = mTransport->Snapshot();  // as a transport that raced with the destruction
  int startResult = -1, messageResult = -1;
  ScopedHandler killer("ep.unit.kill", LambdaHandler::Request(0, [&](Responder& r, const Params&) {
                         r.SendSimpleOK();
                         mServer.reset();  // the running callback keeps the inner object alive, dead
                         startResult = callbacks.started[0](mSession);
                         messageResult =
                             callbacks.message[0](mSession, MakeBuffer(R"({"id":9,"method":"ep.unit.echo","params":[1]})",
                                                                       true, 0));
                       }));
  EXPECT_EQ(0, mTransport->Deliver(mSession, MakeBuffer(R"({"id":8,"method":"ep.unit.kill","params":[]})", true, 0)));
  EXPECT_EQ(3, startResult);
  EXPECT_EQ(0, messageResult);
  EXPECT_EQ(1u, mAsserts.Count(kOnRequest, "success"));
  EXPECT_EQ(1u, mSession->Sent().size());  // only the kill's own reply; the dead server dispatched nothing

  // Gone: every callback that still arrives returns 1 and touches nothing.
  EXPECT_EQ(1, callbacks.started[0](mSession));
  EXPECT_EQ(1, callbacks.closed[0](mSession));
  EXPECT_EQ(1, callbacks.message[0](mSession, MakeBuffer("{}", true, 0)));
}

// Once the start listener is no longer asked, a session the transport starts meanwhile must not be
// served: a listener that authorises peers would otherwise be bypassed during destruction.
TEST_F(ServerReceiveTest, NoCallIsServedAfterTheStartListenerIsGone) {
  mServer->SetSessionStartListener([](const auto&) { return false; });
  auto unchecked = std::make_shared<qortest::FakeSession>(12);
  int result = -1;
  mTransport->OnUnregister([&](const std::string& kind) {
    if (kind == "started")
      result = mTransport->Deliver(unchecked, MakeBuffer(R"({"id":5,"method":"ep.unit.echo","params":[1]})", true, 0));
  });
  mServer.reset();
  EXPECT_EQ(0, result);
  EXPECT_TRUE(unchecked->Sent().empty());
  EXPECT_EQ(1u, mAsserts.Count(kOnRequest, "success"));
}

TEST_F(ServerReceiveTest, DestructionUnregistersInRegistrationOrder) {
  EXPECT_EQ(3u, mTransport->CallbackCount());
  mServer.reset();
  EXPECT_EQ(0u, mTransport->CallbackCount());
  EXPECT_EQ((std::vector<std::string>{"started", "closed", "message"}), mTransport->Unregistered());
}

TEST(ServerWithoutTransport, IsInertButHandsOutPushers) {
  RPCServer a(nullptr, u"Empty");
  RPCServer b(nullptr, u"Other");
  EXPECT_EQ(u"Empty", a.GetName());
  EXPECT_NE(a.GetID(), b.GetID());
  auto session = std::make_shared<qortest::FakeSession>(5);
  auto pusher = a.GetPusher(session);
  ASSERT_TRUE(pusher);
  EXPECT_EQ(pusher.get(), a.GetPusher(session).get());
  a.SetSessionStartListener([](const auto&) { return false; });  // harmless: nothing ever starts
  a.SetSessionClosedListener([](const auto&) {});
  EXPECT_TRUE(a.GetSessions().empty());
  EXPECT_EQ(0u, a.PushToAll(qortest::Call("ep.news")));
}


// A server whose limit of unanswered requests per session is 3, read when it is created.
class UnansweredLimitTest : public ::testing::Test {
 protected:
  UnansweredLimitTest() {
    qorcore::debug::DebugDatabase::Instance().SetEntry("QorMarshalMaxUnansweredRequests", "3");
    mServer = std::make_unique<RPCServer>(mTransport, u"Limited");
    qorcore::debug::DebugDatabase::Instance().ClearEntry("QorMarshalMaxUnansweredRequests");
  }
  void Request(const std::shared_ptr<qortest::FakeSession>& session, const char* method, int id) {
    EXPECT_EQ(0, mTransport->Deliver(session, MakeBuffer(qortest::WithId(R"({"id":ID,"method":")", id) + method +
                                                             R"(","params":[]})",
                                                         true, 0)));
  }

  qortest::AssertCapture mAsserts;  // the unanswered Responders are reported as they go
  std::shared_ptr<qortest::FakeServer> mTransport = std::make_shared<qortest::FakeServer>();
  std::unique_ptr<RPCServer> mServer;
  std::vector<Responder> mKept;
  ScopedHandler mKeep{"ep.unit.keep", LambdaHandler::Request(0, [this](Responder& r, const Params&) {
                        mKept.push_back(r);
                      })};
  ScopedHandler mIgnore{"ep.unit.ignore", LambdaHandler::Request(0, [](Responder&, const Params&) {})};
  ScopedHandler mStream{"ep.unit.stream", LambdaHandler::RequestEx(0, [](const std::shared_ptr<Pusher>&, std::int64_t,
                                                                          const Params&) {})};
};

TEST_F(UnansweredLimitTest, ReadingPausesAtTheLimitAndResumesBelowIt) {
  auto session = std::make_shared<qortest::FakeSession>(41);
  auto other = std::make_shared<qortest::FakeSession>(42);
  qortest::TraceRecorder traces("qormarshal", 0);
  // Answered at once, dropped unanswered, extended and notifications: none of them stays counted.
  Request(session, "ep.unit.echo", 1);  // unknown here: answered -10002
  Request(session, "ep.unit.ignore", 2);
  EXPECT_EQ(0, mTransport->Deliver(session, MakeBuffer(R"({"xid":3,"method":"ep.unit.stream","params":[]})", true, 0)));
  Request(session, "ep.unit.keep", 4);
  Request(session, "ep.unit.keep", 5);
  Request(other, "ep.unit.keep", 6);  // counted for its own session
  EXPECT_TRUE(session->PauseCalls().empty());
  Request(session, "ep.unit.keep", 7);
  EXPECT_EQ(std::vector<bool>{true}, session->PauseCalls());
  EXPECT_TRUE(other->PauseCalls().empty());
  EXPECT_EQ(1u, traces.Texts("RPCServer Limited: session 41 has 3 unanswered requests").size());

  mKept[0].SendSimpleOK();  // below the limit again
  EXPECT_EQ((std::vector<bool>{true, false}), session->PauseCalls());
  Request(session, "ep.unit.keep", 8);  // at the limit again
  EXPECT_EQ((std::vector<bool>{true, false, true}), session->PauseCalls());
  EXPECT_EQ(1u, traces.Texts("RPCServer Limited").size());  // one line for the episode

  // A copy going unanswered releases its request as an answer does; a second copy keeps it.
  Responder copy = mKept[3];
  mKept.erase(mKept.begin() + 3);
  EXPECT_EQ(3u, session->PauseCalls().size());
  mKept[1].SendError(5, "no");
  EXPECT_EQ((std::vector<bool>{true, false, true, false}), session->PauseCalls());
  copy = mKept[0];  // request 7 loses its last copy, unanswered: no longer counted
  Request(session, "ep.unit.keep", 9);
  EXPECT_EQ(4u, session->PauseCalls().size());
  Request(session, "ep.unit.keep", 10);
  EXPECT_EQ((std::vector<bool>{true, false, true, false, true}), session->PauseCalls());
  mKept.clear();
}

}  // namespace
