// What every session of this library shares, whatever carries its bytes: the callback
// registrations, the messages held until someone listens, the started/closed sequence and the
// bookkeeping with its server and transport.
//
// Threads: everything that delivers runs on the session's strand, so the callbacks of one session
// run one at a time and in order, while sessions run in parallel on the transport's threads.
//
//   Open --Close()--> Closing --(queue flushed, peer done, or timeout)--> Closed
//   Open --peer gone / broken stream--> Closed
// FinishClose runs once on the strand when the session reaches Closed: held messages first (when
// someone listens and delivery is not paused), then the session's own closed callbacks, then the
// server's.
#pragma once
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "CallbackList.h"
#include "IoCore.h"
#include "TransportSettings.h"
#include "qortransport/Transport.h"

namespace qortransport::internal {

class ServerCore;

class SessionCore : public Session, public Closable, public std::enable_shared_from_this<SessionCore> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  // server: null for a session that no server accepted (a client, one end of a pair).
  // id: from ReserveId when the spec has to name it, else 0 to take the next.
  // context: the one of the core's I/O contexts the session lives on.
  SessionCore(std::shared_ptr<IoCore> core, boost::asio::io_context& context, std::shared_ptr<ServerCore> server,
              std::weak_ptr<Transporter> transporter, const TransportSettings& settings, std::string spec,
              std::uint64_t id = 0);
  static std::uint64_t ReserveId();
  ~SessionCore() override;

  qorcore::utility::Guid RegisterMessageReceivedCallback(const MessageReceivedCallback& fn) override;
  qorcore::utility::Guid RegisterSessionClosedCallback(const SessionCallback& fn) override;
  void UnregisterCallback(const qorcore::utility::Guid& id) override;
  std::uint64_t GetSessionID() const override { return mId; }
  void ReportSendFailure() override;
  bool IsDisconnected() const override { return mState.load(std::memory_order_acquire) != State_kOpen; }
  std::shared_ptr<Transporter> GetTransporter() const override { return mTransporter.lock(); }
  std::string GetSpec() const override { return mSpec; }
  std::size_t GetMaxMessageBytes() const override { return mSettings.maxMessageBytes; }
  // Send's answer to a message above the limit: a trace line (level 0), nothing queued, the
  // session left open.
  TransportError RefuseTooLarge(std::size_t size) const;
  // Asynchronous: Send fails from now on; what is queued is still flushed (bounded by the close
  // timeout); closed callbacks follow on the session's strand.
  void Close() override;
  void CloseForShutdown() override { Close(); }
  // Pausing takes effect before the next message; resuming is queued on the strand, so it never
  // re-enters a callback that calls it.
  void SetReadingPaused(bool paused) override;

  // Counts the session with its transport and server; false when either is stopping, and the
  // caller drops the session without starting it.
  bool Register();
  // Queues a delivery pass over held messages: a message callback has just appeared.
  void PostDrainHeld();
  // A client session's reference for the application, made once before the session is handed
  // out or started: when the last copy of it goes, the session closes as Close does (the
  // transport's own references never keep it open, as a file stream closes with its last
  // owner). The callbacks are given copies of it while it lasts.
  std::shared_ptr<Session> MakeApplicationHandle();

 protected:
  enum State { State_kOpen, State_kClosing, State_kClosed };

  // Close moved the state to closing. On the strand.
  virtual void OnCloseRequested() = 0;
  // Called with mSendMutex held while Close moves the state to closing (in-process ends tell
  // their peer here, so the peer sees the end after every message sent before it).
  virtual void OnClosingLocked() {}
  // Held messages were delivered down below the limit: reading may resume. On the strand.
  virtual void OnHeldDrained() {}
  // The application resumed delivery and the held messages are out: deliver what was read and
  // not yet delivered, then read on. On the strand.
  virtual void OnDeliveryResumed() {}
  // While true no message is handed to the callbacks: they wait, in order, until resumed. Held
  // messages are not delivered at close either: the application asked for none.
  bool DeliveryPaused() const { return mPaused.load(std::memory_order_acquire); }

