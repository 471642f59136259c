// Process and thread ids, and a small pool of worker threads.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qorcore/Export.h"

namespace qorcore::threads {

QORCORE_EXPORT std::uint32_t GetCurrentProcessID();
QORCORE_EXPORT std::uint32_t GetCurrentThreadID();  // the kernel's thread id
// 0, 1, 2 ... in the order threads first ask, fixed for a thread's life: an index for spreading
// what many threads update at once over slots of their own (a slot per index modulo their count).
QORCORE_EXPORT unsigned GetCurrentThreadSlot();

// Runs posted functions on its own threads, in posting order per thread pick-up (FIFO queue).
// A function that throws is reported through the assertion facility; the pool goes on.
class QORCORE_EXPORT AsyncExecutor {
 public:
  explicit AsyncExecutor(unsigned threads = 1);  // 0 counts as 1
  // Refuses new work, runs what is queued, then joins. When it runs on one of its own threads
  // (the last owner let go inside a task) that thread is detached instead of joined and finishes
  // the queue on its own after the task returns.
  ~AsyncExecutor();
  AsyncExecutor(const AsyncExecutor&) = delete;
  AsyncExecutor& operator=(const AsyncExecutor&) = delete;

  bool Post(std::function<void()> fn);  // false once shutting down, or fn empty
  bool IsWorkerThread() const;          // true on one of this pool's threads

 private:
  struct State;  // queue and stop flag, shared with the workers so that a detached one outlives *this
  static void Run(std::shared_ptr<State> state);
  std::shared_ptr<State> mState;
  std::vector<std::thread> mThreads;
};

// Queues fn on executor; false when the executor is empty or stopping. flags: reserved, pass 0.
QORCORE_EXPORT bool CallAsync(const std::shared_ptr<AsyncExecutor>& executor, std::function<void()> fn,
                              int flags);

}  // namespace qorcore::threads
