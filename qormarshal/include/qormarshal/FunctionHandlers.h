// Typed handlers: serve a remote method with an ordinary function whose parameters are read from
// the call's positional "params" array with JSONConvert.
//
//   RegisterRequestHandler("Add", [](qormarshal::Responder& r, double a, double b) {
//     r.SendGeneralResult(qorcore::serialization::MakeJSONValue(a + b));
//   });
//   RegisterNotificationHandler<void(const qorcore::UTF16String&)>("Log", &Log);
//
// Signatures (each P taken by value or by const reference). boost::function carries at most
// BOOST_FUNCTION_MAX_ARGS (10 by default) arguments, so up to 10 parameters for a notification,
// 9 for a request and 8 for an extended request:
//   FunctionNotificationHandler<void(P...)>
//   FunctionRequestHandler<void(Responder&, P...)>
//   FunctionRequestExHandler<void(std::shared_ptr<Pusher>, std::int64_t xid, P...)>
//
// Arguments are converted from the last to the first; the function runs only when all succeed.
// A conversion error (std::bad_any_cast) of a request or extended request is answered -10004
// ("Argument N expected convertible to T found U") and then rethrown unchanged to the
// dispatcher, which reports it and sends nothing more. Every other exception passes through.
// Conversions are JSONConvert's, lenient by default (a string parameter reads a number as "",
// an integer takes the low bits of a larger one); under QorMarshalStrictConversions those
// readings are conversion errors too (see ConvertsStrictly).
// Handlers are immutable: one may run on several threads at once.
#pragma once
#include <any>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <boost/function.hpp>

#include "qorcore/Types.h"
#include "qorcore/allocator/STLAllocator.h"
#include "qorcore/debug/Assert.h"
#include "qorcore/serialization/JSON.h"
#include "qorcore/serialization/JSONConvert.h"
#include "qorcore/serialization/JSONView.h"
#include "qorcore/string/StringConversion.h"
#include "qorcore/utility/TypeName.h"
#include "qormarshal/Export.h"
#include "qormarshal/MessageHandlerBase.h"
#include "qormarshal/MessageRegistrar.h"
#include "qormarshal/Pusher.h"
#include "qormarshal/Responder.h"

