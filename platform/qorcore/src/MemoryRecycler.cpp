#include "qorcore/allocator/MemoryRecycler.h"

#include <cstdlib>
#include <new>

namespace qorcore::allocator {

void* MemoryRecycler::Allocate(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void MemoryRecycler::Recycle(void* block, std::size_t) { std::free(block); }

}  // namespace qorcore::allocator
