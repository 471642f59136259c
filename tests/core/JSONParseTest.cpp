#include "qorcore/serialization/JSON.h"

#include <gtest/gtest.h>

#include <any>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "JSONTextParser.h"
#include "support/Files.h"

namespace {

using namespace qorcore::serialization;
using qorcore::UTF8String;

using qortest::ReadFile;

std::vector<std::filesystem::path> SuiteFiles(const char* folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(QOR_TESTDATA_DIR) / folder)) {
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Both parsers must agree: the DOM path serves every message, the strict text parser the
// documents the DOM cannot hold and every error offset.
enum class Outcome { kAccepted, kRejected };

Outcome ParseOutcome(const std::string& text, bool strictParser) {
  try {
    const JSONValue v = strictParser ? detail::ParseJSONTextStrict(text.data(), text.size())
                                     : JSONParse(text.data(), text.size());
    return v ? Outcome::kAccepted : Outcome::kRejected;
  } catch (const JSONParseError&) {
    return Outcome::kRejected;
  }
}

// Implementation-defined inputs and what this parser does with each, by group:
// - numbers beyond the double range (1e400 and the like): rejected, as any non-finite number;
// - integers beyond 64 bits: accepted as the nearest double; tiny exponents underflow to 0.0;
// - lone, inverted or malformed surrogates in \u escapes: rejected (no valid UTF-8 for them);
// - invalid UTF-8 bytes (overlong, surrogates, Latin-1, truncated, beyond U+10FFFF): rejected;
// - UTF-16 texts, with or without a byte order mark, and a UTF-8 byte order mark: rejected
//   (messages are UTF-8 without one);
// - 500 nested arrays: accepted (the limit is kJSONMaxDepth = 1024).
const std::map<std::string, Outcome> kImplementationDefined = {
    {"i_number_double_huge_neg_exp.json", Outcome::kAccepted},
    {"i_number_huge_exp.json", Outcome::kRejected},
    {"i_number_neg_int_huge_exp.json", Outcome::kRejected},
    {"i_number_pos_double_huge_exp.json", Outcome::kRejected},
    {"i_number_real_neg_overflow.json", Outcome::kRejected},
    {"i_number_real_pos_overflow.json", Outcome::kRejected},
    {"i_number_real_underflow.json", Outcome::kAccepted},
    {"i_number_too_big_neg_int.json", Outcome::kAccepted},
    {"i_number_too_big_pos_int.json", Outcome::kAccepted},
    {"i_number_very_big_negative_int.json", Outcome::kAccepted},
    {"i_object_key_lone_2nd_surrogate.json", Outcome::kRejected},
    {"i_string_1st_surrogate_but_2nd_missing.json", Outcome::kRejected},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", Outcome::kRejected},
    {"i_string_UTF-16LE_with_BOM.json", Outcome::kRejected},
    {"i_string_UTF-8_invalid_sequence.json", Outcome::kRejected},
    {"i_string_UTF8_surrogate_U+D800.json", Outcome::kRejected},
    {"i_string_incomplete_surrogate_and_escape_valid.json", Outcome::kRejected},
    {"i_string_incomplete_surrogate_pair.json", Outcome::kRejected},
    {"i_string_incomplete_surrogates_escape_valid.json", Outcome::kRejected},
    {"i_string_invalid_lonely_surrogate.json", Outcome::kRejected},
    {"i_string_invalid_surrogate.json", Outcome::kRejected},
    {"i_string_invalid_utf-8.json", Outcome::kRejected},
    {"i_string_inverted_surrogates_U+1D11E.json", Outcome::kRejected},
    {"i_string_iso_latin_1.json", Outcome::kRejected},
    {"i_string_lone_second_surrogate.json", Outcome::kRejected},
    {"i_string_lone_utf8_continuation_byte.json", Outcome::kRejected},
    {"i_string_not_in_unicode_range.json", Outcome::kRejected},
    {"i_string_overlong_sequence_2_bytes.json", Outcome::kRejected},
    {"i_string_overlong_sequence_6_bytes.json", Outcome::kRejected},
    {"i_string_overlong_sequence_6_bytes_null.json", Outcome::kRejected},
    {"i_string_truncated-utf-8.json", Outcome::kRejected},
    {"i_string_utf16BE_no_BOM.json", Outcome::kRejected},
    {"i_string_utf16LE_no_BOM.json", Outcome::kRejected},
    {"i_structure_500_nested_arrays.json", Outcome::kAccepted},
    {"i_structure_UTF-8_BOM_empty_object.json", Outcome::kRejected},
};

TEST(JSONParseTest, ConformanceSuiteThroughBothParsers) {
  const auto files = SuiteFiles("JSONTestSuite/test_parsing");
  ASSERT_GT(files.size(), 300u);
  std::size_t implementationDefined = 0;
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    SCOPED_TRACE(name);
    const std::string text = ReadFile(path);
    Outcome expected;
    if (name.rfind("y_", 0) == 0) {
      expected = Outcome::kAccepted;
    } else if (name.rfind("n_", 0) == 0) {
      expected = Outcome::kRejected;
    } else {
      const auto it = kImplementationDefined.find(name);
      ASSERT_NE(it, kImplementationDefined.end()) << "undocumented i_ file";
      expected = it->second;
      ++implementationDefined;
    }
    EXPECT_EQ(expected, ParseOutcome(text, false));
    EXPECT_EQ(expected, ParseOutcome(text, true));
  }
  EXPECT_EQ(kImplementationDefined.size(), implementationDefined);
}

