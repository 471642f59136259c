// Typed calls: a remote method declared once, in a header both ends include, and used by the
// server and the client with the declared C++ types as the contract.
//
//   // shared.h
//   inline constexpr qormarshal::Method<double(double, double)> Add{"add"};
//   inline constexpr qormarshal::Notification<void(std::string)> Note{"note"};
//   inline constexpr qormarshal::Stream<int(int)> Countdown{"countdown"};
//   inline constexpr qormarshal::Push<void(Tick)> OnTick{"tick"};
//
//   // server
//   qormarshal::Serve(Add, [](double a, double b) { return a + b; });
//   server.Push(session, OnTick, tick);
//
//   // client
//   double sum = client.Call(Add, 2, 3.5).get();            // a future
//   client.Call(Add, 2.0, 3.0).Then([](qormarshal::Reply<double> r) { use(r.get()); });
//   double later = co_await client.Call(Add, 2.0, 3.0);      // in any C++20 coroutine
//
// Parameter and result types are those JSONConvert knows (the application's own through its
// JSONConvert<T> specialisation, declared before the method). Every mismatch between the
// declaration and a call or a handler fails to compile at the application's line.
//
// Errors reach the caller as RemoteError: the server's code and message, or one of the client's
// own codes (kConnectionTerminatedCode, kRequestTimedOutCode, kMessageTooLargeCode, a channel's
// -10006 "Server unavailable", and kResultConversionCode, kRequestCancelledCode and
// kStreamOverflowCode below).
//
// Threads: a Reply may be waited for, continued, awaited and cancelled from any thread. Its
// continuation (Then) or the coroutine awaiting it runs once, on the thread that completed it (the
// transport thread for a response, the thread the client runs its deadline callbacks on for a
// deadline, the destroying thread for the client's destruction, the cancelling thread for
// Cancel), or on the executor given. A reply
// is completed before the client's destructor returns; without an executor, nothing of it runs
// after that. Never wait (get, wait) for a reply on the transport thread that must deliver it.
#pragma once
#include <any>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "qorcore/Types.h"
#include "qorcore/serialization/JSON.h"
#include "qorcore/serialization/JSONConvert.h"
#include "qorcore/serialization/JSONView.h"
#include "qorcore/string/StringConversion.h"
#include "qorcore/utility/TypeName.h"
#include "qormarshal/Completion.h"
#include "qormarshal/Export.h"
#include "qormarshal/FunctionHandlers.h"
#include "qormarshal/Pusher.h"
#include "qormarshal/RPCClient.h"
#include "qormarshal/RPCServer.h"
#include "qormarshal/Responder.h"
#include "qormarshal/TypedCalls.h"

namespace qormarshal {

// ---------------------------------------------------------------------------------------------
// Errors and codes

// The client's own codes beside kConnectionTerminatedCode (-10001) and kRequestTimedOutCode
// (-10005); neither is ever sent by a server.
// "Result expected convertible to T found U": the response's result does not convert to the
// declared result type. The response is consumed; nothing is read as a default value.
inline constexpr int kResultConversionCode = -10007;
inline constexpr int kRequestCancelledCode = -10008;  // "Request cancelled": Reply::Cancel, or the entry dropped
// "Stream buffer full": more unread responses of a stream than CallOptions::maxQueued; the stream
// ends (its request is completed) rather than hold memory without bound.
inline constexpr int kStreamOverflowCode = -10010;

// An error answer: thrown by a handler to answer with it, thrown by Reply::get and co_await to
// give it to the caller. what() is the UTF-8 message.
class QORMARSHAL_EXPORT RemoteError : public std::runtime_error {
 public:
  RemoteError(int code, const std::string& message) : std::runtime_error(message), mCode(code) {}
  int code() const noexcept { return mCode; }

 private:
  int mCode;
};

// Where a continuation or a coroutine resumes: runs the work it is given, now or later, on a
// thread of its choice. Empty: on the thread that completes the reply.
using Executor = std::function<void(std::function<void()>)>;

// Per call. The deadline wins over the timeout; with neither, the client's default applies
// (RPCClient: QorMarshalDefaultDeadlineMs) to a call and none to a stream.
struct CallOptions {
  RequestDeadline deadline = RequestDeadline::max();
  std::chrono::milliseconds timeout{0};  // zero or less: none
  std::int64_t nestedUnder = 0;          // the request this one is sent for (GetInitialRequestID); 0: none
  bool safeToRetry = false;              // may be sent again elsewhere (a channel's retry); RPCClient ignores it
  Executor executor;                     // where Then and co_await resume; empty: the completing thread
  // What the destruction of the last unfinished Reply does: false (the default) leaves the request
  // running (its answer is dropped); true cancels it as Reply::Cancel does.
  bool cancelOnDrop = false;
  // Streams: responses received and not yet read by Next; one more ends the stream with
  // kStreamOverflowCode. Bounds the memory a fast server can fill on a slow reader.
  std::size_t maxQueued = 4096;
};

// ---------------------------------------------------------------------------------------------
// Declarations

namespace detail {

template <class T>
using Plain = std::remove_cv_t<std::remove_reference_t<T>>;

template <class T>
inline constexpr bool kConvertible = requires(const std::any& value, const Plain<T>& typed) {
  { qorcore::serialization::JSONConvert<Plain<T>>::FromJSON(value) };
  { qorcore::serialization::JSONConvert<Plain<T>>::ToJSON(typed) };
};

// The position (from 1) of the first type JSONConvert cannot carry both ways, 0 when all can.
template <class... T>
constexpr std::size_t FirstInconvertible() {
  constexpr bool ok[] = {true, kConvertible<T>...};
  for (std::size_t i = 1; i <= sizeof...(T); ++i) {
    if (!ok[i]) return i;
  }
  return 0;
}

template <class R>
constexpr bool ResultConvertible() {
  if constexpr (std::is_void_v<R>) {
    return true;
  } else {
    return kConvertible<R>;
  }
}

// The name and description, shared by the four kinds.
class DeclarationBase {
 public:
  constexpr explicit DeclarationBase(const char* name, const char* description = nullptr)
      : mName(name), mDescription(description) {}
  constexpr const char* Name() const { return mName; }
  constexpr const char* Description() const { return mDescription; }

 private:
  const char* mName;
  const char* mDescription;
};

}  // namespace detail

// One error per position, since the message must be a literal; asserted in the declaration's own
// instantiation, so the report starts at the application's declaring line.
#define QORMARSHAL_ASSERT_TYPE_CONVERTS(BAD, N)                                                                \
  static_assert((BAD) != N, "parameter " #N " of the declaration has a type JSONConvert cannot carry: "     \
                            "specialise qorcore::serialization::JSONConvert for it before declaring, as in " \
                            "template <> struct qorcore::serialization::JSONConvert<T> { "                  \
                            "static T FromJSON(const std::any& value); static std::any ToJSON(const T& value); };")
#define QORMARSHAL_ASSERT_DECLARATION(R, P)                                                                  \
  static constexpr std::size_t kBadParameter = detail::FirstInconvertible<P...>();                          \
  static_assert(detail::ResultConvertible<R>(),                                                            \
                "the declared result type has no JSONConvert: specialise "                                 \
                "qorcore::serialization::JSONConvert for it (FromJSON and ToJSON) before declaring");        \
  QORMARSHAL_ASSERT_TYPE_CONVERTS(kBadParameter, 1);                                                         \
  QORMARSHAL_ASSERT_TYPE_CONVERTS(kBadParameter, 2);                                                         \
  QORMARSHAL_ASSERT_TYPE_CONVERTS(kBadParameter, 3);                                                         \
  QORMARSHAL_ASSERT_TYPE_CONVERTS(kBadParameter, 4);                                                         \
  QORMARSHAL_ASSERT_TYPE_CONVERTS(kBadParameter, 5);                                                         \
  QORMARSHAL_ASSERT_TYPE_CONVERTS(kBadParameter, 6);                                                         \
  QORMARSHAL_ASSERT_TYPE_CONVERTS(kBadParameter, 7);                                                         \
  QORMARSHAL_ASSERT_TYPE_CONVERTS(kBadParameter, 8);                                                         \
  static_assert(sizeof...(P) <= 8, "a typed declaration takes at most 8 parameters")

// A request answered once. R may be void (the answer carries no value).
template <class Signature>
class Method {
  static_assert(detail::kAlwaysFalse<Signature>, "qormarshal::Method takes a signature R(P...)");
};
template <class R, class... P>
class Method<R(P...)> : public detail::DeclarationBase {
  QORMARSHAL_ASSERT_DECLARATION(R, P);

 public:
  using Result = R;
  using DeclarationBase::DeclarationBase;
};

// A call that is never answered.
template <class Signature>
class Notification {
  static_assert(detail::kAlwaysFalse<Signature>, "qormarshal::Notification takes a signature void(P...)");
};
template <class... P>
class Notification<void(P...)> : public detail::DeclarationBase {
  QORMARSHAL_ASSERT_DECLARATION(void, P);

 public:
  using DeclarationBase::DeclarationBase;
};

// An extended request: any number of responses of type R, until the caller stops.
template <class Signature>
class Stream {
  static_assert(detail::kAlwaysFalse<Signature>, "qormarshal::Stream takes a signature R(P...)");
};
template <class R, class... P>
class Stream<R(P...)> : public detail::DeclarationBase {
  static_assert(!std::is_void_v<R>, "a stream's responses have a type: qormarshal::Stream<R(P...)>, R not void");
  QORMARSHAL_ASSERT_DECLARATION(R, P);

