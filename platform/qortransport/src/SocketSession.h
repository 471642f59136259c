// One connection over a stream socket (TCP or local), framed as a 4-byte big-endian length and
// the bytes of one message.
//
// A frame begun must be complete within the frame timeout, counted from the parse that found its
// first bytes (whether a read, a resume or the rest of a read after a pause ran it). One timer per
// session watches it, armed only when a parse ends inside a frame and left to expire rather than
// cancelled when the frame completes: a session whose reads end on frame boundaries never touches
// it, and one that sends large frames back to back re-arms it at most once per timeout.
//
// Reading: a FrameDecoder cuts the stream into messages (small ones through its buffer, a large
// one in segments that grow only as its bytes arrive); the message callbacks run right on the
// I/O thread that read the message.
// Writing: one batch is in flight at a time, written with one gathered sendmsg over the message
// blocks and their header arrays (no copy of message bytes). A Send on an idle session (nothing
// queued or in flight), from any thread, tries one non-blocking sendmsg at once under
// mSendMutex, which saves the hand-off to the I/O thread; what the socket does not take is
// queued and the I/O thread writes the rest. A Send from one of the session's callbacks while a
// read's burst of messages is being delivered only queues: the burst's replies leave together,
// or in pieces while the burst goes on, so the peer need not wait for the whole burst before it
// starts on the first replies: the first piece of QorTransportBurstWriteBytes, each later one of
// the same burst twice the one before, up to 64 KiB (a callback that sends many messages, a
// stream's, then costs a write per 64 KiB rather than per 2 KiB once the peer is at work). When a
// piece finds the socket full, each later piece tries it again, since the wait for room would be
// seen only after the callback: the peer reads meanwhile, and the replies must not pile up here.
// A delivery that follows another session's on the same thread within 100 us starts with a full
// piece: the thread serves several busy sessions in turn, and an early piece would cost a write
// and a wake-up of the peer without letting it start any sooner than the thread comes back.
// Paused: nothing is read, but the socket's readiness is watched, so a peer that ends its stream
// (or breaks it) closes the session at once; what it sent and was not delivered is dropped.
// Closing: Close flushes the queue, ends the stream (shutdown of the sending side) and waits for
// the peer's end before closing the socket, all within the close timeout; a broken stream, a
// frame above the limit or the peer's end closes at once.
// TLS: the same, through an SSL stream over the socket. A batch is then written by the stream
// (small batches copied into one buffer first, so a burst of replies becomes few records, not
// a record per header), with no write from the Send's thread; the session starts only after
// its handshake. Close ends the stream with close_notify (then waits for the peer's, or its end);
// a peer's end without close_notify between messages is traced as a truncation.
#pragma once
#include <sys/uio.h>

#include <array>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FrameDecoder.h"
#include "SessionCore.h"
#include "TlsStream.h"

namespace qortransport::internal {

class SocketSession final : public SessionCore {
 public:
  using Socket = boost::asio::generic::stream_protocol::socket::rebind_executor<
      boost::asio::io_context::executor_type>::other;

  SocketSession(std::shared_ptr<IoCore> core, std::shared_ptr<ServerCore> server, std::weak_ptr<Transporter> transporter,
                const TransportSettings& settings, Socket socket, std::string spec,
                std::optional<PeerCredentials> peer = std::nullopt, std::shared_ptr<TlsContext> tls = nullptr);
  ~SocketSession() override;

  std::optional<PeerCredentials> GetPeerCredentials() const override { return mPeer; }
  std::string GetPeerSubject() const override { return mPeerSubject; }

  TransportError Send(const std::shared_ptr<qorcore::allocator::RecycledMemory>& message,
                      const SendCompletion& done) override;

  // Server side: runs the session-started callbacks first; then reads until the session ends.
  // From here on the session keeps itself alive until it has closed.
  void Start();
  // TLS sessions, before Start and before anything else uses the session. A client's runs on the
  // caller's thread, bounded by the timeout; false with *failure saying why. A server's runs
  // on the session's strand and calls done with the outcome; after timeoutMs it fails.
  // bySetting: the timeout is QorTransportTlsHandshakeTimeoutMs (the failure's text names it).
  bool ClientHandshake(const std::string& peerName, bool verify, int timeoutMs, bool bySetting,
                       ConnectFailure* failure);
  void ServerHandshake(int timeoutMs, std::function<void(bool ok, const std::string& error)> done);
  // The error a server's handshake ends with when AbortHandshake ended it.
  static constexpr const char* kHandshakeStopped = "the server stopped";
  // The peer address's share of the server's sessions, held until the session has closed.
  // REQUIRES: before Start.
  void HoldAddressSlot(std::shared_ptr<void> slot) { mAddressSlot = std::move(slot); }
  // Ends a server's handshake under way (the server stops).
  void AbortHandshake();

 private:
  struct Outgoing {
    std::shared_ptr<qorcore::allocator::RecycledMemory> block;
    SendCompletion done;
    std::array<std::uint8_t, 4> header;
    std::size_t written = 0;  // of header and body, by an inline write that the socket cut short
  };

