// A Session that records what is sent on it; tests drive receipt by calling Deliver/Close.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qorcore/Types.h"
#include "qortransport/Transport.h"

namespace qortest {

// Stands in for a transport session without any network: sends are stored as strings for the test
// to read, and incoming traffic happens only when the test calls a deliver method or Close.
// Registered callbacks sit in two maps and run synchronously on the thread that delivers or
// closes. One mutex guards the maps, the recordings and the flags, and it is released before
// callbacks run. Instances must be owned by a std::shared_ptr before delivering or closing,
// because callbacks receive the session through shared_from_this.
class FakeSession : public qortransport::Session, public std::enable_shared_from_this<FakeSession> {
 public:
  explicit FakeSession(std::uint64_t id = 1) : mId(id) {}

  qorcore::utility::Guid RegisterMessageReceivedCallback(const qortransport::MessageReceivedCallback& cb) override {
    std::lock_guard<std::mutex> lock(mMutex);
    auto g = qorcore::utility::Guid::Create();
    mMessageCallbacks[g] = cb;
    return g;
  }
  qorcore::utility::Guid RegisterSessionClosedCallback(const qortransport::SessionCallback& cb) override {
    std::lock_guard<std::mutex> lock(mMutex);
    auto g = qorcore::utility::Guid::Create();
    mClosedCallbacks[g] = cb;
    return g;
  }
  // The id may come from either registration method, so both maps are tried; erasing an absent key
  // does nothing.
  void UnregisterCallback(const qorcore::utility::Guid& g) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mMessageCallbacks.erase(g);
    mClosedCallbacks.erase(g);
    ++mUnregisterCount;
  }
  std::uint64_t GetSessionID() const override { return mId; }
  // The disconnected check comes first, so a closed session reports kDisconnected even while sends
  // are being refused. Neither failure records the message, and the completion is not called on
  // any path.
  qortransport::TransportError Send(const std::shared_ptr<qorcore::allocator::RecycledMemory>& message,
                                    const qortransport::SendCompletion&) override {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mDisconnected) return qortransport::TransportError_kDisconnected;
    if (mRefuseSends) return qortransport::TransportError_kFailed;
    // The explicit length keeps embedded and trailing NUL bytes, which a plain C string conversion
    // would cut off.
    mSent.emplace_back(reinterpret_cast<const char*>(message->Data()), message->Size());
    return qortransport::TransportError_kSuccess;
  }
  void ReportSendFailure() override {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mSendFailures;
  }
  bool IsDisconnected() const override {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDisconnected;
  }
  std::shared_ptr<qortransport::Transporter> GetTransporter() const override { return mTransporter; }
  std::string GetSpec() const override { return "fake " + std::to_string(mId); }
  void SetReadingPaused(bool paused) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mPauseCalls.push_back(paused);
  }
  // Every SetReadingPaused argument, in order.
  std::vector<bool> PauseCalls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPauseCalls;
  }
  // Only the first call notifies; later ones return early because the flag is tested and set under
  // the same lock.
  void Close() override {
    std::vector<qortransport::SessionCallback> callbacks;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mDisconnected) return;
      mDisconnected = true;
      // Copied so they can run unlocked: a callback that calls UnregisterCallback would otherwise
      // lock the non-recursive mutex twice and invalidate this iteration.
      for (auto& [g, cb] : mClosedCallbacks) callbacks.push_back(cb);
    }
    auto self = shared_from_this();
    for (auto& cb : callbacks) cb(self);
  }

  // Delivers bytes as one received message to every message callback; returns the last result.
  qortransport::TransportError Deliver(const std::string& bytes) {
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
    return DeliverBuffer(buffer);
  }
  // Does not look at the disconnected flag, so delivery after Close still reaches the callbacks.
  // They run in Guid order, not registration order; if the first returns kFailed and the second
  // kSuccess, the result is kSuccess. With none registered it is kSuccess too.
  qortransport::TransportError DeliverBuffer(const qorcore::ByteBuffer& buffer) {
    std::vector<qortransport::MessageReceivedCallback> callbacks;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      for (auto& [g, cb] : mMessageCallbacks) callbacks.push_back(cb);
    }
    qortransport::TransportError result = qortransport::TransportError_kSuccess;
    auto self = shared_from_this();
    for (auto& cb : callbacks) result = cb(self, buffer);
    return result;
  }

  std::vector<std::string> Sent() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSent;
  }
  void ClearSent() {
    std::lock_guard<std::mutex> lock(mMutex);
    mSent.clear();
  }
  int SendFailures() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSendFailures;
  }
  void SetRefuseSends(bool refuse) {
    std::lock_guard<std::mutex> lock(mMutex);
    mRefuseSends = refuse;
  }
  void SetTransporter(std::shared_ptr<qortransport::Transporter> t) { mTransporter = std::move(t); }
  // Close leaves registrations in place, so this drops only through UnregisterCallback.
  std::size_t CallbackCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMessageCallbacks.size() + mClosedCallbacks.size();
  }

 private:
  const std::uint64_t mId;
  mutable std::mutex mMutex;
  std::map<qorcore::utility::Guid, qortransport::MessageReceivedCallback> mMessageCallbacks;
  std::map<qorcore::utility::Guid, qortransport::SessionCallback> mClosedCallbacks;
  std::vector<std::string> mSent;  // each entry: the exact bytes of one Send, NUL included
  std::vector<bool> mPauseCalls;
  bool mDisconnected = false;
  bool mRefuseSends = false;
  int mSendFailures = 0;
  int mUnregisterCount = 0;
  std::shared_ptr<qortransport::Transporter> mTransporter;
};

}  // namespace qortest
