/*
 * Registers eight handlers under one name prefix, some built from typed functions and some written
 * by hand, and checks how the registry describes them. The fixture fills the process-wide registry
 * in RegisterAll and empties it in TearDown. The tests call DescribeRegisteredMethods directly or
 * run the registered discovery handler against a fake session. Read turns each JSON entry into a
 * Described, and Ours drops the entries of other suites while keeping the answer's order, so the
 * comparisons can go index by index.
 */
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qormarshal/Discovery.h"
#include "qormarshal/FunctionHandlers.h"
#include "qormarshal/MessageRegistrar.h"
#include "support/FakeSession.h"
#include "support/SentMessages.h"

namespace discovery_test {
// An application's own parameter type, reported by its C++ name.
struct Point {
  int x = 0;
  int y = 0;
};
// One whose name is given by a specialisation.
struct Colour {};
}  // namespace discovery_test

namespace qorcore::serialization {
// No test here dispatches DiscoveryTest.Upper, so this conversion and the next ignore their input
// and return a default value. They are there so that the two types can serve as handler
// parameters.
template <>
struct JSONConvert<discovery_test::Point> {
  static discovery_test::Point FromJSON(const std::any&) { return {}; }
};
template <>
struct JSONConvert<discovery_test::Colour> {
  static discovery_test::Colour FromJSON(const std::any&) { return {}; }
};
}  // namespace qorcore::serialization

// Point has no such specialisation and is expected as "discovery_test::Point", while Colour is
// expected as "colour". The handler takes Colour by const reference, so the name also has to be
// found with the qualifiers stripped.
template <>
struct qormarshal::ParameterTypeName<discovery_test::Colour> {
  static std::string Get() { return "colour"; }
};

namespace {

using qorcore::UTF16String;
using qorcore::UTF8String;
using qorcore::serialization::JSONValue;
using qormarshal::MessageRegistrar;
using qormarshal::Pusher;
using qormarshal::Responder;
namespace json = qorcore::serialization;
namespace grammar = qorcore::serialization::grammar;

// Written by hand: no parameter types, no description.
class HandWritten final : public qormarshal::MessageHandlerBase {
 public:
  explicit HandWritten(bool notification) : mNotification(notification) {}
  void HandleNotification(const std::shared_ptr<qortransport::Session>&,
                          const grammar::array&) const override {}
  void HandleRequest(Responder& r, const grammar::array&) const override { r.SendSimpleOK(); }
  void HandleRequestEx(const std::shared_ptr<Pusher>&, std::int64_t,
                       const grammar::array&) const override {}
  // A count without any parameter names: discovery is expected to report paramCount 3 and to leave
  // the "params" member out.
  std::uint32_t GetParameterCount() const override { return 3; }
  bool IsNotification() const override { return mNotification; }
  // The exact opposite of IsNotification, so that one flag gives a handler of one kind or the
  // other and never both.
  bool IsRequest() const override { return !mNotification; }
  bool IsRequestEx() const override { return false; }

