// What a thread waits on for something a callback does, such as the answer to a request sent
// with result and error callbacks: the callback calls Complete, the thread Wait.
//
//   qormarshal::Completion done;
//   long long sum = 0;
//   client.SendRequest(call, [&](const JSONValue& r, std::int64_t) { sum = Read(r); done.Complete(); },
//                      [&](int, const qorcore::UTF16String&, std::int64_t) { done.Complete(); });
//   done.Wait();  // the callback's writes are visible from here on
//
// A wait first looks at the completion in a loop, yielding its core to any other runnable thread
// between looks, for up to the poll time (QorMarshalWaitPollUs, 50 us by default), and only then
// sleeps in the kernel. Waking a sleeping thread costs more than the rest of a small call's round
// trip over loopback (tens of microseconds on an idle machine, more on a virtual one): an answer
// that comes within the poll time finds its caller awake, and the thread that completes it makes
// no system call to wake it either. The price is CPU time: at most the poll time per wait.
// Reply::get, wait, wait_for and wait_until (qormarshal/Typed.h) wait the same way.
//
// Threads: Complete from any thread, any number of times (the first counts); Wait, WaitFor and
// WaitUntil from any number of threads. A wait returns only once Complete is done with the
// object, so the waiter may destroy it at once. Reset makes it pending again, for the next call.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "qormarshal/Export.h"

namespace qormarshal {

namespace detail {

// QorMarshalWaitPollUs in nanoseconds (0 to 10 ms), read once per process, at the first wait.
QORMARSHAL_EXPORT std::int64_t WaitPollNs();

// Looks at done() until it holds or pollNs have passed (never past `until`), yielding the core
// between looks; what done() said last.
template <class Done, class Clock = std::chrono::steady_clock, class Duration = typename Clock::duration>
bool PollFor(std::int64_t pollNs, const Done& done,
             const std::chrono::time_point<Clock, Duration>& until = std::chrono::time_point<Clock, Duration>::max()) {
  if (done()) return true;
  if (pollNs <= 0) return false;
  const auto now = Clock::now();
  auto pollEnd = now + std::chrono::duration_cast<typename Clock::duration>(std::chrono::nanoseconds(pollNs));
  // `until` is compared in its own unit and converted only when it is near: one far off (or long
  // past) in a coarse unit would overflow in a fine one.
  if (until <= std::chrono::ceil<Duration>(now)) return false;
  if (until < std::chrono::ceil<Duration>(pollEnd)) {
    pollEnd = std::chrono::time_point_cast<typename Clock::duration>(until);
  }
  for (;;) {
    std::this_thread::yield();
    if (done()) return true;
    if (Clock::now() >= pollEnd) return false;
  }
}

// The steady clock's time `duration` from now (now for none or less), or false for a wait
// without end: one beyond half the clock's range left (a century and more), compared as floating
// point, which no unit or count overflows.
template <class Rep, class Period>
bool SteadyDeadline(const std::chrono::duration<Rep, Period>& duration, std::chrono::steady_clock::time_point& deadline) {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point now = Steady::now();
  deadline = now;
  if (!(duration > duration.zero())) return true;
  if (std::chrono::duration<double>(duration) >= std::chrono::duration<double>(Steady::time_point::max() - now) / 2) {
    return false;
  }
  deadline += std::chrono::ceil<Steady::duration>(duration);
  return true;
}

}  // namespace detail

class QORMARSHAL_EXPORT Completion {
 public:
  Completion() : mPollNs(detail::WaitPollNs()) {}
  // A poll time of its own instead of QorMarshalWaitPollUs, within the same range (0 to 10 ms;
  // 0: a wait sleeps at once).
  explicit Completion(std::chrono::microseconds poll)
      : mPollNs(std::chrono::nanoseconds(std::clamp(poll, std::chrono::microseconds(0), kMaxPoll)).count()) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // Completes it and wakes every waiter; a second Complete does nothing.
  void Complete() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mDone.load(std::memory_order_relaxed)) return;
    mDone.store(true, std::memory_order_release);
    mDone.notify_all();     // Wait
    mChanged.notify_all();  // WaitFor, WaitUntil
  }
  bool IsComplete() const { return mDone.load(std::memory_order_acquire); }

  void Wait() const {
    if (!detail::PollFor(mPollNs, [this] { return IsComplete(); })) {
      while (!IsComplete()) mDone.wait(false, std::memory_order_acquire);
    }
    AwaitCompleteLeft();
  }
  // False when the time passed first. Both count on the steady clock: WaitUntil waits for as
  // long as `until` is away when it is called.
  template <class Rep, class Period>
  bool WaitFor(const std::chrono::duration<Rep, Period>& duration) const {
    std::chrono::steady_clock::time_point deadline;
    if (!detail::SteadyDeadline(duration, deadline)) {
      Wait();
      return true;
    }
    if (detail::PollFor(mPollNs, [this] { return IsComplete(); }, deadline)) {
      AwaitCompleteLeft();
      return true;
    }
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_until(lock, deadline, [this] { return IsComplete(); });
  }
  template <class Clock, class Duration>
  bool WaitUntil(const std::chrono::time_point<Clock, Duration>& until) const {
    // In the time point's own unit, so that one far off or long past converts to nothing finer.
    const auto now = std::chrono::ceil<Duration>(Clock::now());
    return WaitFor(until <= now ? Duration::zero() : until - now);
  }

  // Pending again. REQUIRES: no thread waits, and nothing will still complete it for the call
  // it was completed for.
  void Reset() { mDone.store(false, std::memory_order_relaxed); }

 private:
  // Seen complete: Complete may still be inside its lock, touching this object. The lock is held
  // for a few stores and wake-ups at most, so this spins rather than sleep for it.
  void AwaitCompleteLeft() const {
    while (!mMutex.try_lock()) std::this_thread::yield();
    mMutex.unlock();
  }

  static constexpr std::chrono::microseconds kMaxPoll{10000};
  const std::int64_t mPollNs;
  std::atomic<bool> mDone{false};
  mutable std::mutex mMutex;                // held by Complete while it touches the object
  mutable std::condition_variable mChanged;  // for the timed waits
};

}  // namespace qormarshal
