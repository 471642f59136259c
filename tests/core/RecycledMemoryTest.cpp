/*
 * Checks that a RecycledMemory block either owns its bytes or presents a buffer that belongs to
 * another object, and that oUTF8StringStream collects ordinary ostream output as a UTF8String.
 */
#include "qorcore/allocator/MemoryRecycler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qorcore/utility/oUTF8StringStream.h"

namespace {

using qorcore::allocator::RecycledMemory;

TEST(RecycledMemoryTest, CreateOwnsItsBytes) {
  auto empty = RecycledMemory::Create(0);
  EXPECT_EQ(empty->Size(), 0u);
  EXPECT_EQ(empty->Data(), nullptr);

  auto block = RecycledMemory::Create(16);
  EXPECT_EQ(block->Size(), 16u);
  ASSERT_NE(block->MutableData(), nullptr);
  EXPECT_EQ(block->Data(), block->MutableData());
  std::memset(block->MutableData(), 0xAB, 16);
  EXPECT_EQ(block->Data()[15], 0xAB);
}

TEST(RecycledMemoryTest, AttachedBufferIsPresentedInPlaceAndKeepsItsOwnerAlive) {
  auto text = std::make_shared<const std::string>("{\"id\":1}");
  std::weak_ptr<const std::string> watch = text;
  auto block = RecycledMemory::Create(0);
  // The extra byte takes in the terminating NUL, which is why the last byte read below is 0.
  block->AttachToExternalBuffer(text, text->c_str(), text->size() + 1);
  EXPECT_EQ(block->Data(), reinterpret_cast<const std::uint8_t*>(text->c_str()));
  EXPECT_EQ(block->Size(), text->size() + 1);
  EXPECT_EQ(block->MutableData(), nullptr);

  // From here the block holds the only owner left, so the string must live until block.reset() and
  // no longer.
  text.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(block->Data()[block->Size() - 1], 0);
  block.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(OUTF8StringStreamTest, StrYieldsUTF8String) {
  qorcore::utility::oUTF8StringStream stream;
  std::ostream& plain = stream;  // usable wherever an ostream is
  plain << "id " << 42 << ' ' << 1.5;
  const qorcore::UTF8String text = stream.str();
  EXPECT_EQ(text, qorcore::UTF8String("id 42 1.5"));
}

}  // namespace
