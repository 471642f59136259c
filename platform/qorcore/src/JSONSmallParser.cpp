/*
 * Reads a whole JSON text in one forward scan and writes it as tape words plus a separate string
 * area, which TreeOfTape and MembersOfTape then walk. One loop alternates between reading a value
 * and deciding what may follow it, with a fixed stack of open containers instead of recursion. The
 * scanning helpers share one text cursor and the write positions of both buffers, so each must
 * leave the cursor just past what it consumed. Failure is a plain false with no offset or reason,
 * because the caller then gives the same text to another parser, which decides.
 */
#include "JSONSmallParser.h"

#include <charconv>
#include <cstring>
#include <system_error>

#include "JSONTextParser.h"

namespace qorcore::serialization::detail {
namespace {

// Bounds the fixed stack in Read. A 65th nested container makes the read return false, so deeper
// texts are left to the caller's other parser rather than rejected outright.
constexpr std::size_t kMaxDepth = 64;
// The count has 24 bits: it sits above a 32-bit tape index and below the 8-bit kind.
constexpr std::uint32_t kCountSaturated = 0xFFFFFF;

// The payload is ORed in, so it must stay below 2^56 or it would corrupt the kind. The cast
// through unsigned char keeps a negative char from spreading its sign over the word.
constexpr std::uint64_t Word(char kind, std::uint64_t payload) {
  return (static_cast<std::uint64_t>(static_cast<unsigned char>(kind)) << 56) | payload;
}

bool IsSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool IsDigit(unsigned char c) { return IsJSONDigit(c); }

// Good for one Read: the cursor and the write positions are never reset. The text needs no
// terminator or padding, since reads are checked against mEnd, but writes are not checked, so both
// buffers must be large enough beforehand.
class Reader {
 public:
  Reader(const char* text, std::size_t length, std::uint64_t* tape, std::uint8_t* strings)
      : mAt(reinterpret_cast<const unsigned char*>(text)), mEnd(mAt + length), mTape(tape), mStrings(strings) {}

  bool Read(std::size_t& nodes) {
    struct Open {
      std::size_t start;
      std::uint32_t count;
      bool object;
    };
    Open open[kMaxDepth];
    std::size_t depth = 0;
    mTape[mWords++] = 0;  // the root word, set at the end
    SkipSpace();
    for (;;) {
      // A value.
      if (mAt == mEnd) return false;
      const unsigned char c = *mAt;
      if (c == '[' || c == '{') {
        if (depth == kMaxDepth) return false;
        const bool object = c == '{';
        ++mNodes;
        ++mAt;
        open[depth++] = Open{mWords, 0, object};
        mTape[mWords++] = 0;  // set when the container closes
        SkipSpace();
        // An empty container has to be recognised here, the one place where a closer may follow
        // without a value. After a comma the loop demands a value or a key, so [1,] fails.
        if (mAt != mEnd && *mAt == (object ? '}' : ']')) {
          ++mAt;
          Close(open[--depth].start, 0, object);
        } else {
          if (object && !Key()) return false;
          // Goes straight to the first element or member value; the code below is for a value that
          // is already complete.
          continue;
        }
      } else if (c == '"') {
        if (!String()) return false;
        ++mNodes;
      } else if (c == 't') {
        if (!Literal("true", 't')) return false;
      } else if (c == 'f') {
        if (!Literal("false", 'f')) return false;
      } else if (c == 'n') {
        if (!Literal("null", 'n')) return false;
      } else if (!Number()) {
        return false;
      }
      // After a value: the next one, or the end of containers.
      for (;;) {
        SkipSpace();
        if (depth == 0) {
          // Only whitespace may follow the root value, so "1 2" is refused here.
          if (mAt != mEnd) return false;
          mTape[mWords] = Word('r', 0);
          mTape[0] = Word('r', mWords);
          nodes = mNodes;
          return true;
        }
        Open& top = open[depth - 1];
        // Counts the value just finished, which may itself be a container closed on the previous
        // turn: in [[1]] the inner array adds one to the outer. Keys are not counted, so an
        // object's count is its number of members.
        ++top.count;
        if (mAt == mEnd) return false;
        if (*mAt == ',') {
          ++mAt;
          SkipSpace();
          if (top.object && !Key()) return false;
          break;
        }
        if (*mAt != (top.object ? '}' : ']')) return false;
        ++mAt;
        Close(top.start, top.count, top.object);
        --depth;
      }
    }
  }

