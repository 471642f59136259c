#include "qorcore/threads/Threads.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "qorcore/debug/Assert.h"
#include "support/AssertCapture.h"

namespace {

using namespace qorcore::threads;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // upper bound for anything a test waits on

TEST(ThreadsTest, ProcessAndThreadIds) {
  EXPECT_EQ(GetCurrentProcessID(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(GetCurrentThreadID(), static_cast<std::uint32_t>(::gettid()));
  std::uint32_t other = 0;
  std::thread([&] { other = GetCurrentThreadID(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, GetCurrentThreadID());
}

TEST(AsyncExecutorTest, DestructionRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  {
    AsyncExecutor executor(1);
    ASSERT_TRUE(executor.Post([open] { open.wait_for(kWait); }));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(executor.Post([&] { ran.fetch_add(1); }));
    gate.set_value();
  }
  EXPECT_EQ(ran.load(), 100);
}

TEST(AsyncExecutorTest, PoolRunsTasksConcurrently) {
  constexpr int kThreads = 3;
  AsyncExecutor executor(kThreads);
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> metAll{0};
  for (int i = 0; i < kThreads; ++i) {
    executor.Post([&] {
      std::unique_lock<std::mutex> lock(mutex);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(lock, kWait, [&] { return arrived == kThreads; })) metAll.fetch_add(1);
    });
  }
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return arrived == kThreads; }));
  lock.unlock();
  // Joined by the destructor below; all three met only if they ran side by side.
  while (metAll.load() < kThreads) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(metAll.load(), kThreads);
}

TEST(AsyncExecutorTest, IsWorkerThread) {
  AsyncExecutor executor(2);
  EXPECT_FALSE(executor.IsWorkerThread());
  // Shared: the worker may still be inside set_value when the waiter moves on.
  auto inside = std::make_shared<std::promise<bool>>();
  auto f = inside->get_future();
  executor.Post([&executor, inside] { inside->set_value(executor.IsWorkerThread()); });
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

// The last owner lets go inside a task: the destructor runs on a worker of its own pool.
TEST(AsyncExecutorTest, DestroyedFromInsideItsOwnTask) {
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    auto executor = std::make_shared<AsyncExecutor>(threads);
    AsyncExecutor* raw = executor.get();
    std::promise<void> gate;
    auto destroyed = std::make_shared<std::promise<void>>();
    auto laterRan = std::make_shared<std::promise<void>>();
    auto destroyedDone = destroyed->get_future();
    auto laterDone = laterRan->get_future();
    std::shared_future<void> open = gate.get_future().share();
    ASSERT_TRUE(raw->Post([open] { open.wait_for(kWait); }));
    // Behind the gate too: with several workers it would otherwise start the destructor, which
    // refuses new work, before the next Post below.
    ASSERT_TRUE(raw->Post([open, destroyed, owner = std::move(executor)]() mutable {
      open.wait_for(kWait);
      owner.reset();  // destructor runs here, on this worker
      destroyed->set_value();
    }));
    ASSERT_TRUE(raw->Post([laterRan] { laterRan->set_value(); }));
    gate.set_value();
    EXPECT_EQ(destroyedDone.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(laterDone.wait_for(kWait), std::future_status::ready);
  }
}

TEST(AsyncExecutorTest, CallAsyncRefusesEmptyAndStoppingExecutors) {
  EXPECT_FALSE(CallAsync(nullptr, [] {}, 0));

  std::atomic<int> refused{-1};
  {
    auto executor = std::make_unique<AsyncExecutor>(1);
    // A non-owning handle, so CallAsync can be tried while the destructor drains the queue.
    std::shared_ptr<AsyncExecutor> handle(executor.get(), [](AsyncExecutor*) {});
    // The first task keeps the worker busy until the destructor has begun refusing work.
    EXPECT_TRUE(CallAsync(handle, [handle] {
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      while (CallAsync(handle, [] {}, 0) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
    }, 0));
    EXPECT_TRUE(CallAsync(handle, [&refused, handle] { refused = CallAsync(handle, [] {}, 0) ? 0 : 1; }, 0));
    EXPECT_FALSE(executor->Post(std::function<void()>()));  // nothing to run
    executor.reset();
  }
  EXPECT_EQ(refused.load(), 1);
}

TEST(AsyncExecutorTest, ThrowingTaskIsReportedAndThePoolGoesOn) {
  qortest::AssertCapture asserts;
  std::atomic<int> ran{0};
  {
    AsyncExecutor executor(1);
    executor.Post([] { throw std::runtime_error("boom"); });
    executor.Post([] { throw 42; });
    executor.Post([&] { ran.fetch_add(1); });
  }
  const auto records = asserts.Records();
  EXPECT_EQ(ran.load(), 1);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].message.find("boom"), std::string::npos);
}

}  // namespace
