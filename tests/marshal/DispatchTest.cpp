/*
 * Feeds JSON calls to the three dispatch functions and checks four things for each: the returned
 * bool, how often a handler function ran, which assertions were reported and what was sent on the
 * session. The fixture registers the DT handlers, Dispatch parses a text and picks the entry
 * point, and Check runs one table row and compares the outcome. The tables cover requests,
 * notifications and extended requests, and a separate one covers messages whose keys cannot be
 * read. The remaining tests deal with lifetime and threads: a handler that removes itself, a late
 * answer, concurrent calls, and strings taken from a message lent by its owner.
 */
#include "DispatchMessage.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "qorcore/serialization/JSON.h"
#include "qormarshal/FunctionHandlers.h"
#include "qormarshal/MessageRegistrar.h"
#include "qormarshal/Pusher.h"
#include "qormarshal/Responder.h"
#include "support/AssertCapture.h"
#include "support/FakeSession.h"
#include "support/SentMessages.h"

namespace {

using qorcore::serialization::GetVariantInObject;
using qorcore::serialization::JSONValue;
using qorcore::serialization::MakeJSONValue;
using qormarshal::MessageRegistrar;
using qormarshal::Pusher;
using qormarshal::Responder;
using qortest::BufferOf;
using qortest::IntAt;
using qortest::ParseSent;
using qortest::StringAt;
namespace json = qorcore::serialization;

// Compared for equality with the file of a report, so reports are expected to carry this form,
// without an extension.
constexpr const char* kDispatchSource = "qormarshal/src/DispatchMessage";
constexpr const char* kRequestFn = "qormarshal::DispatchRequest";
constexpr const char* kNotificationFn = "qormarshal::DispatchNotification";
constexpr const char* kRequestExFn = "qormarshal::DispatchRequestEx";
// Reports from this function come from reading the message's keys, before any handler is looked
// up. Check does not compare their file.
constexpr const char* kExtractFn = "qorcore::serialization::ExtractPropertyFromObject";

// Counts entries into handler functions. It is atomic because ConcurrentDispatchesShareOneHandler
// runs DT.Add on several threads, and it is reset before each table case.
std::atomic<int> gCalls{0};

// Chooses the dispatch function, and in Check also the key under which the reply must carry its
// number.
enum class Call { kRequest, kNotification, kRequestEx };

// One expected report, compared by position, so the order of reports matters as well as their
// number.
struct ExpectedAssert {
  std::string function;
  std::string condition;
  std::string message;
  bool prefixOnly = false;  // the message continues with a pointer value
};

struct ExpectedReply {
  // The default is no reply, which is why an empty initialiser is enough for NoReply.
  enum Kind { kNone, kError, kResult } kind = kNone;
  int code = 0;
  std::string message;  // error message, or the result's JSON text
};

ExpectedReply NoReply() { return {}; }
ExpectedReply Error(int code, std::string message) { return {ExpectedReply::kError, code, std::move(message)}; }
// The text is parsed and compared as a JSON value, not character by character.
ExpectedReply Result(std::string json) { return {ExpectedReply::kResult, 0, std::move(json)}; }

struct Row {
  const char* what;
  Call call;
  std::string text;
  // What the dispatch function returns. True does not imply an answer: a request sent to an
  // extended-request handler returns true although nothing runs and nothing is sent.
  bool result;
  int calls;  // handler function calls
  ExpectedReply reply;
  std::vector<ExpectedAssert> asserts;
};

// The wording of this exception is up to the standard library, so the expected text is taken from
// the library itself.
std::string BadAnyCastText() { return std::bad_any_cast().what(); }

class DispatchTest : public ::testing::Test {
 protected:
  // Each handler stands for one outcome: success, an answer followed by an exception, a
  // std::exception, or a thrown int. Those with a body count their call first, so a row can tell a
  // failure inside the function from one before it.
  void SetUp() override {
    using qormarshal::RegisterNotificationHandler;
    using qormarshal::RegisterRequestExHandler;
    using qormarshal::RegisterRequestHandler;
    RegisterRequestHandler("DT.Add", [](Responder& r, int a, int b) {
      ++gCalls;
      // Widening the first operand makes the addition itself run in long long, so two large int
      // values cannot overflow.
      r.SendGeneralResult(MakeJSONValue(static_cast<long long>(a) + b));
    });
    RegisterNotificationHandler("DT.Note", [](int) { ++gCalls; });
    RegisterRequestExHandler("DT.Stream", [](std::shared_ptr<Pusher> p, std::int64_t xid, int v) {
      ++gCalls;
      // An extended request is answered through the Pusher with the xid it was given, not through
      // a Responder.
      p->SendResponseExGeneral(xid, MakeJSONValue(static_cast<long long>(v)));
    });
    RegisterRequestHandler("DT.ThrowStd", [](Responder&) {
      ++gCalls;
      throw std::runtime_error("X");
    });
    RegisterRequestHandler("DT.AnswerThenThrow", [](Responder& r) {
      ++gCalls;
      // The answer goes out before the exception, so the dispatch must not add an error reply: the
      // row expects one message with the result {}.
      r.SendSimpleOK();
      throw std::runtime_error("late");
    });
    RegisterRequestHandler("DT.ThrowUnknown", [](Responder&) {
      ++gCalls;
      // An int is not derived from std::exception, so only a catch-all handler can stop it.
      throw 42;
    });
    RegisterRequestHandler("DT.ThrowCast", [](Responder&) {
      ++gCalls;
      // Thrown by the function and not by argument conversion. The reply differs accordingly:
      // -10000 here, against -10004 for an argument that does not convert.
      throw std::bad_any_cast();
    });
    // Calling an empty boost::function throws an exception derived from std::runtime_error, so the
    // failure appears at dispatch, not here, and the call counter stays at 0.
    RegisterRequestHandler("DT.Empty", boost::function<void(Responder&)>());
    RegisterNotificationHandler("DT.NoteThrow", [] {
      ++gCalls;
      throw std::runtime_error("n");
    });
    RegisterNotificationHandler("DT.NoteThrowUnknown", [] {
      ++gCalls;
      throw 1;
    });
    RegisterRequestExHandler("DT.StreamThrow", [](std::shared_ptr<Pusher>, std::int64_t) {
      ++gCalls;
      throw std::runtime_error("s");
    });
    RegisterRequestExHandler("DT.StreamAnswerThenThrow", [](std::shared_ptr<Pusher> p, std::int64_t xid) {
      ++gCalls;
      // As with DT.AnswerThenThrow, the answer that was already sent must remain the only message.
      p->SendResponseExGeneral(xid, MakeJSONValue(true));
      throw std::runtime_error("late");
    });
    RegisterRequestExHandler("DT.StreamThrowUnknown", [](std::shared_ptr<Pusher>, std::int64_t) {
      ++gCalls;
      throw 7;
    });
  }
  // The registry outlives the fixture, so every name registered in SetUp must also be listed here.
  // Tests that register further names remove them themselves.
  void TearDown() override {
    for (const char* name : {"DT.Add", "DT.Note", "DT.Stream", "DT.ThrowStd", "DT.AnswerThenThrow", "DT.ThrowUnknown",
                             "DT.ThrowCast", "DT.Empty", "DT.NoteThrow", "DT.NoteThrowUnknown", "DT.StreamThrow",
                             "DT.StreamAnswerThenThrow", "DT.StreamThrowUnknown"}) {
      MessageRegistrar::Instance()->UnRegister(name);
    }
  }