struct ErrorCase {
  const char* name;
  std::string text;
  std::size_t offset;
  const char* reason;
};

TEST(JSONParseTest, ErrorsNameTheOffsetAndTheReason) {
  const ErrorCase cases[] = {
      {"empty", "", 0, "no JSON value"},
      {"whitespace only", "  \n", 3, "no JSON value"},
      {"trailing bytes", "{} x", 3, "trailing bytes"},
      {"NUL after the value", std::string("123\0", 4), 3, "NUL byte"},
      {"NUL after an object", std::string("{\"a\":1}\0", 8), 7, "NUL byte"},
      {"leading zero", "[01]", 1, "leading zero"},
      {"trailing comma", "[1,]", 3, "trailing comma"},
      {"single quotes", "['a']", 1, "unexpected character"},
      {"raw control character", "[\"a\tb\"]", 3, "control character"},
      {"invalid UTF-8", "[\"\xC0\xAF\"]", 2, "invalid UTF-8"},
      {"lone high surrogate", "[\"x\\uD800\"]", 3, "lone high surrogate"},
      {"lone low surrogate", "[\"\\uDC00\"]", 2, "lone low surrogate"},
      {"bad escape", "[\"\\x\"]", 2, "invalid escape"},
      {"out of double range", "[1e400]", 1, "outside the range of double"},
      {"negative out of range", "[-1e400]", 1, "outside the range of double"},
      {"missing colon", "{\"a\" 1}", 5, "expected ':'"},
      {"unterminated", "[1,2", 4, "expected ',' or ']'"},
      {"byte order mark", "\xEF\xBB\xBF{}", 0, "byte order mark"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      JSONParse(c.text.data(), c.text.size());
      ADD_FAILURE() << "accepted";
    } catch (const JSONParseError& e) {
      EXPECT_EQ(c.offset, e.Offset());
      const std::string what = e.what();
      EXPECT_NE(std::string::npos, what.find("at byte " + std::to_string(c.offset))) << what;
      EXPECT_NE(std::string::npos, what.find(c.reason)) << what;
    }
  }
}

template <class T>
T Held(const JSONValue& array, std::size_t i = 0) {
  const auto& elements = std::any_cast<const grammar::array&>(*array);
  return std::any_cast<T>(*elements.at(i));
}

