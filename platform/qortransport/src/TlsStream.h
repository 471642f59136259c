// TLS over a session's own socket: the OpenSSL context made from TlsOptions, and the layer that
// puts Asio's SSL stream on top of the socket the session keeps (by reference, so the socket's
// descriptor, keepalive and shutdown stay the session's business as for plain sessions).
#pragma once
#include <boost/asio/append.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "qortransport/SocketTransport.h"

namespace qortransport::internal {

using TlsSocket = boost::asio::generic::stream_protocol::socket::rebind_executor<
    boost::asio::io_context::executor_type>::other;

// Asynchronous operations go straight to the socket. The synchronous ones, which only a client's
// handshake uses, wait on the descriptor by poll until a deadline, so the handshake runs on the
// caller's thread (a transport thread included) and cannot hang.
class TlsLayer {
 public:
  using lowest_layer_type = TlsSocket::lowest_layer_type;
  using executor_type = TlsSocket::executor_type;

  explicit TlsLayer(TlsSocket& socket) : mSocket(socket) {}
  executor_type get_executor() { return mSocket.get_executor(); }
  lowest_layer_type& lowest_layer() { return mSocket.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return mSocket.lowest_layer(); }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (abortReads) {
      // Run where the handler runs (its strand), as a completed read would.
      boost::asio::post(mSocket.get_executor(),
                        boost::asio::append(std::forward<Handler>(handler),
                                            boost::system::error_code(boost::asio::error::operation_aborted),
                                            std::size_t{0}));
      return;
    }
    mSocket.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <typename Buffers, typename Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return mSocket.async_write_some(buffers, std::forward<Handler>(handler));
  }
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    const boost::asio::mutable_buffer first = *boost::asio::buffer_sequence_begin(buffers);
    return Transfer(first.data(), first.size(), false, ec);
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    const boost::asio::const_buffer first = *boost::asio::buffer_sequence_begin(buffers);
    return Transfer(const_cast<void*>(first.data()), first.size(), true, ec);
  }

  std::chrono::steady_clock::time_point deadline;
  // What the synchronous reads saw: how many bytes, and the first of them (a TLS record's type).
  std::size_t received = 0;
  int firstByte = -1;
  // When set and true, a synchronous read that would have to wait fails with would_block instead.
  const bool* stopWaiting = nullptr;
  // Asynchronous reads fail at once (operation_aborted) while set. Strand only.
  bool abortReads = false;

 private:
  std::size_t Transfer(void* data, std::size_t size, bool write, boost::system::error_code& ec);
  TlsSocket& mSocket;
};

using TlsStream = boost::asio::ssl::stream<TlsLayer>;
using TlsContext = boost::asio::ssl::context;

// Null, with *error set, when the options cannot be used.
std::shared_ptr<TlsContext> MakeTlsContext(const TlsOptions& options, bool server, std::string* error);
// Prepares a client's stream: the name to verify (DNS name or IP address) and SNI.
bool SetTlsPeerName(TlsStream& stream, const std::string& name, bool verify, std::string* error);
// Why a handshake failed, in OpenSSL's words: the certificate's verification error when there is
// one, else the error itself.
std::string TlsFailureText(TlsStream& stream, const boost::system::error_code& ec);

// What a client's handshake saw of the server's messages (through OpenSSL's message callback):
// whether it asked for our certificate, whether a session ticket came, the fatal alert it sent.
struct TlsHandshakeWatch {
  bool certificateRequested = false;
  bool ticket = false;
  int alert = -1;
};
// Starts watching the stream's messages into *watch, or stops (null).
void WatchHandshake(TlsStream& stream, TlsHandshakeWatch* watch);
// A client's failed handshake told as a ConnectFailure. timeoutMs: the time it had;
// bySetting: whether QorTransportTlsHandshakeTimeoutMs set that time.
ConnectFailure ClientTlsFailure(TlsStream& stream, const TlsHandshakeWatch& watch, const boost::system::error_code& ec,
                                long long timeoutMs, bool bySetting);
// The verified peer certificate's subject (RFC 2253); empty without one.
std::string TlsPeerSubject(TlsStream& stream);

}  // namespace qortransport::internal
