#include "WebSocketSession.h"

#include <poll.h>
#include <sys/socket.h>

#include <climits>
#include <cstring>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cctype>
#include <utility>

#include "CallUser.h"
#include "Iovecs.h"
#include "TransportTrace.h"
#include "qorcore/serialization/JSON.h"

namespace qortransport::internal {
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

constexpr std::size_t kPadding = qorcore::serialization::kJSONParsePadding;
// A message's first read space, doubled as a larger one arrives.
constexpr std::size_t kBaseBytes = 4096;
// What one session's buffer may hold uncharged; beyond, it is charged to the partial budget.
constexpr std::size_t kFreeBytes = 64 * 1024;
constexpr const char* kAgent = "qormarshal";
// A piece of a batch stages at most this much; a server's payload of kGatherBytes or more over
// plain TCP is written from its block rather than copied. An idle session keeps a stage of up to
// kKeepStageBytes.
constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr std::size_t kGatherBytes = 2048;
constexpr std::size_t kKeepStageBytes = 4096;
constexpr std::size_t kMaxIov = 512;
// The pieces a burst's replies leave in grow up to this (unless QorTransportBurstWriteBytes is
// larger), as the socket transport's do.
constexpr std::size_t kMaxBurstPieceBytes = 64 * 1024;

// The peer ended its stream, or it broke (nothing is read).
bool PeerEnded(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

void teardown(beast::role_type role, TlsLayer& layer, boost::system::error_code& ec) {
  websocket::teardown(role, SocketOf(layer), ec);
}

void beast_close_socket(TlsLayer& layer) {
  boost::system::error_code ignored;
  layer.lowest_layer().close(ignored);
}

WebSocketSession::WebSocketSession(std::shared_ptr<IoCore> core, std::shared_ptr<ServerCore> server,
                                   std::weak_ptr<Transporter> transporter, const TransportSettings& settings,
                                   Socket socket, std::string spec, std::shared_ptr<TlsContext> tls)
    : SessionCore(std::move(core), socket.get_executor().context(), std::move(server), std::move(transporter),
                  settings, std::move(spec)),
      mSocket(std::move(socket)),
      mTlsContext(std::move(tls)),
      mCloseTimer(mSocket.get_executor()),
      mMessageTimer(mSocket.get_executor()),
      mKeepAliveTimer(mSocket.get_executor()) {
  if (mTlsContext) {
    mSecure = std::make_unique<SecureStream>(TlsLayer(mSocket), *mTlsContext);
  } else {
    mPlain = std::make_unique<PlainStream>(mSocket);
  }
}

WebSocketSession::~WebSocketSession() {
  if (mCharged > 0) mSettings.partialBudget->Give(mCharged);
}

void WebSocketSession::Configure(bool client) {
  WithStream([&](auto& ws) {
    ws.binary(true);
    ws.auto_fragment(false);
    // The frame header's length is checked against it before anything is read or allocated.
    ws.read_message_max(std::max<std::size_t>(mSettings.maxMessageBytes, 1));
    if (client) {
      ws.set_option(websocket::stream_base::decorator(
          [](websocket::request_type& request) { request.set(http::field::user_agent, kAgent); }));
    } else {
      ws.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& response) { response.set(http::field::server, kAgent); }));
    }
    // The stream's own close handshakes are bounded as ours are (the teardown after a failure by
    // kTeardownLimit); idle time is the keepalive's business.
    websocket::stream_base::timeout timeouts{websocket::stream_base::none(), websocket::stream_base::none(), false};
    if (mSettings.closeTimeoutMs > 0) timeouts.handshake_timeout = std::chrono::milliseconds(mSettings.closeTimeoutMs);
    ws.set_option(timeouts);
    ws.control_callback([this](websocket::frame_type, beast::string_view) { mLastReceived = Clock::now(); });
  });
}

// ---- handshakes

bool WebSocketSession::ClientHandshake(const std::string& host, std::uint16_t port, const std::string& path,
                                       const TlsOptions* tls, Clock::time_point deadline, bool deadlineBySetting,
                                       ConnectFailure* failure) {
  Configure(true);
  const auto leftMs = [&] {
    return std::max<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0);
  };
  TlsHandshakeWatch watch;
  boost::system::error_code ec;
  if (mSecure) {
    TlsStream& stream = Tls();
    std::string error;
    const std::string& name = tls->serverName.empty() ? host : tls->serverName;
    if (!SetTlsPeerName(stream, name, tls->verifyPeer, &error)) {
      *failure = ConnectFailure{ConnectError_kBadOptions, error};
      return false;
    }
    stream.next_layer().deadline = deadline;
    const long long handshakeMs = leftMs();
    WatchHandshake(stream, &watch);
    stream.handshake(TlsStream::client, ec);
    if (ec) {
      WatchHandshake(stream, nullptr);
      *failure = ClientTlsFailure(stream, watch, ec, handshakeMs, deadlineBySetting);
      return false;
    }
    if (tls->verifyPeer) mPeerSubject = TlsPeerSubject(stream);
  } else {
    mPlain->next_layer().next_layer().deadline = deadline;
  }
  const long long upgradeMs = leftMs();
  const bool v6 = host.find(':') != std::string::npos;
  const std::string authority = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  websocket::response_type response;
  WithStream([&](auto& ws) { ws.handshake(response, authority, path, ec); });
  if (mSecure) WatchHandshake(Tls(), nullptr);
  if (!ec) return true;
  if (ec == websocket::error::upgrade_declined) {
    const std::string status = std::to_string(response.result_int()) + " " + std::string(response.reason());
    std::string text = "the server declined the WebSocket upgrade of " + path + ": HTTP " + status;
    *failure = ConnectFailure{ConnectError_kFailed, std::move(text)};
  } else if (ec == boost::asio::error::timed_out) {
    *failure = ConnectFailure{ConnectError_kTimedOut, "the WebSocket upgrade did not finish within " +
                                                          std::to_string(upgradeMs) + " ms"};
  } else if (mSecure && ec.category() == boost::asio::error::get_ssl_category()) {
    *failure = ClientTlsFailure(Tls(), watch, ec, upgradeMs, deadlineBySetting);
  } else {
    *failure = ConnectFailure{ConnectError_kFailed, "the WebSocket upgrade failed: " + ec.message()};
  }
  return false;
}

