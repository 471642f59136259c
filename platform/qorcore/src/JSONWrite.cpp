// The JSON writer: iterative, so a tree of any depth is written without deep recursion; nesting
// beyond kJSONMaxDepth (which the parser would refuse, and which a cycle would reach) is
// reported and written as null so the output always reads back.
#include <algorithm>
#include <any>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QORCORE_JSON_AVX2 1
#endif

#include "JSONKinds.h"
#include "JSONTextParser.h"
#include "qorcore/debug/Assert.h"
#include "qorcore/serialization/JSON.h"
#include "qorcore/utility/TypeName.h"

namespace qorcore::serialization {
namespace {

constexpr char kSource[] = "qorcore/serialization/JSON";
constexpr char kFunction[] = "qorcore::serialization::GetJSONUTF8String";

// Bytes that end a run of string text copied as is: quote, backslash, controls, non-ASCII.
struct AttentionTable {
  bool byte[256];
  constexpr AttentionTable() : byte() {
    for (int c = 0; c < 256; ++c) byte[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  }
};
constexpr AttentionTable kAttention;

// Output goes through a small buffer and reaches the string in few large appends: cheaper than
// the string's own capacity checks on every token.
class Sink {
 public:
  explicit Sink(UTF8String& out) : mOut(out) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void Put(char c) {
    if (mUsed == sizeof mBuffer) Flush();
    mBuffer[mUsed++] = c;
  }
  void Put(const char* s, std::size_t n) {
    if (n > sizeof mBuffer - mUsed) {
      Flush();
      if (n > sizeof mBuffer) {
        mOut.append(s, n);
        return;
      }
    }
    std::memcpy(mBuffer + mUsed, s, n);
    mUsed += n;
  }
  // n (at most the buffer's size) writable bytes; Commit(end) keeps what was written up to end.
  char* Room(std::size_t n) {
    if (n > sizeof mBuffer - mUsed) Flush();
    return mBuffer + mUsed;
  }
  void Commit(const char* end) { mUsed = static_cast<std::size_t>(end - mBuffer); }
  static constexpr std::size_t kMaxRoom = 1024;

  // The string itself gets room for n more bytes, growing as append would: a long string's text
  // then reaches it without a reallocation on the way.
  void Expect(std::size_t n) {
    const std::size_t need = mOut.size() + mUsed + n;
    if (need > mOut.capacity()) mOut.reserve(std::max(need, 2 * mOut.capacity()));
  }

  void PutSpaces(std::size_t n) {
    while (n > 0) {
      if (mUsed == sizeof mBuffer) Flush();
      const std::size_t chunk = std::min(n, sizeof mBuffer - mUsed);
      std::memset(mBuffer + mUsed, ' ', chunk);
      mUsed += chunk;
      n -= chunk;
    }
  }
  // REQUIRES: called once the value is written; until then the text is incomplete.
  void Flush() {
    mOut.append(mBuffer, mUsed);
    mUsed = 0;
  }

 private:
  UTF8String& mOut;
  std::size_t mUsed = 0;
  char mBuffer[kMaxRoom];
};

// Bytes from s on that need no attention, up to n.
std::size_t PlainRunSSE2(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Signed, a byte >= 0x80 is below 0x20 too: one compare finds controls and non-ASCII.
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  const auto attention = [&](const unsigned char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                        _mm_cmplt_epi8(v, space));
  };
  for (; n - i >= 32; i += 32) {
    const __m128i low = attention(s + i), high = attention(s + i + 16);
    if (_mm_movemask_epi8(_mm_or_si128(low, high)) != 0) break;
  }
  for (; n - i >= 16; i += 16) {
    const int mask = _mm_movemask_epi8(attention(s + i));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < n && !kAttention.byte[s[i]]) ++i;
  return i;
}

#if defined(QORCORE_JSON_AVX2)
// The same scan 32 bytes at a time, where the processor has AVX2: the scan of a long string's
// text cost twice its copy.
__attribute__((target("avx2"))) inline __m256i Attention32(const unsigned char* at) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\'), space = _mm256_set1_epi8(0x20);
  return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
                         _mm256_cmpgt_epi8(space, v));
}

