// A listening TCP or local socket; every accepted connection becomes a SocketSession that shares
// this server's callbacks. Dropping the last reference stops it. A TLS server first runs each
// connection's handshake (on the session's strand, bounded by its timeout) and registers and
// starts only those that complete; until then they count against the session limit, and at
// most QorTransportMaxTlsHandshakes run at once (beyond, accepting waits for one to end).
#pragma once
#include <sys/socket.h>
#include <sys/types.h>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "IoCore.h"
#include "ServerCore.h"
#include "SocketSession.h"
#include "TransportSettings.h"
#include "qortransport/SocketTransport.h"

namespace qortransport::internal {

// The sessions of each peer address of a TCP server (SocketServer.cpp).
class AddressCounts;
class WebSocketAcceptor;

class SocketServer final : public Server, public Closable, public std::enable_shared_from_this<SocketServer> {
 public:
  using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol,
                                                     boost::asio::io_context::executor_type>;

  struct Listening {
    Acceptor acceptor;
    std::string spec;        // "tcp listen 127.0.0.1:5555", "unix listen /run/app.sock"
    std::uint16_t port = 0;  // TCP only
    int family = AF_INET;    // of the accepted connections
    std::string localPath;   // local sockets: the file this server made and removes at Stop
    dev_t fileDevice = 0;
    ino_t fileInode = 0;
  };

  // access: who may connect, for local sockets (TCP ignores it). webSocket: every connection
  // goes to it instead, for its WebSocket handshake and session.
  SocketServer(std::shared_ptr<IoCore> core, std::weak_ptr<Transporter> transporter, const TransportSettings& settings,
               Listening listening, LocalServerOptions access = {}, std::shared_ptr<TlsContext> tls = nullptr,
               std::shared_ptr<WebSocketAcceptor> webSocket = nullptr);
  ~SocketServer() override;
  void StartAccepting();

  qorcore::utility::Guid RegisterSessionStartedCallback(const SessionCallback& fn) override;
  qorcore::utility::Guid RegisterSessionClosedCallback(const SessionCallback& fn) override;
  qorcore::utility::Guid RegisterMessageReceivedCallback(const MessageReceivedCallback& fn) override;
  void UnregisterCallback(const qorcore::utility::Guid& id) override;
  std::string GetSpec() const override { return mSpec; }
  // Closes the listener and every session; waits for their closed callbacks unless called on one
  // of the transport's threads (where waiting could wait on itself).
  void Stop() override;
  void StopAccepting() override { CloseListener(); }
  std::uint16_t GetPort() const override { return mPort; }
  void CloseForShutdown() override { StopListening(); }

 private:
  void StopListening();
  // The acceptor and a local socket's file; false when it was closed already.
  bool CloseListener();
  void DoAccept();  // REQUIRES: mMutex held
  void HandleReadable(const boost::system::error_code& ec);
  void RetryLater(const std::string& reason);  // REQUIRES: mMutex held
  void Adopt(int fd);  // REQUIRES: mMutex held
  void BeginHandshake(const std::shared_ptr<SocketSession>& session);
  void EndHandshake(SocketSession* session);
  void ResumeAccepting();  // a handshake ended: accepting may go on
  std::size_t HandshakeCount();
  // Local sockets: reads the peer's credentials; false (with a trace line) when the peer is not
  // to be served.
  bool AdmitLocalPeer(int fd, PeerCredentials* peer) const;

  std::shared_ptr<IoCore> mCore;  // first: the asio objects below must go before the context
  const std::weak_ptr<Transporter> mTransporter;
  const TransportSettings mSettings;
  const std::shared_ptr<ServerCore> mServerCore = std::make_shared<ServerCore>();
  const std::string mSpec;
  const std::uint16_t mPort;
  const bool mTcp;
  const int mFamily;
  const std::string mLocalPath;
  const dev_t mFileDevice;
  const ino_t mFileInode;
  const LocalServerOptions mAccess;
  const uid_t mOwnUser;
  const std::shared_ptr<TlsContext> mTls;
  // TCP, with QorTransportMaxSessionsPerAddress on: counted from accept until each session has
  // closed (or its handshake failed); null otherwise.
  const std::shared_ptr<AddressCounts> mPerAddress;
  const std::shared_ptr<WebSocketAcceptor> mWebSocket;

  std::mutex mHandshakeMutex;  // guards mHandshaking; taken after mMutex, never before it
  std::unordered_map<SocketSession*, std::weak_ptr<SocketSession>> mHandshaking;

  std::mutex mMutex;  // guards every use of the acceptor and the retry timer, and the flags below
  Acceptor mAcceptor;
  boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                    boost::asio::io_context::executor_type>
      mRetryTimer;
  bool mListening = true;
  bool mAcceptFailing = false;  // since the last failed accept, until one succeeds
  bool mAcceptPaused = false;   // at QorTransportMaxTlsHandshakes: until a handshake ends
  std::chrono::steady_clock::time_point mLimitReported;  // the last trace line of that limit
};

}  // namespace qortransport::internal
