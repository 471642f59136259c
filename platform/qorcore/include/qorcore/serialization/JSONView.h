// A parsed JSON text read in place: JSONParseDocument parses as JSONParse does (the same texts
// accepted and refused, with the same errors and limits) and keeps the parser's own document, which
// JSONView reads without building a tree: kinds, numbers, strings as views, arrays and objects to
// iterate.
//
//   const JSONDocument doc = JSONParseDocument(text, length, capacity, maxNodes);
//   const JSONView params = doc.Root().Find("params");
//   for (const JSONView element : params.Elements()) { double d; if (element.GetDouble(d)) ... }
//
// Lifetime: every JSONView and every string_view read from it points into the document, and is
// valid only while that JSONDocument lives (moving the document keeps them valid; destroying or
// assigning over it ends them). Nothing else ends them: not the text, which the document does not
// refer to once parsed, and not later parses on the same thread, which use a parser of their own
// while a document holds one. Root() of a temporary document does not compile, so a view cannot
// outlive the statement that parsed it by accident; keep the document in a named variable.
// Threads: a document and its views are immutable; any number of threads may read them at once,
// and the document may be destroyed on any thread (after the last read).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <typeinfo>

#include "qorcore/Export.h"
#include "qorcore/serialization/JSON.h"

namespace qorcore::serialization {

// What a value is. The numbers are those of the tree: kInteger is a long long, kUnsigned an
// unsigned long long (only above LLONG_MAX), kDouble a double (fractions, exponents, and integers
// beyond 2^64-1 as the nearest double).
enum class JSONKind : std::uint8_t { kNull, kBool, kInteger, kUnsigned, kDouble, kString, kArray, kObject };

namespace detail {

// The document's layout (the parser's tape): one 64-bit word per value, its kind in the top byte
// and a payload below. A number is followed by a word of its bits; a string's payload is the offset
// of its bytes in the string area, after their length (4 bytes, little-endian); a container's start
// holds the index after its end (low 32 bits) and its count (bits 32-55, saturated); its end holds
// the index of its start. The root value is at index 1.
inline constexpr std::uint64_t kTapePayloadMask = 0x00FFFFFFFFFFFFFFull;
inline constexpr std::uint32_t kTapeCountSaturated = 0xFFFFFF;

inline char TapeKind(const std::uint64_t* tape, std::size_t at) { return static_cast<char>(tape[at] >> 56); }

// The index of the value after the one at at (in its array, or its object's next key).
inline std::size_t TapeAfter(const std::uint64_t* tape, std::size_t at) {
  switch (TapeKind(tape, at)) {
    case '[':
    case '{':
      return static_cast<std::uint32_t>(tape[at]);
    case 'l':
    case 'u':
    case 'd':
      return at + 2;
    default:
      return at + 1;
  }
}

}  // namespace detail

// One value of a JSONDocument, or no value (absent: default-constructed, a key not found, an index
// beyond the end), which reads as nothing: every Get fails, every range is empty, Kind() is kNull.
// Small, trivially copyable: pass by value. See the lifetime above.
class JSONView {
 public:
  JSONView() = default;

  // False for an absent value (a present null is true).
  bool Exists() const { return mTape != nullptr; }
  explicit operator bool() const { return Exists(); }

  JSONKind Kind() const {
    if (!mTape) return JSONKind::kNull;
    switch (detail::TapeKind(mTape, mAt)) {
      case 't':
      case 'f':
        return JSONKind::kBool;
      case 'l':
        return JSONKind::kInteger;
      case 'u':
        return JSONKind::kUnsigned;
      case 'd':
        return JSONKind::kDouble;
      case '"':
        return JSONKind::kString;
      case '[':
        return JSONKind::kArray;
      case '{':
        return JSONKind::kObject;
      default:
        return JSONKind::kNull;
    }
  }
  bool IsNull() const { return mTape && detail::TapeKind(mTape, mAt) == 'n'; }
  bool IsArray() const { return mTape && detail::TapeKind(mTape, mAt) == '['; }
  bool IsObject() const { return mTape && detail::TapeKind(mTape, mAt) == '{'; }