void WebSocketSession::ServerHandshake(const WebSocketPolicy& policy, std::function<void(bool ok)> done) {
  boost::asio::post(mStrand, [self = Self(), policy, done = std::move(done)]() mutable {
    self->mHandshakeDone = std::move(done);
    self->Configure(false);
    const auto arm = [self](int ms) {
      self->mCloseTimer.expires_after(std::chrono::milliseconds(ms));
      self->mCloseTimer.async_wait(boost::asio::bind_executor(self->mStrand, [self](const boost::system::error_code& ec) {
        if (ec || self->mHandshakeEnded) return;
        self->mHandshakeTimedOut = true;
        boost::system::error_code ignored;
        self->mSocket.close(ignored);  // the operation under way fails and ends the handshake
      }));
    };
    if (!self->mSecure) {
      arm(self->mSettings.webSocketHandshakeTimeoutMs);
      self->ReadUpgrade(policy);
      return;
    }
    arm(self->mSettings.tlsHandshakeTimeoutMs);
    self->Tls().async_handshake(
        TlsStream::server,
        boost::asio::bind_executor(self->mStrand, [self, policy, arm](const boost::system::error_code& ec) {
          if (self->mHandshakeEnded) return;
          if (ec) {
            if (TraceOn(TraceLevel_kError)) {
              TraceLine(TraceLevel_kError,
                        "TLS handshake failed: " +
                            (self->mHandshakeStopped    ? std::string("the server stopped")
                             : self->mHandshakeTimedOut ? std::string("QorTransportTlsHandshakeTimeoutMs passed")
                                                        : TlsFailureText(self->Tls(), ec)) +
                            " on " + self->GetSpec() + "; closing");
            }
            self->EndHandshake(false);
            return;
          }
          self->mPeerSubject = TlsPeerSubject(self->Tls());
          arm(self->mSettings.webSocketHandshakeTimeoutMs);
          self->ReadUpgrade(policy);
        }));
  });
}

void WebSocketSession::ReadUpgrade(const WebSocketPolicy& policy) {
  mRequest.emplace();
  mRequest->header_limit(static_cast<std::uint32_t>(mSettings.webSocketMaxHeaderBytes));
  mRequest->body_limit(0);
  mRequestBuffer = beast::flat_buffer(mSettings.webSocketMaxHeaderBytes);
  WithStream([&](auto& ws) {
    http::async_read(ws.next_layer(), mRequestBuffer, *mRequest,
                     boost::asio::bind_executor(mStrand, [self = Self(), policy](const boost::system::error_code& ec,
                                                                                 std::size_t) {
                       self->CheckUpgrade(policy, ec);
                     }));
  });
}

void WebSocketSession::CheckUpgrade(const WebSocketPolicy& policy, const boost::system::error_code& ec) {
  if (mHandshakeEnded) return;
  if (ec) {
    if (mHandshakeStopped || mHandshakeTimedOut || ec == http::error::end_of_stream ||
        ec == boost::asio::error::eof || ec == boost::asio::error::operation_aborted) {
      if (TraceOn(TraceLevel_kError)) {
        TraceLine(TraceLevel_kError, std::string("WebSocket handshake failed: ") +
                                         (mHandshakeStopped    ? "the server stopped"
                                          : mHandshakeTimedOut ? "QorTransportWebSocketHandshakeTimeoutMs passed"
                                                               : "the peer closed the connection") +
                                         " on " + GetSpec() + "; closing");
      }
      EndHandshake(false);
      return;
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      Refuse(431, "its header is larger than QorTransportWebSocketMaxHeaderBytes (" +
                      std::to_string(mSettings.webSocketMaxHeaderBytes) + ")",
             "request header too large\n");
    } else {
      Refuse(400, "malformed request (" + ec.message() + ")", "bad request\n");
    }
    return;
  }
  const auto& request = mRequest->get();
  std::string target(request.target());
  const auto query = target.find('?');
  if (query != std::string::npos) target.resize(query);
  if (target != policy.path) {
    Refuse(404, "no WebSocket endpoint at '" + target + "'", "not found\n");
    return;
  }
  if (!websocket::is_upgrade(request)) {
    Refuse(426, "not a WebSocket upgrade", "a WebSocket endpoint: connect with a WebSocket client\n");
    return;
  }
  const auto origin = request.find(http::field::origin);
  if (origin != request.end()) {
    const std::string text(origin->value());
    const std::string host(request[http::field::host]);
    if (!WebSocketOriginAllowed(policy, text, host)) {
      Refuse(403, "origin '" + text + "' is not allowed (QorTransportWebSocketAllowedOrigins)", "origin not allowed\n");
      return;
    }
  }
  if (mRequestBuffer.size() > 0) {
    // A client sends nothing before the server's answer.
    Refuse(400, "bytes after the upgrade request", "bad request\n");
    return;
  }
  WithStream([&](auto& ws) {
    ws.async_accept(request, boost::asio::bind_executor(mStrand, [self = Self()](const boost::system::error_code& ec) {
      if (self->mHandshakeEnded) return;
      if (ec) {
        if (TraceOn(TraceLevel_kError)) {
          TraceLine(TraceLevel_kError, "WebSocket upgrade refused: " + ec.message() + " on " + self->GetSpec());
        }
        self->EndHandshake(false);
        return;
      }
      self->mRequest.reset();
      self->mRequestBuffer = beast::flat_buffer();
      self->EndHandshake(true);
    }));
  });
}

