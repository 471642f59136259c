#include "DeadlineScheduler.h"

#include <pthread.h>

#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "RPCClientGremlin.h"
#include "qorcore/debug/Assert.h"
#include "qorcore/threads/Threads.h"

namespace qormarshal {

namespace {
constexpr const char* kSource = "qormarshal/src/DeadlineScheduler";

// The instance, for the fork handlers; set once, before they are registered.
std::atomic<DeadlineScheduler*> gInstance{nullptr};
}  // namespace

DeadlineScheduler& DeadlineScheduler::Instance() {
  static DeadlineScheduler* const instance = new DeadlineScheduler;
  return *instance;
}

DeadlineScheduler::DeadlineScheduler() {
  gInstance.store(this);
  const int result = ::pthread_atfork(&DeadlineScheduler::BeforeFork, &DeadlineScheduler::AfterForkInParent,
                                      &DeadlineScheduler::AfterForkInChild);
  // Without the handlers deadlines still fire, only not in a forked child.
  QOR_ASSERT(result == 0, kSource, "qormarshal::DeadlineScheduler::DeadlineScheduler", "pthread_atfork(...) == 0",
             "");
}

// The forking thread holds the lock through fork(), so the child's copy of the state is whole.
void DeadlineScheduler::BeforeFork() {
  if (DeadlineScheduler* self = gInstance.load()) self->mMutex.lock();
}

void DeadlineScheduler::AfterForkInParent() {
  if (DeadlineScheduler* self = gInstance.load()) self->mMutex.unlock();
}

// Only the forking thread exists here. The condition may still count the parent's thread as a
// waiter, so both it and the lock (held, see BeforeFork) are made anew in place: the old ones
// are neither unlocked nor destroyed. Nothing here allocates or starts a thread; Arm and
// PostToPool do that at their next call.
void DeadlineScheduler::AfterForkInChild() {
  DeadlineScheduler* self = gInstance.load();
  if (!self) return;
  new (&self->mMutex) std::mutex;
  new (&self->mWake) std::condition_variable;
  self->mStarted.store(false);
  if (self->mPool) self->mPoolInherited = true;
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
      // Hands the pass on, without running a callback here. The last owner may let go here: the
      // client's destructor disarms, taking the lock anew.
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
    if (!mStarted.load(std::memory_order_relaxed)) {
      try {
        std::thread(&DeadlineScheduler::Run, this).detach();
        mStarted.store(true, std::memory_order_relaxed);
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

bool DeadlineScheduler::PostToPool(std::function<void()> fn) {
  std::shared_ptr<qorcore::threads::AsyncExecutor> pool;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mPoolInherited) {
      mInheritedPools.push_back(std::move(mPool));
      mPool.reset();
      mPoolInherited = false;
    }
    if (!mPool) {
      try {
        // qorcore's pool: it reports a thread it cannot start and refuses work when it has none.
        mPool = std::make_shared<qorcore::threads::AsyncExecutor>(kPoolThreads);
      } catch (const std::exception& e) {
        ::qorcore::debug::ReportAssert(kSource, __LINE__, "qormarshal::DeadlineScheduler::PostToPool",
                                       "pool made", e.what());
        return false;
      }
    }
    pool = mPool;
  }
  return qorcore::threads::CallAsync(pool, std::move(fn), 0);
}

}  // namespace qormarshal
