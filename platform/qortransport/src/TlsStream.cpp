#include "TlsStream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>

namespace qortransport::internal {
namespace {

constexpr unsigned char kSessionContext[] = "qortransport";

// TLS 1.2 suites when the options name none: forward secrecy (ECDHE) and authenticated encryption
// only, none of OpenSSL's default CBC, SHA-1 or static-RSA suites. (TLS 1.3's suites are all so.)
constexpr const char* kDefaultTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// A ticket a client offers is never used: the handshake is a full one, with the client's
// certificate verified again (see Configure).
SSL_TICKET_RETURN IgnoreTicket(SSL*, SSL_SESSION*, const unsigned char*, size_t, SSL_TICKET_STATUS, void*) {
  return SSL_TICKET_RETURN_IGNORE;
}

// Stores the text and returns false, so a caller can report and leave in one statement. With an
// error code set, its message follows after a colon.
bool Fail(std::string* error, std::string text, const boost::system::error_code& ec = {}) {
  *error = ec ? text + ": " + ec.message() : std::move(text);
  return false;
}

bool Configure(TlsContext& context, const TlsOptions& options, bool server, std::string* error) {
  if (server && options.certificateChainFile.empty()) {
    return Fail(error, "a TLS server needs a certificate chain and a private key");
  }
  if (options.certificateChainFile.empty() != options.privateKeyFile.empty()) {
    return Fail(error, "a certificate chain needs its private key, and a key its certificate chain");
  }
  SSL_CTX* native = context.native_handle();
  const int minimum = options.minimumVersion == TlsVersion_k13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  if (SSL_CTX_set_min_proto_version(native, minimum) != 1) return Fail(error, "cannot set the minimum TLS version");
  // Sessions end with close_notify; a peer's end without one still ends the session (the framing
  // tells a cut inside a message; one between messages is traced as a truncation).
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  const std::string& ciphers = options.cipherList.empty() ? std::string(kDefaultTls12Ciphers) : options.cipherList;
  if (SSL_CTX_set_cipher_list(native, ciphers.c_str()) != 1) {
    ERR_clear_error();
    return Fail(error, "no usable TLS 1.2 cipher suite in '" + ciphers + "'");
  }
  boost::system::error_code ec;
  if (!options.certificateChainFile.empty()) {
    context.use_certificate_chain_file(options.certificateChainFile, ec);
    if (ec) return Fail(error, "cannot use the certificate chain '" + options.certificateChainFile + "'", ec);
  }
  if (!options.privateKeyFile.empty()) {
    context.use_private_key_file(options.privateKeyFile, TlsContext::pem, ec);
    if (ec) return Fail(error, "cannot use the private key '" + options.privateKeyFile + "'", ec);
    if (SSL_CTX_check_private_key(native) != 1) {
      return Fail(error, "the private key '" + options.privateKeyFile + "' does not match the certificate");
    }
  }
  const bool ownCAs = !options.caFile.empty() || !options.caDirectory.empty();
  if (!options.caFile.empty()) {
    context.load_verify_file(options.caFile, ec);
    if (ec) return Fail(error, "cannot use the CA file '" + options.caFile + "'", ec);
  }
  if (!options.caDirectory.empty()) {
    context.add_verify_path(options.caDirectory, ec);
    if (ec) return Fail(error, "cannot use the CA directory '" + options.caDirectory + "'", ec);
  }
  if (server) {
    if (options.requirePeerCertificate && !ownCAs) {
      return Fail(error, "requiring a client certificate needs a CA file or directory to verify it by");
    }
    // Resumed sessions keep the verified client; OpenSSL refuses to resume without this.
    SSL_CTX_set_session_id_context(native, kSessionContext, sizeof(kSessionContext) - 1);
    if (ownCAs) {
      // A server that verifies client certificates resumes no session: a resumed one would keep
      // the client's identity without its certificate being checked again, so a certificate that
      // expired (or that a new CA file no longer trusts) would go on being accepted for as long
      // as the ticket lives (7200 s by default). Tickets are still sent (TLS 1.3 clients read
      // the first as the server's acceptance of their certificate) but never taken back.
      SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
      SSL_CTX_set_session_ticket_cb(native, nullptr, IgnoreTicket, nullptr);
    }
    if (options.requirePeerCertificate) {
      context.set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert);
    } else {
      // With CAs given, a certificate the client offers is verified (and named by the session).
      context.set_verify_mode(ownCAs ? boost::asio::ssl::verify_peer : boost::asio::ssl::verify_none);
    }
  } else {
    if (options.verifyPeer && !ownCAs) {
      context.set_default_verify_paths(ec);
      if (ec) return Fail(error, "cannot use the system's trusted CAs", ec);
    }
    context.set_verify_mode(options.verifyPeer ? boost::asio::ssl::verify_peer : boost::asio::ssl::verify_none);
  }
  return true;
}

}  // namespace

