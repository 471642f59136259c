// Test seams: record assertion reports and trace lines, and serve methods with plain lambdas.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qorcore/debug/Assert.h"
#include "qorcore/debug/Trace.h"
#include "qorcore/serialization/JSON.h"
#include "qormarshal/MessageHandlerBase.h"
#include "qormarshal/MessageRegistrar.h"
#include "qormarshal/Pusher.h"
#include "qormarshal/Responder.h"

namespace qortest {

struct AssertRecord {
  std::string file, function, condition, message;
};

// Installs a recording assertion handler for its lifetime. Reports may arrive on any thread.
class AssertCapture {
 public:
  AssertCapture() : mState(std::make_shared<State>()) {
    auto state = mState;
    mPrevious = qorcore::debug::SetAssertHandler(
        [state](const char* file, int, const char* function, const char* condition, const char* message) {
          std::lock_guard<std::mutex> lock(state->mutex);
          state->records.push_back({file ? file : "", function ? function : "", condition ? condition : "",
                                    message ? message : ""});
          return false;
        });
  }
  ~AssertCapture() { qorcore::debug::SetAssertHandler(mPrevious); }
  AssertCapture(const AssertCapture&) = delete;
  AssertCapture& operator=(const AssertCapture&) = delete;

  std::vector<AssertRecord> Records() const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->records;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->records.clear();
  }
  // Reports whose function equals function (and whose condition equals condition, when given).
  std::size_t Count(const std::string& function, const std::string& condition = {}) const {
    std::size_t n = 0;
    for (const auto& r : Records()) {
      if (r.function == function && (condition.empty() || r.condition == condition)) ++n;
    }
    return n;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<AssertRecord> records;
  };
  std::shared_ptr<State> mState;
  qorcore::debug::AssertHandler mPrevious;
};

struct TraceRecord {
  int level;
  std::string category, text;
};

// Records every trace line of the categories it enables, for its lifetime.
class TraceCapture {
 public:
  explicit TraceCapture(std::vector<std::pair<std::string, int>> levels) : mLevels(std::move(levels)) {
    mState = std::make_shared<State>();
    auto state = mState;
    mPrevious = qorcore::debug::SetTraceSink([state](int level, const char* category, std::string_view text) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->records.push_back({level, category ? category : "", std::string(text)});
    });
    for (const auto& [category, level] : mLevels) qorcore::debug::SetTraceLevel(category.c_str(), level);
  }
  ~TraceCapture() {
    for (const auto& [category, level] : mLevels) qorcore::debug::SetTraceLevel(category.c_str(), -1);
    qorcore::debug::SetTraceSink(mPrevious);
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<TraceRecord> Records(const std::string& category) const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    std::vector<TraceRecord> out;
    for (const auto& r : mState->records) {
      if (r.category == category) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> Texts(const std::string& category, const std::string& prefix = {}) const {
    std::vector<std::string> out;
    for (const auto& r : Records(category)) {
      if (r.text.compare(0, prefix.size(), prefix) == 0) out.push_back(r.text);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->records.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<TraceRecord> records;
  };
  std::vector<std::pair<std::string, int>> mLevels;
  std::shared_ptr<State> mState;
  qorcore::debug::TraceSink mPrevious;
};

// A handler of any kind made of lambdas; the parameter count is fixed at registration.
class LambdaHandler : public qormarshal::MessageHandlerBase {
 public:
  using Params = qorcore::serialization::grammar::array;
  using OnNotification = std::function<void(const std::shared_ptr<qortransport::Session>&, const Params&)>;
  using OnRequest = std::function<void(qormarshal::Responder&, const Params&)>;
  using OnRequestEx = std::function<void(const std::shared_ptr<qormarshal::Pusher>&, std::int64_t, const Params&)>;

  static std::shared_ptr<LambdaHandler> Notification(std::uint32_t count, OnNotification f) {
    auto h = std::make_shared<LambdaHandler>(count, true);
    h->mNotification = std::move(f);
    return h;
  }
  static std::shared_ptr<LambdaHandler> Request(std::uint32_t count, OnRequest f) {
    auto h = std::make_shared<LambdaHandler>(count, false);
    h->mRequest = std::move(f);
    return h;
  }
  static std::shared_ptr<LambdaHandler> RequestEx(std::uint32_t count, OnRequestEx f) {
    auto h = std::make_shared<LambdaHandler>(count, false);
    h->mRequestEx = std::move(f);
    return h;
  }

  // A request of one parameter answered with that parameter.
  static std::shared_ptr<LambdaHandler> Echo() {
    return Request(1, [](qormarshal::Responder& r, const Params& p) { r.SendGeneralResult(p[0]); });
  }

  LambdaHandler(std::uint32_t count, bool notification) : mCount(count), mIsNotification(notification) {}

  void HandleNotification(const std::shared_ptr<qortransport::Session>& session, const Params& params) const override {
    if (mNotification) mNotification(session, params);
  }
  void HandleRequest(qormarshal::Responder& responder, const Params& params) const override {
    if (mRequest) mRequest(responder, params);
  }
  void HandleRequestEx(const std::shared_ptr<qormarshal::Pusher>& pusher, std::int64_t xid,
                       const Params& params) const override {
    if (mRequestEx) mRequestEx(pusher, xid, params);
  }
  std::uint32_t GetParameterCount() const override { return mCount; }
  bool IsNotification() const override { return mIsNotification; }
  bool IsRequest() const override { return !mIsNotification && mRequest != nullptr; }
  bool IsRequestEx() const override { return !mIsNotification && mRequestEx != nullptr; }

 private:
  std::uint32_t mCount;
  bool mIsNotification;
  OnNotification mNotification;
  OnRequest mRequest;
  OnRequestEx mRequestEx;
};

// Registers a handler for the life of the object.
class ScopedHandler {
 public:
  ScopedHandler(std::string name, std::shared_ptr<qormarshal::MessageHandlerBase> handler) : mName(std::move(name)) {
    qormarshal::MessageRegistrar::Instance()->Register(mName.c_str(), std::move(handler));
  }
  ~ScopedHandler() { qormarshal::MessageRegistrar::Instance()->UnRegister(mName.c_str()); }
  ScopedHandler(const ScopedHandler&) = delete;
  ScopedHandler& operator=(const ScopedHandler&) = delete;

 private:
  std::string mName;
};

// Polls pred until it holds or the time is up; true when it held.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qortest
