// Typed conversion of JSON model values, and typed reads of object properties.
//
// JSONConvert<T>::FromJSON(const std::any&) -> T and ToJSON(const T&) -> std::any. A number or
// bool read from a value of another type throws std::bad_any_cast; a string read never fails (a
// non-string reads as the empty string). Each specialisation here also reads through a JSONValue
// (a result, an array element): FromJSON(const JSONValue&) reads the value it points to, and an
// empty pointer reads as no value. Applications specialise JSONConvert for their own structures
// (FromJSON(const std::any&) is what the library calls). Stateless: safe on any number of threads
// for different values.
#pragma once
#include <any>
#include <climits>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "qorcore/Types.h"
#include "qorcore/debug/Assert.h"
#include "qorcore/serialization/JSON.h"
#include "qorcore/string/StringConversion.h"
#include "qorcore/utility/TypeName.h"

namespace qorcore::serialization {

// Declared only: a type without a specialisation does not compile.
template <class T>
struct JSONConvert;

namespace detail {

inline const std::any& Pointee(const JSONValue& value) {
  static const std::any kNothing;
  return value ? *value : kNothing;
}

// The 64-bit pattern of an integer held by value, and whether it was held unsigned. Accepts the
// parser's long long / unsigned long long and what applications place there (int, long, ...).
// bool is not an integer here. False when value holds no integer.
inline bool HeldInteger(const std::any& value, unsigned long long& bits, bool& isUnsigned) {
  const std::type_info& type = value.type();
  if (type == typeid(long long)) {
    bits = static_cast<unsigned long long>(*std::any_cast<long long>(&value));
    isUnsigned = false;
  } else if (type == typeid(unsigned long long)) {
    bits = *std::any_cast<unsigned long long>(&value);
    isUnsigned = true;
  } else if (type == typeid(long)) {
    bits = static_cast<unsigned long long>(*std::any_cast<long>(&value));
    isUnsigned = false;
  } else if (type == typeid(unsigned long)) {
    bits = *std::any_cast<unsigned long>(&value);
    isUnsigned = true;
  } else if (type == typeid(int)) {
    bits = static_cast<unsigned long long>(static_cast<long long>(*std::any_cast<int>(&value)));
    isUnsigned = false;
  } else if (type == typeid(unsigned int)) {
    bits = *std::any_cast<unsigned int>(&value);
    isUnsigned = true;
  } else {
    return false;
  }
  return true;
}

// Integer targets take the low bits of any held integer, without range check.
template <class T>
struct IntegerConvert {
  static T FromJSON(const std::any& value) {
    unsigned long long bits = 0;
    bool isUnsigned = false;
    if (!HeldInteger(value, bits, isUnsigned)) throw std::bad_any_cast();
    return static_cast<T>(bits);
  }
  static T FromJSON(const JSONValue& value) { return FromJSON(Pointee(value)); }
  // Signed 64-bit on the wire; an unsigned value above LLONG_MAX stays unsigned so it is not
  // written as a negative number (the parser reads it back the same way).
  static std::any ToJSON(const T& value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(long long)) {
      if (value > static_cast<unsigned long long>(LLONG_MAX)) {
        return std::any(static_cast<unsigned long long>(value));
      }
    }
    return std::any(static_cast<long long>(value));
  }
};

// Text held as UTF8String, or as std::string placed by an application; null when neither.
inline const char* HeldText(const std::any& value, std::size_t& size) {
  if (const auto* s = std::any_cast<UTF8String>(&value)) {
    size = s->size();
    return s->data();
  }
  if (const auto* s = std::any_cast<std::string>(&value)) {
    size = s->size();
    return s->data();
  }
  return nullptr;
}

template <class T>
struct TextConvert {
  static T FromJSON(const std::any& value) {
    std::size_t size = 0;
    const char* text = HeldText(value, size);
    return text ? T(text, size) : T();
  }
  static T FromJSON(const JSONValue& value) { return FromJSON(Pointee(value)); }
  static std::any ToJSON(const T& value) { return std::any(UTF8String(value.data(), value.size())); }
};

}  // namespace detail

template <>
struct JSONConvert<int> : detail::IntegerConvert<int> {};
template <>
struct JSONConvert<unsigned int> : detail::IntegerConvert<unsigned int> {};
// std::int64_t is long on LP64 and long long elsewhere: both are served.
template <>
struct JSONConvert<long> : detail::IntegerConvert<long> {};
template <>
struct JSONConvert<long long> : detail::IntegerConvert<long long> {};
template <>
struct JSONConvert<unsigned long> : detail::IntegerConvert<unsigned long> {};
template <>
struct JSONConvert<unsigned long long> : detail::IntegerConvert<unsigned long long> {};