 public:
  using Result = R;
  using DeclarationBase::DeclarationBase;
};

// A push notification from the server to a client session.
template <class Signature>
class Push {
  static_assert(detail::kAlwaysFalse<Signature>, "qormarshal::Push takes a signature void(P...)");
};
template <class... P>
class Push<void(P...)> : public detail::DeclarationBase {
  QORMARSHAL_ASSERT_DECLARATION(void, P);

 public:
  using DeclarationBase::DeclarationBase;
};

#undef QORMARSHAL_ASSERT_DECLARATION
#undef QORMARSHAL_ASSERT_TYPE_CONVERTS

// The result type discovery reports ("number", ..., as for parameters; "null" for void).
template <class R>
std::string ResultTypeName() {
  if constexpr (std::is_void_v<R>) {
    return "null";
  } else {
    return ParameterTypeName<detail::Plain<R>>::Get();
  }
}

namespace detail {

namespace json = qorcore::serialization;

// ---------------------------------------------------------------------------------------------
// Conversions

// T from a received value; a value that does not convert throws std::bad_any_cast. Text is read
// only from text: JSONConvert reads a number as the empty string, which a typed result must not.
template <class T>
T ReadValue(const std::any& value) {
  if constexpr (kIsText<T>) {
    std::size_t size = 0;
    if (!json::detail::HeldText(value, size)) throw std::bad_any_cast();
  }
  return json::JSONConvert<T>::FromJSON(value);
}

inline const std::any& Held(const json::JSONValue& value) {
  static const std::any kNothing;
  return value ? *value : kNothing;
}

template <class T>
std::string ConversionErrorText(const char* what, const std::any& found) {
  std::string text = what;
  text += " expected convertible to ";
  text += qorcore::utility::DemangledTypeName(typeid(T));
  text += " found ";
  text += qorcore::utility::DemangledTypeName(found.type());
  return text;
}

template <class T>
json::JSONValue WriteValue(const T& value) {
  return json::MakeJSONValue(json::JSONConvert<T>::ToJSON(value));
}

// The argument a caller passes for a declared parameter: the conversions a caller expects, and
// nothing else. Numbers: the same kind or a wider one, an integer for a floating point, never a
// floating point for an integer, nothing narrower, bool only for bool; other types by their
// implicit conversions, or (text) by construction from what converts to std::string_view.
template <class From, class To>
constexpr bool ArgumentFits() {
  using F = Plain<From>;
  if constexpr (std::is_arithmetic_v<F> && std::is_arithmetic_v<To>) {
    if constexpr (std::is_same_v<F, bool> || std::is_same_v<To, bool>) {
      return std::is_same_v<F, To>;
    } else if constexpr (std::is_floating_point_v<To>) {
      return std::is_integral_v<F> || sizeof(F) <= sizeof(To);
    } else if constexpr (std::is_floating_point_v<F>) {
      return false;
    } else {
      return requires(F f) { To{f}; };  // no narrowing between integers
    }
  } else if constexpr (std::is_arithmetic_v<F> || std::is_arithmetic_v<To>) {
    return std::is_convertible_v<From, To>;
  } else if constexpr (kIsText<To> && !std::is_same_v<To, qorcore::UTF16String>) {
    return std::is_convertible_v<From, To> || std::is_convertible_v<From, std::string_view>;
  } else {
    return std::is_convertible_v<From, To>;
  }
}

template <class To, class From>
decltype(auto) PassArgument(From&& value) {
  if constexpr (std::is_same_v<Plain<From>, To>) {
    return static_cast<const To&>(value);
  } else if constexpr (std::is_convertible_v<From&&, To>) {
    return To(std::forward<From>(value));
  } else {
    const std::string_view view(value);
    return To(view.data(), view.size());
  }
}

template <class... P>
struct Declared {
  // The position (from 1) of the first argument that does not fit its parameter; 0 when all fit.
  template <class... A>
  static constexpr std::size_t FirstUnfit() {
    if constexpr (sizeof...(A) != sizeof...(P)) {
      return 0;  // the count is asserted on its own
    } else {
      constexpr bool fits[] = {true, ArgumentFits<A, Plain<P>>()...};
      for (std::size_t i = 1; i <= sizeof...(P); ++i) {
        if (!fits[i]) return i;
      }
      return 0;
    }
  }

  // The "params" array of a call with these arguments.
  template <class... A>
  static json::grammar::array Params(A&&... args) {
    json::grammar::array params;
    params.reserve(sizeof...(P));
    (params.push_back(WriteValue<Plain<P>>(PassArgument<Plain<P>>(std::forward<A>(args)))), ...);
    return params;
  }
};

}  // namespace detail

// Arguments: one assertion per position, since the message must be a literal.
#define QORMARSHAL_ASSERT_ARGUMENT_FITS(BAD, N)                                                                \
  static_assert((BAD) != N, "argument " #N " does not convert to parameter " #N " of the declaration "    \
                            "(a number only to the same or a wider kind, an integer to a floating point, "  \
                            "never a floating point to an integer; other types by implicit conversion)")
#define QORMARSHAL_ASSERT_ARGUMENTS(P, A)                                                                    \
  static_assert(sizeof...(A) == sizeof...(P), "the call passes another number of arguments than the "      \
                                              "declaration has parameters");                                \
  constexpr std::size_t unfit = detail::Declared<P...>::template FirstUnfit<A...>();                        \
  QORMARSHAL_ASSERT_ARGUMENT_FITS(unfit, 1);                                                                 \
  QORMARSHAL_ASSERT_ARGUMENT_FITS(unfit, 2);                                                                 \
  QORMARSHAL_ASSERT_ARGUMENT_FITS(unfit, 3);                                                                 \
  QORMARSHAL_ASSERT_ARGUMENT_FITS(unfit, 4);                                                                 \
  QORMARSHAL_ASSERT_ARGUMENT_FITS(unfit, 5);                                                                 \
  QORMARSHAL_ASSERT_ARGUMENT_FITS(unfit, 6);                                                                 \
  QORMARSHAL_ASSERT_ARGUMENT_FITS(unfit, 7);                                                                 \
  QORMARSHAL_ASSERT_ARGUMENT_FITS(unfit, 8);                                                                 \
  constexpr bool argumentsFit = sizeof...(A) == sizeof...(P) && unfit == 0

// ---------------------------------------------------------------------------------------------
// Reply

namespace detail {

// The shared state of a call, a promise or a stream, from the core's recycler as the trees are:
// one made and freed per call, often on two threads.
template <class T, class... Args>
std::shared_ptr<T> MakeShared(Args&&... args) {
  return std::allocate_shared<T>(qorcore::STLAllocator<T>(), std::forward<Args>(args)...);
}

// Runs work on the executor, or here without one.
inline void RunOn(const Executor& executor, std::function<void()> work) {
  if (executor) {
    executor(std::move(work));
  } else {
    work();
  }
}

// What a Reply and its writers share: pending until completed once, by a value or an error.
// Completion runs the one continuation outside the lock. Every member is guarded by mMutex.
class ReplyStateBase {
 public:
  explicit ReplyStateBase(Executor executor, bool cancelOnDrop = false)
      : mCancelOnDrop(cancelOnDrop), mExecutor(std::move(executor)) {}
  virtual ~ReplyStateBase() = default;
  ReplyStateBase(const ReplyStateBase&) = delete;
  ReplyStateBase& operator=(const ReplyStateBase&) = delete;

  bool Fail(int code, std::string message) {
    return Complete([&] {
      mCode = code;
      mMessage = std::move(message);
    });
  }
  bool FailWith(std::exception_ptr error) {
    return Complete([&] { mException = std::move(error); });
  }

  bool IsDone() const { return mDoneFlag.load(std::memory_order_acquire); }
  // As a Completion's (qormarshal/Completion.h): the flag is polled for QorMarshalWaitPollUs
  // before the thread sleeps, so an answer a few microseconds away finds its caller awake.
  void Wait() const {
    if (PollFor(WaitPollNs(), [this] { return IsDone(); })) return;
    while (!mDoneFlag.load(std::memory_order_acquire)) mDoneFlag.wait(false, std::memory_order_acquire);
  }
  template <class Clock, class Duration>
  bool WaitUntil(const std::chrono::time_point<Clock, Duration>& until) const {
    if (PollFor(WaitPollNs(), [this] { return IsDone(); }, until)) return true;
    std::unique_lock<std::mutex> lock(mMutex);
    return mDoneChanged.wait_until(lock, until, [this] { return mDone; });
  }

