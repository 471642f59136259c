// The process-wide wake-up service behind request deadlines: one thread, started with the first
// wake-up asked for, and one wake-up time per client (its earliest deadline), kept in one ordered
// set. A client's own pending deadlines stay in the client; here only its next wake-up is kept,
// so the cost per request is nil unless a request's deadline becomes its client's earliest.
//
// The wake-up call runs on the scheduler's thread without its lock, so a client may arm again from
// inside it; Arm and Disarm never call back into a client.
#pragma once
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace qormarshal {

class RPCClientGremlin;

using DeadlineClock = std::chrono::steady_clock;

class DeadlineScheduler {
 public:
  // Never destroyed (its thread runs until the process ends): clients may be destroyed at exit.
  static DeadlineScheduler& Instance();

  // Replaces the client's wake-up time; at `when` (or soon after) client->OnDeadlineWake() runs
  // once, unless it is re-armed or disarmed first or is gone by then.
  void Arm(const RPCClientGremlin* key, std::weak_ptr<RPCClientGremlin> client, DeadlineClock::time_point when);
  void Disarm(const RPCClientGremlin* key);

 private:
  DeadlineScheduler() = default;
  void Run();

  struct Armed {
    DeadlineClock::time_point when;
    std::weak_ptr<RPCClientGremlin> client;
  };
  std::mutex mMutex;
  std::condition_variable mWake;
  std::map<const RPCClientGremlin*, Armed> mArmed;                                   // guarded by mMutex
  std::set<std::pair<DeadlineClock::time_point, const RPCClientGremlin*>> mOrder;  // guarded by mMutex
  bool mStarted = false;                                                             // guarded by mMutex
};

}  // namespace qormarshal
