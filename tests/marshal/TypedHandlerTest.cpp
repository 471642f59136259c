/*
 * Checks the handlers that wrap an ordinary function: they convert a JSON parameter array to the
 * function's argument types, last argument first, and then call it. Notifications, requests
 * answered through a responder and extended requests answered through a pusher are covered. When a
 * conversion throws bad_any_cast, the two request kinds first send error -10004 and then let the
 * exception through, without calling the function. Some test types bring their own JSONConvert,
 * which records the order of calls or throws on purpose through shared globals. Later tests
 * register functions by name in the process-wide registrar and dispatch JSON requests to them.
 */
#include "qormarshal/FunctionHandlers.h"

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DispatchMessage.h"
#include "qorcore/serialization/JSON.h"
#include "support/AssertCapture.h"
#include "support/FakeSession.h"
#include "support/SentMessages.h"

// Application types with conversions of their own.
namespace typed_handler_test {
// Converts from a JSON integer and throws TaggedCast for anything else. Its qualified name is part
// of the rejection text that a test compares, so renaming the type or its namespace changes that
// text.
struct Tagged {
  int value = 0;
};
// Thrown by Tagged's conversion; the handler must rethrow this very object.
struct TaggedCast : std::bad_any_cast {
  // Being a std::bad_any_cast puts it on the path where a handler answers and rethrows; the tag
  // shows afterwards whether the derived object survived.
  explicit TaggedCast(int t) : tag(t) {}
  int tag;
};
// Address of the last TaggedCast thrown by the conversion. It is only compared and never
// dereferenced, since the exception object is gone once it has been handled.
inline const void* gThrownCast = nullptr;
struct Failing {};
struct Ordered {
  int index = 0;
};
// Shared by the whole process, so a test has to clear it before it reads an order from it.
inline std::vector<int> gConversionOrder;
inline int gOrderedNext = 0;
}  // namespace typed_handler_test

namespace qorcore::serialization {
// A specialisation has to be declared before the first use that would instantiate the general
// template for the same type, so these stand ahead of all handlers in the file.
template <>
struct JSONConvert<typed_handler_test::Tagged> {
  static typed_handler_test::Tagged FromJSON(const std::any& value) {
    // JSON integers are held as long long. The pointer form of any_cast gives null for another
    // type instead of throwing, which leaves the choice of exception to the code below.
    if (const auto* v = std::any_cast<long long>(&value)) return {static_cast<int>(*v)};
    try {
      // Thrown and caught on the spot because the address of the exception object can be taken
      // only once it is in flight.
      throw typed_handler_test::TaggedCast(77);
    } catch (const typed_handler_test::TaggedCast& e) {
      typed_handler_test::gThrownCast = &e;  // the exception object itself
      // A bare throw passes on the same object. Throwing e by name would make a copy, and the
      // address just stored would no longer match.
      throw;
    }
  }
};
template <>
struct JSONConvert<typed_handler_test::Failing> {
  // Throws something that isn't a bad_any_cast, to show what a handler does with other exceptions.
  static typed_handler_test::Failing FromJSON(const std::any&) { throw std::runtime_error("application conversion"); }
};
template <>
struct JSONConvert<typed_handler_test::Ordered> {
  static typed_handler_test::Ordered FromJSON(const std::any& value) {
    // The value form of any_cast throws for anything but long long, and it does so before the
    // index is recorded.
    const int index = static_cast<int>(std::any_cast<long long>(value));
    typed_handler_test::gConversionOrder.push_back(index);
    return {index};
  }
};
}  // namespace qorcore::serialization