void WebSocketSession::Refuse(unsigned status, const std::string& why, const std::string& body) {
  const auto line = [&] { return "refused a WebSocket upgrade with " + std::to_string(status) + ": " + why + " on " + GetSpec(); };
  if (status == 403) {
    // On by default: a page its operator meant to serve may be the one refused, and nobody
    // would see why. A hostile page can cause them at will: at most 5 lines a second.
    static DefaultReport report;
    report.Line(line);
  } else if (TraceOn(TraceLevel_kError)) {
    TraceLine(TraceLevel_kError, line());
  }
  mRefusal = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
  mRefusal->set(http::field::server, kAgent);
  mRefusal->set(http::field::content_type, "text/plain");
  mRefusal->set(http::field::connection, "close");
  mRefusal->body() = body;
  mRefusal->prepare_payload();
  WithStream([&](auto& ws) {
    http::async_write(ws.next_layer(), *mRefusal,
                      boost::asio::bind_executor(mStrand, [self = Self()](const boost::system::error_code&, std::size_t) {
                        if (self->mHandshakeEnded) return;
                        // The answer goes out before the end, and what the peer still sends is
                        // read away (bounded by the handshake's timer), so no reset loses it.
                        boost::system::error_code ignored;
                        self->mSocket.shutdown(Socket::shutdown_send, ignored);
                        self->DrainRefused();
                      }));
  });
}

void WebSocketSession::DrainRefused() {
  mSocket.async_read_some(boost::asio::buffer(mDrain),
                          boost::asio::bind_executor(mStrand, [self = Self()](const boost::system::error_code& ec,
                                                                              std::size_t) {
                            if (self->mHandshakeEnded) return;
                            if (ec) {
                              self->EndHandshake(false);
                              return;
                            }
                            self->DrainRefused();
                          }));
}

void WebSocketSession::EndHandshake(bool ok) {
  mHandshakeEnded = true;
  mCloseTimer.cancel();
  if (!ok) {
    boost::system::error_code ignored;
    mSocket.close(ignored);
  }
  if (auto done = std::move(mHandshakeDone)) done(ok);
}

void WebSocketSession::AbortHandshake() {
  boost::asio::post(mStrand, [self = Self()] {
    if (self->mHandshakeEnded) return;
    self->mHandshakeStopped = true;
    boost::system::error_code ignored;
    self->mSocket.close(ignored);
  });
}

// ---- reading

void WebSocketSession::Start() {
  boost::asio::post(mStrand, [self = Self()] {
    if (self->mState.load() != State_kOpen) return;  // closed before it started: never announced
    std::weak_ptr<WebSocketSession> weak = self;
    self->WithStream([&](auto& ws) {
      ws.next_layer().SetKick([weak] {
        if (auto s = weak.lock()) boost::asio::post(s->mStrand, [s] { s->DoWrite(); });
      });
      // The layer lives inside the session.
      ws.next_layer().SetReadHook([raw = self.get()] { raw->OnStreamReads(); });
    });
    self->KeepAliveUntilClosed();
    if (!self->RunStartedCallbacks()) {
      self->Close();
      return;
    }
    if (self->mState.load() != State_kOpen) return;
    self->mLastReceived = Clock::now();
    if (self->mSettings.keepAliveIdleS > 0) {
      self->ArmKeepAlive(self->mLastReceived + std::chrono::seconds(self->mSettings.keepAliveIdleS));
    }
    self->DoRead();
  });
}

void WebSocketSession::DoRead() {
  if (!mMessage) mMessage = std::make_shared<std::vector<std::uint8_t>>(kBaseBytes + kPadding);
  if (mArrived + kPadding >= mMessage->size() && !GrowBuffer()) return;
  mReadPending = true;
  const std::size_t space = mMessage->size() - kPadding - mArrived;
  WithStream([&](auto& ws) {
    ws.async_read_some(boost::asio::buffer(mMessage->data() + mArrived, space),
                       boost::asio::bind_executor(mStrand, [self = Self()](const boost::system::error_code& ec,
                                                                           std::size_t n) { self->HandleRead(ec, n); }));
  });
}

