// The process-wide wake-up service behind request deadlines: one thread, started with the first
// wake-up asked for, and one wake-up time per client (its earliest deadline), kept in one ordered
// set. A client's own pending deadlines stay in the client; here only its next wake-up is kept,
// so the cost per request is nil unless a request's deadline becomes its client's earliest.
//
// The wake-up call runs on the scheduler's thread without its lock, so a client may arm again from
// inside it; Arm and Disarm never call back into a client. The wake-up call only hands the
// client's expiry pass on (to the transport's executor, or to the scheduler's pool of
// kPoolThreads threads for a client without one): no application code runs on the scheduler's
// thread, so one client's callbacks never hold back another client's wake-up.
//
// fork(): a child has none of the parent's threads. Handlers registered with pthread_atfork keep
// the scheduler's lock out of the fork and, in the child, renew the lock and condition and mark
// the thread and the pool as gone; the next Arm in the child starts the thread anew (with it the
// wake-ups inherited from the parent fire again), and the next hand-off makes a new pool. The
// parent's pool is left untouched in the child (never run, never destroyed: its threads are not
// there to join).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace qorcore::threads {
class AsyncExecutor;
}

namespace qormarshal {

class RPCClientGremlin;

using DeadlineClock = std::chrono::steady_clock;

class DeadlineScheduler {
 public:
  // Threads of the pool that runs the expiry passes of clients without an executor. Each client
  // has at most one pass queued or running (RPCClientGremlin::OnDeadlineWake), so a client whose
  // callback blocks holds one of them; others wait only while every one of them is so held.
  static constexpr unsigned kPoolThreads = 4;

  // Never destroyed (its thread runs until the process ends): clients may be destroyed at exit.
  static DeadlineScheduler& Instance();

  // Replaces the client's wake-up time; at `when` (or soon after) client->OnDeadlineWake() runs
  // once, unless it is re-armed or disarmed first or is gone by then. Starts the thread when it
  // is not running (first call in the process, or first call in a fork()ed child).
  void Arm(const RPCClientGremlin* key, std::weak_ptr<RPCClientGremlin> client, DeadlineClock::time_point when);
  void Disarm(const RPCClientGremlin* key);
  // False before the first Arm and in a fork()ed child until its first Arm: a client then arms
  // even when its earliest deadline has not changed, so that the thread starts. Lock-free.
  bool Running() const { return mStarted.load(std::memory_order_relaxed); }

  // Queues fn on the pool (made at the first call, and anew in a fork()ed child); false when the
  // pool cannot take it (its threads could not be started). Never calls fn itself.
  bool PostToPool(std::function<void()> fn);

 private:
  DeadlineScheduler();
  void Run();
  static void BeforeFork();
  static void AfterForkInParent();
  static void AfterForkInChild();

  struct Armed {
    DeadlineClock::time_point when;
    std::weak_ptr<RPCClientGremlin> client;
  };
  std::mutex mMutex;
  std::condition_variable mWake;
  std::map<const RPCClientGremlin*, Armed> mArmed;                                   // guarded by mMutex
  std::set<std::pair<DeadlineClock::time_point, const RPCClientGremlin*>> mOrder;  // guarded by mMutex
  std::atomic<bool> mStarted{false};  // written under mMutex; read anywhere (Running)
  std::shared_ptr<qorcore::threads::AsyncExecutor> mPool;  // guarded by mMutex; made at first use
  bool mPoolInherited = false;  // guarded by mMutex: mPool is the parent's (this is a fork()ed child)
  // Pools of the processes this one was forked from: kept, never run and never destroyed.
  std::vector<std::shared_ptr<qorcore::threads::AsyncExecutor>> mInheritedPools;  // guarded by mMutex
};

}  // namespace qormarshal