  // Passes both the raw text and the tree parsed from it. The tree drives the call, and the text
  // is what an error reply to a request quotes as originalRequest.
  bool Dispatch(Call call, const std::string& text) {
    const auto buffer = BufferOf(text);
    const JSONValue message = json::JSONParse(text.c_str());
    switch (call) {
      case Call::kRequest:
        return qormarshal::DispatchRequest(mSession, u"Srv", 42, buffer, message);
      case Call::kNotification:
        return qormarshal::DispatchNotification(mSession, u"Srv", 42, buffer, message);
      case Call::kRequestEx:
        return qormarshal::DispatchRequestEx(mSession, mPusher, u"Srv", 42, buffer, message);
    }
    // The switch returns for every enumerator; this line only gives the function a value on the
    // remaining path.
    return false;
  }

  // Runs one row from a clean state. The ASSERT macros return from this function only, so the rows
  // after a failed one are still run.
  void Check(const Row& row) {
    SCOPED_TRACE(row.what);
    mSession->ClearSent();
    gCalls = 0;
    // Must exist before the dispatch, so that the reports made during the call are collected.
    qortest::AssertCapture asserts;
    EXPECT_EQ(row.result, Dispatch(row.call, row.text));
    EXPECT_EQ(row.calls, gCalls.load());

    const auto records = asserts.Records();
    // Guards the loop below, which indexes both lists with the same counter.
    ASSERT_EQ(row.asserts.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& want = row.asserts[i];
      const auto& got = records[i];
      EXPECT_EQ(want.function, got.function);
      EXPECT_EQ(want.condition, got.condition);
      if (want.prefixOnly) {
        // A match at position 0 means the message begins with the expected text; the pointer value
        // after it changes from run to run.
        EXPECT_EQ(0u, got.message.rfind(want.message, 0)) << got.message;
      } else {
        EXPECT_EQ(want.message, got.message);
      }
      // Reports from the key reader or from the Responder's destructor come from elsewhere, so
      // only the dispatch functions are held to this file name.
      if (got.function.rfind("qormarshal::Dispatch", 0) == 0) {
        EXPECT_EQ(kDispatchSource, got.file);
      }
    }

    const auto sent = mSession->Sent();
    if (row.reply.kind == ExpectedReply::kNone) {
      // The streamed part is evaluated only on failure, when the list has at least one element, so
      // front() is valid.
      EXPECT_TRUE(sent.empty()) << sent.front();
      return;
    }
    ASSERT_EQ(1u, sent.size());
    const JSONValue reply = ParseSent(sent[0]);
    const bool extended = row.call == Call::kRequestEx;
    // The tables use id 7 for requests and xid 9 for extended requests. A reply must carry the
    // matching key and, by the next check, not the other one.
    EXPECT_EQ(extended ? 9 : 7, IntAt(reply, extended ? "xid" : "id"));
    EXPECT_FALSE(json::ObjectHasProperty(reply, extended ? "id" : "xid"));
    if (row.reply.kind == ExpectedReply::kResult) {
      EXPECT_FALSE(json::ObjectHasProperty(reply, "error"));
      EXPECT_TRUE(json::JSONEqual(json::JSONParse(row.reply.message.c_str()), GetVariantInObject(reply, "result")))
          << sent[0];
      return;
    }
    EXPECT_FALSE(json::ObjectHasProperty(reply, "result"));
    const JSONValue error = GetVariantInObject(reply, "error");
    // Stops here if there is no error object, as the checks below read its members.
    ASSERT_TRUE(error) << sent[0];
    EXPECT_EQ(row.reply.code, IntAt(error, "code"));
    EXPECT_EQ(row.reply.message, StringAt(error, "message"));
    // Requests carry the received text, NUL included; extended responses never do.
    if (extended) {
      EXPECT_FALSE(json::ObjectHasProperty(error, "originalRequest"));
    } else {
      // The NUL is added as a one-character string because appending the literal "\0" would add
      // nothing.
      EXPECT_EQ(row.text + std::string(1, '\0'), StringAt(error, "originalRequest"));
    }
  }

