// The transport interfaces: sessions carry whole messages; servers accept sessions.
// Callbacks run on transport threads: per session one at a time and in order, sessions in
// parallel. UnregisterCallback returns only when that callback is not running on another thread
// and will not run again; a callback may unregister itself.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qorcore/Types.h"
#include "qorcore/allocator/MemoryRecycler.h"
#include "qorcore/utility/Guid.h"
#include "qortransport/Export.h"

namespace qorcore::threads {
class AsyncExecutor;
}

namespace qortransport {

enum TransportError : std::int32_t {  // unscoped: compares with plain integers
  TransportError_kSuccess = 0,
  TransportError_kEndpointGone = 1,
  TransportError_kFailed = 2,
  TransportError_kSessionRefused = 3,
  TransportError_kBufferRejected = 4,
  TransportError_kDisconnected = 5,
  TransportError_kMessageTooLarge = 6,
};

class Session;
class Server;
class Transporter;

// Who is at the other end of a local-socket connection, as the kernel recorded it when the
// connection was made (the process may have changed its ids or ended since).
struct PeerCredentials {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int32_t pid = 0;
};

using MessageReceivedCallback =
    std::function<TransportError(const std::shared_ptr<Session>&, const qorcore::ByteBuffer&)>;
using SessionCallback = std::function<TransportError(const std::shared_ptr<Session>&)>;
using SendCompletion = std::function<void(TransportError)>;

class QORTRANSPORT_EXPORT Session {
 public:
  virtual ~Session() = default;
  // Messages that arrived before the first message callback was registered are delivered then.
  virtual qorcore::utility::Guid RegisterMessageReceivedCallback(const MessageReceivedCallback&) = 0;
  // Runs exactly once per session, after its last message callback.
  virtual qorcore::utility::Guid RegisterSessionClosedCallback(const SessionCallback&) = 0;
  virtual void UnregisterCallback(const qorcore::utility::Guid&) = 0;
  virtual std::uint64_t GetSessionID() const = 0;
  // Never blocks on the network. 0: queued; the transport keeps its share of the block.
  virtual TransportError Send(const std::shared_ptr<qorcore::allocator::RecycledMemory>& message,
                              const SendCompletion& done) = 0;
  virtual void ReportSendFailure() = 0;
  virtual bool IsDisconnected() const = 0;
  virtual std::shared_ptr<Transporter> GetTransporter() const = 0;
  virtual std::string GetSpec() const = 0;  // "tcp 127.0.0.1:40123 -> 127.0.0.1:5555"
  virtual void Close() = 0;
  // Flow control: while paused, no further message of this session is delivered and nothing more
  // is read from its peer, who waits in the kernel's buffers; unpausing resumes delivery where it
  // stopped, nothing lost. Callable from any thread, a message callback included (the messages
  // after the current one then wait). A transport that cannot pause ignores it. A paused session
  // still notices its peer's end: it closes at once and its closed callbacks run; what the peer
  // sent and was not delivered is dropped, as when the application closes a paused session.
  virtual void SetReadingPaused(bool paused) { (void)paused; }
  // The peer's user, group and process of a local-socket session (read once, when it was
  // accepted or connected); empty for every other kind of session.
  virtual std::optional<PeerCredentials> GetPeerCredentials() const { return std::nullopt; }
  // The subject of the certificate the peer of a TLS session presented and this side verified
  // (RFC 2253, "CN=client,O=Example"); empty when there is none.
  virtual std::string GetPeerSubject() const { return {}; }
  // The largest message Send takes (QorTransportMaxMessageBytes of the socket and in-process
  // transports); a larger one is refused with TransportError_kMessageTooLarge before anything is
  // queued, and the session stays open. 0: no limit known.
  virtual std::size_t GetMaxMessageBytes() const { return 0; }
};

// The text that explains a Send refused with TransportError_kMessageTooLarge:
// "a message of N bytes exceeds QorTransportMaxMessageBytes (M)" (without the limit when it is 0).
QORTRANSPORT_EXPORT std::string MessageTooLargeText(std::size_t size, std::size_t limit);

class QORTRANSPORT_EXPORT Server {
 public:
  virtual ~Server() = default;
  // A non-zero result refuses the session: it is closed and nothing of it is delivered.
  virtual qorcore::utility::Guid RegisterSessionStartedCallback(const SessionCallback&) = 0;
  virtual qorcore::utility::Guid RegisterSessionClosedCallback(const SessionCallback&) = 0;
  virtual qorcore::utility::Guid RegisterMessageReceivedCallback(const MessageReceivedCallback&) = 0;
  virtual void UnregisterCallback(const qorcore::utility::Guid&) = 0;
  virtual std::string GetSpec() const = 0;
  virtual void Stop() = 0;  // closes the listener and every session
  // Closes the listener only: no new session arrives, the live ones go on until they close (a
  // server that drains). Stop still ends them. A transport without a listener ignores it.
  virtual void StopAccepting() {}
  virtual std::uint16_t GetPort() const { return 0; }  // bound TCP port; 0 when not TCP
};

class QORTRANSPORT_EXPORT Transporter {
 public:
  virtual ~Transporter() = default;
  virtual std::shared_ptr<qorcore::threads::AsyncExecutor> GetAsyncExecutor() const = 0;
};

}  // namespace qortransport