  std::shared_ptr<SocketSession> Self() { return std::static_pointer_cast<SocketSession>(shared_from_this()); }

  // REQUIRES (all below): on the strand.
  void StopHandshake(bool serverStopped);
  void OnCloseRequested() override;
  void OnHeldDrained() override;
  void OnDeliveryResumed() override;
  void DoRead();
  void HandleRead(const boost::system::error_code& ec, std::size_t length);
  bool ParseFrames();  // false: the session stopped reading
  void EndDelivery();
  void ContinueReading();
  void WatchFrame();  // after parsing: starts the frame timeout's clock if a frame is under way
  void HandleFrameTimer(const boost::system::error_code& ec);
  // While reading is paused: waits for the socket to be ready, without reading, and closes the
  // session when the peer has ended its stream.
  void WatchPeerWhilePaused();
  void CheckPeerWhilePaused();
  // A server's session, with QorTransportIdleTimeoutMs on: closes it once nothing has arrived for
  // that long (paused reading does not count).
  void WatchIdle();
  void HandleIdleTimer(const boost::system::error_code& ec);
  void DoWrite();
  bool WriteSome();  // true: the batch is written; false: waiting for the socket, or failed
  void HandleWritable(const boost::system::error_code& ec);
  void RetryWrite();  // the batch in flight, once more; on to the next when it is out
  void WriteTls();
  void CompleteBatch();
  void BeginLinger();
  void StartTlsShutdown();  // sends close_notify, then waits for the peer's (or its end)
  void DrainUntilEnd();     // reads and drops the socket's bytes until the peer's end
  void CloseNow(const char* reason);
  void FailAll(std::vector<Outgoing>& messages);
  // REQUIRES: mSendMutex held, the session open and idle. One non-blocking gathered write of a
  // frame; returns how much of it the socket took (0 also when it failed: the I/O thread's
  // write then meets the same error and closes the session).
  std::size_t WriteInline(const std::uint8_t* header, const qorcore::allocator::RecycledMemory& block);

  const std::optional<PeerCredentials> mPeer;
  Socket mSocket;
  const int mFd;  // mSocket's descriptor, read without touching the asio object from other threads
  using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                  boost::asio::wait_traits<std::chrono::steady_clock>,
                                                  boost::asio::io_context::executor_type>;
  Timer mCloseTimer;
  Timer mFrameTimer;
  Timer mIdleTimer;
  const std::shared_ptr<TlsContext> mTlsContext;
  const std::unique_ptr<TlsStream> mTls;  // over mSocket; null for plain sessions
  std::string mPeerSubject;               // written by the handshake, before the session starts
  std::size_t mEarlyBytes = 0;  // read into the decoder's space by a client's handshake, for Start

  // Guarded by mSendMutex.
  std::vector<Outgoing> mQueue;
  std::size_t mQueuedBytes = 0;  // queued and in flight, headers included
  bool mWriteScheduled = false;  // a DoWrite is posted or a batch is in flight

  // Strand only.
  std::vector<Outgoing> mBatch;  // in flight
  std::vector<iovec> mIov;
  std::size_t mIovPos = 0;
  std::vector<std::uint8_t> mTlsStage;  // a small batch, gathered for the TLS stream
  std::vector<boost::asio::const_buffer> mTlsBuffers;
  FrameDecoder mDecoder;
  bool mFrameTimerArmed = false;
  bool mIdleTimerArmed = false;
  std::chrono::steady_clock::time_point mLastArrival;  // of the peer's last bytes, while the idle timeout is on
  std::shared_ptr<void> mAddressSlot;
  std::uint64_t mTimedFrame = ~std::uint64_t{0};  // the decoder's FrameNumber when mFrameStart was taken
  std::chrono::steady_clock::time_point mFrameStart;
  bool mReadPending = false;
  bool mReadAny = false;  // a plain client's first read has been looked at
  bool mReadPaused = false;  // too much held for want of a listener, or the application paused
  bool mParseStopped = false;  // the last parse stopped for a pause, leaving whole frames behind
  bool mPeerWatched = false;   // WatchPeerWhilePaused's wait is queued
  bool mLingering = false;
  bool mTlsShutdownDue = false;  // the close waits for the read under way to make way for close_notify
  bool mHandshakeStopped = false;  // AbortHandshake ended the server's handshake
  bool mHandshakeTimedOut = false;  // its timeout did
  bool mHandshakeEnded = false;    // the server's handshake has completed or failed
  // While a read's messages are being delivered, Sends from their callbacks only queue; the
  // replies to a whole burst then leave in one gathered write when the delivery ends.
  bool mDelivering = false;
  bool mWriteDeferred = false;
  bool mAwaitingWritable = false;  // a wait for room in the socket is queued (plain sessions)
  std::size_t mBurstBytes = 0;  // queued by the burst under way since its last write began
  std::size_t mBurstPieceBytes = 0;  // what the burst under way queues before its next write; see Send
  std::size_t mBurstTotalBytes = 0;  // queued by the burst under way in all
  bool mBurstPieceSeen = false;      // the burst under way has reached its first piece
  bool mWriteFailed = false;    // an early write of the burst under way failed: close at its end
};

}  // namespace qortransport::internal
