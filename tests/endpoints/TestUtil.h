// Small helpers shared by the endpoint tests; readers of sent messages come from support/SentMessages.h.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qorcore/Types.h"
#include "qorcore/serialization/JSON.h"
#include "qorcore/serialization/JSONConvert.h"
#include "qorcore/string/StringConversion.h"
#include "support/SentMessages.h"

namespace qortest {

namespace json = qorcore::serialization;

// A received buffer: text, an optional NUL, and spare capacity (0: capacity equals size).
inline qorcore::ByteBuffer MakeBuffer(const std::string& text, bool nul, std::size_t spare) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  if (nul) bytes.push_back(0);
  auto buffer = std::make_shared<std::vector<std::uint8_t>>();
  buffer->reserve(bytes.size() + spare);
  buffer->assign(bytes.begin(), bytes.end());
  if (spare == 0) buffer->shrink_to_fit();
  return buffer;
}

inline std::string WithNul(const std::string& text) { return text + std::string(1, '\0'); }

inline std::string Utf8(const qorcore::UTF16String& s) {
  const qorcore::UTF8String u = qorcore::string::UTF16to8(s);
  return std::string(u.data(), u.size());
}

inline qorcore::UTF16String Utf16(const std::string& s) { return qorcore::string::UTF8to16(s, nullptr, nullptr); }

inline json::JSONValue Call(const char* method, std::vector<json::JSONValue> params = {}) {
  json::grammar::array array(params.begin(), params.end());
  return json::BuildCall(method, std::move(array));
}

template <class T>
json::JSONValue Value(T v) {
  return json::MakeJSONValue(std::any(v));
}
inline json::JSONValue Int(long long v) { return Value<long long>(v); }
inline json::JSONValue Text(const char* s) { return Value<qorcore::UTF8String>(qorcore::UTF8String(s)); }

// Replaces every "ID" in a template with the number.
inline std::string WithId(std::string text, long long id) {
  const std::string n = std::to_string(id);
  for (std::size_t at = text.find("ID"); at != std::string::npos; at = text.find("ID", at + n.size())) {
    text.replace(at, 2, n);
  }
  return text;
}

}  // namespace qortest