namespace qormarshal {

namespace detail {

namespace json = qorcore::serialization;

inline constexpr int kArgumentConversionErrorCode = -10004;
inline constexpr const char kHandlersSource[] = "qormarshal/include/qormarshal/FunctionHandlers";

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
using ArgumentValue = std::remove_cv_t<std::remove_reference_t<T>>;

// Read by elements the array lacks. The dispatcher has matched the count, so this serves only
// direct callers: a missing number then fails as "found void" instead of reading past the end.
inline const std::any kAbsentElement{};

inline const std::any& ElementAt(const json::grammar::array& params, std::size_t index) {
  if (index < params.size() && params[index]) return *params[index];
  return kAbsentElement;
}

inline std::string ArgumentErrorText(std::size_t position, const std::type_info& expected, const std::type_info& found) {
  std::string text = "Argument ";
  text += std::to_string(position);
  text += " expected convertible to ";
  text += qorcore::utility::DemangledTypeName(expected);
  text += " found ";
  text += qorcore::utility::DemangledTypeName(found);
  return text;
}
inline std::string ArgumentErrorText(std::size_t position, const std::type_info& expected, const std::any& found) {
  return ArgumentErrorText(position, expected, found.type());
}

// Marks a notification: conversion errors are not caught, nothing is answered.
struct NoReply {};

// The string held by element index when params belong to a call the server parsed itself and
// is dispatching on this thread, nothing else shares the element and nothing reads it after
// the handler: it may be moved into the parameter rather than copied. Else null.
QORMARSHAL_EXPORT qorcore::UTF8String* MovableText(const json::grammar::array& params, std::size_t index);

// Whether the call dispatched on this thread converts its arguments strictly: the
// QorMarshalStrictConversions of the endpoint dispatching it (off outside a dispatch).
QORMARSHAL_EXPORT bool StrictConversions();

// Whether the integer of 64-bit pattern bits (held unsigned, or signed) lies within T's range.
template <class T>
bool IntegerFits(unsigned long long bits, bool isUnsigned) {
  if (isUnsigned) return bits <= static_cast<unsigned long long>(std::numeric_limits<T>::max());
  const auto held = static_cast<long long>(bits);
  if constexpr (std::is_unsigned_v<T>) {
    return held >= 0 && static_cast<unsigned long long>(held) <= std::numeric_limits<T>::max();
  } else {
    return held >= static_cast<long long>(std::numeric_limits<T>::min()) &&
           held <= static_cast<long long>(std::numeric_limits<T>::max());
  }
}

// Whether value converts to T without a lenient reading: under strict conversions a string
// parameter takes only a string, bool only a bool, an integer only an integer within its range,
// float only a number within its range. Other values and types are left to JSONConvert.
template <class T>
bool ConvertsStrictly(const std::any& value) {
  if constexpr (std::is_same_v<T, qorcore::UTF8String> || std::is_same_v<T, std::string> ||
                std::is_same_v<T, qorcore::UTF16String>) {
    std::size_t size = 0;
    return json::detail::HeldText(value, size) != nullptr;
  } else if constexpr (std::is_same_v<T, bool>) {
    return std::any_cast<bool>(&value) != nullptr;
  } else if constexpr (std::is_integral_v<T>) {
    unsigned long long bits = 0;
    bool isUnsigned = false;
    if (!json::detail::HeldInteger(value, bits, isUnsigned)) return true;  // JSONConvert refuses it
    return IntegerFits<T>(bits, isUnsigned);
  } else if constexpr (std::is_same_v<T, float>) {
    const auto* d = std::any_cast<double>(&value);
    return !d || !std::isfinite(*d) || std::fabs(*d) <= std::numeric_limits<float>::max();
  } else {
    return true;
  }
}

template <class T, class OnError>
T ConvertArgument(const json::grammar::array& params, std::size_t index, bool strict, const OnError& onError) {
  if constexpr (std::is_same_v<T, qorcore::UTF8String>) {
    if (qorcore::UTF8String* text = MovableText(params, index)) return std::move(*text);
  }
  const std::any& value = ElementAt(params, index);
  if constexpr (std::is_same_v<OnError, NoReply>) {
    if (strict && !ConvertsStrictly<T>(value)) throw std::bad_any_cast();
    return json::JSONConvert<T>::FromJSON(value);
  } else {
    if (strict && !ConvertsStrictly<T>(value)) {
      onError(ArgumentErrorText(index + 1, typeid(T), value));
      throw std::bad_any_cast();
    }
    try {
      return json::JSONConvert<T>::FromJSON(value);
    } catch (const std::bad_any_cast&) {
      onError(ArgumentErrorText(index + 1, typeid(T), value));
      throw;  // the same exception object, for the dispatcher's report
    }
  }
}

template <class... P>
struct Arguments {
  template <std::size_t I>
  using At = ArgumentValue<std::tuple_element_t<I, std::tuple<P...>>>;

  // Converts element I-1 down to element 0, each into a local of its own frame (no default
  // construction, no copies), then calls call with all of them in parameter order.
  template <std::size_t I, class OnError, class Call, class... Done>
  static void ConvertThenCall(const json::grammar::array& params, bool strict, const OnError& onError,
                              const Call& call, Done&... done) {
    if constexpr (I == 0) {
      call(done...);
    } else {
      At<I - 1> value = ConvertArgument<At<I - 1>>(params, I - 1, strict, onError);
      ConvertThenCall<I - 1>(params, strict, onError, call, value, done...);
    }
  }

