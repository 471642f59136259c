// TCP and local-socket transport. Messages are framed as a 4-byte big-endian length and the bytes.
//
// Threads: each I/O thread runs its own I/O context; a session lives on one of them, so its
// callbacks run on the thread that read its bytes, one at a time and in order, while different
// sessions run in parallel. Listeners accept on one more thread of their own, so a callback that
// blocks its I/O thread holds up neither accepting nor sessions that arrive meanwhile: a new
// session goes to an I/O thread that is not inside a callback.
// Settings, read once by Create (text values of qorcore's DebugDatabase or the environment):
//   QorTransportMaxMessageBytes  (67108864) larger frames close the session before anything is
//                                allocated; larger Sends return TransportError_kMessageTooLarge
//   QorTransportMaxQueuedBytes   (268435456) bytes queued for sending on one session (and held
//                                for want of a listener) before Send returns TransportError_kFailed
//   QorTransportConnectTimeoutMs (5000) ClientStart's limit over every resolved address
//   QorTransportCloseTimeoutMs   (1000) how long Close may flush and wait for the peer's end
//   QorTransportMaxSessions      (10000) live sessions of one server; a connection beyond it is
//                                closed as soon as it is accepted, with a trace line
//   QorTransportMaxPartialBytes  (268435456) memory all sessions together may hold for messages
//                                still arriving; a large message grows only as its bytes arrive,
//                                and the session whose message would pass the limit is closed
//   QorTransportMaxSessionsPerAddress (1000) sessions of one TCP server from one peer address
//                                (handshakes included); a connection beyond it is closed as soon
//                                as it is accepted, with a trace line (0: no limit of its own)
//   QorTransportIdleTimeoutMs    (0) a session a server accepted from whose peer nothing has
//                                arrived for this long is closed, with a trace line; 0: never (a
//                                client may only listen for pushes), nor while reading is paused
//   QorTransportFrameTimeoutMs   (30000) once a frame has begun, the rest must arrive within this
//                                or the session is closed; idle sessions between frames never are
//                                (0: no limit)
//   QorTransportKeepAliveIdleS     (60) TCP keepalive on every TCP session: idle seconds before
//   QorTransportKeepAliveIntervalS (10) the first probe, seconds between probes, and the probes
//   QorTransportKeepAliveCount     (6)  unanswered before the session fails (idle 0: off)
//   QorTransportLocalAllowedUsers  ("") users whose local-socket connections LocalServerStart(path)
//                                accepts besides the server's own effective user: comma-separated
//                                uids, or * for any user; empty: the server's own user only
//   QorTransportTlsHandshakeTimeoutMs (10000) how long a TLS handshake may take; a server closes a
//                                connection whose handshake has not finished by then, without a
//                                session, and ClientStartTls gives up
//   QorTransportMaxTlsHandshakes (256) TLS handshakes one server runs at once; at the limit it
//                                accepts nothing until one ends (new connections wait in the
//                                kernel's backlog)
// Lifetime: a session that ClientStart, ClientStartTls or LocalClientStart returned closes, as
// Close does, when the application's last reference to it goes, like a file stream: the copies
// its callbacks are given count as the application's, the transport's own references (pending
// reads and writes, timers) never keep it open, and its closed callbacks still run. So a callback
// that holds its own session (a capture of the pointer) keeps it open until Close or the peer's
// end. Destroying an RPCClient drops only the client's reference. A session a server accepted
// belongs to its server: it stays open until Close, the peer's end, Stop or the transport goes.
// Close flushes what is queued, ends the stream and waits for the peer's end (bounded by the close
// timeout), so a peer loses nothing that was sent before Close; a refused session gets the same
// flush, so a message sent from the session-started callback still reaches the client. Closed
// callbacks run for every session the started callbacks saw, refused ones included.
// TLS: ServerStartTls listens as ServerStart does, but every connection must complete a TLS
// handshake (1.2 or 1.3) before it becomes a session; one that fails or does not finish in time is
// closed with a trace line and never reaches the session-started callbacks. ClientStartTls
// verifies the server's certificate against the trusted CAs and its name (serverName, else the
// host; the subject alternative names only, never the subject's CN) unless verifyPeer is false; a
// failure returns an empty session with a trace line naming the reason (ClientStartTlsEx also
// returns it). With TLS 1.3 a client's handshake ends before the server has judged the client's
// certificate: when the server asked for one, ClientStartTls waits for the server's verdict (the
// session ticket it sends on accepting, or its refusal), at most 1 s (or 4 times the handshake's
// own time) within the handshake's time, so that a refused certificate is a failed connect and
// not a session that dies at once. Inside the TLS stream the framing and every message are
// byte-identical to plain TCP, and every limit above holds alike. Session::GetPeerSubject names
// the verified peer.
// GetSpec names the connecting side first on both ends: "tcp 127.0.0.1:40123 -> 127.0.0.1:5555"
// ("tcp [::1]:40123 -> [::1]:5555" over IPv6),
// "unix /run/user/1000/app.sock"; servers: "tcp listen 127.0.0.1:5555", "unix listen <path>".
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qortransport/Transport.h"