  std::shared_ptr<qortest::FakeSession> mSession = std::make_shared<qortest::FakeSession>(5);
  // Built on the same session, so whatever an extended handler pushes shows up in mSession->Sent()
  // too. The name and the 42 match those used in Dispatch.
  std::shared_ptr<Pusher> mPusher = std::make_shared<Pusher>(mSession, u"Srv", 42);
};

// Ends without a space because request reports append the method name directly. The notification
// and extended tables spell out their own text, which has a space after the colon.
const char* kCastCheck =
    "Caught a boost any_cast exception. Please check if the server's marshalling code matches the client, for:";
// A pointer value follows in the real message, so the row using this text sets prefixOnly.
const char* kUnanswered = "Responder being deleted without sending a response for message: ";
// The condition is compared as text, so it has to match the reported expression character for
// character.
const char* kUnansweredCondition = "mResponse.use_count() > 1 || DidSendResponse() || mCancelled";

// What the sending peer receives, situation by situation, for a request.
TEST_F(DispatchTest, RequestOutcomes) {
  // Each failure has its code: -10002 for an unknown name or a notification handler, -10003 for a
  // wrong count, -10004 for an argument that does not convert, -10000 for an exception out of the
  // call. Arguments are counted from 1, so params [1,"x"] names argument 2. A missing method is
  // reported but does not stop the dispatch, which then finds no handler for the empty name.
  const Row rows[] = {
      {"success", Call::kRequest, R"({"id":7,"method":"DT.Add","params":[1,2]})", true, 1, Result("3"), {}},
      {"keys that only resemble the call's keys are ignored", Call::kRequest,
       R"({"i":1,"ids":2,"id":7,"meth":"x","method":"DT.Add","methods":"y","param":[],"params":[1,2],"paramsX":5,)"
       R"("z":0})",
       true, 1, Result("3"), {}},
      {"no handler", Call::kRequest, R"({"id":7,"method":"DT.Missing","params":[]})", false, 0,
       Error(-10002, "Unknown request"), {}},
      {"other case is another name", Call::kRequest, R"({"id":7,"method":"dt.add","params":[1,2]})", false, 0,
       Error(-10002, "Unknown request"), {}},
      {"missing method reads as the empty name", Call::kRequest, R"({"id":7,"params":[]})", false, 0,
       Error(-10002, "Unknown request"), {{kExtractFn, "v.get()", "Unable to find key: method"}}},
      {"notification handler", Call::kRequest, R"({"id":7,"method":"DT.Note","params":[1]})", false, 0,
       Error(-10002, "Handler exists but does not provide a response."),
       {{kRequestFn, "!handler || !handler->IsNotification()",
         "remote peer called local method as a Request, when the method is actually a Notification: DT.Note"}}},
      {"too few parameters", Call::kRequest, R"({"id":7,"method":"DT.Add","params":[1]})", false, 0,
       Error(-10003, "Expected 2 parameters, got 1 , for: DT.Add"),
       {{kRequestFn, "false", "Expected 2 parameters, got 1 , for: DT.Add"}}},
      {"too many parameters", Call::kRequest, R"({"id":7,"method":"DT.Add","params":[1,2,3]})", false, 0,
       Error(-10003, "Expected 2 parameters, got 3 , for: DT.Add"),
       {{kRequestFn, "false", "Expected 2 parameters, got 3 , for: DT.Add"}}},
      {"argument not convertible", Call::kRequest, R"({"id":7,"method":"DT.Add","params":[1,"x"]})", false, 0,
       Error(-10004, "Argument 2 expected convertible to int found qorcore::UTF8String"),
       {{kRequestFn, "false", std::string(kCastCheck) + "DT.Add"}}},
      {"std::exception before answering", Call::kRequest, R"({"id":7,"method":"DT.ThrowStd","params":[]})", false, 1,
       Error(-10000, "Got std::exception 'X'"), {{kRequestFn, "false", "Caught a std::exception, for:DT.ThrowStd"}}},
      {"bad_any_cast from the function", Call::kRequest, R"({"id":7,"method":"DT.ThrowCast","params":[]})", false, 1,
       Error(-10000, "Got std::bad_any_cast exception '" + BadAnyCastText() + "'"),
       {{kRequestFn, "false", std::string(kCastCheck) + "DT.ThrowCast"}}},
      {"unknown exception", Call::kRequest, R"({"id":7,"method":"DT.ThrowUnknown","params":[]})", false, 1,
       Error(-10000, "Got unknown exception"), {{kRequestFn, "false", ""}}},
      {"exception after answering: one reply", Call::kRequest, R"({"id":7,"method":"DT.AnswerThenThrow","params":[]})",
       false, 1, Result("{}"), {{kRequestFn, "false", "Caught a std::exception, for:DT.AnswerThenThrow"}}},
      {"empty function", Call::kRequest, R"({"id":7,"method":"DT.Empty","params":[]})", false, 0,
       Error(-10000, "Got std::exception 'call to empty boost::function'"),
       {{kRequestFn, "false", "Caught a std::exception, for:DT.Empty"}}},
      {"extended-request handler: nothing runs, nothing answers", Call::kRequest,
       R"({"id":7,"method":"DT.Stream","params":[1]})", true, 0, NoReply(),
       {{"qormarshal::Responder::~Responder", kUnansweredCondition, kUnanswered, true}}},
  };
  for (const auto& row : rows) Check(row);
}

// A notification has no reply, so every row expects an empty session, failures included. The
// returned bool and the reports are then the only signs of what went wrong.
TEST_F(DispatchTest, NotificationOutcomes) {
  // The kind is checked before the parameters: a request handler is refused even when the count
  // fits, and so is an extended-request handler, with the same wording. An unknown name returns
  // false without any report.
  const Row rows[] = {
      {"success", Call::kNotification, R"({"method":"DT.Note","params":[1]})", true, 1, NoReply(), {}},
      {"push notification", Call::kNotification, R"({"method":"DT.Note","params":[1],"push":true})", true, 1,
       NoReply(), {}},
      {"no handler: no report here", Call::kNotification, R"({"method":"DT.Missing","params":[]})", false, 0,
       NoReply(), {}},
      {"request handler", Call::kNotification, R"({"method":"DT.Add","params":[1,2]})", false, 0, NoReply(),
       {{kNotificationFn, "!handler || handler->IsNotification()",
         "remote peer called local method as a Notification, when the method is actually a Request, for: DT.Add"}}},
      {"extended-request handler", Call::kNotification, R"({"method":"DT.Stream","params":[1]})", false, 0, NoReply(),
       {{kNotificationFn, "!handler || handler->IsNotification()",
         "remote peer called local method as a Notification, when the method is actually a Request, for: "
         "DT.Stream"}}},
      {"parameter count", Call::kNotification, R"({"method":"DT.Note","params":[1,2]})", false, 0, NoReply(),
       {{kNotificationFn, "false", "Expected 1 parameters, got 2, for: DT.Note"}}},
      {"argument not convertible", Call::kNotification, R"({"method":"DT.Note","params":[true]})", false, 0,
       NoReply(),
       {{kNotificationFn, "false",
         "Caught a boost any_cast exception. Please check if the server's marshalling code matches the client, for: "
         "DT.Note"}}},
      {"std::exception", Call::kNotification, R"({"method":"DT.NoteThrow","params":[]})", false, 1, NoReply(),
       {{kNotificationFn, "false", ""}}},
      {"unknown exception", Call::kNotification, R"({"method":"DT.NoteThrowUnknown","params":[]})", false, 1,
       NoReply(), {{kNotificationFn, "false", ""}}},
  };
  for (const auto& row : rows) Check(row);
}

// Of the failures here only an argument that does not convert is answered with an error. A wrong
// count or an exception returns false and leaves the peer without a reply.
TEST_F(DispatchTest, RequestExOutcomes) {
  // The value 2.5 is not converted to int by truncation but refused. The last row is the
  // counterpart of the final request row: a plain request handler returns true without running,
  // and here no report is made either.
  const Row rows[] = {
      {"success", Call::kRequestEx, R"({"xid":9,"method":"DT.Stream","params":[4]})", true, 1, Result("4"), {}},
      {"no handler", Call::kRequestEx, R"({"xid":9,"method":"DT.Missing","params":[]})", false, 0, NoReply(), {}},
      {"notification handler", Call::kRequestEx, R"({"xid":9,"method":"DT.Note","params":[1]})", false, 0, NoReply(),
       {{kRequestExFn, "!handler || !handler->IsNotification()",
         "remote peer called local method as a RequestEx, when the method is actually a Notification, for:DT.Note"}}},
      {"parameter count: nothing sent", Call::kRequestEx, R"({"xid":9,"method":"DT.Stream","params":[]})", false, 0,
       NoReply(), {{kRequestExFn, "false", "Expected 1 parameters, got 0, for: DT.Stream"}}},
      {"argument not convertible", Call::kRequestEx, R"({"xid":9,"method":"DT.Stream","params":[2.5]})", false, 0,
       Error(-10004, "Argument 1 expected convertible to int found double"),
       {{kRequestExFn, "false",
         "Caught a boost any_cast exception. Please check if the server's marshalling code matches the client, for: "
         "DT.Stream"}}},
      {"std::exception", Call::kRequestEx, R"({"xid":9,"method":"DT.StreamThrow","params":[]})", false, 1, NoReply(),
       {{kRequestExFn, "false", "Caught a std::exception, for: DT.StreamThrow"}}},
      {"exception after answering", Call::kRequestEx, R"({"xid":9,"method":"DT.StreamAnswerThenThrow","params":[]})",
       false, 1, Result("true"), {{kRequestExFn, "false", "Caught a std::exception, for: DT.StreamAnswerThenThrow"}}},
      {"unknown exception", Call::kRequestEx, R"({"xid":9,"method":"DT.StreamThrowUnknown","params":[]})", false, 1,
       NoReply(), {{kRequestExFn, "false", ""}}},
      {"request handler: nothing runs, nothing answers", Call::kRequestEx,
       R"({"xid":9,"method":"DT.Add","params":[1,2]})", true, 0, NoReply(), {}},
  };
  for (const auto& row : rows) Check(row);
}

// Keys that cannot be read end the dispatch with an exception before lookup, log and reply;
// the receiving endpoint catches it.
TEST_F(DispatchTest, UnreadableKeysThrowBeforeAnything) {
  // Like Row, but for calls that end in an exception. There is no expected result or reply,
  // because none of these calls returns.
  struct Case {
    const char* what;
    Call call;
    const char* text;
    bool cast;  // std::bad_any_cast, else another std::exception
    std::vector<ExpectedAssert> asserts;
  };
  // A missing "params" is reported and ends in an exception other than bad_any_cast, while one of
  // the wrong type, null included, ends in bad_any_cast. For [1,2] all three keys are reported in
  // the order id, method, params, so a missing id or method alone does not stop the reading. An id
  // of the wrong type throws without a report.
  const Case cases[] = {
      {"missing params", Call::kRequest, R"({"id":7,"method":"DT.Add"})", false,
       {{kExtractFn, "v.get()", "Unable to find key: params"}}},
      {"params not an array", Call::kRequest, R"({"id":7,"method":"DT.Add","params":{"a":1}})", true,
       {{kExtractFn, "v->type() == typeid(grammar::array)", "qorcore::serialization::grammar::object"}}},
      {"id a string", Call::kRequest, R"({"id":"7","method":"DT.Add","params":[1,2]})", true, {}},
      {"id a fraction", Call::kRequest, R"({"id":1.5,"method":"DT.Add","params":[1,2]})", true, {}},
      {"not an object", Call::kRequest, R"([1,2])", false,
       {{kExtractFn, "v.get()", "Unable to find key: id"},
        {kExtractFn, "v.get()", "Unable to find key: method"},
        {kExtractFn, "v.get()", "Unable to find key: params"}}},
      {"notification params a number", Call::kNotification, R"({"method":"DT.Note","params":5})", true,
       {{kExtractFn, "v->type() == typeid(grammar::array)", "long long"}}},
      {"notification without params", Call::kNotification, R"({"method":"DT.Note"})", false,
       {{kExtractFn, "v.get()", "Unable to find key: params"}}},
      {"xid a bool", Call::kRequestEx, R"({"xid":true,"method":"DT.Stream","params":[1]})", true, {}},
      {"extended request params null", Call::kRequestEx, R"({"xid":9,"method":"DT.Stream","params":null})", true,
       {{kExtractFn, "v->type() == typeid(grammar::array)", "qorcore::serialization::NullType"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mSession->ClearSent();
    gCalls = 0;
    qortest::AssertCapture asserts;
    bool threwCast = false;
    bool threwOther = false;
    try {
      Dispatch(c.call, c.text);
    } catch (const std::bad_any_cast&) {
      threwCast = true;
    } catch (const std::exception&) {
      threwOther = true;
    }
    EXPECT_EQ(c.cast, threwCast);
    // Together with the line above this also rejects a call that does not throw, since one of the
    // two flags must be set.
    EXPECT_EQ(!c.cast, threwOther);
    EXPECT_EQ(0, gCalls.load());
    EXPECT_TRUE(mSession->Sent().empty());
    const auto records = asserts.Records();
    // Guards the loop, which reads both lists at the same index.
    ASSERT_EQ(c.asserts.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(c.asserts[i].function, records[i].function);
      EXPECT_EQ(c.asserts[i].condition, records[i].condition);
      EXPECT_EQ(c.asserts[i].message, records[i].message);
    }
  }
}

// The dispatch keeps its own reference: a handler removed while it runs finishes its call.
TEST_F(DispatchTest, HandlerUnregisteredWhileItRunsFinishes) {
  // Its destructor raises a flag, which shows when the handler's function and its captures are
  // released.
  struct Token {
    std::atomic<bool>* destroyed = nullptr;
    ~Token() { *destroyed = true; }
  };
  std::atomic<bool> destroyed{false};
  bool aliveAfterUnregister = false;
  auto token = std::make_shared<Token>();
  // Must be set before the last reference goes away, because the destructor writes through this
  // pointer.
  token->destroyed = &destroyed;
  qormarshal::RegisterRequestHandler("DT.SelfRemoving", [token, &destroyed, &aliveAfterUnregister](Responder& r) {
    MessageRegistrar::Instance()->UnRegister("DT.SelfRemoving");
    // Read after the handler has left the registry but while its function is still running. A
    // destroyed token would mean that the captures went away under the call.
    aliveAfterUnregister = !destroyed && token.use_count() > 0;
    r.SendSimpleOK();
  });
  token.reset();  // the handler's function now holds the only reference
  qortest::AssertCapture asserts;
  EXPECT_TRUE(Dispatch(Call::kRequest, R"({"id":7,"method":"DT.SelfRemoving","params":[]})"));
  EXPECT_TRUE(aliveAfterUnregister);
  // Checked only after Dispatch has returned, since the flag must still be false during the call.
  EXPECT_TRUE(destroyed);  // released with the dispatch's reference
  EXPECT_EQ(nullptr, MessageRegistrar::Instance()->Find("DT.SelfRemoving"));
  EXPECT_EQ(1u, mSession->Sent().size());
  EXPECT_EQ(0u, asserts.Count());
}

// A copy of the Responder answers after the dispatch has returned, from another thread.
TEST_F(DispatchTest, AnswerSentLaterFromAnotherThread) {
  std::vector<std::thread> workers;
  std::promise<void> returned;
  // A shared_future can be copied, so it can be captured by value both in the registered function
  // and in the thread it starts. A plain future can only be moved.
  std::shared_future<void> dispatchReturned = returned.get_future().share();
  qormarshal::RegisterRequestHandler("DT.Later", [&workers, dispatchReturned](Responder& r, int v) {
    // The thread owns a copy of the Responder because r is only a reference, and the worker goes
    // on after the dispatch has returned.
    workers.emplace_back([copy = r, v, dispatchReturned]() mutable {
      dispatchReturned.wait();
      copy.SendGeneralResult(MakeJSONValue(static_cast<long long>(v)));
    });
  });
  qortest::AssertCapture asserts;
  EXPECT_TRUE(Dispatch(Call::kRequest, R"({"id":7,"method":"DT.Later","params":[5]})"));
  // Not a race: the worker waits for the promise, which is fulfilled on the next line, so nothing
  // can have been sent yet.
  EXPECT_TRUE(mSession->Sent().empty());
  returned.set_value();
  // The reply is sent inside the worker, so joining it makes sure that the message is there before
  // the session is read.
  for (auto& w : workers) w.join();
  MessageRegistrar::Instance()->UnRegister("DT.Later");
  const auto sent = mSession->Sent();
  ASSERT_EQ(1u, sent.size());
  const JSONValue reply = ParseSent(sent[0]);
  EXPECT_EQ(7, IntAt(reply, "id"));
  EXPECT_EQ(5, IntAt(reply, "result"));
  // No report of an unanswered message is expected although the dispatch ended without an answer.
  // The condition in kUnansweredCondition holds while a copy still shares the response.
  EXPECT_EQ(0u, asserts.Count());
}

// Several threads dispatch one handler while another registers and removes a second one.
TEST_F(DispatchTest, ConcurrentDispatchesShareOneHandler) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 300;
  std::atomic<bool> stop{false};
  // Keeps adding and removing DT.Churn, so that lookups from the other threads meet a registry
  // that is changing.
  std::thread churn([&] {
    while (!stop) {
      qormarshal::RegisterRequestHandler("DT.Churn", [](Responder& r) { r.SendSimpleOK(); });
      MessageRegistrar::Instance()->UnRegister("DT.Churn");
    }
  });
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread has its own text and buffer and parses a new tree for each call, so only the
      // session, the registry and the handlers are shared.
      const std::string text = R"({"id":7,"method":"DT.Add","params":[1,2]})";
      const auto buffer = BufferOf(text);
      for (int i = 0; i < kCalls; ++i) {
        const JSONValue message = json::JSONParse(text.c_str());
        if (qormarshal::DispatchRequest(mSession, u"Srv", 42, buffer, message)) ++succeeded;
        // The name may or may not be registered at this moment, so the returned bool is ignored.
        // Either way one reply goes out, the handler's answer or the "Unknown request" error.
        const JSONValue churnCall = json::JSONParse(R"({"id":8,"method":"DT.Churn","params":[]})");
        (void)qormarshal::DispatchRequest(mSession, u"Srv", 42, buffer, churnCall);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Set only after the dispatching threads have been joined, so the registry keeps changing for
  // the whole run.
  stop = true;
  churn.join();
  MessageRegistrar::Instance()->UnRegister("DT.Churn");
  // 4 threads with 300 calls each give 1200 successes for DT.Add, whose registration never
  // changes. With the DT.Churn calls that makes 2400 messages.
  EXPECT_EQ(kThreads * kCalls, succeeded.load());
  EXPECT_EQ(static_cast<std::size_t>(2 * kThreads * kCalls), mSession->Sent().size());  // every call answered once
}

}  // namespace

// A typed handler may take the strings of a call's params instead of copying them only from a
// message lent by its sole owner; a tree the caller still holds, or a node it holds twice, keeps
// its text, and every argument gets the whole text in each case.
TEST(DispatchStrings, MovedOnlyOutOfAMessageNobodyElseHolds) {
  // Filled once per dispatch in the order of the calls: 0 is not lent, 1 is lent with a second
  // reference, 2 has one node twice, 3 is lent by its sole owner.
  std::vector<std::pair<std::string, std::string>> seen;
  // One string is taken by value and one by const reference, so both ways of receiving a text are
  // covered.
  qormarshal::RegisterRequestHandler("DS.Texts", [&seen](Responder& r, qorcore::UTF8String a,
                                                         const qorcore::UTF8String& b) {
    seen.emplace_back(std::string(a.data(), a.size()), std::string(b.data(), b.size()));
    r.SendSimpleOK();
  });
  auto session = std::make_shared<qortest::FakeSession>(2);
  const std::string big(100000, 'q');
  const std::string text = "{\"id\":1,\"method\":\"DS.Texts\",\"params\":[\"" + big + "\",\"b\\u00e9\"]}";
  const auto buffer = BufferOf(text);
  // Reads a string back out of the message tree, to see whether a dispatch has left it in place.
  const auto param = [](const JSONValue& message, std::size_t i) {
    const auto& params = std::any_cast<const json::grammar::array&>(*GetVariantInObject(message, "params"));
    const auto& held = std::any_cast<const qorcore::UTF8String&>(*params[i]);
    return std::string(held.data(), held.size());
  };

  // Not lent, and lent while the caller keeps a second reference: the tree is read, not taken.
  const JSONValue held = json::JSONParse(text.c_str());
  EXPECT_TRUE(qormarshal::DispatchRequest(session, u"Srv", 42, buffer, held));
  {
    // Raises the reference count of the tree for the length of this block, so the message is lent
    // by someone who is not its only holder.
    const JSONValue copy = held;
    const qormarshal::OwnedMessageScope lent(held);
    EXPECT_TRUE(qormarshal::DispatchRequest(session, u"Srv", 42, buffer, held));
  }
  // If either dispatch above had moved the strings out, the tree would no longer hold the full
  // text here.
  EXPECT_EQ(big, param(held, 0));
  EXPECT_EQ("b\xc3\xa9", param(held, 1));

  // One node in both places, lent: both arguments read the same whole text.
  JSONValue twice = json::JSONParse("{\"id\":2,\"method\":\"DS.Texts\",\"params\":[\"t\",0]}");
  {
    auto& params = std::any_cast<json::grammar::array&>(*GetVariantInObject(twice, "params"));
    // Replaces the 0 by the node of "t", so both elements point to the same string. Taking it for
    // the first argument would leave nothing for the second.
    params[1] = params[0];
    const qormarshal::OwnedMessageScope lent(twice);
    EXPECT_TRUE(qormarshal::DispatchRequest(session, u"Srv", 42, buffer, twice));
  }

  // Lent by its sole owner: the handler still gets every byte.
  {
    // Declared before the scope object and therefore destroyed after it, so the message outlives
    // the time it is lent. No other reference to the tree exists.
    JSONValue owned = json::JSONParse(text.c_str());
    const qormarshal::OwnedMessageScope lent(owned);
    EXPECT_TRUE(qormarshal::DispatchRequest(session, u"Srv", 42, buffer, owned));
  }
  ASSERT_EQ(4u, seen.size());
  // These three calls used the long text; index 2 is the call with the shared node and is checked
  // separately.
  for (std::size_t i : {0u, 1u, 3u}) {
    EXPECT_EQ(big, seen[i].first) << i;
    EXPECT_EQ("b\xc3\xa9", seen[i].second) << i;
  }
  EXPECT_EQ("t", seen[2].first);
  EXPECT_EQ("t", seen[2].second);
  // The handler holds a reference to the local seen, so it must leave the registry before this
  // function ends.
  MessageRegistrar::Instance()->UnRegister("DS.Texts");
}