bool WebSocketSession::GrowBuffer() {
  const std::size_t limit = std::max<std::size_t>(mSettings.maxMessageBytes, 1) + kPadding;
  const std::size_t now = mMessage->size();
  const std::size_t next = std::min(std::max(now * 2, kBaseBytes + kPadding), limit);
  if (next <= now) return true;  // at the limit: the stream refuses what would pass it
  const std::size_t charge = next > kFreeBytes ? next - std::max(now, kFreeBytes) : 0;
  if (charge > 0 && !mSettings.partialBudget->TryTake(charge)) {
    if (TraceOn(TraceLevel_kError)) {
      TraceLine(TraceLevel_kError, "a WebSocket message (" + std::to_string(mArrived) +
                                       " bytes received) would take the transport's partial messages above "
                                       "QorTransportMaxPartialBytes (" +
                                       std::to_string(mSettings.maxPartialBytes) + ") on " + GetSpec() + "; closing");
    }
    CloseNow("partial messages over the limit");
    return false;
  }
  mCharged += charge;
  mMessage->resize(next);
  return true;
}

void WebSocketSession::ReleaseBuffer() {
  if (mCharged > 0) {
    mSettings.partialBudget->Give(mCharged);
    mCharged = 0;
  }
}

void WebSocketSession::HandleRead(const boost::system::error_code& ec, std::size_t length) {
  mReadPending = false;
  if (Finished()) return;
  if (ec) {
    if (ec == boost::asio::error::operation_aborted && mState.load() != State_kOpen) return;
    if (mState.load() == State_kOpen) {
      if (ec == websocket::error::message_too_big) {
        static DefaultReport report;
        report.Line([&] {
          return "a WebSocket message exceeds the limit of " + std::to_string(mSettings.maxMessageBytes) +
                 " (QorTransportMaxMessageBytes) on " + GetSpec() + "; closing";
        });
      } else if (mMidMessage && TraceOn(TraceLevel_kError)) {
        TraceLine(TraceLevel_kError, "peer ended the stream inside a message (" + std::to_string(mArrived) +
                                         " bytes of it received) on " + GetSpec());
      } else if (ec != websocket::error::closed && ec != boost::asio::error::eof && TraceOn(TraceLevel_kInfo)) {
        TraceLine(TraceLevel_kInfo, "WebSocket read failed: " + ec.message() + " on " + GetSpec());
      }
    }
    CloseNow(ec == websocket::error::closed || ec == boost::asio::error::eof ? "peer closed" : "read failed");
    return;
  }
  mLastReceived = Clock::now();
  mCompletionComing = false;
  if (mState.load() != State_kOpen) {
    // Closing: the close handshake reads on; what the burst queued goes before its close frame.
    if (mWriteDeferred) ScheduleFlush();
    return;
  }
  const bool text = WithStream([](auto& ws) { return ws.got_text(); });
  if (text) {
    if (TraceOn(TraceLevel_kError)) {
      TraceLine(TraceLevel_kError, "a text WebSocket message on " + GetSpec() + ": only binary messages are taken; closing");
    }
    {
      std::lock_guard<std::mutex> lock(mSendMutex);
      mState.store(State_kClosing, std::memory_order_release);
    }
    mArrived = 0;
    mMidMessage = false;
    mCloseTimer.expires_after(std::chrono::milliseconds(std::max(mSettings.closeTimeoutMs, 1)));
    mCloseTimer.async_wait(boost::asio::bind_executor(mStrand, [self = Self()](const boost::system::error_code& e) {
      if (!e) self->CloseNow("close timed out");
    }));
    mCloseStarted = true;
    WithStream([&](auto& ws) {
      ws.async_close(websocket::close_code::unknown_data,
                     boost::asio::bind_executor(mStrand, [self = Self()](const boost::system::error_code&) {
                       self->CloseNow("text message refused");
                     }));
    });
    return;
  }
  mArrived += length;
  const bool done = WithStream([](auto& ws) { return ws.is_message_done(); });
  if (!done) {
    mMidMessage = true;
    WatchMessage();
    ReadOn();
    return;
  }
  const std::size_t size = std::exchange(mArrived, 0);
  mMidMessage = false;
  ++mMessages;
  qorcore::ByteBuffer message;
  const bool large = mMessage->size() > kBaseBytes + kPadding;
  if (large) {
    message = std::move(mMessage);
    message->resize(size);  // the capacity keeps the parser's padding
  } else {
    // Copied out of the read space, which stays as it is: no byte of it is zeroed again.
    if (mSpare && mSpare.use_count() == 1) {
      message = std::move(mSpare);
    } else {
      message = std::make_shared<std::vector<std::uint8_t>>();
    }
    message->reserve(size + kPadding);
    message->assign(mMessage->data(), mMessage->data() + size);
  }
  ReleaseBuffer();
  mDelivering = true;
  Deliver(message);
  mDelivering = false;
  // Left unshared, a small message's vector takes the next one.
  if (!large && message.use_count() == 1) mSpare = std::move(message);
  if (mWriteFailed) {
    mWriteFailed = false;
    CloseNow("write failed");
    return;
  }
  ReadOn();
}

