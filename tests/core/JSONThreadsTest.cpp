// Trees and strings cross threads (a handler keeps a reply and answers later from another
// thread), so blocks of the recycling allocator are freed on threads other than their own.
#include "qorcore/serialization/JSON.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "qorcore/allocator/MemoryRecycler.h"

namespace {

using namespace qorcore::serialization;
using qorcore::allocator::MemoryRecycler;

TEST(JSONThreadsTest, EveryBlockSizeHoldsItsBytesAndIsReused) {
  std::vector<std::pair<unsigned char*, std::size_t>> blocks;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t size = 0; size <= 1100; ++size) {
      auto* p = static_cast<unsigned char*>(MemoryRecycler::Allocate(size));
      ASSERT_NE(nullptr, p);
      std::memset(p, static_cast<int>(size & 0xFF), size);
      blocks.emplace_back(p, size);
    }
    for (const auto& [p, size] : blocks) {
      for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(static_cast<unsigned char>(size & 0xFF), p[i]) << size;
      MemoryRecycler::Recycle(p, size);
    }
    blocks.clear();
  }
  MemoryRecycler::Recycle(nullptr, 16);  // no-op
}

// Large blocks are kept for the thread's next large allocation: a kept block serves only a
// request it is large enough for, and blocks recycled on another thread serve that thread.
TEST(JSONThreadsTest, LargeBlocksKeptForReuseHoldTheirBytes) {
  const std::vector<std::size_t> sizes = {
      5u << 20, 64u << 10, (1u << 20) + 40, 1u << 20, (1u << 20) + 4096, 3u << 20, 600u << 10, 2u << 20, 70u << 10};
  const auto fillAll = [&](int round) {
    std::vector<unsigned char*> blocks;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto* p = static_cast<unsigned char*>(MemoryRecycler::Allocate(sizes[i]));
#if defined(__GLIBC__)
      EXPECT_GE(malloc_usable_size(p), sizes[i]);
#endif
      std::memset(p, static_cast<int>(round + i), sizes[i]);
      blocks.push_back(p);
    }
    return blocks;
  };
  const auto checkAndRecycle = [&](const std::vector<unsigned char*>& blocks, int round) {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const auto value = static_cast<unsigned char>(round + i);
      ASSERT_EQ(value, blocks[i][0]);
      ASSERT_EQ(value, blocks[i][sizes[i] - 1]);
      MemoryRecycler::Recycle(blocks[i], sizes[i]);
    }
  };
  for (int round = 0; round < 4; ++round) {
    const std::vector<unsigned char*> mine = fillAll(round);
    std::vector<unsigned char*> theirs;
    std::thread([&] { theirs = fillAll(round + 1); }).join();
    checkAndRecycle(theirs, round + 1);  // made there, kept here
    checkAndRecycle(mine, round);
  }
}

TEST(JSONThreadsTest, TreesBuiltOnOneThreadAreFreedOnAnother) {
  const char* text = R"({"id":7,"method":"A method name longer than sixteen","params":[1,2.5,"x",[{"k":null}]]})";
  const JSONValue expected = JSONParse(text);
  constexpr int kProducers = 4;
  constexpr int kTrees = 2000;
  std::mutex mutex;
  std::vector<JSONValue> handed;
  std::vector<std::thread> threads;
  for (int t = 0; t < kProducers; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTrees; ++i) {
        JSONValue tree = JSONParse(text);
        std::lock_guard<std::mutex> lock(mutex);
        handed.push_back(std::move(tree));
      }
    });
  }
  // This thread checks and frees what the producers made, while they go on allocating.
  std::size_t checked = 0;
  while (checked < static_cast<std::size_t>(kProducers * kTrees)) {
    std::vector<JSONValue> batch;
    {
      std::lock_guard<std::mutex> lock(mutex);
      batch.swap(handed);
    }
    for (const JSONValue& tree : batch) ASSERT_TRUE(JSONEqual(expected, tree));
    checked += batch.size();
    if (batch.empty()) std::this_thread::yield();
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(static_cast<std::size_t>(kProducers * kTrees), checked);
}

}  // namespace
