/*
 * Checks the JSON writer: the exact text it gives for each kind of value, and that JSONParse reads
 * the text back. Values are built with Value or MakeJSONValue, or parsed, then written and
 * compared with text spelled out by hand or taken from std::to_chars; data files go through parse,
 * write and parse again. What JSON cannot carry is covered too: invalid UTF-8, NaN, unsupported
 * types, and trees too deep or containing themselves, with an AssertCapture counting the reports
 * for the last two groups.
 */
#include "qorcore/serialization/JSON.h"

#include <gtest/gtest.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <string>

#include "support/AssertCapture.h"
#include "support/Files.h"

namespace {

using namespace qorcore::serialization;
using qorcore::UTF8String;

using qortest::ReadFile;

std::string Write(const JSONValue& v, bool pretty = false) {
  const UTF8String text = GetJSONUTF8String(v, pretty);
  return std::string(text.data(), text.size());
}

std::string RoundTrip(const std::string& text) { return Write(JSONParse(text.data(), text.size())); }

// Keeps exactly the type passed in, so the writer also meets types other than long long:
// Value(-99) holds an int, Value(42UL) an unsigned long. A std::any argument is not nested, so
// Value(std::any()) is empty.
JSONValue Value(std::any v) { return std::make_shared<std::any>(std::move(v)); }

TEST(JSONWriteTest, CompactTextListsKeysInOrder) {
  JSONValue call = BuildCall("Add", grammar::array{MakeJSONValue(1LL), MakeJSONValue(2LL)});
  // Added last but written first: the output follows the order of the keys, not of insertion.
  AddToObject(call, "id", MakeJSONValue(7LL), false);
  EXPECT_EQ(R"({"id":7,"method":"Add","params":[1,2]})", Write(call));
  EXPECT_EQ(R"({"a":[],"b":{},"c":[null,true,false,""]})", RoundTrip(R"( { "c" : [ null , true , false , "" ] , "b" : { } , "a" : [ ] } )"));
}

TEST(JSONWriteTest, PrettyTextIndentsByTwoSpaces) {
  EXPECT_EQ("{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {},\n  \"d\": []\n}",
            Write(JSONParse(R"({"a":[1,{"b":null}],"c":{},"d":[]})"), true));
  EXPECT_EQ("3", Write(JSONParse("3"), true));
}

TEST(JSONWriteTest, StringsUseTheShortEscapesAndUnicodeForOtherControls) {
  // The length 21 is given because of the zero byte, which would end a plain C string after 11
  // characters.
  const std::string raw("\"\\/\b\f\n\r\t\x01\x1f\x7f\0end\xC3\xA9\xF0\x9F\x98\x80", 21);
  EXPECT_EQ("\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\u0000end\xC3\xA9\xF0\x9F\x98\x80\"",
            Write(Value(UTF8String(raw.data(), raw.size()))));
  const UTF8String back = std::any_cast<UTF8String>(*JSONParse(Write(Value(UTF8String(raw.data(), raw.size()))).c_str()));
  EXPECT_EQ(raw, std::string(back.data(), back.size()));
}

TEST(JSONWriteTest, InvalidUTF8BecomesReplacementCharacters) {
  // Such text cannot be carried by JSON; the output must still read back.
  for (const char* bad : {"a\xC0\xAF" "b", "\xED\xA0\x80", "\xFF", "trunc\xE4\xB8"}) {
    SCOPED_TRACE(bad);
    const std::string text = Write(Value(UTF8String(bad)));
    EXPECT_NE(std::string::npos, text.find("\xEF\xBF\xBD"));
    EXPECT_NO_THROW(JSONParse(text.c_str()));
  }
  // Each of the two bad bytes gets its own replacement character. The literal is split because b
  // is a hex digit and would be read into the escape.
  EXPECT_EQ("\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\"", Write(Value(UTF8String("a\xC0\xAF" "b"))));
}

TEST(JSONWriteTest, SpecialBytesAnywhereInLongStrings) {
  // Each special byte at every position of plain text, around word and chunk boundaries.
  const std::pair<std::string, std::string> kSpecials[] = {
      {"\"", "\\\""},       {"\\", "\\\\"},           {"\n", "\\n"},   {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"},  {"\xC3\xA9", "\xC3\xA9"}, {"\xE4\xB8\x80", "\xE4\xB8\x80"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},      {"\xFF", "\xEF\xBF\xBD"}, {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const std::size_t length : {7u, 8u, 9u, 16u, 170u, 400u, 1100u}) {
    for (const auto& [special, escaped] : kSpecials) {
      // at == length puts the special bytes at the very end, where a cut sequence such as E4 B8
      // has no byte after it.
      for (std::size_t at = 0; at <= length; ++at) {
        const std::string plain(length, 'x');
        const std::string raw = plain.substr(0, at) + special + plain.substr(at);
        const std::string expected = "\"" + plain.substr(0, at) + escaped + plain.substr(at) + "\"";
        const std::string text = Write(Value(UTF8String(raw.data(), raw.size())));
        // Compared by hand so that the first mismatch ends the test with a short message, instead
        // of thousands of long ones.
        if (text != expected) {
          ADD_FAILURE() << "length " << length << ", at " << at << ", special " << escaped;
          return;
        }
      }
    }
  }
  // Long runs of escapes and multi-byte characters, well past what goes out in one piece.
  std::string raw;
  // Alternates a control character (6 bytes once escaped), a three-byte character and q" (3 bytes
  // once escaped). The 500 turns make 1000 bytes, written as 2003 with the enclosing quotes.
  for (int i = 0; i < 500; ++i) raw += i % 3 == 0 ? "\x01" : i % 3 == 1 ? "\xE2\x82\xAC" : "q\"";
  const UTF8String back = std::any_cast<UTF8String>(*JSONParse(Write(Value(UTF8String(raw.data(), raw.size()))).c_str()));
  EXPECT_EQ(raw, std::string(back.data(), back.size()));
}

TEST(JSONWriteTest, ShortStringsAsValuesAndKeys) {
  // Strings that fit the string's own small buffer, each special byte at every position, written
  // as a value and as a key; bytes left past the end of a shortened string are not text.
  const std::pair<std::string, std::string> kSpecials[] = {
      {"", ""}, {"\"", "\\\""}, {"\\", "\\\\"}, {"\x1f", "\\u001f"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\xEF\xBF\xBD"},
  };
  for (std::size_t length = 0; length < 16; ++length) {
    for (const auto& [special, escaped] : kSpecials) {
      // The sum skips specials longer than length: with length 1 and a two-byte special, 0 + 2 <=
      // 1 is false, so length - special.size() below cannot wrap around.
      for (std::size_t at = 0; at + special.size() <= length; ++at) {
        const std::string plain(length - special.size(), 'k');
        const std::string raw = plain.substr(0, at) + special + plain.substr(at);
        const std::string quoted = "\"" + plain.substr(0, at) + escaped + plain.substr(at) + "\"";
        grammar::object members;
        members.emplace(UTF8String(raw.data(), raw.size()), MakeJSONValue(UTF8String(raw.data(), raw.size())));
        if (Write(MakeJSONValue(std::move(members))) != "{" + quoted + ":" + quoted + "}") {
          ADD_FAILURE() << "length " << length << ", at " << at << ", special " << escaped;
          return;
        }
      }
    }
  }
  UTF8String cut("ab\"\\\n\x01\xFF");
  // Shortening may leave the old quote, backslash and control bytes in the buffer; a writer that
  // looked past size() would escape or print them.
  cut.resize(2);
  grammar::object withCut;
  withCut.emplace(cut, Value(cut));
  EXPECT_EQ(R"({"ab":"ab"})", Write(MakeJSONValue(std::move(withCut))));
  UTF8String onHeap;
  onHeap.reserve(100);
  onHeap = "a\"";
  EXPECT_EQ(R"("a\"")", Write(Value(onHeap)));
}

TEST(JSONWriteTest, SmallAndLargeIntegersOfEachType) {
  EXPECT_EQ("[0,9,10,99,100,-1,-99,7,42,100,9,99,1000]",
            Write(MakeJSONValue(grammar::array{
                MakeJSONValue(0LL), MakeJSONValue(9LL), MakeJSONValue(10LL), MakeJSONValue(99LL), MakeJSONValue(100LL),
                MakeJSONValue(-1LL), Value(-99), Value(7u), Value(42UL), Value(100ULL), Value(9L), Value(99ULL),
                Value(1000)})));
}

TEST(JSONWriteTest, NumbersRoundTripWithTheirType) {
  struct Case {
    std::any value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {LLONG_MIN, "-9223372036854775808"},
      {ULLONG_MAX, "18446744073709551615"},
      {-7, "-7"},
      {4000000000u, "4000000000"},
      {-3L, "-3"},
      {1.5f, "1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const JSONValue v = Value(c.value);
    EXPECT_EQ(c.text, Write(v));
    const JSONValue back = JSONParse(c.text);
    // NaN and the infinities read back as null, and other types change on the way: a float returns
    // as a double, an int as a long long.
    if (c.value.type() == typeid(double) && std::isfinite(std::any_cast<double>(c.value))) {
      // Needs the written point or exponent: 100.0 written as 100 would come back as an integer.
      ASSERT_EQ(typeid(double), back->type());
      EXPECT_EQ(std::any_cast<double>(c.value), std::any_cast<double>(*back));
      // -0.0 == 0.0, so the sign of zero needs its own check.
      EXPECT_EQ(std::signbit(std::any_cast<double>(c.value)), std::signbit(std::any_cast<double>(*back)));
    }
  }
}

// Doubles written without to_chars (integers, a few binary fraction digits) must read exactly as
// to_chars writes them: at the edges of every shortcut, on both sides of each, and at random.
TEST(JSONWriteTest, EveryDoubleIsWrittenAsToCharsWritesIt) {
  // std::to_chars gives the shortest exact text, with no point for whole numbers: 1e4 gives 10000,
  // which becomes 10000.0, while 1e5 gives the shorter 1e+05 and stays so. Infinity would become
  // inf.0, so the values below must be finite.
  const auto reference = [](double d) {
    char buf[40];
    char* end = std::to_chars(buf, buf + sizeof buf, d).ptr;
    std::string text(buf, end);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
  };
  std::vector<double> values = {0.0, -0.0, 1.0, 10.0, 1e4, 1e5, 123e5, 1e15, 1e16, 9007199254740991.0,
                                4503599627370495.5, 0.5, 0.25, 0.75, 0.125, 0.0625, 0.1, 0.3, 1.0 / 3, 5.5, -2.25};
  // Runs past 2^53, where doubles stop holding every integer; near the top the steps and fractions
  // are partly rounded away in the sums.
  for (int e = 0; e <= 54; ++e) {
    const double power = std::ldexp(1.0, e);
    for (const double fraction : {0.0, 0.5, 0.25, 0.125, 0.0625, 0.03125, 0.9375}) {
      for (const double step : {-1.0, 0.0, 1.0}) {
        values.push_back(power + step + fraction);
        values.push_back(-(power + step + fraction));
        values.push_back(std::nextafter(power + fraction, 0.0));
      }
    }
  }
  for (double ten = 1; ten < 1e17; ten *= 10) {
    for (const double scale : {1.0, 2.0, 25.0, 1000.0, 1234.0}) values.push_back(ten * scale);
  }
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    const int bits = static_cast<int>(random() % 54);  // 0 to 53 significant bits
    // At most 53 bits are kept, so the conversion is exact. Zero bits needs its own branch, since
    // shifting a 64-bit value by 64 is undefined.
    const double integer = bits == 0 ? 0.0 : static_cast<double>(random() >> (64 - bits));
    values.push_back(integer + static_cast<double>(random() % 16) / 16.0);
    values.push_back(integer * std::pow(10.0, static_cast<double>(random() % 8)));
  }
  for (const double d : values) {
    ASSERT_EQ(reference(d), Write(Value(d))) << std::hexfloat << d;
  }
}

TEST(JSONWriteTest, ApplicationValuesOfOtherTypes) {
  qortest::AssertCapture capture;
  // In order: a std::string, a C string, an empty any, a null pointer, a value inside a value, and
  // an unsupported type, which still yields null so that the text stays valid JSON.
  grammar::array values{Value(std::string("s")), Value(static_cast<const char*>("c")), Value(std::any()), JSONValue(),
                        Value(MakeJSONValue(true)), Value(std::map<int, int>())};
  EXPECT_EQ(R"(["s","c",null,null,true,null])", Write(Value(values)));
  const auto records = capture.Records();
  ASSERT_EQ(1u, records.size());  // the unsupported type is reported, the rest is normal
  EXPECT_EQ("qorcore::serialization::GetJSONUTF8String", records[0].function);
  // The closing bracket is left out because the type's name may go on with its default template
  // arguments.
  EXPECT_NE(std::string::npos, records[0].message.find("std::map<int, int"));
}

TEST(JSONWriteTest, AppendAddsToExistingText) {
  UTF8String out("prefix:");
  AppendJSONUTF8String(JSONParse("[1]"), out);
  AppendJSONUTF8String(JSONParse("{\"a\":\"b\"}"), out);
  EXPECT_EQ(UTF8String("prefix:[1]{\"a\":\"b\"}"), out);
  // Numbers alone, as members and as whole texts.
  for (const JSONValue& number : {Value(2.5), Value(-7LL), Value(1e300), Value(1.0)}) {
    UTF8String member("[");
    AppendJSONUTF8Member(number, member);
    UTF8String whole(",");
    AppendJSONUTF8String(number, whole);
    EXPECT_EQ("[" + Write(number), std::string(member.data(), member.size()));
    EXPECT_EQ("," + Write(number), std::string(whole.data(), whole.size()));
  }
}

// What this writer prints for each transform file (the suite gives no expected outputs).
// Rejected: the parser refuses lone surrogates and invalid UTF-8.
TEST(JSONWriteTest, TransformSuiteOutputs) {
  // A null text marks a file the parser must refuse. For -9223372036854775809 the nearest double
  // is -2^63; its 20 characters in full are shorter than the 22 of -9.223372036854776e+18, so it
  // is written out, with .0 to keep it a double.
  const std::map<std::string, const char*> expected = {
      {"number_-9223372036854775808.json", "[-9223372036854775808]"},
      {"number_-9223372036854775809.json", "[-9223372036854775808.0]"},  // beyond 64 bits: a double
      {"number_1.0.json", "[1.0]"},
      {"number_1.000000000000000005.json", "[1.0]"},
      {"number_1000000000000000.json", "[1000000000000000]"},
      {"number_10000000000000000999.json", "[10000000000000000999]"},  // fits unsigned 64-bit
      {"number_1e-999.json", "[0.0]"},
      {"number_1e6.json", "[1e+06]"},
      {"number_9223372036854775807.json", "[9223372036854775807]"},
      {"number_9223372036854775808.json", "[9223372036854775808]"},
      {"object_key_nfc_nfd.json", "{\"e\xCC\x81\":\"NFD\",\"\xC3\xA9\":\"NFC\"}"},  // byte order, no normalisation
      {"object_key_nfd_nfc.json", "{\"e\xCC\x81\":\"NFD\",\"\xC3\xA9\":\"NFC\"}"},
      {"object_same_key_different_values.json", "{\"a\":2}"},  // the last duplicate wins
      {"object_same_key_same_value.json", "{\"a\":1}"},
      {"object_same_key_unclear_values.json", "{\"a\":0}"},
      {"string_with_escaped_NULL.json", "[\"A\\u0000B\"]"},
      {"string_1_escaped_invalid_codepoint.json", nullptr},
      {"string_1_invalid_codepoint.json", nullptr},
      {"string_2_escaped_invalid_codepoints.json", nullptr},
      {"string_2_invalid_codepoints.json", nullptr},
      {"string_3_escaped_invalid_codepoints.json", nullptr},
      {"string_3_invalid_codepoints.json", nullptr},
  };
  std::size_t seen = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(QOR_TESTDATA_DIR) / "JSONTestSuite/test_transform")) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const auto it = expected.find(name);
    // Must stop here, since it->second is read below. With the count at the end, both a file
    // without an entry and an entry without a file fail.
    ASSERT_NE(expected.end(), it) << "undocumented transform file";
    ++seen;
    const std::string text = ReadFile(entry.path());
    if (it->second == nullptr) {
      EXPECT_THROW(JSONParse(text.data(), text.size()), JSONParseError);
      continue;
    }
    const std::string written = RoundTrip(text);
    EXPECT_EQ(it->second, written);
    EXPECT_EQ(written, RoundTrip(written));  // stable from the first write on
  }
  EXPECT_EQ(expected.size(), seen);
}