void WebSocketSession::ReadOn() {
  mInReadOn = true;
  mStreamAsked = false;
  if (mState.load() == State_kOpen) ContinueReading();
  mInReadOn = false;
  // A read the stream completes from its own buffer comes ahead of anything queued now, and its
  // replies join the burst's; only a read that waits for the socket ends the burst.
  mCompletionComing = mReadPending && !mStreamAsked;
  if (mWriteDeferred && !mCompletionComing) ScheduleFlush();
}

void WebSocketSession::OnStreamReads() {
  if (mInReadOn) {
    mStreamAsked = true;
    return;
  }
  // The read the burst waited on went on to the socket after all (a control frame came first).
  if (mCompletionComing) {
    mCompletionComing = false;
    if (mWriteDeferred) ScheduleFlush();
  }
}

void WebSocketSession::ContinueReading() {
  if (Finished() || mReadPending || mState.load() != State_kOpen) return;
  if (HeldOverLimit() || DeliveryPaused()) {
    mReadPaused = true;  // the peer waits in the kernel's buffers until someone listens
    WatchPeerWhilePaused();
    return;
  }
  if (mReadPaused) {
    mReadPaused = false;
    mTimedMessage = ~std::uint64_t{0};  // the message under way waited on this side: its clock starts again
    mLastReceived = Clock::now();
    if (mMidMessage) WatchMessage();
  }
  DoRead();
}

void WebSocketSession::WatchPeerWhilePaused() {
  if (mPeerWatched || Finished()) return;
  // Readiness alone, nothing read (edge triggered: once per segment the held-up peer sends).
  mPeerWatched = true;
  mSocket.async_wait(Socket::wait_read, boost::asio::bind_executor(mStrand, [self = Self()](
                                                                          const boost::system::error_code& ec) {
    self->mPeerWatched = false;
    if (ec || self->Finished() || !self->mReadPaused) return;  // resumed: the reads see the end
    if (!PeerEnded(self->mSocket.native_handle())) {
      self->WatchPeerWhilePaused();
      return;
    }
    // The peer ended (after its close frame, which a paused side cannot answer) or broke the
    // stream: the session closes now rather than hold its descriptor until a resume.
    if (TraceOn(TraceLevel_kInfo)) {
      TraceLine(TraceLevel_kInfo, "peer ended the stream while reading was paused on " + self->GetSpec() + "; closing");
    }
    self->CloseNow("peer closed while paused");
  }));
  // An end that came before the wait was queued wakes nothing: looked for once now.
  if (PeerEnded(mSocket.native_handle())) {
    boost::asio::post(mStrand, [self = Self()] {
      if (!self->Finished() && self->mReadPaused) self->CloseNow("peer closed while paused");
    });
  }
}

void WebSocketSession::OnHeldDrained() {
  if (mReadPaused) ContinueReading();
}

void WebSocketSession::OnDeliveryResumed() {
  if (mReadPaused) ContinueReading();
}

void WebSocketSession::WatchMessage() {
  if (mSettings.frameTimeoutMs <= 0 || mState.load() != State_kOpen) return;
  if (mTimedMessage != mMessages) {
    mTimedMessage = mMessages;
    mMessageStart = Clock::now();
  }
  if (mMessageTimerArmed) return;
  mMessageTimerArmed = true;
  mMessageTimer.expires_at(mMessageStart + std::chrono::milliseconds(mSettings.frameTimeoutMs));
  mMessageTimer.async_wait(boost::asio::bind_executor(
      mStrand, [self = Self()](const boost::system::error_code& ec) { self->HandleMessageTimer(ec); }));
}

void WebSocketSession::HandleMessageTimer(const boost::system::error_code& ec) {
  mMessageTimerArmed = false;
  if (ec || Finished() || mState.load() != State_kOpen || !mMidMessage) return;
  if (mReadPaused || DeliveryPaused() || mTimedMessage != mMessages) {
    mTimedMessage = ~std::uint64_t{0};
    WatchMessage();
    return;
  }
  if (Clock::now() < mMessageStart + std::chrono::milliseconds(mSettings.frameTimeoutMs)) {
    WatchMessage();
    return;
  }
  if (TraceOn(TraceLevel_kError)) {
    TraceLine(TraceLevel_kError, "WebSocket message incomplete after QorTransportFrameTimeoutMs (" +
                                     std::to_string(mSettings.frameTimeoutMs) + " ms; " + std::to_string(mArrived) +
                                     " bytes of it received) on " + GetSpec() + "; closing");
  }
  CloseNow("message timed out");
}

// ---- keepalive

void WebSocketSession::ArmKeepAlive(Clock::time_point at) {
  mKeepAliveTimer.expires_at(at);
  mKeepAliveTimer.async_wait(boost::asio::bind_executor(
      mStrand, [self = Self()](const boost::system::error_code& ec) { self->HandleKeepAlive(ec); }));
}

