#include "SocketSession.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "CallUser.h"
#include "Iovecs.h"
#include "TransportTrace.h"
#include "qorcore/serialization/JSON.h"

namespace qortransport::internal {
namespace {

constexpr std::size_t kHeaderSize = FrameDecoder::kHeaderSize;
// The pieces a burst's replies leave in grow up to this (unless QorTransportBurstWriteBytes is
// larger): the first piece lets the peer start, the later ones save writes.
constexpr std::size_t kMaxBurstPieceBytes = 64 * 1024;
// The last delivery on this thread whose replies reached a first piece: its session and its end.
// A delivery that follows another session's that closely is one of several this thread serves in
// turn (their reads were ready at once): its peer gets nothing from an early piece, since this
// thread comes back to that session only after the others, so its first piece is a full one. That
// saves a write, and a wake-up of the peer, per delivery of a thread with many busy sessions.
struct BusyDelivery {
  const void* session = nullptr;
  std::chrono::steady_clock::time_point end;
};
thread_local BusyDelivery tLastBusyDelivery __attribute__((tls_model("initial-exec")));
constexpr std::chrono::microseconds kBackToBack{100};
// A TLS batch up to this size is copied into one buffer: the stream makes a record per buffer.
constexpr std::size_t kTlsStageBytes = 64 * 1024;
// Whether bytes start a TLS record, an alert (21) or a handshake (22) record of SSL 3.0 to
// TLS 1.3 (version 3, 0 to 4), rather than a frame: read as a frame's header, that is a length
// above 350 MB, which the limit refuses anyway unless raised that far.
bool IsTlsRecordStart(const std::uint8_t* bytes, std::size_t length, std::size_t maxMessageBytes) {
  if (length < 4 || (bytes[0] != 21 && bytes[0] != 22) || bytes[1] != 3 || bytes[2] > 4) return false;
  const std::size_t announced = (std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) |
                                (std::size_t{bytes[2]} << 8) | std::size_t{bytes[3]};
  return announced > maxMessageBytes;
}

// How long a TLS 1.3 client waits after its handshake for the server's verdict on its
// certificate, at least (4 times the handshake's time when that is more): loopback and LAN
// answers take far less; a server that sends no ticket costs this.
constexpr int kVerdictWaitMs = 1000;

// TCP keepalive as the settings ask, on a TCP socket; nothing on any other.
void SetKeepAlive(int fd, const TransportSettings& settings, const std::string& spec) {
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
    return;
  }
  const int on = settings.keepAliveIdleS > 0 ? 1 : 0;
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0;
  if (on) {
    ok = ok && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &settings.keepAliveIdleS, sizeof(int)) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &settings.keepAliveIntervalS, sizeof(int)) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &settings.keepAliveCount, sizeof(int)) == 0;
  }
  if (!ok && TraceOn(TraceLevel_kError)) {
    TraceLine(TraceLevel_kError, std::string("cannot set TCP keepalive: ") + std::strerror(errno) + " on " + spec);
  }
}

}  // namespace

SocketSession::SocketSession(std::shared_ptr<IoCore> core, std::shared_ptr<ServerCore> server,
                             std::weak_ptr<Transporter> transporter, const TransportSettings& settings, Socket socket,
                             std::string spec, std::optional<PeerCredentials> peer, std::shared_ptr<TlsContext> tls)
    : SessionCore(std::move(core), socket.get_executor().context(), std::move(server), std::move(transporter),
                  settings, std::move(spec)),
      mPeer(peer),
      mSocket(std::move(socket)),
      mFd(mSocket.native_handle()),
      mCloseTimer(mSocket.get_executor()),
      mFrameTimer(mSocket.get_executor()),
      mIdleTimer(mSocket.get_executor()),
      mTlsContext(std::move(tls)),
      mTls(mTlsContext ? std::make_unique<TlsStream>(TlsLayer(mSocket), *mTlsContext) : nullptr),
      mDecoder(settings.maxMessageBytes, settings.partialBudget, qorcore::serialization::kJSONParsePadding) {
  SetKeepAlive(mFd, mSettings, GetSpec());
}

SocketSession::~SocketSession() = default;

void SocketSession::Start() {
  boost::asio::post(mStrand, [self = Self()] {
    if (self->mState.load() != State_kOpen) return;  // closed before it started: never announced
    self->KeepAliveUntilClosed();
    if (!self->RunStartedCallbacks()) {
      self->Close();
      return;
    }
    if (self->mState.load() != State_kOpen) return;
    self->mLastArrival = std::chrono::steady_clock::now();
    self->WatchIdle();
    if (const std::size_t early = std::exchange(self->mEarlyBytes, 0); early > 0) {
      self->mReadPending = true;  // as if a read had just brought them
      self->HandleRead({}, early);
    } else {
      self->DoRead();
    }
  });
}