TEST(JSONWriteTest, CorpusRoundTripsExactly) {
  for (const char* file : {"canada.json", "citm_catalog.json", "twitter.json"}) {
    SCOPED_TRACE(file);
    const std::string text = ReadFile(std::filesystem::path(QOR_TESTDATA_DIR) / "corpus" / file);
    ASSERT_FALSE(text.empty());
    const JSONValue tree = JSONParse(text.data(), text.size());
    const UTF8String compact = GetJSONUTF8String(tree, false);
    EXPECT_TRUE(JSONEqual(tree, JSONParse(compact.data(), compact.size())));
    const UTF8String pretty = GetJSONUTF8String(tree, true);
    EXPECT_TRUE(JSONEqual(tree, JSONParse(pretty.data(), pretty.size())));
    EXPECT_EQ(compact, GetJSONUTF8String(JSONParse(compact.data(), compact.size()), false));
  }
}

// Nests depth arrays with a single 1 in the innermost; a depth of 0 also gives one array. The loop
// moves at downwards while root keeps the chain alive.
JSONValue DeepArrays(std::size_t depth) {
  JSONValue root = Value(grammar::array());
  JSONValue at = root;
  for (std::size_t i = 1; i < depth; ++i) {
    JSONValue child = Value(grammar::array());
    std::any_cast<grammar::array&>(*at).push_back(child);
    at = child;
  }
  std::any_cast<grammar::array&>(*at).push_back(MakeJSONValue(1LL));
  return root;
}