TEST(JSONParseTest, IntegersTakeTheNarrowestOfSignedUnsignedAndDouble) {
  EXPECT_EQ(LLONG_MAX, Held<long long>(JSONParse("[9223372036854775807]")));
  EXPECT_EQ(LLONG_MIN, Held<long long>(JSONParse("[-9223372036854775808]")));
  EXPECT_EQ(9223372036854775808ULL, Held<unsigned long long>(JSONParse("[9223372036854775808]")));
  EXPECT_EQ(ULLONG_MAX, Held<unsigned long long>(JSONParse("[18446744073709551615]")));
  // Beyond 64 bits: still valid JSON, read as the nearest double rather than refused.
  EXPECT_EQ(18446744073709551616.0, Held<double>(JSONParse("[18446744073709551616]")));
  EXPECT_EQ(-9223372036854775809.0, Held<double>(JSONParse("[-9223372036854775809]")));
  EXPECT_EQ(1e30, Held<double>(JSONParse("[1000000000000000000000000000000]")));
  EXPECT_EQ(0, Held<long long>(JSONParse("[-0]")));
  EXPECT_EQ(1.0, Held<double>(JSONParse("[1.0]")));
  EXPECT_EQ(1e6, Held<double>(JSONParse("[1E6]")));
  EXPECT_EQ(0.0, Held<double>(JSONParse("[1e-999]")));
  EXPECT_TRUE(std::signbit(Held<double>(JSONParse("[-1e-999]"))));
  EXPECT_EQ(1.7976931348623157e308, Held<double>(JSONParse("[1.7976931348623157e308]")));
  // A big integer anywhere sends the whole document through the text parser; the rest is intact.
  const JSONValue mixed = JSONParse(R"({"a":[1,2.5,"s",true,null],"big":123456789012345678901234})");
  EXPECT_EQ(UTF8String(R"({"a":[1,2.5,"s",true,null],"big":1.2345678901234569e+23})"),
            GetJSONUTF8String(mixed, false));
}

// Short texts are read without the DOM: their doubles must be the correctly rounded ones, bit for
// bit as the strict parser reads them, on both sides of the exact shortcut (15 digits, no exponent).
TEST(JSONParseTest, ShortTextsReadEveryDoubleCorrectlyRounded) {
  const char* const kNumbers[] = {"0.3", "0.1", "-0.0", "2.5", "0.000001", "123456789012345.6", "12345678901234.56",
                                  "0.30000000000000004", "9007199254740993.0", "1.7976931348623157e308",
                                  "2.2250738585072011e-308", "4.9e-324", "1e22", "1e23", "-123.456e-7", "5e-1"};
  for (const char* number : kNumbers) {
    SCOPED_TRACE(number);
    const std::string text = std::string("[") + number + "]";
    const double read = Held<double>(JSONParse(text.c_str()));
    const double strict = Held<double>(detail::ParseJSONTextStrict(text.data(), text.size()));
    EXPECT_EQ(0, std::memcmp(&read, &strict, sizeof read)) << read << " against " << strict;
  }
}

TEST(JSONParseTest, StringsDecodeEveryEscape) {
  const JSONValue v = JSONParse(R"(["\"\\\/\b\f\n\r\t", "\u0000A\u00e9\u4e2d\ud83d\ude00"])");
  EXPECT_EQ(UTF8String("\"\\/\b\f\n\r\t"), Held<UTF8String>(v, 0));
  EXPECT_EQ(UTF8String("\0A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", 11), Held<UTF8String>(v, 1));
}

TEST(JSONParseTest, DuplicateKeysKeepTheLastValue) {
  EXPECT_EQ(UTF8String(R"({"a":2,"b":1})"), GetJSONUTF8String(JSONParse(R"({"a":1,"b":1,"a":2})"), false));
  EXPECT_EQ(UTF8String(R"({"a":2})"), GetJSONUTF8String(detail::ParseJSONTextStrict(R"({"a":1,"a":2})", 13), false));
}

