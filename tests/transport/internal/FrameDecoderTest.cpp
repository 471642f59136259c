// The frame decoder fed in pieces of every size: what comes out is what went in, and the memory
// it holds for a frame under way follows the bytes that arrived, not what a header announced.
#include "FrameDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace qortransport::internal {
namespace {

constexpr std::size_t kPadding = 64;
constexpr std::size_t kChunk = FrameDecoder::kChunk;

std::string Header(std::size_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string Body(std::size_t n, std::size_t seed) {
  std::string body(n, '\0');
  for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
  return body;
}

// Feeds bytes as a socket would (into ReadSpace, at most what it offers), checking after every
// piece that no segment was larger than what had arrived before it plus one chunk, and that the
// memory held stays within twice what has arrived plus one chunk.
class Feeder {
 public:
  explicit Feeder(FrameDecoder& decoder) : mDecoder(decoder) {}
  // Returns the last status; messages go to Messages().
  FrameDecoder::Status Feed(const std::string& bytes, std::size_t maxPiece, std::mt19937& rng) {
    std::size_t at = 0;
    FrameDecoder::Status status = FrameDecoder::Status_kNeedMore;
    while (at < bytes.size()) {
      const std::span<std::uint8_t> space = mDecoder.ReadSpace();
      EXPECT_FALSE(space.empty());
      if (space.empty()) return status;
      std::uniform_int_distribution<std::size_t> piece(1, maxPiece);
      const std::size_t n = std::min({piece(rng), space.size(), bytes.size() - at});
      std::memcpy(space.data(), bytes.data() + at, n);
      mDecoder.Commit(n);
      at += n;
      if ((status = Drain()) != FrameDecoder::Status_kNeedMore) return status;
    }
    return status;
  }
  FrameDecoder::Status Drain() {
    for (;;) {
      const std::size_t arrivedBefore = mDecoder.Arrived();
      const std::size_t heldBefore = mDecoder.SegmentBytes();
      qorcore::ByteBuffer message;
      const FrameDecoder::Status status = mDecoder.Next(message);
      if (mDecoder.SegmentBytes() > heldBefore) {
        EXPECT_LE(mDecoder.SegmentBytes() - heldBefore, arrivedBefore + kChunk);
      }
      EXPECT_LE(mDecoder.SegmentBytes(), 2 * mDecoder.Arrived() + kChunk);
      if (status != FrameDecoder::Status_kMessage) return status;
      EXPECT_GE(message->capacity(), message->size() + kPadding);
      mMessages.emplace_back(message->begin(), message->end());
    }
  }
  std::vector<std::string>& Messages() { return mMessages; }

 private:
  FrameDecoder& mDecoder;
  std::vector<std::string> mMessages;
};

TEST(FrameDecoderTest, FramesOfEverySizeSurviveAnyCutting) {
  // Around the buffer's edge (header plus body reaching 64 KiB), segments' edges, and far above.
  const std::size_t sizes[] = {0,         1,         100,    kChunk - 5, kChunk - 4, kChunk - 3,   kChunk,
                               kChunk + 1, 2 * kChunk, 70000, 0,          1u << 20,   (5u << 20) + 3, 3};
  std::string stream;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    expected.push_back(Body(sizes[i], i));
    stream += Header(sizes[i]) + expected.back();
  }
  for (const std::size_t maxPiece : {std::size_t{1} << 20, std::size_t{70000}, std::size_t{4096}, std::size_t{7}}) {
    SCOPED_TRACE("pieces up to " + std::to_string(maxPiece));
    std::mt19937 rng(static_cast<unsigned>(maxPiece));
    auto budget = std::make_shared<PartialBudget>(std::size_t{64} << 20);
    {
      FrameDecoder decoder(std::size_t{64} << 20, budget, kPadding);
      Feeder feeder(decoder);
      // A byte at a time would take long over megabytes: the small cuts cover the first frames.
      const std::string part = maxPiece < 100 ? stream.substr(0, 4 * kChunk) : stream;
      ASSERT_EQ(FrameDecoder::Status_kNeedMore, feeder.Feed(part, maxPiece, rng));
      const auto& got = feeder.Messages();
      ASSERT_LE(got.size(), expected.size());
      if (maxPiece >= 100) {
        ASSERT_EQ(expected.size(), got.size());
      }
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << "message " << i;
      EXPECT_EQ(maxPiece >= 100 ? 0u : decoder.SegmentBytes(), budget->Used());
    }
    EXPECT_EQ(0u, budget->Used());
  }
}

// Large frames of similar sizes in a row: each is read into the vector of an earlier one that
// its holders let go, never into one still held, with the same budget steps as segments.
TEST(FrameDecoderTest, LargeFramesReuseOnlyVectorsNobodyHolds) {
  const std::size_t sizes[] = {1u << 20, (1u << 20) - 1000, (1u << 20) + 10, 600u << 10, 1u << 20, 200000, 1u << 20};
  auto budget = std::make_shared<PartialBudget>(std::size_t{64} << 20);
  FrameDecoder decoder(std::size_t{64} << 20, budget, kPadding);
  std::mt19937 rng(4);
  std::vector<std::pair<qorcore::ByteBuffer, std::string>> held;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(i);
    const std::string body = Body(sizes[i], i);
    const std::string frame = Header(sizes[i]) + body;
    qorcore::ByteBuffer message;
    FrameDecoder::Status status = FrameDecoder::Status_kNeedMore;
    for (std::size_t at = 0; at < frame.size() && status == FrameDecoder::Status_kNeedMore;) {
      const std::span<std::uint8_t> space = decoder.ReadSpace();
      ASSERT_FALSE(space.empty());
      const std::size_t n = std::min({space.size(), frame.size() - at, std::size_t{1} + rng() % 300000});
      std::memcpy(space.data(), frame.data() + at, n);
      decoder.Commit(n);
      at += n;
      const std::size_t arrived = decoder.Arrived();
      status = decoder.Next(message);
      if (status == FrameDecoder::Status_kNeedMore) {
        EXPECT_EQ(decoder.SegmentBytes(), budget->Used());
        EXPECT_LE(decoder.SegmentBytes(), 2 * arrived + kChunk);
      }
    }
    ASSERT_EQ(FrameDecoder::Status_kMessage, status);
    EXPECT_EQ(0u, budget->Used());
    ASSERT_EQ(body.size(), message->size());
    EXPECT_GE(message->capacity(), message->size() + kPadding);
    EXPECT_EQ(0, std::memcmp(body.data(), message->data(), body.size()));
    if (i % 2 == 0) held.emplace_back(std::move(message), body);  // the odd ones are let go
  }
  for (const auto& [message, body] : held) {
    ASSERT_EQ(body.size(), message->size());
    EXPECT_EQ(0, std::memcmp(body.data(), message->data(), body.size()));
  }
}