 private:
  bool mNotification;
};

// What discovery reports for one method, read back from the JSON answer.
struct Described {
  std::string method;
  std::string kind;
  // No real count is negative, so a value that was never read cannot pass for a match.
  long long paramCount = -1;
  // Absent and empty mean different things here: nullopt is an entry without the "params" member,
  // as for the handlers written by hand, and an empty vector is a member holding an empty list, as
  // for DiscoveryTest.none.
  std::optional<std::vector<std::string>> params;
  // The same distinction applies: an empty description that was given explicitly is still a
  // member, and one never given is not.
  std::optional<std::string> description;
  // Total number of members in the entry, which lets a test notice a member that Read does not
  // know about.
  std::size_t keys = 0;
};

// The cast throws std::bad_any_cast if the node holds anything but a UTF8String, which fails the
// calling test. The result is a copy and does not depend on the JSON tree.
std::string Text(const JSONValue& v) { return std::string(std::any_cast<const UTF8String&>(*v)); }

// The three members every entry must have are fetched with at(), which throws when one is missing.
// The two optional ones are looked up with find(), so their absence is recorded instead.
Described Read(const JSONValue& entry) {
  Described d;
  const auto& object = std::any_cast<const grammar::object&>(*entry);
  d.keys = object.size();
  d.method = Text(object.at("method"));
  d.kind = Text(object.at("kind"));
  d.paramCount = std::any_cast<long long>(*object.at("paramCount"));
  if (auto it = object.find("params"); it != object.end()) {
    // Engages the optional before the loop, so that an empty array yields an empty vector rather
    // than nullopt.
    d.params.emplace();
    for (const JSONValue& name : std::any_cast<const grammar::array&>(*it->second))
      d.params->push_back(Text(name));
  }
  if (auto it = object.find("description"); it != object.end()) d.description = Text(it->second);
  return d;
}

// The registry is shared by every suite of the process: only this suite's names are looked at.
constexpr const char kPrefix[] = "DiscoveryTest.";

std::vector<Described> Ours(const JSONValue& answer) {
  std::vector<Described> ours;
  for (const JSONValue& entry : std::any_cast<const grammar::array&>(*answer)) {
    Described d = Read(entry);
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test.
    if (d.method.rfind(kPrefix, 0) == 0) ours.push_back(std::move(d));
  }
  return ours;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  // Removes the full list whatever the test did, so a name may already be gone, as
  // "DiscoveryTest.add" is after UnregisteredHandlersDisappear.
  void TearDown() override {
    for (const char* name : kNames) MessageRegistrar::Instance()->UnRegister(name);
  }
  // Registered out of order, so that the answer's order is the registry's.
  static constexpr const char* kNames[] = {
      "DiscoveryTest.z.note",       "DiscoveryTest.add",       "DiscoveryTest.stream",
      "DiscoveryTest.hand.request", "DiscoveryTest.hand.note", "DiscoveryTest.types",
      "DiscoveryTest.Upper",        "DiscoveryTest.none",
  };
  // Covers the three handler kinds, typed and hand-written registration, and a description that is
  // given, empty or left out. The names used here must stay in step with kNames, which TearDown
  // and the size check of the last test rely on.
  void RegisterAll() {
    qormarshal::RegisterNotificationHandler<void(const UTF8String&)>("DiscoveryTest.z.note",
                                                                     [](const UTF8String&) {});
    // The leading Responder is not a parameter of the call: this function is expected to report
    // two, both "number".
    qormarshal::RegisterRequestHandler(
        "DiscoveryTest.add", [](Responder& r, double, double) { r.SendSimpleOK(); },
        "Adds two numbers");
    // Pusher and the 64-bit id are not counted either, leaving "integer" and "boolean". The empty
    // string is passed on purpose, as it must come back as a description.
    qormarshal::RegisterRequestExHandler(
        "DiscoveryTest.stream", [](std::shared_ptr<Pusher>, std::int64_t, long long, bool) {}, "");
    MessageRegistrar::Instance()->Register("DiscoveryTest.hand.request",
                                           std::make_shared<HandWritten>(false));
    MessageRegistrar::Instance()->Register("DiscoveryTest.hand.note",
                                           std::make_shared<HandWritten>(true));
    // Different C++ types share one reported name: int and unsigned long long are both "integer",
    // and UTF16String and std::string are both "string". JSONValue accepts anything and is
    // reported as "any".
    qormarshal::RegisterRequestHandler<void(Responder&, int, unsigned long long, float,
                                            const UTF16String&, std::string, grammar::array,
                                            const grammar::object&, JSONValue)>(
        "DiscoveryTest.types",
        [](Responder&, int, unsigned long long, float, const UTF16String&, std::string,
           grammar::array, const grammar::object&, JSONValue) {});
    qormarshal::RegisterNotificationHandler<void(discovery_test::Point,
                                                 const discovery_test::Colour&, json::NullType)>(
        "DiscoveryTest.Upper",
        [](discovery_test::Point, const discovery_test::Colour&, json::NullType) {});
    qormarshal::RegisterRequestHandler("DiscoveryTest.none",
                                       [](Responder& r) { r.SendSimpleOK(); });
  }
};

using Names = std::vector<std::string>;

// Compares the whole answer with a table already in the expected order, so a wrong order fails as
// surely as a wrong value.
TEST_F(DiscoveryTest, ReportsEveryHandlerSortedByName) {
  RegisterAll();
  struct Row {
    const char* method;
    const char* kind;
    long long paramCount;
    std::optional<Names> params;
    std::optional<std::string> description;
  };
  // Unsigned byte order: upper case before lower case, "hand.note" before "hand.request".
  const Row rows[] = {
      {"DiscoveryTest.Upper", "notification", 3, Names{"discovery_test::Point", "colour", "null"},
       std::nullopt},
      {"DiscoveryTest.add", "request", 2, Names{"number", "number"}, "Adds two numbers"},
      {"DiscoveryTest.hand.note", "notification", 3, std::nullopt, std::nullopt},
      {"DiscoveryTest.hand.request", "request", 3, std::nullopt, std::nullopt},
      {"DiscoveryTest.none", "request", 0, Names{}, std::nullopt},
      {"DiscoveryTest.stream", "extendedRequest", 2, Names{"integer", "boolean"}, ""},
      {"DiscoveryTest.types", "request", 8,
       Names{"integer", "integer", "number", "string", "string", "array", "object", "any"},
       std::nullopt},
      {"DiscoveryTest.z.note", "notification", 1, Names{"string"}, std::nullopt},
  };
  const std::vector<Described> got = Ours(qormarshal::DescribeRegisteredMethods());
  // Has to stop the test on a mismatch, because the loop uses the index of one list to read the
  // other.
  ASSERT_EQ(std::size(rows), got.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Row& row = rows[i];
    const Described& d = got[i];
    SCOPED_TRACE(row.method);
    EXPECT_EQ(row.method, d.method);
    EXPECT_EQ(row.kind, d.kind);
    EXPECT_EQ(row.paramCount, d.paramCount);
    EXPECT_EQ(row.params, d.params);
    EXPECT_EQ(row.description, d.description);
    // Three members are mandatory and each optional one adds one: 5 for DiscoveryTest.add, 4 for
    // DiscoveryTest.none, 3 for the hand-written handlers.
    EXPECT_EQ(3u + row.params.has_value() + row.description.has_value(), d.keys)
        << "no other members";
  }
}

// The description has to follow the current state of the registry: of eight names two are removed,
// one typed and one hand-written, and the other six keep their order.
TEST_F(DiscoveryTest, UnregisteredHandlersDisappear) {
  RegisterAll();
  MessageRegistrar::Instance()->UnRegister("DiscoveryTest.add");
  MessageRegistrar::Instance()->UnRegister("DiscoveryTest.hand.note");
  Names left;
  for (const Described& d : Ours(qormarshal::DescribeRegisteredMethods())) left.push_back(d.method);
  EXPECT_EQ((Names{"DiscoveryTest.Upper", "DiscoveryTest.hand.request", "DiscoveryTest.none",
                   "DiscoveryTest.stream", "DiscoveryTest.types", "DiscoveryTest.z.note"}),
            left);
}

// The registered method answers on the session with the same list, itself included.
TEST_F(DiscoveryTest, TheRegisteredMethodAnswersWithTheList) {
  qormarshal::RegisterDiscoveryHandler();
  qormarshal::RegisterDiscoveryHandler();  // a second call keeps the first
  RegisterAll();
  const auto handler = MessageRegistrar::Instance()->Find(qormarshal::kDiscoveryMethodName);
  ASSERT_TRUE(handler);
  EXPECT_TRUE(handler->IsRequest());
  EXPECT_EQ(0u, handler->GetParameterCount());

  auto session = std::make_shared<qortest::FakeSession>(3);
  {
    // The Responder lives in its own block, so it is gone before the sent messages are counted,
    // and anything sent on its destruction would be counted too.
    Responder responder(session, 9, u"Srv", 1, nullptr);
    handler->HandleRequest(responder, grammar::array());
    EXPECT_TRUE(responder.DidSendResponse());
  }
  const auto sent = session->Sent();
  ASSERT_EQ(1u, sent.size());
  const JSONValue reply = qortest::ParseSent(sent.front());
  // The 9 handed to the Responder comes back as the id of the reply.
  EXPECT_EQ(9, qortest::IntAt(reply, "id"));
  const JSONValue result = json::GetVariantInObject(reply, "result");
  ASSERT_TRUE(result);
  // Only the eight prefixed names are counted here; the discovery method's own entry is looked for
  // separately below.
  EXPECT_EQ(std::size(kNames), Ours(result).size());

  std::optional<Described> self;
  std::string previous;
  for (const JSONValue& entry : std::any_cast<const grammar::array&>(*result)) {
    Described d = Read(entry);
    // A strict comparison from an empty start rejects both a wrong order and a repeated name, over
    // the entries of all suites and not only this one.
    EXPECT_LT(previous, d.method) << "sorted, no duplicates";
    previous = d.method;
    if (d.method == qormarshal::kDiscoveryMethodName) self = d;
  }
  ASSERT_TRUE(self);
  EXPECT_EQ("request", self->kind);
  EXPECT_EQ(0, self->paramCount);
  EXPECT_FALSE(self->params) << "written by hand";
  EXPECT_TRUE(self->description);
  // kNames does not hold this name, so TearDown would leave it in the shared registry.
  MessageRegistrar::Instance()->UnRegister(qormarshal::kDiscoveryMethodName);
  EXPECT_FALSE(MessageRegistrar::Instance()->Find(qormarshal::kDiscoveryMethodName));
}

}  // namespace
