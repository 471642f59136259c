// Text of a received buffer, for "originalRequest" and the traffic log.
#pragma once
#include <any>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qorcore/Types.h"
#include "qorcore/serialization/JSON.h"
#include "qorcore/serialization/JSONView.h"
#include "qormarshal/Export.h"

namespace qormarshal {
// < 2 bytes: report and empty; "{" then 0: UTF-16LE text; otherwise every byte, the NUL included.
QORMARSHAL_EXPORT qorcore::UTF8String BufferToUTF8String(const qorcore::ByteBuffer& buffer);

// Parses a received message, building only the members named by keys and, where whole asks for
// it (see JSONParseMembers), the whole message, which is then returned. With its NUL the text
// before it is parsed in place (the spare capacity is the parser's padding); without one, exactly
// the bytes, never past them.
// A message of more than maxNodes nodes (QorMarshalMaxMessageNodes; 0: no bound) is refused with
// JSONParseLimitError before more than that is built.
// REQUIRES: bytes not empty. Throws what the parser throws.
qorcore::serialization::JSONValue ParseMessageMembers(const std::vector<std::uint8_t>& bytes,
                                                      const std::string_view* keys, std::size_t count,
                                                      qorcore::serialization::JSONValue* found,
                                                      bool (*whole)(unsigned present), std::size_t maxNodes);

// The same parse kept as a document, read in place (JSONParseDocument); the same texts accepted
// and refused, with the same errors.
qorcore::serialization::JSONDocument ParseMessageDocument(const std::vector<std::uint8_t>& bytes,
                                                          std::size_t maxNodes);

// QorMarshalMaxMessageNodes: what a received message may cost once parsed. Every value and every
// key of the message counts one node, and a node costs about 100 bytes in the tree (a key
// about 60 more), so a message of empty arrays, two bytes a node, would take about 50 times its
// own size and an I/O thread's time for as long. Read when an endpoint is created.
inline constexpr long long kDefaultMaxMessageNodes = 1000000;
std::size_t ReadMaxMessageNodesSetting();

// For the trace line of a message refused for its nodes: "more than N nodes
// (QorMarshalMaxMessageNodes) in B bytes".
std::string DescribeNodeLimit(const qorcore::serialization::JSONParseLimitError& error, std::size_t bytes);

// How much of a message refused for its nodes a trace line shows.
inline constexpr std::size_t kTracedTextOfRefused = 256;
// How much of a call that failed the plain line of its report shows.
inline constexpr std::size_t kTracedTextOfCall = 200;

// The text of a received buffer for a trace line: up to its first NUL or its end, and at most
// limit bytes, then "..." when cut.
void AppendTracedText(std::string& out, const qorcore::ByteBuffer& buffer, std::size_t limit = SIZE_MAX);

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