TEST(FrameDecoderTest, AHeaderAloneCommitsOneChunkAndGrowthFollowsArrival) {
  auto budget = std::make_shared<PartialBudget>(std::size_t{1} << 30);
  FrameDecoder decoder(std::size_t{64} << 20, budget, kPadding);
  Feeder feeder(decoder);
  std::mt19937 rng(1);
  ASSERT_EQ(FrameDecoder::Status_kNeedMore, feeder.Feed(Header(std::size_t{64} << 20) + Body(60, 0), 64, rng));
  EXPECT_TRUE(decoder.MidFrame());
  EXPECT_EQ(std::size_t{64} << 20, decoder.Announced());
  EXPECT_LE(decoder.SegmentBytes(), kChunk);
  EXPECT_EQ(decoder.SegmentBytes(), budget->Used());
  ASSERT_EQ(FrameDecoder::Status_kNeedMore, feeder.Feed(Body(1u << 20, 1), 1u << 20, rng));
  EXPECT_LE(decoder.SegmentBytes(), (std::size_t{2} << 20) + kChunk);
  decoder.Reset();
  EXPECT_EQ(0u, budget->Used());
  EXPECT_FALSE(decoder.MidFrame());
}

TEST(FrameDecoderTest, AHeaderAboveTheLimitIsRefusedBeforeAnyMemory) {
  FrameDecoder decoder(1000, nullptr, kPadding);
  Feeder feeder(decoder);
  std::mt19937 rng(2);
  EXPECT_EQ(FrameDecoder::Status_kNeedMore, feeder.Feed(Header(1000) + Body(1000, 0), 1 << 20, rng));
  EXPECT_EQ(1u, feeder.Messages().size());
  EXPECT_EQ(FrameDecoder::Status_kTooLarge, feeder.Feed(Header(1001), 4, rng));
  EXPECT_EQ(1001u, decoder.Announced());
  EXPECT_EQ(0u, decoder.SegmentBytes());
}

TEST(FrameDecoderTest, DecodersSharingABudgetStopAtItAndGiveBack) {
  // 64 KiB for each frame's first segment, then the rest of a 100 KiB body: 100 KiB a frame.
  constexpr std::size_t kBody = 100 * 1024;
  auto budget = std::make_shared<PartialBudget>(192 * 1024);
  std::mt19937 rng(3);
  const std::string frame = Header(kBody) + Body(kBody, 0);
  auto a = std::make_unique<FrameDecoder>(kBody, budget, kPadding);
  auto b = std::make_unique<FrameDecoder>(kBody, budget, kPadding);
  Feeder feedA(*a), feedB(*b);
  ASSERT_EQ(FrameDecoder::Status_kNeedMore, feedA.Feed(frame.substr(0, frame.size() - 1), 1 << 20, rng));
  EXPECT_EQ(kBody, budget->Used());
  // The second frame fits its first segment, not its second.
  ASSERT_EQ(FrameDecoder::Status_kOverBudget, feedB.Feed(frame, 1 << 20, rng));
  EXPECT_EQ(kBody + kChunk, budget->Used());
  // The first completes, and its memory goes back.
  ASSERT_EQ(FrameDecoder::Status_kNeedMore, feedA.Feed(frame.substr(frame.size() - 1), 1, rng));
  ASSERT_EQ(1u, feedA.Messages().size());
  EXPECT_TRUE(feedA.Messages()[0] == frame.substr(4));
  EXPECT_EQ(kChunk, budget->Used());
  b.reset();
  EXPECT_EQ(0u, budget->Used());
}

}  // namespace
}  // namespace qortransport::internal