void WebSocketSession::HandleKeepAlive(const boost::system::error_code& ec) {
  if (ec || Finished() || mState.load() != State_kOpen) return;
  const auto idle = std::chrono::seconds(mSettings.keepAliveIdleS);
  const auto interval = std::chrono::seconds(mSettings.keepAliveIntervalS);
  const Clock::time_point now = Clock::now();
  if (mReadPaused || !mReadPending) {
    // This side is not reading: an answer could not be seen, and the peer is not to blame.
    mLastReceived = now;
    ArmKeepAlive(now + idle);
    return;
  }
  if (now - mLastReceived >= idle + interval * mSettings.keepAliveCount) {
    if (TraceOn(TraceLevel_kError)) {
      TraceLine(TraceLevel_kError, "no answer to " + std::to_string(mSettings.keepAliveCount) +
                                       " WebSocket pings (QorTransportKeepAliveCount) on " + GetSpec() + "; closing");
    }
    CloseNow("keepalive failed");
    return;
  }
  if (now - mLastReceived < idle) {
    ArmKeepAlive(mLastReceived + idle);
    return;
  }
  if (!mPingPending) {
    mPingPending = true;
    WithStream([&](auto& ws) {
      ws.async_ping({}, boost::asio::bind_executor(mStrand, [self = Self()](const boost::system::error_code&) {
        self->mPingPending = false;  // a failed ping shows as a failed read too
      }));
    });
  }
  ArmKeepAlive(now + interval);
}

// ---- writing

TransportError WebSocketSession::Send(const std::shared_ptr<qorcore::allocator::RecycledMemory>& message,
                                      const SendCompletion& done) {
  if (!message) return TransportError_kFailed;
  const std::size_t size = message->Size();
  if (size > mSettings.maxMessageBytes) return RefuseTooLarge(size);
  const bool onStrand = mStrand.running_in_this_thread();
  // A reply inside a burst waits for the burst's other replies: one write for them all.
  const bool joinBurst = onStrand && mDelivering;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(mSendMutex);
    if (mState.load() != State_kOpen) return TransportError_kDisconnected;
    if (mQueuedBytes > 0 && mQueuedBytes + size > mSettings.maxQueuedBytes) return TransportError_kFailed;
    mQueue.push_back(Outgoing{message, done});
    mQueuedBytes += size;
    start = !mWriteScheduled;
    mWriteScheduled = true;
  }
  if (joinBurst) {
    // Strand only: the burst's deferred write is this session's to start. With a batch still
    // out (a TLS write, a full socket), the replies wait for the flush too rather than leave one
    // by one as each write completes.
    mWriteDeferred = true;
    mBurstBytes += size;
    if (mBurstPieceBytes == 0) mBurstPieceBytes = mSettings.burstWriteBytes;
    if (mWriteDeferred && mSettings.burstWriteBytes > 0 && mBurstBytes >= mBurstPieceBytes) {
      mWriteDeferred = false;
      mBurstBytes = 0;
      mBurstPieceBytes = std::max(mBurstPieceBytes, std::min(2 * mBurstPieceBytes, kMaxBurstPieceBytes));
      DoWrite();
    }
    return TransportError_kSuccess;
  }
  if (start) {
    if (onStrand) {
      DoWrite();
    } else {
      boost::asio::post(mStrand, [self = Self()] { self->DoWrite(); });
    }
  }
  if (!mServer && !onStrand) {
    // A client's message from an application thread is most likely a request: the thread that
    // will read the answer is woken now, while the message travels.
    IoCore::ExpectAnswer(mStrand.get_inner_executor().context());
  }
  return TransportError_kSuccess;
}

void WebSocketSession::ScheduleFlush() {
  if (mFlushPosted) {
    mDeliveredSinceFlush = true;
    return;
  }
  mFlushPosted = true;
  boost::asio::post(mStrand, [self = Self()] { self->FlushBurst(); });
}

void WebSocketSession::FlushBurst() {
  mFlushPosted = false;
  if (!mWriteDeferred || Finished()) return;
  if (mCompletionComing) {
    mDeliveredSinceFlush = false;
    return;  // that read's handling flushes
  }
  if (std::exchange(mDeliveredSinceFlush, false)) {
    // A message the stream held came in since the flush was queued, and another may follow it
    // the same way: the flush goes behind it.
    ScheduleFlush();
    return;
  }
  mWriteDeferred = false;
  mBurstBytes = 0;
  mBurstPieceBytes = 0;  // the next burst starts again at QorTransportBurstWriteBytes
  DoWrite();
}

void WebSocketSession::DoWrite() {
  for (;;) {
    if (Finished() || mBatchOpen || mWriteDeferred) return;
    // After a close frame only the stream's own frames follow: what is queued stays for the
    // close to fail.
    if (mCloseStarted || !WithStream([](auto& ws) { return ws.is_open(); })) return;
    bool closing = false;
    {
      std::lock_guard<std::mutex> lock(mSendMutex);
      if (mQueue.empty()) {
        mWriteScheduled = false;
        closing = mState.load() == State_kClosing;
      } else if (!BeginBatch()) {
        return;  // the stream is writing: its gate kicks this once it is done
      } else {
        mBatch.swap(mQueue);
      }
    }
    if (mBatch.empty()) {
      if (closing) StartCloseHandshake();
      return;
    }
    mBatchAt = 0;
    mPayloadAt = 0;
    mHeaderStaged = false;
    if (!FillPiece()) return;  // failed
    if (mSecure) {
      WriteSecure();
      return;
    }
    if (!WritePlain()) return;
    CompleteBatch();
  }
}

