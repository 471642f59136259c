// Which of the model's types an any holds, found with as few type_info comparisons as possible:
// comparing type_info objects by address is exact within this library, and a full comparison
// (a string compare of the mangled names) is needed only for values made in other binaries.
#pragma once
#include <any>
#include <string>
#include <typeinfo>

#include "qorcore/serialization/JSON.h"

namespace qorcore::serialization::detail {

enum Kind {
  Kind_kEmpty,  // an any without a value
  Kind_kString,
  Kind_kInt64,
  Kind_kObject,
  Kind_kArray,
  Kind_kDouble,
  Kind_kBool,
  Kind_kNull,
  Kind_kUInt64,
  Kind_kInt,
  Kind_kUInt,
  Kind_kLong,
  Kind_kULong,
  Kind_kFloat,
  Kind_kStdString,
  Kind_kCString,
  Kind_kValue,  // an any holding a JSONValue
  Kind_kUnknown,
};

inline Kind Classify(const std::any& value) {
  if (!value.has_value()) return Kind_kEmpty;
  // In order of frequency in parsed trees.
  static const std::type_info* const kTypes[] = {
      &typeid(UTF8String), &typeid(long long),          &typeid(grammar::object), &typeid(grammar::array),
      &typeid(double),     &typeid(bool),               &typeid(NullType),        &typeid(unsigned long long),
      &typeid(int),        &typeid(unsigned int),       &typeid(long),            &typeid(unsigned long),
      &typeid(float),      &typeid(std::string),        &typeid(const char*),     &typeid(JSONValue),
  };
  const std::type_info& type = value.type();
  for (std::size_t i = 0; i < std::size(kTypes); ++i) {
    if (&type == kTypes[i]) return static_cast<Kind>(i + 1);
  }
  for (std::size_t i = 0; i < std::size(kTypes); ++i) {
    if (type == *kTypes[i]) return static_cast<Kind>(i + 1);
  }
  return Kind_kUnknown;
}

// Access once the kind is known (no second type check).
template <class T>
const T& As(const std::any& value) {
  return *std::any_cast<T>(&value);
}

}  // namespace qorcore::serialization::detail
