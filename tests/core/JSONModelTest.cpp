/*
 * Exercises the in-memory JSON tree: how values are built, stored, looked up, compared and written
 * back. A JSONValue is a handle to a std::any, so the tests keep two questions apart: whether two
 * handles are the same node (==) and whether their contents match (JSONEqual). Trees come from
 * JSONParse or MakeJSONValue, are changed through AddToObject and AppendToArray, and are mostly
 * checked as the text that Write returns.
 */
#include "qorcore/serialization/JSON.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <climits>
#include <string>
#include <typeinfo>

#include "support/AssertCapture.h"

namespace {

using namespace qorcore::serialization;
using qorcore::UTF8String;

// Copies by size rather than up to a terminator, so a NUL in the output would stay visible to a
// comparison.
std::string Write(const JSONValue& v) {
  const UTF8String text = GetJSONUTF8String(v, false);
  return std::string(text.data(), text.size());
}

// The tree's types must have one type_info in the process, whichever binary made the value: the
// writer and the readers test types by address first and fall back to comparing mangled names.
// That takes the type_info symbols exported, so that the dynamic linker binds every library's
// reference (qorcore's included) to one definition.
TEST(JSONModelTest, TreeTypesHaveOneTypeInfoInTheProcess) {
  const std::type_info* const types[] = {&typeid(grammar::array), &typeid(grammar::object), &typeid(UTF8String),
                                         &typeid(NullType)};
  for (const std::type_info* type : types) {
    // In the Itanium C++ ABI, name() returns the mangled type name and the type_info symbol is
    // that name after _ZTI; for int, "i" gives "_ZTIi".
    const std::string symbol = std::string("_ZTI") + type->name();
    // dlsym returns null for a symbol that isn't exported, so a hidden type_info fails here as
    // well as a duplicate one.
    EXPECT_EQ(static_cast<const void*>(type), dlsym(RTLD_DEFAULT, symbol.c_str())) << symbol;
  }
  const JSONValue parsed = JSONParse(R"([{"s":"x","n":null}])");
  EXPECT_EQ(&typeid(grammar::array), &parsed->type());
}

TEST(JSONModelTest, BuildCallHasMethodAndParamsOnly) {
  const JSONValue call = BuildCall("Sum", grammar::array{MakeJSONValue(UTF8String("x"))});
  EXPECT_EQ(R"({"method":"Sum","params":["x"]})", Write(call));
  EXPECT_FALSE(ObjectHasProperty(call, "id"));
  EXPECT_FALSE(ObjectHasProperty(call, "xid"));
  // Empty arguments still give both members: the method as "" and the params as [], not null or
  // absent.
  EXPECT_EQ(R"({"method":"","params":[]})", Write(BuildCall("", {})));
}

TEST(JSONModelTest, AddToObjectSharesOrCopiesAndReplaces) {
  const JSONValue shared = JSONParse(R"({"inner":[1]})");
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copy" : "share");
    const JSONValue object = JSONParse("{}");
    AddToObject(object, "v", shared, copy);
    const JSONValue stored = GetVariantInObject(object, "v");
    // Sharing must store the very same node and copying a new one, so the expected result is
    // !copy; the JSONEqual check below holds in both modes.
    EXPECT_EQ(!copy, stored == shared);
    EXPECT_EQ(!copy, GetVariantInObject(stored, "inner") == GetVariantInObject(shared, "inner"));  // deep
    EXPECT_TRUE(JSONEqual(stored, shared));
  }

  const JSONValue object = JSONParse(R"({"a":1,"b":2})");
  AddToObject(object, "a", std::any(UTF8String("new")), false);  // replaces
  AddToObject(*object, "c", MakeJSONValue(3LL), false);         // the std::any& forms
  AddToObject(*object, "d", std::any(true), true);
  AddToObject(object, "e", JSONValue(), false);  // an empty value is stored as null, not as absent
  EXPECT_EQ(R"({"a":"new","b":2,"c":3,"d":true,"e":null})", Write(object));
  // A null pointer from the lookup means the key is absent, so a stored null has to come back as a
  // non-null handle.
  EXPECT_NE(nullptr, GetVariantInObject(object, "e"));

  // A deep copy of an any holding a container copies the elements too.
  const JSONValue array = JSONParse("[[1]]");
  AddToObject(object, "f", *array, true);
  EXPECT_NE(std::any_cast<const grammar::array&>(*array)[0],
            std::any_cast<const grammar::array&>(*GetVariantInObject(object, "f"))[0]);
  // Without the deep copy only the outer container is duplicated: the new array's element handles
  // still point to the nodes of the original.
  AddToObject(object, "g", *array, false);
  EXPECT_EQ(std::any_cast<const grammar::array&>(*array)[0],
            std::any_cast<const grammar::array&>(*GetVariantInObject(object, "g"))[0]);
}