  template <class OnError, class Call>
  static void Run(const json::grammar::array& params, const OnError& onError, const Call& call) {
    if constexpr (sizeof...(P) == 0) {
      call();
    } else {
      ConvertThenCall<sizeof...(P)>(params, StrictConversions(), onError, call);
    }
  }
};

template <class T>
inline constexpr bool kIsText = std::is_same_v<T, qorcore::UTF8String> || std::is_same_v<T, std::string> ||
                                std::is_same_v<T, qorcore::UTF16String>;

// T from a value of a parsed message read in place: exactly what ReadValue (textOnlyFromText) or
// JSONConvert<T> (and, when strict, ConvertsStrictly<T>) read from the tree built of the value,
// std::bad_any_cast where they throw it. The library's own types are read without the tree; an
// application's type gets its value's tree, since its JSONConvert reads one.
template <class T>
T ConvertInPlace(const json::JSONView& value, bool strict, bool textOnlyFromText = false) {
  if constexpr (std::is_same_v<T, bool>) {
    bool held = false;
    if (value.GetBool(held)) return held;
    std::string_view text;
    if (!strict && value.GetString(text)) {
      if (text == "true") return true;
      if (text == "false") return false;
    }
    throw std::bad_any_cast();
  } else if constexpr (std::is_integral_v<T>) {
    unsigned long long bits = 0;
    bool isUnsigned = false;
    long long held = 0;
    if (value.GetInteger(held)) {
      bits = static_cast<unsigned long long>(held);
    } else if (value.GetUnsigned(bits)) {
      isUnsigned = true;
    } else {
      throw std::bad_any_cast();
    }
    if (strict && !IntegerFits<T>(bits, isUnsigned)) throw std::bad_any_cast();
    return static_cast<T>(bits);  // the low bits, as JSONConvert takes them
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    double held = 0;
    long long signedValue = 0;
    unsigned long long unsignedValue = 0;
    if (value.GetDouble(held)) {
      if constexpr (std::is_same_v<T, float>) {
        if (strict && std::isfinite(held) && std::fabs(held) > std::numeric_limits<float>::max()) {
          throw std::bad_any_cast();
        }
      }
    } else if (value.GetInteger(signedValue)) {
      held = static_cast<double>(signedValue);
    } else if (value.GetUnsigned(unsignedValue)) {
      held = static_cast<double>(unsignedValue);
    } else {
      throw std::bad_any_cast();
    }
    return static_cast<T>(held);
  } else if constexpr (kIsText<T>) {
    std::string_view text;
    if (value.GetString(text)) {
      if constexpr (std::is_same_v<T, qorcore::UTF16String>) {
        return qorcore::string::UTF8to16(text, nullptr, nullptr);
      } else {
        return T(text.data(), text.size());
      }
    }
    if (strict || textOnlyFromText) throw std::bad_any_cast();
    return T();
  } else if constexpr (std::is_same_v<T, json::NullType>) {
    if (!value.IsNull()) throw std::bad_any_cast();
    return json::NullType();
  } else {
    const json::JSONValue tree = value.ToTree();
    const std::any& held = tree ? *tree : kAbsentElement;
    if (strict && !ConvertsStrictly<T>(held)) throw std::bad_any_cast();
    return json::JSONConvert<T>::FromJSON(held);
  }
}

// The type a conversion error names: what the tree would hold (void for an absent value).
inline const std::type_info& FoundType(const json::JSONView& value) {
  return value.Exists() ? value.TreeType() : typeid(void);
}

// Arguments<P...> for params read in place: the same order (the last converted first), the same
// errors and texts.
template <class... P>
struct InPlaceArguments {
  template <std::size_t I>
  using At = ArgumentValue<std::tuple_element_t<I, std::tuple<P...>>>;

  template <class T, class OnError>
  static T Convert(const json::JSONView& element, std::size_t index, bool strict, const OnError& onError) {
    if constexpr (std::is_same_v<OnError, NoReply>) {
      return ConvertInPlace<T>(element, strict);
    } else {
      try {
        return ConvertInPlace<T>(element, strict);
      } catch (const std::bad_any_cast&) {
        onError(ArgumentErrorText(index + 1, typeid(T), FoundType(element)));
        throw;
      }
    }
  }

  template <std::size_t I, class OnError, class Call, class... Done>
  static void ConvertThenCall(const json::JSONView* elements, bool strict, const OnError& onError, const Call& call,
                              Done&... done) {
    if constexpr (I == 0) {
      call(done...);
    } else {
      At<I - 1> value = Convert<At<I - 1>>(elements[I - 1], I - 1, strict, onError);
      ConvertThenCall<I - 1>(elements, strict, onError, call, value, done...);
    }
  }

