// Registrations of one kind of callback on a session or a server.
//
// Calls run outside the list's lock. Each entry records the threads that are running it, so
// Remove can wait until no other thread runs it while a callback removing itself (or removing
// another entry from inside a callback on the same thread) does not wait on itself.
// A call pass only sees entries registered before it began, and an entry removed during a pass
// is not called after Remove returned.
#pragma once
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qorcore/utility/Guid.h"

namespace qortransport::internal {

template <class Fn>
class CallbackList {
 public:
  // afterSeal (optional) tells whether Seal ran before this registration, i.e. the event the
  // list stands for has passed and the caller must arrange the late call itself.
  qorcore::utility::Guid Add(const Fn& fn, bool* afterSeal = nullptr) {
    auto entry = std::make_shared<Entry>();
    entry->id = qorcore::utility::Guid::Create();
    entry->fn = fn;
    std::lock_guard<std::mutex> lock(mMutex);
    entry->seq = mNextSeq++;
    mEntries.push_back(entry);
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
    entry->removed = true;
    const auto self = std::this_thread::get_id();
    mCv.wait(lock, [&] {
      return std::all_of(entry->running.begin(), entry->running.end(), [&](auto t) { return t == self; });
    });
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

  // As CallAll, and marks the list so that later Add calls report afterSeal.
  template <class Invoke>
  std::size_t SealAndCallAll(Invoke&& invoke) {
    return CallPass(true, invoke);
  }

  // Calls the one entry id if it is still registered; false when it is not.
  template <class Invoke>
  bool CallOne(const qorcore::utility::Guid& id, Invoke&& invoke) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      auto it = std::find_if(mEntries.begin(), mEntries.end(), [&](const auto& e) { return e->id == id; });
      if (it == mEntries.end()) return false;
      entry = *it;
      entry->running.push_back(std::this_thread::get_id());
    }
    Running guard{this, entry.get()};
    invoke(entry->fn);
    return true;
  }

 private:
  struct Entry {
    qorcore::utility::Guid id;
    std::uint64_t seq = 0;
    Fn fn;
    std::vector<std::thread::id> running;  // guarded by mMutex
    bool removed = false;                  // guarded by mMutex
  };

  // Takes this thread off an entry's running list, also when the call throws. With a lock
  // given, takes that lock and leaves it held for the caller's next step.
  struct Running {
    CallbackList* list;
    Entry* entry;
    std::unique_lock<std::mutex>* keep = nullptr;
    ~Running() {
      std::unique_lock<std::mutex> own(list->mMutex, std::defer_lock);
      std::unique_lock<std::mutex>& lock = keep ? *keep : own;
      lock.lock();
      auto& r = entry->running;
      r.erase(std::find(r.begin(), r.end(), std::this_thread::get_id()));
      if (entry->removed) list->mCv.notify_all();
    }
  };

  template <class Invoke>
  std::size_t CallPass(bool seal, Invoke& invoke) {
    // The common case of a message pass over an empty list takes no lock.
    if (!seal && mSize.load(std::memory_order_acquire) == 0) return 0;
    const auto self = std::this_thread::get_id();
    std::size_t called = 0;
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
      entry->running.push_back(self);
      lock.unlock();
      ++called;
      bool more = false;
      {
        Running guard{this, entry.get(), &lock};  // relocks, and leaves the lock held
        more = invoke(entry->fn);
      }
      if (!more) break;
    }
    return called;
  }

  mutable std::mutex mMutex;
  std::condition_variable mCv;                  // signalled when a removed entry stops running
  std::vector<std::shared_ptr<Entry>> mEntries;  // guarded by mMutex; ascending seq
  std::uint64_t mNextSeq = 1;                   // guarded by mMutex
  bool mSealed = false;                         // guarded by mMutex
  std::atomic<std::size_t> mSize{0};            // mEntries.size(), written under mMutex
};

}  // namespace qortransport::internal
