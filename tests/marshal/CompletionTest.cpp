#include "qormarshal/Completion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// No poll (sleeps at once), a poll shorter than the answer's delay, and one that outlasts it.
const std::vector<std::chrono::microseconds> kPolls = {0us, 50us, 20000us};

TEST(CompletionTest, WaitReturnsOnceCompletedWithTheCompletersWritesVisible) {
  for (const auto poll : kPolls) {
    SCOPED_TRACE("poll " + std::to_string(poll.count()) + " us");
    for (const auto delay : {0ms, 2ms}) {
      qormarshal::Completion done(poll);
      int value = 0;  // plain: the completion must order it (the thread sanitizer checks)
      std::thread completer([&] {
        std::this_thread::sleep_for(delay);
        value = 42;
        done.Complete();
        done.Complete();  // a second one changes nothing
      });
      done.Wait();
      EXPECT_EQ(value, 42);
      EXPECT_TRUE(done.IsComplete());
      EXPECT_TRUE(done.WaitFor(0ms));  // already complete: true at once
      completer.join();
    }
  }
}

TEST(CompletionTest, TimedWaitsEndAtTheirTimeNotAtThePollsEnd) {
  for (const auto poll : kPolls) {
    SCOPED_TRACE("poll " + std::to_string(poll.count()) + " us");
    qormarshal::Completion never(poll);
    auto start = Clock::now();
    EXPECT_FALSE(never.WaitFor(2ms));
    auto took = Clock::now() - start;
    EXPECT_GE(took, 2ms);
    EXPECT_LT(took, 2s);  // a 20 ms poll must not stretch it much; the bound is for loaded machines
    EXPECT_FALSE(never.WaitUntil(Clock::now() - 1s));  // a time already past
    EXPECT_FALSE(never.WaitUntil(std::chrono::system_clock::now() + 1ms));  // another clock
    EXPECT_FALSE(never.IsComplete());

    // Completed while a timed wait sleeps (after its poll, when the poll is short): it wakes.
    qormarshal::Completion later(poll);
    std::thread completer([&] {
      std::this_thread::sleep_for(5ms);
      later.Complete();
    });
    start = Clock::now();
    EXPECT_TRUE(later.WaitFor(30s));
    EXPECT_LT(Clock::now() - start, 10s);
    completer.join();
  }
}

// Times and poll times at the ends of their types' ranges: nothing overflows on the way to the
// poll's end (the undefined-behaviour sanitizer checks), and the waits still end as they should.
TEST(CompletionTest, ExtremeTimesAndPollTimes) {
  using Seconds = std::chrono::time_point<Clock, std::chrono::seconds>;
  for (const auto poll : {std::chrono::microseconds::max(), std::chrono::microseconds::min(), -5us, 50us}) {
    SCOPED_TRACE("poll " + std::to_string(poll.count()) + " us");
    qormarshal::Completion never(poll);
    const auto start = Clock::now();
    EXPECT_FALSE(never.WaitUntil(Seconds::min()));
    EXPECT_FALSE(never.WaitUntil(Clock::time_point::min()));
    EXPECT_FALSE(never.WaitFor(std::chrono::seconds::min()));
    EXPECT_FALSE(never.WaitFor(1ms));
    EXPECT_LT(Clock::now() - start, 5s);  // the longest poll is held to 10 ms

    qormarshal::Completion done(poll);
    std::thread completer([&] {
      std::this_thread::sleep_for(1ms);
      done.Complete();
    });
    EXPECT_TRUE(done.WaitUntil(Seconds::max()));
    completer.join();
    EXPECT_TRUE(done.WaitUntil(Clock::time_point::max()));
    EXPECT_TRUE(done.WaitFor(std::chrono::hours::max()));
  }
}

// The waiter destroys the completion as soon as its wait returns, while the completing thread
// may still be inside Complete: a wait that returned on the flag alone left Complete touching
// freed memory (the address sanitizer reports it).
TEST(CompletionTest, WaiterMayDestroyItAsSoonAsTheWaitReturns) {
  for (const auto poll : kPolls) {
    SCOPED_TRACE("poll " + std::to_string(poll.count()) + " us");
    for (int round = 0; round < 300; ++round) {
      auto* done = new qormarshal::Completion(poll);
      std::thread completer([done] { done->Complete(); });
      if (round % 2 == 0) {
        done->Wait();
      } else {
        EXPECT_TRUE(done->WaitFor(30s));
      }
      delete done;
      completer.join();
    }
  }
}

// One completion for one call after another, as a caller's loop uses it.
TEST(CompletionTest, ResetMakesItPendingForTheNextCall) {
  for (const auto poll : kPolls) {
    SCOPED_TRACE("poll " + std::to_string(poll.count()) + " us");
    qormarshal::Completion done(poll);
    std::atomic<int> calls{0};
    std::atomic<bool> go{false};
    std::thread answerer([&] {
      for (int i = 0; i < 200; ++i) {
        while (!go.exchange(false)) std::this_thread::yield();
        calls.fetch_add(1);
        done.Complete();
      }
    });
    for (int i = 1; i <= 200; ++i) {
      done.Reset();
      EXPECT_FALSE(done.IsComplete());
      go.store(true);
      done.Wait();
      ASSERT_EQ(calls.load(), i);
    }
    answerer.join();
  }
}

}  // namespace
