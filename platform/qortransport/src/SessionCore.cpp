#include "SessionCore.h"

#include <boost/asio/post.hpp>

#include "CallUser.h"
#include "ServerCore.h"
#include "TransportTrace.h"

namespace qortransport::internal {
namespace {

// Process-wide, so ids are unique among every server's sessions and across transports.
std::atomic<std::uint64_t> gNextSessionId{1};

}  // namespace

SessionCore::SessionCore(std::shared_ptr<IoCore> core, boost::asio::io_context& context,
                         std::shared_ptr<ServerCore> server,
                         std::weak_ptr<Transporter> transporter, const TransportSettings& settings, std::string spec,
                         std::uint64_t id)
    : mCore(std::move(core)),
      mSettings(settings),
      mStrand(boost::asio::make_strand(context)),
      mServer(std::move(server)),
      mId(id != 0 ? id : ReserveId()),
      mSpec(std::move(spec)),
      mTransporter(std::move(transporter)) {}

// Relaxed order is enough, since only uniqueness matters. Counting starts at 1, which leaves 0
// free to ask the constructor for the next id.
std::uint64_t SessionCore::ReserveId() { return gNextSessionId.fetch_add(1, std::memory_order_relaxed); }

SessionCore::~SessionCore() {
  // A session dropped without finishing (never started, or torn down at shutdown) must not
  // leave its server or transport waiting for it.
  if (mCountedWithServer.exchange(false)) mServer->SessionFinished(this);
  if (mCountedWithCore.exchange(false)) mCore->SessionFinished();
}

std::shared_ptr<Session> SessionCore::MakeApplicationHandle() {
  // Same object, a count of its own: the deleter holds the transport's reference until the
  // application's last one goes, then closes. It lets go of the reference as it runs: the deleter
  // itself lasts as long as mHandle, inside the session, which would keep it alive for ever.
  std::shared_ptr<Session> handle(this, [self = shared_from_this()](Session*) mutable {
    const std::shared_ptr<SessionCore> session = std::move(self);
    session->Close();
  });
  mHandle = handle;
  return handle;
}

std::shared_ptr<Session> SessionCore::CallbackSession() {
  if (std::shared_ptr<Session> handle = mHandle.lock()) return handle;
  return shared_from_this();
}

// Needs a shared_ptr that already owns the session, because of shared_from_this, so it cannot be
// called from the constructor.
bool SessionCore::Register() {
  auto self = shared_from_this();
  if (!mCore->AddSession(self)) return false;
  mCountedWithCore = true;
  if (mServer) {
    if (!mServer->AddSession(self)) return false;  // the destructor uncounts the core
    // Set only when there is a server, so whoever finds the flag true may use mServer without a
    // null check.
    mCountedWithServer = true;
  }
  return true;
}

qorcore::utility::Guid SessionCore::RegisterMessageReceivedCallback(const MessageReceivedCallback& fn) {
  const qorcore::utility::Guid id = mMessageCallbacks.Add(fn);
  // Posted even when nothing may be held: mHeld can be examined only on the strand, and this runs
  // on the caller's thread.
  PostDrainHeld();
  return id;
}

qorcore::utility::Guid SessionCore::RegisterSessionClosedCallback(const SessionCallback& fn) {
  bool late = false;
  const qorcore::utility::Guid id = mClosedCallbacks.Add(fn, &late);
  if (late) {
    // The session closed before this registration; the caller still learns of it, once.
    boost::asio::post(mStrand, [self = shared_from_this(), id] {
      const std::shared_ptr<Session> session = self->CallbackSession();
      self->mClosedCallbacks.CallOne(
          id, [&](const SessionCallback& f) { return CallUser("session-closed callback", f, session); });
    });
  }
  return id;
}

void SessionCore::UnregisterCallback(const qorcore::utility::Guid& id) {
  if (mMessageCallbacks.Remove(id)) return;
  mClosedCallbacks.Remove(id);
}

void SessionCore::ReportSendFailure() {
  if (TraceOn(TraceLevel_kError)) TraceLine(TraceLevel_kError, "send failed on " + mSpec);
}

TransportError SessionCore::RefuseTooLarge(std::size_t size) const {
  if (TraceOn(TraceLevel_kError)) {
    TraceLine(TraceLevel_kError, "send refused on " + mSpec + ": " + MessageTooLargeText(size, mSettings.maxMessageBytes));
  }
  return TransportError_kMessageTooLarge;
}

void SessionCore::Close() {
  {
    // Test and change happen under one lock, so a single caller gets through; a second Close, or
    // one after FinishClose, returns here.
    std::lock_guard<std::mutex> lock(mSendMutex);
    if (mState.load() != State_kOpen) return;
    mState.store(State_kClosing, std::memory_order_release);
    OnClosingLocked();
  }
  if (TraceOn(TraceLevel_kInfo)) TraceLine(TraceLevel_kInfo, "closing " + mSpec);
  boost::asio::post(mStrand, [self = shared_from_this()] { self->OnCloseRequested(); });
}

void SessionCore::SetReadingPaused(bool paused) {
  // Only a change from paused to running goes on to post work. Pausing needs just the flag, and
  // repeating the current value changes nothing.
  if (mPaused.exchange(paused, std::memory_order_acq_rel) == paused || paused) return;
  boost::asio::post(mStrand, [self = shared_from_this()] {
    if (self->mFinished || self->DeliveryPaused()) return;  // paused again: its own resume follows
    self->DrainHeld();
    if (!self->DeliveryPaused()) self->OnDeliveryResumed();  // unless a held message's callback paused
  });
}

void SessionCore::PostDrainHeld() {
  boost::asio::post(mStrand, [self = shared_from_this()] {
    // Taken before the drain, so the hook runs only on crossing the limit: with a limit of 100
    // bytes, going from 150 to 0 calls it, going from 80 to 0 does not.
    const bool wasOver = self->HeldOverLimit();
    self->DrainHeld();
    if (wasOver && !self->HeldOverLimit()) self->OnHeldDrained();
  });
}

bool SessionCore::RunStartedCallbacks() {
  if (!mServer) return true;
  // Set before the callbacks run, so the server's closed callbacks also hear of a session that one
  // of them refused.
  mAnnounced = true;
  std::shared_ptr<Session> session = shared_from_this();
  TransportError refusal = TransportError_kSuccess;
  mServer->Started().CallAll([&](const SessionCallback& fn) {
    const TransportError r = CallUser("session-started callback", fn, session);
    if (r == TransportError_kSuccess) return true;
    refusal = r;
    return false;  // the first refusal decides; later listeners never see the session
  });
  if (refusal != TransportError_kSuccess) {
    if (TraceOn(TraceLevel_kInfo)) {
      TraceLine(TraceLevel_kInfo, "session refused (" + std::to_string(refusal) + ") on " + mSpec);
    }
    return false;
  }
  return true;
}

// Server-wide callbacks run before the session's own. The result tells whether anyone was called,
// not whether they succeeded: an error is only traced, and the message still counts as delivered.
bool SessionCore::CallMessageCallbacks(const qorcore::ByteBuffer& message, DeliveryBurst& burst) {
  const std::shared_ptr<Session>& session = burst.session;
  auto invoke = [&](const MessageReceivedCallback& fn) {
    const TransportError r = CallUser("message callback", fn, session, message);
    if (r != TransportError_kSuccess && TraceOn(TraceLevel_kInfo)) {
      TraceLine(TraceLevel_kInfo, "message callback returned " + std::to_string(r) + " for a message of " +
                                      std::to_string(message->size()) + " bytes on " + mSpec);
    }
    return true;
  };
  std::size_t called = 0;
  if (mServer) called += mServer->Messages().CallAll(burst.serverCallbacks, invoke);
  called += mMessageCallbacks.CallAll(burst.sessionCallbacks, invoke);
  return called > 0;
}

void SessionCore::Deliver(const qorcore::ByteBuffer& message, DeliveryBurst& burst) {
  if (!Holding() && !DeliveryPaused() && CallMessageCallbacks(message, burst)) return;
  const bool alreadyHolding = Holding();
  mHeldBytes += message->size();
  if (!mHeld) mHeld = std::make_unique<std::deque<qorcore::ByteBuffer>>();
  mHeld->push_back(message);
  // Behind earlier held messages: a listener may have appeared whose drain has not run yet.
  if (alreadyHolding) DrainHeld();
}

void SessionCore::DrainHeld() {
  if (!Holding()) return;
  DeliveryBurst burst{CallbackSession(), {}, {}};
  while (!mHeld->empty() && !DeliveryPaused()) {
    qorcore::ByteBuffer message = mHeld->front();
    if (!CallMessageCallbacks(message, burst)) return;  // still nobody listening
    mHeldBytes -= message->size();
    mHeld->pop_front();
  }
}

void SessionCore::FinishClose() {
  if (mFinished) return;
  mFinished = true;
  {
    std::lock_guard<std::mutex> lock(mSendMutex);
    mState.store(State_kClosed, std::memory_order_release);
  }
  DrainHeld();
  const std::shared_ptr<Session> session = CallbackSession();
  auto invoke = [&](const SessionCallback& fn) {
    CallUser("session-closed callback", fn, session);
    return true;
  };
  mClosedCallbacks.SealAndCallAll(invoke);
  if (mServer && mAnnounced) mServer->Closed().CallAll(invoke);
  if (TraceOn(TraceLevel_kInfo)) TraceLine(TraceLevel_kInfo, "closed " + mSpec);
  if (mCountedWithServer.exchange(false)) mServer->SessionFinished(this);
  if (mCountedWithCore.exchange(false)) mCore->SessionFinished();
  mKeepAlive.reset();
}

}  // namespace qortransport::internal

namespace qortransport {

std::string MessageTooLargeText(std::size_t size, std::size_t limit) {
  std::string text = "a message of " + std::to_string(size) + " bytes exceeds QorTransportMaxMessageBytes";
  if (limit > 0) text += " (" + std::to_string(limit) + ")";
  return text;
}

}  // namespace qortransport
