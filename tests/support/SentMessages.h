// Builders of received buffers and JSON objects, and readers of the messages a session was
// handed (FakeSession::Sent: the text and its one terminating NUL).
#pragma once
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qorcore/Types.h"
#include "qorcore/serialization/JSON.h"

namespace qortest {

// A received message: text + NUL.
inline qorcore::ByteBuffer BufferOf(const std::string& text) {
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(text.begin(), text.end());
  buffer->push_back(0);
  return buffer;
}

// An object with the given members, in the order given (the object keeps its own order).
inline qorcore::serialization::JSONValue ObjectOf(
    std::initializer_list<std::pair<const char*, qorcore::serialization::JSONValue>> members) {
  auto object = std::make_shared<std::any>(std::in_place_type<qorcore::serialization::grammar::object>);
  for (const auto& [key, value] : members) qorcore::serialization::AddToObject(object, key, value, false);
  return object;
}

// 1 inside levels arrays, one in the other: [[...[1]...]].
inline qorcore::serialization::JSONValue NestedArrays(std::size_t levels) {
  qorcore::serialization::JSONValue value = qorcore::serialization::MakeJSONValue(1LL);
  for (std::size_t i = 0; i < levels; ++i) {
    qorcore::serialization::grammar::array outer;
    outer.push_back(std::move(value));
    value = qorcore::serialization::MakeJSONValue(std::move(outer));
  }
  return value;
}

// One sent message: exactly one NUL, at the end, after the text; null (and a failure) otherwise.
inline qorcore::serialization::JSONValue ParseSent(const std::string& bytes) {
  EXPECT_FALSE(bytes.empty());
  if (bytes.empty()) return nullptr;
  EXPECT_EQ(bytes.size() - 1, bytes.find('\0')) << "NUL misplaced";
  return qorcore::serialization::JSONParse(bytes.data(), bytes.size() - 1);
}

inline long long IntAt(const qorcore::serialization::JSONValue& v, const char* key) {
  qorcore::serialization::JSONValue p = qorcore::serialization::GetVariantInObject(v, key);
  if (!p) ADD_FAILURE() << "no " << key;
  return p ? std::any_cast<long long>(*p) : 0;
}

inline std::string StringAt(const qorcore::serialization::JSONValue& v, const char* key) {
  qorcore::serialization::JSONValue p = qorcore::serialization::GetVariantInObject(v, key);
  if (!p) ADD_FAILURE() << "no " << key;
  return p ? std::string(std::any_cast<const qorcore::UTF8String&>(*p)) : std::string();
}

// Members of an object; 0 for null.
inline std::size_t KeyCount(const qorcore::serialization::JSONValue& v) {
  return v ? std::any_cast<const qorcore::serialization::grammar::object&>(*v).size() : 0;
}

}  // namespace qortest
