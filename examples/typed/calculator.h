// The contract between the typed example server and its clients: every method declared once,
// with its C++ signature. Both programs include this header; a call or a handler that does not
// match a declaration does not compile.
#pragma once
#include <any>
#include <string>

#include <qorcore/serialization/JSONConvert.h>
#include <qormarshal/Typed.h>

namespace calculator {

// An application's own type travels as a JSON object through its JSONConvert specialisation
// (below), declared before the methods that use it.
struct Tick {
  long long sequence = 0;
  std::string note;
};

}  // namespace calculator

template <>
struct qorcore::serialization::JSONConvert<calculator::Tick> {
  static calculator::Tick FromJSON(const std::any& value) {
    const auto& object = std::any_cast<const grammar::object&>(value);  // not an object: bad_any_cast
    return {JSONConvert<long long>::FromJSON(detail::PropertyOf(object, "sequence")),
            JSONConvert<std::string>::FromJSON(detail::PropertyOf(object, "note"))};
  }
  static std::any ToJSON(const calculator::Tick& tick) {
    grammar::object object;
    object.emplace("sequence", MakeJSONValue(JSONConvert<long long>::ToJSON(tick.sequence)));
    object.emplace("note", MakeJSONValue(JSONConvert<std::string>::ToJSON(tick.note)));
    return object;
  }
};

namespace calculator {

// [typed-guide]
inline constexpr qormarshal::Method<double(double, double)> Add{"add", "the sum of two numbers"};
inline constexpr qormarshal::Method<double(double, double)> Divide{"divide"};
inline constexpr qormarshal::Method<std::string(int)> Slow{"slow"};  // answers after that many ms
inline constexpr qormarshal::Notification<void(std::string)> Note{"note"};
inline constexpr qormarshal::Stream<int(int)> Countdown{"countdown"};
inline constexpr qormarshal::Push<void(Tick)> OnTick{"tick"};
// [/typed-guide]

inline constexpr int kDivisionByZero = 1;  // an application's error code

}  // namespace calculator