  // The one continuation: runs at completion, or now when already complete (on the executor in
  // both cases when there is one). A second one replaces nothing: false.
  bool SetContinuation(std::function<void()> continuation) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mContinuationSet) return false;
      mContinuationSet = true;
      if (!mDone) {
        mContinuation = std::move(continuation);
        return true;
      }
    }
    RunOn(mExecutor, std::move(continuation));
    return true;
  }
  // For co_await: false when already complete (the coroutine goes on without suspending).
  bool SuspendUntilDone(std::coroutine_handle<> handle) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mDone) return false;
      if (mContinuationSet) throw std::logic_error("qormarshal::Reply: awaited or continued twice");
      mContinuationSet = true;
      mContinuation = [handle] { handle.resume(); };
    }
    return true;
  }
  void SetExecutor(Executor executor) {
    std::lock_guard<std::mutex> lock(mMutex);
    mExecutor = std::move(executor);
  }

  // Cancel: the canceller, set by the sender while pending, tells whether it took the request
  // back before its answer; it is called without the lock (it takes the client's).
  void SetCanceller(std::function<bool()> canceller) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mDone) mCanceller = std::move(canceller);
  }
  bool Cancel() {
    std::function<bool()> canceller;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mDone) return false;
      canceller = mCanceller;
    }
    if (!canceller) return Fail(kRequestCancelledCode, "Request cancelled");
    if (!canceller()) return false;  // answered meanwhile: that answer stands
    // Taking the entry back may already have ended the reply (its guard): true all the same.
    Fail(kRequestCancelledCode, "Request cancelled");
    return true;
  }
  bool CancelOnDrop() const {
    if (!mCancelOnDrop) return false;
    std::lock_guard<std::mutex> lock(mMutex);
    return !mDone;
  }
  // The Reply objects that share this state (the client's callbacks hold it too, so its
  // use_count cannot tell when the caller let go). Release gives the count left.
  void AddHandle() { mHandles.fetch_add(1, std::memory_order_relaxed); }
  int ReleaseHandle() { return mHandles.fetch_sub(1, std::memory_order_acq_rel) - 1; }

 protected:
  // REQUIRES: mMutex held, the answer in (Wait). Rethrows its error.
  void ThrowIfFailed() const {
    if (mException) std::rethrow_exception(mException);
    if (mFailed) throw RemoteError(mCode, mMessage);
  }

  template <class Set>
  bool Complete(const Set& set) {
    std::function<void()> continuation;
    std::function<bool()> canceller;
    Executor executor;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mDone) return false;
      set();
      mFailed = !mHasValue;
      mDone = true;
      continuation.swap(mContinuation);
      canceller.swap(mCanceller);  // released outside the lock
      executor = mExecutor;
    }
    mDoneFlag.store(true, std::memory_order_release);
    mDoneFlag.notify_all();
    mDoneChanged.notify_all();
    if (continuation) RunOn(executor, std::move(continuation));
    return true;
  }

  mutable std::mutex mMutex;
  mutable std::condition_variable mDoneChanged;  // for the timed waits
  std::atomic<bool> mDoneFlag{false};            // set after mDone, outside the lock
  bool mDone = false;
  bool mHasValue = false;
  bool mFailed = false;
  bool mContinuationSet = false;
  const bool mCancelOnDrop;
  std::atomic<int> mHandles{0};  // not guarded: atomic
  int mCode = 0;
  std::string mMessage;
  std::exception_ptr mException;
  std::function<void()> mContinuation;
  std::function<bool()> mCanceller;
  Executor mExecutor;
};

template <class T>
class ReplyState final : public ReplyStateBase {
 public:
  using ReplyStateBase::ReplyStateBase;

  template <class V>
  bool SetValue(V&& value) {
    return Complete([&] {
      mValue.emplace(std::forward<V>(value));
      mHasValue = true;
    });
  }
  // Waits for the answer: the value (moved out when move), or its error thrown.
  T Take(bool move) {
    Wait();
    std::lock_guard<std::mutex> lock(mMutex);
    ThrowIfFailed();
    return move ? std::move(*mValue) : *mValue;
  }
  // A received result: converted, or the conversion error.
  void SetFromJSON(const json::JSONValue& result) {
    const std::any& held = Held(result);
    std::optional<T> value;
    try {
      value.emplace(ReadValue<T>(held));
    } catch (...) {
      Fail(kResultConversionCode, ConversionErrorText<T>("Result", held));
      return;
    }
    SetValue(std::move(*value));
  }

 private:
  std::optional<T> mValue;
};

template <>
class ReplyState<void> final : public ReplyStateBase {
 public:
  using ReplyStateBase::ReplyStateBase;
  bool SetValue() {
    return Complete([&] { mHasValue = true; });
  }
  void Take(bool) {
    Wait();
    std::lock_guard<std::mutex> lock(mMutex);
    ThrowIfFailed();
  }
  void SetFromJSON(const json::JSONValue&) { SetValue(); }  // whatever the result, the call succeeded
};

template <class T>
struct ReplyPromise;

}  // namespace detail

// The answer to one typed call (Call) or the result of a coroutine declared to return it. All of:
// a future (get, wait, wait_for, wait_until), a continuation (Then), and an awaitable (co_await).
// Copies share one answer; get may be called any number of times (each copies the value, but an
// rvalue's get moves it out). The continuation and co_await are one use per reply.
// Destroying the last copy of an unfinished reply leaves the request running (its answer is then
// dropped) unless CallOptions::cancelOnDrop asked to cancel it.
// A waiter (get, wait, wait_for) may see the answer before the continuation has run: the
// continuation runs right after, on the completing thread.
template <class T>
class Reply {
 public:
  using promise_type = detail::ReplyPromise<T>;
  using ValueType = T;

  Reply() = default;  // no answer will come: valid() is false
  explicit Reply(std::shared_ptr<detail::ReplyState<T>> state) : mState(std::move(state)) {
    if (mState) mState->AddHandle();
  }
  Reply(const Reply& other) : mState(other.mState) {
    if (mState) mState->AddHandle();
  }
  Reply(Reply&&) noexcept = default;
  Reply& operator=(const Reply& other) {
    if (this != &other) {
      Release();
      mState = other.mState;
      if (mState) mState->AddHandle();
    }
    return *this;
  }
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      Release();
      mState = std::move(other.mState);
    }
    return *this;
  }
  ~Reply() { Release(); }

  bool valid() const { return static_cast<bool>(mState); }
  bool IsReady() const { return mState && mState->IsDone(); }

  // Waits for the answer: the value, or throws its RemoteError (or the coroutine's exception).
  // REQUIRES: valid().
  T get() & { return Await(false); }
  T get() && { return Await(true); }
  void wait() const { mState->Wait(); }
  // Both count on the steady clock, as a Completion's waits do: wait_until waits for as long as
  // `until` is away when it is called.
  template <class Rep, class Period>
  std::future_status wait_for(const std::chrono::duration<Rep, Period>& duration) const {
    std::chrono::steady_clock::time_point deadline;
    if (!detail::SteadyDeadline(duration, deadline)) {
      wait();
      return std::future_status::ready;
    }
    return mState->WaitUntil(deadline) ? std::future_status::ready : std::future_status::timeout;
  }
  template <class Clock, class Duration>
  std::future_status wait_until(const std::chrono::time_point<Clock, Duration>& until) const {
    // In the time point's own unit, so that one far off or long past converts to nothing finer.
    const auto now = std::chrono::ceil<Duration>(Clock::now());
    return wait_for(until <= now ? Duration::zero() : until - now);
  }

  // fn(Reply<T>) once, when the answer is in (now, when it already is): fn reads it with get().
  // Or onValue(T) (onValue() for void) on success and onError(const RemoteError&) on an error; an
  // exception of a coroutine that is no RemoteError reaches onError as -10000 with its what().
  // False when a continuation or a co_await was already set.
  template <class F>
  bool Then(F&& fn) {
    if (!mState) return false;
    return mState->SetContinuation([state = mState, fn = std::forward<F>(fn)]() mutable { fn(Reply<T>(state)); });
  }
  template <class OnValue, class OnError>
  bool Then(OnValue&& onValue, OnError&& onError) {
    return Then([onValue = std::forward<OnValue>(onValue), onError = std::forward<OnError>(onError)](
                    Reply<T> reply) mutable {
      std::optional<RemoteError> error;
      if constexpr (std::is_void_v<T>) {
        try {
          reply.get();
        } catch (const RemoteError& e) {
          error.emplace(e);
        } catch (const std::exception& e) {
          error.emplace(-10000, e.what());
        }
        if (error) {
          onError(*error);
        } else {
          onValue();
        }
      } else {
        std::optional<T> value;
        try {
          value.emplace(std::move(reply).get());
        } catch (const RemoteError& e) {
          error.emplace(e);
        } catch (const std::exception& e) {
          error.emplace(-10000, e.what());
        }
        if (error) {
          onError(*error);
        } else {
          onValue(std::move(*value));
        }
      }
    });
  }

  // Where Then and co_await resume from now on (replaces the call's CallOptions::executor).
  Reply& Via(Executor executor) & {
    if (mState) mState->SetExecutor(std::move(executor));
    return *this;
  }
  Reply&& Via(Executor executor) && {
    if (mState) mState->SetExecutor(std::move(executor));
    return std::move(*this);
  }

  // Takes the request back when it is still unanswered: then it ends with kRequestCancelledCode
  // ("Request cancelled") here and now (its continuation or coroutine runs on this thread, or on
  // the executor), and a later response is dropped. False when the answer was already in.
  // REQUIRES: not concurrent with the client's destructor.
  bool Cancel() { return mState && mState->Cancel(); }

  // Awaitable: resumes with the value, or throws the error, on the completing thread or executor.
  bool await_ready() const { return !mState || mState->IsDone(); }
  bool await_suspend(std::coroutine_handle<> handle) { return mState->SuspendUntilDone(handle); }
  T await_resume() {
    if (!mState) throw RemoteError(kRequestCancelledCode, "Request cancelled");
    return mState->Take(true);
  }

 private:
  T Await(bool move) { return mState->Take(move); }
  void Release() {
    if (mState && mState->ReleaseHandle() == 0 && mState->CancelOnDrop()) mState->Cancel();
    mState.reset();
  }

  std::shared_ptr<detail::ReplyState<T>> mState;
};