  // Exact reads: true and out set when the value is of that kind, else false and out unchanged.
  // No conversion between kinds (an integer is no double here; JSONConvert's rules are the typed
  // layer's).
  bool GetBool(bool& out) const {
    if (!mTape) return false;
    const char kind = detail::TapeKind(mTape, mAt);
    if (kind != 't' && kind != 'f') return false;
    out = kind == 't';
    return true;
  }
  bool GetInteger(long long& out) const { return Number('l', out); }
  bool GetUnsigned(unsigned long long& out) const { return Number('u', out); }
  bool GetDouble(double& out) const { return Number('d', out); }
  // The unescaped UTF-8 bytes (NUL included where the text had \u0000).
  bool GetString(std::string_view& out) const {
    if (!mTape || detail::TapeKind(mTape, mAt) != '"') return false;
    const std::uint8_t* at = mStrings + (mTape[mAt] & detail::kTapePayloadMask);
    std::uint32_t length = 0;
    std::memcpy(&length, at, sizeof length);
    out = std::string_view(reinterpret_cast<const char*>(at + sizeof length), length);
    return true;
  }

  // The number of elements of an array or members of an object (duplicate keys each count);
  // 0 for any other value.
  std::size_t Size() const;

  // The member named key (the last one, when the key repeats, as in the tree); absent when there
  // is none or this is no object.
  JSONView Find(std::string_view key) const;
  // Find for several keys in one pass: found[i] is the member named keys[i] (absent where none).
  void FindEach(const std::string_view* keys, std::size_t count, JSONView* found) const;
  // The element at index of an array (a walk from the first); absent beyond the end or for any
  // other value.
  JSONView At(std::size_t index) const;

  class ElementIterator;
  class MemberIterator;
  struct ElementRange;
  struct MemberRange;
  // The elements of an array in order; empty for any other value.
  ElementRange Elements() const;
  // The members of an object in the order of the text, a repeated key each time; empty for any
  // other value. (A text the parser's document cannot hold, one with an integer beyond 2^64-1, is
  // kept as JSONParse builds it: its members come once each, in the byte order of their keys.)
  MemberRange Members() const;

  // The tree JSONParse builds for this value (a new one each call); empty for an absent value.
  QORCORE_EXPORT JSONValue ToTree() const;
  // The type the tree holds for this value (NullType, bool, long long, unsigned long long, double,
  // UTF8String, grammar::array, grammar::object), for messages that name it; NullType when absent.
  QORCORE_EXPORT const std::type_info& TreeType() const;

 private:
  friend class JSONDocument;
  JSONView(const std::uint64_t* tape, const std::uint8_t* strings, std::size_t at)
      : mTape(tape), mStrings(strings), mAt(at) {}

  template <class T>
  bool Number(char kind, T& out) const {
    if (!mTape || detail::TapeKind(mTape, mAt) != kind) return false;
    std::memcpy(&out, &mTape[mAt + 1], sizeof out);
    return true;
  }

  const std::uint64_t* mTape = nullptr;  // null: absent
  const std::uint8_t* mStrings = nullptr;
  std::size_t mAt = 0;
};

class JSONView::ElementIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = JSONView;
  using difference_type = std::ptrdiff_t;
  using pointer = const JSONView*;
  using reference = JSONView;

  ElementIterator() = default;
  JSONView operator*() const { return JSONView(mTape, mStrings, mAt); }
  ElementIterator& operator++() {
    mAt = detail::TapeAfter(mTape, mAt);
    return *this;
  }
  ElementIterator operator++(int) {
    ElementIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const ElementIterator& other) const { return mAt == other.mAt; }
  bool operator!=(const ElementIterator& other) const { return mAt != other.mAt; }

 private:
  friend class JSONView;
  ElementIterator(const std::uint64_t* tape, const std::uint8_t* strings, std::size_t at)
      : mTape(tape), mStrings(strings), mAt(at) {}
  const std::uint64_t* mTape = nullptr;
  const std::uint8_t* mStrings = nullptr;
  std::size_t mAt = 0;
};

class JSONView::MemberIterator {
 public:
  struct Member {
    std::string_view key;
    JSONView value;
  };
  using iterator_category = std::forward_iterator_tag;
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  using pointer = const Member*;
  using reference = Member;

  MemberIterator() = default;
  Member operator*() const {
    Member member;
    JSONView(mTape, mStrings, mAt).GetString(member.key);
    member.value = JSONView(mTape, mStrings, mAt + 1);
    return member;
  }
  MemberIterator& operator++() {
    mAt = detail::TapeAfter(mTape, mAt + 1);
    return *this;
  }
  MemberIterator operator++(int) {
    MemberIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const MemberIterator& other) const { return mAt == other.mAt; }
  bool operator!=(const MemberIterator& other) const { return mAt != other.mAt; }

