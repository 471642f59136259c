// Allocation service behind STLAllocator, and the shared message block handed to transports.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "qorcore/Export.h"

namespace qorcore::allocator {

// Process-wide allocator for small, short-lived blocks (JSON trees, strings).
// Thread-safe. Recycle must be given the size that Allocate was asked for.
class QORCORE_EXPORT MemoryRecycler {
 public:
  static void* Allocate(std::size_t size);
  static void Recycle(void* block, std::size_t size);
};

// One message buffer: either bytes it owns (Create(n)) or bytes of an external owner that it
// keeps alive (Create(0) + AttachToExternalBuffer). Immutable once handed to a transport.
class QORCORE_EXPORT RecycledMemory {
 public:
  static std::shared_ptr<RecycledMemory> Create(std::size_t size);
  ~RecycledMemory();
  RecycledMemory(const RecycledMemory&) = delete;
  RecycledMemory& operator=(const RecycledMemory&) = delete;

  // Presents data[0, size) without copying; owner keeps the bytes valid for this block's life.
  void AttachToExternalBuffer(std::shared_ptr<const void> owner, const void* data, std::size_t size);
  const std::uint8_t* Data() const { return mData; }
  std::uint8_t* MutableData() { return mOwned ? mOwned.get() : nullptr; }  // null when attached
  std::size_t Size() const { return mSize; }

 protected:
  RecycledMemory() = default;  // through Create only; protected so Create can use one allocation

 private:
  std::unique_ptr<std::uint8_t[]> mOwned;   // bytes of Create(n), n > 0
  std::shared_ptr<const void> mOwner;       // external owner after AttachToExternalBuffer
  const std::uint8_t* mData = nullptr;
  std::size_t mSize = 0;
};

}  // namespace qorcore::allocator