 private:
  [[gnu::always_inline]] void SkipSpace() {
    while (mAt != mEnd && IsSpace(*mAt)) ++mAt;
  }

  // The two words point at each other: the end word holds the start's index, the start word the
  // index just past the end, so a reader can skip the container. For [1,2] the array starts at
  // word 1, its numbers take words 2 to 5 and ']' is word 6, so word 1 gets count 2 and index 7.
  [[gnu::always_inline]] void Close(std::size_t start, std::uint32_t count, bool object) {
    mTape[mWords++] = Word(object ? '}' : ']', start);
    const std::uint64_t counted = count < kCountSaturated ? count : kCountSaturated;
    mTape[start] = Word(object ? '{' : '[', (counted << 32) | mWords);
  }

  // A member's key and its colon, up to its value.
  [[gnu::always_inline]] bool Key() {
    // A key is stored as an ordinary string word and is not compared with earlier ones. Repeated
    // keys all stay on the tape, and the readers let the last one win.
    if (mAt == mEnd || *mAt != '"' || !String()) return false;
    ++mNodes;
    SkipSpace();
    if (mAt == mEnd || *mAt != ':') return false;
    ++mAt;
    SkipSpace();
    return true;
  }

  // What follows the word is not checked here: "truex" passes, then fails in Read, which accepts
  // only a comma, a closer or the end.
  [[gnu::always_inline]] bool Literal(const char* word, char kind) {
    const std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(mEnd - mAt) < n || std::memcmp(mAt, word, n) != 0) return false;
    mAt += n;
    mTape[mWords++] = Word(kind, 0);
    ++mNodes;
    return true;
  }

  // The four hex digits of a \u escape, at mAt.
  bool Hex4(unsigned& unit) {
    if (mEnd - mAt < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = JSONHexValue(mAt[i]);
      if (v < 0) return false;
      unit = unit * 16 + static_cast<unsigned>(v);
    }
    mAt += 4;
    return true;
  }

  // The length of the well-formed UTF-8 sequence at mAt (its lead byte >= 0x80), or 0.
  std::size_t Sequence() const { return UTF8SequenceLength(mAt, static_cast<std::size_t>(mEnd - mAt), 0); }