TEST(JSONParseTest, MembersInAnyKeyOrderLandInTheirPlace) {
  // Ascending, descending, interleaved and repeated keys, through both parsers.
  const char* const kCases[][2] = {
      {R"({"a":1,"b":2,"c":3})", R"({"a":1,"b":2,"c":3})"},
      {R"({"c":3,"b":2,"a":1})", R"({"a":1,"b":2,"c":3})"},
      {R"({"b":1,"d":2,"a":3,"c":4,"e":5,"a":6})", R"({"a":6,"b":1,"c":4,"d":2,"e":5})"},
      {R"({"k":1,"k":2,"k":3})", R"({"k":3})"},
      {R"({"ab":1,"a":2,"abc":3,"":4})", R"({"":4,"a":2,"ab":1,"abc":3})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c[0]);
    EXPECT_EQ(UTF8String(c[1]), GetJSONUTF8String(JSONParse(c[0]), false));
    EXPECT_EQ(UTF8String(c[1]), GetJSONUTF8String(detail::ParseJSONTextStrict(c[0], std::strlen(c[0])), false));
  }
}

std::string LongText(std::size_t bytes) {
  std::string text = "[";
  for (int i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ',';
    text += R"({"z":)" + std::to_string(i) + R"(,"a":[1.5,"s\n",true,null],"m":{"y":-1,"x":"\u00e9"}})";
  }
  text += ']';
  return text;
}

TEST(JSONParseTest, LongTextsParseLikeShortOnes) {
  // Well beyond what a thread's own parser keeps buffers for.
  const std::string text = LongText(1u << 20);
  const JSONValue strict = detail::ParseJSONTextStrict(text.data(), text.size());
  EXPECT_TRUE(JSONEqual(strict, JSONParse(text.data(), text.size())));
  std::vector<char> padded(text.begin(), text.end());
  padded.resize(text.size() + kJSONParsePadding, 'x');
  EXPECT_TRUE(JSONEqual(strict, JSONParse(padded.data(), text.size(), padded.size())));
  // Refused texts still name the offset; a huge integer still goes through the text parser.
  std::string bad = text;
  bad[bad.size() - 2] = ',';  // the last object now expects a key where the ']' stands
  try {
    JSONParse(bad.data(), bad.size());
    ADD_FAILURE() << "accepted";
  } catch (const JSONParseError& e) {
    EXPECT_EQ(bad.size() - 1, e.Offset());
  }
  std::string big = text;
  big.insert(big.size() - 1, ",123456789012345678901234");
  const JSONValue withBig = JSONParse(big.data(), big.size());
  const auto& array = std::any_cast<const grammar::array&>(*withBig);
  EXPECT_EQ(1.2345678901234568e+23, std::any_cast<double>(*array.back()));
  // Long texts one after another (the parser for them is kept meanwhile), shorter and longer
  // than the one before and past the size it is kept for, with a short one and a refused one
  // between them.
  for (const std::size_t bytes : {std::size_t{300} << 10, std::size_t{2} << 20, std::size_t{5} << 20,
                                  std::size_t{100}, std::size_t{1} << 20}) {
    SCOPED_TRACE(bytes);
    const std::string next = LongText(bytes);
    EXPECT_TRUE(
        JSONEqual(detail::ParseJSONTextStrict(next.data(), next.size()), JSONParse(next.data(), next.size())));
    EXPECT_THROW(JSONParse(next.data(), next.size() - 1), JSONParseError);
  }
}

// A long text of few values is read in one pass by the project's parser: what it builds is what
// the DOM builds. Every accepted suite document beside a long string (so the text is long and its
// values few) gives, byte for byte as written back, the document's own tree from the DOM.
TEST(JSONParseTest, LongTextsOfFewValuesBuildTheDOMsTree) {
  const std::string filler(300u << 10, 'x');
  std::size_t compared = 0;
  for (const auto& path : SuiteFiles("JSONTestSuite/test_parsing")) {
    const std::string text = ReadFile(path);
    JSONValue alone;
    try {
      alone = JSONParse(text.data(), text.size());
    } catch (const JSONParseError&) {
      continue;
    }
    SCOPED_TRACE(path.filename().string());
    const std::string beside = "[" + text + ",\"" + filler + "\"]";
    const JSONValue tree = JSONParse(beside.data(), beside.size());
    const auto& array = std::any_cast<const grammar::array&>(*tree);
    ASSERT_EQ(2u, array.size());
    EXPECT_EQ(GetJSONUTF8String(alone, false), GetJSONUTF8String(array[0], false));
    ++compared;
  }
  EXPECT_GT(compared, 90u);
}

// Special bytes and escapes of every kind inside long strings, at and around the edges of the
// scan's 16-, 32- and 64-byte steps, read back exactly; a refused long string names its offset.
TEST(JSONParseTest, LongStringsReadBackEveryByte) {
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\xC3\xA9",
                                  "\xE4\xB8\x80", "\xF0\x9F\x98\x80", "/"};
  std::string raw;
  std::size_t k = 0;
  while (raw.size() < (300u << 10)) {
    raw.append(k % 97, 'p');  // every distance between specials up to 96
    raw += specials[k % std::size(specials)];
    ++k;
  }
  const JSONValue value = MakeJSONValue(std::any(UTF8String(raw.data(), raw.size())));
  const UTF8String written = GetJSONUTF8String(value, false);
  const JSONValue back = JSONParse(written.data(), written.size());
  const auto& text = std::any_cast<const UTF8String&>(*back);
  EXPECT_TRUE(std::string_view(text.data(), text.size()) == raw);
  // \u escapes: a character of two bytes and a surrogate pair of four.
  std::string escaped = "\"";
  std::string decoded;
  for (std::size_t i = 0; escaped.size() < (300u << 10); ++i) {
    escaped.append(i % 70, 'q');
    decoded.append(i % 70, 'q');
    escaped += i % 2 ? "\\u00e9" : "\\ud83d\\ude00";
    decoded += i % 2 ? "\xC3\xA9" : "\xF0\x9F\x98\x80";
  }
  escaped += '"';
  const JSONValue unescaped = JSONParse(escaped.data(), escaped.size());
  const auto& got = std::any_cast<const UTF8String&>(*unescaped);
  EXPECT_TRUE(std::string_view(got.data(), got.size()) == decoded);
  // A control character inside a long string is refused where it stands.
  std::string bad = "[\"" + std::string(300u << 10, 'r') + "\"]";
  bad[200000] = '\x01';
  try {
    JSONParse(bad.data(), bad.size());
    ADD_FAILURE() << "accepted";
  } catch (const JSONParseError& e) {
    EXPECT_EQ(200000u, e.Offset());
  }
}

