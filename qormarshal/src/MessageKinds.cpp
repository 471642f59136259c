#include "DispatchMessage.h"

namespace qormarshal {

using qorcore::serialization::ObjectHasProperty;

// Presence of keys alone decides; values, "method" and "params" are checked at dispatch.
ServerMessageKind ClassifyServerMessage(const qorcore::serialization::JSONValue& message) {
  if (ObjectHasProperty(message, "id")) return ServerMessageKind::kRequest;
  if (ObjectHasProperty(message, "xid")) return ServerMessageKind::kRequestEx;
  return ServerMessageKind::kNotification;
}

ClientMessageKind ClassifyClientMessage(const qorcore::serialization::JSONValue& message) {
  if (ObjectHasProperty(message, "id")) return ClientMessageKind::kResponse;
  if (ObjectHasProperty(message, "xid")) return ClientMessageKind::kResponseEx;
  if (ObjectHasProperty(message, "push")) return ClientMessageKind::kPush;
  return ClientMessageKind::kIllegal;
}

}  // namespace qormarshal
