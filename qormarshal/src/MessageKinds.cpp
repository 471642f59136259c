/*
 * Sorts a message into the kind that decides how it is dispatched, with separate rules for the
 * server and client sides. The JSON overloads only look up the identifying keys; the flag
 * overloads they call hold the order of precedence.
 */
#include "DispatchMessage.h"
#include "Utils.h"

namespace qormarshal {

// Presence of keys alone decides; values, "method" and "params" are checked at dispatch.
ServerMessageKind ClassifyServerMessage(bool hasId, bool hasXid) {
  if (hasId) return ServerMessageKind::kRequest;
  if (hasXid) return ServerMessageKind::kRequestEx;
  return ServerMessageKind::kNotification;
}

ClientMessageKind ClassifyClientMessage(bool hasId, bool hasXid, bool hasPush) {
  // The order of the tests settles mixed messages: "id" with "push" is a response, and "xid" with
  // "push" is an extended response.
  if (hasId) return ClientMessageKind::kResponse;
  if (hasXid) return ClientMessageKind::kResponseEx;
  if (hasPush) return ClientMessageKind::kPush;
  return ClientMessageKind::kIllegal;
}

ServerMessageKind ClassifyServerMessage(const qorcore::serialization::JSONValue& message) {
  const qorcore::serialization::grammar::object* object = ObjectOf(message);
  return ClassifyServerMessage(FindProperty(object, "id") != nullptr, FindProperty(object, "xid") != nullptr);
}

ClientMessageKind ClassifyClientMessage(const qorcore::serialization::JSONValue& message) {
  const qorcore::serialization::grammar::object* object = ObjectOf(message);
  return ClassifyClientMessage(FindProperty(object, "id") != nullptr, FindProperty(object, "xid") != nullptr,
                               FindProperty(object, "push") != nullptr);
}

}  // namespace qormarshal