namespace detail {

// The coroutine's outcome is published only once its frame is gone (its locals destroyed), so that
// whoever the answer wakes may destroy what those locals used (a client under a StreamReader).
template <class T>
struct ReplyPromiseBase {
  std::shared_ptr<ReplyState<T>> state = MakeShared<ReplyState<T>>(Executor());
  std::exception_ptr error;

  Reply<T> get_return_object() { return Reply<T>(state); }
  // Eager: runs until its first suspension inside the call that starts it.
  std::suspend_never initial_suspend() noexcept { return {}; }
  void unhandled_exception() { error = std::current_exception(); }

  template <class Promise>
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    void await_suspend(std::coroutine_handle<Promise> handle) noexcept {
      Promise& promise = handle.promise();
      std::shared_ptr<ReplyState<T>> published = std::move(promise.state);
      std::exception_ptr failure = std::move(promise.error);
      auto outcome = promise.TakeOutcome();
      handle.destroy();
      try {
        if (failure) {
          published->FailWith(std::move(failure));
        } else if constexpr (std::is_void_v<T>) {
          if (outcome) published->SetValue();
        } else {
          if (outcome) published->SetValue(std::move(*outcome));
        }
      } catch (...) {
        published->FailWith(std::current_exception());  // the value's move threw
      }
    }
    void await_resume() noexcept {}
  };
};

template <class T>
struct ReplyPromise : ReplyPromiseBase<T> {
  std::optional<T> value;
  template <class V>
  void return_value(V&& v) {
    value.emplace(std::forward<V>(v));
  }
  std::optional<T> TakeOutcome() { return std::move(value); }
  typename ReplyPromiseBase<T>::template FinalAwaiter<ReplyPromise> final_suspend() noexcept { return {}; }
};
template <>
struct ReplyPromise<void> : ReplyPromiseBase<void> {
  bool returned = false;
  void return_void() { returned = true; }
  bool TakeOutcome() { return returned; }
  FinalAwaiter<ReplyPromise> final_suspend() noexcept { return {}; }
};

}  // namespace detail

// The writing end of a Reply, for an answer given later from anywhere (a handler's result, say):
// copies share one answer, and the first Set wins. When the last copy goes unset, the reply ends
// with -10000 ("Promise dropped without an answer"), so that nothing waits for it forever.
template <class T>
class Promise {
 public:
  Promise()
      : mState(detail::MakeShared<detail::ReplyState<T>>(Executor())),
        mKeeper(detail::MakeShared<Keeper>(mState)) {}

  Reply<T> GetReply() const { return Reply<T>(mState); }
  template <class... V>
  bool SetValue(V&&... value) const {
    return mState->SetValue(std::forward<V>(value)...);
  }
  bool SetError(int code, const std::string& message) const { return mState->Fail(code, message); }
  bool SetException(std::exception_ptr error) const { return mState->FailWith(std::move(error)); }

 private:
  struct Keeper {
    explicit Keeper(std::shared_ptr<detail::ReplyState<T>> state) : state(std::move(state)) {}
    ~Keeper() { state->Fail(-10000, "Promise dropped without an answer"); }
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;
    std::shared_ptr<detail::ReplyState<T>> state;
  };
  std::shared_ptr<detail::ReplyState<T>> mState;
  std::shared_ptr<Keeper> mKeeper;
};

namespace detail {

// ---------------------------------------------------------------------------------------------
// The client side, over any client type with RPCClient's sending operations (see ClientAdapter).

// How the typed calls (TypedCalls<Client>) reach a client type: one implementation for every
// client. The default uses RPCClient's operations, which another client type may simply have too;
// one that needs more of the options (a channel's retry flag) specialises this. Every operation
// must keep RPCClient's promises: each request ends exactly once (a callback, or the entry's
// callbacks destroyed when cancelled or completed), no callback after the client's destructor
// returns, no lock of the client held while a callback runs.
template <class Client>
struct ClientAdapter {
  static std::int64_t SendRequest(Client& client, const json::JSONValue& call, const ResultCallback& onResult,
                                  const ErrorCallback& onError, const CallOptions& options) {
    if (options.deadline != RequestDeadline::max()) {
      return client.SendRequest(call, onResult, onError, options.deadline, options.nestedUnder);
    }
    if (options.timeout > std::chrono::milliseconds::zero()) {
      return client.SendRequest(call, onResult, onError, options.timeout, options.nestedUnder);
    }
    return client.SendRequest(call, onResult, onError, options.nestedUnder);
  }
  static std::int64_t SendRequestEx(Client& client, const json::JSONValue& call, const ResultExCallback& onResult,
                                    const ErrorExCallback& onError, const CallOptions& options) {
    if (options.deadline != RequestDeadline::max()) {
      return client.SendRequestEx(call, onResult, onError, options.deadline, options.nestedUnder);
    }
    return client.SendRequestEx(call, onResult, onError, options.timeout, options.nestedUnder);
  }
  static void SendNotification(Client& client, const json::JSONValue& call) { client.SendNotification(call); }
  static bool CancelRequest(Client& client, std::int64_t id) { return client.CancelRequest(id, false); }
  static bool CompleteRequestEx(Client& client, std::int64_t xid) { return client.CompleteRequestEx(xid); }
  // The session whose pushes On hands to its handler.
  static std::shared_ptr<qortransport::Session> PushSession(Client& client) { return client.GetSession(); }
  // Calls onClosed once the client's connection has ended (also now, when it already has); returns
  // what stops the watch (it waits for a call running on another thread). A stream ends then with
  // -10001, since the client keeps an extended request beyond its connection.
  static std::function<void()> WatchClosed(Client& client, std::function<void()> onClosed) {
    const std::shared_ptr<qortransport::Session> session = client.GetSession();
    if (!session) {
      onClosed();
      return {};
    }
    const qorcore::utility::Guid token =
        session->RegisterSessionClosedCallback([onClosed](const std::shared_ptr<qortransport::Session>&) {
          onClosed();
          return qortransport::TransportError_kSuccess;
        });
    if (session->IsDisconnected()) onClosed();  // may have closed before the watch began
    std::weak_ptr<qortransport::Session> weak = session;
    return [weak, token] {
      if (const std::shared_ptr<qortransport::Session> held = weak.lock()) held->UnregisterCallback(token);
    };
  }
};

inline std::string Utf8Message(const qorcore::UTF16String& message) {
  const qorcore::UTF8String text = qorcore::string::UTF16to8(message);
  return std::string(text.data(), text.size());
}

// The identifier the client wrote into a call it sent; 0 when there is none.
inline std::int64_t IdentifierOf(const json::JSONValue& call, const char* key) {
  const std::any& value = Held(json::detail::PropertyOf(call, key));
  const long long* id = std::any_cast<long long>(&value);
  return id ? *id : 0;
}

// The value for the writer without a node of its own: the writer reads it before it returns and
// keeps nothing, so the borrowed pointer owns nothing.
inline json::JSONValue Borrowed(const std::any& value) {
  return json::JSONValue(json::JSONValue(), const_cast<std::any*>(&value));
}

// A name that the writer would copy unchanged between its quotes.
inline bool IsPlainName(const char* name) {
  for (const char* c = name; *c; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') return false;
  }
  return true;
}

// One call's method and arguments, converted, from which the client either writes the call's
// text at once (CallTextOf) or builds the call object (CallTreeOf): the same bytes either way.
template <std::size_t N>
struct CallArguments {
  const char* method;
  std::array<std::any, N> params;
  std::int64_t id = 0;  // written by Write: the id the client gave the call

  static void Write(const void* context, std::int64_t id, qorcore::UTF8String& text) {
    auto& call = *static_cast<CallArguments*>(const_cast<void*>(context));
    call.id = id;
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<long long>(id)).ptr;
    text.reserve(48 + std::char_traits<char>::length(call.method) + 24 * N);
    text += "{\"id\":";
    text.append(digits, static_cast<std::size_t>(end - digits));
    text += ",\"method\":";
    if (IsPlainName(call.method)) {
      text += '"';
      text += call.method;
      text += '"';
    } else {
      json::AppendJSONUTF8Member(Borrowed(std::any(qorcore::UTF8String(call.method))), text);
    }
    text += ",\"params\":[";
    for (std::size_t i = 0; i < N; ++i) {
      if (i != 0) text += ',';
      json::AppendJSONUTF8Member(Borrowed(call.params[i]), text);
    }
    text += "]}";
  }

  json::JSONValue Tree() const {
    json::grammar::array array;
    array.reserve(N);
    for (const std::any& value : params) array.push_back(json::MakeJSONValue(value));
    return json::BuildCall(method, std::move(array));
  }
};

template <class... P, class... A>
CallArguments<sizeof...(P)> ConvertArguments(const char* method, A&&... args) {
  return CallArguments<sizeof...(P)>{
      method, {json::JSONConvert<Plain<P>>::ToJSON(PassArgument<Plain<P>>(std::forward<A>(args)))...}};
}

inline RequestDeadline DeadlineAfter(std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds::zero()) return RequestDeadline::max();
  const auto now = RequestDeadline::clock::now();
  if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(RequestDeadline::max() - now)) {
    return RequestDeadline::max();
  }
  return now + timeout;
}

