// Recycling allocator: per-thread free lists of small blocks in 16-byte size classes.
//
// Every recyclable block is malloc'd at its class size, so a block is interchangeable with any
// other of its class and may be recycled on any thread: a block freed on another thread simply
// joins that thread's list. A thread keeps at most kCacheBytesPerThread in its lists (beyond
// that, freed blocks go back to the system), and returns them all when it ends. Larger blocks
// go straight to malloc/free.
// Large blocks (kLargeMinBytes and up) are kept too, at most kLargeSlots of them per thread and
// kLargeKeptBytes together: freeing a large block lets malloc hand its pages back to the system,
// and the next large message of the thread pays a page fault for each page it touches again
// (the text of a 1 MiB string faulted in on every message it carried).
// Sanitizer builds always pass through, so the sanitizer sees every allocation and free.
// QORCORE_MEMORY_RECYCLER=off (read once) makes the recycler a pass-through at run time, which
// lets the benchmarks compare both under the same load.
#include "qorcore/allocator/MemoryRecycler.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QORCORE_RECYCLER_PASS_THROUGH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QORCORE_RECYCLER_PASS_THROUGH 1
#endif
#endif

namespace qorcore::allocator {
namespace {

void* SystemAllocate(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

#if !defined(QORCORE_RECYCLER_PASS_THROUGH)

constexpr std::size_t kGranule = 16;
constexpr std::size_t kMaxRecycledSize = 512;
constexpr std::size_t kClasses = kMaxRecycledSize / kGranule;
// Bounds what one thread keeps in all its lists; beyond it, freed blocks go to the system.
constexpr std::size_t kCacheBytesPerThread = 1u << 20;

// The one rounding rule of both directions: a block is always malloc'd at ClassSize of its
// index, which is what lets any block of a class serve any request of that class.
constexpr std::size_t ClassIndex(std::size_t size) { return size ? (size - 1) / kGranule : 0; }
constexpr std::size_t ClassSize(std::size_t index) { return (index + 1) * kGranule; }

constexpr std::size_t kLargeMinBytes = 64u << 10;
constexpr std::size_t kLargeKeptBytes = 4u << 20;
constexpr std::size_t kLargeSlots = 2;  // a message's text and its answer's, in flight together
static_assert(kLargeMinBytes > kMaxRecycledSize, "a large block is never one of the size classes");

struct FreeBlock {
  FreeBlock* next;
};

struct LargeBlock {
  void* block = nullptr;
  std::size_t size = 0;  // what malloc gave, which may exceed what was asked for
};

struct ThreadCache {
  FreeBlock* head[kClasses] = {};
  std::size_t cachedBytes = 0;
  LargeBlock large[kLargeSlots];

  ~ThreadCache() {
    for (FreeBlock*& list : head) {
      while (list) {
        FreeBlock* next = list->next;
        std::free(list);
        list = next;
      }
    }
    for (LargeBlock& kept : large) std::free(kept.block);
  }

  // The smallest kept block of at least size bytes that size would not leave mostly unused
  // (so the larger one stays for a larger request), or null.
  void* TakeLarge(std::size_t size) {
    LargeBlock* best = nullptr;
    for (LargeBlock& kept : large) {
      if (kept.block && kept.size >= size && kept.size / 2 <= size && (!best || kept.size < best->size)) best = &kept;
    }
    if (!best) return nullptr;
    void* block = best->block;
    *best = LargeBlock();
    return block;
  }

  // Keeps block in an empty slot, else in place of a smaller one, within kLargeKeptBytes; what
  // is not kept goes back to the system.
  void KeepLarge(void* block) {
#if defined(__GLIBC__)
    const std::size_t size = malloc_usable_size(block);
#else
    const std::size_t size = 0;  // no way to learn the true size: nothing is kept
#endif
    LargeBlock* slot = nullptr;
    std::size_t keptBytes = 0;
    for (LargeBlock& kept : large) {
      keptBytes += kept.size;
      if (!kept.block) {
        if (!slot || slot->block) slot = &kept;
      } else if (kept.size < size && (!slot || (slot->block && kept.size < slot->size))) {
        slot = &kept;
      }
    }
    if (size < kLargeMinBytes || !slot || keptBytes - slot->size + size > kLargeKeptBytes) {
      std::free(block);
      return;
    }
    std::free(slot->block);
    *slot = LargeBlock{block, size};
  }
};

enum CacheState : unsigned char { CacheState_kNone, CacheState_kLive, CacheState_kGone };

// Trivial thread-locals, so the fast path has no initialisation guard; initial-exec keeps it
// free of __tls_get_addr calls (two words of static TLS).
#define QORCORE_FAST_TLS __attribute__((tls_model("initial-exec")))
thread_local ThreadCache* tCache QORCORE_FAST_TLS = nullptr;
thread_local CacheState tState QORCORE_FAST_TLS = CacheState_kNone;

// The owner frees the lists when the thread ends; blocks recycled after that (destructors of
// other thread-locals) go to the system.
struct CacheOwner {
  ThreadCache cache;
  CacheOwner() {
    tCache = &cache;
    tState = CacheState_kLive;
  }
  ~CacheOwner() {
    tCache = nullptr;
    tState = CacheState_kGone;
  }
};

ThreadCache* AttachCache() {
  if (tState == CacheState_kGone) return nullptr;
  thread_local CacheOwner owner;
  return tCache;
}

bool ReadEnabled() {
  const char* setting = std::getenv("QORCORE_MEMORY_RECYCLER");
  return !(setting && std::strcmp(setting, "off") == 0);
}

// False until static initialisation has run, which is harmless: a small block is always
// malloc'd at its class size, so whether it was cached never matters to its next user.
const bool gEnabled = ReadEnabled();

#endif  // !QORCORE_RECYCLER_PASS_THROUGH

}  // namespace

#if defined(QORCORE_RECYCLER_PASS_THROUGH)

void* MemoryRecycler::Allocate(std::size_t size) { return SystemAllocate(size); }

void MemoryRecycler::Recycle(void* block, std::size_t) { std::free(block); }

#else

void* MemoryRecycler::Allocate(std::size_t size) {
  if (size > kMaxRecycledSize) {
    if (size >= kLargeMinBytes && gEnabled) {
      ThreadCache* cache = tCache ? tCache : AttachCache();
      if (cache) {
        if (void* block = cache->TakeLarge(size)) return block;
      }
    }
    return SystemAllocate(size);
  }
  const std::size_t index = ClassIndex(size);
  if (gEnabled) {
    ThreadCache* cache = tCache ? tCache : AttachCache();
    if (cache) {
      if (FreeBlock* block = cache->head[index]) {
        cache->head[index] = block->next;
        cache->cachedBytes -= ClassSize(index);
        return block;
      }
    }
  }
  return SystemAllocate(ClassSize(index));
}

void MemoryRecycler::Recycle(void* block, std::size_t size) {
  if (!block) return;
  if (size >= kLargeMinBytes && gEnabled) {
    ThreadCache* cache = tCache ? tCache : AttachCache();
    if (cache) {
      cache->KeepLarge(block);
    } else {
      std::free(block);
    }
    return;
  }
  if (size > kMaxRecycledSize || !gEnabled) {
    std::free(block);
    return;
  }
  const std::size_t index = ClassIndex(size);
  const std::size_t classSize = ClassSize(index);
  ThreadCache* cache = tCache ? tCache : AttachCache();
  if (!cache || cache->cachedBytes + classSize > kCacheBytesPerThread) {
    std::free(block);
    return;
  }
  auto* freed = static_cast<FreeBlock*>(block);
  freed->next = cache->head[index];
  cache->head[index] = freed;
  cache->cachedBytes += classSize;
}

#endif

}  // namespace qorcore::allocator
