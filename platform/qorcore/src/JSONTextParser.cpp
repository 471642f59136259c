/*
 * Builds a tree of JSON nodes from one text in a single forward pass, refusing whatever strict
 * JSON does not allow. An explicit stack of open containers takes the place of recursion:
 * ParseValue makes a scalar, or an empty container that it pushes, and Parse calls Step until the
 * stack is empty. A container is linked into its parent before its members are read, so the tree
 * grows from the root down. Failures leave as exceptions carrying a byte offset. The two entry
 * points share this machinery; the one for long strings gives up early and turns refusals into an
 * empty result.
 */
#include "JSONTextParser.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "JSONNodes.h"

namespace qorcore::serialization::detail {
namespace {

// Appends cp as one to four bytes: U+00E9 gives C3 A9, and U+1F600 gives F0 9F 98 80. REQUIRES: cp
// is at most 0x10FFFF and no surrogate, which ParseEscape has settled before it calls.
void AppendUTF8(UTF8String& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Ends a parse of ParseMostlyStrings that found the text is not of its kind.
struct NotMostlyStrings {};

// One object serves one parse: the position and the counters are never reset. The text is not
// copied, so it must outlive the parser.
class TextParser {
 public:
  TextParser(const char* text, std::size_t length, std::size_t maxNodes, bool mostlyStrings = false)
      : mText(reinterpret_cast<const unsigned char*>(text)),
        mLength(length),
        mNodesLeft(maxNodes == 0 ? SIZE_MAX : maxNodes),
        mMaxNodes(maxNodes),
        mMostlyStrings(mostlyStrings) {}

  JSONValue Parse() {
    // The mark would be refused anyway as an unexpected character; testing for it first gives the
    // error a clearer reason.
    if (mLength >= 3 && mText[0] == 0xEF && mText[1] == 0xBB && mText[2] == 0xBF) {
      Fail(0, "byte order mark before the document");
    }
    SkipWhitespace();
    if (mPos >= mLength) Fail(mPos, "no JSON value");
    // For a container this is still an empty node. The loop below fills it through the pointers in
    // mStack, while root keeps the whole tree alive.
    JSONValue root = ParseValue();
    while (!mStack.empty()) Step();
    SkipWhitespace();
    if (mPos < mLength) {
      Fail(mPos, mText[mPos] == 0 ? "NUL byte after the document" : "trailing bytes after the document");
    }
    return root;
  }

 private:
  // The pointers reach inside nodes that the tree owns. They stay good when the JSONValue handles
  // move, since the node itself stays where it is.
  struct Frame {
    grammar::array* array;    // exactly one of array and object is set
    grammar::object* object;
    bool first;
  };

  // Never returning matters to the callers: the default cases of ParseValue and ParseEscape end in
  // this call and have nothing to fall back on.
  [[noreturn]] void Fail(std::size_t offset, const char* reason) { throw JSONParseError(offset, reason); }

  // One more node (a value or a key) starting at mPos.
  void Count() {
    // Tested before the decrement, so a bound of 3 lets three nodes through and throws at the
    // fourth, before that node is made.
    if (mNodesLeft-- == 0) throw JSONParseLimitError(mPos, mMaxNodes);
  }

  void SkipWhitespace() {
    while (mPos < mLength) {
      const unsigned char c = mText[mPos];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++mPos;
    }
  }

  // The next byte as 0 to 255, or -1 at the end, so a NUL byte in the text is not mistaken for the
  // end.
  int Peek() const { return mPos < mLength ? mText[mPos] : -1; }

  // One step of the innermost open container: its next member, or its end.
  void Step() {
    Frame& frame = mStack.back();
    SkipWhitespace();
    const int c = Peek();
    const char close = frame.array ? ']' : '}';
    // A close is always valid here: a comma is consumed together with the member after it.
    if (c == close) {
      ++mPos;
      mStack.pop_back();
      return;
    }
    if (!frame.first) {
      if (c != ',') Fail(mPos, frame.array ? "expected ',' or ']'" : "expected ',' or '}'");
      ++mPos;
      SkipWhitespace();
    }
    // Written before ParseValue runs: opening a container there may reallocate mStack and leave
    // this reference dangling.
    frame.first = false;
    if (frame.array) {
      grammar::array* array = frame.array;  // frame may move when ParseValue opens a container
      if (Peek() == ']') Fail(mPos, "trailing comma in array");
      if (mPos >= mLength) Fail(mPos, "unterminated array");
      JSONValue value = ParseValue();
      array->push_back(std::move(value));
    } else {
      grammar::object* object = frame.object;
      if (Peek() != '"') Fail(mPos, Peek() == '}' ? "trailing comma in object" : "expected a string key");
      Count();
      UTF8String key = ParseString();
      SkipWhitespace();
      if (Peek() != ':') Fail(mPos, "expected ':' after key");
      ++mPos;
      SkipWhitespace();
      if (mPos >= mLength) Fail(mPos, "missing value in object");
      JSONValue value = ParseValue();
      // Keys mostly arrive in ascending order, so the hint at the end costs the map a single
      // comparison. Duplicate keys: the last one wins.
      const auto at = object->emplace_hint(object->end(), std::move(key), JSONValue());
      // For a key already present, emplace_hint leaves the old entry alone, so this assignment is
      // what replaces its value. The old value's containers were closed before this member was
      // reached, so no frame still points into them.
      at->second = std::move(value);
    }
  }

  // A scalar, or an empty container that Step() then fills.
  JSONValue ParseValue() {
    // Allows 64 values plus one for each full KiB already passed: at offset 2048 the 66th value is
    // accepted and the 67th ends the attempt. Keys are not counted here.
    if (mMostlyStrings && ++mValues > 64 + mPos / 1024) throw NotMostlyStrings();
    Count();
    const int c = Peek();
    switch (c) {
      case '{':
      case '[': {
        if (mStack.size() >= kJSONMaxDepth) Fail(mPos, "nesting deeper than 1024 levels");
        ++mPos;
        if (c == '[') {
          JSONValue node = NewNode<grammar::array>();
          mStack.push_back(Frame{std::any_cast<grammar::array>(node.get()), nullptr, true});
          return node;
        }
        JSONValue node = NewNode<grammar::object>();
        mStack.push_back(Frame{nullptr, std::any_cast<grammar::object>(node.get()), true});
        return node;
      }
      case '"': {
        UTF8String s = ParseString();
        return NewNode<UTF8String>(std::move(s));
      }
      case 't':
        ExpectLiteral("true");
        return NewNode<bool>(true);
      case 'f':
        ExpectLiteral("false");
        return NewNode<bool>(false);
      case 'n':
        ExpectLiteral("null");
        return NewNode<NullType>();
      default:
        // At the end of the text c is -1, which the cast turns into 255: not a digit, so it falls
        // through to the failure below.
        if (c == '-' || IsJSONDigit(static_cast<unsigned char>(c))) return ParseNumber();
        Fail(mPos, c < 0 ? "unexpected end of text" : "unexpected character");
    }
  }

  // Looks only at the literal's own bytes. In "nullx" the x is left for the caller, which refuses
  // it as trailing bytes or as a missing comma.
  void ExpectLiteral(const char* literal) {
    const std::size_t n = std::strlen(literal);
    if (mLength - mPos < n || std::memcmp(mText + mPos, literal, n) != 0) Fail(mPos, "invalid literal");
    mPos += n;
  }

  // Checks the token against JSON's grammar first and converts it afterwards, because from_chars
  // alone would accept forms that JSON forbids, such as leading zeros.
  JSONValue ParseNumber() {
    const std::size_t start = mPos;
    const bool negative = Peek() == '-';
    if (negative) ++mPos;
    if (Peek() == '0') {
      ++mPos;
      if (IsJSONDigit(static_cast<unsigned char>(Peek()))) Fail(mPos - 1, "leading zero in number");
    } else if (IsJSONDigit(static_cast<unsigned char>(Peek()))) {
      while (IsJSONDigit(static_cast<unsigned char>(Peek()))) ++mPos;
    } else {
      Fail(mPos, "invalid number");
    }
    bool integral = true;
    if (Peek() == '.') {
      integral = false;
      ++mPos;
      if (!IsJSONDigit(static_cast<unsigned char>(Peek()))) Fail(mPos, "digit expected after '.'");
      while (IsJSONDigit(static_cast<unsigned char>(Peek()))) ++mPos;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      integral = false;
      ++mPos;
      if (Peek() == '+' || Peek() == '-') ++mPos;
      if (!IsJSONDigit(static_cast<unsigned char>(Peek()))) Fail(mPos, "digit expected in exponent");
      while (IsJSONDigit(static_cast<unsigned char>(Peek()))) ++mPos;
    }
    const char* first = reinterpret_cast<const char*>(mText + start);
    const char* last = reinterpret_cast<const char*>(mText + mPos);
    if (integral) {
      // Signed is tried first, then unsigned, then double: 9223372036854775807 becomes a long
      // long, 9223372036854775808 an unsigned long long, and 18446744073709551616 a double.
      long long s = 0;
      auto r = std::from_chars(first, last, s);
      // In this mode only a plain signed 64-bit integer is kept; -0 is given up too, as its sign
      // would be lost in an integer.
      if (mMostlyStrings && (r.ec != std::errc() || r.ptr != last || (negative && s == 0))) throw NotMostlyStrings();
      if (r.ec == std::errc() && r.ptr == last) return NewNode<long long>(s);
      if (!negative) {
        unsigned long long u = 0;
        r = std::from_chars(first, last, u);
        if (r.ec == std::errc() && r.ptr == last) return NewNode<unsigned long long>(u);
      }
      // Beyond 64 bits: still a valid number, read as the nearest double.
    }
    if (mMostlyStrings) throw NotMostlyStrings();
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    // from_chars reports too large and too small with the same code and leaves d unset, so the
    // token's text decides: 1e400 is refused, while -1e-400 becomes -0.0.
    if (r.ec == std::errc::result_out_of_range) {
      if (Overflows(start)) Fail(start, "number outside the range of double");
      d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != last) {
      Fail(start, "invalid number");
    }
    return NewNode<double>(d);
  }

  // Whether the number token at start (already validated, ending at mPos) is too large rather
  // than too small: the decimal exponent of its first significant digit is positive.
  bool Overflows(std::size_t start) const {
    // For 123e400 position is 3 and the sum 403, too large. For 0.001e-400 the two zeros after the
    // point make it -2 and the sum -402, too small.
    long long position = 0;   // power of ten of the first significant digit, +1
    bool seenSignificant = false;
    bool afterPoint = false;
    std::size_t i = start;
    if (mText[i] == '-') ++i;
    for (; i < mPos && mText[i] != 'e' && mText[i] != 'E'; ++i) {
      if (mText[i] == '.') {
        afterPoint = true;
        continue;
      }
      if (!seenSignificant) {
        if (mText[i] != '0') {
          seenSignificant = true;
          if (!afterPoint) ++position;
        } else if (afterPoint) {
          --position;
        }
      } else if (!afterPoint) {
        ++position;
      }
    }
    if (!seenSignificant) return false;
    long long exponent = 0;
    if (i < mPos) {
      ++i;
      bool negativeExponent = false;
      if (mText[i] == '+' || mText[i] == '-') negativeExponent = mText[i++] == '-';
      for (; i < mPos; ++i) {
        // Further digits are dropped once the exponent reaches a billion, so a very long exponent
        // cannot overflow the sum.
        if (exponent < 1000000000LL) exponent = exponent * 10 + (mText[i] - '0');
      }
      if (negativeExponent) exponent = -exponent;
    }
    return position + exponent > 0;
  }

  // REQUIRES: at is no greater than mLength, or the unsigned subtraction would wrap. Leaves mPos
  // alone; the callers advance it.
  unsigned ParseHex4(std::size_t at) {
    if (mLength - at < 4) Fail(at, "incomplete \\u escape");
    unsigned value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = JSONHexValue(mText[at + k]);
      if (h < 0) Fail(at + k, "invalid hex digit in \\u escape");
      value = value * 16 + static_cast<unsigned>(h);
    }
    return value;
  }

  // Starts on the opening quote and ends just past the closing one. Each round copies a plain run,
  // possibly empty, then deals with the one byte that stopped it.
  UTF8String ParseString() {
    ++mPos;  // opening quote
    UTF8String out;
    for (;;) {
      // Copy the run of plain ASCII in one go.
      const std::size_t run = mPos + PlainStringRun(mText + mPos, mLength - mPos);
      out.append(reinterpret_cast<const char*>(mText + mPos), run - mPos);
      mPos = run;
      if (mPos >= mLength) Fail(mPos, "unterminated string");
      const unsigned char c = mText[mPos];
      if (c == '"') {
        ++mPos;
        return out;
      }
      if (c < 0x20) Fail(mPos, "control character in string");
      if (c == '\\') {
        ParseEscape(out);
      } else {
        const std::size_t n = UTF8SequenceLength(mPos);
        if (n == 0) Fail(mPos, "invalid UTF-8");
        out.append(reinterpret_cast<const char*>(mText + mPos), n);
        mPos += n;
      }
    }
  }

  void ParseEscape(UTF8String& out) {
    // Kept so that a bad escape or surrogate is reported at its backslash, though mPos has moved
    // on.
    const std::size_t at = mPos;
    if (mPos + 1 >= mLength) Fail(at, "unterminated string");
    const unsigned char e = mText[mPos + 1];
    mPos += 2;
    switch (e) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      default: Fail(at, "invalid escape");
    }
    unsigned cp = ParseHex4(mPos);
    mPos += 4;
    if (cp >= 0xDC00 && cp <= 0xDFFF) Fail(at, "lone low surrogate in \\u escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // The second half needs six more bytes, a backslash, a u and four hex digits; the length is
      // tested first so that no read passes the end.
      if (mLength - mPos < 6 || mText[mPos] != '\\' || mText[mPos + 1] != 'u') {
        Fail(at, "lone high surrogate in \\u escape");
      }
      const unsigned low = ParseHex4(mPos + 2);
      if (low < 0xDC00 || low > 0xDFFF) Fail(at, "high surrogate not followed by a low surrogate");
      mPos += 6;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // largest pair gives 0x10FFFF, so the result is always in range.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUTF8(out, cp);
  }

  // Length of the well-formed UTF-8 sequence at i (lead byte >= 0x80), or 0.
  std::size_t UTF8SequenceLength(std::size_t i) const { return detail::UTF8SequenceLength(mText, mLength, i); }

  const unsigned char* mText;
  std::size_t mLength;
  std::size_t mPos = 0;
  // The innermost container is last, and only it is worked on, so a child is complete before its
  // parent's next member is read.
  std::vector<Frame> mStack;
  std::size_t mNodesLeft;  // SIZE_MAX for no bound: never reached, a node takes a byte at least
  const std::size_t mMaxNodes;
  const bool mMostlyStrings;
  // Advances only when mMostlyStrings is set.
  std::size_t mValues = 0;
};

}  // namespace

// A null pointer with length 0 is treated as an empty text and gets the same error; with any other
// length it is refused before a byte is read.
JSONValue ParseJSONTextStrict(const char* text, std::size_t length, std::size_t maxNodes) {
  if (!text) {
    if (length == 0) throw JSONParseError(0, "no JSON value");
    throw JSONParseError(0, "null text");
  }
  return TextParser(text, length, maxNodes).Parse();
}

// Runs without a node bound, since the count of values already limits the work. REQUIRES: text
// points to length readable bytes. Exceptions of other kinds, such as a failed allocation, pass
// through to the caller.
JSONValue ParseMostlyStrings(const char* text, std::size_t length) {
  try {
    return TextParser(text, length, 0, true).Parse();
  } catch (const NotMostlyStrings&) {
  } catch (const JSONParseError&) {
  }
  // Distinct from a parsed JSON null, which is a node holding NullType.
  return nullptr;
}

}  // namespace qorcore::serialization::detail