std::size_t TlsLayer::Transfer(void* data, std::size_t size, bool write, boost::system::error_code& ec) {
  ec = {};
  if (size == 0) return 0;
  const int fd = mSocket.native_handle();
  for (;;) {
    // Checked before every transfer, not only before a wait: a peer that always has bytes ready
    // (an endless stream of records the handshake skips) would otherwise never meet it.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      ec = boost::asio::error::timed_out;
      return 0;
    }
    const ssize_t n = write ? ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT) : ::recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) {
      if (!write) {
        if (received == 0) firstByte = *static_cast<const unsigned char*>(data);
        received += static_cast<std::size_t>(n);
      }
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
    if (!write && stopWaiting != nullptr && *stopWaiting) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

std::shared_ptr<TlsContext> MakeTlsContext(const TlsOptions& options, bool server, std::string* error) {
  // The context's constructor reports failure by throwing, so it is turned into the same null and
  // *error as a failed Configure.
  try {
    auto context = std::make_shared<TlsContext>(server ? TlsContext::tls_server : TlsContext::tls_client);
    if (!Configure(*context, options, server, error)) return nullptr;
    return context;
  } catch (const boost::system::system_error& e) {
    *error = std::string("cannot make a TLS context: ") + e.what();
    return nullptr;
  }
}

bool SetTlsPeerName(TlsStream& stream, const std::string& name, bool verify, std::string* error) {
  SSL* ssl = stream.native_handle();
  boost::system::error_code notAddress;
  boost::asio::ip::make_address(name, notAddress);
  const bool address = !notAddress;
  if (verify) {
    const int ok = address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str())
                           : SSL_set1_host(ssl, name.c_str());
    if (ok != 1) return Fail(error, "cannot verify the name '" + name + "'");
    // The subject alternative names alone: OpenSSL's fallback to the subject's CN, for a
    // certificate without DNS names, would accept a name nobody vouched for as a host name.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  }
  // SNI carries host names only.
  if (!address && !name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return Fail(error, "cannot send the name '" + name + "'");
  }
  return true;
}

std::string TlsFailureText(TlsStream& stream, const boost::system::error_code& ec) {
  // Looked at first because, after a rejected certificate, ec carries only a general handshake
  // error without the reason.
  const long verify = SSL_get_verify_result(stream.native_handle());
  if (verify != X509_V_OK) return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  if (ec == boost::asio::error::timed_out || ec == boost::asio::error::operation_aborted) {
    return "QorTransportTlsHandshakeTimeoutMs passed";
  }
  if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) {
    return "the peer closed the connection";
  }
  return ec.message();
}