  template <class OnError, class Call>
  static void Run(const json::JSONView& params, const OnError& onError, const Call& call) {
    if constexpr (sizeof...(P) == 0) {
      call();
    } else {
      json::JSONView elements[sizeof...(P)];  // absent beyond the array's end
      std::size_t count = 0;
      for (const json::JSONView element : params.Elements()) {
        if (count == sizeof...(P)) break;
        elements[count++] = element;
      }
      ConvertThenCall<sizeof...(P)>(elements, StrictConversions(), onError, call);
    }
  }
};

// The arguments of a call from its params, as a tree or read in place.
template <class... P, class OnError, class Call>
void RunArguments(const json::grammar::array& params, const OnError& onError, const Call& call) {
  Arguments<P...>::Run(params, onError, call);
}
template <class... P, class OnError, class Call>
void RunArguments(const json::JSONView& params, const OnError& onError, const Call& call) {
  InPlaceArguments<P...>::Run(params, onError, call);
}

enum class HandlerKind { kNotification, kRequest, kRequestEx };

}  // namespace detail

// The parameter type that method discovery reports: the JSON type name for the types JSONConvert
// reads from JSON values ("integer", "number", "boolean", "string", "array", "object", "null",
// and "any" for an untyped JSONValue), the demangled C++ name for every other type. Specialise
// it (static std::string Get()) to give an application's own type another name.
template <class T, class = void>
struct ParameterTypeName {
  static std::string Get() { return qorcore::utility::DemangledTypeName(typeid(T)); }
};
template <class T>
struct ParameterTypeName<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string Get() { return "integer"; }
};
template <class T>
struct ParameterTypeName<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static std::string Get() { return "number"; }
};
template <>
struct ParameterTypeName<bool> {
  static std::string Get() { return "boolean"; }
};
template <>
struct ParameterTypeName<qorcore::UTF8String> {
  static std::string Get() { return "string"; }
};
template <>
struct ParameterTypeName<qorcore::UTF16String> {
  static std::string Get() { return "string"; }
};
template <>
struct ParameterTypeName<std::string> {
  static std::string Get() { return "string"; }
};
template <>
struct ParameterTypeName<qorcore::serialization::grammar::array> {
  static std::string Get() { return "array"; }
};
template <>
struct ParameterTypeName<qorcore::serialization::grammar::object> {
  static std::string Get() { return "object"; }
};
template <>
struct ParameterTypeName<qorcore::serialization::NullType> {
  static std::string Get() { return "null"; }
};
template <>
struct ParameterTypeName<qorcore::serialization::JSONValue> {
  static std::string Get() { return "any"; }
};

namespace detail {

// What the typed handlers share: the kind flags, the parameter count and types, and entry
// points that do nothing; each handler overrides the entry point of its own kind.
template <HandlerKind Kind, class... P>
class TypedHandlerBase : public MessageHandlerBase {
 public:
  void HandleNotification(const std::shared_ptr<qortransport::Session>&, const json::grammar::array&) const override {}
  void HandleRequest(Responder&, const json::grammar::array&) const override {}
  void HandleRequestEx(const std::shared_ptr<Pusher>&, std::int64_t, const json::grammar::array&) const override {}
  std::uint32_t GetParameterCount() const override { return static_cast<std::uint32_t>(sizeof...(P)); }
  bool IsNotification() const override { return Kind == HandlerKind::kNotification; }
  bool IsRequest() const override { return Kind == HandlerKind::kRequest; }
  bool IsRequestEx() const override { return Kind == HandlerKind::kRequestEx; }
  bool GetParameterTypeNames(std::vector<std::string>& names) const override {
    names.clear();
    (names.push_back(ParameterTypeName<ArgumentValue<P>>::Get()), ...);
    return true;
  }
};

}  // namespace detail

template <class Signature>
class FunctionNotificationHandler {
  static_assert(detail::kAlwaysFalse<Signature>, "FunctionNotificationHandler takes a signature void(P...)");
};