  // A string at its opening quote: its bytes unescaped into the string area, after their length.
  [[gnu::always_inline]] bool String() {
    ++mAt;
    const std::size_t start = mUsed;
    std::uint8_t* out = mStrings + start + sizeof(std::uint32_t);
    for (;;) {
      if (mAt == mEnd) return false;
      // The eight-byte load must not run past the text, so the last few bytes take the single-byte
      // path below.
      if (mEnd - mAt >= 8) {
        // Eight bytes at a time up to the first that needs a look: a quote, a backslash, a control
        // or a non-ASCII byte (the lowest flagged byte of the test is exact).
        constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
        std::uint64_t word;
        std::memcpy(&word, mAt, 8);
        const std::uint64_t quote = word ^ (kOnes * '"'), backslash = word ^ (kOnes * '\\');
        const std::uint64_t flagged = (((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
                                       ((backslash - kOnes) & ~backslash) | word) &
                                      kHigh;
        // Stored before the test, so eight bytes must be writable at out even when fewer are kept.
        // Bytes from the flagged one on are overwritten later, because out advances only past the
        // plain ones.
        std::memcpy(out, &word, 8);
        if (flagged == 0) {
          out += 8;
          mAt += 8;
          continue;
        }
        // The lowest flagged bit belongs to the earliest byte only on a little-endian machine.
        // With a quote as the third byte the lowest flag is bit 23, and 23 / 8 gives 2 plain
        // bytes.
        const auto plain = static_cast<std::size_t>(__builtin_ctzll(flagged)) / 8;
        out += plain;
        mAt += plain;
      }
      const unsigned char c = *mAt;
      if (c == '"') {
        ++mAt;
        break;
      }
      if (c < 0x20) return false;
      if (c < 0x80 && c != '\\') {
        *out++ = c;
        ++mAt;
        continue;
      }
      if (c >= 0x80) {
        const std::size_t n = Sequence();
        if (n == 0) return false;
        std::memcpy(out, mAt, n);
        out += n;
        mAt += n;
        continue;
      }
      // An escape.
      if (mEnd - mAt < 2) return false;
      const unsigned char e = mAt[1];
      mAt += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *out++ = e;
          break;
        case 'b':
          *out++ = '\b';
          break;
        case 'f':
          *out++ = '\f';
          break;
        case 'n':
          *out++ = '\n';
          break;
        case 'r':
          *out++ = '\r';
          break;
        case 't':
          *out++ = '\t';
          break;
        case 'u': {
          unsigned unit = 0;
          if (!Hex4(unit)) return false;
          unsigned code = unit;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate: only with its low one.
            unsigned low = 0;
            if (mEnd - mAt < 2 || mAt[0] != '\\' || mAt[1] != 'u') return false;
            mAt += 2;
            if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Each half carries ten bits. D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600, written below as four UTF-8 bytes.
            code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
          }
          if (code < 0x80) {
            *out++ = static_cast<std::uint8_t>(code);
          } else if (code < 0x800) {
            *out++ = static_cast<std::uint8_t>(0xC0 | (code >> 6));
            *out++ = static_cast<std::uint8_t>(0x80 | (code & 0x3F));
          } else if (code < 0x10000) {
            *out++ = static_cast<std::uint8_t>(0xE0 | (code >> 12));
            *out++ = static_cast<std::uint8_t>(0x80 | ((code >> 6) & 0x3F));
            *out++ = static_cast<std::uint8_t>(0x80 | (code & 0x3F));
          } else {
            *out++ = static_cast<std::uint8_t>(0xF0 | (code >> 18));
            *out++ = static_cast<std::uint8_t>(0x80 | ((code >> 12) & 0x3F));
            *out++ = static_cast<std::uint8_t>(0x80 | ((code >> 6) & 0x3F));
            *out++ = static_cast<std::uint8_t>(0x80 | (code & 0x3F));
          }
          break;
        }
        default:
          return false;
      }
    }
    const auto length =
        static_cast<std::uint32_t>(out - (mStrings + start + sizeof(std::uint32_t)));
    std::memcpy(mStrings + start, &length, sizeof length);
    *out++ = 0;
    mUsed = static_cast<std::size_t>(out - mStrings);
    mTape[mWords++] = Word('"', start);
    return true;
  }

