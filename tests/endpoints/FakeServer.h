// A transport Server whose callbacks the test calls by hand. Unregistering does not wait and
// snapshots taken earlier stay callable, so a test can deliver through a callback that raced with
// the RPCServer's destruction.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qortransport/Transport.h"

namespace qortest {

// Keeps registered callbacks in three maps keyed by Guid and runs them on the calling thread when
// a test starts or closes a session or delivers a buffer. Registration, removal and copying take
// one mutex, but callbacks and the unregister hook run after it is released, so they can call back
// into this object. Each removal is also logged by kind, which lets a test check the order in
// which its owner unregistered.
class FakeServer : public qortransport::Server {
 public:
  struct Callbacks {
    std::vector<qortransport::SessionCallback> started;
    std::vector<qortransport::SessionCallback> closed;
    std::vector<qortransport::MessageReceivedCallback> message;
  };

  qorcore::utility::Guid RegisterSessionStartedCallback(const qortransport::SessionCallback& cb) override {
    return Add(mStarted, cb);
  }
  qorcore::utility::Guid RegisterSessionClosedCallback(const qortransport::SessionCallback& cb) override {
    return Add(mClosed, cb);
  }
  qorcore::utility::Guid RegisterMessageReceivedCallback(const qortransport::MessageReceivedCallback& cb) override {
    return Add(mMessage, cb);
  }
  // The Guid doesn't say which map holds it, so all three are tried. An unknown or already removed
  // Guid matches none, leaving the log unchanged and the hook uncalled.
  void UnregisterCallback(const qorcore::utility::Guid& g) override {
    std::string kind;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mStarted.erase(g)) kind = "started";
      if (mClosed.erase(g)) kind = "closed";
      if (mMessage.erase(g)) kind = "message";
      if (!kind.empty()) mUnregistered.push_back(kind);
    }
    // The mutex is not recursive: a hook that calls Deliver, which locks it in Snapshot, would
    // deadlock if this ran inside the block above.
    if (!kind.empty() && mOnUnregister) mOnUnregister(kind);
  }
  // Runs after each unregistration, outside the lock: what a transport thread does meanwhile.
  void OnUnregister(std::function<void(const std::string& kind)> fn) { mOnUnregister = std::move(fn); }
  std::string GetSpec() const override { return "fake server"; }
  void Stop() override {}

  Callbacks Snapshot() const {
    std::lock_guard<std::mutex> lock(mMutex);
    Callbacks c;
    for (auto& [g, cb] : mStarted) c.started.push_back(cb);
    for (auto& [g, cb] : mClosed) c.closed.push_back(cb);
    for (auto& [g, cb] : mMessage) c.message.push_back(cb);
    return c;
  }
  std::size_t CallbackCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStarted.size() + mClosed.size() + mMessage.size();
  }
  // Kinds of the callbacks unregistered, in order.
  std::vector<std::string> Unregistered() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mUnregistered;
  }

  // Each returns the result of the last registered callback (0 when there is none).
  qortransport::TransportError Start(const std::shared_ptr<qortransport::Session>& s) {
    return Run(Snapshot().started, s);
  }
  qortransport::TransportError Close(const std::shared_ptr<qortransport::Session>& s) {
    return Run(Snapshot().closed, s);
  }
  qortransport::TransportError Deliver(const std::shared_ptr<qortransport::Session>& s,
                                       const qorcore::ByteBuffer& buffer) {
    qortransport::TransportError r = qortransport::TransportError_kSuccess;
    // The range binds to a member of the temporary, which keeps the whole snapshot alive for the
    // loop. A callback may therefore unregister itself while it runs without invalidating the
    // iteration.
    for (auto& cb : Snapshot().message) r = cb(s, buffer);
    return r;
  }

 private:
  template <class Map, class Cb>
  qorcore::utility::Guid Add(Map& map, const Cb& cb) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto g = qorcore::utility::Guid::Create();
    map[g] = cb;
    return g;
  }
  static qortransport::TransportError Run(const std::vector<qortransport::SessionCallback>& cbs,
                                          const std::shared_ptr<qortransport::Session>& s) {
    // Stays success for an empty list; otherwise each result replaces the one before, so 3
    // followed by 0 returns 0.
    qortransport::TransportError r = qortransport::TransportError_kSuccess;
    for (auto& cb : cbs) r = cb(s);
    return r;
  }

  mutable std::mutex mMutex;
  std::map<qorcore::utility::Guid, qortransport::SessionCallback> mStarted;
  std::map<qorcore::utility::Guid, qortransport::SessionCallback> mClosed;
  std::map<qorcore::utility::Guid, qortransport::MessageReceivedCallback> mMessage;
  std::vector<std::string> mUnregistered;
  // Read and written without mMutex, so set it before another thread can unregister.
  std::function<void(const std::string&)> mOnUnregister;
};

}  // namespace qortest
