#include "SocketServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "LocalSocketPath.h"
#include "SocketSpec.h"
#include "TransportTrace.h"
#include "WebSocketSession.h"

namespace qortransport::internal {
namespace {

// The pause before accepting again after a failure (typically out of descriptors).
constexpr std::chrono::milliseconds kAcceptRetry{50};

}  // namespace

class AddressCounts : public std::enable_shared_from_this<AddressCounts> {
 public:
  explicit AddressCounts(std::size_t limit) : mLimit(limit) {}
  // A share for one more session from address (its bytes), released when the last copy goes;
  // null, with *count set, when the address already has the limit.
  std::shared_ptr<void> Take(const std::string& address, std::size_t* count) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      std::size_t& n = mCounts[address];
      *count = n;
      if (n >= mLimit) return nullptr;
      ++n;
    }
    // Points at this (never used through it): a null share would read as none.
    return std::shared_ptr<void>(static_cast<void*>(this),
                                 [self = shared_from_this(), address](void*) { self->Give(address); });
  }

 private:
  void Give(const std::string& address) {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mCounts.find(address);
    if (it != mCounts.end() && --it->second == 0) mCounts.erase(it);
  }

  const std::size_t mLimit;
  std::mutex mMutex;
  std::unordered_map<std::string, std::size_t> mCounts;  // guarded by mMutex; no entry at 0
};

SocketServer::SocketServer(std::shared_ptr<IoCore> core, std::weak_ptr<Transporter> transporter,
                           const TransportSettings& settings, Listening listening, LocalServerOptions access,
                           std::shared_ptr<TlsContext> tls, std::shared_ptr<WebSocketAcceptor> webSocket)
    : mCore(std::move(core)),
      mTransporter(std::move(transporter)),
      mSettings(settings),
      mSpec(std::move(listening.spec)),
      mPort(listening.port),
      mTcp(listening.localPath.empty()),
      mFamily(listening.family),
      mLocalPath(std::move(listening.localPath)),
      mFileDevice(listening.fileDevice),
      mFileInode(listening.fileInode),
      mAccess(std::move(access)),
      mOwnUser(::geteuid()),
      mTls(std::move(tls)),
      mPerAddress(mTcp && settings.maxSessionsPerAddress > 0
                      ? std::make_shared<AddressCounts>(settings.maxSessionsPerAddress)
                      : nullptr),
      mWebSocket(std::move(webSocket)),
      mAcceptor(std::move(listening.acceptor)),
      mRetryTimer(mCore->Context().get_executor()) {}

SocketServer::~SocketServer() { Stop(); }

void SocketServer::StartAccepting() {
  std::lock_guard<std::mutex> lock(mMutex);
  DoAccept();
}

qorcore::utility::Guid SocketServer::RegisterSessionStartedCallback(const SessionCallback& fn) {
  return mServerCore->Started().Add(fn);
}

qorcore::utility::Guid SocketServer::RegisterSessionClosedCallback(const SessionCallback& fn) {
  return mServerCore->Closed().Add(fn);
}

qorcore::utility::Guid SocketServer::RegisterMessageReceivedCallback(const MessageReceivedCallback& fn) {
  return mServerCore->RegisterMessageReceivedCallback(fn);
}

void SocketServer::UnregisterCallback(const qorcore::utility::Guid& id) { mServerCore->UnregisterCallback(id); }

void SocketServer::DoAccept() {
  if (!mListening) return;
  std::weak_ptr<SocketServer> weak = weak_from_this();
  // Accepted by hand (accept4) rather than by Asio's accept, so each connection is close-on-exec
  // from its first instant: a child started meanwhile must not keep peers' connections open.
  mAcceptor.async_wait(Acceptor::wait_read, [weak](const boost::system::error_code& ec) {
    if (auto self = weak.lock()) self->HandleReadable(ec);
  });
}

void SocketServer::HandleReadable(const boost::system::error_code& ec) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (!mListening) return;
  if (ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    RetryLater(ec.message());
    return;
  }
  // A bounded batch, then back to the reactor, so one listener under a flood does not keep the
  // thread from its other work.
  for (int i = 0; i < 64; ++i) {
    if ((mTls || (mWebSocket && mWebSocket->Tls())) && HandshakeCount() >= mSettings.maxTlsHandshakes) {
      // The connections wait in the kernel's backlog; the next handshake to end resumes. Under a
      // flood that is every handshake's end: one line a second at most.
      const auto now = std::chrono::steady_clock::now();
      if (now - mLimitReported >= std::chrono::seconds(1) && TraceOn(TraceLevel_kError)) {
        mLimitReported = now;
        TraceLine(TraceLevel_kError, "not accepting for now: " + std::to_string(mSettings.maxTlsHandshakes) +
                                         " TLS handshakes under way (QorTransportMaxTlsHandshakes) on " + mSpec);
      }
      mAcceptPaused = true;
      return;
    }
    const int fd = ::accept4(mAcceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      if (mAcceptFailing) {
        mAcceptFailing = false;
        if (TraceOn(TraceLevel_kInfo)) TraceLine(TraceLevel_kInfo, "accepting again on " + mSpec);
      }
      Adopt(fd);
      continue;
    }
    const int error = errno;
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;  // that peer is gone
    if (error == EAGAIN || error == EWOULDBLOCK) break;
    // Out of descriptors and the like: the connection stays queued, so waiting again at once
    // would spin; try again shortly.
    RetryLater(std::strerror(error));
    return;
  }
  DoAccept();
}

