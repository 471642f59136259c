#include "InProcessSession.h"

#include <boost/asio/post.hpp>

#include "CallUser.h"
#include "qorcore/serialization/JSON.h"

namespace qortransport::internal {
namespace {

// Messages one drain pass delivers before it yields the thread to other sessions.
constexpr int kDrainBatch = 64;

}  // namespace

void InProcessSession::Link(const std::shared_ptr<InProcessSession>& a, const std::shared_ptr<InProcessSession>& b) {
  a->mPeer = b;
  b->mPeer = a;
}

void InProcessSession::Start() {
  boost::asio::post(mStrand, [self = Self()] {
    if (self->mState.load() != State_kOpen) return;  // closed before it started: never announced
    self->KeepAliveUntilClosed();
    if (!self->RunStartedCallbacks()) {
      self->Close();
      return;
    }
    self->mStarted = true;
    self->Drain();
  });
}

TransportError InProcessSession::Send(const std::shared_ptr<qorcore::allocator::RecycledMemory>& message,
                                      const SendCompletion& done) {
  if (!message) return TransportError_kFailed;
  const std::size_t size = message->Size();
  if (size > mSettings.maxMessageBytes) return RefuseTooLarge(size);
  if (IsDisconnected()) return TransportError_kDisconnected;
  auto copy = std::make_shared<std::vector<std::uint8_t>>();
  copy->reserve(size + qorcore::serialization::kJSONParsePadding);
  copy->assign(message->Data(), message->Data() + size);
  Accepted accepted;
  {
    // Held across the hand-over, so the order of Sends is the order of arrival, and no message
    // passes this end's own end marker.
    std::lock_guard<std::mutex> lock(mSendMutex);
    if (mState.load() != State_kOpen) return TransportError_kDisconnected;
    auto peer = mPeer.lock();
    if (!peer) return TransportError_kDisconnected;
    accepted = peer->Enqueue(std::move(copy));
  }
  if (accepted == Accepted_kFull) return TransportError_kFailed;
  if (accepted == Accepted_kClosed) return TransportError_kDisconnected;
  if (done) {
    boost::asio::post(mStrand, [done] { CallUserVoid("send completion", done, TransportError_kSuccess); });
  }
  return TransportError_kSuccess;
}

InProcessSession::Accepted InProcessSession::Enqueue(qorcore::ByteBuffer message) {
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(mInboxMutex);
    if (message) {
      if (mState.load() != State_kOpen) return Accepted_kClosed;
      if (mInboxBytes > 0 && mInboxBytes + message->size() > mSettings.maxQueuedBytes) return Accepted_kFull;
      mInboxBytes += message->size();
    }
    mInbox.push_back(std::move(message));
    post = !mDrainPosted;
    mDrainPosted = true;
  }
  if (post) boost::asio::post(mStrand, [self = Self()] { self->Drain(); });
  return Accepted_kQueued;
}

void InProcessSession::Drain() {
  for (int i = 0; i < kDrainBatch; ++i) {
    if (!mStarted || Finished() || (mState.load() == State_kOpen && (HeldOverLimit() || DeliveryPaused()))) {
      // Start, FinishClose, OnHeldDrained or a resume will drain again; a paused inbox fills up
      // to its limit, and then the peer's Send fails.
      mDrainPaused = mStarted && !Finished();
      bool peerEnded = false;
      {
        std::lock_guard<std::mutex> lock(mInboxMutex);
        mDrainPosted = false;
        if (Finished()) {
          mInbox.clear();
          mInboxBytes = 0;
        }
        // The peer's end is always last: a paused session closes on it at once, as a socket
        // session does, dropping what it holds undelivered.
        peerEnded = mDrainPaused && !mInbox.empty() && !mInbox.back();
      }
      if (peerEnded) Finish();
      return;
    }
    qorcore::ByteBuffer message;
    {
      std::lock_guard<std::mutex> lock(mInboxMutex);
      if (mInbox.empty()) {
        mDrainPosted = false;
        return;
      }
      message = std::move(mInbox.front());
      mInbox.pop_front();
      if (message) mInboxBytes -= message->size();
    }
    if (!message) {
      Finish();  // the peer's end, behind everything it sent
      continue;
    }
    if (mState.load() == State_kOpen) Deliver(std::move(message));  // after a local Close, nothing more
  }
  boost::asio::post(mStrand, [self = Self()] { self->Drain(); });  // mDrainPosted stays set
}

void InProcessSession::OnHeldDrained() {
  if (!mDrainPaused) return;
  mDrainPaused = false;
  bool post;
  {
    std::lock_guard<std::mutex> lock(mInboxMutex);
    post = !mDrainPosted;
    mDrainPosted = true;
  }
  if (post) Drain();
}

void InProcessSession::OnClosingLocked() {
  if (auto peer = mPeer.lock()) peer->Enqueue(nullptr);
}

void InProcessSession::OnCloseRequested() { Finish(); }

void InProcessSession::Finish() {
  if (Finished()) return;
  FinishClose();
  std::lock_guard<std::mutex> lock(mInboxMutex);
  mInbox.clear();
  mInboxBytes = 0;
}

}  // namespace qortransport::internal