__attribute__((target("avx2"))) std::size_t PlainRunAVX2(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  for (; n - i >= 64; i += 64) {
    const __m256i any = _mm256_or_si256(Attention32(s + i), Attention32(s + i + 32));
    if (!_mm256_testz_si256(any, any)) break;
  }
  for (; n - i >= 32; i += 32) {
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(Attention32(s + i)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  return i + PlainRunSSE2(s + i, n - i);
}
#endif

}  // namespace

std::size_t detail::PlainStringRun(const unsigned char* s, std::size_t n) {
#if defined(QORCORE_JSON_AVX2)
  static const bool kAVX2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  if (kAVX2) return PlainRunAVX2(s, n);
#endif
  return PlainRunSSE2(s, n);
}

namespace {

// Writes the escaped form of s[i..) to p until i reaches stop (a multi-byte character may take
// it up to 3 bytes past stop, never past n); returns the new i. Needs 6 bytes of room per byte
// (an escaped control is \u00XX) and 3 more.
std::size_t EscapeSpan(const unsigned char* s, std::size_t n, std::size_t i, std::size_t stop, char*& p) {
  static constexpr char kHex[] = "0123456789abcdef";
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  // Within ASCII text eight plain bytes go at a time; in text of multi-byte characters the
  // word test would mostly fail, so it waits for the next plain byte.
  bool ascii = true;
  while (i < stop) {
    if (ascii && stop - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      const std::uint64_t quote = word ^ (kOnes * '"'), backslash = word ^ (kOnes * '\\');
      // Exact as to whether any byte is a control, '"', '\\' or non-ASCII.
      const std::uint64_t control = (word - kOnes * 0x20) & ~word;
      const std::uint64_t quotes = (quote - kOnes) & ~quote, backslashes = (backslash - kOnes) & ~backslash;
      if (((control | quotes | backslashes | word) & kHigh) == 0) {
        std::memcpy(p, &word, 8);
        p += 8;
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    if (!kAttention.byte[c]) {
      *p++ = static_cast<char>(c);
      ++i;
      ascii = true;
      continue;
    }
    if (c >= 0x80) {
      ascii = false;
      const std::size_t len = detail::UTF8SequenceLength(s, n, i);
      if (len != 0) {
        for (std::size_t k = 0; k < len; ++k) *p++ = static_cast<char>(s[i + k]);
        i += len;
      } else {
        // Invalid UTF-8 cannot be carried by JSON: each bad byte becomes U+FFFD, so the output
        // stays readable by any strict parser.
        std::memcpy(p, "\xEF\xBF\xBD", 3);
        p += 3;
        ++i;
      }
      continue;
    }
    *p++ = '\\';
    switch (c) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\n': *p++ = 'n'; break;
      case '\r': *p++ = 'r'; break;
      case '\t': *p++ = 't'; break;
      case '\b': *p++ = 'b'; break;
      case '\f': *p++ = 'f'; break;
      default: {
        const char escape[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        std::memcpy(p, escape, 5);
        p += 5;
      }
    }
    ++i;
  }
  return i;
}

[[gnu::noinline]] void WriteString(Sink& out, const char* text, std::size_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  // Spans small enough that their worst case fits the sink's room in one piece.
  constexpr std::size_t kSpan = (Sink::kMaxRoom - 8) / 6;
  if (n <= kSpan) {
    // The usual short string: quotes and text in one piece of room.
    char* p = out.Room(6 * n + 5);
    *p++ = '"';
    std::size_t i = 0;
    if (n < 16) {
      // Too short for the word test to pay: plain bytes one by one, until one needs attention.
      while (i < n && !kAttention.byte[s[i]]) *p++ = static_cast<char>(s[i++]);
    }
    if (i < n) EscapeSpan(s, n, i, n, p);
    *p++ = '"';
    out.Commit(p);
    return;
  }
  out.Put('"');
  // With room for what usually follows: the closing quote and brackets, an envelope's id.
  out.Expect(n + 64);
  std::size_t i = 0;
  while (i < n) {
    // Plain text goes in one copy (past the sink when long); what follows it goes through the
    // escape pass, a span at a time.
    const std::size_t plain = detail::PlainStringRun(s + i, n - i);
    out.Put(text + i, plain);
    i += plain;
    if (i == n) break;
    const std::size_t stop = n - i > kSpan ? i + kSpan : n;
    char* p = out.Room(6 * (stop - i) + 3);
    i = EscapeSpan(s, n, i, stop, p);
    out.Commit(p);
  }
  out.Put('"');
}

// A short string kept inside its own object (libstdc++'s small-string buffer, 16 bytes) is
// tested for plainness in one compare and copied in one store: its buffer is safe to read whole.
[[gnu::always_inline]] inline void WriteText(Sink& out, const UTF8String& text) {
  const char* data = text.data();
  const std::size_t n = text.size();
#if defined(__SSE2__) && defined(__GLIBCXX__)
  const auto self = reinterpret_cast<std::uintptr_t>(&text), at = reinterpret_cast<std::uintptr_t>(data);
  if (n < 16 && at >= self && at + 16 <= self + sizeof text) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
    const __m128i attention =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                     _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(attention)) & ((1u << n) - 1);
    if (mask == 0) {
      char* p = out.Room(18);
      p[0] = '"';
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 1), v);
      p[n + 1] = '"';
      out.Commit(p + n + 2);
      return;
    }
  }
#endif
  WriteString(out, data, n);
}

