#include <memory>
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

}  // namespace

std::shared_ptr<qorcore::allocator::RecycledMemory> MakeMessageBlock(qorcore::UTF8String text) {
  return std::allocate_shared<TextBlock>(qorcore::STLAllocator<TextBlock>(), std::move(text));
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