std::string Nested(std::size_t depth, bool objects) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"k\":" : "[";
  text += "0";
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(JSONParseTest, NestingIsLimitedTo1024Levels) {
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    const std::string ok = Nested(kJSONMaxDepth, objects);
    EXPECT_EQ(Outcome::kAccepted, ParseOutcome(ok, false));
    EXPECT_EQ(Outcome::kAccepted, ParseOutcome(ok, true));
    const std::string deep = Nested(kJSONMaxDepth + 1, objects);
    try {
      JSONParse(deep.data(), deep.size());
      ADD_FAILURE() << "accepted";
    } catch (const JSONParseError& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find("deeper than 1024")) << e.what();
    }
    EXPECT_EQ(Outcome::kRejected, ParseOutcome(deep, true));
  }
  // A deep tree the parser returns is freed, written and compared without trouble.
  const JSONValue tree = JSONParse(Nested(kJSONMaxDepth, false).c_str());
  EXPECT_TRUE(JSONEqual(tree, JSONParse(GetJSONUTF8String(tree, false).c_str())));
}

TEST(JSONParseTest, HundredThousandOpenBracketsAreRejectedWithoutRecursion) {
  for (const std::string& text : {std::string(100000, '['), std::string(100000, '[') + std::string(100000, ']'),
                                  Nested(100000, true)}) {
    EXPECT_EQ(Outcome::kRejected, ParseOutcome(text, false));
    EXPECT_EQ(Outcome::kRejected, ParseOutcome(text, true));
  }
}