template <class T>
[[gnu::noinline]] void WriteLargeInteger(Sink& out, T value) {
  constexpr std::size_t kDigits = 24;  // a sign and 20 digits fit
  char* p = out.Room(kDigits);
  out.Commit(std::to_chars(p, p + kDigits, value).ptr);
}

template <class T>
[[gnu::always_inline]] inline void WriteInteger(Sink& out, T value) {
  // Ids, counts and small arguments: one or two digits, without to_chars' length search.
  bool negative = false;
  if constexpr (std::is_signed_v<T>) negative = value < 0;
  if (!negative && value < 100) {
    char* p = out.Room(2);
    const auto v = static_cast<unsigned>(value);
    if (v < 10) {
      *p++ = static_cast<char>('0' + v);
    } else {
      *p++ = static_cast<char>('0' + v / 10);
      *p++ = static_cast<char>('0' + v % 10);
    }
    out.Commit(p);
    return;
  }
  WriteLargeInteger(out, value);
}

// Shortest text that reads back as the same double. An integral value gets ".0" so that it
// reads back as a double, not an integer.
// The shortest text of the commonest doubles without to_chars' search (about 800 instructions):
// integers below 2^53 whose digits are no longer than their scientific form, and values of at
// most four binary fraction digits (x.5, x.25, x.125, x.0625 and their odd multiples) small enough
// that no decimal of fewer digits reads back as them. Both give exactly what to_chars gives: such
// a value's exact decimal is then its shortest (every shorter candidate lies at least half a unit
// of its last place away, more than half the double's spacing), and the fixed form is the shorter.
// False for any other value, which the caller writes the full way.
bool WriteShortDouble(Sink& out, double value) {
  const double magnitude = std::fabs(value);
  if (!(magnitude < 0x1p52)) return false;  // NaN too
  // Truncation is the floor here, and exact, as is the fraction below 2^52.
  const auto integer = static_cast<std::uint64_t>(magnitude);
  const double fraction = magnitude - static_cast<double>(integer);
  // The binary fraction digits k, and the largest magnitude at which no shorter decimal reads back
  // as the value: half its spacing (2^(e-53) for 2^e <= magnitude) below 5 * 10^-k.
  static constexpr double kBelow[] = {0x1p52, 0x1p52, 0x1p49, 0x1p46, 0x1p43};
  unsigned k = 0;
  for (; k <= 4; ++k) {
    const double scaled = fraction * static_cast<double>(1u << k);  // exact: a power of two
    if (scaled == static_cast<double>(static_cast<unsigned>(scaled))) break;
  }
  if (k > 4 || !(magnitude < kBelow[k])) return false;
  char digits[24];
  char* const end = std::to_chars(digits, digits + sizeof digits, integer).ptr;
  const auto length = static_cast<std::size_t>(end - digits);
  if (k == 0 && integer != 0) {
    // to_chars takes the scientific form when shorter (a tie goes to the fixed one): d[.ddd]e+XX.
    std::size_t significant = length;
    while (digits[significant - 1] == '0') --significant;
    const std::size_t scientific = significant + (significant > 1 ? 1 : 0) + 2 + (length - 1 >= 100 ? 3 : 2);
    if (length > scientific) return false;
  }
  char* p = out.Room(1 + length + 1 + 4);
  if (std::signbit(value)) *p++ = '-';
  std::memcpy(p, digits, length);
  p += length;
  *p++ = '.';
  if (k == 0) {
    *p++ = '0';
  } else {
    // fraction * 10^k is the integer j * 5^k of k digits: exact.
    static constexpr double kScale[] = {1, 10, 100, 1000, 10000};
    auto decimals = static_cast<unsigned>(fraction * kScale[k]);
    for (unsigned i = k; i-- > 0;) {
      p[i] = static_cast<char>('0' + decimals % 10);
      decimals /= 10;
    }
    p += k;
  }
  out.Commit(p);
  return true;
}