template <>
struct JSONConvert<double> {
  // Integers become the nearest double (unsigned ones converted as unsigned).
  static double FromJSON(const std::any& value) {
    if (const auto* d = std::any_cast<double>(&value)) return *d;
    if (const auto* f = std::any_cast<float>(&value)) return *f;
    unsigned long long bits = 0;
    bool isUnsigned = false;
    if (!detail::HeldInteger(value, bits, isUnsigned)) throw std::bad_any_cast();
    return isUnsigned ? static_cast<double>(bits) : static_cast<double>(static_cast<long long>(bits));
  }
  static double FromJSON(const JSONValue& value) { return FromJSON(detail::Pointee(value)); }
  static std::any ToJSON(const double& value) { return std::any(value); }
};

template <>
struct JSONConvert<float> {
  static float FromJSON(const std::any& value) { return static_cast<float>(JSONConvert<double>::FromJSON(value)); }
  static float FromJSON(const JSONValue& value) { return FromJSON(detail::Pointee(value)); }
  static std::any ToJSON(const float& value) { return std::any(static_cast<double>(value)); }
};

template <>
struct JSONConvert<bool> {
  // bool; a 32-bit int (non-zero is true); exactly "true" or "false". Not 64-bit integers.
  static bool FromJSON(const std::any& value) {
    if (const auto* b = std::any_cast<bool>(&value)) return *b;
    if (const auto* i = std::any_cast<int>(&value)) return *i != 0;
    std::size_t size = 0;
    if (const char* text = detail::HeldText(value, size)) {
      const std::string_view view(text, size);
      if (view == "true") return true;
      if (view == "false") return false;
    }
    throw std::bad_any_cast();
  }
  static bool FromJSON(const JSONValue& value) { return FromJSON(detail::Pointee(value)); }
  static std::any ToJSON(const bool& value) { return std::any(value); }
};

template <>
struct JSONConvert<UTF8String> : detail::TextConvert<UTF8String> {};
template <>
struct JSONConvert<std::string> : detail::TextConvert<std::string> {};

template <>
struct JSONConvert<UTF16String> {
  static UTF16String FromJSON(const std::any& value) {
    std::size_t size = 0;
    const char* text = detail::HeldText(value, size);
    return text ? string::UTF8to16(std::string_view(text, size), nullptr, nullptr) : UTF16String();
  }
  static UTF16String FromJSON(const JSONValue& value) { return FromJSON(detail::Pointee(value)); }
  static std::any ToJSON(const UTF16String& value) { return std::any(string::UTF16to8(value)); }
};

template <>
struct JSONConvert<NullType> {
  static NullType FromJSON(const std::any& value) {
    if (!std::any_cast<NullType>(&value)) throw std::bad_any_cast();
    return NullType();
  }
  static NullType FromJSON(const JSONValue& value) { return FromJSON(detail::Pointee(value)); }
  static std::any ToJSON(const NullType&) { return std::any(NullType()); }
};

// Containers pass through; the copy shares the elements (JSONValue is a shared pointer).
template <>
struct JSONConvert<grammar::array> {
  static grammar::array FromJSON(const std::any& value) { return std::any_cast<const grammar::array&>(value); }
  static grammar::array FromJSON(const JSONValue& value) { return FromJSON(detail::Pointee(value)); }
  static std::any ToJSON(const grammar::array& value) { return std::any(value); }
};
template <>
struct JSONConvert<grammar::object> {
  static grammar::object FromJSON(const std::any& value) { return std::any_cast<const grammar::object&>(value); }
  static grammar::object FromJSON(const JSONValue& value) { return FromJSON(detail::Pointee(value)); }
  static std::any ToJSON(const grammar::object& value) { return std::any(value); }
};

// Any value, untyped: a new shared any holding a copy of the value (containers share elements).
template <>
struct JSONConvert<JSONValue> {
  static JSONValue FromJSON(const std::any& value) { return std::make_shared<std::any>(value); }
  static JSONValue FromJSON(const JSONValue& value) { return FromJSON(detail::Pointee(value)); }
  static std::any ToJSON(const JSONValue& value) { return value ? *value : std::any(NullType()); }
};

namespace detail {

inline constexpr const char kConvertSource[] = "qorcore/serialization/JSONConvert";

// Unused positions of JSONConvertArray are NullType and bind the const G_NullType.
template <class T>
using ArrayOutput = std::conditional_t<std::is_same_v<T, NullType>, const NullType&, T&>;

template <class T>
void ConvertArrayElement(const grammar::array& array, std::size_t position, ArrayOutput<T> out) {
  if constexpr (!std::is_same_v<T, NullType>) {
    if (array.size() <= position) throw std::bad_any_cast();
    const JSONValue& element = array[position];
    out = JSONConvert<T>::FromJSON(element ? *element : std::any());
  }
}

}  // namespace detail

