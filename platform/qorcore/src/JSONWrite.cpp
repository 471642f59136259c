// The JSON writer: iterative, so a tree of any depth is written without deep recursion; nesting
// beyond kJSONMaxDepth (which the parser would refuse, and which a cycle would reach) is
// reported and written as null so the output always reads back.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <string>
#include <typeinfo>
#include <vector>

#include "JSONKinds.h"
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
  char mBuffer[1024];
};

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), or 0.
std::size_t UTF8SequenceLength(const unsigned char* s, std::size_t n, std::size_t i) {
  const unsigned char c = s[i];
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n - i < len || s[i + 1] < lo || s[i + 1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
  }
  return len;
}

// Invalid UTF-8 in a string cannot be carried by JSON: each bad byte becomes U+FFFD, so the
// output stays readable by any strict parser.
void WriteString(Sink& out, const char* text, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  out.Put('"');
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (!kAttention.byte[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = UTF8SequenceLength(s, n, i);
      if (len != 0) {
        i += len;
        continue;
      }
      out.Put(text + run, i - run);
      out.Put("\xEF\xBF\xBD", 3);
      run = ++i;
      continue;
    }
    out.Put(text + run, i - run);
    switch (c) {
      case '"': out.Put("\\\"", 2); break;
      case '\\': out.Put("\\\\", 2); break;
      case '\n': out.Put("\\n", 2); break;
      case '\r': out.Put("\\r", 2); break;
      case '\t': out.Put("\\t", 2); break;
      case '\b': out.Put("\\b", 2); break;
      case '\f': out.Put("\\f", 2); break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.Put(escape, 6);
      }
    }
    run = ++i;
  }
  out.Put(text + run, n - run);
  out.Put('"');
}

template <class T>
void WriteInteger(Sink& out, T value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.Put(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Shortest text that reads back as the same double. An integral value gets ".0" so that it
// reads back as a double, not an integer.
void WriteDouble(Sink& out, double value) {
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

struct WriterFrame {
  const grammar::array* array;  // exactly one of array and object is set
  const grammar::object* object;
  std::size_t index;
  grammar::object::const_iterator at;
};

// The frame stack is kept per thread between writes (at most kJSONMaxDepth frames). A write
// started from inside another (an assertion handler that writes JSON) gets a stack of its own.
struct StackLease {
  StackLease() {
    thread_local std::vector<WriterFrame> stack;
    thread_local bool busy = false;
    if (!busy) {
      busy = true;
      mBusy = &busy;
      mStack = &stack;
      stack.clear();
    } else {
      mStack = &mOwn;
    }
  }
  ~StackLease() {
    if (mBusy) *mBusy = false;
  }
  StackLease(const StackLease&) = delete;
  StackLease& operator=(const StackLease&) = delete;

  bool* mBusy = nullptr;
  std::vector<WriterFrame>* mStack;
  std::vector<WriterFrame> mOwn;
};

class Writer {
 public:
  Writer(UTF8String& out, bool pretty) : mOut(out), mPretty(pretty), mStack(*mLease.mStack) {}
  ~Writer() = default;

  void Write(const JSONValue& root) {
    Open(root.get());
    while (!mStack.empty()) {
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
        WriteString(mOut, member.first.data(), member.first.size());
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

 private:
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

  // A scalar in full, or the opening of a container whose members the loop then writes.
  void Open(const std::any* value) {
    using namespace detail;
    Kind kind = value ? Classify(*value) : Kind_kEmpty;
    // An any that holds a JSONValue stands for the value it points to.
    for (int hops = 0; kind == Kind_kValue; ++hops) {
      value = As<JSONValue>(*value).get();
      kind = value && hops < 64 ? Classify(*value) : Kind_kEmpty;
    }
    switch (kind) {
      case Kind_kString: {
        const auto& s = As<UTF8String>(*value);
        WriteString(mOut, s.data(), s.size());
        return;
      }
      case Kind_kInt64: return WriteInteger(mOut, As<long long>(*value));
      case Kind_kObject: {
        const auto& object = As<grammar::object>(*value);
        if (object.empty()) {
          mOut.Put("{}", 2);
        } else if (DepthAllows()) {
          mOut.Put('{');
          mStack.push_back(Frame{nullptr, &object, 0, object.begin()});
        }
        return;
      }
      case Kind_kArray: {
        const auto& array = As<grammar::array>(*value);
        if (array.empty()) {
          mOut.Put("[]", 2);
        } else if (DepthAllows()) {
          mOut.Put('[');
          mStack.push_back(Frame{&array, nullptr, 0, {}});
        }
        return;
      }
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
  StackLease mLease;
  std::vector<Frame>& mStack;
};

}  // namespace

UTF8String GetJSONUTF8String(const JSONValue& value, bool pretty) {
  UTF8String out;
  out.reserve(128);
  Writer(out, pretty).Write(value);
  return out;
}

void AppendJSONUTF8String(const JSONValue& value, UTF8String& out) { Writer(out, false).Write(value); }

}  // namespace qorcore::serialization