  // A number, as the DOM reads it: an integer of 64 bits signed, or unsigned above that; any other
  // the nearest double (correctly rounded, as the DOM's). Out of those ranges: false.
  [[gnu::always_inline]] bool Number() {
    const unsigned char* const start = mAt;
    const bool negative = *mAt == '-';
    if (negative) ++mAt;
    if (mAt == mEnd) return false;
    // A leading zero ends the integer part, so in 01 the 1 is left over and Read refuses it.
    if (*mAt == '0') {
      ++mAt;
    } else if (*mAt >= '1' && *mAt <= '9') {
      while (mAt != mEnd && IsDigit(*mAt)) ++mAt;
    } else {
      return false;
    }
    const unsigned char* const integerEnd = mAt;
    bool integer = true;
    if (mAt != mEnd && *mAt == '.') {
      integer = false;
      ++mAt;
      if (mAt == mEnd || !IsDigit(*mAt)) return false;
      while (mAt != mEnd && IsDigit(*mAt)) ++mAt;
    }
    if (mAt != mEnd && (*mAt == 'e' || *mAt == 'E')) {
      integer = false;
      ++mAt;
      if (mAt != mEnd && (*mAt == '+' || *mAt == '-')) ++mAt;
      if (mAt == mEnd || !IsDigit(*mAt)) return false;
      while (mAt != mEnd && IsDigit(*mAt)) ++mAt;
    }
    ++mNodes;
    if (integer) {
      const unsigned char* digit = start + (negative ? 1 : 0);
      // 2^64-1 has 20 digits and leading zeros are already excluded, so anything longer cannot
      // fit.
      if (integerEnd - digit > 20) return false;
      std::uint64_t value = 0;
      for (; digit != integerEnd; ++digit) {
        const std::uint64_t d = static_cast<std::uint64_t>(*digit - '0');
        // Tests value * 10 + d before it can wrap. With value 1844674407370955161, a next digit of
        // 5 gives exactly 2^64-1 and passes, while 6 lowers the limit to ...160 and is refused.
        if (value > (UINT64_MAX - d) / 10) return false;  // beyond 64 bits
        value = value * 10 + d;
      }
      if (negative) {
        // The negative range reaches one further than the positive, so a magnitude of 2^63 is
        // allowed. The unsigned subtraction below then yields its bit pattern without signed
        // overflow; -0 becomes the integer 0.
        if (value > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
        const std::int64_t signedValue = value == 0 ? 0 : static_cast<std::int64_t>(0 - value);
        Put('l', &signedValue);
      } else if (value <= static_cast<std::uint64_t>(INT64_MAX)) {
        const auto signedValue = static_cast<std::int64_t>(value);
        Put('l', &signedValue);
      } else {
        Put('u', &value);
      }
      return true;
    }
    double value = 0;
    if (FastDouble(start, negative, value)) {
      Put('d', &value);
      return true;
    }
    const auto parsed = std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(mAt),
                                        value, std::chars_format::general);
    // A value out of double's range, such as 1e400, sets ec and is refused here instead of being
    // stored as infinity.
    if (parsed.ec != std::errc() || parsed.ptr != reinterpret_cast<const char*>(mAt)) return false;
    Put('d', &value);
    return true;
  }

  // A decimal of at most 15 digits and no exponent read exactly: its digits and the power of ten
  // are both exact doubles, so one division rounds correctly, as the DOM reads it. False otherwise.
  bool FastDouble(const unsigned char* start, bool negative, double& value) const {
    static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    std::uint64_t digits = 0;
    int count = 0;
    int fraction = -1;  // digits after the point
    for (const unsigned char* c = start + (negative ? 1 : 0); c != mAt; ++c) {
      if (*c == '.') {
        fraction = 0;
        continue;
      }
      // Leading zeros count towards the 15 as well. At least one digit precedes the point, so
      // fraction stays at 14 or less, inside kPowers.
      if (!IsDigit(*c) || ++count > 15) return false;  // an exponent, or too many digits
      digits = digits * 10 + static_cast<std::uint64_t>(*c - '0');
      if (fraction >= 0) ++fraction;
    }
    if (fraction < 0) return false;
    // For 1.25 this is 125 / 100. The sign is applied afterwards, so -0.0 keeps its negative zero.
    value = static_cast<double>(digits) / kPowers[fraction];
    if (negative) value = -value;
    return true;
  }

  // A number takes two words, the kind and then its raw 64 bits, so bits must point to an
  // eight-byte value. Tape walkers must step over the second word, which could look like any kind.
  [[gnu::always_inline]] void Put(char kind, const void* bits) {
    mTape[mWords++] = Word(kind, 0);
    std::memcpy(&mTape[mWords++], bits, sizeof(std::uint64_t));
  }

  const unsigned char* mAt;
  const unsigned char* const mEnd;
  std::uint64_t* const mTape;
  std::uint8_t* const mStrings;
  std::size_t mWords = 0;
  std::size_t mUsed = 0;
  // Keys and values each count once, a container once for both its ends, matching CountNodes so
  // that maxNodes means the same on either path.
  std::size_t mNodes = 0;
};

}  // namespace

// On false, nodes is left unchanged and both buffers may hold a partial result that must not be
// read.
bool ParseSmallText(const char* text, std::size_t length, std::uint64_t* tape, std::uint8_t* strings,
                    std::size_t& nodes) {
  return Reader(text, length, tape, strings).Read(nodes);
}

}  // namespace qorcore::serialization::detail
