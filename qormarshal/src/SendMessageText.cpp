#include <memory>
#include <utility>

#include "DispatchMessage.h"
#include "qorcore/allocator/MemoryRecycler.h"

namespace qormarshal {

bool SendMessageText(const std::shared_ptr<qortransport::Session>& session, qorcore::UTF8String text) {
  if (!session) return false;
  // The transport may hold the block past this call (queued writes), so the string lives on the
  // heap and the block owns it; its bytes are presented in place, the terminating NUL included.
  auto shared = std::make_shared<const qorcore::UTF8String>(std::move(text));
  auto block = qorcore::allocator::RecycledMemory::Create(0);
  block->AttachToExternalBuffer(shared, shared->c_str(), shared->size() + 1);
  const qortransport::TransportError result = session->Send(block, qortransport::SendCompletion());
  if (result != qortransport::TransportError_kSuccess) {
    session->ReportSendFailure();
    return false;
  }
  return true;
}

}  // namespace qormarshal
