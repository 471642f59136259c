// Registrations of one kind of callback on a session or a server.
//
// Calls run outside the list's lock. Each entry counts the calls in progress and each thread
// records the entries it is inside, so Remove can wait until no other thread runs the entry while
// a callback removing itself (or removing another entry from inside a callback on the same
// thread) does not wait on itself. A call takes the lock once, to find its entry (none when it
// reuses an unchanged snapshot); finishing it needs the lock only when a Remove is waiting.
// A call pass only sees entries registered before it began, and an entry removed during a pass
// is not called after Remove returned.
#pragma once
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <iterator>
#include <utility>
#include <vector>

#include "qorcore/threads/Threads.h"
#include "qorcore/utility/Guid.h"

namespace qortransport::internal {

// The entries whose calls this thread is inside, innermost last. Initial-exec: read twice per
// message, without a __tls_get_addr call each.
inline std::vector<const void*>& CallbackEntriesRunningHere() {
  thread_local std::vector<const void*> running __attribute__((tls_model("initial-exec")));
  return running;
}

// The calls in progress of an entry that many threads call at once (a server's callbacks, called
// by every session): a count per thread slot, each on a cache line of its own, so that threads
// raising and lowering it per message do not take one line from each other in turn.
inline constexpr unsigned kCallbackCountSlots = 16;
inline unsigned CallbackCountSlot() { return qorcore::threads::GetCurrentThreadSlot() % kCallbackCountSlots; }

template <class Fn>
class CallbackList {
  struct Entry;

 public:
  // manyThreads: the entries are called from many threads at once (see CallbackCountSlot).
  explicit CallbackList(bool manyThreads = false) : mManyThreads(manyThreads) {}

  // The eligible entries of a run of passes by one caller (a burst of messages), reused while no
  // entry was added or removed since, so each pass then needs no lock. Only the caller that
  // passes it to CallAll may use it.
  class Snapshot {
   public:
    Snapshot() = default;
    // A moved-from snapshot is not taken: it must not pass for a current one with no entries.
    Snapshot(Snapshot&& other) noexcept
        : mGeneration(std::exchange(other.mGeneration, 0)), mEntries(std::move(other.mEntries)) {}
    Snapshot& operator=(Snapshot&& other) noexcept {
      mGeneration = std::exchange(other.mGeneration, 0);
      mEntries = std::move(other.mEntries);
      return *this;
    }
    // Lets go of the entries and keeps the storage for the next run of passes.
    void Clear() {
      mGeneration = 0;
      mEntries.clear();
    }

   private:
    friend class CallbackList;
    std::uint64_t mGeneration = 0;  // 0: not taken yet
    std::vector<std::shared_ptr<Entry>> mEntries;
  };

  // afterSeal (optional) tells whether Seal ran before this registration, i.e. the event the
  // list stands for has passed and the caller must arrange the late call itself.
  qorcore::utility::Guid Add(const Fn& fn, bool* afterSeal = nullptr) {
    auto entry = std::make_shared<Entry>();
    if (mManyThreads) entry->slots = std::make_unique<typename Entry::Slot[]>(kCallbackCountSlots);
    entry->id = qorcore::utility::Guid::Create();
    entry->fn = fn;
    std::lock_guard<std::mutex> lock(mMutex);
    entry->seq = mNextSeq++;
    mEntries.push_back(entry);
    mGeneration.fetch_add(1, std::memory_order_release);
    mSize.store(mEntries.size(), std::memory_order_release);
    if (afterSeal) *afterSeal = mSealed;
    return entry->id;
  }

  // False when id is not registered here. Returns once no other thread runs the entry.
  bool Remove(const qorcore::utility::Guid& id) {
    std::unique_lock<std::mutex> lock(mMutex);
    auto it = std::find_if(mEntries.begin(), mEntries.end(), [&](const auto& e) { return e->id == id; });
    if (it == mEntries.end()) return false;
    std::shared_ptr<Entry> entry = *it;
    mEntries.erase(it);
    mSize.store(mEntries.size(), std::memory_order_release);
    mGeneration.fetch_add(1, std::memory_order_release);
    // Raising removed before reading running pairs with Running's lowering running before
    // reading removed: either this sees the call end, or the call's end sees removed and
    // notifies under the lock.
    entry->removed.store(true);
    const auto& here = CallbackEntriesRunningHere();
    const auto mine = static_cast<int>(std::count(here.begin(), here.end(), entry.get()));
    mCv.wait(lock, [&] { return entry->RunningCount() == mine; });
    return true;
  }

  bool Empty() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries.empty();
  }

  // Calls invoke(fn) for each entry registered before this call; invoke returns false to stop
  // early. Returns how many entries were called. REQUIRES: the caller holds none of its locks.
  template <class Invoke>
  std::size_t CallAll(Invoke&& invoke) {
    return CallPass(false, invoke);
  }