// Held by both callbacks of a pending entry: when the client drops the entry without calling
// either (a cancel by id), the reply still ends.
template <class R>
struct EntryLink {
  explicit EntryLink(std::shared_ptr<ReplyState<R>> s) : state(std::move(s)) {}
  ~EntryLink() { state->Fail(kRequestCancelledCode, "Request cancelled"); }
  EntryLink(const EntryLink&) = delete;
  EntryLink& operator=(const EntryLink&) = delete;
  std::shared_ptr<ReplyState<R>> state;
};

template <class Client, class R, std::size_t N>
Reply<R> SendCall(Client& client, const CallOptions& options, CallArguments<N>& call) {
  auto state = MakeShared<ReplyState<R>>(options.executor, options.cancelOnDrop);
  auto link = MakeShared<EntryLink<R>>(state);
  ResultCallback onResult = [link](const json::JSONValue& result, std::int64_t) { link->state->SetFromJSON(result); };
  ErrorCallback onError = [link](int code, const qorcore::UTF16String& message, std::int64_t) {
    link->state->Fail(code, Utf8Message(message));
  };
  link.reset();
  std::int64_t sent = 0;
  if constexpr (requires { client.SendRequestText(&CallArguments<N>::Write, &call, std::move(onResult),
                                                  std::move(onError), options.deadline, options.nestedUnder); }) {
    const RequestDeadline deadline =
        options.deadline != RequestDeadline::max()
            ? options.deadline
            : DeadlineAfter(options.timeout > std::chrono::milliseconds::zero() ? options.timeout
                                                                                : client.GetDefaultTimeout());
    client.SendRequestText(&CallArguments<N>::Write, &call, std::move(onResult), std::move(onError), deadline,
                           options.nestedUnder);
    sent = call.id;  // also when the transport did not take it: the entry is pending under it
  } else {
    const json::JSONValue tree = call.Tree();
    sent = ClientAdapter<Client>::SendRequest(client, tree, onResult, onError, options);
    if (sent == 0) sent = IdentifierOf(tree, "id");
  }
  if (sent != 0) state->SetCanceller([&client, sent] { return ClientAdapter<Client>::CancelRequest(client, sent); });
  return Reply<R>(std::move(state));
}

}  // namespace detail

template <class Client>
template <class R, class... P, class... A>
Reply<R> TypedCalls<Client>::Call(const CallOptions& options, const Method<R(P...)>& method, A&&... args) {
  QORMARSHAL_ASSERT_ARGUMENTS(P, A);
  if constexpr (argumentsFit) {
    auto call = detail::ConvertArguments<P...>(method.Name(), std::forward<A>(args)...);
    return detail::SendCall<Client, R>(Self(), options, call);
  } else {
    return Reply<R>();
  }
}

template <class Client>
template <class R, class... P, class... A>
Reply<R> TypedCalls<Client>::Call(const Method<R(P...)>& method, A&&... args) {
  QORMARSHAL_ASSERT_ARGUMENTS(P, A);
  if constexpr (argumentsFit) {
    return Call(CallOptions(), method, std::forward<A>(args)...);
  } else {
    return Reply<R>();
  }
}

template <class Client>
template <class... P, class... A>
void TypedCalls<Client>::Notify(const Notification<void(P...)>& notification, A&&... args) {
  QORMARSHAL_ASSERT_ARGUMENTS(P, A);
  if constexpr (argumentsFit) {
    detail::ClientAdapter<Client>::SendNotification(
        Self(), qorcore::serialization::BuildCall(notification.Name(),
                                                 detail::Declared<P...>::Params(std::forward<A>(args)...)));
  }
}

// ---------------------------------------------------------------------------------------------
// The server side

namespace detail {

template <class T>
inline constexpr bool kIsAwaitable = requires(T& t) {
  t.await_ready();
  t.await_resume();
} || requires(T& t) { std::move(t).operator co_await(); } || requires(T& t) { operator co_await(std::move(t)); };

template <class T>
struct AwaitResult {
  using type = decltype(std::declval<T&>().await_resume());
};
template <class T>
  requires requires(T& t) { std::move(t).operator co_await(); }
struct AwaitResult<T> {
  using type = decltype(std::move(std::declval<T&>()).operator co_await().await_resume());
};

// What a handler returned, for a declared result R: 1 a value, 2 an awaitable of one, 0 neither.
template <class R, class Returned>
constexpr int ReturnShape() {
  if constexpr (std::is_void_v<R>) {
    if constexpr (std::is_void_v<Returned>) {
      return 1;
    } else if constexpr (kIsAwaitable<Returned>) {
      return std::is_void_v<typename AwaitResult<Returned>::type> ? 2 : 0;
    } else {
      return 0;
    }
  } else if constexpr (std::is_void_v<Returned>) {
    return 0;
  } else if constexpr (std::is_convertible_v<Returned, R>) {
    return 1;
  } else if constexpr (kIsAwaitable<Returned>) {
    using Awaited = typename AwaitResult<Returned>::type;
    return !std::is_void_v<Awaited> && std::is_convertible_v<Awaited, R> ? 2 : 0;
  } else {
    return 0;
  }
}

// The handler's parameter list as declared by its call operator or function type; known false for
// a generic callable, which is then checked as a whole.
template <class F, class = void>
struct HandlerSignature {
  static constexpr bool known = false;
};
template <class F>
struct HandlerSignature<F, std::void_t<decltype(&F::operator())>> : MemberCallSignature<decltype(&F::operator())> {
  static constexpr bool known = true;
};
template <class R, class... A>
struct HandlerSignature<R (*)(A...), void> {
  using type = void(A...);
  static constexpr bool known = true;
};
template <class R, class... A>
struct HandlerSignature<R (*)(A...) noexcept, void> : HandlerSignature<R (*)(A...), void> {};

template <class Declared, class Taken>
constexpr bool TakesDeclared() {
  // By value, by const reference or by rvalue reference: the argument is moved in.
  return std::is_same_v<Plain<Taken>, Declared> &&
         !(std::is_lvalue_reference_v<Taken> && !std::is_const_v<std::remove_reference_t<Taken>>);
}

template <std::size_t Skip, class Taken, class... P, std::size_t... I>
constexpr std::size_t FirstMismatchAt(std::index_sequence<I...>) {
  constexpr bool ok[] = {true, TakesDeclared<Plain<P>, std::tuple_element_t<Skip + I, Taken>>()...};
  for (std::size_t i = 1; i <= sizeof...(P); ++i) {
    if (!ok[i]) return Skip + i;
  }
  return 0;
}

template <std::size_t Skip, class... P, class... H>
constexpr std::size_t FirstMismatchOf(void (*)(H...)) {
  if constexpr (sizeof...(H) != Skip + sizeof...(P)) {
    return 0;  // the count is asserted on its own
  } else {
    return FirstMismatchAt<Skip, std::tuple<H...>, P...>(std::index_sequence_for<P...>());
  }
}

// The position (from 1, in the handler's own list, after Skip leading ones) of the first
// parameter that does not take its declared type; 0 when all do or the list is not known.
template <class F, std::size_t Skip, class... P>
constexpr std::size_t FirstMismatch() {
  using S = HandlerSignature<std::decay_t<F>>;
  if constexpr (!S::known) {
    return 0;
  } else {
    return FirstMismatchOf<Skip, P...>(static_cast<typename S::type*>(nullptr));
  }
}

template <class... H>
constexpr std::size_t CountOf(void (*)(H...)) {
  return sizeof...(H);
}

template <class F, std::size_t Skip, class... P>
constexpr std::size_t HandlerArity() {
  using S = HandlerSignature<std::decay_t<F>>;
  if constexpr (!S::known) {
    return Skip + sizeof...(P);
  } else {
    return CountOf(static_cast<typename S::type*>(nullptr));
  }
}

// Starts on the dispatching thread and answers when the awaited value is in.
struct Detached {
  struct promise_type {
    Detached get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() {}  // every body below catches all
  };
};

inline constexpr int kHandlerExceptionCode = -10000;

// The error answer the dispatcher gives an exception of a handler, for one that ended an awaited
// handler after the dispatch returned. Called inside a catch block.
QORMARSHAL_EXPORT void AnswerHandlerException(Responder& responder, const char* method);
// The report the dispatcher gives an exception of an extended-request handler, for one that ended
// an awaited stream handler. Called inside a catch block.
QORMARSHAL_EXPORT void ReportStreamHandlerException();

template <class R>
void SendResult(Responder& responder, R&& value) {
  if constexpr (std::is_void_v<std::remove_reference_t<R>>) {
    responder.SendSimpleOK();
  } else {
    responder.SendGeneralResult(WriteValue<Plain<R>>(value));
  }
}

template <class R, class Awaitable>
Detached AnswerLater(Responder responder, const char* method, Awaitable awaitable) {
  try {
    if constexpr (std::is_void_v<R>) {
      co_await std::move(awaitable);
      responder.SendSimpleOK();
    } else {
      R value = co_await std::move(awaitable);
      responder.SendGeneralResult(WriteValue<R>(value));
    }
  } catch (const RemoteError& e) {
    if (!responder.DidSendResponse()) responder.SendError(e.code(), qorcore::UTF8String(e.what()));
  } catch (...) {
    AnswerHandlerException(responder, method);
  }
}

// What the typed handlers of Serve share: they read their params in place, and tell discovery
// their description and result type.
template <HandlerKind Kind, class R, class... P>
class ServedBase : public TypedHandlerBase<Kind, P...> {
 public:
  explicit ServedBase(const char* description) : mDescription(description) {}
  bool ReadsParamsInPlace() const override { return true; }
  const char* GetDescription() const override { return mDescription; }
  bool GetResultTypeName(std::string& name) const override {
    if constexpr (Kind == HandlerKind::kNotification) {
      return false;
    } else {
      name = ResultTypeName<R>();
      return true;
    }
  }

