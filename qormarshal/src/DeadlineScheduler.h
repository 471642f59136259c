// The process-wide wake-up service behind request deadlines: one thread, started with the first
// wake-up asked for, and one wake-up time per client (its earliest deadline), kept in one ordered
// set. A client's own pending deadlines stay in the client; here only its next wake-up is kept,
// so the cost per request is nil unless a request's deadline becomes its client's earliest.
//
// The wake-up call runs on the scheduler's thread without its lock, so a client may arm again from
// inside it; Arm and Disarm never call back into a client.
#pragma once
#include <chrono>
#include <memory>

namespace qormarshal {

class RPCClientGremlin;

using DeadlineClock = std::chrono::steady_clock;

class DeadlineScheduler {
 public:
  static DeadlineScheduler& Instance();  // never destroyed: clients may be destroyed at exit

  // Replaces the client's wake-up time; at `when` (or soon after) client->OnDeadlineWake() runs
  // once, unless it is re-armed or disarmed first or is gone by then.
  void Arm(const RPCClientGremlin* key, std::weak_ptr<RPCClientGremlin> client, DeadlineClock::time_point when);
  void Disarm(const RPCClientGremlin* key);

 private:
  DeadlineScheduler() = default;
  struct State;
  State& Shared();
};

}  // namespace qormarshal
