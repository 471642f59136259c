// Standard-library allocator over MemoryRecycler; stateless, so every instance compares equal.
#pragma once
#include <cstddef>
#include <new>

#include "qorcore/Export.h"
#include "qorcore/allocator/MemoryRecycler.h"

namespace qorcore {

// Default visibility, so that the type_info of every container over it (the JSON tree's array,
// object and string types) is one object in the process rather than one per shared library:
// type tests across libraries then compare addresses instead of mangled names.
template <class T>
class QORCORE_EXPORT STLAllocator {
 public:
  using value_type = T;
  STLAllocator() noexcept = default;
  template <class U>
  STLAllocator(const STLAllocator<U>&) noexcept {}  // NOLINT: implicit by the allocator rules

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocator::MemoryRecycler::Allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { allocator::MemoryRecycler::Recycle(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const STLAllocator<U>&) const noexcept { return true; }
};

}  // namespace qorcore