bool SocketSession::ClientHandshake(const std::string& peerName, bool verify, int timeoutMs, bool bySetting,
                                    ConnectFailure* failure) {
  std::string error;
  if (!SetTlsPeerName(*mTls, peerName, verify, &error)) {
    *failure = ConnectFailure{ConnectError_kBadOptions, error};
    return false;
  }
  TlsLayer& layer = mTls->next_layer();
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(timeoutMs);
  layer.deadline = deadline;
  TlsHandshakeWatch watch;
  WatchHandshake(*mTls, &watch);
  boost::system::error_code ec;
  mTls->handshake(TlsStream::client, ec);
  if (!ec && SSL_version(mTls->native_handle()) == TLS1_3_VERSION && watch.certificateRequested) {
    // TLS 1.3: our handshake ended before the server judged our certificate. Its verdict comes
    // next: a session ticket (or a first message) when it accepts, an alert when it refuses. A
    // server that sends neither soon gets the session anyway; a refusal then closes it.
    // A slow server (or path) took its time over the handshake too: it gets as much again, 4 times.
    const auto now = std::chrono::steady_clock::now();
    layer.deadline = std::min(deadline, now + std::max<std::chrono::steady_clock::duration>(
                                                   std::chrono::milliseconds(kVerdictWaitMs), 4 * (now - start)));
    layer.stopWaiting = &watch.ticket;
    const std::span<std::uint8_t> space = mDecoder.ReadSpace();
    boost::system::error_code readEc;
    mEarlyBytes = mTls->read_some(boost::asio::buffer(space.data(), space.size()), readEc);
    layer.stopWaiting = nullptr;
    if (readEc && readEc != boost::asio::error::would_block && readEc != boost::asio::error::timed_out) ec = readEc;
  }
  WatchHandshake(*mTls, nullptr);
  if (ec) {
    *failure = ClientTlsFailure(*mTls, watch, ec, timeoutMs, bySetting);
    return false;
  }
  if (verify) mPeerSubject = TlsPeerSubject(*mTls);  // an unverified subject names nobody
  return true;
}

