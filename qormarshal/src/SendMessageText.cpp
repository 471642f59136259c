#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "DispatchMessage.h"
#include "qorcore/allocator/MemoryRecycler.h"
#include "qorcore/allocator/STLAllocator.h"

namespace qormarshal {

namespace {

// The message's text and the block that presents it, in one allocation from the recycler: the
// transport may hold the block past the send (queued writes), and its bytes are the string's in
// place, the terminating NUL included.
class TextBlock final : public qorcore::allocator::RecycledMemory {
 public:
  explicit TextBlock(qorcore::UTF8String text) : mText(std::move(text)) {
    AttachToExternalBuffer(nullptr, mText.c_str(), mText.size() + 1);
  }

 private:
  const qorcore::UTF8String mText;
};

// A small message's bytes copied into the block itself: one allocation for the whole message
// where a string of its own would take a second. Bytes is the room for the text and its NUL.
template <std::size_t Bytes>
class InlineTextBlock final : public qorcore::allocator::RecycledMemory {
 public:
  explicit InlineTextBlock(std::string_view text) {
    std::memcpy(mBytes, text.data(), text.size());
    mBytes[text.size()] = 0;
    AttachToExternalBuffer(nullptr, mBytes, text.size() + 1);
  }

 private:
  char mBytes[Bytes];
};

template <std::size_t Bytes>
std::shared_ptr<qorcore::allocator::RecycledMemory> MakeInline(std::string_view text) {
  return std::allocate_shared<InlineTextBlock<Bytes>>(qorcore::STLAllocator<InlineTextBlock<Bytes>>(), text);
}

// Rooms of the inline blocks: each block with its shared count fills a size class of the
// recycler (16-byte steps up to 512 bytes) with little to spare.
constexpr std::size_t kInlineSmall = 64;
constexpr std::size_t kInlineMedium = 192;
constexpr std::size_t kInlineLarge = 448;

// A text larger than kKeptScratchBytes leaves with its block (moved, not copied), so a thread
// keeps at most that much after sending a large message.
constexpr std::size_t kKeptScratchBytes = 16u << 10;

// The thread's string that outgoing texts are written into, reached through a plain pointer
// (initial-exec: no call per use); null once the thread's exit destroyed it.
thread_local OutgoingScratch* tScratch __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local bool tScratchGone __attribute__((tls_model("initial-exec"))) = false;

struct ScratchOwner {
  ~ScratchOwner();
};

OutgoingScratch* ThreadScratch();

}  // namespace

// Whether an OutgoingText of this thread holds it: a text written while another is (a trace or
// log hook that sends) gets a string of its own.
struct OutgoingScratch {
  qorcore::UTF8String text;
  bool taken = false;
};

namespace {

ScratchOwner::~ScratchOwner() {
  delete tScratch;
  tScratch = nullptr;
  tScratchGone = true;
}

OutgoingScratch* ThreadScratch() {
  if (OutgoingScratch* scratch = tScratch) return scratch;
  if (tScratchGone) return nullptr;
  thread_local ScratchOwner owner;  // deletes it at the thread's exit
  (void)owner;
  tScratch = new OutgoingScratch;
  return tScratch;
}

}  // namespace

std::shared_ptr<qorcore::allocator::RecycledMemory> MakeMessageBlock(qorcore::UTF8String text) {
  return std::allocate_shared<TextBlock>(qorcore::STLAllocator<TextBlock>(), std::move(text));
}

OutgoingText::OutgoingText() {
  OutgoingScratch* const scratch = ThreadScratch();
  if (scratch && !scratch->taken) {
    scratch->taken = true;
    scratch->text.clear();
    mScratch = scratch;
    mText = &scratch->text;
  } else {
    mText = &mOwn;
  }
}

OutgoingText::~OutgoingText() {
  if (!mScratch) return;
  if (mScratch->text.capacity() > kKeptScratchBytes) qorcore::UTF8String().swap(mScratch->text);
  mScratch->taken = false;
}

std::shared_ptr<qorcore::allocator::RecycledMemory> OutgoingText::TakeBlock() {
  const std::string_view text(*mText);
  std::shared_ptr<qorcore::allocator::RecycledMemory> block;
  if (text.size() < kInlineSmall) {
    block = MakeInline<kInlineSmall>(text);
  } else if (text.size() < kInlineMedium) {
    block = MakeInline<kInlineMedium>(text);
  } else if (text.size() < kInlineLarge) {
    block = MakeInline<kInlineLarge>(text);
  } else {
    return MakeMessageBlock(std::move(*mText));
  }
  mText->clear();
  return block;
}

qortransport::TransportError OutgoingText::Send(const std::shared_ptr<qortransport::Session>& session) {
  if (!session) return qortransport::TransportError_kDisconnected;
  return SendMessageBlock(session, TakeBlock());
}

bool SendMessageText(const std::shared_ptr<qortransport::Session>& session, qorcore::UTF8String text) {
  return TrySendMessageText(session, std::move(text)) == qortransport::TransportError_kSuccess;
}

qortransport::TransportError TrySendMessageText(const std::shared_ptr<qortransport::Session>& session,
                                                qorcore::UTF8String text) {
  if (!session) return qortransport::TransportError_kDisconnected;
  return SendMessageBlock(session, MakeMessageBlock(std::move(text)));
}

qortransport::TransportError SendMessageBlock(const std::shared_ptr<qortransport::Session>& session,
                                              const std::shared_ptr<qorcore::allocator::RecycledMemory>& block) {
  if (!session) return qortransport::TransportError_kDisconnected;
  const qortransport::TransportError result = session->Send(block, qortransport::SendCompletion());
  if (result != qortransport::TransportError_kSuccess) session->ReportSendFailure();
  return result;
}

}  // namespace qormarshal