TEST(JSONModelTest, AddToObjectLeavesANonObjectUnchangedAndReports) {
  // Must exist before the calls below, since it collects the report each of them makes: one each
  // for an array, an empty handle and a number.
  qortest::AssertCapture capture;
  const JSONValue array = JSONParse("[1]");
  AddToObject(array, "k", MakeJSONValue(1LL), false);
  AddToObject(JSONValue(), "k", std::any(1LL), false);
  std::any number(5LL);
  AddToObject(number, "k", MakeJSONValue(1LL), true);
  EXPECT_EQ("[1]", Write(array));
  EXPECT_EQ(5LL, std::any_cast<long long>(number));
  const auto records = capture.Records();
  // Asserted rather than expected, because the next lines index records[0].
  ASSERT_EQ(3u, records.size());
  EXPECT_EQ("qorcore::serialization::AddToObject", records[0].function);
  EXPECT_EQ("k", records[0].message);
}

TEST(JSONModelTest, LookupsOnObjectsAndOtherValues) {
  const JSONValue object = JSONParse(R"({"a":null,"b":[]})");
  EXPECT_TRUE(ObjectHasProperty(object, "a"));
  EXPECT_FALSE(ObjectHasProperty(object, "c"));
  EXPECT_FALSE(ObjectHasProperty(JSONParse("[1]"), "a"));
  EXPECT_FALSE(ObjectHasProperty(JSONValue(), "a"));
  EXPECT_FALSE(ObjectHasProperty(object, nullptr));
  EXPECT_EQ(typeid(NullType), GetVariantInObject(object, "a")->type());
  EXPECT_EQ(nullptr, GetVariantInObject(object, "A"));  // byte for byte
  EXPECT_EQ(nullptr, GetVariantInObject(JSONParse("\"a\""), "a"));
  EXPECT_EQ(typeid(grammar::array),
            GetVariantInObject(std::any_cast<const grammar::object&>(*object), "b")->type());

  grammar::array array;
  AppendToArray(array, MakeJSONValue(1LL));
  // An empty handle keeps its position and is written as null, so later elements would not shift.
  AppendToArray(array, JSONValue());
  EXPECT_EQ("[1,null]", Write(MakeJSONValue(array)));
}

TEST(JSONModelTest, EqualityComparesIntegersByValueAndKeepsTypesApart) {
  struct Case {
    std::any a, b;
    bool equal;
  };
  // The pair -1LL and ULLONG_MAX guards the sign check: converted to unsigned, -1 becomes
  // ULLONG_MAX and the two would wrongly match. Integers of different width or signedness compare
  // by value, but 1LL and 1.0 stay unequal, as do true and 1.
  const Case cases[] = {
      {5LL, 5ULL, true},
      {5, 5LL, true},
      {-1LL, ULLONG_MAX, false},
      {static_cast<long long>(LLONG_MAX), static_cast<unsigned long long>(LLONG_MAX), true},
      {1LL, 1.0, false},
      {1.5, 1.5, true},
      {UTF8String("x"), std::string("x"), true},
      {UTF8String("x"), UTF8String("y"), false},
      {true, true, true},
      {true, 1, false},
      {NullType(), std::any(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.type().name());
    EXPECT_EQ(c.equal, JSONEqual(MakeJSONValue(c.a), MakeJSONValue(c.b)));
    // Swapped operands catch a comparison that handles a mixed pair, such as signed against
    // unsigned, in one order only.
    EXPECT_EQ(c.equal, JSONEqual(MakeJSONValue(c.b), MakeJSONValue(c.a)));
  }
  EXPECT_TRUE(JSONEqual(JSONValue(), MakeJSONValue(NullType())));
  EXPECT_TRUE(JSONEqual(JSONParse(R"({"a":[1,{"b":2}]})"), JSONParse(R"({ "a" : [1, {"b":2}] })")));
  EXPECT_FALSE(JSONEqual(JSONParse(R"({"a":[1,{"b":2}]})"), JSONParse(R"({"a":[1,{"b":3}]})")));
  EXPECT_FALSE(JSONEqual(JSONParse(R"({"a":1})"), JSONParse(R"({"b":1})")));
  EXPECT_FALSE(JSONEqual(JSONParse("[1,2]"), JSONParse("[1]")));
  EXPECT_FALSE(JSONEqual(JSONParse("[]"), JSONParse("{}")));
}

}  // namespace
