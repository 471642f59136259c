// Test seams: serve methods with plain lambdas, keep the latest server-side session, and wait for a condition; assertion and trace capture come from tests/support.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qorcore/serialization/JSON.h"
#include "qormarshal/MessageHandlerBase.h"
#include "qormarshal/MessageRegistrar.h"
#include "qormarshal/Pusher.h"
#include "qormarshal/Responder.h"
#include "qortransport/Transport.h"
#include "support/AssertCapture.h"
#include "support/TraceRecorder.h"

namespace qortest {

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

// The latest session a start listener was handed; set on the transport's thread, read by the test.
class LatestSession {
 public:
  void Set(const std::shared_ptr<qortransport::Session>& session) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSession = session;
  }
  std::shared_ptr<qortransport::Session> Get() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSession;
  }

 private:
  mutable std::mutex mMutex;
  std::shared_ptr<qortransport::Session> mSession;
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