void WriteDouble(Sink& out, double value) {
  if (WriteShortDouble(out, value)) return;
  if (!std::isfinite(value)) {
    out.Put("null", 4);
    return;
  }
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf - 2, value);
  char* end = r.ptr;
  bool plain = true;
  for (const char* p = buf; p != end; ++p) {
    if (*p == '.' || *p == 'e') {
      plain = false;
      break;
    }
  }
  if (plain) {
    *end++ = '.';
    *end++ = '0';
  }
  out.Put(buf, static_cast<std::size_t>(end - buf));
}

// The kind of the commonest values without a call: libstdc++ keeps an any's manager function
// first, one per held type, and any_cast itself tells types apart by it. The managers of the
// model's four usual types are learnt once from anys made here; a value whose manager is none of
// them (another type, or one made in a binary with its own copy) goes the full way.
#if defined(__GLIBCXX__)
struct UsualManagers {
  std::uintptr_t string, int64, object, array;

  static std::uintptr_t Of(const std::any& value) {
    static_assert(sizeof(std::any) == 2 * sizeof(void*));
    std::uintptr_t manager;
    std::memcpy(&manager, static_cast<const void*>(&value), sizeof manager);
    return manager;
  }

  // The held value, found as the manager would: after the manager word, in place when it fits a
  // pointer's room, else pointed to from there.
  template <class T>
  static const T* Held(const std::any& value) {
    const auto* storage = reinterpret_cast<const char*>(&value) + sizeof(void*);
    if constexpr (sizeof(T) <= sizeof(void*)) {
      return reinterpret_cast<const T*>(storage);
    } else {
      const void* held;
      std::memcpy(&held, storage, sizeof held);
      return static_cast<const T*>(held);
    }
  }

  // A type whose value is not where Held looks is never taken for a usual one.
  template <class T>
  static std::uintptr_t Learn(const std::any& sample) {
    return Held<T>(sample) == std::any_cast<T>(&sample) ? Of(sample) : 0;
  }

  UsualManagers()
      : string(Learn<UTF8String>(std::any(UTF8String()))),
        int64(Learn<long long>(std::any(0LL))),
        object(Learn<grammar::object>(std::any(grammar::object()))),
        array(Learn<grammar::array>(std::any(grammar::array()))) {}
};

const UsualManagers& Usual() {
  static const UsualManagers kManagers;
  return kManagers;
}
#endif

struct WriterFrame {
  const grammar::array* array;  // exactly one of array and object is set
  const grammar::object* object;
  std::size_t index;
  grammar::object::const_iterator at;
};

// The open containers: the first levels live in the writer itself (no allocation and no
// thread-local lookup for the usual shallow tree), deeper ones move to the heap.
class FrameStack {
 public:
  FrameStack() = default;
  FrameStack(const FrameStack&) = delete;
  FrameStack& operator=(const FrameStack&) = delete;

  bool empty() const { return mSize == 0; }
  std::size_t size() const { return mSize; }
  WriterFrame& back() { return mFrames[mSize - 1]; }
  void pop_back() { --mSize; }
  void push_back(const WriterFrame& frame) {
    if (mSize == mCapacity) Spill();
    mFrames[mSize++] = frame;
  }

 private:
  static constexpr std::size_t kInline = 32;