 private:
  const char* mDescription;
};

// The request handler of Serve: the declared parameters read as FunctionRequestHandler reads them
// (a wrong type answered -10004), the function's return value sent as the result.
template <class R, class F, class... P>
class ServedRequest final : public ServedBase<HandlerKind::kRequest, R, P...> {
 public:
  ServedRequest(F function, const char* method, const char* description)
      : ServedBase<HandlerKind::kRequest, R, P...>(description), mFunction(std::move(function)), mMethod(method) {}

  void HandleRequest(Responder& responder, const json::grammar::array& params) const override {
    Handle(responder, params);
  }
  void HandleRequestView(Responder& responder, const json::JSONView& params) const override {
    Handle(responder, params);
  }

 private:
  template <class Params>
  void Handle(Responder& responder, const Params& params) const {
    RunArguments<P...>(
        params,
        [&responder](const std::string& text) {
          responder.SendError(kArgumentConversionErrorCode, qorcore::UTF8String(text.data(), text.size()));
        },
        [this, &responder](auto&... args) { Answer(responder, std::move(args)...); });
  }

  template <class... A>
  void Answer(Responder& responder, A&&... args) const {
    using Returned = std::invoke_result_t<const F&, A&&...>;
    try {
      if constexpr (ReturnShape<R, Returned>() == 2) {
        AnswerLater<R>(responder, mMethod, mFunction(std::forward<A>(args)...));
      } else if constexpr (std::is_void_v<R>) {
        mFunction(std::forward<A>(args)...);
        responder.SendSimpleOK();
      } else {
        // Written before SendGeneralResult returns, which keeps nothing: no node of its own.
        const std::any result = json::JSONConvert<R>::ToJSON(static_cast<R>(mFunction(std::forward<A>(args)...)));
        responder.SendGeneralResult(Borrowed(result));
      }
    } catch (const RemoteError& e) {
      if (!responder.DidSendResponse()) responder.SendError(e.code(), qorcore::UTF8String(e.what()));
    }
  }

  const F mFunction;
  const char* mMethod;
};

template <class F, class... P>
class ServedNotification final : public ServedBase<HandlerKind::kNotification, void, P...> {
 public:
  ServedNotification(F function, const char* description)
      : ServedBase<HandlerKind::kNotification, void, P...>(description), mFunction(std::move(function)) {}

  void HandleNotification(const std::shared_ptr<qortransport::Session>&,
                          const json::grammar::array& params) const override {
    Handle(params);
  }
  void HandleNotificationView(const std::shared_ptr<qortransport::Session>&,
                              const json::JSONView& params) const override {
    Handle(params);
  }

 private:
  template <class Params>
  void Handle(const Params& params) const {
    RunArguments<P...>(params, NoReply{}, [this](auto&... args) { mFunction(std::move(args)...); });
  }

  const F mFunction;
};

template <class H>
void RegisterServed(const char* name, std::shared_ptr<H> handler) {
  MessageRegistrar* registrar = MessageRegistrar::Instance();
  if (!QOR_ASSERT(registrar != nullptr, kHandlersSource, "qormarshal::Serve", "MessageRegistrar::Instance()",
                  name ? name : "")) {
    return;  // the registry was terminated: nothing can serve the method any more
  }
  registrar->Register(name, std::move(handler));
}

}  // namespace detail

#define QORMARSHAL_ASSERT_HANDLER_PARAMETER(BAD, N)                                                         \
  static_assert((BAD) != N, "parameter " #N " of the handler does not take the type the method declares " \
                            "for it (take it by value, by const reference or by rvalue reference)")
#define QORMARSHAL_ASSERT_HANDLER(F, SKIP, P)                                                                  \
  static_assert(detail::HandlerArity<F, SKIP, P...>() == SKIP + sizeof...(P),                                 \
                "the handler takes another number of parameters than the method declares");                  \
  constexpr std::size_t mismatch = detail::FirstMismatch<F, SKIP, P...>();                                    \
  QORMARSHAL_ASSERT_HANDLER_PARAMETER(mismatch, 1);                                                            \
  QORMARSHAL_ASSERT_HANDLER_PARAMETER(mismatch, 2);                                                            \
  QORMARSHAL_ASSERT_HANDLER_PARAMETER(mismatch, 3);                                                            \
  QORMARSHAL_ASSERT_HANDLER_PARAMETER(mismatch, 4);                                                            \
  QORMARSHAL_ASSERT_HANDLER_PARAMETER(mismatch, 5);                                                            \
  QORMARSHAL_ASSERT_HANDLER_PARAMETER(mismatch, 6);                                                            \
  QORMARSHAL_ASSERT_HANDLER_PARAMETER(mismatch, 7);                                                            \
  QORMARSHAL_ASSERT_HANDLER_PARAMETER(mismatch, 8);                                                            \
  QORMARSHAL_ASSERT_HANDLER_PARAMETER(mismatch, 9);                                                            \
  constexpr bool handlerFits = detail::HandlerArity<F, SKIP, P...>() == SKIP + sizeof...(P) && mismatch == 0

// Serves the method with fn, called with the declared parameters (by value, const reference or
// rvalue reference). Its return value is the result: R itself, something that converts to R, or
// an awaitable of one (a Reply<R>, a coroutine returning Reply<R>, ...), answered when it is in,
// from whichever thread completes it. A RemoteError thrown (or ending the awaitable) is the error
// answer; any other exception is answered as for every handler (-10000, reported). fn runs on the
// transport threads, possibly on several at once. The first registration under a name wins.
template <class R, class... P, class F>
void Serve(const Method<R(P...)>& method, F fn) {
  QORMARSHAL_ASSERT_HANDLER(F, 0, P);
  if constexpr (handlerFits) {
    static_assert(std::is_invocable_v<const F&, detail::Plain<P>&&...>,
                  "the handler cannot be called with the method's declared parameters");
    if constexpr (std::is_invocable_v<const F&, detail::Plain<P>&&...>) {
      using Returned = std::invoke_result_t<const F&, detail::Plain<P>&&...>;
      static_assert(detail::ReturnShape<R, Returned>() != 0,
                    "the handler's return value does not convert to the method's declared result "
                    "(return R, something that converts to it, or an awaitable of one such as qormarshal::Reply<R>)");
      if constexpr (detail::ReturnShape<R, Returned>() != 0) {
        using Handler = detail::ServedRequest<R, F, detail::Plain<P>...>;
        detail::RegisterServed(method.Name(),
                               std::allocate_shared<Handler>(qorcore::STLAllocator<Handler>(), std::move(fn),
                                                             method.Name(), method.Description()));
      }
    }
  }
}

// Serves the notification with fn (which returns nothing; nothing is answered).
template <class... P, class F>
void Serve(const Notification<void(P...)>& notification, F fn) {
  QORMARSHAL_ASSERT_HANDLER(F, 0, P);
  if constexpr (handlerFits) {
    static_assert(std::is_invocable_v<const F&, detail::Plain<P>&&...>,
                  "the handler cannot be called with the notification's declared parameters");
    if constexpr (std::is_invocable_v<const F&, detail::Plain<P>&&...>) {
      using Handler = detail::ServedNotification<F, detail::Plain<P>...>;
      detail::RegisterServed(notification.Name(), std::allocate_shared<Handler>(qorcore::STLAllocator<Handler>(),
                                                                                std::move(fn),
                                                                                notification.Description()));
    }
  }
}


// ---------------------------------------------------------------------------------------------
// Streams

// The server's end of one stream request: each Write is one response. Copies share the stream;
// any thread may write at any time, also after the handler returned. The client decides when it
// has had enough; a write after that is sent and dropped by the client.
template <class R>
class StreamWriter {
 public:
  StreamWriter(std::shared_ptr<Pusher> pusher, std::int64_t xid) : mPusher(std::move(pusher)), mXid(xid) {}

  // True when the transport took the response.
  bool Write(const R& value) const {
    if (!mPusher) return false;
    // Written before SendResponseExGeneral returns, which keeps nothing: no node of its own.
    const std::any result = qorcore::serialization::JSONConvert<R>::ToJSON(value);
    return mPusher->SendResponseExGeneral(mXid, detail::Borrowed(result));
  }
  // An error response; a qormarshal client ends the stream with it (a RemoteError of this code).
  bool Fail(int code, const std::string& message) const {
    return mPusher && mPusher->SendResponseEx(mXid, code, qorcore::string::UTF8to16(message, nullptr, nullptr));
  }
  bool IsDisconnected() const { return !mPusher || mPusher->IsDisconnected(); }
  std::int64_t GetXid() const { return mXid; }

 private:
  std::shared_ptr<Pusher> mPusher;
  std::int64_t mXid;
};

namespace detail {

// What a StreamReader and the entry's callbacks share. Every member is guarded by mMutex.
//   open --response--> open (queued, or handed to the callback / the waiting coroutine)
//   open --Stop / error / deadline / overflow / client gone--> ended (once; then nothing more)
template <class R>
class StreamState {
 public:
  StreamState(Executor executor, std::size_t maxQueued) : mExecutor(std::move(executor)), mMaxQueued(maxQueued) {}