  // REQUIRES (below): on the strand.
  // Runs the server's session-started callbacks; false: refused (the caller closes the session).
  bool RunStartedCallbacks();
  // Hands one message to the message callbacks, or holds it while nobody listens.
  void Deliver(qorcore::ByteBuffer message) {
    BurstScope scope(*this);
    Deliver(std::move(message), scope.burst);
  }
  // What the messages of one read share: the session handed to the callbacks and the callback
  // lists' snapshots, so a burst takes one reference and, while nobody registers or
  // unregisters, no lock per message.
  struct DeliveryBurst {
    std::shared_ptr<Session> session;
    CallbackList<MessageReceivedCallback>::Snapshot serverCallbacks;
    CallbackList<MessageReceivedCallback>::Snapshot sessionCallbacks;
  };
  // The session as the callbacks see it: the application's handle while one exists.
  std::shared_ptr<Session> CallbackSession();
  // One burst, its snapshots in the storage of the previous ones (no allocation per read); at its
  // end they let go of their entries and the storage goes back. A burst begun inside another
  // finds no storage and takes its own.
  struct BurstScope {
    explicit BurstScope(SessionCore& owner)
        : core(owner),
          burst{owner.CallbackSession(), std::move(owner.mSpareServerSnapshot),
                std::move(owner.mSpareSessionSnapshot)} {}
    BurstScope(const BurstScope&) = delete;
    BurstScope& operator=(const BurstScope&) = delete;
    ~BurstScope() {
      burst.serverCallbacks.Clear();
      burst.sessionCallbacks.Clear();
      core.mSpareServerSnapshot = std::move(burst.serverCallbacks);
      core.mSpareSessionSnapshot = std::move(burst.sessionCallbacks);
    }
    SessionCore& core;
    DeliveryBurst burst;
  };
  // The message is copied only when it is held; a caller may reuse its buffer afterwards when
  // nobody kept a reference.
  void Deliver(const qorcore::ByteBuffer& message, DeliveryBurst& burst);
  bool HeldOverLimit() const { return mHeldBytes > mSettings.maxQueuedBytes; }
  // An open session lives until it has closed, whether or not the application still holds it
  // and whether or not an operation is pending (reading pauses while too much is held).
  void KeepAliveUntilClosed() { mKeepAlive = shared_from_this(); }
  // Moves to closed and runs the closed sequence, once; then lets go of the keep-alive.
  // REQUIRES: the calling handler holds the session.
  void FinishClose();
  bool Finished() const { return mFinished; }

  std::shared_ptr<IoCore> mCore;  // first: every asio object below must go before the context
  const TransportSettings mSettings;
  Strand mStrand;
  const std::shared_ptr<ServerCore> mServer;

  std::mutex mSendMutex;               // guards the state transitions and each subclass's send queue
  std::atomic<State> mState{State_kOpen};  // written under mSendMutex, read anywhere

 private:
  void DrainHeld();
  bool CallMessageCallbacks(const qorcore::ByteBuffer& message, DeliveryBurst& burst);

  const std::uint64_t mId;
  const std::string mSpec;
  const std::weak_ptr<Transporter> mTransporter;  // weak: the transport may go while sessions live
  // Written once by MakeApplicationHandle before the session starts; read on the strand after.
  std::weak_ptr<Session> mHandle;
  CallbackList<MessageReceivedCallback> mMessageCallbacks;
  CallbackList<SessionCallback> mClosedCallbacks;

  // Strand only.
  CallbackList<MessageReceivedCallback>::Snapshot mSpareServerSnapshot;  // empty; see BurstScope
  CallbackList<MessageReceivedCallback>::Snapshot mSpareSessionSnapshot;
  // Arrived while nobody listened. Made at the first such message: an empty deque already holds
  // its map and a node (about half a KiB), a sixteenth of what an idle session costs.
  std::unique_ptr<std::deque<qorcore::ByteBuffer>> mHeld;
  bool Holding() const { return mHeld && !mHeld->empty(); }
  std::size_t mHeldBytes = 0;
  std::shared_ptr<SessionCore> mKeepAlive;
  bool mAnnounced = false;  // session-started callbacks ran: the server's closed callbacks will too
  bool mFinished = false;

  std::atomic<bool> mPaused{false};
  std::atomic<bool> mCountedWithCore{false};
  std::atomic<bool> mCountedWithServer{false};
};

}  // namespace qortransport::internal