  // As CallAll, reusing snapshot when the entries did not change since it was taken. The
  // running count is raised without the lock: raising it before reading removed pairs with
  // Remove raising removed before reading running, so either the call sees the removal and
  // does not happen, or Remove waits for it.
  template <class Invoke>
  std::size_t CallAll(Snapshot& snapshot, Invoke&& invoke) {
    if (mSize.load(std::memory_order_acquire) == 0) return 0;
    const std::uint64_t generation = mGeneration.load(std::memory_order_acquire);
    if (snapshot.mGeneration != generation) {
      std::lock_guard<std::mutex> lock(mMutex);
      snapshot.mGeneration = mGeneration.load(std::memory_order_relaxed);
      snapshot.mEntries.assign(mEntries.begin(), mEntries.end());
    }
    std::size_t called = 0;
    const unsigned slot = CallbackCountSlot();
    for (const std::shared_ptr<Entry>& entry : snapshot.mEntries) {
      entry->Count(slot).fetch_add(1);
      if (entry->removed.load()) {
        Release(entry.get(), slot);
        continue;
      }
      ++called;
      Running guard(this, entry.get(), slot);
      if (!invoke(entry->fn)) break;
    }
    return called;
  }

  // As CallAll, and marks the list so that later Add calls report afterSeal.
  template <class Invoke>
  std::size_t SealAndCallAll(Invoke&& invoke) {
    return CallPass(true, invoke);
  }

  // Calls the one entry id if it is still registered; false when it is not.
  template <class Invoke>
  bool CallOne(const qorcore::utility::Guid& id, Invoke&& invoke) {
    const unsigned slot = CallbackCountSlot();
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      auto it = std::find_if(mEntries.begin(), mEntries.end(), [&](const auto& e) { return e->id == id; });
      if (it == mEntries.end()) return false;
      entry = *it;
      entry->Count(slot).fetch_add(1);
    }
    Running guard(this, entry.get(), slot);
    invoke(entry->fn);
    return true;
  }

 private:
  struct Entry {
    qorcore::utility::Guid id;
    std::uint64_t seq = 0;
    Fn fn;
    std::atomic<int> running{0};       // calls in progress on any thread (without slots)
    std::atomic<bool> removed{false};  // raised under mMutex
    struct alignas(64) Slot {
      std::atomic<int> running{0};
    };
    std::unique_ptr<Slot[]> slots;  // a manyThreads list's: the calls in progress, per slot

    std::atomic<int>& Count(unsigned slot) { return slots ? slots[slot].running : running; }
    int RunningCount() const {
      if (!slots) return running.load();
      int total = 0;
      for (unsigned i = 0; i < kCallbackCountSlots; ++i) total += slots[i].running.load();
      return total;
    }
  };

  // One call of an entry whose running count the caller raised under mMutex: records it as
  // running on this thread, and ends it also when the call throws.
  struct Running {
    Running(CallbackList* l, Entry* e, unsigned s)
        : list(l), entry(e), slot(s), here(CallbackEntriesRunningHere()) {
      here.push_back(e);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() {
      here.pop_back();
      list->Release(entry, slot);
    }
    CallbackList* list;
    Entry* entry;
    unsigned slot;
    std::vector<const void*>& here;
  };

  // Ends one call of entry (or a raise that did not lead to a call).
  void Release(Entry* entry, unsigned slot) {
    entry->Count(slot).fetch_sub(1);
    if (entry->removed.load()) {
      std::lock_guard<std::mutex> lock(mMutex);
      mCv.notify_all();
    }
  }

  template <class Invoke>
  std::size_t CallPass(bool seal, Invoke& invoke) {
    // The common case of a message pass over an empty list takes no lock.
    if (!seal && mSize.load(std::memory_order_acquire) == 0) return 0;
    std::size_t called = 0;
    const unsigned slot = CallbackCountSlot();
    std::shared_ptr<Entry> entry;
    std::unique_lock<std::mutex> lock(mMutex);
    const std::uint64_t limit = mNextSeq;
    if (seal) mSealed = true;
    std::uint64_t last = 0;
    for (;;) {
      // Entries stay in ascending seq order: they are appended and only ever erased.
      auto it = std::upper_bound(mEntries.begin(), mEntries.end(), last,
                                 [](std::uint64_t s, const auto& e) { return s < e->seq; });
      if (it == mEntries.end() || (*it)->seq >= limit) break;
      entry = *it;
      last = entry->seq;
      // Entries appear only at the end with a seq at or above limit: when none eligible follows
      // this one now, none will.
      const auto following = std::next(it);
      const bool lastEligible = following == mEntries.end() || (*following)->seq >= limit;
      entry->Count(slot).fetch_add(1);
      lock.unlock();
      ++called;
      bool more = false;
      {
        Running guard(this, entry.get(), slot);
        more = invoke(entry->fn);
      }
      if (!more || lastEligible) return called;
      lock.lock();
    }
    return called;
  }

  const bool mManyThreads;
  mutable std::mutex mMutex;
  std::condition_variable mCv;                  // signalled when a removed entry stops running
  std::vector<std::shared_ptr<Entry>> mEntries;  // guarded by mMutex; ascending seq
  std::uint64_t mNextSeq = 1;                   // guarded by mMutex
  bool mSealed = false;                         // guarded by mMutex
  std::atomic<std::size_t> mSize{0};            // mEntries.size(), written under mMutex
  std::atomic<std::uint64_t> mGeneration{1};    // raised under mMutex by every Add and Remove
};

}  // namespace qortransport::internal