template <class... P>
class FunctionNotificationHandler<void(P...)>
    : public detail::TypedHandlerBase<detail::HandlerKind::kNotification, P...> {
  static_assert(sizeof...(P) <= BOOST_FUNCTION_MAX_ARGS, "more parameters than boost::function carries");

 public:
  using Function = boost::function<void(P...)>;
  explicit FunctionNotificationHandler(const Function& function) : mFunction(function) {}

  // The session is not used. Nothing is caught: failures go to the dispatcher. The arguments are
  // read from the params as a tree, or in place when the endpoint parsed the message itself.
  bool ReadsParamsInPlace() const override { return true; }
  void HandleNotification(const std::shared_ptr<qortransport::Session>&,
                          const qorcore::serialization::grammar::array& params) const override {
    Handle(params);
  }
  void HandleNotificationView(const std::shared_ptr<qortransport::Session>&,
                              const qorcore::serialization::JSONView& params) const override {
    Handle(params);
  }

 private:
  template <class Params>
  void Handle(const Params& params) const {
    detail::RunArguments<P...>(params, detail::NoReply{}, [this](auto&... args) { mFunction(std::move(args)...); });
  }

  const Function mFunction;
};

template <class Signature>
class FunctionRequestHandler {
  static_assert(detail::kAlwaysFalse<Signature>, "FunctionRequestHandler takes a signature void(Responder&, P...)");
};

template <class... P>
class FunctionRequestHandler<void(Responder&, P...)>
    : public detail::TypedHandlerBase<detail::HandlerKind::kRequest, P...> {
  static_assert(sizeof...(P) + 1 <= BOOST_FUNCTION_MAX_ARGS, "more parameters than boost::function carries");

 public:
  using Function = boost::function<void(Responder&, P...)>;
  explicit FunctionRequestHandler(const Function& function) : mFunction(function) {}

  // The function gets the dispatcher's own Responder; it answers now or through a copy later.
  bool ReadsParamsInPlace() const override { return true; }
  void HandleRequest(Responder& responder, const qorcore::serialization::grammar::array& params) const override {
    Handle(responder, params);
  }
  void HandleRequestView(Responder& responder, const qorcore::serialization::JSONView& params) const override {
    Handle(responder, params);
  }

 private:
  template <class Params>
  void Handle(Responder& responder, const Params& params) const {
    detail::RunArguments<P...>(
        params,
        [&responder](const std::string& text) {
          responder.SendError(detail::kArgumentConversionErrorCode, qorcore::UTF8String(text.data(), text.size()));
        },
        [this, &responder](auto&... args) { mFunction(responder, std::move(args)...); });
  }

  const Function mFunction;
};

template <class Signature>
class FunctionRequestExHandler {
  static_assert(detail::kAlwaysFalse<Signature>,
                "FunctionRequestExHandler takes a signature void(std::shared_ptr<Pusher>, std::int64_t, P...)");
};

template <class PusherArg, class XidArg, class... P>
class FunctionRequestExHandler<void(PusherArg, XidArg, P...)>
    : public detail::TypedHandlerBase<detail::HandlerKind::kRequestEx, P...> {
  static_assert(std::is_same_v<detail::ArgumentValue<PusherArg>, std::shared_ptr<Pusher>>,
                "the first parameter of an extended-request function is std::shared_ptr<Pusher>");
  static_assert(std::is_integral_v<detail::ArgumentValue<XidArg>> && sizeof(detail::ArgumentValue<XidArg>) == 8,
                "the second parameter of an extended-request function is the 64-bit xid");
  static_assert(sizeof...(P) + 2 <= BOOST_FUNCTION_MAX_ARGS, "more parameters than boost::function carries");

 public:
  using Function = boost::function<void(PusherArg, XidArg, P...)>;
  explicit FunctionRequestExHandler(const Function& function) : mFunction(function) {}

  // Answers go out through the Pusher as extended responses; the function gets its own
  // reference to it and may keep it to answer later.
  bool ReadsParamsInPlace() const override { return true; }
  void HandleRequestEx(const std::shared_ptr<Pusher>& pusher, std::int64_t xid,
                       const qorcore::serialization::grammar::array& params) const override {
    Handle(pusher, xid, params);
  }
  void HandleRequestExView(const std::shared_ptr<Pusher>& pusher, std::int64_t xid,
                           const qorcore::serialization::JSONView& params) const override {
    Handle(pusher, xid, params);
  }

 private:
  template <class Params>
  void Handle(const std::shared_ptr<Pusher>& pusher, std::int64_t xid, const Params& params) const {
    detail::RunArguments<P...>(
        params,
        [&pusher, xid](const std::string& text) {
          if (pusher) pusher->SendResponseEx(xid, detail::kArgumentConversionErrorCode,
                                             qorcore::string::UTF8to16(text, nullptr, nullptr));
        },
        [this, &pusher, xid](auto&... args) {
          std::shared_ptr<Pusher> own(pusher);
          mFunction(std::move(own), static_cast<detail::ArgumentValue<XidArg>>(xid), std::move(args)...);
        });
  }

  const Function mFunction;
};

