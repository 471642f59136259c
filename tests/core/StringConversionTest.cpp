/*
 * Checks the conversions between UTF-8 and UTF-16 and the widening of ASCII, above all what
 * malformed input turns into. Two tables pair an input with its exact output, with U+FFFD standing
 * for what cannot be decoded, and one test sends every Unicode scalar value to UTF-8 and back.
 * UTF8to16 can also report whether the input was malformed and at which byte this began, while
 * UTF16to8 is checked by its text alone.
 */
#include "qorcore/string/StringConversion.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qorcore::UTF16String;
using qorcore::UTF8String;
using qorcore::string::AsciiToUTF16;
using qorcore::string::UTF16to8;
using qorcore::string::UTF8to16;

constexpr char16_t R = 0xFFFD;

// firstInvalid is a byte offset into input, not an index into the output, and counts only when
// invalid is set.
struct Utf8Case {
  const char* name;
  std::string input;
  std::u16string expected;
  bool invalid;
  std::size_t firstInvalid;
};

const Utf8Case kUtf8Cases[] = {
    {"empty", "", u"", false, 0},
    {"ascii", "abc", u"abc", false, 0},
    {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3), false, 0},
    {"two-byte", "\xC3\xA9", u"\u00E9", false, 0},
    {"three-byte", "\xE2\x82\xAC", u"\u20AC", false, 0},
    {"four-byte", "\xF0\x9F\x98\x80", u"\U0001F600", false, 0},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", false, 0},
    {"U+D7FF before surrogates", "\xED\x9F\xBF", u"\uD7FF", false, 0},
    {"U+E000 after surrogates", "\xEE\x80\x80", u"\uE000", false, 0},
    {"truncated two-byte at end", "a\xC3", {u'a', R}, true, 1},
    {"truncated three-byte", "\xE2\x82", {R}, true, 0},
    {"truncated four-byte then ASCII", "\xF0\x9F\x98" "a", {R, u'a'}, true, 0},
    {"lead then ASCII", "\xE2" "ab", {R, u'a', u'b'}, true, 0},
    {"overlong two-byte", "\xC0\xAF", {R, R}, true, 0},
    {"overlong C1", "\xC1\xBF", {R, R}, true, 0},
    {"overlong three-byte", "\xE0\x80\xAF", {R, R, R}, true, 0},
    {"overlong four-byte", "\xF0\x80\x80\xAF", {R, R, R, R}, true, 0},
    {"encoded high surrogate", "\xED\xA0\x80", {R, R, R}, true, 0},
    {"encoded low surrogate", "x\xED\xBF\xBF", {u'x', R, R, R}, true, 1},
    {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}, true, 0},
    {"F5 lead", "\xF5\x80\x80\x80", {R, R, R, R}, true, 0},
    {"FF byte", "\xFF", {R}, true, 0},
    {"stray continuations", "\x80\xBF", {R, R}, true, 0},
    // The example of maximal-subpart replacement given with the Unicode standard.
    {"mixed maximal subparts", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     {u'a', R, R, R, u'b', R, u'c', R, R, u'd'}, true, 1},
    {"invalid after an ASCII run", "0123456789\xFF" "abcdefgh", u"0123456789\uFFFDabcdefgh", true, 10},
    {"only the first offset is kept", "ab\xC3" "cd\xFF", {u'a', u'b', R, u'c', u'd', R}, true, 2},
};

// In the mixed case F1 80 80, E1 80 and C2 each start a character that breaks off, so each gives
// one U+FFFD, while the stray 80 and BF bytes give one apiece. E0 80 AF gives three, because 80
// cannot follow E0 and so no two of its bytes belong together.
TEST(StringConversionTest, UTF8to16ReplacesEachMaximalSubpart) {
  for (const auto& c : kUtf8Cases) {
    SCOPED_TRACE(c.name);
    // Starts as the opposite of the expected flag, so a call that leaves it unset fails.
    bool invalid = !c.invalid;
    std::size_t first = 12345;
    const UTF16String out = UTF8to16(c.input, &invalid, &first);
    EXPECT_EQ(std::u16string(out.begin(), out.end()), c.expected);
    EXPECT_EQ(invalid, c.invalid);
    if (c.invalid) {
      EXPECT_EQ(first, c.firstInvalid);
    }
    // The out-parameters are optional.
    EXPECT_EQ(UTF8to16(c.input, nullptr, nullptr), out);
  }
}

struct Utf16Case {
  const char* name;
  std::u16string input;
  std::string expected;
};

const Utf16Case kUtf16Cases[] = {
    {"ascii", u"abc", "abc"},
    {"two-byte", u"\u00E9", "\xC3\xA9"},
    {"three-byte", u"\u20AC", "\xE2\x82\xAC"},
    {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
    {"lone high at end", {u'a', 0xD800}, "a\xEF\xBF\xBD"},
    {"lone low", {0xDC00, u'b'}, "\xEF\xBF\xBD" "b"},
    {"high then ASCII", {0xDBFF, u'c'}, "\xEF\xBF\xBD" "c"},
    {"reversed pair", {0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"two highs then low", {0xD800, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
};

TEST(StringConversionTest, UTF16to8ReplacesLoneSurrogates) {
  for (const auto& c : kUtf16Cases) {
    SCOPED_TRACE(c.name);
    const UTF8String out = UTF16to8(c.input);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.expected);
  }
}

TEST(StringConversionTest, EveryScalarValueRoundTrips) {
  std::u16string all;
  std::size_t utf8Length = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp < 0x10000) {
      all.push_back(static_cast<char16_t>(cp));
    } else {
      // For U+1F600, taking off 0x10000 leaves 0xF600: the upper bits are 0x3D, giving D83D, and
      // the low ten are 0x200, giving DE00.
      all.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      all.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
    utf8Length += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  }
  const UTF8String utf8 = UTF16to8(all);
  EXPECT_EQ(utf8.size(), utf8Length);
  bool invalid = true;
  const UTF16String back = UTF8to16(std::string_view(utf8.data(), utf8.size()), &invalid, nullptr);
  EXPECT_FALSE(invalid);
  // A bare comparison inside EXPECT_TRUE keeps a failure from printing over two million code
  // units.
  EXPECT_TRUE(std::u16string_view(back.data(), back.size()) == std::u16string_view(all));
}

TEST(StringConversionTest, AsciiToUTF16) {
  EXPECT_EQ(AsciiToUTF16("abc", 3), UTF16String(u"abc"));
  EXPECT_EQ(AsciiToUTF16("abc", 2), UTF16String(u"ab"));
  EXPECT_EQ(AsciiToUTF16("a\xE9", 2), UTF16String(u"a\uFFFD"));  // not ASCII
  // A null pointer gives an empty string even though the length says 5.
  EXPECT_EQ(AsciiToUTF16(nullptr, 5), UTF16String());
}

}  // namespace