namespace qortransport {

// Who may connect to a local server. A connection from anyone else is closed as soon as it is
// accepted, before any callback sees it, with a trace line naming its user id. The server's own
// effective user is always accepted; root is not, unless it is that user or listed.
struct LocalServerOptions {
  std::vector<std::uint32_t> allowedUsers;  // uids accepted besides the server's own
  bool allowAnyUser = false;                // true: every user (the file's mode still applies)
};

enum TlsVersion : std::int32_t { TlsVersion_k12 = 0, TlsVersion_k13 = 1 };

// Files are PEM. A server needs its certificate chain and key; a client needs them only when the
// server asks for a client certificate.
struct TlsOptions {
  std::string certificateChainFile;
  std::string privateKeyFile;
  std::string caFile;       // trusted CAs; with caDirectory empty too, a client uses the system's
  std::string caDirectory;  // hashed directory of trusted CAs (c_rehash)
  // Server: a client must present a certificate signed by a trusted CA, or it is refused.
  bool requirePeerCertificate = false;
  // Client: verify the server's certificate and name. Off only for testing.
  bool verifyPeer = true;
  // Client: the name the server's certificate must carry (DNS name or IP address, also sent as
  // SNI); empty: the host given to ClientStartTls.
  std::string serverName;
  TlsVersion minimumVersion = TlsVersion_k12;
  // TLS 1.2 cipher suites, in OpenSSL's cipher-list syntax; empty: forward-secret AEAD suites
  // only (ECDHE with AES-GCM or ChaCha20-Poly1305). TLS 1.3's suites are all of that kind.
  std::string cipherList;
};

// A WebSocket endpoint (RFC 6455): messages travel one per binary WebSocket message, over TCP or
// over TLS with the options of ServerStartTls and ClientStartTls.
struct WebSocketOptions {
  // The request path the server answers; any other gets 404. A client asks for it.
  std::string path = "/qormarshal";
  // Server: the origins (scheme://host[:port], as a browser sends them) whose pages may connect,
  // or "*" for any. Unset: the setting QorTransportWebSocketAllowedOrigins, and when that is
  // empty, only pages whose origin's host is the host the request names (its Host header).
  // Another origin is refused with 403 before any session exists, with a trace line; a request
  // without Origin (no browser sends none) is always accepted.
  std::optional<std::vector<std::string>> allowedOrigins;
  bool tls = false;  // wss://
  TlsOptions tlsOptions;
};

// Why ClientStartEx or ClientStartTlsEx returned no session.
enum ConnectError : std::int32_t {
  ConnectError_kNone = 0,
  ConnectError_kRefused = 1,          // nothing listens there (connection refused)
  ConnectError_kTimedOut = 2,         // the connect or the TLS handshake did not finish in time
  ConnectError_kNameNotFound = 3,     // the host name does not resolve
  ConnectError_kUnreachable = 4,      // no route to the host, network down or unreachable
  ConnectError_kTlsVerifyFailed = 5,  // the server's certificate or name did not verify
  ConnectError_kTlsRefused = 6,       // the server refused the handshake with an alert (our certificate...)
  ConnectError_kNotTls = 7,           // the server does not speak TLS
  ConnectError_kTlsFailed = 8,        // another TLS failure
  ConnectError_kBadOptions = 9,       // the TlsOptions cannot be used (a file that cannot be read...)
  ConnectError_kFailed = 10,          // anything else
  ConnectError_kWrongServerUser = 11,  // a local server that runs as another user than required
};

// What a local client requires of the server at the other end.
struct LocalClientOptions {
  // The server must run as this user: its effective uid when it began listening, as the kernel
  // recorded it (SO_PEERCRED, as the server reads its clients'). In a directory other users may
  // write, another user's live socket can sit at the path (while no server of yours holds it)
  // and would receive the client's requests; with this set, the connection is closed before
  // anything is sent. Empty: any user.
  std::optional<std::uint32_t> serverUser;
};

struct ConnectFailure {
  ConnectError code = ConnectError_kNone;
  // For a person, without the address: "Connection refused", "certificate verify failed:
  // certificate has expired", "the server refused our certificate: unknown CA", ...
  std::string text;
};

class QORTRANSPORT_EXPORT SocketTransport : public Transporter {
 public:
  // ioThreads: I/O threads; 0 picks one per core, at most 4 (plus the thread that accepts).
  static std::shared_ptr<SocketTransport> Create(int ioThreads);
  // Closes every server and session, runs every pending closed callback and joins the threads.
  // Safe on one of the transport's own threads (the work is then handed to a thread of its own).
  // Sessions and servers may outlive the transport: they are closed, and Send reports it.
  ~SocketTransport() override;