void SocketSession::ServerHandshake(int timeoutMs, std::function<void(bool ok, const std::string& error)> done) {
  boost::asio::post(mStrand, [self = Self(), timeoutMs, done = std::move(done)]() mutable {
    // The close timer is free until the session starts.
    self->mCloseTimer.expires_after(std::chrono::milliseconds(timeoutMs));
    self->mCloseTimer.async_wait(boost::asio::bind_executor(self->mStrand, [self](const boost::system::error_code& ec) {
      // An expiry already queued when the handshake completed must leave the session's reads be.
      if (ec || self->mHandshakeEnded) return;
      self->StopHandshake(false);
    }));
    auto finish = [self, done = std::move(done)](const boost::system::error_code& ec, std::string notTls = {}) {
      self->mHandshakeEnded = true;
      self->mCloseTimer.cancel();
      if (ec || !notTls.empty()) {
        done(false, self->mHandshakeStopped    ? kHandshakeStopped
                    : self->mHandshakeTimedOut ? "QorTransportTlsHandshakeTimeoutMs passed"
                    : !notTls.empty()          ? notTls
                                               : TlsFailureText(*self->mTls, ec));
        return;
      }
      self->mPeerSubject = TlsPeerSubject(*self->mTls);
      done(true, {});
    };
    // The first byte tells a TLS client (a handshake record, 22) from a plain one, which is sent
    // a TLS alert: a client of this library then knows it met a TLS server. (OpenSSL itself
    // closes without a word.)
    self->mSocket.async_wait(
        Socket::wait_read, boost::asio::bind_executor(self->mStrand, [self, finish = std::move(finish)](
                                                                         const boost::system::error_code& ec) mutable {
          if (ec) {
            finish(ec);
            return;
          }
          unsigned char first = 0;
          if (::recv(self->mFd, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1 && first != 22) {
            // protocol_version (70), fatal, in a TLS 1.0 record as any version reads it.
            static constexpr unsigned char kAlert[] = {21, 3, 1, 0, 2, 2, 70};
            [[maybe_unused]] const ssize_t sent = ::send(self->mFd, kAlert, sizeof(kAlert), MSG_NOSIGNAL | MSG_DONTWAIT);
            finish({}, "the client does not speak TLS (its first bytes are no TLS record)");
            return;
          }
          self->mTls->async_handshake(TlsStream::server,
                                      boost::asio::bind_executor(self->mStrand, std::move(finish)));
        }));
  });
}

void SocketSession::AbortHandshake() {
  boost::asio::post(mStrand, [self = Self()] {
    if (!self->mHandshakeEnded) self->StopHandshake(true);
  });
}

void SocketSession::StopHandshake(bool serverStopped) {
  (serverStopped ? mHandshakeStopped : mHandshakeTimedOut) = true;
  // Closed, not only cancelled: a cancel reaches only the operation under way, and a handshake
  // between two of its reads (one completed, its handler queued) would start the next one
  // unbounded. On a closed socket every further operation fails at once.
  boost::system::error_code ignored;
  mSocket.close(ignored);
}

TransportError SocketSession::Send(const std::shared_ptr<qorcore::allocator::RecycledMemory>& message,
                                   const SendCompletion& done) {
  if (!message) return TransportError_kFailed;
  const std::size_t size = message->Size();
  if (size > mSettings.maxMessageBytes) return RefuseTooLarge(size);
  const auto n = static_cast<std::uint32_t>(size);
  const std::array<std::uint8_t, 4> header = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                              static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  const bool onStrand = mStrand.running_in_this_thread();
  // A reply inside a read's burst waits for the burst's other replies: one write for them all.
  const bool joinBurst = onStrand && mDelivering;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(mSendMutex);
    if (mState.load() != State_kOpen) return TransportError_kDisconnected;
    if (mQueuedBytes > 0 && mQueuedBytes + size + kHeaderSize > mSettings.maxQueuedBytes) {
      return TransportError_kFailed;
    }
    std::size_t written = 0;
    if (!mWriteScheduled && !joinBurst && !mTls) {
      // Idle: nothing queued or in flight, so writing here keeps the order and the single
      // writer; the lock keeps the next Send and CloseNow's close behind this write.
      written = WriteInline(header.data(), *message);
      if (written == size + kHeaderSize) {
        if (done) {
          boost::asio::post(mStrand, [self = Self(), done] {
            CallUserVoid("send completion", done, TransportError_kSuccess);
          });
        } else if (!onStrand && !mServer) {
          // A client's message from an application thread is most likely a request.
          IoCore::ExpectAnswer(mStrand.get_inner_executor().context());
        }
        return TransportError_kSuccess;
      }
    }
    mQueue.emplace_back(Outgoing{message, done, header, written});
    mQueuedBytes += size + kHeaderSize;
    start = !mWriteScheduled;
    mWriteScheduled = true;
  }
  if (joinBurst) {
    // Strand only: the burst's deferred write is this session's to start.
    if (start) mWriteDeferred = true;
    mBurstBytes += size + kHeaderSize;
    mBurstTotalBytes += size + kHeaderSize;
    if (mBurstPieceBytes == 0) mBurstPieceBytes = mSettings.burstWriteBytes;
    if (mSettings.burstWriteBytes > 0 && mBurstBytes >= mBurstPieceBytes && (mWriteDeferred || (mAwaitingWritable && !mBatch.empty()))) {
      if (!mBurstPieceSeen) {
        mBurstPieceSeen = true;
        const BusyDelivery& last = tLastBusyDelivery;
        if (last.session != nullptr && last.session != this &&
            std::chrono::steady_clock::now() - last.end < kBackToBack) {
          mBurstPieceBytes = std::max(mBurstPieceBytes, kMaxBurstPieceBytes);
          return TransportError_kSuccess;
        }
      }
      mBurstBytes = 0;
      mBurstPieceBytes = std::max(mBurstPieceBytes, std::min(2 * mBurstPieceBytes, kMaxBurstPieceBytes));
      if (mWriteDeferred) {
        mWriteDeferred = false;
        DoWrite();
      } else {
        // An earlier piece found the socket full and waits for room, which the strand, busy with
        // this burst, would not see until the burst ends: meanwhile every later reply would pile
        // up here (a stream's callback queues all of its replies). The peer may well have read
        // since: one more try per piece.
        RetryWrite();
      }
    }
    return TransportError_kSuccess;
  }
  if (!start) return TransportError_kSuccess;
  if (onStrand) {
    DoWrite();
  } else {
    boost::asio::post(mStrand, [self = Self()] { self->DoWrite(); });
  }
  return TransportError_kSuccess;
}