  // A response: handed on, or queued for Next. False when the stream ended (now or before).
  bool Deliver(const json::JSONValue& result) {
    const std::any& held = Held(result);
    std::optional<R> value;
    try {
      value.emplace(ReadValue<R>(held));
    } catch (...) {
      End(kResultConversionCode, ConversionErrorText<R>("Result", held));
      return false;
    }
    std::function<void(R)> onItem;
    std::coroutine_handle<> waiter;
    {
      std::unique_lock<std::mutex> lock(mMutex);
      if (mEnded) return false;
      if (mOnItem) {
        onItem = mOnItem;
      } else if (mQueue.size() >= mMaxQueued) {
        lock.unlock();
        End(kStreamOverflowCode, "Stream buffer full");
        return false;
      } else {
        mQueue.push_back(std::move(*value));
        waiter = std::exchange(mWaiter, nullptr);
      }
    }
    if (onItem) {
      onItem(std::move(*value));
    } else if (waiter) {
      Resume(waiter);
    }
    return true;
  }

  // Ends the stream: with an error (code != 0), or quietly (the caller stopped). Runs the waiting
  // coroutine or the error callback once; the client's entry is completed by the caller of End.
  bool End(int code, std::string message) {
    std::coroutine_handle<> waiter;
    std::function<void(const RemoteError&)> onError;
    std::function<void()> completer;
    std::function<void()> unwatch;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mEnded) return false;
      mEnded = true;
      mCode = code;
      mMessage = message;
      waiter = std::exchange(mWaiter, nullptr);
      if (code != 0) onError.swap(mOnError);
      mOnItem = nullptr;
      mOnError = nullptr;
      completer.swap(mCompleter);
      if (!completer) mCompleteOnSet = true;
      unwatch.swap(mUnwatch);
    }
    // The request first, so that nothing more is delivered once the coroutine or callback runs.
    if (completer) completer();
    if (unwatch) unwatch();
    const RemoteError error(code, message);
    if (waiter) Resume(waiter);
    if (onError) onError(error);
    return true;
  }

  // How the request is completed, set once by the sender after the send: at once when the stream
  // ended before (a response or an error came first).
  void SetCompleter(std::function<void()> completer) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (!mCompleteOnSet) {
        mCompleter = std::move(completer);
        return;
      }
    }
    completer();
  }
  // What stops the watch of the connection: run at the end (now, when the stream already ended).
  void SetUnwatch(std::function<void()> unwatch) {
    if (!unwatch) return;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (!mEnded) {
        mUnwatch = std::move(unwatch);
        return;
      }
    }
    unwatch();
  }

  // Takes over delivery: the queued responses now, on this thread, then each as it comes.
  void SetCallbacks(std::function<void(R)> onItem, std::function<void(const RemoteError&)> onError) {
    std::deque<R> queued;
    bool ended = false;
    int code = 0;
    std::string message;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      queued.swap(mQueue);
      ended = mEnded;
      code = mCode;
      message = mMessage;
      if (!ended) {
        mOnItem = onItem;
        mOnError = onError;
      }
    }
    for (R& item : queued) onItem(std::move(item));
    if (ended && code != 0 && onError) onError(RemoteError(code, message));
  }

  // For Next: an item or the end is ready (then no suspension), or the coroutine waits.
  bool ReadyOrWait(std::coroutine_handle<> handle) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mQueue.empty() || mEnded) return false;
    if (mWaiter) throw std::logic_error("qormarshal::StreamReader: Next awaited twice at once");
    mWaiter = handle;
    return true;
  }
  bool IsReady() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return !mQueue.empty() || mEnded;
  }
  // The next item; empty at the end; throws the error that ended the stream once the queue is read.
  std::optional<R> Pop() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mQueue.empty()) {
      std::optional<R> item(std::move(mQueue.front()));
      mQueue.pop_front();
      return item;
    }
    if (mEnded && mCode != 0) throw RemoteError(mCode, mMessage);
    return std::nullopt;
  }

 private:
  void Resume(std::coroutine_handle<> handle) {
    Executor executor;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      executor = mExecutor;
    }
    RunOn(executor, [handle] { handle.resume(); });
  }

  mutable std::mutex mMutex;
  std::deque<R> mQueue;
  bool mEnded = false;
  int mCode = 0;
  std::string mMessage;
  std::coroutine_handle<> mWaiter;
  std::function<void()> mCompleter;
  bool mCompleteOnSet = false;
  std::function<void()> mUnwatch;
  std::function<void(R)> mOnItem;
  std::function<void(const RemoteError&)> mOnError;
  Executor mExecutor;
  const std::size_t mMaxQueued;
};

// Ends a stream when the client drops its entry without a call (its destruction).
template <class R>
class StreamGuard {
 public:
  explicit StreamGuard(std::shared_ptr<StreamState<R>> state) : mState(std::move(state)) {}
  ~StreamGuard() { mState->End(kConnectionTerminatedCode, "RPC connection terminated"); }
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;

 private:
  std::shared_ptr<StreamState<R>> mState;
};

}  // namespace detail

// The client's end of one stream: the responses as they come, until the caller stops. Either
// read them with Next in a coroutine,
//   while (std::optional<int> n = co_await reader.Next()) use(*n);
// or hand them to a callback (Each). The stream ends, once, when the caller calls Stop or
// destroys the reader (Next then gives an empty optional), or with a RemoteError: the first error
// response, a result that does not convert (-10007), the deadline (-10005), more unread responses
// than CallOptions::maxQueued (-10010), the end of the connection or the client's destruction
// (-10001). Ending completes
// the request on the client, so later responses are dropped. Move-only; Stop, Next and Each may
// run on any thread, but one Next at a time.
template <class R>
class StreamReader {
 public:
  StreamReader() = default;
  explicit StreamReader(std::shared_ptr<detail::StreamState<R>> state) : mState(std::move(state)) {}
  StreamReader(StreamReader&&) noexcept = default;
  StreamReader& operator=(StreamReader&& other) noexcept {
    if (this != &other) {
      Stop();
      mState = std::move(other.mState);
    }
    return *this;
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  ~StreamReader() { Stop(); }

  // The caller has had enough: completes the request. False when the stream had already ended.
  bool Stop() { return mState && mState->End(0, std::string()); }

  class NextItem {
   public:
    explicit NextItem(detail::StreamState<R>* state) : mState(state) {}
    bool await_ready() const { return !mState || mState->IsReady(); }
    bool await_suspend(std::coroutine_handle<> handle) { return mState->ReadyOrWait(handle); }
    std::optional<R> await_resume() { return mState ? mState->Pop() : std::nullopt; }

   private:
    detail::StreamState<R>* mState;
  };
  // Awaitable: the next response, or an empty optional at the end (throws the RemoteError that
  // ended it). Resumes on the thread that delivered, or the executor of the call's options.
  NextItem Next() { return NextItem(mState.get()); }

  // onItem(R) for each response (those already received first, here), onError(const RemoteError&)
  // once if the stream ends with an error. Replaces Next for the rest of the stream.
  template <class OnItem, class OnError>
  void Each(OnItem onItem, OnError onError) {
    if (mState) mState->SetCallbacks(std::move(onItem), std::move(onError));
  }
  template <class OnItem>
  void Each(OnItem onItem) {
    Each(std::move(onItem), [](const RemoteError&) {});
  }

 private:
  std::shared_ptr<detail::StreamState<R>> mState;
};

namespace detail {

template <class Client, class R>
StreamReader<R> SendStream(Client& client, const CallOptions& options, const json::JSONValue& call) {
  auto state = MakeShared<StreamState<R>>(options.executor, options.maxQueued);
  auto guard = MakeShared<StreamGuard<R>>(state);
  const std::int64_t xid = ClientAdapter<Client>::SendRequestEx(
      client, call, [state](std::int64_t, const json::JSONValue& result) { state->Deliver(result); },
      [state, guard](std::int64_t, int code, const qorcore::UTF16String& message) {
        state->End(code, Utf8Message(message));
      },
      options);
  guard.reset();
  // 0: the transport did not take it, but the entry is pending under the id written into the call
  // (the client may still fail it, as for a message too large; the watch below ends it otherwise).
  const std::int64_t sent = xid != 0 ? xid : IdentifierOf(call, "xid");
  state->SetCompleter([&client, sent] { ClientAdapter<Client>::CompleteRequestEx(client, sent); });
  std::weak_ptr<StreamState<R>> weak = state;
  state->SetUnwatch(ClientAdapter<Client>::WatchClosed(client, [weak] {
    if (const std::shared_ptr<StreamState<R>> held = weak.lock()) {
      held->End(kConnectionTerminatedCode, "RPC connection terminated");
    }
  }));
  return StreamReader<R>(std::move(state));
}

}  // namespace detail

template <class Client>
template <class R, class... P, class... A>
StreamReader<R> TypedCalls<Client>::Stream(const CallOptions& options, const qormarshal::Stream<R(P...)>& stream,
                                           A&&... args) {
  QORMARSHAL_ASSERT_ARGUMENTS(P, A);
  if constexpr (argumentsFit) {
    const auto call = qorcore::serialization::BuildCall(
        stream.Name(), detail::Declared<P...>::Params(std::forward<A>(args)...));
    return detail::SendStream<Client, R>(Self(), options, call);
  } else {
    return StreamReader<R>();
  }
}

template <class Client>
template <class R, class... P, class... A>
StreamReader<R> TypedCalls<Client>::Stream(const qormarshal::Stream<R(P...)>& stream, A&&... args) {
  QORMARSHAL_ASSERT_ARGUMENTS(P, A);
  if constexpr (argumentsFit) {
    return Stream(CallOptions(), stream, std::forward<A>(args)...);
  } else {
    return StreamReader<R>();
  }
}

namespace detail {

template <class R, class Awaitable>
Detached FinishStreamLater(StreamWriter<R> writer, Awaitable awaitable) {
  try {
    co_await std::move(awaitable);
  } catch (const RemoteError& e) {
    writer.Fail(e.code(), e.what());
  } catch (...) {
    // As the dispatcher does for an extended request: reported, nothing sent.
    ReportStreamHandlerException();
  }
}

template <class R, class F, class... P>
class ServedStream final : public ServedBase<HandlerKind::kRequestEx, R, P...> {
 public:
  ServedStream(F function, const char* description)
      : ServedBase<HandlerKind::kRequestEx, R, P...>(description), mFunction(std::move(function)) {}

