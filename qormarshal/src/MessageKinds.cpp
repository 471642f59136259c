#include <string_view>

#include "DispatchMessage.h"
#include "Utils.h"

namespace qormarshal {

// Presence of keys alone decides; values, "method" and "params" are checked at dispatch. The
// object is found once, and its keys looked up in place.
// A call has a few keys: one walk in byte order, ending past "xid", finds both without the
// map's comparisons (the parse that built the object took a step per key already).
ServerMessageKind ClassifyServerMessage(const qorcore::serialization::JSONValue& message) {
  const qorcore::serialization::grammar::object* object = ObjectOf(message);
  if (!object) return ServerMessageKind::kNotification;
  bool extended = false;
  for (const auto& property : *object) {
    const std::string_view key(property.first);
    if (key == "id") return ServerMessageKind::kRequest;
    if (key == "xid") {
      extended = true;
      break;  // "id" sorts before "xid"
    }
    if (key > "xid") break;
  }
  return extended ? ServerMessageKind::kRequestEx : ServerMessageKind::kNotification;
}

ClientMessageKind ClassifyClientMessage(const qorcore::serialization::JSONValue& message) {
  const qorcore::serialization::grammar::object* object = ObjectOf(message);
  if (FindProperty(object, "id")) return ClientMessageKind::kResponse;
  if (FindProperty(object, "xid")) return ClientMessageKind::kResponseEx;
  if (FindProperty(object, "push")) return ClientMessageKind::kPush;
  return ClientMessageKind::kIllegal;
}

}  // namespace qormarshal