void SocketServer::RetryLater(const std::string& reason) {
  // One line when the trouble starts, the repeats only at the detail level.
  const TraceLevel level = mAcceptFailing ? TraceLevel_kDetail : TraceLevel_kError;
  if (TraceOn(level)) {
    TraceLine(level, "accept failed" + std::string(mAcceptFailing ? " again: " : ": ") + reason + " on " + mSpec +
                         "; trying again every " + std::to_string(kAcceptRetry.count()) + " ms");
  }
  mAcceptFailing = true;
  std::weak_ptr<SocketServer> weak = weak_from_this();
  mRetryTimer.expires_after(kAcceptRetry);
  mRetryTimer.async_wait([weak](const boost::system::error_code& timerEc) {
    if (timerEc) return;
    if (auto self = weak.lock()) {
      std::lock_guard<std::mutex> relock(self->mMutex);
      self->DoAccept();
    }
  });
}

void SocketServer::Adopt(int fd) {
  // Only this thread adds sessions to this server, so the count cannot pass the limit meanwhile.
  if (mServerCore->SessionCount() + HandshakeCount() >= mSettings.maxSessions) {
    if (TraceOn(TraceLevel_kError)) {
      TraceLine(TraceLevel_kError, "closing a new connection: the limit of sessions reached (" +
                                       std::to_string(mSettings.maxSessions) + ") on " + mSpec);
    }
    ::close(fd);
    return;
  }
  std::shared_ptr<void> addressSlot;
  if (mPerAddress) {
    sockaddr_storage from{};
    socklen_t length = sizeof(from);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&from), &length) != 0) {
      ::close(fd);  // gone already
      return;
    }
    std::string address;
    if (from.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(from).sin_addr;
      address.assign(reinterpret_cast<const char*>(&in), sizeof(in));
    } else if (from.ss_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from).sin6_addr;
      address.assign(reinterpret_cast<const char*>(&in6), sizeof(in6));
    }
    std::size_t count = 0;
    addressSlot = mPerAddress->Take(address, &count);
    if (!addressSlot) {
      if (TraceOn(TraceLevel_kError)) {
        TraceLine(TraceLevel_kError, "closing a new connection from " +
                                         FormatAddress(reinterpret_cast<const sockaddr*>(&from), length) +
                                         ": it has " + std::to_string(count) +
                                         " sessions, the limit of QorTransportMaxSessionsPerAddress, on " + mSpec);
      }
      ::close(fd);
      return;
    }
  }
  std::optional<PeerCredentials> peer;
  if (!mTcp) {
    PeerCredentials credentials;
    if (!AdmitLocalPeer(fd, &credentials)) {
      ::close(fd);
      return;
    }
    peer = credentials;
  }
  if (mTcp) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  SocketSession::Socket socket(mCore->NextContext().get_executor());
  boost::system::error_code ec;
  socket.assign(boost::asio::generic::stream_protocol(mFamily, mTcp ? IPPROTO_TCP : 0), fd, ec);
  if (ec) {
    ::close(fd);
    if (TraceOn(TraceLevel_kError)) TraceLine(TraceLevel_kError, "cannot use an accepted connection: " + ec.message());
    return;
  }
  std::string spec = mTcp ? TcpSessionSpec(fd, false) : "unix " + mLocalPath;
  if (mWebSocket) {
    std::weak_ptr<SocketServer> weak = weak_from_this();
    mWebSocket->Adopt(mCore, mServerCore, mTransporter, mSettings, std::move(socket),
                      (mWebSocket->Tls() ? "wss" : "ws") + spec.substr(spec.find(' ')), std::move(addressSlot),
                      [weak] {
                        if (auto self = weak.lock()) self->ResumeAccepting();
                      });
    return;
  }
  auto session = std::make_shared<SocketSession>(mCore, mServerCore, mTransporter, mSettings, std::move(socket),
                                                 std::move(spec), peer, mTls);
  session->HoldAddressSlot(std::move(addressSlot));
  if (mTls) {
    BeginHandshake(session);
    return;
  }
  if (session->Register()) {
    if (TraceOn(TraceLevel_kInfo)) TraceLine(TraceLevel_kInfo, "accepted " + session->GetSpec());
    session->Start();
  }
}

std::size_t SocketServer::HandshakeCount() {
  const std::size_t webSocket = mWebSocket ? mWebSocket->HandshakeCount() : 0;
  std::lock_guard<std::mutex> lock(mHandshakeMutex);
  return mHandshaking.size() + webSocket;
}