bool WebSocketSession::BeginBatch() {
  mBatchOpen = WithStream([](auto& ws) { return ws.next_layer().BeginBatch(); });
  return mBatchOpen;
}

void WebSocketSession::EndBatch() {
  if (!mBatchOpen) return;
  mBatchOpen = false;
  WithStream([](auto& ws) { ws.next_layer().EndBatch(); });
}

bool WebSocketSession::FillPiece() {
  mIov.clear();
  mIovPos = 0;
  const bool mask = !mServer;  // a client's frames are masked
  const bool copyAll = mask || mSecure;
  // What the piece stages: its headers and the payloads it copies, up to kPieceBytes.
  std::size_t want = 0;
  for (std::size_t i = mBatchAt; i < mBatch.size() && want < kPieceBytes; ++i) {
    const std::size_t size = mBatch[i].block->Size();
    const bool begun = i == mBatchAt && mHeaderStaged;
    if (!begun) want += kWsMaxHeaderBytes;
    if (copyAll || size < kGatherBytes) want += begun ? size - mPayloadAt : size;
  }
  want = std::min(want, kPieceBytes);
  if (want > mStageCapacity) {
    mStage.reset(new std::uint8_t[want]);
    mStageCapacity = want;
  }
  std::uint8_t* const stage = mStage.get();
  std::size_t used = 0;
  std::size_t run = 0;  // where the staged bytes not yet in mIov begin
  const auto endRun = [&] {
    if (used > run) mIov.push_back(iovec{stage + run, used - run});
    run = used;
  };
  while (mBatchAt < mBatch.size() && mIov.size() < kMaxIov) {
    const qorcore::allocator::RecycledMemory& block = *mBatch[mBatchAt].block;
    const std::size_t size = block.Size();
    if (!mHeaderStaged) {
      if (want - used < kWsMaxHeaderBytes) break;
      if (mask && !NextMaskKey(&mKey)) {
        WriteFailed("the random generator gave no mask key");
        return false;
      }
      used += WriteWsHeader(stage + used, size, mask ? &mKey : nullptr);
      mHeaderStaged = true;
      mPayloadAt = 0;
    }
    if (!copyAll && size >= kGatherBytes) {
      endRun();
      mIov.push_back(iovec{const_cast<std::uint8_t*>(block.Data()), size});
      mPayloadAt = size;
    } else {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - mPayloadAt, want - used));
      if (n > 0) {
        if (mask) {
          MaskCopy(stage + used, block.Data() + mPayloadAt, n, mKey, mPayloadAt);
        } else {
          std::memcpy(stage + used, block.Data() + mPayloadAt, n);
        }
      }
      used += n;
      mPayloadAt += n;
      if (mPayloadAt < size) break;  // the stage is full: the rest goes in the next piece
    }
    ++mBatchAt;
    mHeaderStaged = false;
  }
  endRun();
  return true;
}

bool WebSocketSession::WritePlain() {
  const int fd = mSocket.native_handle();
  for (;;) {
    while (mIovPos < mIov.size()) {
      msghdr header{};
      header.msg_iov = mIov.data() + mIovPos;
      header.msg_iovlen = std::min<std::size_t>(mIov.size() - mIovPos, IOV_MAX);
      const ssize_t written = ::sendmsg(fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (written < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          mBatchPending = true;
          mSocket.async_wait(Socket::wait_write, boost::asio::bind_executor(mStrand, [self = Self()](
                                                                                   const boost::system::error_code& ec) {
            if (!self->BatchStepDone(ec) || !self->WritePlain()) return;
            self->CompleteBatch();
            self->DoWrite();
          }));
          return false;
        }
        WriteFailed(std::strerror(errno));
        return false;
      }
      SkipWritten(mIov, &mIovPos, static_cast<std::size_t>(written));
    }
    if (mBatchAt == mBatch.size()) return true;
    if (!FillPiece()) return false;
  }
}

void WebSocketSession::WriteSecure() {
  // All of a TLS piece is staged: one buffer.
  mBatchPending = true;
  boost::asio::async_write(
      Tls(), boost::asio::buffer(mIov.front().iov_base, mIov.front().iov_len),
      boost::asio::bind_executor(mStrand, [self = Self()](const boost::system::error_code& ec, std::size_t) {
        if (!self->BatchStepDone(ec)) return;
        if (self->mBatchAt < self->mBatch.size()) {
          if (self->FillPiece()) self->WriteSecure();
          return;
        }
        self->CompleteBatch();
        self->DoWrite();
      }));
}

bool WebSocketSession::BatchStepDone(const boost::system::error_code& ec) {
  mBatchPending = false;
  if (Finished()) {
    EndBatch();  // the close left the gate to this handler
    return false;
  }
  if (ec) {
    WriteFailed(ec.message());
    return false;
  }
  return true;
}