namespace detail {

template <class M>
struct MemberCallSignature;
#define QORMARSHAL_MEMBER_CALL_SIGNATURE(QUALIFIERS)      \
  template <class R, class C, class... A>                 \
  struct MemberCallSignature<R (C::*)(A...) QUALIFIERS> { \
    using type = void(A...);                              \
    using result = R;                                     \
  };
QORMARSHAL_MEMBER_CALL_SIGNATURE()
QORMARSHAL_MEMBER_CALL_SIGNATURE(const)
QORMARSHAL_MEMBER_CALL_SIGNATURE(noexcept)
QORMARSHAL_MEMBER_CALL_SIGNATURE(const noexcept)
#undef QORMARSHAL_MEMBER_CALL_SIGNATURE

// Lambdas and function objects with one, non-template call operator.
template <class F, class = void>
struct FunctorSignature {
  static_assert(kAlwaysFalse<F>,
                "cannot deduce the signature of this callable (overloaded or generic call operator?): "
                "name it, e.g. RegisterRequestHandler<void(Responder&, int)>(name, f)");
};
template <class F>
struct FunctorSignature<F, std::void_t<decltype(&F::operator())>> : MemberCallSignature<decltype(&F::operator())> {};

// The call signature of a callable, with the result dropped (handlers return nothing); result is
// what the callable returns, which the registration refuses unless it is void.
template <class F>
struct CallSignature : FunctorSignature<F> {};
template <class R, class... A>
struct CallSignature<R(A...)> {
  using type = void(A...);
  using result = R;
};
template <class R, class... A>
struct CallSignature<R(A...) noexcept> : CallSignature<R(A...)> {};
template <class R, class... A>
struct CallSignature<R (*)(A...)> : CallSignature<R(A...)> {};
template <class R, class... A>
struct CallSignature<R (*)(A...) noexcept> : CallSignature<R(A...)> {};
template <class S>
struct CallSignature<boost::function<S>> : CallSignature<S> {};
template <class S>
struct CallSignature<std::function<S>> : CallSignature<S> {};

struct DeduceSignature {};

// An explicit signature may also be named by its function type's wrapper. Its result is not
// checked: the caller has named the signature.
template <class S>
struct NamedSignature {
  using type = S;
  using result = void;
};
template <class S>
struct NamedSignature<boost::function<S>> : NamedSignature<S> {};
template <class S>
struct NamedSignature<std::function<S>> : NamedSignature<S> {};

template <class Signature, class F>
struct ResolveSignature : NamedSignature<Signature> {};
template <class F>
struct ResolveSignature<DeduceSignature, F> : CallSignature<std::decay_t<F>> {};

template <class T>
inline constexpr bool kHasJSONConvert =
    requires(const std::any& value) { json::JSONConvert<ArgumentValue<T>>::FromJSON(value); };

// The position (from 1, as written in the handler's parameter list) of the first parameter after
// the first Skip that JSONConvert cannot read, or 0 when all can.
template <std::size_t Skip, class S>
struct FirstUnreadableParameter {
  static constexpr std::size_t value = 0;  // not a void(...) signature: reported elsewhere
};
template <std::size_t Skip, class... A>
struct FirstUnreadableParameter<Skip, void(A...)> {
  static constexpr std::size_t Find() {
    constexpr bool readable[] = {true, kHasJSONConvert<A>...};  // [0] keeps the array non-empty
    for (std::size_t i = Skip + 1; i <= sizeof...(A); ++i) {
      if (!readable[i]) return i;
    }
    return 0;
  }
  static constexpr std::size_t value = Find();
};

template <class T>
inline constexpr bool kIsStdFunction = false;
template <class S>
inline constexpr bool kIsStdFunction<std::function<S>> = true;

// A typed handler that carries the description given at registration.
template <class Handler>
class DescribedHandler final : public Handler {
 public:
  DescribedHandler(const typename Handler::Function& function, const char* description)
      : Handler(function), mDescription(description) {}
  const char* GetDescription() const override { return mDescription.c_str(); }

