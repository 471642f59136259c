// Sends to one session at any time: push notifications and extended responses. Keeps no state
// of its own, so several threads may send through one Pusher at once.
#pragma once
#include <cstdint>
#include <memory>

#include "qormarshal/Sender.h"

namespace qormarshal {

class QORMARSHAL_EXPORT Pusher : public Sender {
 public:
  Pusher(const std::shared_ptr<qortransport::Session>& session, const qorcore::UTF16String& endpointName,
         std::int64_t endpointIdentity);
  Pusher(const Pusher&) = default;
  Pusher(Pusher&&) noexcept = default;
  Pusher& operator=(const Pusher&) = default;
  Pusher& operator=(Pusher&&) noexcept = default;
  ~Pusher() = default;

  // Adds "push": true to the caller's object, then sends it. A notification without "method" or
  // "params", or with "id" or "xid", is reported and sent all the same; an empty pointer is
  // reported and not sent (false). Without a session every send returns false, sends nothing
  // and writes no log entry.
  bool SendPushNotification(qorcore::serialization::JSONValue notification);
  // The same push as SendPushNotification(BuildCall(method, the params)) (the same text, log entry
  // and send) without building the notification: {"method": method, "params": [params[0], ...
  // params[count - 1]], "push": true}. The params are only read, before it returns, so they may
  // be nodes that own nothing. A null method is sent as "".
  bool SendPushNotification(const char* method, const qorcore::serialization::JSONValue* params, std::size_t count);
  bool SendResponseEx(std::int64_t xid, int code, const qorcore::UTF16String& message);
  // A result carrying "method", "params", "id" or "xid" is reported and sent all the same.
  bool SendResponseExGeneral(std::int64_t xid, qorcore::serialization::JSONValue result);

  std::uint64_t GetSessionID() const;  // 0 without a session
  bool IsDisconnected() const;         // true without a session
};

}  // namespace qormarshal