namespace {

using qorcore::UTF16String;
using qorcore::UTF8String;
using qorcore::serialization::GetVariantInObject;
using qorcore::serialization::JSONValue;
using qorcore::serialization::MakeJSONValue;
using qormarshal::FunctionNotificationHandler;
using qormarshal::FunctionRequestExHandler;
using qormarshal::FunctionRequestHandler;
using qormarshal::MessageRegistrar;
using qormarshal::Pusher;
using qormarshal::Responder;
using qortest::IntAt;
using qortest::ParseSent;
using qortest::StringAt;
namespace json = qorcore::serialization;
namespace grammar = qorcore::serialization::grammar;

// One reply seen on the session: its error code and message (code 0: a success reply).
struct Seen {
  // Counts all messages on the session, while the other fields describe the last one.
  int count = 0;
  long long code = 0;
  std::string message;
  JSONValue reply;
};

// Reads only the last message, so a caller that expects a single reply has to check count too. A
// success reply has no error key and leaves code at 0 and message empty.
Seen SeenOn(qortest::FakeSession& session) {
  Seen seen;
  const auto sent = session.Sent();
  seen.count = static_cast<int>(sent.size());
  // Calling back on an empty vector is undefined, so a silent session returns the initial values,
  // with reply left empty.
  if (sent.empty()) return seen;
  seen.reply = ParseSent(sent.back());
  if (const JSONValue error = GetVariantInObject(seen.reply, "error")) {
    seen.code = IntAt(error, "code");
    seen.message = StringAt(error, "message");
  }
  return seen;
}

class TypedHandlerTest : public ::testing::Test {
 protected:
  // params as JSON text; kept alive by the fixture so a handler may read it by reference.
  const grammar::array& Params(const char* text) {
    // The vector holds pointers to the parsed values. When it grows, the pointers move but the
    // arrays stay where they are, so references handed out earlier remain valid.
    mParams.push_back(json::JSONParse(text));
    // The cast to a reference gives the stored array without a copy, and throws if the text isn't
    // a JSON array at the top level.
    return std::any_cast<const grammar::array&>(*mParams.back());
  }
  Responder MakeResponder() { return Responder(mSession, 7, u"Srv", 1, nullptr); }

  // Runs a one-parameter request handler on params; the converted value when it was called.
  template <class T>
  std::optional<T> Request(const char* params, Seen* seen = nullptr, bool* threwCast = nullptr) {
    // Starts from an empty session, so that the reply read below belongs to this run even when one
    // test makes many.
    mSession->ClearSent();
    std::optional<T> got;
    FunctionRequestHandler<void(Responder&, T)> handler([&got](Responder& r, T v) {
      // The optional is filled only here, so an empty result means that the function was never
      // called.
      got = v;
      r.SendSimpleOK();
    });
    // No test needs to cancel this responder: it is answered either by the function or, when the
    // argument is rejected, by the handler before the exception comes out.
    Responder responder = MakeResponder();
    bool cast = false;
    try {
      handler.HandleRequest(responder, Params(params));
    } catch (const std::bad_any_cast&) {
      cast = true;
    }
    if (threwCast) *threwCast = cast;
    // Read after the catch, so the error reply of a rejected request is seen as well.
    if (seen) *seen = SeenOn(*mSession);
    return got;
  }

  // Expects the request to be answered -10004 with exactly this message, without a call.
  template <class T>
  void ExpectRejected(const char* params, const std::string& message) {
    SCOPED_TRACE(params);
    Seen seen;
    bool threwCast = false;
    // A rejection has three signs, and all are needed: the function isn't called, the exception
    // reaches the caller, and exactly one error reply goes out.
    EXPECT_FALSE(Request<T>(params, &seen, &threwCast).has_value());
    EXPECT_TRUE(threwCast);
    EXPECT_EQ(1, seen.count);
    EXPECT_EQ(-10004, seen.code);
    EXPECT_EQ(message, seen.message);
  }

  template <class T>
  void ExpectConverted(const char* params, const T& expected) {
    SCOPED_TRACE(params);
    Seen seen;
    const std::optional<T> got = Request<T>(params, &seen);
    // Ends the helper before the dereference below, which is undefined on an empty optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(expected, *got);
    EXPECT_EQ(0, seen.code);
  }