std::size_t SocketSession::WriteInline(const std::uint8_t* header, const qorcore::allocator::RecycledMemory& block) {
  iovec iov[2] = {iovec{const_cast<std::uint8_t*>(header), kHeaderSize},
                  iovec{const_cast<std::uint8_t*>(block.Data()), block.Size()}};
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = block.Size() > 0 ? 2 : 1;
  for (;;) {
    const ssize_t written = ::sendmsg(mFd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written >= 0) return static_cast<std::size_t>(written);
    if (errno != EINTR) return 0;
  }
}

// ---- reading

void SocketSession::DoRead() {
  mReadPending = true;
  const std::span<std::uint8_t> space = mDecoder.ReadSpace();
  auto handler = boost::asio::bind_executor(mStrand, [self = Self()](const boost::system::error_code& ec,
                                                                      std::size_t n) { self->HandleRead(ec, n); });
  if (mTls) {
    mTls->async_read_some(boost::asio::buffer(space.data(), space.size()), std::move(handler));
  } else {
    mSocket.async_read_some(boost::asio::buffer(space.data(), space.size()), std::move(handler));
  }
}

void SocketSession::HandleRead(const boost::system::error_code& ec, std::size_t length) {
  mReadPending = false;
  if (Finished()) {
    mDecoder.Reset();  // a TLS session's close left it to this read (see CloseNow)
    return;
  }
  if (mTlsShutdownDue) {
    // The read made way for close_notify (cancelled, or done first: what it brought is dropped,
    // as anything arriving while closing is).
    mDecoder.Reset();
    if (ec && ec != boost::asio::error::operation_aborted) {
      CloseNow("peer closed");
      return;
    }
    StartTlsShutdown();
    return;
  }
  if (ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    const bool open = mState.load() == State_kOpen;
    if (mDecoder.MidFrame() && open && TraceOn(TraceLevel_kError)) {
      TraceLine(TraceLevel_kError, "peer ended the stream inside a frame (" + std::to_string(mDecoder.Arrived()) +
                                       " bytes of it received) on " + GetSpec());
    } else if (ec == boost::asio::ssl::error::stream_truncated && open && TraceOn(TraceLevel_kError)) {
      // Between messages: without close_notify the end may be a cut, not the peer's close.
      TraceLine(TraceLevel_kError, "TLS stream truncated: the peer's end came without close_notify on " + GetSpec());
    }
    const bool ended = ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated;
    if (!ended && mTls && TraceOn(TraceLevel_kInfo)) {
      TraceLine(TraceLevel_kInfo, "TLS read failed: " + ec.message() + " on " + GetSpec());
    }
    CloseNow(ended ? "peer closed" : "read failed");
    return;
  }
  if (!mServer && !mTls && !mReadAny) {
    mReadAny = true;
    // What a TLS server answers a plain client with (ours an alert): told apart from a frame
    // also while closing, when a notification was all the client had to send.
    if (IsTlsRecordStart(mDecoder.ReadSpace().data(), length, mSettings.maxMessageBytes)) {
      const std::string line =
          "the server speaks TLS (its first bytes are a TLS record, not a frame) on " + GetSpec() + "; closing";
      if (TraceOn(TraceLevel_kError)) {
        TraceLine(TraceLevel_kError, line);
      } else {
        static DefaultReport report;  // also with tracing off, a few lines a second
        report.Line([&] { return line; });
      }
      CloseNow("the server speaks TLS");
      return;
    }
  }
  if (mState.load() != State_kOpen) {
    // Closing: what still arrives is not delivered; reading goes on only to see the peer's end.
    mDecoder.Reset();
    DoRead();
    return;
  }
  mDecoder.Commit(length);
  if (mSettings.idleTimeoutMs > 0) mLastArrival = std::chrono::steady_clock::now();
  mDelivering = true;
  const bool reading = ParseFrames();
  EndDelivery();
  if (!reading) return;
  ContinueReading();
}

void SocketSession::WatchFrame() {
  if (mSettings.frameTimeoutMs <= 0 || mState.load() != State_kOpen || !mDecoder.MidFrame()) return;
  if (mTimedFrame != mDecoder.FrameNumber()) {
    mTimedFrame = mDecoder.FrameNumber();
    mFrameStart = std::chrono::steady_clock::now();
  }
  if (mFrameTimerArmed) return;
  mFrameTimerArmed = true;
  mFrameTimer.expires_at(mFrameStart + std::chrono::milliseconds(mSettings.frameTimeoutMs));
  mFrameTimer.async_wait(boost::asio::bind_executor(
      mStrand, [self = Self()](const boost::system::error_code& ec) { self->HandleFrameTimer(ec); }));
}

