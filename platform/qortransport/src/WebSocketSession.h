// One WebSocket connection (RFC 6455) over TCP, or over TLS on TCP: one message per binary
// WebSocket message, its bytes those a socket session would put after its length header.
//
// The server side starts as a TCP connection a SocketServer accepted and handed to its
// WebSocketAcceptor: the TLS handshake when there is TLS, then the HTTP upgrade request, read
// within QorTransportWebSocketHandshakeTimeoutMs and QorTransportWebSocketMaxHeaderBytes, its path
// and Origin checked before the session exists; a refusal is answered (404, 403, 400...) and the
// connection closed, with a trace line, and no session-started callback ever sees it.
// The client side makes the upgrade on the caller's thread, by poll, bounded by a deadline (the
// same layer as a TLS client's handshake), so it works from any thread, the transport's own
// included.
//
// Reading: each read takes what has arrived of the current message into a buffer that grows only
// as the bytes arrive (doubling, bounded by QorTransportMaxMessageBytes; what is above the base
// size is charged to the transport's QorTransportMaxPartialBytes). A message under way must be
// complete within QorTransportFrameTimeoutMs, fragmented or not. Text messages are refused (close
// code 1003): every peer of this transport sends binary ones.
// Writing: each message one unfragmented binary frame that this side frames itself
// (WebSocketFrames.h), so that a queue of messages leaves in one write of the socket: what was
// queued while the last write was out goes as one batch, in pieces of up to 64 KiB staged in one
// buffer (a client's payloads masked into it with a fresh key per frame; with TLS all of it, so
// that a batch becomes few records), a server's larger payloads over plain TCP written straight
// from their blocks by one gathered sendmsg. A Send from one of the session's callbacks while a
// message is delivered only queues: the replies to the messages the stream had already received
// leave together once it has to wait for the socket (or in pieces while the burst goes on, as
// the socket transport's QorTransportBurstWriteBytes says). The stream's own frames (pongs,
// pings, close frames) go between two batches, never inside one (WsGate).
// Keepalive: after QorTransportKeepAliveIdleS without a byte from the peer a ping goes out, and
// another every QorTransportKeepAliveIntervalS; after QorTransportKeepAliveCount intervals
// without an answer the session fails. While this side does not read (paused), nobody is judged.
// Closing: what is queued is flushed, then the close handshake (close frame both ways, then the
// end of the stream), all within the close timeout.
#pragma once
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "FrameDecoder.h"
#include "ServerCore.h"
#include "SessionCore.h"
#include "TlsStream.h"
#include "WebSocketFrames.h"
#include "WebSocketOrigin.h"

namespace qortransport::internal {

// The plain stream's layer: the TLS client's deadline layer with the throwing forms of its
// synchronous calls, which the upgrade's synchronous code requires to exist.
class WsLayer : public TlsLayer {
 public:
  using TlsLayer::TlsLayer;
  using TlsLayer::read_some;
  using TlsLayer::write_some;
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// The end of the stream after the close handshake: the socket's sending side shut down, then what
// the peer still sends read away until its end, which a peer that never ends it cannot hold
// beyond kTeardownLimit (the stream itself begins this when it fails a connection for a protocol
// error, with no timer of the session's running). With TLS no close_notify is sent: the
// WebSocket close frames already ended the conversation.
inline constexpr std::chrono::milliseconds kTeardownLimit{1000};
inline TlsSocket& SocketOf(TlsLayer& layer) { return static_cast<TlsSocket&>(layer.lowest_layer()); }
void teardown(boost::beast::role_type role, TlsLayer& layer, boost::system::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type role, TlsLayer& layer, Handler&& handler) {
  using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                  boost::asio::wait_traits<std::chrono::steady_clock>,
                                                  boost::asio::io_context::executor_type>;
  TlsSocket& socket = SocketOf(layer);
  const auto executor = boost::asio::get_associated_executor(handler, socket.get_executor());
  struct Watch {
    explicit Watch(TlsSocket& s) : timer(s.get_executor()) {}
    Timer timer;
    bool expired = false;
  };
  auto watch = std::make_shared<Watch>(socket);
  watch->timer.expires_after(kTeardownLimit);
  // The teardown's handler holds the session, and with it the socket, until the timer is done.
  watch->timer.async_wait(
      boost::asio::bind_executor(executor, [&socket, raw = watch.get()](const boost::system::error_code& ec) {
        if (ec) return;
        raw->expired = true;
        boost::system::error_code ignored;
        socket.close(ignored);
      }));
  boost::beast::websocket::async_teardown(
      role, socket,
      boost::asio::bind_executor(executor, [watch, handler = std::forward<Handler>(handler)](
                                               const boost::system::error_code& ec) mutable {
        watch->timer.cancel();
        // A peer that did not end in time ended nonetheless, as far as the close is concerned.
        std::move(handler)(watch->expired ? boost::system::error_code(boost::asio::error::eof) : ec);
      }));
}
inline void teardown(boost::beast::role_type role, WsLayer& layer, boost::system::error_code& ec) {
  teardown(role, static_cast<TlsLayer&>(layer), ec);
}
template <class Handler>
void async_teardown(boost::beast::role_type role, WsLayer& layer, Handler&& handler) {
  async_teardown(role, static_cast<TlsLayer&>(layer), std::forward<Handler>(handler));
}
inline void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec) {
  teardown(role, stream.next_layer(), ec);
}
template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}
void beast_close_socket(TlsLayer& layer);

