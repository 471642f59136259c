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

class QORCORE_EXPORT AsyncExecutor {
 public:
  explicit AsyncExecutor(unsigned threads = 1);
  ~AsyncExecutor();  // runs what is queued, then joins; safe from one of its own threads
  AsyncExecutor(const AsyncExecutor&) = delete;
  AsyncExecutor& operator=(const AsyncExecutor&) = delete;

  bool Post(std::function<void()> fn);  // false once shutting down
  bool IsWorkerThread() const;          // true on one of this pool's threads

 private:
  void Run();
  mutable std::mutex mMutex;
  std::condition_variable mWake;
  std::deque<std::function<void()>> mQueue;  // guarded by mMutex
  bool mStopping = false;                    // guarded by mMutex
  std::vector<std::thread> mThreads;
};

// Queues fn on executor; false when the executor is empty or stopping. flags: reserved, pass 0.
QORCORE_EXPORT bool CallAsync(const std::shared_ptr<AsyncExecutor>& executor, std::function<void()> fn,
                              int flags);

}  // namespace qorcore::threads