TEST(JSONParseTest, LengthCapacityAndNulTermination) {
  const std::string request = R"({"id":7,"method":"Add","params":[1,2]})";
  // In place: the spare capacity after the text is readable padding.
  std::vector<char> padded(request.begin(), request.end());
  padded.resize(request.size() + kJSONParsePadding, 'x');
  const JSONValue inPlace = JSONParse(padded.data(), request.size(), padded.size());
  EXPECT_EQ(UTF8String(request), GetJSONUTF8String(inPlace, false));
  // Without enough capacity the text is copied; bytes after length are never looked at.
  std::string withGarbage = request + "garbage";
  EXPECT_EQ(UTF8String(request),
            GetJSONUTF8String(JSONParse(withGarbage.data(), request.size(), request.size() + 3), false));
  // The NUL-terminated form stops at the first NUL; the sized form counts it as trailing bytes.
  const std::string message = request + std::string(1, '\0') + "junk";
  EXPECT_EQ(UTF8String(request), GetJSONUTF8String(JSONParse(message.c_str()), false));
  EXPECT_THROW(JSONParse(message.data(), request.size() + 1), JSONParseError);
  EXPECT_THROW(JSONParse(nullptr), JSONParseError);
  EXPECT_THROW(JSONParse(nullptr, 0), JSONParseError);
}

TEST(JSONParseTest, ScalarDocumentsAreAccepted) {
  EXPECT_EQ(typeid(long long), JSONParse("42")->type());
  EXPECT_EQ(typeid(UTF8String), JSONParse(" \"s\" ")->type());
  EXPECT_EQ(typeid(NullType), JSONParse("null")->type());
  EXPECT_EQ(typeid(bool), JSONParse("false")->type());
}


// A reader of a few members gets what the whole tree holds under them, and the same texts are
// refused at the same byte.
unsigned gPresent = 0;
bool NeverWhole(unsigned present) {
  gPresent = present;
  return false;
}
bool AlwaysWhole(unsigned present) {
  gPresent = present;
  return true;
}

void ExpectMembersOfWholeTree(const std::string& text) {
  static constexpr std::string_view kKeys[] = {"a", "id", "z\xC3\xA9"};
  constexpr std::size_t kCount = std::size(kKeys);
  const JSONValue tree = JSONParse(text.data(), text.size());
  const auto* object = std::any_cast<grammar::object>(tree.get());
  unsigned expected = object ? kJSONMembersOfObject : 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (object && object->count(kKeys[i]) != 0) expected |= 1u << i;
  }
  std::vector<char> padded(text.begin(), text.end());
  padded.resize(text.size() + kJSONParsePadding, '}');
  for (const bool whole : {false, true}) {
    for (const std::size_t capacity : {text.size(), padded.size()}) {
      SCOPED_TRACE(std::string(whole ? "whole" : "members") + (capacity > text.size() ? ", in place" : ", copied"));
      JSONValue found[kCount];
      gPresent = ~0u;
      const JSONValue all = JSONParseMembers(padded.data(), text.size(), capacity, kKeys, kCount, found,
                                             whole ? &AlwaysWhole : &NeverWhole);
      EXPECT_EQ(expected, gPresent);
      if (whole) {
        EXPECT_EQ(GetJSONUTF8String(tree, false), GetJSONUTF8String(all, false));
      } else {
        EXPECT_FALSE(all);
      }
      for (std::size_t i = 0; i < kCount; ++i) {
        if (!(expected & (1u << i))) {
          EXPECT_FALSE(found[i]) << kKeys[i];
          continue;
        }
        ASSERT_TRUE(found[i]) << kKeys[i];
        EXPECT_EQ(GetJSONUTF8String(object->find(kKeys[i])->second, false), GetJSONUTF8String(found[i], false));
      }
    }
  }
}