  std::shared_ptr<qortest::FakeSession> mSession = std::make_shared<qortest::FakeSession>(2);
  std::vector<JSONValue> mParams;
};

TEST_F(TypedHandlerTest, KindsAndParameterCounts) {
  const FunctionNotificationHandler<void()> n0([] {});
  const FunctionNotificationHandler<void(int, const UTF8String&, double)> n3([](int, const UTF8String&, double) {});
  const FunctionRequestHandler<void(Responder&, double, double)> r2([](Responder&, double, double) {});
  const FunctionRequestExHandler<void(std::shared_ptr<Pusher>, std::int64_t, bool)> x1(
      [](std::shared_ptr<Pusher>, std::int64_t, bool) {});
  struct Row {
    const char* what;
    // A reference to the common base lets one table hold handlers that are instances of different
    // templates.
    const qormarshal::MessageHandlerBase& handler;
    std::uint32_t count;
    bool notification, request, requestEx;
  };
  // The counts leave out the parameters that belong to the kind: the Responder of a request, and
  // the Pusher and id of an extended request. So r2 has three parameters in its signature but
  // counts 2.
  const Row rows[] = {
      {"notification, 0", n0, 0, true, false, false},
      {"notification, 3", n3, 3, true, false, false},
      {"request, 2", r2, 2, false, true, false},
      {"extended request, 1", x1, 1, false, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.count, row.handler.GetParameterCount());
    EXPECT_EQ(row.notification, row.handler.IsNotification());
    EXPECT_EQ(row.request, row.handler.IsRequest());
    EXPECT_EQ(row.requestEx, row.handler.IsRequestEx());
  }
}

TEST_F(TypedHandlerTest, TwoDoublesFromAnIntegerAndAFraction) {
  double a = 0, b = 0;
  FunctionRequestHandler<void(Responder&, double, double)> handler([&](Responder& r, double x, double y) {
    a = x;
    b = y;
    r.SendSimpleOK();
  });
  Responder responder = MakeResponder();
  // The parser yields an integer for 1 and a double for 2.5, and a double parameter has to take
  // both.
  handler.HandleRequest(responder, Params("[1, 2.5]"));
  EXPECT_EQ(1.0, a);
  EXPECT_EQ(2.5, b);
  EXPECT_TRUE(responder.DidSendResponse());
}

TEST_F(TypedHandlerTest, ConversionsThatMatter) {
  // 4294967297 is 2 to the power of 32, plus 1, so cutting it to 32 bits leaves 1.
  ExpectConverted<int>("[4294967297]", 1);  // low 32 bits, no range check
  // An integer parameter takes only a JSON integer: a fraction isn't rounded and digits in a
  // string aren't parsed.
  ExpectRejected<int>("[1.5]", "Argument 1 expected convertible to int found double");
  ExpectRejected<int>("[\"1\"]", "Argument 1 expected convertible to int found qorcore::UTF8String");
  // The magnitude is 2 to the power of 53, plus 1, the first integer that a double can't hold. A
  // detour through double would come out as -9007199254740992.
  ExpectConverted<std::int64_t>("[-9007199254740993]", -9007199254740993LL);
  ExpectConverted<double>("[3]", 3.0);

  ExpectConverted<bool>("[true]", true);
  ExpectConverted<bool>("[false]", false);
  // Besides the JSON booleans, exactly the lower-case words true and false are accepted. Numbers,
  // null and other spellings are refused, as the rows below show.
  ExpectConverted<bool>("[\"true\"]", true);
  ExpectConverted<bool>("[\"false\"]", false);
  ExpectRejected<bool>("[1]", "Argument 1 expected convertible to bool found long long");
  ExpectRejected<bool>("[\"TRUE\"]", "Argument 1 expected convertible to bool found qorcore::UTF8String");
  ExpectRejected<bool>("[null]", "Argument 1 expected convertible to bool found qorcore::serialization::NullType");

  // Strings never fail: anything that is not a string reads as empty.
  ExpectConverted<UTF8String>("[5]", UTF8String());
  ExpectConverted<UTF16String>("[5]", UTF16String());
  ExpectConverted<std::string>("[\"plain\"]", std::string("plain"));
  ExpectConverted<UTF16String>("[\"Gr\\u00fc\\u00dfe \\u20ac \\ud834\\udd1e\"]", UTF16String(u"Grüße € \U0001D11E"));
  ExpectConverted<UTF16String>("[\"Gr\xC3\xBC\xC3\x9F" "e\"]", UTF16String(u"Grüße"));
}

TEST_F(TypedHandlerTest, ConstReferenceParameters) {
  std::string s;
  UTF16String w;
  FunctionRequestHandler<void(Responder&, const std::string&, const UTF16String&)> handler(
      [&](Responder& r, const std::string& a, const UTF16String& b) {
        // Copied out because the references are bound to converted values that need not outlive
        // the call.
        s = a;
        w = b;
        r.SendSimpleOK();
      });
  Responder responder = MakeResponder();
  handler.HandleRequest(responder, Params("[\"a\", \"\\u00e9\"]"));
  EXPECT_EQ("a", s);
  EXPECT_EQ(u"\u00e9", w);
}

// The last argument is converted first, so with several bad ones the highest is reported.
TEST_F(TypedHandlerTest, ArgumentsConvertFromLastToFirst) {
  typed_handler_test::gConversionOrder.clear();
  FunctionNotificationHandler<void(typed_handler_test::Ordered, typed_handler_test::Ordered,
                                   const typed_handler_test::Ordered&)>
      ordered([](typed_handler_test::Ordered, typed_handler_test::Ordered, const typed_handler_test::Ordered&) {});
  // Each element equals its own position, so the recorded indexes directly give the order in which
  // the arguments were converted.
  ordered.HandleNotification(mSession, Params("[0, 1, 2]"));
  EXPECT_EQ((std::vector<int>{2, 1, 0}), typed_handler_test::gConversionOrder);

  bool called = false;
  FunctionRequestHandler<void(Responder&, int, int, int)> handler([&](Responder&, int, int, int) { called = true; });
  Responder responder = MakeResponder();
  // Going from the end, 3 converts and "b" fails as argument 2. "a" would fail as well but is no
  // longer tried, so a single error goes out and it names argument 2.
  EXPECT_THROW(handler.HandleRequest(responder, Params("[\"a\", \"b\", 3]")), std::bad_any_cast);
  EXPECT_FALSE(called);
  const Seen seen = SeenOn(*mSession);
  EXPECT_EQ(1, seen.count);
  EXPECT_EQ("Argument 2 expected convertible to int found qorcore::UTF8String", seen.message);
}

TEST_F(TypedHandlerTest, ConversionErrorIsRethrownUnchanged) {
  FunctionRequestHandler<void(Responder&, typed_handler_test::Tagged)> handler(
      [](Responder&, typed_handler_test::Tagged) {});
  Responder responder = MakeResponder();
  const void* caught = nullptr;
  int tag = 0;
  try {
    handler.HandleRequest(responder, Params("[\"not a number\"]"));
  } catch (const std::bad_any_cast& e) {
    caught = &e;
    // Gives null if the handler threw a copy cut down to the base class; the tag would then read 0
    // instead of 77.
    const auto* tagged = dynamic_cast<const typed_handler_test::TaggedCast*>(&e);
    tag = tagged ? tagged->tag : 0;
  }
  // The handler has sent its error reply in between, and still the caller gets the same exception
  // object at the same address.
  EXPECT_EQ(typed_handler_test::gThrownCast, caught);
  EXPECT_EQ(77, tag);
  const Seen seen = SeenOn(*mSession);
  EXPECT_EQ(-10004, seen.code);
  EXPECT_EQ("Argument 1 expected convertible to typed_handler_test::Tagged found qorcore::UTF8String", seen.message);
}

TEST_F(TypedHandlerTest, OtherConversionExceptionsPassThroughUnanswered) {
  FunctionRequestHandler<void(Responder&, typed_handler_test::Failing)> handler(
      [](Responder&, typed_handler_test::Failing) {});
  Responder responder = MakeResponder();
  // Only a bad_any_cast is turned into an error reply. Any other exception from a conversion
  // leaves the request unanswered, so replying is up to the caller.
  EXPECT_THROW(handler.HandleRequest(responder, Params("[1]")), std::runtime_error);
  EXPECT_FALSE(responder.DidSendResponse());
  // Nobody has answered, so without this the destructor of the responder would report a missing
  // reply.
  responder.Cancel();
}

// A direct call with fewer elements than parameters reads the missing ones as nothing.
TEST_F(TypedHandlerTest, MissingOrNullElementIsFoundVoid) {
  FunctionRequestHandler<void(Responder&, int, int)> handler([](Responder&, int, int) {});
  {
    Responder responder = MakeResponder();
    // One element for two parameters: the missing second one is looked at first, and it is the one
    // reported.
    EXPECT_THROW(handler.HandleRequest(responder, Params("[1]")), std::bad_any_cast);
    EXPECT_EQ("Argument 2 expected convertible to int found void", SeenOn(*mSession).message);
  }
  mSession->ClearSent();
  grammar::array params;
  params.push_back(MakeJSONValue(1LL));
  // An empty JSONValue is no value at all and is reported as void, whereas a JSON null is reported
  // with its own type, NullType.
  params.push_back(JSONValue());
  Responder responder = MakeResponder();
  EXPECT_THROW(handler.HandleRequest(responder, params), std::bad_any_cast);
  EXPECT_EQ("Argument 2 expected convertible to int found void", SeenOn(*mSession).message);
}

TEST_F(TypedHandlerTest, ExtendedRequestHandler) {
  auto pusher = std::make_shared<Pusher>(mSession, u"Srv", 1);
  int calls = 0;
  std::shared_ptr<Pusher> seenPusher;
  long useCountInCall = 0;
  FunctionRequestExHandler<void(const std::shared_ptr<Pusher>&, std::int64_t, int)> handler(
      [&](const std::shared_ptr<Pusher>& p, std::int64_t xid, int v) {
        ++calls;
        // Read before the next line stores another reference, which would raise the count to 3.
        useCountInCall = p.use_count();
        seenPusher = p;
        p->SendResponseExGeneral(xid, MakeJSONValue(static_cast<long long>(v)));
      });
  handler.HandleRequestEx(pusher, 9, Params("[4]"));
  EXPECT_EQ(1, calls);
  EXPECT_EQ(pusher, seenPusher);
  EXPECT_EQ(2, useCountInCall);  // the function holds a reference of its own
  Seen seen = SeenOn(*mSession);
  EXPECT_EQ(9, IntAt(seen.reply, "xid"));
  EXPECT_EQ(4, IntAt(seen.reply, "result"));

  mSession->ClearSent();
  EXPECT_THROW(handler.HandleRequestEx(pusher, 9, Params("[\"x\"]")), std::bad_any_cast);
  // Still 1 from the first call: the failed conversion kept the function from running.
  EXPECT_EQ(1, calls);
  seen = SeenOn(*mSession);
  ASSERT_EQ(1, seen.count);
  // The error goes out through the pusher under xid, with the id passed to HandleRequestEx. A peer
  // that waits on that id is therefore answered although the function never saw the request.
  EXPECT_EQ(9, IntAt(seen.reply, "xid"));
  EXPECT_FALSE(json::ObjectHasProperty(seen.reply, "id"));
  EXPECT_EQ(-10004, seen.code);
  EXPECT_EQ("Argument 1 expected convertible to int found qorcore::UTF8String", seen.message);
  EXPECT_FALSE(json::ObjectHasProperty(GetVariantInObject(seen.reply, "error"), "originalRequest"));

  // Without a Pusher the error has nowhere to go; the conversion error still leaves.
  mSession->ClearSent();
  EXPECT_THROW(handler.HandleRequestEx(nullptr, 9, Params("[\"x\"]")), std::bad_any_cast);
  EXPECT_TRUE(mSession->Sent().empty());
}

TEST_F(TypedHandlerTest, NotificationConversions) {
  std::optional<UTF16String> text;
  FunctionNotificationHandler<void(const UTF16String&)> strings([&](const UTF16String& s) { text = s; });
  // 5 isn't a string, but a string parameter reads it as empty, so the function is called all the
  // same.
  strings.HandleNotification(mSession, Params("[5]"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(UTF16String(), *text);

  bool called = false;
  FunctionNotificationHandler<void(bool)> flags([&](bool) { called = true; });
  // A notification has no reply to carry an error, so a failed conversion shows only as the
  // exception and nothing is sent.
  EXPECT_THROW(flags.HandleNotification(mSession, Params("[\"TRUE\"]")), std::bad_any_cast);
  EXPECT_THROW(flags.HandleNotification(mSession, Params("[1]")), std::bad_any_cast);
  EXPECT_FALSE(called);
  EXPECT_TRUE(mSession->Sent().empty());
}

// The entry points of the other kinds do nothing: no call, no reply.
TEST_F(TypedHandlerTest, OtherEntryPointsDoNothing) {
  int calls = 0;
  FunctionNotificationHandler<void(int)> n([&](int) { ++calls; });
  FunctionRequestHandler<void(Responder&, int)> r([&](Responder&, int) { ++calls; });
  FunctionRequestExHandler<void(std::shared_ptr<Pusher>, std::int64_t, int)> x(
      [&](std::shared_ptr<Pusher>, std::int64_t, int) { ++calls; });
  auto pusher = std::make_shared<Pusher>(mSession, u"Srv", 1);
  // One integer suits all three functions, so a handler that did react to a foreign entry point
  // would call its function and be counted instead of failing in a conversion.
  const grammar::array& params = Params("[1]");
  Responder responder = MakeResponder();
  n.HandleRequest(responder, params);
  n.HandleRequestEx(pusher, 9, params);
  r.HandleNotification(mSession, params);
  r.HandleRequestEx(pusher, 9, params);
  x.HandleNotification(mSession, params);
  x.HandleRequest(responder, params);
  EXPECT_EQ(0, calls);
  EXPECT_TRUE(mSession->Sent().empty());
  EXPECT_FALSE(responder.DidSendResponse());
  // The request was left unanswered on purpose, so the destructor's report has to be silenced.
  responder.Cancel();
}

TEST_F(TypedHandlerTest, EightParametersAndNone) {
  using Eight = void(int, double, bool, const UTF8String&, UTF16String, std::int64_t, const std::string&, unsigned);
  // Neighbouring values differ, so an argument that is shifted or swapped on its way to the
  // function changes the recorded text.
  const char* params = "[1, 2.5, true, \"s\", \"w\", 6, \"t\", 8]";
  std::string seen;
  auto record = [&seen](int a, double b, bool c, const UTF8String& d, UTF16String e, std::int64_t f,
                        const std::string& g, unsigned h) {
    // std::to_string writes a double with six decimals, hence 2.500000 in the expected text. The
    // UTF-16 string can't be appended to a std::string, so it is compared and noted as w or a
    // question mark.
    seen = std::to_string(a) + "," + std::to_string(b) + "," + (c ? "true" : "false") + "," + std::string(d) + "," +
           (e == u"w" ? "w" : "?") + "," + std::to_string(f) + "," + g + "," + std::to_string(h);
  };
  const std::string expected = "1,2.500000,true,s,w,6,t,8";

  FunctionNotificationHandler<Eight> n(record);
  n.HandleNotification(mSession, Params(params));
  EXPECT_EQ(expected, seen);

  // Cleared between the kinds, so a handler that makes no call can't pass on the text left by the
  // one before.
  seen.clear();
  FunctionRequestHandler<void(Responder&, int, double, bool, const UTF8String&, UTF16String, std::int64_t,
                              const std::string&, unsigned)>
      r([&](Responder& responder, int a, double b, bool c, const UTF8String& d, UTF16String e, std::int64_t f,
            const std::string& g, unsigned h) {
        record(a, b, c, d, e, f, g, h);
        responder.SendSimpleOK();
      });
  Responder responder = MakeResponder();
  r.HandleRequest(responder, Params(params));
  EXPECT_EQ(expected, seen);
  // Eight, not nine: the Responder isn't taken from the JSON array and doesn't count.
  EXPECT_EQ(8u, r.GetParameterCount());

  seen.clear();
  FunctionRequestExHandler<void(std::shared_ptr<Pusher>, std::int64_t, int, double, bool, const UTF8String&,
                                UTF16String, std::int64_t, const std::string&, unsigned)>
      x([&](std::shared_ptr<Pusher>, std::int64_t, int a, double b, bool c, const UTF8String& d, UTF16String e,
            std::int64_t f, const std::string& g, unsigned h) { record(a, b, c, d, e, f, g, h); });
  x.HandleRequestEx(std::make_shared<Pusher>(mSession, u"Srv", 1), 9, Params(params));
  EXPECT_EQ(expected, seen);
  EXPECT_EQ(8u, x.GetParameterCount());

  int none = 0;
  FunctionRequestHandler<void(Responder&)> r0([&](Responder& rr) {
    ++none;
    rr.SendSimpleOK();
  });
  Responder responder0 = MakeResponder();
  // An empty array is enough here, as the function takes nothing but the responder.
  r0.HandleRequest(responder0, Params("[]"));
  EXPECT_EQ(1, none);
}

// An empty function is found out only after the conversions, by Boost's exception.
TEST_F(TypedHandlerTest, EmptyFunctionFailsAfterConversions) {
  // The braces matter: with parentheses this line would declare a function instead of creating a
  // handler.
  FunctionRequestHandler<void(Responder&, int)> handler{boost::function<void(Responder&, int)>()};
  {
    Responder responder = MakeResponder();
    try {
      // The argument converts, so the handler gets as far as the call, and there the empty
      // function throws.
      handler.HandleRequest(responder, Params("[1]"));
      ADD_FAILURE() << "no exception";
    } catch (const boost::bad_function_call& e) {
      EXPECT_STREQ("call to empty boost::function", e.what());
    }
    // The exception from the empty function isn't turned into a reply here, so the responder is
    // still pending and would report that when destroyed.
    responder.Cancel();
  }
  Responder responder = MakeResponder();
  // With 1.5 for an int the conversion fails first. The caller sees the cast error with its -10004
  // reply and learns nothing of the empty function.
  EXPECT_THROW(handler.HandleRequest(responder, Params("[1.5]")), std::bad_any_cast);
  EXPECT_EQ(-10004, SeenOn(*mSession).code);
}

// The registration's parameter check: positions as written in the handler, after the leading
// parameters of its kind; application types with a conversion of their own pass.
namespace readable {
using qormarshal::detail::FirstUnreadableParameter;
// Has no JSONConvert specialisation, which makes it the unreadable type in the checks below.
struct Unknown {};
static_assert(FirstUnreadableParameter<1, void(Responder&, int, const typed_handler_test::Tagged&)>::value == 0);
// The first template argument is the number of leading parameters to skip, but the result counts
// from the start of the list, beginning at 1. Here the Responder is 1, int is 2 and Unknown is 3;
// a result of 0 means that all can be read.
static_assert(FirstUnreadableParameter<1, void(Responder&, int, Unknown)>::value == 3);
// Two parameters are unreadable and the first one is reported; passing it by const reference makes
// no difference.
static_assert(FirstUnreadableParameter<1, void(Responder&, const Unknown&, Unknown)>::value == 2);
static_assert(FirstUnreadableParameter<0, void(std::vector<int>)>::value == 1);
static_assert(FirstUnreadableParameter<2, void(std::shared_ptr<Pusher>, std::int64_t)>::value == 0);
// The list may be shorter than the number to skip, which also gives 0.
static_assert(FirstUnreadableParameter<1, void()>::value == 0);
}  // namespace readable

// Widens a before adding, so the sum of two large ints doesn't overflow.
void FreeAdd(Responder& r, int a, int b) { r.SendGeneralResult(MakeJSONValue(static_cast<long long>(a) + b)); }

// Every accepted form of function registers a handler that serves the call.
TEST_F(TypedHandlerTest, RegisterHelpersAcceptEveryCallableForm) {
  using qormarshal::RegisterNotificationHandler;
  using qormarshal::RegisterRequestExHandler;
  using qormarshal::RegisterRequestHandler;
  auto lambda = [](Responder& r, int a, int b) { r.SendGeneralResult(MakeJSONValue(static_cast<long long>(a) + b)); };
  int total = 0;
  // Changes its own captured copy of total, so its call operator isn't const. It is dispatched
  // once below, giving 0 + 1 + 2 = 3, the same as the others; a second call would give 6.
  auto mutableLambda = [total](Responder& r, int a, int b) mutable {
    total += a + b;
    r.SendGeneralResult(MakeJSONValue(static_cast<long long>(total)));
  };
  RegisterRequestHandler<void(Responder&, int, int)>("TH.Explicit", lambda);
  // No signature is given here, so it has to be worked out from the type of the callable.
  RegisterRequestHandler("TH.Deduced", lambda);
  RegisterRequestHandler("TH.Mutable", mutableLambda);
  RegisterRequestHandler("TH.Pointer", &FreeAdd);
  RegisterRequestHandler("TH.Function", FreeAdd);
  RegisterRequestHandler("TH.Std", std::function<void(Responder&, int, int)>(lambda));
  RegisterRequestHandler("TH.Boost", boost::function<void(Responder&, int, int)>(lambda));
  // The template argument may also be a function wrapper type instead of a bare signature.
  RegisterRequestHandler<boost::function<void(Responder&, int, int)>>("TH.NamedBoost", lambda);
  // A deduced handler that returns a value does not compile; a named signature takes it, dropping
  // the value.
  RegisterRequestHandler<void(Responder&, int, int)>("TH.Returns", [](Responder& r, int a, int b) {
    r.SendGeneralResult(MakeJSONValue(static_cast<long long>(a) + b));
    return a + b;  // dropped
  });
  // An empty function is accepted at registration and fails only when a message calls it, which is
  // the row with result 0.
  RegisterRequestHandler("TH.EmptyStd", std::function<void(Responder&, int, int)>());
  RegisterNotificationHandler("TH.Note", [](int, int) {});
  RegisterRequestExHandler("TH.Ex", [](std::shared_ptr<Pusher>, std::int64_t, int, int) {});

  struct Row {
    const char* name;
    long long result;  // 0: error -10000 expected
  };
  const Row rows[] = {{"TH.Explicit", 3},   {"TH.Deduced", 3}, {"TH.Mutable", 3},      {"TH.Pointer", 3},
                      {"TH.Function", 3},   {"TH.Std", 3},     {"TH.Boost", 3},        {"TH.NamedBoost", 3},
                      {"TH.Returns", 3},    {"TH.EmptyStd", 0}};
  qortest::AssertCapture asserts;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    mSession->ClearSent();
    // Builds a request such as {"id":7,"method":"TH.Std","params":[1,2]}, for which a working
    // handler answers 1 + 2 = 3.
    const std::string text = std::string(R"({"id":7,"method":")") + row.name + R"(","params":[1,2]})";
    const auto buffer = qortest::BufferOf(text);
    // Takes the whole path of a message: dispatch finds the handler by the method name, converts
    // the parameters and calls the function.
    const bool ok = qormarshal::DispatchRequest(mSession, u"Srv", 1, buffer, json::JSONParse(text.c_str()));
    const Seen seen = SeenOn(*mSession);
    ASSERT_EQ(1, seen.count);
    if (row.result) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(row.result, IntAt(seen.reply, "result"));
    } else {
      EXPECT_FALSE(ok);
      // Unlike in a direct call, the exception doesn't reach the caller: dispatch turns it into an
      // error reply that quotes its text, and returns false.
      EXPECT_EQ(-10000, seen.code);
      EXPECT_EQ("Got std::exception 'call to empty boost::function'", seen.message);
    }
  }
  EXPECT_TRUE(MessageRegistrar::Instance()->Find("TH.Note")->IsNotification());
  EXPECT_EQ(2u, MessageRegistrar::Instance()->Find("TH.Note")->GetParameterCount());
  EXPECT_TRUE(MessageRegistrar::Instance()->Find("TH.Ex")->IsRequestEx());
  // The registry outlives the test and this fixture doesn't clean it up, so the names are removed
  // by hand. A registration added above needs its name in this list too.
  for (const char* name : {"TH.Explicit", "TH.Deduced", "TH.Mutable", "TH.Pointer", "TH.Function", "TH.Std", "TH.Boost",
                           "TH.NamedBoost", "TH.Returns", "TH.EmptyStd", "TH.Note", "TH.Ex"}) {
    MessageRegistrar::Instance()->UnRegister(name);
  }
}

TEST_F(TypedHandlerTest, OKHandlerReadsValue) {
  std::vector<double> got;
  // The callback stores each value, so the size of got also tells how often it has run.
  qormarshal::OKHandler<double> handler([&got](const double& v) { got.push_back(v); });
  qortest::AssertCapture asserts;

  handler(json::JSONParse(R"({"value":2.5})"), 1);
  EXPECT_EQ((std::vector<double>{2.5}), got);
  EXPECT_EQ(0u, asserts.Count());

  // A missing key is reported, but the callback still runs and gets the default value 0.0.
  handler(json::JSONParse("{}"), 2);
  EXPECT_EQ((std::vector<double>{2.5, 0.0}), got);
  ASSERT_EQ(1u, asserts.Count());
  EXPECT_EQ("Unable to find key: value", asserts.Records()[0].message);
  EXPECT_EQ("v.get()", asserts.Records()[0].condition);

  // A key that is present with the wrong type throws instead, and the size of got shows that the
  // callback didn't run.
  EXPECT_THROW(handler(json::JSONParse(R"({"value":true})"), 3), std::bad_any_cast);
  EXPECT_EQ(2u, got.size());

  // Stored as a client's result callback.
  std::function<void(const JSONValue&, std::int64_t)> onResult = handler;
  // The copy held by onResult still writes to the same vector, which the lambda captured by
  // reference. The integer 4 is read as the double 4.0.
  onResult(json::JSONParse(R"({"value":4})"), 4);
  EXPECT_EQ(4.0, got.back());

  // An empty callback is accepted when the handler is made; calling it with a value that converts
  // is what brings out the exception.
  qormarshal::OKHandler<int> empty{std::function<void(const int&)>()};
  EXPECT_THROW(empty(json::JSONParse(R"({"value":1})"), 5), std::bad_function_call);
}

}  // namespace
