// The JSON writer: iterative, so a tree of any depth is written without deep recursion; nesting
// beyond kJSONMaxDepth (which the parser would refuse, and which a cycle would reach) is
// reported and written as null so the output always reads back.
#include <charconv>
#include <cmath>
#include <string>
#include <typeinfo>
#include <vector>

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
void WriteString(UTF8String& out, const char* text, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  out.push_back('"');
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
      out.append(text + run, i - run);
      out.append("\xEF\xBF\xBD", 3);
      run = ++i;
      continue;
    }
    out.append(text + run, i - run);
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, 6);
      }
    }
    run = ++i;
  }
  out.append(text + run, n - run);
  out.push_back('"');
}

template <class T>
void WriteInteger(UTF8String& out, T value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Shortest text that reads back as the same double. An integral value gets ".0" so that it
// reads back as a double, not an integer.
void WriteDouble(UTF8String& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null", 4);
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
  out.append(buf, static_cast<std::size_t>(end - buf));
}

class Writer {
 public:
  Writer(UTF8String& out, bool pretty) : mOut(out), mPretty(pretty) {}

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
        if (top.index++ > 0) mOut.push_back(',');
        NewLine(mStack.size());
        Open(child);  // may push: top is not used after this
      } else {
        if (top.at == top.object->end()) {
          Close('}');
          continue;
        }
        const auto& member = *top.at;
        if (top.at++ != top.object->begin()) mOut.push_back(',');
        NewLine(mStack.size());
        WriteString(mOut, member.first.data(), member.first.size());
        if (mPretty) {
          mOut.append(": ", 2);
        } else {
          mOut.push_back(':');
        }
        Open(member.second.get());
      }
    }
  }

 private:
  struct Frame {
    const grammar::array* array;  // exactly one of array and object is set
    const grammar::object* object;
    std::size_t index;
    grammar::object::const_iterator at;
  };

  void NewLine(std::size_t depth) {
    if (!mPretty) return;
    mOut.push_back('\n');
    mOut.append(depth * 2, ' ');
  }

  void Close(char bracket) {
    mStack.pop_back();
    NewLine(mStack.size());
    mOut.push_back(bracket);
  }

  bool DepthAllows() {
    if (mStack.size() < kJSONMaxDepth) return true;
    QOR_ASSERT(false, kSource, kFunction, "depth < kJSONMaxDepth",
               "nesting deeper than 1024 levels (or a cycle) written as null");
    mOut.append("null", 4);
    return false;
  }

  // A scalar in full, or the opening of a container whose members the loop then writes.
  void Open(const std::any* value) {
    // An any that holds a JSONValue stands for the value it points to.
    for (int hops = 0; value && value->type() == typeid(JSONValue); ++hops) {
      if (hops == 64) {
        value = nullptr;
        break;
      }
      value = std::any_cast<JSONValue>(value)->get();
    }
    if (!value || !value->has_value()) {
      mOut.append("null", 4);
      return;
    }
    const std::type_info& type = value->type();
    if (type == typeid(UTF8String)) {
      const auto& s = *std::any_cast<UTF8String>(value);
      WriteString(mOut, s.data(), s.size());
    } else if (type == typeid(long long)) {
      WriteInteger(mOut, *std::any_cast<long long>(value));
    } else if (type == typeid(grammar::object)) {
      const auto& object = *std::any_cast<grammar::object>(value);
      if (object.empty()) {
        mOut.append("{}", 2);
      } else if (DepthAllows()) {
        mOut.push_back('{');
        mStack.push_back(Frame{nullptr, &object, 0, object.begin()});
      }
    } else if (type == typeid(grammar::array)) {
      const auto& array = *std::any_cast<grammar::array>(value);
      if (array.empty()) {
        mOut.append("[]", 2);
      } else if (DepthAllows()) {
        mOut.push_back('[');
        mStack.push_back(Frame{&array, nullptr, 0, {}});
      }
    } else if (type == typeid(double)) {
      WriteDouble(mOut, *std::any_cast<double>(value));
    } else if (type == typeid(bool)) {
      if (*std::any_cast<bool>(value)) {
        mOut.append("true", 4);
      } else {
        mOut.append("false", 5);
      }
    } else if (type == typeid(NullType)) {
      mOut.append("null", 4);
    } else if (type == typeid(unsigned long long)) {
      WriteInteger(mOut, *std::any_cast<unsigned long long>(value));
    } else if (type == typeid(int)) {
      WriteInteger(mOut, *std::any_cast<int>(value));
    } else if (type == typeid(unsigned int)) {
      WriteInteger(mOut, *std::any_cast<unsigned int>(value));
    } else if (type == typeid(long)) {
      WriteInteger(mOut, *std::any_cast<long>(value));
    } else if (type == typeid(unsigned long)) {
      WriteInteger(mOut, *std::any_cast<unsigned long>(value));
    } else if (type == typeid(float)) {
      WriteDouble(mOut, static_cast<double>(*std::any_cast<float>(value)));
    } else if (type == typeid(std::string)) {
      const auto& s = *std::any_cast<std::string>(value);
      WriteString(mOut, s.data(), s.size());
    } else if (type == typeid(const char*)) {
      const char* s = *std::any_cast<const char*>(value);
      if (s) {
        WriteString(mOut, s, std::char_traits<char>::length(s));
      } else {
        mOut.append("null", 4);
      }
    } else {
      const std::string message = "value of type " + utility::DemangledTypeName(type) + " written as null";
      QOR_ASSERT(false, kSource, kFunction, "false", message.c_str());
      mOut.append("null", 4);
    }
  }

  UTF8String& mOut;
  const bool mPretty;
  std::vector<Frame> mStack;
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
