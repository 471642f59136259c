// One end of an in-process connection. What one end sends is copied once into a message buffer
// (with parser padding) and queued in the other end's inbox, which its strand drains on the
// transport's threads, so delivery behaves as over a socket: in order, one at a time, sessions
// in parallel. The end of a session travels through the peer's inbox behind every message sent
// before it, which is the flush on close.
// Like a socket session, an open end keeps itself alive until it has closed; a client's end closes
// when the application lets go of its handle (SessionCore::MakeApplicationHandle).
#pragma once
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "SessionCore.h"

namespace qortransport::internal {

class InProcessSession final : public SessionCore {
 public:
  using SessionCore::SessionCore;

  static void Link(const std::shared_ptr<InProcessSession>& a, const std::shared_ptr<InProcessSession>& b);

  TransportError Send(const std::shared_ptr<qorcore::allocator::RecycledMemory>& message,
                      const SendCompletion& done) override;

  // Server side: session-started callbacks first, then delivery; otherwise delivery at once.
  void Start();

 private:
  enum Accepted { Accepted_kQueued, Accepted_kFull, Accepted_kClosed };

  std::shared_ptr<InProcessSession> Self() {
    return std::static_pointer_cast<InProcessSession>(shared_from_this());
  }
  // Called by the peer; a null message is the peer's end.
  Accepted Enqueue(qorcore::ByteBuffer message);
  void OnClosingLocked() override;
  void OnCloseRequested() override;
  void OnHeldDrained() override;
  void OnDeliveryResumed() override { OnHeldDrained(); }
  void Drain();  // REQUIRES: on the strand
  void Finish();  // REQUIRES: on the strand

  std::weak_ptr<InProcessSession> mPeer;  // set by Link before either end is shared

  std::mutex mInboxMutex;
  std::deque<qorcore::ByteBuffer> mInbox;  // guarded by mInboxMutex
  std::size_t mInboxBytes = 0;             // guarded by mInboxMutex
  bool mDrainPosted = false;               // guarded by mInboxMutex

  // Strand only.
  bool mStarted = false;
  bool mDrainPaused = false;
};

}  // namespace qortransport::internal