void SocketServer::BeginHandshake(const std::shared_ptr<SocketSession>& session) {
  {
    std::lock_guard<std::mutex> lock(mHandshakeMutex);
    mHandshaking.emplace(session.get(), session);
  }
  std::weak_ptr<SocketServer> weakServer = weak_from_this();
  std::weak_ptr<SocketSession> weakSession = session;
  SocketSession* raw = session.get();
  session->ServerHandshake(mSettings.tlsHandshakeTimeoutMs, [weakServer, weakSession, raw](bool ok,
                                                                                         const std::string& error) {
    auto self = weakServer.lock();
    auto session = weakSession.lock();
    if (!self || !session) return;
    if (!ok) {
      self->EndHandshake(raw);
      const std::string line = "TLS handshake failed: " + error + " on " + session->GetSpec() + "; closing";
      if (TraceOn(TraceLevel_kError)) {
        TraceLine(TraceLevel_kError, line);
      } else if (error != SocketSession::kHandshakeStopped) {
        // Also with tracing off, a few lines a second: a client refused for its certificate (or
        // its lack of TLS) otherwise leaves the operator nothing to go by.
        static DefaultReport report;
        report.Line([&] { return line; });
      }
      return;  // dropping the session closes its socket
    }
    // Registered before it stops counting as a handshake, so the session limit holds throughout.
    const bool registered = session->Register();
    self->EndHandshake(raw);
    if (!registered) return;
    if (TraceOn(TraceLevel_kInfo)) {
      const std::string subject = session->GetPeerSubject();
      TraceLine(TraceLevel_kInfo,
                "accepted " + session->GetSpec() + " over TLS" + (subject.empty() ? "" : " from " + subject));
    }
    session->Start();
  });
}

void SocketServer::EndHandshake(SocketSession* session) {
  {
    std::lock_guard<std::mutex> lock(mHandshakeMutex);
    mHandshaking.erase(session);
  }
  ResumeAccepting();
}

void SocketServer::ResumeAccepting() {
  // After the handshake's erase: a pause decided before it is seen here, one decided after it
  // counted without this handshake.
  std::lock_guard<std::mutex> lock(mMutex);
  if (!mAcceptPaused) return;
  mAcceptPaused = false;
  DoAccept();
}

bool SocketServer::AdmitLocalPeer(int fd, PeerCredentials* peer) const {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials)) {
    if (TraceOn(TraceLevel_kError)) {
      TraceLine(TraceLevel_kError, std::string("refused a connection: cannot read its peer's credentials: ") +
                                       std::strerror(errno) + " on " + mSpec);
    }
    return false;
  }
  const bool allowed = mAccess.allowAnyUser || credentials.uid == mOwnUser ||
                       std::find(mAccess.allowedUsers.begin(), mAccess.allowedUsers.end(), credentials.uid) !=
                           mAccess.allowedUsers.end();
  if (!allowed) {
    if (TraceOn(TraceLevel_kError)) {
      TraceLine(TraceLevel_kError, "refused a connection from user " + std::to_string(credentials.uid) + " (pid " +
                                       std::to_string(credentials.pid) + "), not an allowed user, on " + mSpec);
    }
    return false;
  }
  *peer = PeerCredentials{credentials.uid, credentials.gid, credentials.pid};
  return true;
}

bool SocketServer::CloseListener() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mListening) return false;
    mListening = false;
    if (!mLocalPath.empty()) {
      // Only the file this server made (a later server may have replaced it meanwhile), and while
      // still listening, so no claim in between takes it for a dead server's.
      LocalPathLock pathLock(mLocalPath);
      if (pathLock.Acquired()) RemoveOwnSocketFile(mLocalPath, mFileDevice, mFileInode);
    }
    boost::system::error_code ignored;
    mAcceptor.close(ignored);
    mRetryTimer.cancel();
    if (TraceOn(TraceLevel_kInfo)) TraceLine(TraceLevel_kInfo, "stopped " + mSpec);
  }
  return true;
}

void SocketServer::StopListening() {
  CloseListener();
  // Outside mMutex; an accept that got in before it is in the server's record already.
  mServerCore->CloseAll();
  // Handshakes under way fail now; one that completed meanwhile finds the server stopping.
  std::vector<std::shared_ptr<SocketSession>> handshaking;
  {
    std::lock_guard<std::mutex> lock(mHandshakeMutex);
    for (auto& [raw, weak] : mHandshaking) {
      if (auto session = weak.lock()) handshaking.push_back(std::move(session));
    }
  }
  for (const auto& session : handshaking) session->AbortHandshake();
  if (mWebSocket) mWebSocket->AbortAll();
}

void SocketServer::Stop() {
  StopListening();
  if (!mCore->IsOwnThread()) mServerCore->WaitAllFinished();
}

}  // namespace qortransport::internal