  [[gnu::noinline, gnu::cold]] void Spill() {
    std::vector<WriterFrame> larger(mCapacity * 2);
    std::copy(mFrames, mFrames + mSize, larger.begin());
    mHeap.swap(larger);
    mFrames = mHeap.data();
    mCapacity = mHeap.size();
  }

  union Storage {
    Storage() {}
    WriterFrame frames[kInline];
  } mInline;
  WriterFrame* mFrames = mInline.frames;
  std::size_t mSize = 0;
  std::size_t mCapacity = kInline;
  std::vector<WriterFrame> mHeap;
};

class Writer {
 public:
  Writer(UTF8String& out, bool pretty) : mOut(out), mPretty(pretty) {}
  ~Writer() = default;

  void Write(const JSONValue& root) { Write(root, 0); }

  // root one level below a container that is not in the tree: a frame stands for it, never
  // visited, so the depth counts as inside it.
  void WriteMember(const JSONValue& root) {
    static const grammar::array kOutside;
    mStack.push_back(Frame{&kOutside, nullptr, 0, {}});
    Write(root, 1);
    mStack.pop_back();
  }

  // elements as an array one level below a container that is not in the tree (as WriteMember's
  // root): each element's depth counts as inside both.
  void WriteArrayMember(const JSONValue* elements, std::size_t count) {
    static const grammar::array kOutside;
    mStack.push_back(Frame{&kOutside, nullptr, 0, {}});  // the container
    mStack.push_back(Frame{&kOutside, nullptr, 0, {}});  // the array
    mOut.Put('[');
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) mOut.Put(',');
      Write(elements[i], 2);
    }
    mOut.Put(']');
    mOut.Flush();
    mStack.pop_back();
    mStack.pop_back();
  }

 private:
  void Write(const JSONValue& root, std::size_t base) {
    Open(root.get());
    while (mStack.size() > base) {
      Frame& top = mStack.back();
      if (top.array) {
        if (top.index == top.array->size()) {
          Close(']');
          continue;
        }
        const std::any* child = (*top.array)[top.index].get();
        if (top.index++ > 0) mOut.Put(',');
        NewLine(mStack.size());
        Open(child);  // may push: top is not used after this
      } else {
        if (top.at == top.object->end()) {
          Close('}');
          continue;
        }
        const auto& member = *top.at;
        if (top.at++ != top.object->begin()) mOut.Put(',');
        NewLine(mStack.size());
        WriteText(mOut, member.first);
        if (mPretty) {
          mOut.Put(": ", 2);
        } else {
          mOut.Put(':');
        }
        Open(member.second.get());
      }
    }
    mOut.Flush();
  }

  using Frame = WriterFrame;

  void NewLine(std::size_t depth) {
    if (!mPretty) return;
    mOut.Put('\n');
    mOut.PutSpaces(depth * 2);
  }

  void Close(char bracket) {
    mStack.pop_back();
    NewLine(mStack.size());
    mOut.Put(bracket);
  }

  bool DepthAllows() {
    if (mStack.size() < kJSONMaxDepth) return true;
    QOR_ASSERT(false, kSource, kFunction, "depth < kJSONMaxDepth",
               "nesting deeper than 1024 levels (or a cycle) written as null");
    mOut.Put("null", 4);
    return false;
  }

  // The usual kinds written in place, without a call; the others (and a null any) go the full way.
  [[gnu::always_inline]] void Open(const std::any* value) {
#if defined(__GLIBCXX__)
    if (value) {
      // An empty any's manager is null, as is an entry Learn refused: neither is taken.
      const std::uintptr_t manager = UsualManagers::Of(*value);
      if (manager != 0) {
        using M = UsualManagers;
        if (manager == mUsual.string) return WriteText(mOut, *M::Held<UTF8String>(*value));
        if (manager == mUsual.int64) return WriteInteger(mOut, *M::Held<long long>(*value));
        if (manager == mUsual.object) return OpenObject(*M::Held<grammar::object>(*value));
        if (manager == mUsual.array) return OpenArray(*M::Held<grammar::array>(*value));
      }
    }
#endif
    OpenAny(value);
  }

  void OpenObject(const grammar::object& object) {
    if (object.empty()) {
      mOut.Put("{}", 2);
    } else if (DepthAllows()) {
      mOut.Put('{');
      mStack.push_back(Frame{nullptr, &object, 0, object.begin()});
    }
  }

  void OpenArray(const grammar::array& array) {
    if (array.empty()) {
      mOut.Put("[]", 2);
    } else if (DepthAllows()) {
      mOut.Put('[');
      mStack.push_back(Frame{&array, nullptr, 0, {}});
    }
  }

  // A scalar in full, or the opening of a container whose members the loop then writes.
  [[gnu::noinline]] void OpenAny(const std::any* value) {
    using namespace detail;
    Kind kind = value ? Classify(*value) : Kind_kEmpty;
    // An any that holds a JSONValue stands for the value it points to.
    for (int hops = 0; kind == Kind_kValue; ++hops) {
      value = As<JSONValue>(*value).get();
      kind = value && hops < 64 ? Classify(*value) : Kind_kEmpty;
    }
    switch (kind) {
      case Kind_kString: return WriteText(mOut, As<UTF8String>(*value));
      case Kind_kInt64: return WriteInteger(mOut, As<long long>(*value));
      case Kind_kObject: return OpenObject(As<grammar::object>(*value));
      case Kind_kArray: return OpenArray(As<grammar::array>(*value));
      case Kind_kDouble: return WriteDouble(mOut, As<double>(*value));
      case Kind_kBool:
        if (As<bool>(*value)) {
          mOut.Put("true", 4);
        } else {
          mOut.Put("false", 5);
        }
        return;
      case Kind_kUInt64: return WriteInteger(mOut, As<unsigned long long>(*value));
      case Kind_kInt: return WriteInteger(mOut, As<int>(*value));
      case Kind_kUInt: return WriteInteger(mOut, As<unsigned int>(*value));
      case Kind_kLong: return WriteInteger(mOut, As<long>(*value));
      case Kind_kULong: return WriteInteger(mOut, As<unsigned long>(*value));
      case Kind_kFloat: return WriteDouble(mOut, static_cast<double>(As<float>(*value)));
      case Kind_kStdString: {
        const auto& s = As<std::string>(*value);
        WriteString(mOut, s.data(), s.size());
        return;
      }
      case Kind_kCString: {
        const char* s = As<const char*>(*value);
        if (s) {
          WriteString(mOut, s, std::char_traits<char>::length(s));
        } else {
          mOut.Put("null", 4);
        }
        return;
      }
      case Kind_kUnknown: {
        const std::string message =
            "value of type " + utility::DemangledTypeName(value->type()) + " written as null";
        QOR_ASSERT(false, kSource, kFunction, "false", message.c_str());
        mOut.Put("null", 4);
        return;
      }
      case Kind_kEmpty:
      case Kind_kNull:
      case Kind_kValue:
        break;
    }
    mOut.Put("null", 4);
  }

  Sink mOut;
  const bool mPretty;
