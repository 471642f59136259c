/*
 * Checks the conversions between parsed JSON and C++ types, one value at a time, over the elements
 * of an array, and by key out of an object. Most inputs go through the real parser, so the tests
 * also depend on the type it gives each number; others are put into a std::any directly, as an
 * application would. Wrong types raise std::bad_any_cast, except for strings, which read as empty.
 * Missing keys and non-arrays are also reported through the assert handler, which AssertCapture
 * records.
 */
#include "qorcore/serialization/JSONConvert.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "support/AssertCapture.h"
#include "qorcore/utility/TypeName.h"

namespace {

using namespace qorcore::serialization;
using qorcore::UTF16String;
using qorcore::UTF8String;

// Copies the std::any out before the temporary JSONValue is gone. For an array or object the copy
// holds the same element pointers, not new elements.
std::any Parsed(const char* text) { return *JSONParse(text); }

constexpr const char* kExtract = "qorcore::serialization::ExtractPropertyFromObject";

// One report of the conversion templates, all of whose fields are given.
void ExpectReport(const qortest::AssertRecord& record, const char* function, const char* condition,
                  const std::string& message) {
  // The line number is not compared, so edits that move the templates' code do not break the
  // tests.
  EXPECT_EQ("qorcore/serialization/JSONConvert", record.file);
  EXPECT_EQ(function, record.function);
  EXPECT_EQ(condition, record.condition);
  EXPECT_EQ(message, record.message);
}

TEST(JSONConvertTest, IntTakesLowBitsOfEitherIntegerAndRejectsEverythingElse) {
  EXPECT_EQ(1, JSONConvert<int>::FromJSON(Parsed("4294967297")));  // 2^32 + 1
  EXPECT_EQ(-5, JSONConvert<int>::FromJSON(Parsed("-5")));
  // This number is too large for long long. Its low 32 bits are all ones, which is -1 as an int.
  EXPECT_EQ(-1, JSONConvert<int>::FromJSON(Parsed("18446744073709551615")));  // held unsigned
  EXPECT_EQ(7, JSONConvert<int>::FromJSON(std::any(7)));                      // placed by an application
  EXPECT_EQ(7, JSONConvert<int>::FromJSON(std::any(7u)));
  // 2.0 is refused although its value is whole: the parser holds it as a double, and the
  // conversion goes by the held type, not by the value.
  for (const char* text : {"1.5", "2.0", "true", "\"3\"", "null", "[1]", "{}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(JSONConvert<int>::FromJSON(Parsed(text)), std::bad_any_cast);
  }
  EXPECT_THROW(JSONConvert<int>::FromJSON(std::any()), std::bad_any_cast);
}

TEST(JSONConvertTest, SixtyFourBitIntegersKeepTheBitPattern) {
  // std::int64_t is long here, a different type from long long: both must work.
  EXPECT_EQ(LLONG_MIN, JSONConvert<long long>::FromJSON(Parsed("-9223372036854775808")));
  EXPECT_EQ(INT64_MAX, JSONConvert<std::int64_t>::FromJSON(Parsed("9223372036854775807")));
  EXPECT_EQ(-1, JSONConvert<std::int64_t>::FromJSON(Parsed("18446744073709551615")));
  EXPECT_EQ(UINT64_MAX, JSONConvert<std::uint64_t>::FromJSON(Parsed("18446744073709551615")));
  // The 64 bits of -1 are all ones, the largest unsigned value; the 32-bit case below keeps the
  // lower half of them, 4294967295.
  EXPECT_EQ(UINT64_MAX, JSONConvert<unsigned long long>::FromJSON(Parsed("-1")));
  EXPECT_EQ(4294967295u, JSONConvert<unsigned int>::FromJSON(Parsed("-1")));
  // An exponent makes the number a double, even though 1e3 equals 1000.
  EXPECT_THROW(JSONConvert<std::int64_t>::FromJSON(Parsed("1e3")), std::bad_any_cast);
  EXPECT_THROW(JSONConvert<long long>::FromJSON(Parsed("false")), std::bad_any_cast);
}

TEST(JSONConvertTest, IntegersAreWrittenSignedUnlessTheyDoNotFit) {
  EXPECT_EQ(typeid(long long), JSONConvert<int>::ToJSON(-3).type());
  EXPECT_EQ(typeid(long long), JSONConvert<std::int64_t>::ToJSON(5).type());
  // 4000000000 is beyond a 32-bit int but fits long long, so the signed type is still used.
  EXPECT_EQ(typeid(long long), JSONConvert<unsigned int>::ToJSON(4000000000u).type());
  EXPECT_EQ(typeid(long long), JSONConvert<std::uint64_t>::ToJSON(9).type());
  // Only a value above LLONG_MAX needs the unsigned type, and the writer must then print its full
  // value.
  const std::any big = JSONConvert<std::uint64_t>::ToJSON(UINT64_MAX);
  ASSERT_EQ(typeid(unsigned long long), big.type());  // never written as -1
  EXPECT_EQ("18446744073709551615", GetJSONUTF8String(std::make_shared<std::any>(big), false));
}

TEST(JSONConvertTest, DoubleAcceptsNumbersOfEveryKind) {
  EXPECT_EQ(1.5, JSONConvert<double>::FromJSON(Parsed("1.5")));
  EXPECT_EQ(-9223372036854775808.0, JSONConvert<double>::FromJSON(Parsed("-9223372036854775808")));
  // A double cannot hold 2^64 - 1 exactly; the literal and the conversion both round to 2^64, so
  // they compare equal.
  EXPECT_EQ(18446744073709551615.0, JSONConvert<double>::FromJSON(Parsed("18446744073709551615")));
  // This is 2^53 + 1, which lies midway between two doubles; both sides become 9007199254740992.
  EXPECT_EQ(9007199254740993.0, JSONConvert<double>::FromJSON(Parsed("9007199254740993")));  // nearest
  EXPECT_EQ(3.0, JSONConvert<double>::FromJSON(std::any(3)));
  EXPECT_THROW(JSONConvert<double>::FromJSON(Parsed("\"1.5\"")), std::bad_any_cast);
  EXPECT_THROW(JSONConvert<double>::FromJSON(Parsed("true")), std::bad_any_cast);
  // A whole value stays a double and does not turn into an integer on the way out.
  EXPECT_EQ(typeid(double), JSONConvert<double>::ToJSON(2.0).type());
}

TEST(JSONConvertTest, BoolAcceptsBoolIntAndExactWords) {
  EXPECT_TRUE(JSONConvert<bool>::FromJSON(Parsed("true")));
  EXPECT_FALSE(JSONConvert<bool>::FromJSON(Parsed("false")));
  EXPECT_TRUE(JSONConvert<bool>::FromJSON(Parsed("\"true\"")));
  EXPECT_FALSE(JSONConvert<bool>::FromJSON(Parsed("\"false\"")));
  EXPECT_TRUE(JSONConvert<bool>::FromJSON(std::any(1)));  // a 32-bit int placed by an application
  EXPECT_FALSE(JSONConvert<bool>::FromJSON(std::any(0)));
  EXPECT_TRUE(JSONConvert<bool>::FromJSON(std::any(std::string("true"))));
  // The number 1 fails here although std::any(1) passed above, because the parser does not hold
  // integers as int. Words must match exactly, so case matters.
  for (const char* text : {"1", "0", "\"TRUE\"", "\"yes\"", "\"\"", "1.0", "null"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(JSONConvert<bool>::FromJSON(Parsed(text)), std::bad_any_cast);
  }
}

TEST(JSONConvertTest, StringsNeverFailAndConvertToUTF16) {
  EXPECT_EQ(UTF8String("abc"), JSONConvert<UTF8String>::FromJSON(Parsed("\"abc\"")));
  // The length is given because the constructor would otherwise stop at the NUL and yield just
  // "a".
  EXPECT_EQ(std::string("a\0b", 3), JSONConvert<std::string>::FromJSON(Parsed("\"a\\u0000b\"")));
  // Unlike the numeric conversions, a wrong type gives an empty string here, so a caller cannot
  // tell it from a real empty string.
  for (const char* text : {"5", "true", "null", "[\"x\"]", "{}"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(UTF8String(), JSONConvert<UTF8String>::FromJSON(Parsed(text)));
    EXPECT_EQ(UTF16String(), JSONConvert<UTF16String>::FromJSON(Parsed(text)));
  }
  // The input mixes raw UTF-8 with escapes. The surrogate pair d83d de00 combines to 0x10000 +
  // 0x3D * 0x400 + 0x200 = 0x1F600, a single character that takes two UTF-16 units again in the
  // result.
  EXPECT_EQ(UTF16String(u"h\u00e9\u4e2d\U0001F600"),
            JSONConvert<UTF16String>::FromJSON(Parsed("\"h\xC3\xA9\\u4e2d\\ud83d\\ude00\"")));
  const std::any back = JSONConvert<UTF16String>::ToJSON(u"\u00e9");
  EXPECT_EQ(UTF8String("\xC3\xA9"), std::any_cast<UTF8String>(back));
  // Standard strings are stored as UTF8String too, so readers of the model have one string type to
  // look for.
  EXPECT_EQ(typeid(UTF8String), JSONConvert<std::string>::ToJSON(std::string("x")).type());
}

TEST(JSONConvertTest, ContainersAndValuesPassThrough) {
  const std::any array = Parsed("[1,[2]]");
  const grammar::array copy = JSONConvert<grammar::array>::FromJSON(array);
  ASSERT_EQ(2u, copy.size());
  // Comparing JSONValues compares the pointers, so equality means that the nested [2] was not
  // duplicated. A change made through one array's element would be visible in the other.
  EXPECT_EQ(std::any_cast<const grammar::array&>(array)[1], copy[1]);  // elements are shared
  EXPECT_THROW(JSONConvert<grammar::array>::FromJSON(Parsed("{}")), std::bad_any_cast);
  EXPECT_EQ(1u, JSONConvert<grammar::object>::FromJSON(Parsed("{\"a\":1}")).size());
  EXPECT_THROW(JSONConvert<grammar::object>::FromJSON(Parsed("[]")), std::bad_any_cast);

  const JSONValue value = JSONConvert<JSONValue>::FromJSON(Parsed("{\"k\":[true]}"));
  EXPECT_EQ("{\"k\":[true]}", GetJSONUTF8String(value, false));
  // An empty pointer becomes an explicit JSON null, not an empty std::any.
  EXPECT_EQ(typeid(NullType), JSONConvert<JSONValue>::ToJSON(JSONValue()).type());
}

// A JSONValue (a result, an array element) is read through: the value it points to, as if that
// had been passed; an empty pointer is no value. Before, the pointer itself became the std::any.
TEST(JSONConvertTest, AJSONValueReadsTheValueItPointsTo) {
  // The tests below pick elements by index: 0 is 7, 4 is the string, 5 is null, 7 is the object
  // and 8 is the number that needs the unsigned type. In the raw string the escape reaches the
  // JSON parser undecoded.
  const grammar::array values = std::any_cast<grammar::array>(
      Parsed(R"([7, -1, 2.5, true, "t\u00e9", null, [1], {"a":1}, 18446744073709551615])"));
  EXPECT_EQ(7, JSONConvert<int>::FromJSON(values[0]));
  EXPECT_EQ(7u, JSONConvert<unsigned int>::FromJSON(values[0]));
  // long and long long are distinct types even where both have 64 bits, so each conversion is
  // tried.
  EXPECT_EQ(-1L, JSONConvert<long>::FromJSON(values[1]));
  EXPECT_EQ(-1LL, JSONConvert<long long>::FromJSON(values[1]));
  EXPECT_EQ(ULLONG_MAX, JSONConvert<unsigned long long>::FromJSON(values[8]));
  EXPECT_EQ(ULONG_MAX, JSONConvert<unsigned long>::FromJSON(values[8]));
  EXPECT_DOUBLE_EQ(2.5, JSONConvert<double>::FromJSON(values[2]));
  EXPECT_FLOAT_EQ(2.5f, JSONConvert<float>::FromJSON(values[2]));
  EXPECT_TRUE(JSONConvert<bool>::FromJSON(values[3]));
  EXPECT_EQ(UTF8String("t\xc3\xa9"), JSONConvert<UTF8String>::FromJSON(values[4]));
  EXPECT_EQ(std::string("t\xc3\xa9"), JSONConvert<std::string>::FromJSON(values[4]));
  EXPECT_EQ(UTF16String(u"t\u00e9"), JSONConvert<UTF16String>::FromJSON(values[4]));
  EXPECT_NO_THROW(JSONConvert<NullType>::FromJSON(values[5]));
  EXPECT_EQ(1u, JSONConvert<grammar::array>::FromJSON(values[6]).size());
  EXPECT_EQ(1u, JSONConvert<grammar::object>::FromJSON(values[7]).size());
  EXPECT_EQ("{\"a\":1}", GetJSONUTF8String(JSONConvert<JSONValue>::FromJSON(values[7]), false));
  // The wrong type still fails as for the value itself; an empty pointer holds nothing.
  EXPECT_THROW(JSONConvert<int>::FromJSON(values[4]), std::bad_any_cast);
  EXPECT_THROW(JSONConvert<int>::FromJSON(JSONValue()), std::bad_any_cast);
  // The rule that strings never fail holds for an empty pointer as well, while the int above
  // raises.
  EXPECT_EQ(UTF8String(), JSONConvert<UTF8String>::FromJSON(JSONValue()));
}

TEST(JSONConvertArrayTest, FillsUsedPositionsAndIgnoresTheRest) {
  int a = 0, b = 0;
  // The third element has no variable to go to and is ignored without an error.
  JSONConvertArray<int, int>::FromJSON(Parsed("[1,2,3]"), a, b);
  EXPECT_EQ(1, a);
  EXPECT_EQ(2, b);

  double d = 0;
  bool flag = false;
  UTF8String s;
  UTF16String w;
  std::int64_t big = 0;
  std::uint64_t ubig = 0;
  int last = 0;
  // Each position follows the conversion of its own type: the word "true" fills the bool, and
  // 4294967297 keeps its low 32 bits and fills the int with 1.
  JSONConvertArray<double, bool, UTF8String, UTF16String, std::int64_t, std::uint64_t, int>::FromJSON(
      Parsed("[0.5,\"true\",\"s\",\"w\",-2,18446744073709551615,4294967297]"), d, flag, s, w, big, ubig, last);
  EXPECT_EQ(0.5, d);
  EXPECT_TRUE(flag);
  EXPECT_EQ(UTF8String("s"), s);
  EXPECT_EQ(UTF16String(u"w"), w);
  EXPECT_EQ(-2, big);
  EXPECT_EQ(UINT64_MAX, ubig);
  EXPECT_EQ(1, last);
}

TEST(JSONConvertArrayTest, TooFewElementsOrWrongTypesRaiseTheConversionError) {
  qortest::AssertCapture capture;
  int a = 0, b = 0;
  // The extra parentheses keep the preprocessor from splitting the macro's argument at the comma
  // between the template arguments.
  EXPECT_THROW((JSONConvertArray<int, int>::FromJSON(Parsed("[1]"), a, b)), std::bad_any_cast);
  EXPECT_EQ(1, a);  // set before the missing one was found
  // Elements are converted from left to right, so a is assigned again before "x" fails for b.
  // After an exception the variables may be partly filled.
  EXPECT_THROW((JSONConvertArray<int, int>::FromJSON(Parsed("[1,\"x\"]"), a, b)), std::bad_any_cast);
  EXPECT_EQ(0u, capture.Count());  // conversion errors are not reported
}

TEST(JSONConvertArrayTest, ANonArrayIsReportedWithTheHeldTypeThenRaises) {
  qortest::AssertCapture capture;
  int a = 0;
  EXPECT_THROW(JSONConvertArray<int>::FromJSON(Parsed("{\"a\":1}"), a), std::bad_any_cast);
  // A bare int stands for a value that never came from the parser; its type name is still
  // reported.
  EXPECT_THROW(JSONConvertArray<int>::FromJSON(std::any(5), a), std::bad_any_cast);
  const auto records = capture.Records();
  ASSERT_EQ(2u, records.size());
  // Both reports differ only in the message, which is the name of the type found in place of the
  // array.
  for (const auto& [record, held] : {std::pair{records[0], "qorcore::serialization::grammar::object"},
                                     std::pair{records[1], "int"}}) {
    ExpectReport(record, "qorcore::serialization::JSONConvertArray::FromJSON", "any.type() == typeid(grammar::array)",
                 held);
  }
}

TEST(ExtractPropertyFromObjectTest, ReadsTypedPropertiesOfBothObjectForms) {
  const JSONValue call = JSONParse(R"({"id":7,"method":"Add","params":[1,2],"ok":true})");
  EXPECT_EQ(7, ExtractPropertyFromObject<std::int64_t>(call, "id"));
  EXPECT_EQ(UTF8String("Add"), ExtractPropertyFromObject<UTF8String>(call, "method"));
  EXPECT_TRUE(ExtractPropertyFromObject<bool>(call, "ok"));
  // The same lookup also works on the object itself, without the JSONValue around it.
  const auto& object = std::any_cast<const grammar::object&>(*call);
  EXPECT_EQ(7, ExtractPropertyFromObject<int>(object, "id"));
  // A key that is present with the wrong type raises the conversion error; only a missing key
  // reads as the default.
  EXPECT_THROW(ExtractPropertyFromObject<int>(call, "method"), std::bad_any_cast);

  // The array comes back by reference into the object, not as a copy.
  const grammar::array& params = ExtractPropertyFromObject<grammar::array>(call, "params");
  // Equal addresses prove that no copy was made. The reference is therefore valid only as long as
  // call keeps the object alive.
  EXPECT_EQ(&params, std::any_cast<grammar::array>(GetVariantInObject(call, "params").get()));
  EXPECT_EQ(&params, &ExtractPropertyFromObject<grammar::array>(object, "params"));
}

TEST(ExtractPropertyFromObjectTest, AMissingKeyIsReportedAndReadsAsTheDefault) {
  const JSONValue call = JSONParse(R"({"id":7})");
  qortest::AssertCapture capture;
  EXPECT_EQ(0, ExtractPropertyFromObject<int>(call, "xid"));
  EXPECT_EQ(0, ExtractPropertyFromObject<std::int64_t>(call, "xid"));
  EXPECT_EQ(0.0, ExtractPropertyFromObject<double>(call, "xid"));
  EXPECT_EQ(UTF8String(), ExtractPropertyFromObject<UTF8String>(call, "message"));
  // An empty JSONValue has no keys, so it is treated like an object that lacks the key and is not
  // dereferenced.
  EXPECT_EQ(UTF16String(), ExtractPropertyFromObject<UTF16String>(JSONValue(), "message"));
  const auto records = capture.Records();
  ASSERT_EQ(5u, records.size());
  // The expected keys, in the order of the five calls above.
  const char* keys[] = {"xid", "xid", "xid", "message", "message"};
  for (std::size_t i = 0; i < records.size(); ++i) {
    ExpectReport(records[i], kExtract, "v.get()", std::string("Unable to find key: ") + keys[i]);
  }
}

TEST(ExtractPropertyFromObjectTest, AMissingOrMistypedArrayEndsTheExtraction) {
  const JSONValue call = JSONParse(R"({"params":{"a":1}})");
  qortest::AssertCapture capture;
  // EXPECT_THROW could not tell the two errors apart well enough: std::bad_any_cast derives from
  // std::exception, so it has to be caught first to be recognized as the wrong one.
  try {
    (void)ExtractPropertyFromObject<grammar::array>(call, "missing");
    ADD_FAILURE() << "no exception";
  } catch (const std::bad_any_cast&) {
    ADD_FAILURE() << "a missing array is not a conversion error";
  } catch (const std::exception& e) {
    // The exception carries no text; the reason is found only in the report checked below.
    EXPECT_STREQ("", e.what());
  }
  // Here the key exists but holds an object, so the held type is reported and the conversion error
  // follows.
  EXPECT_THROW((void)ExtractPropertyFromObject<grammar::array>(call, "params"), std::bad_any_cast);
  const auto records = capture.Records();
  ASSERT_EQ(2u, records.size());
  ExpectReport(records[0], kExtract, "v.get()", "Unable to find key: missing");
  ExpectReport(records[1], kExtract, "v->type() == typeid(grammar::array)", "qorcore::serialization::grammar::object");
}

TEST(TypeNameTest, NamesModelAliasesShortly) {
  EXPECT_EQ("int", qorcore::utility::DemangledTypeName(typeid(int)));
  EXPECT_EQ("double", qorcore::utility::DemangledTypeName(typeid(double)));
  // The alias is printed rather than the full template name behind it, and the reports checked
  // above depend on such names.
  EXPECT_EQ("qorcore::UTF8String", qorcore::utility::DemangledTypeName(typeid(UTF8String)));
  EXPECT_EQ("qorcore::serialization::NullType", qorcore::utility::DemangledTypeName(typeid(NullType)));
  // type() of an empty std::any is typeid(void).
  EXPECT_EQ("void", qorcore::utility::DemangledTypeName(std::any().type()));
}

}  // namespace
