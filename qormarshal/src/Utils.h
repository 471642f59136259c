// Text of a received buffer, for "originalRequest" and the traffic log.
#pragma once
#include <any>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "qorcore/Types.h"
#include "qorcore/serialization/JSON.h"
#include "qormarshal/Export.h"

namespace qormarshal {
// < 2 bytes: report and empty; "{" then 0: UTF-16LE text; otherwise every byte, the NUL included.
QORMARSHAL_EXPORT qorcore::UTF8String BufferToUTF8String(const qorcore::ByteBuffer& buffer);

// Parses a received message, building only the members named by keys and, where whole asks for
// it (see JSONParseMembers), the whole message, which is then returned. With its NUL the text
// before it is parsed in place (the spare capacity is the parser's padding); without one, exactly
// the bytes, never past them.
// REQUIRES: bytes not empty. Throws what the parser throws.
qorcore::serialization::JSONValue ParseMessageMembers(const std::vector<std::uint8_t>& bytes,
                                                      const std::string_view* keys, std::size_t count,
                                                      qorcore::serialization::JSONValue* found,
                                                      bool (*whole)(unsigned present));

// The property key of an object value in place; null when value is no object or lacks key (a key
// present with a null value gives a pointer to that null).
inline const qorcore::serialization::JSONValue* FindProperty(const qorcore::serialization::grammar::object* object,
                                                             const char* key) {
  if (!object) return nullptr;
  const auto it = object->find(std::string_view(key));
  return it == object->end() ? nullptr : &it->second;
}
inline const qorcore::serialization::grammar::object* ObjectOf(const qorcore::serialization::JSONValue& value) {
  return value ? std::any_cast<qorcore::serialization::grammar::object>(value.get()) : nullptr;
}
}  // namespace qormarshal