  void HandleRequestEx(const std::shared_ptr<Pusher>& pusher, std::int64_t xid,
                       const json::grammar::array& params) const override {
    Handle(pusher, xid, params);
  }
  void HandleRequestExView(const std::shared_ptr<Pusher>& pusher, std::int64_t xid,
                           const json::JSONView& params) const override {
    Handle(pusher, xid, params);
  }

 private:
  template <class Params>
  void Handle(const std::shared_ptr<Pusher>& pusher, std::int64_t xid, const Params& params) const {
    RunArguments<P...>(
        params,
        [&pusher, xid](const std::string& text) {
          if (pusher) pusher->SendResponseEx(xid, kArgumentConversionErrorCode,
                                             qorcore::string::UTF8to16(text, nullptr, nullptr));
        },
        [this, &pusher, xid](auto&... args) {
          StreamWriter<R> writer(pusher, xid);
          using Returned = std::invoke_result_t<const F&, StreamWriter<R>, decltype(std::move(args))...>;
          try {
            if constexpr (std::is_void_v<Returned>) {
              mFunction(writer, std::move(args)...);
            } else {
              FinishStreamLater<R>(writer, mFunction(writer, std::move(args)...));
            }
          } catch (const RemoteError& e) {
            writer.Fail(e.code(), e.what());
          }
        });
  }

  const F mFunction;
};

template <class R, class F>
constexpr bool TakesWriterFirst() {
  using S = HandlerSignature<std::decay_t<F>>;
  if constexpr (!S::known) {
    return true;  // generic: checked by invocability
  } else {
    return []<class First, class... Rest>(void (*)(First, Rest...)) {
      return TakesDeclared<StreamWriter<R>, First>();
    }(static_cast<typename S::type*>(nullptr));
  }
}

}  // namespace detail

// Serves the stream with fn(StreamWriter<R> out, P... params): each out.Write(value) is one
// response; out may be kept and written to later from any thread. fn returns nothing, or an
// awaitable of nothing (a coroutine). A RemoteError thrown (or ending the awaitable) is sent as an
// error response, which ends the stream for a qormarshal client; any other exception is reported
// as for every extended-request handler and nothing is sent.
template <class R, class... P, class F>
void Serve(const Stream<R(P...)>& stream, F fn) {
  static_assert(detail::HandlerArity<F, 1, P...>() == 0 || detail::TakesWriterFirst<R, F>(),
                "a stream handler takes qormarshal::StreamWriter<R> first, then the declared parameters");
  QORMARSHAL_ASSERT_HANDLER(F, 1, P);
  if constexpr (handlerFits && detail::TakesWriterFirst<R, F>()) {
    static_assert(std::is_invocable_v<const F&, StreamWriter<R>, detail::Plain<P>&&...>,
                  "the handler cannot be called with a StreamWriter and the stream's declared parameters");
    if constexpr (std::is_invocable_v<const F&, StreamWriter<R>, detail::Plain<P>&&...>) {
      using Returned = std::invoke_result_t<const F&, StreamWriter<R>, detail::Plain<P>&&...>;
      static_assert(detail::ReturnShape<void, Returned>() != 0,
                    "a stream handler returns nothing, or an awaitable of nothing: its answers go through the writer");
      if constexpr (detail::ReturnShape<void, Returned>() != 0) {
        using Handler = detail::ServedStream<R, F, detail::Plain<P>...>;
        detail::RegisterServed(stream.Name(), std::allocate_shared<Handler>(qorcore::STLAllocator<Handler>(),
                                                                            std::move(fn), stream.Description()));
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Pushes

template <class... P, class... A>
bool RPCServer::Push(const std::shared_ptr<qortransport::Session>& session, const qormarshal::Push<void(P...)>& push,
                     A&&... args) {
  QORMARSHAL_ASSERT_ARGUMENTS(P, A);
  if constexpr (argumentsFit) {
    const std::shared_ptr<Pusher> pusher = session ? GetPusher(session) : nullptr;
    if (!pusher) return false;
    // Written before the send returns, which keeps nothing: no notification, no node of its own.
    const std::array<std::any, sizeof...(P)> values{qorcore::serialization::JSONConvert<detail::Plain<P>>::ToJSON(
        detail::PassArgument<detail::Plain<P>>(std::forward<A>(args)))...};
    std::array<qorcore::serialization::JSONValue, sizeof...(P)> params;
    for (std::size_t i = 0; i < sizeof...(P); ++i) params[i] = detail::Borrowed(values[i]);
    return pusher->SendPushNotification(push.Name(), params.data(), params.size());
  } else {
    return false;
  }
}

template <class... P, class... A>
std::size_t RPCServer::PushToAll(const qormarshal::Push<void(P...)>& push, A&&... args) {
  QORMARSHAL_ASSERT_ARGUMENTS(P, A);
  if constexpr (argumentsFit) {
    return PushToAll(qorcore::serialization::BuildCall(push.Name(),
                                                       detail::Declared<P...>::Params(std::forward<A>(args)...)));
  } else {
    return 0;
  }
}

// One typed push handler of a client, registered by RPCClient::On; it stops when this goes
// (a call already running finishes). Move-only.
class QORMARSHAL_EXPORT Subscription {
 public:
  Subscription() = default;
  Subscription(std::string name, std::uint64_t token) : mName(std::move(name)), mToken(token) {}
  Subscription(Subscription&& other) noexcept
      : mName(std::move(other.mName)), mToken(std::exchange(other.mToken, 0)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      Cancel();
      mName = std::move(other.mName);
      mToken = std::exchange(other.mToken, 0);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Cancel(); }

  // False when it was not registered (another handler holds the name) or already cancelled.
  bool IsActive() const { return mToken != 0; }
  void Cancel();

 private:
  std::string mName;
  std::uint64_t mToken = 0;
};

namespace detail {

// One push's params for its routes: read in place where the client read the push so (valid during
// the call only), else their tree.
struct PushParams {
  const json::grammar::array* tree;
  json::JSONView inPlace;
};
using PushRoute = std::function<void(const PushParams& params)>;

// The process-wide handler under a push's name that hands each push to the routes of the session
// it came on. Returns the route's token, 0 when another handler holds the name (reported).
QORMARSHAL_EXPORT std::uint64_t AddPushRoute(const char* name, std::uint32_t paramCount,
                                             std::vector<std::string> parameterTypes,
                                             const std::shared_ptr<qortransport::Session>& session, PushRoute route);
QORMARSHAL_EXPORT void RemovePushRoute(const std::string& name, std::uint64_t token);

}  // namespace detail

inline void Subscription::Cancel() {
  if (mToken != 0) detail::RemovePushRoute(mName, std::exchange(mToken, 0));
}

template <class Client>
template <class... P, class F>
Subscription TypedCalls<Client>::On(const qormarshal::Push<void(P...)>& push, F fn) {
  QORMARSHAL_ASSERT_HANDLER(F, 0, P);
  if constexpr (handlerFits) {
    static_assert(std::is_invocable_v<const F&, detail::Plain<P>&&...>,
                  "the handler cannot be called with the push's declared parameters");
    if constexpr (std::is_invocable_v<const F&, detail::Plain<P>&&...>) {
      std::vector<std::string> types;
      (types.push_back(ParameterTypeName<detail::Plain<P>>::Get()), ...);
      const std::uint64_t token = detail::AddPushRoute(
          push.Name(), static_cast<std::uint32_t>(sizeof...(P)), std::move(types),
          detail::ClientAdapter<Client>::PushSession(Self()),
          [fn = std::move(fn)](const detail::PushParams& params) {
            const auto call = [&fn](auto&... args) { fn(std::move(args)...); };
            if (params.tree) {
              detail::RunArguments<detail::Plain<P>...>(*params.tree, detail::NoReply{}, call);
            } else {
              detail::RunArguments<detail::Plain<P>...>(params.inPlace, detail::NoReply{}, call);
            }
          });
      return Subscription(push.Name(), token);
    }
  }
  return Subscription();
}

#undef QORMARSHAL_ASSERT_HANDLER
#undef QORMARSHAL_ASSERT_HANDLER_PARAMETER
#undef QORMARSHAL_ASSERT_ARGUMENTS
#undef QORMARSHAL_ASSERT_ARGUMENT_FITS
}  // namespace qormarshal
