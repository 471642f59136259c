#include "qorcore/allocator/MemoryRecycler.h"
#include "qorcore/debug/Assert.h"

namespace qorcore::allocator {

namespace {
// Lets make_shared reach the protected constructor: block and control block in one allocation,
// one fewer per message sent.
struct Constructible : RecycledMemory {};
}  // namespace

std::shared_ptr<RecycledMemory> RecycledMemory::Create(std::size_t size) {
  std::shared_ptr<RecycledMemory> block = std::make_shared<Constructible>();
  if (size > 0) {
    block->mOwned = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    block->mData = block->mOwned.get();
    block->mSize = size;
  }
  return block;
}

RecycledMemory::~RecycledMemory() = default;

void RecycledMemory::AttachToExternalBuffer(std::shared_ptr<const void> owner, const void* data,
                                            std::size_t size) {
  if (!data && size > 0) {
    ::qorcore::debug::ReportAssert("qorcore/src/RecycledMemory", __LINE__,
                                   "qorcore::allocator::RecycledMemory::AttachToExternalBuffer",
                                   "data != nullptr || size == 0", "no bytes to attach");
    size = 0;
  }
  // Bytes of Create(n) are no longer presented once the block shows an external buffer.
  mOwned.reset();
  mOwner = std::move(owner);
  mData = static_cast<const std::uint8_t*>(data);
  mSize = size;
}

}  // namespace qorcore::allocator