void SocketSession::HandleFrameTimer(const boost::system::error_code& ec) {
  mFrameTimerArmed = false;
  if (ec || Finished() || mState.load() != State_kOpen || !mDecoder.MidFrame()) return;  // idle: no timer
  if (mReadPaused || DeliveryPaused() || mTimedFrame != mDecoder.FrameNumber()) {
    // This side stopped reading (the peer is not to blame): the clock starts again. (Every parse
    // starts the clock of the frame it leaves begun, so the clock is this frame's.)
    mTimedFrame = ~std::uint64_t{0};
    WatchFrame();
    return;
  }
  if (std::chrono::steady_clock::now() < mFrameStart + std::chrono::milliseconds(mSettings.frameTimeoutMs)) {
    WatchFrame();  // the frame began after the timer was armed
    return;
  }
  if (TraceOn(TraceLevel_kError)) {
    TraceLine(TraceLevel_kError, "frame incomplete after QorTransportFrameTimeoutMs (" +
                                     std::to_string(mSettings.frameTimeoutMs) + " ms; " +
                                     std::to_string(mDecoder.Arrived()) + " bytes of it received) on " + GetSpec() +
                                     "; closing");
  }
  CloseNow("frame timed out");
}

void SocketSession::EndDelivery() {
  mDelivering = false;
  if (mSettings.burstWriteBytes > 0 && mBurstTotalBytes >= mSettings.burstWriteBytes) {
    tLastBusyDelivery = BusyDelivery{this, std::chrono::steady_clock::now()};
  }
  mBurstBytes = 0;
  mBurstTotalBytes = 0;
  mBurstPieceSeen = false;
  mBurstPieceBytes = 0;  // the next burst starts again at QorTransportBurstWriteBytes
  if (mWriteFailed) {
    mWriteDeferred = false;
    CloseNow("write failed");
    return;
  }
  if (mWriteDeferred) {
    mWriteDeferred = false;
    DoWrite();
  }
}

bool SocketSession::ParseFrames() {
  BurstScope scope(*this);
  DeliveryBurst& burst = scope.burst;
  qorcore::ByteBuffer message;
  mParseStopped = false;
  while (!DeliveryPaused()) {  // paused: the rest waits in the decoder
    switch (mDecoder.Next(message)) {
      case FrameDecoder::Status_kMessage:
        Deliver(message, burst);  // left unshared, its buffer takes the next message
        if (mState.load() != State_kOpen) {
          // A callback closed the session: nothing more is delivered.
          mDecoder.Reset();
          return !Finished();
        }
        continue;
      case FrameDecoder::Status_kNeedMore:
        // Whichever step parsed (a read, a resume, the rest of a read after a pause), the frame
        // left begun is timed from here.
        WatchFrame();
        return true;
      case FrameDecoder::Status_kTooLarge:
        {
          // On by default: otherwise the peer sees its connection end and nobody sees why.
          static DefaultReport report;
          report.Line([&] {
            return "frame of " + std::to_string(mDecoder.Announced()) + " bytes exceeds the limit of " +
                   std::to_string(mSettings.maxMessageBytes) + " (QorTransportMaxMessageBytes) on " + GetSpec() +
                   "; closing";
          });
        }
        CloseNow("frame too large");
        return false;
      case FrameDecoder::Status_kOverBudget:
        if (TraceOn(TraceLevel_kError)) {
          TraceLine(TraceLevel_kError, "a frame of " + std::to_string(mDecoder.Announced()) + " bytes (" +
                                           std::to_string(mDecoder.Arrived()) +
                                           " received) would take the transport's partial messages above "
                                           "QorTransportMaxPartialBytes (" +
                                           std::to_string(mSettings.maxPartialBytes) + ") on " + GetSpec() +
                                           "; closing");
        }
        CloseNow("partial messages over the limit");
        return false;
    }
  }
  mParseStopped = true;
  WatchFrame();
  return true;
}

void SocketSession::ContinueReading() {
  if (Finished() || mReadPending) return;
  // A read starts only when the buffer holds no whole frame. The pause that stopped the parse may
  // be lifted from another thread at any moment, also between the checks below; its resume then
  // runs after this and, finding a read in flight, leaves the rest to that read, which would wait
  // for bytes the peer may never send (it waits for the answers). So what the buffer holds is
  // parsed first, until it is all out or the session is paused.
  for (;;) {
    if (mState.load() == State_kOpen && (HeldOverLimit() || DeliveryPaused())) {
      mReadPaused = true;  // the peer waits in the kernel's buffers until someone listens
      WatchPeerWhilePaused();
      return;
    }
    if (!mParseStopped || mState.load() != State_kOpen) break;
    mDelivering = true;
    const bool reading = ParseFrames();
    EndDelivery();
    if (!reading || Finished()) return;
  }
  if (mReadPaused) {
    mReadPaused = false;
    // The frame under way waited on this side, not on the peer: its clock starts again.
    mTimedFrame = ~std::uint64_t{0};
    WatchFrame();
    // Nor did the peer idle: its bytes waited unread.
    if (mSettings.idleTimeoutMs > 0) mLastArrival = std::chrono::steady_clock::now();
  }
  DoRead();
}