namespace {

void OnMessage(int writing, int, int contentType, const void* bytes, size_t length, SSL*, void* arg) {
  if (writing != 0 || length < 1) return;
  auto* watch = static_cast<TlsHandshakeWatch*>(arg);
  const auto* data = static_cast<const unsigned char*>(bytes);
  if (contentType == SSL3_RT_HANDSHAKE) {
    if (data[0] == SSL3_MT_CERTIFICATE_REQUEST) watch->certificateRequested = true;
    if (data[0] == SSL3_MT_NEWSESSION_TICKET) watch->ticket = true;
  } else if (contentType == SSL3_RT_ALERT && length >= 2 && data[0] == SSL3_AL_FATAL) {
    watch->alert = data[1];
  }
}

// A fatal alert that tells our certificate was refused, in the words of RFC 8446; empty for any
// other. A TLS 1.2 server that finds no certificate where it requires one says only "handshake
// failure": that counts too when it asked for one.
std::string CertificateAlertText(int alert, bool certificateRequested, bool haveCertificate) {
  switch (alert) {
    case SSL3_AD_BAD_CERTIFICATE: return "bad certificate";
    case SSL3_AD_UNSUPPORTED_CERTIFICATE: return "unsupported certificate";
    case SSL3_AD_CERTIFICATE_REVOKED: return "certificate revoked";
    case SSL3_AD_CERTIFICATE_EXPIRED: return "certificate expired";
    case SSL3_AD_CERTIFICATE_UNKNOWN: return "certificate unknown";
    case TLS1_AD_UNKNOWN_CA: return "unknown CA";
    case TLS1_AD_ACCESS_DENIED: return "access denied";
    case TLS13_AD_CERTIFICATE_REQUIRED: return "certificate required";
    case SSL3_AD_HANDSHAKE_FAILURE:
      if (!certificateRequested) return "";
      return haveCertificate ? "handshake failure" : "certificate required (its alert: handshake failure)";
    default: return "";
  }
}

ConnectFailure Failure(ConnectError code, std::string text) { return ConnectFailure{code, std::move(text)}; }

}  // namespace

void WatchHandshake(TlsStream& stream, TlsHandshakeWatch* watch) {
  SSL* ssl = stream.native_handle();
  SSL_set_msg_callback_arg(ssl, watch);
  SSL_set_msg_callback(ssl, watch != nullptr ? OnMessage : nullptr);
}

ConnectFailure ClientTlsFailure(TlsStream& stream, const TlsHandshakeWatch& watch, const boost::system::error_code& ec,
                                long long timeoutMs, bool bySetting) {
  const TlsLayer& layer = stream.next_layer();
  const long verify = SSL_get_verify_result(stream.native_handle());
  if (verify != X509_V_OK) {
    return Failure(ConnectError_kTlsVerifyFailed,
                   std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify));
  }
  if (watch.alert >= 0) {
    const std::string refused = CertificateAlertText(watch.alert, watch.certificateRequested,
                                                     SSL_get_certificate(stream.native_handle()) != nullptr);
    if (!refused.empty()) return Failure(ConnectError_kTlsRefused, "the server refused our certificate: " + refused);
    return Failure(ConnectError_kTlsRefused,
                   std::string("the server refused the TLS handshake: ") + SSL_alert_desc_string_long(watch.alert));
  }
  if (ec == boost::asio::error::timed_out) {
    return Failure(ConnectError_kTimedOut, "the TLS handshake did not finish within " + std::to_string(timeoutMs) +
                                               " ms" + (bySetting ? " (QorTransportTlsHandshakeTimeoutMs)" : ""));
  }
  // A TLS record starts with its type: change_cipher_spec (20) to heartbeat (24).
  if (layer.firstByte >= 0 && (layer.firstByte < 20 || layer.firstByte > 24)) {
    return Failure(ConnectError_kNotTls, "the server does not speak TLS (its answer is no TLS record)");
  }
  const bool ended = ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated ||
                     ec == boost::asio::error::connection_reset || ec == boost::asio::error::broken_pipe;
  if (ended && layer.received == 0) {
    // What a plain server of this library does: it takes the hello for a frame far above its
    // limit and closes.
    return Failure(ConnectError_kNotTls, "the server does not speak TLS (it closed the connection at the TLS hello)");
  }
  if (ended) return Failure(ConnectError_kTlsFailed, "the server closed the connection during the TLS handshake");
  return Failure(ConnectError_kTlsFailed, ec.message());
}

std::string TlsPeerSubject(TlsStream& stream) {
  // The get1 call returns a counted reference, which X509_free below must release. It is null when
  // the peer sent no certificate.
  X509* certificate = SSL_get1_peer_certificate(stream.native_handle());
  if (certificate == nullptr) return {};
  std::string subject;
  if (BIO* bio = BIO_new(BIO_s_mem())) {
    if (X509_NAME_print_ex(bio, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) >= 0) {
      char* data = nullptr;
      // data points into the BIO's own buffer and is not zero-terminated, so it is copied by
      // length before BIO_free.
      const long length = BIO_get_mem_data(bio, &data);
      if (length > 0) subject.assign(data, static_cast<std::size_t>(length));
    }
    BIO_free(bio);
  }
  X509_free(certificate);
  return subject;
}

}  // namespace qortransport::internal
