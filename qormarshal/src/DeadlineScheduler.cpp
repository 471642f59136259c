#include "DeadlineScheduler.h"

#include <system_error>
#include <thread>
#include <vector>

#include "RPCClientGremlin.h"
#include "qorcore/debug/Assert.h"

namespace qormarshal {

namespace {
constexpr const char* kSource = "qormarshal/src/DeadlineScheduler";
}  // namespace

DeadlineScheduler& DeadlineScheduler::Instance() {
  static DeadlineScheduler* const instance = new DeadlineScheduler;
  return *instance;
}

void DeadlineScheduler::Run() {
  std::unique_lock<std::mutex> lock(mMutex);
  for (;;) {
    if (mOrder.empty()) {
      mWake.wait(lock);
      continue;
    }
    const auto now = DeadlineClock::now();
    if (mOrder.begin()->first > now) {
      // A copy: the entry may be erased while the wait has let go of the lock.
      const DeadlineClock::time_point until = mOrder.begin()->first;
      mWake.wait_until(lock, until);
      continue;
    }
    std::vector<std::weak_ptr<RPCClientGremlin>> due;
    while (!mOrder.empty() && mOrder.begin()->first <= now) {
      auto it = mArmed.find(mOrder.begin()->second);
      if (it != mArmed.end()) {
        due.push_back(std::move(it->second.client));
        mArmed.erase(it);
      }
      mOrder.erase(mOrder.begin());
    }
    lock.unlock();
    for (auto& weak : due) {
      // The last owner may let go here: the client's destructor disarms, taking the lock anew.
      if (std::shared_ptr<RPCClientGremlin> client = weak.lock()) client->OnDeadlineWake();
    }
    due.clear();
    lock.lock();
  }
}

void DeadlineScheduler::Arm(const RPCClientGremlin* key, std::weak_ptr<RPCClientGremlin> client,
                            DeadlineClock::time_point when) {
  bool notify = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mStarted) {
      try {
        std::thread(&DeadlineScheduler::Run, this).detach();
        mStarted = true;
      } catch (const std::system_error& e) {
        // Without the thread no deadline fires; the requests still end by response or close.
        ::qorcore::debug::ReportAssert(kSource, __LINE__, "qormarshal::DeadlineScheduler::Arm", "thread started",
                                       e.what());
        return;
      }
    }
    auto [it, inserted] = mArmed.try_emplace(key, Armed{when, std::move(client)});
    if (!inserted) {
      mOrder.erase({it->second.when, key});
      it->second.when = when;
    }
    mOrder.emplace(when, key);
    notify = mOrder.begin()->second == key;  // the thread may sleep until a later time
  }
  if (notify) mWake.notify_one();
}

void DeadlineScheduler::Disarm(const RPCClientGremlin* key) {
  std::weak_ptr<RPCClientGremlin> released;  // released outside the lock
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mArmed.find(key);
  if (it == mArmed.end()) return;
  mOrder.erase({it->second.when, key});
  released = std::move(it->second.client);
  mArmed.erase(it);
}

}  // namespace qormarshal