void SocketSession::WatchIdle() {
  if (!mServer || mSettings.idleTimeoutMs <= 0 || mIdleTimerArmed || mState.load() != State_kOpen) return;
  // Reads only stamp the time; the timer, armed for the last arrival, looks again when it expires.
  mIdleTimerArmed = true;
  mIdleTimer.expires_at(mLastArrival + std::chrono::milliseconds(mSettings.idleTimeoutMs));
  mIdleTimer.async_wait(boost::asio::bind_executor(
      mStrand, [self = Self()](const boost::system::error_code& ec) { self->HandleIdleTimer(ec); }));
}

void SocketSession::HandleIdleTimer(const boost::system::error_code& ec) {
  mIdleTimerArmed = false;
  if (ec || Finished() || mState.load() != State_kOpen) return;
  const auto now = std::chrono::steady_clock::now();
  if (mReadPaused || DeliveryPaused()) {
    mLastArrival = now;  // this side is not reading: the peer is not the one idling
  } else if (now >= mLastArrival + std::chrono::milliseconds(mSettings.idleTimeoutMs)) {
    if (TraceOn(TraceLevel_kError)) {
      TraceLine(TraceLevel_kError, "nothing arrived for QorTransportIdleTimeoutMs (" +
                                       std::to_string(mSettings.idleTimeoutMs) + " ms) on " + GetSpec() + "; closing");
    }
    Close();
    return;
  }
  WatchIdle();
}

void SocketSession::WatchPeerWhilePaused() {
  if (mPeerWatched || Finished()) return;
  // Readiness alone, nothing read: the socket reports each arrival once (its readiness is edge
  // triggered), so a peer held up by the pause wakes this at most once per segment it sends.
  mPeerWatched = true;
  mSocket.async_wait(Socket::wait_read, boost::asio::bind_executor(mStrand, [self = Self()](
                                                                            const boost::system::error_code& ec) {
    self->mPeerWatched = false;
    if (ec || self->Finished() || !self->mReadPaused) return;  // resumed: the reads see the end
    self->CheckPeerWhilePaused();
  }));
  // An end that came before the wait was queued wakes nothing: looked for once now.
  CheckPeerWhilePaused();
}

void SocketSession::CheckPeerWhilePaused() {
  pollfd p{mFd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) {
    WatchPeerWhilePaused();  // only more bytes: they wait for the resume
    return;
  }
  // The peer ended its stream (or it broke) while this side had paused reading: the session
  // closes now, rather than hold its descriptor and its closed callbacks back until a resume
  // that may never come. What the peer sent and was not delivered is dropped, as the messages a
  // paused session holds are when it closes.
  int unread = 0;
  ::ioctl(mFd, FIONREAD, &unread);
  if (TraceOn(TraceLevel_kInfo)) {
    TraceLine(TraceLevel_kInfo, "peer ended the stream while reading was paused (" + std::to_string(unread) +
                                    " bytes of it left unread) on " + GetSpec() + "; closing");
  }
  CloseNow("peer closed while paused");
}

void SocketSession::OnHeldDrained() {
  if (mReadPaused) ContinueReading();
}

void SocketSession::OnDeliveryResumed() {
  // A read still in flight delivers what the decoder holds when it completes (it then holds no
  // whole frame: only a pause stops the parse early, and a pause leaves no read behind).
  if (Finished() || mState.load() != State_kOpen || mReadPending) return;
  mDelivering = true;
  const bool reading = ParseFrames();
  EndDelivery();
  if (reading) ContinueReading();
}

// ---- writing