// The WebSocket stream's next layer: reads pass through; writes are one writer's at a time, either
// the stream's (its handshake, pongs, pings and close frames: each a write of its own) or a
// batch of the session's frames (between BeginBatch and EndBatch), so neither lands inside the
// other. A stream write asked for during a batch waits for its end (on a timer that never
// expires, cancelled by EndBatch, so the io_context owns the waiting operation); a batch asked
// for while the stream writes is refused, and the kick runs (posted by its owner) once the
// stream's write is done. Strand only.
template <class Next>
class WsGate {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit WsGate(Args&&... args) : mNext(std::forward<Args>(args)...), mWake(mNext.get_executor()) {}
  executor_type get_executor() { return mNext.get_executor(); }
  Next& next_layer() { return mNext; }

  // The synchronous forms: only a client's upgrade uses them, before any batch.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return mNext.read_some(buffers);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return mNext.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return mNext.write_some(buffers);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    return mNext.write_some(buffers, ec);
  }
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (mReadHook) mReadHook();
    mNext.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (!mBatch) {
      Issue(buffers, std::forward<Handler>(handler));
      return;
    }
    // The buffers stay valid until the handler runs: the operation that asked holds them.
    std::vector<boost::asio::const_buffer> copy(boost::asio::buffer_sequence_begin(buffers),
                                                boost::asio::buffer_sequence_end(buffers));
    mStreamWaiting = true;
    mWake.expires_at(Timer::time_point::max());
    const auto executor = boost::asio::get_associated_executor(handler, get_executor());
    mWake.async_wait(boost::asio::bind_executor(
        executor, [this, copy = std::move(copy), handler = std::forward<Handler>(handler)](
                      const boost::system::error_code&) mutable {
          // The handler holds the session, and with it this layer.
          mStreamWaiting = false;
          Issue(copy, std::move(handler));
        }));
  }

  // False while the stream writes or waits to: the kick comes when it is done.
  bool BeginBatch() {
    if (mStreamWrites > 0 || mStreamWaiting) {
      mBatchWaiting = true;
      return false;
    }
    mBatch = true;
    return true;
  }
  void EndBatch() {
    mBatch = false;
    if (mStreamWaiting) mWake.cancel();
  }
  void SetKick(std::function<void()> kick) { mKick = std::move(kick); }
  // Runs as the stream asks the layer below for bytes, before the read starts.
  void SetReadHook(std::function<void()> hook) { mReadHook = std::move(hook); }

 private:
  using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                  boost::asio::wait_traits<std::chrono::steady_clock>,
                                                  boost::asio::io_context::executor_type>;
  template <class Buffers, class Handler>
  void Issue(const Buffers& buffers, Handler&& handler) {
    ++mStreamWrites;
    const auto executor = boost::asio::get_associated_executor(handler, get_executor());
    mNext.async_write_some(
        buffers, boost::asio::bind_executor(executor, [this, handler = std::forward<Handler>(handler)](
                                                          const boost::system::error_code& ec, std::size_t n) mutable {
          --mStreamWrites;
          // The kick only posts: the handler may write on at once (the rest of its frame), and
          // the batch then waits again.
          if (mStreamWrites == 0 && !mStreamWaiting && mBatchWaiting) {
            mBatchWaiting = false;
            if (mKick) mKick();
          }
          std::move(handler)(ec, n);
        }));
  }

  Next mNext;
  Timer mWake;
  std::function<void()> mKick;
  std::function<void()> mReadHook;
  int mStreamWrites = 0;
  bool mStreamWaiting = false;
  bool mBatch = false;
  bool mBatchWaiting = false;
};
template <class Next>
void teardown(boost::beast::role_type role, WsGate<Next>& gate, boost::system::error_code& ec) {
  teardown(role, gate.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WsGate<Next>& gate, Handler&& handler) {
  async_teardown(role, gate.next_layer(), std::forward<Handler>(handler));
}

class WebSocketSession final : public SessionCore {
 public:
  using Socket = TlsSocket;

  WebSocketSession(std::shared_ptr<IoCore> core, std::shared_ptr<ServerCore> server,
                   std::weak_ptr<Transporter> transporter, const TransportSettings& settings, Socket socket,
                   std::string spec, std::shared_ptr<TlsContext> tls);
  ~WebSocketSession() override;

  std::string GetPeerSubject() const override { return mPeerSubject; }
  TransportError Send(const std::shared_ptr<qorcore::allocator::RecycledMemory>& message,
                      const SendCompletion& done) override;

  // After the handshake: reads until the session ends (a server's runs the started callbacks
  // first). From here on the session keeps itself alive until it has closed.
  void Start();
  // Client, before Start: the TLS handshake when there is TLS, then the upgrade, on the caller's
  // thread until deadline. False with *failure saying why.
  bool ClientHandshake(const std::string& host, std::uint16_t port, const std::string& path,
                       const TlsOptions* tls, std::chrono::steady_clock::time_point deadline, bool deadlineBySetting,
                       ConnectFailure* failure);
  // Server, before Start, on the session's strand: done(true) once it may start, done(false) when
  // it was refused or failed (with its trace line written).
  void ServerHandshake(const WebSocketPolicy& policy, std::function<void(bool ok)> done);
  void AbortHandshake();
  // The peer address's count (QorTransportMaxSessionsPerAddress), held as long as the session.
  void HoldAddressSlot(std::shared_ptr<void> slot) { mAddressSlot = std::move(slot); }

 private:
  using PlainStream = boost::beast::websocket::stream<WsGate<WsLayer>>;
  using SecureStream = boost::beast::websocket::stream<WsGate<TlsStream>>;
  using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                  boost::asio::wait_traits<std::chrono::steady_clock>,
                                                  boost::asio::io_context::executor_type>;
  using Clock = std::chrono::steady_clock;
  struct Outgoing {
    std::shared_ptr<qorcore::allocator::RecycledMemory> block;
    SendCompletion done;
  };

  std::shared_ptr<WebSocketSession> Self() {
    return std::static_pointer_cast<WebSocketSession>(shared_from_this());
  }
  // Runs f on the stream, whichever of the two it is.
  template <class F>
  decltype(auto) WithStream(F&& f) {
    if (mPlain) return f(*mPlain);
    return f(*mSecure);
  }
  TlsStream& Tls() { return mSecure->next_layer().next_layer(); }
  void Configure(bool client);

  // REQUIRES (all below): on the strand.
  void ReadUpgrade(const WebSocketPolicy& policy);
  void CheckUpgrade(const WebSocketPolicy& policy, const boost::system::error_code& ec);
  void Refuse(unsigned status, const std::string& why, const std::string& body);
  void DrainRefused();  // reads away what a refused peer still sends, until its end
  void EndHandshake(bool ok);
  void OnCloseRequested() override;
  void OnHeldDrained() override;
  void OnDeliveryResumed() override;
  void DoRead();
  void HandleRead(const boost::system::error_code& ec, std::size_t length);
  void ContinueReading();
  void WatchPeerWhilePaused();
  bool GrowBuffer();  // false: the budget refused (the session is closed)
  void ReleaseBuffer();
  void WatchMessage();
  void HandleMessageTimer(const boost::system::error_code& ec);
  void ArmKeepAlive(Clock::time_point at);
  void HandleKeepAlive(const boost::system::error_code& ec);
  void DoWrite();
  bool BeginBatch();
  void EndBatch();
  bool FillPiece();   // false: the write failed
  bool WritePlain();  // true: the batch is out; false: waiting for the socket, or failed
  void WriteSecure();
  // A batch's wait or TLS write has completed: true when the batch goes on.
  bool BatchStepDone(const boost::system::error_code& ec);
  void CompleteBatch();
  void WriteFailed(const std::string& why);
  void ReadOn();  // after a read's handling: the next read, then the burst's flush when due
  void OnStreamReads();
  void ScheduleFlush();
  void FlushBurst();
  void StartCloseHandshake();
  void CloseNow(const char* reason);

  Socket mSocket;
  const std::shared_ptr<TlsContext> mTlsContext;
  std::unique_ptr<PlainStream> mPlain;    // exactly one of the two
  std::unique_ptr<SecureStream> mSecure;
  Timer mCloseTimer;    // also the handshake's
  Timer mMessageTimer;
  Timer mKeepAliveTimer;
  std::string mPeerSubject;  // written by the handshake, before the session starts
  std::shared_ptr<void> mAddressSlot;

  // Guarded by mSendMutex.
  std::vector<Outgoing> mQueue;
  std::size_t mQueuedBytes = 0;
  bool mWriteScheduled = false;

  // Strand only.
  std::function<void(bool)> mHandshakeDone;
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> mRequest;
  boost::beast::flat_buffer mRequestBuffer;
  std::shared_ptr<boost::beast::http::response<boost::beast::http::string_body>> mRefusal;
  std::array<char, 512> mDrain;
  bool mHandshakeEnded = false;
  bool mHandshakeStopped = false;
  bool mHandshakeTimedOut = false;
  // The batch being written (strand only): its messages, the one being staged and how much of
  // its payload is, the piece's buffers (staged bytes and, for a server over plain TCP, larger
  // payloads straight from their blocks).
  std::vector<Outgoing> mBatch;
  bool mBatchOpen = false;     // the gate is held for it
  bool mBatchPending = false;  // its wait or TLS write is under way
  std::size_t mBatchAt = 0;
  std::uint64_t mPayloadAt = 0;
  bool mHeaderStaged = false;
  WsMaskKey mKey{};
  std::unique_ptr<std::uint8_t[]> mStage;
  std::size_t mStageCapacity = 0;
  std::vector<iovec> mIov;
  std::size_t mIovPos = 0;
  // The burst (strand only): replies queued while messages are delivered, written when the stream
  // has to wait for the socket, or in pieces of mBurstPieceBytes while the burst goes on.
  bool mDelivering = false;
  bool mWriteDeferred = false;
  bool mWriteFailed = false;  // during a delivery: the close waits for its end
  bool mFlushPosted = false;
  bool mDeliveredSinceFlush = false;
  // The read asked for last completes from what the stream already holds (it did not ask the
  // socket): its handling decides on the flush.
  bool mCompletionComing = false;
  bool mInReadOn = false;
  bool mStreamAsked = false;
  std::size_t mBurstBytes = 0;
  std::size_t mBurstPieceBytes = 0;
  qorcore::ByteBuffer mMessage;      // the message under way; its size is the read space
  qorcore::ByteBuffer mSpare;        // a delivered small message's vector, unshared since: the next one's
  std::size_t mArrived = 0;          // bytes of it so far
  std::size_t mCharged = 0;          // of its buffer, charged to the partial budget
  bool mMidMessage = false;
  std::uint64_t mMessages = 0;       // delivered so far: an unchanged count means the same message
  std::uint64_t mTimedMessage = ~std::uint64_t{0};
  Clock::time_point mMessageStart;
  bool mMessageTimerArmed = false;
  Clock::time_point mLastReceived;
  bool mPingPending = false;
  bool mReadPending = false;
  bool mReadPaused = false;
  bool mPeerWatched = false;  // a wait for readiness while paused is under way
  bool mCloseStarted = false;
};

// The WebSocket side of a SocketServer: takes each accepted connection through its handshake and
// starts the sessions that complete it. Handshakes under way count against the session limit;
// with TLS, also against QorTransportMaxTlsHandshakes.
class WebSocketAcceptor : public std::enable_shared_from_this<WebSocketAcceptor> {
 public:
  WebSocketAcceptor(WebSocketPolicy policy, std::shared_ptr<TlsContext> tls)
      : mPolicy(std::move(policy)), mTls(std::move(tls)) {}
  bool Tls() const { return mTls != nullptr; }
  std::size_t HandshakeCount();
  // handshakeEnded: called after each handshake ends, so a server at its handshake limit can
  // accept again.
  void Adopt(std::shared_ptr<IoCore> core, std::shared_ptr<ServerCore> server, std::weak_ptr<Transporter> transporter,
             const TransportSettings& settings, WebSocketSession::Socket socket, std::string spec,
             std::shared_ptr<void> addressSlot, std::function<void()> handshakeEnded);
  void AbortAll();

 private:
  const WebSocketPolicy mPolicy;
  const std::shared_ptr<TlsContext> mTls;
  std::mutex mMutex;
  std::unordered_map<WebSocketSession*, std::weak_ptr<WebSocketSession>> mHandshaking;  // guarded by mMutex
};

}  // namespace qortransport::internal
