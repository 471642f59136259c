// Typed handlers read the params of a call their endpoint parsed in place (a view of the parsed
// message) and of any other call as a tree: both must give every parameter type the same value,
// or the same error and text, lenient and strict, for every kind of value.
#include "qormarshal/Typed.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "DispatchMessage.h"
#include "qorcore/serialization/JSON.h"
#include "qorcore/serialization/JSONView.h"

namespace in_place_test {
struct Point {
  int x = 0;
  int y = 0;
};
}  // namespace in_place_test

template <>
struct qorcore::serialization::JSONConvert<in_place_test::Point> {
  static in_place_test::Point FromJSON(const std::any& value) {
    return {ExtractPropertyFromObject<int>(std::any_cast<const grammar::object&>(value), "x"),
            ExtractPropertyFromObject<int>(std::any_cast<const grammar::object&>(value), "y")};
  }
  static std::any ToJSON(const in_place_test::Point& p) {
    grammar::object o;
    o.emplace("x", MakeJSONValue(std::any(static_cast<long long>(p.x))));
    o.emplace("y", MakeJSONValue(std::any(static_cast<long long>(p.y))));
    return o;
  }
};

namespace {

namespace json = qorcore::serialization;
using qormarshal::detail::Arguments;
using qormarshal::detail::InPlaceArguments;

// What one conversion of params (a one-element array) to T came to: the value written back as
// JSON, or the error text answered, and whether a bad_any_cast or another exception came out.
struct Outcome {
  std::string value;
  std::string answered;
  std::string thrown;
  bool operator==(const Outcome& o) const {
    return value == o.value && answered == o.answered && thrown == o.thrown;
  }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "{value " << o.value << ", answered '" << o.answered << "', thrown " << o.thrown << "}";
}

template <class T, class Run>
Outcome Convert(const Run& run) {
  Outcome outcome;
  try {
    run([&outcome](const std::string& text) { outcome.answered = text; },
        [&outcome](T& value) {
          const qorcore::UTF8String text =
              json::GetJSONUTF8String(json::MakeJSONValue(json::JSONConvert<T>::ToJSON(value)), false);
          outcome.value.assign(text.data(), text.size());
        });
  } catch (const std::bad_any_cast&) {
    outcome.thrown = "bad_any_cast";
  } catch (const std::exception& e) {
    outcome.thrown = std::string("exception: ") + e.what();
  }
  return outcome;
}

template <class T>
void ExpectSameConversions(const std::string& params) {
  SCOPED_TRACE(params + " as " + qorcore::utility::DemangledTypeName(typeid(T)));
  const json::JSONValue tree = json::JSONParse(params.data(), params.size());
  const auto& array = std::any_cast<const json::grammar::array&>(*tree);
  const json::JSONDocument document = json::JSONParseDocument(params.data(), params.size(), params.size());
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    const qormarshal::StrictConversionScope scope(strict);
    const Outcome fromTree = Convert<T>([&](const auto& onError, const auto& call) {
      Arguments<T>::Run(array, onError, call);
    });
    const Outcome inPlace = Convert<T>([&](const auto& onError, const auto& call) {
      InPlaceArguments<T>::Run(document.Root(), onError, call);
    });
    EXPECT_EQ(fromTree, inPlace);
  }
}

template <class... T>
void ExpectSameForEveryType(const std::string& params) {
  (ExpectSameConversions<T>(params), ...);
}

TEST(InPlaceArguments, EveryTypeReadsEveryValueAsItsTreeDoes) {
  const char* const kValues[] = {
      "0", "-1", "7", "2147483647", "2147483648", "-2147483649", "4294967295", "4294967296",
      "9223372036854775807", "-9223372036854775808", "9223372036854775808", "18446744073709551615",
      "123456789012345678901234",  // beyond 2^64-1: a double
      "1.5", "-0.0", "1e39", "-3.5e38", "1e300", "true", "false", "null", "\"\"", "\"x\"", "\"true\"",
      "\"false\"", "\"\\u00e9\\ud83d\\ude00\"", "\"a\\u0000b\"", "[]", "[1,\"a\"]", "{}", "{\"x\":1,\"y\":-2}",
      "{\"x\":\"one\"}", "{\"y\":3}"};
  for (const char* value : kValues) {
    const std::string params = std::string("[") + value + "]";
    ExpectSameForEveryType<int, unsigned int, long, long long, unsigned long, unsigned long long, double,
                           float, bool, qorcore::UTF8String, std::string, qorcore::UTF16String, json::NullType,
                           json::grammar::array, json::grammar::object, json::JSONValue, in_place_test::Point>(params);
  }
}

TEST(InPlaceArguments, MissingElementsAndTheOrderOfErrorsAreTheTrees) {
  // Fewer elements than parameters reads the missing ones as nothing ("found void"); the last
  // parameter converts first, so its error is the one answered.
  for (const std::string& params : {std::string("[]"), std::string("[1]"), std::string("[\"a\",\"b\"]"),
                                   std::string("[1,2,3]")}) {
    SCOPED_TRACE(params);
    const json::JSONValue tree = json::JSONParse(params.data(), params.size());
    const auto& array = std::any_cast<const json::grammar::array&>(*tree);
    const json::JSONDocument document = json::JSONParseDocument(params.data(), params.size(), params.size());
    const auto run = [&](auto arguments, const auto& params) {
      std::string answered;
      std::string values;
      try {
        decltype(arguments)::Run(
            params, [&](const std::string& text) { answered = text; },
            [&](int a, std::string b) { values = std::to_string(a) + "," + b; });
      } catch (const std::bad_any_cast&) {
        answered += " (thrown)";
      }
      return answered + values;
    };
    EXPECT_EQ(run(Arguments<int, std::string>(), array), run(InPlaceArguments<int, std::string>(), document.Root()));
  }
}

}  // namespace