 private:
  friend class JSONView;
  MemberIterator(const std::uint64_t* tape, const std::uint8_t* strings, std::size_t at)
      : mTape(tape), mStrings(strings), mAt(at) {}
  const std::uint64_t* mTape = nullptr;
  const std::uint8_t* mStrings = nullptr;
  std::size_t mAt = 0;  // the member's key
};

struct JSONView::ElementRange {
  ElementIterator first, last;
  ElementIterator begin() const { return first; }
  ElementIterator end() const { return last; }
  bool empty() const { return first == last; }
};

struct JSONView::MemberRange {
  MemberIterator first, last;
  MemberIterator begin() const { return first; }
  MemberIterator end() const { return last; }
  bool empty() const { return first == last; }
};

inline JSONView::ElementRange JSONView::Elements() const {
  if (!IsArray()) return ElementRange{};
  // From the first element to the container's end word (the index before the one stored).
  const std::size_t end = static_cast<std::uint32_t>(mTape[mAt]) - 1;
  return ElementRange{ElementIterator(mTape, mStrings, mAt + 1), ElementIterator(mTape, mStrings, end)};
}

inline JSONView::MemberRange JSONView::Members() const {
  if (!IsObject()) return MemberRange{};
  const std::size_t end = static_cast<std::uint32_t>(mTape[mAt]) - 1;
  return MemberRange{MemberIterator(mTape, mStrings, mAt + 1), MemberIterator(mTape, mStrings, end)};
}

inline std::size_t JSONView::Size() const {
  if (!IsArray() && !IsObject()) return 0;
  const auto count = static_cast<std::uint32_t>((mTape[mAt] >> 32) & detail::kTapeCountSaturated);
  if (count < detail::kTapeCountSaturated) return count;
  std::size_t counted = 0;
  if (IsArray()) {
    for (auto it = Elements().begin(), end = Elements().end(); it != end; ++it) ++counted;
  } else {
    for (auto it = Members().begin(), end = Members().end(); it != end; ++it) ++counted;
  }
  return counted;
}

inline JSONView JSONView::Find(std::string_view key) const {
  JSONView found;
  for (const MemberIterator::Member member : Members()) {
    if (member.key == key) found = member.value;
  }
  return found;
}

inline void JSONView::FindEach(const std::string_view* keys, std::size_t count, JSONView* found) const {
  for (std::size_t i = 0; i < count; ++i) found[i] = JSONView();
  for (const MemberIterator::Member member : Members()) {
    for (std::size_t i = 0; i < count; ++i) {
      if (member.key == keys[i]) {
        found[i] = member.value;
        break;
      }
    }
  }
}

inline JSONView JSONView::At(std::size_t index) const {
  for (const JSONView element : Elements()) {
    if (index-- == 0) return element;
  }
  return JSONView();
}

// A parse kept for reading in place (see the top of this file). Move-only; an empty document (made
// by the default constructor, or moved from) has an absent root.
class QORCORE_EXPORT JSONDocument {
 public:
  JSONDocument() = default;
  JSONDocument(JSONDocument&& other) noexcept;
  JSONDocument& operator=(JSONDocument&& other) noexcept;
  JSONDocument(const JSONDocument&) = delete;
  JSONDocument& operator=(const JSONDocument&) = delete;
  ~JSONDocument();

  // The parsed value; valid while this document lives.
  JSONView Root() const& { return mTape ? JSONView(mTape, mStrings, 1) : JSONView(); }
  JSONView Root() const&& = delete;  // a view of a temporary would dangle at the end of the statement

  struct Slot;  // the parser state the document holds (private to the implementation)

 private:
  friend QORCORE_EXPORT JSONDocument JSONParseDocument(const char*, std::size_t, std::size_t, std::size_t);
  JSONDocument(Slot* slot, const std::uint64_t* tape, const std::uint8_t* strings)
      : mSlot(slot), mTape(tape), mStrings(strings) {}

  Slot* mSlot = nullptr;  // owned
  const std::uint64_t* mTape = nullptr;
  const std::uint8_t* mStrings = nullptr;
};

// Parses text as JSONParse(text, length, capacity, maxNodes) does: the same texts accepted, the
// same JSONParseError / JSONParseLimitError thrown for the others, the same numbers (see JSONKind),
// the depth limit, strict RFC 8259, valid UTF-8 only. When capacity >= length + kJSONParsePadding
// the text is read in place (its bytes after length must be readable), else copied first.
// maxNodes 0: no bound. The document owns everything it needs: the text may go once this returns.
QORCORE_EXPORT JSONDocument JSONParseDocument(const char* text, std::size_t length, std::size_t capacity,
                                              std::size_t maxNodes = 0);

}  // namespace qorcore::serialization