TEST(JSONParseTest, MembersReadAloneAreThoseOfTheWholeTree) {
  std::size_t accepted = 0;
  std::size_t refused = 0;
  for (const auto& path : SuiteFiles("JSONTestSuite/test_parsing")) {
    const std::string doc = ReadFile(path);
    SCOPED_TRACE(path.filename().string());
    std::size_t offset = 0;
    try {
      JSONParse(doc.data(), doc.size());
    } catch (const JSONParseError& e) {
      offset = e.Offset();
      JSONValue found[1];
      const std::string_view key = "id";
      try {
        JSONParseMembers(doc.data(), doc.size(), doc.size(), &key, 1, found, &NeverWhole);
        ADD_FAILURE() << "accepted";
      } catch (const JSONParseError& again) {
        EXPECT_EQ(offset, again.Offset());
      }
      ++refused;
      continue;
    }
    // The document itself, then as the value of members before, between and after others, as a
    // duplicate (the last one wins) and under an escaped key.
    for (const std::string& text :
         {doc, "{\"a\":" + doc + "}", "{\"b\":0,\"id\":" + doc + ",\"y\":[" + doc + "]}",
          "{\"id\":1,\"a\":" + doc + ",\"id\":" + doc + "}", "{\"z\\u00e9\":" + doc + ",\"a\":null}"}) {
      ExpectMembersOfWholeTree(text);
    }
    ++accepted;
  }
  EXPECT_GT(accepted, 90u);
  EXPECT_GT(refused, 180u);
  // What the DOM refuses or does not serve: an integer beyond 64 bits, a long text.
  ExpectMembersOfWholeTree("{\"id\":123456789012345678901234,\"a\":[2]}");
  ExpectMembersOfWholeTree("{\"a\":\"" + std::string(300u << 10, 'x') + "\",\"id\":5}");
  ExpectMembersOfWholeTree(LongText(300u << 10));
}

}  // namespace

// Values and keys of a tree, the way a bounded parse counts them (for texts without duplicate keys).
std::size_t TreeNodes(const JSONValue& value) {
  std::size_t nodes = 1;
  if (const auto* array = std::any_cast<grammar::array>(value.get())) {
    for (const JSONValue& element : *array) nodes += TreeNodes(element);
  } else if (const auto* object = std::any_cast<grammar::object>(value.get())) {
    for (const auto& member : *object) nodes += 1 + TreeNodes(member.second);
  }
  return nodes;
}

// Every way a bounded parse reads text: accepted exactly up to its node count, refused one node
// below it with the same error, and the tree built within the bound is the unbounded one.
void ExpectBoundAt(const std::string& text, std::size_t nodes) {
  std::vector<char> padded(text.begin(), text.end());
  padded.resize(text.size() + kJSONParsePadding, ' ');
  const JSONValue unbounded = JSONParse(text.data(), text.size());
  static constexpr std::string_view kKeys[] = {"a", "id"};
  using Parse = JSONValue (*)(const std::string&, const std::vector<char>&, std::size_t);
  const Parse kParses[] = {
      [](const std::string& t, const std::vector<char>&, std::size_t max) {
        return JSONParse(t.data(), t.size(), t.size(), max);
      },
      [](const std::string& t, const std::vector<char>& p, std::size_t max) {
        return JSONParse(p.data(), t.size(), p.size(), max);
      },
      [](const std::string& t, const std::vector<char>&, std::size_t max) {
        return detail::ParseJSONTextStrict(t.data(), t.size(), max);
      },
      [](const std::string&, const std::vector<char>& p, std::size_t max) {
        JSONValue found[2];
        return JSONParseMembers(p.data(), p.size() - kJSONParsePadding, p.size(), kKeys, 2, found,
                                [](unsigned) { return true; }, max);
      },
      [](const std::string& t, const std::vector<char>&, std::size_t max) {
        JSONValue found[2];
        JSONParseMembers(t.data(), t.size(), t.size(), kKeys, 2, found, nullptr, max);
        return JSONValue(MakeJSONValue(std::any(grammar::array{found[0], found[1]})));
      },
  };
  std::size_t offset = 0;  // the first way's, which every other must give
  for (std::size_t way = 0; way < std::size(kParses); ++way) {
    SCOPED_TRACE(way);
    const JSONValue within = kParses[way](text, padded, nodes);
    if (way < 4) {
      EXPECT_TRUE(JSONEqual(unbounded, within));
    }
    EXPECT_NO_THROW(kParses[way](text, padded, 0));
    try {
      kParses[way](text, padded, nodes - 1);
      ADD_FAILURE() << "accepted beyond its bound";
    } catch (const JSONParseLimitError& e) {
      EXPECT_EQ(nodes - 1, e.MaxNodes());
      if (way == 0) offset = e.Offset();
      EXPECT_EQ(offset, e.Offset());
      EXPECT_NE(std::string(e.what()).find("more than " + std::to_string(nodes - 1) + " nodes"), std::string::npos);
    }
  }
}

