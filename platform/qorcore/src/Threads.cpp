#include "qorcore/threads/Threads.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include "qorcore/debug/Assert.h"

namespace qorcore::threads {

std::uint32_t GetCurrentProcessID() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t GetCurrentThreadID() {
  thread_local const std::uint32_t id = static_cast<std::uint32_t>(::gettid());
  return id;
}

unsigned GetCurrentThreadSlot() {
  static std::atomic<unsigned> next{0};
  thread_local const unsigned slot __attribute__((tls_model("initial-exec"))) =
      next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

struct AsyncExecutor::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;  // guarded by mutex
  bool stopping = false;                    // guarded by mutex
};

namespace {
thread_local const void* tCurrentPool = nullptr;  // State of the pool this thread works for

constexpr const char* kSource = "qorcore/src/Threads";
}  // namespace

AsyncExecutor::AsyncExecutor(unsigned threads) : mState(std::make_shared<State>()) {
  if (threads == 0) threads = 1;
  mThreads.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      mThreads.emplace_back(&AsyncExecutor::Run, mState);
    } catch (const std::system_error& e) {
      ::qorcore::debug::ReportAssert(kSource, __LINE__, "qorcore::threads::AsyncExecutor::AsyncExecutor",
                                     "thread started", e.what());
      break;
    }
  }
  if (mThreads.empty()) {
    // No worker to run anything: refuse work rather than queue it forever.
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->stopping = true;
  }
}

AsyncExecutor::~AsyncExecutor() {
  {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->stopping = true;
  }
  mState->wake.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& t : mThreads) {
    if (t.get_id() == self) {
      t.detach();  // joining ourselves would deadlock; Run holds its own reference to the state
    } else if (t.joinable()) {
      t.join();
    }
  }
}

bool AsyncExecutor::Post(std::function<void()> fn) {
  if (!fn) return false;
  {
    std::lock_guard<std::mutex> lock(mState->mutex);
    if (mState->stopping) return false;
    mState->queue.push_back(std::move(fn));
  }
  mState->wake.notify_one();
  return true;
}

bool AsyncExecutor::IsWorkerThread() const { return tCurrentPool == mState.get(); }

void AsyncExecutor::Run(std::shared_ptr<State> state) {
  // Only state is touched here: the AsyncExecutor may be gone once a task returns.
  tCurrentPool = state.get();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      if (state->queue.empty()) break;  // stopping and drained
      task = std::move(state->queue.front());
      state->queue.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      ::qorcore::debug::ReportAssert(kSource, __LINE__, "qorcore::threads::AsyncExecutor::Run", "false",
                                     (std::string("task raised std::exception '") + e.what() + "'").c_str());
    } catch (...) {
      ::qorcore::debug::ReportAssert(kSource, __LINE__, "qorcore::threads::AsyncExecutor::Run", "false",
                                     "task raised an unknown exception");
    }
    // Destroy the task outside the lock: its captures may own the executor or post again.
    try {
      task = nullptr;
    } catch (...) {
    }
  }
  tCurrentPool = nullptr;
}

bool CallAsync(const std::shared_ptr<AsyncExecutor>& executor, std::function<void()> fn, int /*flags*/) {
  if (!executor) return false;
  return executor->Post(std::move(fn));
}

}  // namespace qorcore::threads