  // Listens on 127.0.0.1 (every interface when loopbackOnly is false); port 0 picks a free port,
  // which Server::GetPort tells. Empty on failure, with a trace line.
  std::shared_ptr<Server> ServerStart(std::uint16_t port, bool loopbackOnly);
  // Listens on exactly this address: an IPv4 or IPv6 literal ("127.0.0.1", "::1", "[::1]",
  // "0.0.0.0", "::", "fe80::1%eth0"); names are not resolved. "::" takes IPv4 connections too
  // where the system maps them (Linux's default). Port 0 picks a free port. Empty on failure (not
  // an address, one this host does not have, a port in use), with a trace line.
  std::shared_ptr<Server> ServerStart(const std::string& address, std::uint16_t port);
  // Connects (names resolved, every address of a name tried in turn; an IPv6 literal such as
  // "::1" as it is; timeout from setting QorTransportConnectTimeoutMs, default 5000).
  // Empty on failure, with a trace line. Callable from any thread, the transport's own included.
  std::shared_ptr<Session> ClientStart(const std::string& host, std::uint16_t port);
  // As ServerStart and ClientStart, over TLS (see above). Bad options (a file that cannot be
  // read, a key that does not match) give an empty result with a trace line.
  std::shared_ptr<Server> ServerStartTls(std::uint16_t port, bool loopbackOnly, const TlsOptions& options);
  std::shared_ptr<Server> ServerStartTls(const std::string& address, std::uint16_t port, const TlsOptions& options);
  std::shared_ptr<Session> ClientStartTls(const std::string& host, std::uint16_t port, const TlsOptions& options);
  // As ClientStart and ClientStartTls, and on failure *failure (when given) says why; the trace
  // line is written as well. timeoutMs >= 0 bounds the whole connect, TLS handshake included, in
  // place of QorTransportConnectTimeoutMs (the handshake stays within
  // QorTransportTlsHandshakeTimeoutMs too); below 0, the settings alone bound it.
  std::shared_ptr<Session> ClientStartEx(const std::string& host, std::uint16_t port, ConnectFailure* failure,
                                         int timeoutMs = -1);
  std::shared_ptr<Session> ClientStartTlsEx(const std::string& host, std::uint16_t port, const TlsOptions& options,
                                            ConnectFailure* failure, int timeoutMs = -1);
  // WebSocket (see WebSocketOptions): listens as ServerStart does; each connection's upgrade
  // request must arrive within QorTransportWebSocketHandshakeTimeoutMs (after the TLS handshake,
  // with tls) and within QorTransportWebSocketMaxHeaderBytes, name the path and come from an
  // allowed origin, or it is answered with an HTTP error, closed and traced, and never becomes a
  // session. Every limit above holds (the frame timeout for a message under way, fragmented or
  // not); keepalive is WebSocket pings. Text messages are refused (the session closes with 1003).
  // Sessions' specs: "ws 127.0.0.1:40123 -> 127.0.0.1:5555" ("wss" with TLS); the server's:
  // "ws listen 127.0.0.1:5555/qormarshal". Empty on failure, with a trace line.
  std::shared_ptr<Server> ServerStartWebSocket(std::uint16_t port, bool loopbackOnly, const WebSocketOptions& options);
  // As above, on the address ServerStart(address, port) takes.
  std::shared_ptr<Server> ServerStartWebSocket(const std::string& address, std::uint16_t port,
                                               const WebSocketOptions& options);
  // Connects and upgrades (ws://host:port/path, wss:// with tls), bounded as ClientStartTlsEx is.
  std::shared_ptr<Session> ClientStartWebSocket(const std::string& host, std::uint16_t port,
                                                const WebSocketOptions& options, ConnectFailure* failure = nullptr,
                                                int timeoutMs = -1);
  // Local (unix-domain) sockets. The socket file is bound, made owner-only (0600) and set
  // listening in a private directory made beside the path, then renamed to the path (never over
  // anything there): no other user can touch it before, and no mode is set through a path they
  // could redirect. A stale file left by a dead server is replaced, a live server's is not, and a
  // path that is no socket is never deleted. Stop removes the file. A directory every user may
  // write that is not sticky is refused (any of them could replace the socket); one a group may
  // write or another user owns gets a warning trace line. Empty on failure, with a trace line.
  // Users other than the server's own are refused unless QorTransportLocalAllowedUsers admits
  // them; a session's GetPeerCredentials names its peer.
  std::shared_ptr<Server> LocalServerStart(const std::string& path);
  // As above, with the accepted users given by options instead of the setting.
  std::shared_ptr<Server> LocalServerStart(const std::string& path, const LocalServerOptions& options);
  std::shared_ptr<Session> LocalClientStart(const std::string& path);
  // As above, refusing a server that options do not admit; failure (may be null) tells why no
  // session came: ConnectError_kWrongServerUser, kRefused (nothing listens), kTimedOut, kFailed.
  std::shared_ptr<Session> LocalClientStart(const std::string& path, const LocalClientOptions& options,
                                            ConnectFailure* failure = nullptr);

  std::shared_ptr<qorcore::threads::AsyncExecutor> GetAsyncExecutor() const override;

  class Impl;

 private:
  SocketTransport();
  std::shared_ptr<Impl> mImpl;
};

}  // namespace qortransport