 private:
  const qorcore::UTF8String mDescription;
};

template <class Handler, class F>
void RegisterTypedHandler(const char* name, const char* function, const F& f, const char* description = nullptr) {
  MessageRegistrar* registrar = MessageRegistrar::Instance();
  if (!QOR_ASSERT(registrar != nullptr, kHandlersSource, function, "MessageRegistrar::Instance()",
                  name ? name : "")) {
    return;  // the registry was terminated: nothing can serve the method any more
  }
  typename Handler::Function held;
  if constexpr (kIsStdFunction<std::decay_t<F>>) {
    if (f) held = f;  // an empty std::function stays empty, so the call reports the Boost error
  } else {
    held = f;
  }
  if (description) {
    using Described = DescribedHandler<Handler>;
    registrar->Register(name, std::allocate_shared<Described>(qorcore::STLAllocator<Described>(), held, description));
    return;
  }
  registrar->Register(name, std::allocate_shared<Handler>(qorcore::STLAllocator<Handler>(), held));
}

}  // namespace detail

// Asserted in the function the application calls, so that the compiler's report starts at the
// application's line; one assertion per position, since the message must be a literal.
#define QORMARSHAL_ASSERT_PARAMETER_READABLE(BAD, N)                                                              \
  static_assert((BAD) != N, "parameter " #N " of the handler has a type that JSONConvert cannot read: "            \
                            "specialise qorcore::serialization::JSONConvert for it before registering, as in "     \
                            "template <> struct qorcore::serialization::JSONConvert<T> { "                         \
                            "static T FromJSON(const std::any& value); static std::any ToJSON(const T& value); };")
#define QORMARSHAL_ASSERT_PARAMETERS_READABLE(BAD)                                                       \
  QORMARSHAL_ASSERT_PARAMETER_READABLE(BAD, 1);                                                          \
  QORMARSHAL_ASSERT_PARAMETER_READABLE(BAD, 2);                                                          \
  QORMARSHAL_ASSERT_PARAMETER_READABLE(BAD, 3);                                                          \
  QORMARSHAL_ASSERT_PARAMETER_READABLE(BAD, 4);                                                          \
  QORMARSHAL_ASSERT_PARAMETER_READABLE(BAD, 5);                                                          \
  QORMARSHAL_ASSERT_PARAMETER_READABLE(BAD, 6);                                                          \
  QORMARSHAL_ASSERT_PARAMETER_READABLE(BAD, 7);                                                          \
  QORMARSHAL_ASSERT_PARAMETER_READABLE(BAD, 8);                                                          \
  QORMARSHAL_ASSERT_PARAMETER_READABLE(BAD, 9);                                                          \
  QORMARSHAL_ASSERT_PARAMETER_READABLE(BAD, 10);                                                         \
  static_assert((BAD) <= 10, "a parameter of the handler has a type that JSONConvert cannot read: specialise " \
                             "qorcore::serialization::JSONConvert for it")