// Fills up to seven outputs from the first elements of a JSON array; further elements are
// ignored. Not an array: reported, then std::bad_any_cast. Too few elements: std::bad_any_cast
// (outputs before the missing one are already set).
template <class T1, class T2 = NullType, class T3 = NullType, class T4 = NullType, class T5 = NullType,
          class T6 = NullType, class T7 = NullType>
struct JSONConvertArray {
  static void FromJSON(const std::any& any, detail::ArrayOutput<T1> a1, detail::ArrayOutput<T2> a2 = G_NullType,
                       detail::ArrayOutput<T3> a3 = G_NullType, detail::ArrayOutput<T4> a4 = G_NullType,
                       detail::ArrayOutput<T5> a5 = G_NullType, detail::ArrayOutput<T6> a6 = G_NullType,
                       detail::ArrayOutput<T7> a7 = G_NullType) {
    const auto* array = std::any_cast<grammar::array>(&any);
    if (!array) {
      const std::string held = utility::DemangledTypeName(any.type());
      QOR_ASSERT(false, detail::kConvertSource, "qorcore::serialization::JSONConvertArray::FromJSON",
                 "any.type() == typeid(grammar::array)", held.c_str());
      throw std::bad_any_cast();
    }
    detail::ConvertArrayElement<T1>(*array, 0, a1);
    detail::ConvertArrayElement<T2>(*array, 1, a2);
    detail::ConvertArrayElement<T3>(*array, 2, a3);
    detail::ConvertArrayElement<T4>(*array, 3, a4);
    detail::ConvertArrayElement<T5>(*array, 4, a5);
    detail::ConvertArrayElement<T6>(*array, 5, a6);
    detail::ConvertArrayElement<T7>(*array, 6, a7);
  }
};

namespace detail {

template <class T>
struct PropertyExtractor {
  using Result = T;
  static T Get(const JSONValue& v, const char* key) {
    if (!v) {
      ReportMissingKey(key);
      return T();
    }
    return JSONConvert<T>::FromJSON(*v);
  }
  static void ReportMissingKey(const char* key) {
    const std::string message = std::string("Unable to find key: ") + (key ? key : "");
    QOR_ASSERT(false, kConvertSource, "qorcore::serialization::ExtractPropertyFromObject", "v.get()",
               message.c_str());
  }
};

// The array is read in place: the reference stays valid while the object holds the property.
template <>
struct PropertyExtractor<grammar::array> {
  using Result = const grammar::array&;
  static const grammar::array& Get(const JSONValue& v, const char* key) {
    if (!v) {
      PropertyExtractor<int>::ReportMissingKey(key);
      throw std::runtime_error("");  // no message text: the report above carries the key
    }
    const auto* array = std::any_cast<grammar::array>(v.get());
    if (!array) {
      const std::string held = utility::DemangledTypeName(v->type());
      QOR_ASSERT(false, kConvertSource, "qorcore::serialization::ExtractPropertyFromObject",
                 "v->type() == typeid(grammar::array)", held.c_str());
      throw std::bad_any_cast();
    }
    return *array;
  }
};

}  // namespace detail

namespace detail {

// The property's value inside the object, read in place (no reference taken on it): the same
// lookup as GetVariantInObject, without its copy. Null when the key or the property is absent.
inline const JSONValue& PropertyOf(const grammar::object& object, const char* key) {
  static const JSONValue kAbsent;
  if (!key) return kAbsent;
  const auto it = object.find(std::string_view(key));
  return it == object.end() ? kAbsent : it->second;
}

inline const JSONValue& PropertyOf(const JSONValue& value, const char* key) {
  static const grammar::object kNoProperties;
  const auto* object = value ? std::any_cast<grammar::object>(value.get()) : nullptr;
  return PropertyOf(object ? *object : kNoProperties, key);
}

}  // namespace detail

// Reads property key of an object as T. Missing: reported ("Unable to find key: " + key), then
// T's value-initialised default, except for grammar::array, which throws std::runtime_error with
// an empty text. A value of the wrong type throws std::bad_any_cast as JSONConvert<T> does.
// A value that is not an object has no properties.
template <class T>
typename detail::PropertyExtractor<T>::Result ExtractPropertyFromObject(const JSONValue& object, const char* key) {
  return detail::PropertyExtractor<T>::Get(detail::PropertyOf(object, key), key);
}

template <class T>
typename detail::PropertyExtractor<T>::Result ExtractPropertyFromObject(const grammar::object& object,
                                                                        const char* key) {
  return detail::PropertyExtractor<T>::Get(detail::PropertyOf(object, key), key);
}

// Property extraction of a property already looked up (null: the object lacks it under key),
// for readers that find several keys in one pass; reports and results as above.
template <class T>
typename detail::PropertyExtractor<T>::Result ExtractFoundProperty(const JSONValue& property, const char* key) {
  return detail::PropertyExtractor<T>::Get(property, key);
}

}  // namespace qorcore::serialization
