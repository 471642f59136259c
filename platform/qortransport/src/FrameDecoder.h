// Turns a stream's bytes into messages framed as a 4-byte big-endian length and the bytes.
//
// Headers and small frames go through a fixed buffer of kChunk bytes, each message copied out
// once into a vector of exactly its size plus padding. A frame too large for the buffer is read
// into segments that grow as its bytes arrive (each the size of what has arrived so far, at least
// kChunk), so a header alone commits no more than one chunk: a peer that announces a large frame
// pays for the memory it gets with the bytes it sends. No byte is zeroed. The whole message is
// copied once into its vector when its last byte arrives; or, when the thread still keeps the
// vector of an earlier large message that fits, the frame is read straight into that vector, in
// the same steps and charged to the budget the same way as the segments would be.
//
// Segment memory is taken from a PartialBudget shared by every session of a transport: the sum of
// the partial messages of all peers stays bounded whatever each of them announces.
//
// Not thread-safe: one decoder belongs to one session's strand.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "qorcore/Types.h"

namespace qortransport::internal {

class PartialBudget {
 public:
  explicit PartialBudget(std::size_t limit) : mLimit(limit) {}
  // False, and nothing taken, when the bytes would take the total above the limit.
  bool TryTake(std::size_t bytes);
  void Give(std::size_t bytes) { mUsed.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t Used() const { return mUsed.load(std::memory_order_relaxed); }
  std::size_t Limit() const { return mLimit; }

 private:
  const std::size_t mLimit;
  std::atomic<std::size_t> mUsed{0};
};

class FrameDecoder {
 public:
  static constexpr std::size_t kHeaderSize = 4;
  static constexpr std::size_t kChunk = 64 * 1024;  // the fixed buffer and the smallest segment
  static constexpr std::size_t kReuseBytes = 4096;  // the largest buffer Next fills again

  enum Status {
    Status_kMessage,     // Next filled its argument
    Status_kNeedMore,    // read more into ReadSpace
    Status_kTooLarge,    // a header announced more than the limit: the stream is unusable
    Status_kOverBudget,  // the frame under way cannot grow within the budget: the same
  };

  // padding: spare capacity each message gets after its bytes (the parser's padding).
  // budget: may be null (unbounded).
  FrameDecoder(std::size_t maxMessageBytes, std::shared_ptr<PartialBudget> budget, std::size_t padding);
  ~FrameDecoder();
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // Where the next read puts its bytes; never empty once Next has returned Status_kNeedMore.
  std::span<std::uint8_t> ReadSpace();
  // n bytes were written at the start of the last ReadSpace.
  void Commit(std::size_t n);
  // The next whole message, or why there is none. Repeat until it returns no message. A small
  // message goes into message's own buffer when nobody else holds it and it has the room (and
  // is no larger than kReuseBytes), else into a new one.
  Status Next(qorcore::ByteBuffer& message);

  // Some bytes of a frame have arrived, not all of it.
  bool MidFrame() const { return mLarge || mEnd > mBegin; }
  // Whole frames decoded so far: while MidFrame, an unchanged number means the same frame.
  std::uint64_t FrameNumber() const { return mFramesDone; }
  // What the header of the frame under way announced when it did not fit the buffer, or of the
  // frame refused as too large; else 0.
  std::size_t Announced() const { return mLength; }
  std::size_t Arrived() const;                       // bytes of the frame under way, header included
  std::size_t SegmentBytes() const { return mSegmentBytes; }  // memory held for the frame under way
  // Drops everything buffered and the frame under way (a closing session reads only to see the
  // peer's end).
  void Reset();

 private:
  void ReleaseSegments();
  bool Grow();  // the next segment of the large frame under way; false: over budget
  qorcore::ByteBuffer Assemble();

  const std::size_t mMaxMessageBytes;
  const std::shared_ptr<PartialBudget> mBudget;
  const std::size_t mPadding;

  std::unique_ptr<std::uint8_t[]> mBuf;  // kChunk bytes
  std::size_t mBegin = 0;
  std::size_t mEnd = 0;

  // The large frame under way: its body in segments, the last one being filled.
  struct Segment {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size;
  };
  bool mLarge = false;
  std::size_t mLength = 0;  // its body's length
  std::size_t mFilled = 0;  // body bytes arrived
  std::size_t mLastFilled = 0;  // of the last segment
  std::vector<Segment> mSegments;  // without data when read into mDirect
  qorcore::ByteBuffer mDirect;     // the message's own vector, when the thread kept one that fits
  std::size_t mSegmentBytes = 0;
  std::uint64_t mFramesDone = 0;
};

}  // namespace qortransport::internal