TEST(JSONWriteTest, TreesDeeperThanTheParserAllowsAreCutAndReported) {
  qortest::AssertCapture capture;
  JSONValue deep = DeepArrays(100000);
  const UTF8String text = GetJSONUTF8String(deep, false);
  // One report for the whole write, not one for each level left out.
  EXPECT_EQ(1u, capture.Count());
  const JSONValue back = JSONParse(text.data(), text.size());  // the cut output still reads back
  EXPECT_FALSE(JSONEqual(deep, back));
  EXPECT_TRUE(JSONEqual(deep, deep));
  JSONValue twin = DeepArrays(100000);
  EXPECT_TRUE(JSONEqual(twin, deep));  // compared without recursion
  // Must run before deep goes out of scope: dropping the last pointer would destroy 100000 arrays
  // one inside the other and could exhaust the stack.
  ReleaseJSONTree(deep);               // freed without recursion
  ReleaseJSONTree(twin);
  EXPECT_FALSE(deep);

  // A cycle ends at the same limit instead of writing forever.
  capture.Clear();
  JSONValue cycle = Value(grammar::array());
  // The array now owns a pointer to itself, so its reference count cannot drop to zero unaided.
  std::any_cast<grammar::array&>(*cycle).push_back(cycle);
  EXPECT_NO_THROW(JSONParse(GetJSONUTF8String(cycle, false).c_str()));
  EXPECT_EQ(1u, capture.Count());
  std::any_cast<grammar::array&>(*cycle).clear();  // break it so the test does not leak
}

}  // namespace
