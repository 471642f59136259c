#include "FrameDecoder.h"

#include <algorithm>
#include <cstring>

namespace qortransport::internal {
namespace {

// A thread keeps the vector of the last large message it let go (up to kSpareMaxBytes), so
// that its next large frame of a similar size is read straight into it: no segments, no copy
// into a fresh vector, and none of the page faults a fresh allocation of that size costs.
constexpr std::size_t kSpareMaxBytes = 4u << 20;

using Bytes = std::vector<std::uint8_t>;

enum SpareState : unsigned char { SpareState_kNone, SpareState_kLive, SpareState_kGone };
thread_local Bytes* tSpare __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local SpareState tSpareState __attribute__((tls_model("initial-exec"))) = SpareState_kNone;

struct SpareOwner {
  SpareOwner() { tSpareState = SpareState_kLive; }
  ~SpareOwner() {
    delete tSpare;
    tSpare = nullptr;
    tSpareState = SpareState_kGone;
  }
};

// The deleter of the vectors large frames are delivered in.
void KeepSpare(Bytes* bytes) {
  if (tSpareState == SpareState_kGone || bytes->capacity() <= FrameDecoder::kChunk ||
      bytes->capacity() > kSpareMaxBytes || (tSpare && tSpare->capacity() >= bytes->capacity())) {
    delete bytes;
    return;
  }
  if (tSpareState == SpareState_kNone) {
    thread_local SpareOwner owner;
  }
  // Every byte initialised once (only the padding, as a rule), so that a later frame can take
  // any length below the capacity without zero-filling.
  bytes->resize(bytes->capacity());
  delete tSpare;
  tSpare = bytes;
}

qorcore::ByteBuffer Delivered(Bytes* bytes) { return qorcore::ByteBuffer(bytes, &KeepSpare); }

// The kept vector when it holds length bytes plus padding and is not much larger, sized to
// length; else null.
qorcore::ByteBuffer TakeSpare(std::size_t length, std::size_t padding) {
  const std::size_t needed = length + padding;
  if (!tSpare || tSpare->capacity() < needed || tSpare->capacity() / 2 > needed) return nullptr;
  Bytes* bytes = tSpare;
  tSpare = nullptr;
  bytes->resize(length);  // shorter than it was: nothing is written
  return Delivered(bytes);
}

}  // namespace

bool PartialBudget::TryTake(std::size_t bytes) {
  std::size_t used = mUsed.load(std::memory_order_relaxed);
  do {
    if (bytes > mLimit || used > mLimit - bytes) return false;
  } while (!mUsed.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

FrameDecoder::FrameDecoder(std::size_t maxMessageBytes, std::shared_ptr<PartialBudget> budget, std::size_t padding)
    : mMaxMessageBytes(maxMessageBytes),
      mBudget(std::move(budget)),
      mPadding(padding),
      mBuf(new std::uint8_t[kChunk]) {}

FrameDecoder::~FrameDecoder() { ReleaseSegments(); }

std::span<std::uint8_t> FrameDecoder::ReadSpace() {
  if (mLarge) {
    Segment& last = mSegments.back();
    std::uint8_t* const base = mDirect ? mDirect->data() + (mFilled - mLastFilled) : last.data.get();
    return {base + mLastFilled, last.size - mLastFilled};
  }
  return {mBuf.get() + mEnd, kChunk - mEnd};
}

void FrameDecoder::Commit(std::size_t n) {
  if (mLarge) {
    mLastFilled += n;
    mFilled += n;
  } else {
    mEnd += n;
  }
}

std::size_t FrameDecoder::Arrived() const { return mLarge ? kHeaderSize + mFilled : mEnd - mBegin; }

FrameDecoder::Status FrameDecoder::Next(qorcore::ByteBuffer& message) {
  if (mLarge) {
    if (mFilled == mLength) {
      message = Assemble();
      return Status_kMessage;
    }
    if (mLastFilled == mSegments.back().size && !Grow()) return Status_kOverBudget;
    return Status_kNeedMore;
  }
  const std::size_t available = mEnd - mBegin;
  if (available >= kHeaderSize) {
    const std::uint8_t* p = mBuf.get() + mBegin;
    const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) |
                               std::size_t{p[3]};
    if (length > mMaxMessageBytes) {
      mLength = length;
      return Status_kTooLarge;
    }
    if (available - kHeaderSize >= length) {
      // The previous message's buffer when nobody kept it and it has the room; else one
      // allocation of exactly the message plus padding. Filled without zeroing first.
      const std::size_t need = length + mPadding;
      if (!message || message.use_count() != 1 || message->capacity() < need ||
          message->capacity() > kReuseBytes) {
        message = std::make_shared<std::vector<std::uint8_t>>();
        message->reserve(need);
      }
      message->assign(p + kHeaderSize, p + kHeaderSize + length);
      mBegin += kHeaderSize + length;
      ++mFramesDone;
      return Status_kMessage;
    }
    if (kHeaderSize + length > kChunk) {
      mLarge = true;
      mLength = length;
      mFilled = 0;
      mBegin += kHeaderSize;
      mDirect = TakeSpare(length, mPadding);
      if (!Grow()) return Status_kOverBudget;
      return Status_kNeedMore;
    }
  }
  // Room for the rest of the frame under way: it fits the buffer once moved to its start.
  if (mBegin == mEnd) {
    mBegin = mEnd = 0;
  } else if (mBegin > 0) {
    std::memmove(mBuf.get(), mBuf.get() + mBegin, mEnd - mBegin);
    mEnd -= mBegin;
    mBegin = 0;
  }
  return Status_kNeedMore;
}

bool FrameDecoder::Grow() {
  // As large as what has arrived, so memory stays within twice the bytes the peer has sent plus
  // one chunk, while a large frame needs only a logarithmic number of segments.
  const std::size_t size = std::min(mLength - mFilled, std::max(kChunk, mFilled));
  if (mBudget && !mBudget->TryTake(size)) return false;
  // Read into a kept vector, a segment is the next stretch of it: budget and reads go by the
  // same steps either way.
  mSegments.push_back(Segment{mDirect ? nullptr : std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]), size});
  mSegmentBytes += size;
  mLastFilled = 0;
  if (mSegments.size() == 1) {
    // The start of the body came with the header, through the buffer.
    const std::size_t prefix = mEnd - mBegin;
    if (prefix > 0) std::memcpy(mDirect ? mDirect->data() : mSegments.back().data.get(), mBuf.get() + mBegin, prefix);
    mFilled = mLastFilled = prefix;
    mBegin = mEnd = 0;
  }
  return true;
}

qorcore::ByteBuffer FrameDecoder::Assemble() {
  qorcore::ByteBuffer message = std::move(mDirect);
  if (!message) {
    message = Delivered(new Bytes());
    message->reserve(mLength + mPadding);
    for (Segment& segment : mSegments) {
      message->insert(message->end(), segment.data.get(), segment.data.get() + segment.size);
      segment.data.reset();  // each segment goes as soon as it is copied
    }
  }
  ReleaseSegments();
  mLarge = false;
  mLength = mFilled = mLastFilled = 0;
  ++mFramesDone;
  return message;
}

void FrameDecoder::ReleaseSegments() {
  mDirect.reset();
  mSegments.clear();
  if (mBudget && mSegmentBytes > 0) mBudget->Give(mSegmentBytes);
  mSegmentBytes = 0;
}

void FrameDecoder::Reset() {
  ReleaseSegments();
  mLarge = false;
  mLength = mFilled = mLastFilled = 0;
  mBegin = mEnd = 0;
}

}  // namespace qortransport::internal
