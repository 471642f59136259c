#include "SocketServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include "LocalSocketPath.h"
#include "SocketSpec.h"
#include "TransportTrace.h"

namespace qortransport::internal {

SocketServer::SocketServer(std::shared_ptr<IoCore> core, std::weak_ptr<Transporter> transporter,
                           const TransportSettings& settings, Listening listening)
    : mCore(std::move(core)),
      mTransporter(std::move(transporter)),
      mSettings(settings),
      mSpec(std::move(listening.spec)),
      mPort(listening.port),
      mTcp(listening.localPath.empty()),
      mLocalPath(std::move(listening.localPath)),
      mFileDevice(listening.fileDevice),
      mFileInode(listening.fileInode),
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
  mAcceptor.async_accept(mCore->NextContext().get_executor(),
                         [weak](const boost::system::error_code& ec, SocketSession::Socket socket) {
                           if (auto self = weak.lock()) self->HandleAccept(ec, std::move(socket));
                         });
}

void SocketServer::HandleAccept(const boost::system::error_code& ec, SocketSession::Socket socket) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (!mListening) return;
  if (ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    if (TraceOn(TraceLevel_kError)) TraceLine(TraceLevel_kError, "accept failed: " + ec.message() + " on " + mSpec);
    // Out of descriptors and the like: try again shortly rather than spin.
    std::weak_ptr<SocketServer> weak = weak_from_this();
    mRetryTimer.expires_after(std::chrono::milliseconds(50));
    mRetryTimer.async_wait([weak](const boost::system::error_code& timerEc) {
      if (timerEc) return;
      if (auto self = weak.lock()) {
        std::lock_guard<std::mutex> relock(self->mMutex);
        self->DoAccept();
      }
    });
    return;
  }
  boost::system::error_code ignored;
  if (mTcp) socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  std::string spec = mTcp ? TcpSessionSpec(socket.native_handle(), false) : "unix " + mLocalPath;
  auto session = std::make_shared<SocketSession>(mCore, mServerCore, mTransporter, mSettings, std::move(socket),
                                                 std::move(spec));
  if (session->Register()) {
    if (TraceOn(TraceLevel_kInfo)) TraceLine(TraceLevel_kInfo, "accepted " + session->GetSpec());
    session->Start();
  }
  DoAccept();
}

void SocketServer::StopListening() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mListening) return;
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
  // Outside mMutex; an accept that got in before it is in the server's record already.
  mServerCore->CloseAll();
}

void SocketServer::Stop() {
  StopListening();
  if (!mCore->IsOwnThread()) mServerCore->WaitAllFinished();
}

}  // namespace qortransport::internal