void WebSocketSession::CompleteBatch() {
  EndBatch();
  std::vector<Outgoing> sent;
  sent.swap(mBatch);
  std::size_t bytes = 0;
  for (const Outgoing& out : sent) bytes += out.block->Size();
  {
    std::lock_guard<std::mutex> lock(mSendMutex);
    mQueuedBytes -= std::min(bytes, mQueuedBytes);
  }
  if (mStageCapacity > kKeepStageBytes) {
    mStage.reset();
    mStageCapacity = 0;
  }
  for (const Outgoing& out : sent) {
    if (out.done) CallUserVoid("send completion", out.done, TransportError_kSuccess);
  }
  sent.clear();
  if (mBatch.empty()) mBatch.swap(sent);  // its storage serves the next batch
}

void WebSocketSession::WriteFailed(const std::string& why) {
  if (TraceOn(TraceLevel_kInfo)) TraceLine(TraceLevel_kInfo, "WebSocket write failed: " + why + " on " + GetSpec());
  if (mDelivering) {
    // A burst's early write: the close, and the closed callbacks with it, wait for the end of the
    // delivery rather than run inside the Send of a message callback.
    mWriteFailed = true;
    return;
  }
  CloseNow("write failed");
}

// ---- closing

void WebSocketSession::OnCloseRequested() {
  if (Finished() || mCloseStarted) return;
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
  bool idle;
  {
    std::lock_guard<std::mutex> lock(mSendMutex);
    idle = !mWriteScheduled;
  }
  if (idle) StartCloseHandshake();
}

void WebSocketSession::StartCloseHandshake() {
  if (mCloseStarted || Finished()) return;
  mCloseStarted = true;
  // The close frame goes out, the peer's is awaited (reading away what it still sends), then the
  // stream ends; a read under way completes when it does.
  WithStream([&](auto& ws) {
    ws.async_close(websocket::close_code::normal,
                   boost::asio::bind_executor(mStrand, [self = Self()](const boost::system::error_code&) {
                     self->CloseNow("closed");
                   }));
  });
}

void WebSocketSession::CloseNow(const char* reason) {
  if (Finished()) return;
  std::vector<Outgoing> unsent;
  {
    std::lock_guard<std::mutex> lock(mSendMutex);
    mState.store(State_kClosed, std::memory_order_release);
    unsent.swap(mQueue);
    mQueuedBytes = 0;
  }
  if (TraceOn(TraceLevel_kDetail)) TraceLine(TraceLevel_kDetail, std::string(reason) + ": " + GetSpec());
  mCloseTimer.cancel();
  mMessageTimer.cancel();
  mKeepAliveTimer.cancel();
  boost::system::error_code ignored;
  mSocket.close(ignored);
  ReleaseBuffer();
  // A batch's wait or TLS write under way fails on the closed socket and gives the gate back in
  // its handler (the TLS stream reads the stage until then; no block is read after this).
  if (!mBatchPending) EndBatch();
  std::vector<Outgoing> unfinished;
  unfinished.swap(mBatch);
  mIov.clear();
  for (const Outgoing& out : unfinished) {
    if (out.done) CallUserVoid("send completion", out.done, TransportError_kDisconnected);
  }
  for (const Outgoing& out : unsent) {
    if (out.done) CallUserVoid("send completion", out.done, TransportError_kDisconnected);
  }
  FinishClose();
}

// ---- the acceptor

std::size_t WebSocketAcceptor::HandshakeCount() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mHandshaking.size();
}

void WebSocketAcceptor::Adopt(std::shared_ptr<IoCore> core, std::shared_ptr<ServerCore> server,
                              std::weak_ptr<Transporter> transporter, const TransportSettings& settings,
                              WebSocketSession::Socket socket, std::string spec, std::shared_ptr<void> addressSlot,
                              std::function<void()> handshakeEnded) {
  auto session = std::make_shared<WebSocketSession>(std::move(core), std::move(server), std::move(transporter), settings,
                                                    std::move(socket), std::move(spec), mTls);
  session->HoldAddressSlot(std::move(addressSlot));
  WebSocketSession* raw = session.get();
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mHandshaking.emplace(raw, session);
  }
  // Weak: the handshake's operations hold the session while it lasts, and a transport shutting
  // down destroys them unrun; the acceptor may outlive its server meanwhile.
  std::weak_ptr<WebSocketSession> weak = session;
  session->ServerHandshake(mPolicy, [self = shared_from_this(), weak, raw,
                                     handshakeEnded = std::move(handshakeEnded)](bool ok) {
    auto session = weak.lock();
    const bool registered = ok && session && session->Register();  // before it stops counting as a handshake
    {
      std::lock_guard<std::mutex> lock(self->mMutex);
      self->mHandshaking.erase(raw);
    }
    if (handshakeEnded) handshakeEnded();
    if (!registered) return;
    if (TraceOn(TraceLevel_kInfo)) TraceLine(TraceLevel_kInfo, "accepted " + session->GetSpec());
    session->Start();
  });
}

void WebSocketAcceptor::AbortAll() {
  std::vector<std::shared_ptr<WebSocketSession>> sessions;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& [raw, weak] : mHandshaking) {
      if (auto s = weak.lock()) sessions.push_back(std::move(s));
    }
  }
  for (const auto& s : sessions) s->AbortHandshake();
}

}  // namespace qortransport::internal