void SocketSession::DoWrite() {
  for (;;) {
    if (Finished()) return;
    bool closing = false;
    {
      std::lock_guard<std::mutex> lock(mSendMutex);
      if (mQueue.empty()) {
        mWriteScheduled = false;
        closing = mState.load() == State_kClosing;
      } else {
        mBatch.swap(mQueue);
      }
    }
    if (mBatch.empty()) {
      if (closing) BeginLinger();
      return;
    }
    mIov.clear();
    for (Outgoing& out : mBatch) {
      // Only the first message of a batch can have been begun by an inline write.
      const std::size_t skipHeader = std::min(out.written, kHeaderSize);
      const std::size_t skipBody = out.written - skipHeader;
      if (skipHeader < kHeaderSize) mIov.push_back(iovec{out.header.data() + skipHeader, kHeaderSize - skipHeader});
      if (out.block->Size() > skipBody) {
        mIov.push_back(iovec{const_cast<std::uint8_t*>(out.block->Data()) + skipBody, out.block->Size() - skipBody});
      }
    }
    mIovPos = 0;
    if (mTls) {
      WriteTls();
      return;
    }
    if (!WriteSome()) return;
    CompleteBatch();
  }
}

bool SocketSession::WriteSome() {
  const int fd = mFd;
  while (mIovPos < mIov.size()) {
    msghdr header{};
    header.msg_iov = mIov.data() + mIovPos;
    header.msg_iovlen = std::min<std::size_t>(mIov.size() - mIovPos, IOV_MAX);
    const ssize_t written = ::sendmsg(fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!mAwaitingWritable) {  // a retry within a burst may meet a full socket again
          mAwaitingWritable = true;
          mSocket.async_wait(Socket::wait_write,
                             boost::asio::bind_executor(mStrand, [self = Self()](const boost::system::error_code& ec) {
                               self->mAwaitingWritable = false;
                               self->HandleWritable(ec);
                             }));
        }
        return false;
      }
      if (TraceOn(TraceLevel_kInfo)) {
        TraceLine(TraceLevel_kInfo, std::string("write failed: ") + std::strerror(errno) + " on " + GetSpec());
      }
      if (mDelivering) {
        // A burst's early write: the close, and the closed callbacks with it, wait for the end of
        // the delivery rather than run inside the Send of a message callback.
        mWriteFailed = true;
        return false;
      }
      CloseNow("write failed");
      return false;
    }
    SkipWritten(mIov, &mIovPos, static_cast<std::size_t>(written));
  }
  return true;
}

void SocketSession::HandleWritable(const boost::system::error_code& ec) {
  if (Finished() || mBatch.empty()) return;
  if (ec) {
    if (ec != boost::asio::error::operation_aborted) CloseNow("write failed");
    return;
  }
  RetryWrite();
}

void SocketSession::RetryWrite() {
  if (!WriteSome()) return;
  CompleteBatch();
  DoWrite();
}

void SocketSession::WriteTls() {
  std::size_t total = 0;
  for (const iovec& v : mIov) total += v.iov_len;
  mTlsBuffers.clear();
  // The stream reads the blocks at each of its steps, also after a close has failed the batch and
  // let go of them: until its handler has run, they are held here.
  std::vector<std::shared_ptr<qorcore::allocator::RecycledMemory>> held;
  if (total <= kTlsStageBytes) {
    mTlsStage.resize(total);
    std::size_t at = 0;
    for (const iovec& v : mIov) {
      std::memcpy(mTlsStage.data() + at, v.iov_base, v.iov_len);
      at += v.iov_len;
    }
    mTlsBuffers.emplace_back(mTlsStage.data(), mTlsStage.size());
  } else {
    for (const iovec& v : mIov) mTlsBuffers.emplace_back(v.iov_base, v.iov_len);
    held.reserve(mBatch.size());
    for (const Outgoing& out : mBatch) held.push_back(out.block);
  }
  boost::asio::async_write(
      *mTls, mTlsBuffers,
      boost::asio::bind_executor(mStrand, [self = Self(), held = std::move(held)](const boost::system::error_code& ec,
                                                                                  std::size_t) {
        if (self->Finished() || self->mBatch.empty()) return;
        if (ec) {
          if (ec != boost::asio::error::operation_aborted) {
            if (TraceOn(TraceLevel_kInfo)) {
              TraceLine(TraceLevel_kInfo, "TLS write failed: " + ec.message() + " on " + self->GetSpec());
            }
            self->CloseNow("write failed");
          }
          return;
        }
        self->CompleteBatch();
        self->DoWrite();
      }));
}

void SocketSession::CompleteBatch() {
  std::size_t bytes = 0;
  for (const Outgoing& out : mBatch) bytes += out.block->Size() + kHeaderSize;
  for (const Outgoing& out : mBatch) {
    if (out.done) CallUserVoid("send completion", out.done, TransportError_kSuccess);
  }
  mBatch.clear();
  std::lock_guard<std::mutex> lock(mSendMutex);
  mQueuedBytes -= std::min(bytes, mQueuedBytes);
}

// ---- closing

