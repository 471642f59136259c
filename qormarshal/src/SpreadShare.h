// Shared ownership of an object that every I/O thread takes a share of for each message (the
// server a callback reaches, a handler a dispatch runs). Taking and dropping a std::shared_ptr
// writes its control block, so threads doing that per message for one object take the same cache
// line from each other in turn, and their throughput stops growing after two or three threads.
// Here the owner keeps one holder per thread slot, each holding the object and on a cache line
// of its own; a thread locks a weak reference to the object that shares its slot's holder's
// counts, which touches only that holder's line. The object goes when the owner has let go of
// every holder and the last share taken through any of them is gone, as with one shared_ptr.
#pragma once
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "qorcore/threads/Threads.h"

namespace qormarshal::detail {

inline constexpr unsigned kSpreadSlots = 16;

// The calling thread's slot, fixed for its life; threads take them in turn.
inline unsigned SpreadSlot() { return qorcore::threads::GetCurrentThreadSlot() % kSpreadSlots; }

// What the owner keeps for one slot. Only its address matters to a share.
std::shared_ptr<void> MakeSpreadHolder(std::shared_ptr<const void> object);

// A weak reference to object that shares holder's counts: locking it takes a share of holder.
template <class T>
std::weak_ptr<T> WeakThrough(const std::shared_ptr<void>& holder, T* object) {
  return std::shared_ptr<T>(holder, object);
}

// A weak reference to the object through the holder of every slot, for a callback to keep: Weak
// is the calling thread's slot's.
template <class T>
class SpreadWeak {
 public:
  SpreadWeak() = default;
  // Makes the holders, into holders, which the owner keeps (and lets go of to release the object).
  SpreadWeak(const std::shared_ptr<T>& object, std::vector<std::shared_ptr<void>>& holders) {
    holders.clear();
    for (unsigned i = 0; i < kSpreadSlots; ++i) {
      holders.push_back(MakeSpreadHolder(object));
      mWeak[i] = WeakThrough(holders.back(), object.get());
    }
  }
  const std::weak_ptr<T>& Weak() const { return mWeak[SpreadSlot()]; }

 private:
  std::array<std::weak_ptr<T>, kSpreadSlots> mWeak;
};

}  // namespace qormarshal::detail