TEST(JSONParseTest, BoundedParsesCountEveryValueAndKey) {
  struct Case {
    const char* text;
    std::size_t nodes;
    std::size_t offsetBeyond;  // where the node past nodes - 1 starts
  };
  const Case kCases[] = {
      {"[[]]", 2, 1},
      {"[[],{}]", 3, 4},
      {R"({"a":1})", 3, 5},
      {R"([1.5,"x",true,false,null,-2,18446744073709551615])", 8, 28},
      {R"({"id":{"b":[[],{}]},"z":"s"})", 9, 24},
      {R"({"k":1,"k":2})", 5, 11},                 // a duplicate key counts though only one stays
      {R"([123456789012345678901234,[0]])", 4, 27},  // beyond 64 bits: the DOM refuses, the text parser reads
      {" [ 0 , 0 ] ", 3, 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    ExpectBoundAt(c.text, c.nodes);
    try {
      JSONParse(c.text, std::strlen(c.text), std::strlen(c.text), c.nodes - 1);
    } catch (const JSONParseLimitError& e) {
      EXPECT_EQ(c.offsetBeyond, e.Offset());
    }
  }
  // Long texts, dense and of few values, which the bound sends to the counting parser.
  for (const std::string& text : {LongText(300u << 10), "[\"" + std::string(1u << 20, 'x') + "\",[],{}]"}) {
    SCOPED_TRACE(text.size());
    ExpectBoundAt(text, TreeNodes(JSONParse(text.data(), text.size())));
  }
}

TEST(JSONParseTest, ABoundAtHalfTheLengthOrAboveChangesNothing) {
  // The densest texts: every node but the first in two bytes of its own.
  std::string dense = "[0";
  while (dense.size() < (600u << 10)) dense += ",0";
  dense += ']';
  for (const std::string& text : {std::string("0"), std::string("[0,0,0]"), std::string(R"({"":0})"), dense}) {
    SCOPED_TRACE(text.size());
    const std::size_t half = text.size() / 2 + text.size() % 2;
    EXPECT_EQ(half, TreeNodes(JSONParse(text.data(), text.size())));
    EXPECT_NO_THROW(JSONParse(text.data(), text.size(), text.size(), half));
  }
}

TEST(JSONParseTest, ATextOfEmptyArraysIsRefusedAtTheBound) {
  // Eight MiB of the costliest node per byte; refused after the bound's nodes, with or without
  // the spare capacity of an in-place parse, and through the members parse.
  std::string text = "[";
  while (text.size() < (8u << 20)) text += "[],";
  text.back() = ']';
  std::vector<char> padded(text.begin(), text.end());
  padded.resize(text.size() + kJSONParsePadding, ' ');
  EXPECT_THROW(JSONParse(text.data(), text.size(), text.size(), 1000), JSONParseLimitError);
  EXPECT_THROW(JSONParse(padded.data(), text.size(), padded.size(), 1000), JSONParseLimitError);
  JSONValue found[1];
  const std::string_view key = "id";
  EXPECT_THROW(JSONParseMembers(padded.data(), text.size(), padded.size(), &key, 1, found, nullptr, 1000),
               JSONParseLimitError);
  EXPECT_NO_THROW(JSONParse(text.data(), text.size(), text.size(), text.size() / 3 + 1));
}