#if defined(__GLIBCXX__)
  const UsualManagers& mUsual = Usual();
#endif
  FrameStack mStack;
};

}  // namespace

UTF8String GetJSONUTF8String(const JSONValue& value, bool pretty) {
  UTF8String out;
  out.reserve(128);
  Writer(out, pretty).Write(value);
  return out;
}

namespace {

// A number alone (the commonest argument and result) needs none of the writer's frames.
bool AppendNumber(const std::any* value, UTF8String& out) {
  if (!value) return false;
  Sink sink(out);
  if (const auto* d = std::any_cast<double>(value)) {
    WriteDouble(sink, *d);
  } else if (const auto* i = std::any_cast<long long>(value)) {
    WriteInteger(sink, *i);
  } else {
    return false;
  }
  sink.Flush();
  return true;
}

}  // namespace

void AppendJSONUTF8String(const JSONValue& value, UTF8String& out) {
  if (!AppendNumber(value.get(), out)) Writer(out, false).Write(value);
}

void AppendJSONUTF8Member(const JSONValue& value, UTF8String& out) {
  if (!AppendNumber(value.get(), out)) Writer(out, false).WriteMember(value);
}

void AppendJSONUTF8ArrayMember(const JSONValue* elements, std::size_t count, UTF8String& out) {
  Writer(out, false).WriteArrayMember(elements, count);
}

}  // namespace qorcore::serialization