// Each creates the handler for f (a boost::function, std::function, function pointer, lambda or
// function object) in memory of the core allocator and registers it under name; the first
// registration under a name wins. The signature is deduced from f unless given explicitly:
//   RegisterRequestHandler<void(Responder&, int, int)>("Add", f);
// A deduced request or extended-request handler must return void (its answer goes through the
// Responder or the Pusher), and every parameter read from "params" must have a JSONConvert
// specialisation; either mistake fails to compile at the registering line.
// description, when not null, is what method discovery reports for the method.
template <class Signature = detail::DeduceSignature, class F>
void RegisterNotificationHandler(const char* name, const F& f, const char* description = nullptr) {
  using S = typename detail::ResolveSignature<Signature, F>::type;
  constexpr std::size_t bad = detail::FirstUnreadableParameter<0, S>::value;
  QORMARSHAL_ASSERT_PARAMETERS_READABLE(bad);
  if constexpr (bad == 0) {
    detail::RegisterTypedHandler<FunctionNotificationHandler<S>>(name, "qormarshal::RegisterNotificationHandler", f,
                                                                  description);
  }
}

template <class Signature = detail::DeduceSignature, class F>
void RegisterRequestHandler(const char* name, const F& f, const char* description = nullptr) {
  using Resolved = detail::ResolveSignature<Signature, F>;
  using S = typename Resolved::type;
  constexpr bool returnsVoid = std::is_void_v<typename Resolved::result>;
  static_assert(returnsVoid,
                "a request handler returns nothing: answer through the Responder instead "
                "(r.SendGeneralResult(qorcore::serialization::MakeJSONValue(value)), r.SendError(code, message)); "
                "a returned value would never reach the caller");
  constexpr std::size_t bad = detail::FirstUnreadableParameter<1, S>::value;
  QORMARSHAL_ASSERT_PARAMETERS_READABLE(bad);
  if constexpr (returnsVoid && bad == 0) {
    detail::RegisterTypedHandler<FunctionRequestHandler<S>>(name, "qormarshal::RegisterRequestHandler", f,
                                                                  description);
  }
}

template <class Signature = detail::DeduceSignature, class F>
void RegisterRequestExHandler(const char* name, const F& f, const char* description = nullptr) {
  using Resolved = detail::ResolveSignature<Signature, F>;
  using S = typename Resolved::type;
  constexpr bool returnsVoid = std::is_void_v<typename Resolved::result>;
  static_assert(returnsVoid,
                "an extended-request handler returns nothing: answer through the Pusher instead "
                "(pusher->SendResponseExGeneral(xid, result), pusher->SendResponseEx(xid, code, message)); "
                "a returned value would never reach the caller");
  constexpr std::size_t bad = detail::FirstUnreadableParameter<2, S>::value;
  QORMARSHAL_ASSERT_PARAMETERS_READABLE(bad);
  if constexpr (returnsVoid && bad == 0) {
    detail::RegisterTypedHandler<FunctionRequestExHandler<S>>(name, "qormarshal::RegisterRequestExHandler", f,
                                                                  description);
  }
}

#undef QORMARSHAL_ASSERT_PARAMETERS_READABLE
#undef QORMARSHAL_ASSERT_PARAMETER_READABLE

// Client side: reads the member "value" of a response's result as T for a callback; meant as
// the result callback of RPCClient::SendRequest. A missing "value" is reported and read as T();
// a value of the wrong type throws std::bad_any_cast out of the call, before the callback runs.
// The server side answers it with {"value": JSONConvert<T>::ToJSON(v)}.
template <class T>
class OKHandler {
 public:
  explicit OKHandler(std::function<void(const T&)> cb) : callback(std::move(cb)) {}
  // Virtual because the call operator is: a derived adapter may be destroyed through this type.
  virtual ~OKHandler() = default;
  OKHandler(const OKHandler&) = default;
  OKHandler(OKHandler&&) noexcept = default;
  OKHandler& operator=(const OKHandler&) = default;
  OKHandler& operator=(OKHandler&&) noexcept = default;

  virtual void operator()(const qorcore::serialization::JSONValue& result, std::int64_t /*id*/) const {
    callback(qorcore::serialization::ExtractPropertyFromObject<T>(result, "value"));
  }

  std::function<void(const T&)> callback;
};

}  // namespace qormarshal