void SocketSession::OnCloseRequested() {
  if (Finished()) return;
  if (mSettings.closeTimeoutMs <= 0) {
    CloseNow("closed");
    return;
  }
  mCloseTimer.expires_after(std::chrono::milliseconds(mSettings.closeTimeoutMs));
  mCloseTimer.async_wait(boost::asio::bind_executor(mStrand, [self = Self()](const boost::system::error_code& ec) {
    if (ec) return;
    if (!self->Finished() && TraceOn(TraceLevel_kInfo)) {
      TraceLine(TraceLevel_kInfo, "close timed out on " + self->GetSpec());
    }
    self->CloseNow("close timed out");
  }));
  // Reading goes on, discarding, to see the peer's end (which is what makes the close graceful:
  // closing a socket with unread input would reset the stream and could cost the peer our data).
  mReadPaused = false;
  if (!mReadPending) {
    mDecoder.Reset();
    DoRead();
  }
  bool idle;
  {
    std::lock_guard<std::mutex> lock(mSendMutex);
    idle = !mWriteScheduled;
  }
  if (idle) BeginLinger();
}

void SocketSession::BeginLinger() {
  if (mLingering || Finished()) return;
  mLingering = true;
  boost::system::error_code ignored;
  if (mTls) {
    // close_notify first, so that the peer can tell this end from a cut. The stream's shutdown
    // reads (for the peer's close_notify): the session's own read makes way for it.
    mTlsShutdownDue = true;
    if (mReadPending) {
      // Its handler starts the shutdown. A cancel reaches only the socket read under way; the
      // read of the stream may start another (a session ticket taken in, a record in pieces),
      // which the layer fails at once.
      mTls->next_layer().abortReads = true;
      mSocket.cancel(ignored);
    } else {
      StartTlsShutdown();
    }
    return;
  }
  mSocket.shutdown(Socket::shutdown_send, ignored);
}

void SocketSession::StartTlsShutdown() {
  mTlsShutdownDue = false;
  mTls->next_layer().abortReads = false;
  mTls->async_shutdown(boost::asio::bind_executor(mStrand, [self = Self()](const boost::system::error_code& ec) {
    if (self->Finished()) return;
    // The peer's close_notify, or its end of the stream: both ends are done.
    if (!ec || ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated ||
        ec == boost::asio::error::connection_reset) {
      self->CloseNow("closed");
      return;
    }
    // The peer still sends (OpenSSL drops data after our close_notify): the stream ends as a
    // plain one does, and what still comes is read and dropped until the peer's end.
    boost::system::error_code ignored;
    self->mSocket.shutdown(Socket::shutdown_send, ignored);
    self->DrainUntilEnd();
  }));
}

void SocketSession::DrainUntilEnd() {
  mReadPending = true;
  const std::span<std::uint8_t> space = mDecoder.ReadSpace();
  mSocket.async_read_some(boost::asio::buffer(space.data(), space.size()),
                          boost::asio::bind_executor(mStrand, [self = Self()](const boost::system::error_code& ec,
                                                                              std::size_t) {
                            self->mReadPending = false;
                            if (self->Finished()) {
                              self->mDecoder.Reset();
                              return;
                            }
                            if (ec) {
                              self->CloseNow("peer closed");
                              return;
                            }
                            self->DrainUntilEnd();
                          }));
}

void SocketSession::FailAll(std::vector<Outgoing>& messages) {
  for (const Outgoing& out : messages) {
    if (out.done) CallUserVoid("send completion", out.done, TransportError_kDisconnected);
  }
  messages.clear();
}

void SocketSession::CloseNow(const char* reason) {
  if (Finished()) return;
  std::vector<Outgoing> unsent;
  {
    std::lock_guard<std::mutex> lock(mSendMutex);
    mState.store(State_kClosed, std::memory_order_release);
    unsent.swap(mQueue);
    mQueuedBytes = 0;
  }
  if (TraceOn(TraceLevel_kDetail)) TraceLine(TraceLevel_kDetail, std::string(reason) + ": " + GetSpec());
  boost::system::error_code ignored;
  mCloseTimer.cancel();
  mFrameTimer.cancel();
  mIdleTimer.cancel();
  mSocket.close(ignored);
  // A TLS read still under way may yet decrypt into the read space (its bytes came in before the
  // close): its segments stay until its handler has run.
  if (!mTls || !mReadPending) mDecoder.Reset();
  FailAll(mBatch);
  FailAll(unsent);
  mAddressSlot.reset();  // free before the closed callbacks: one of them may connect again
  FinishClose();
}

}  // namespace qortransport::internal
