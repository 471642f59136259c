/*
 * Turns the bytes of a received message into text for replies and traces, or into parsed JSON.
 * Both parse functions go through MessageText, which settles how many bytes are text and how much
 * room the parser may count on, then hand over the caller's node limit. That limit can come from
 * ReadMaxMessageNodesSetting, and DescribeNodeLimit words a refusal because of it. No state is
 * kept between calls.
 */
#include "Utils.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "qorcore/debug/Assert.h"
#include "qorcore/debug/DebugDatabase.h"
#include "qorcore/string/StringConversion.h"

namespace qormarshal {

qorcore::UTF8String BufferToUTF8String(const qorcore::ByteBuffer& buffer) {
  if (!buffer || buffer->size() < 2) {
    QOR_ASSERT(false, "qormarshal/src/Utils", "qormarshal::BufferToUTF8String", "false", "");
    return qorcore::UTF8String();
  }
  const std::vector<std::uint8_t>& bytes = *buffer;
  // UTF-8 JSON cannot have a zero byte right after its brace, so one there marks two-byte units,
  // low byte first.
  if (bytes[0] == '{' && bytes[1] == 0) {
    // UTF-16LE text; an odd trailing byte is dropped. Assemble units bytewise: no alignment
    // or host byte order is assumed.
    const std::size_t units = bytes.size() / 2;
    std::u16string wide(units, u'\0');
    for (std::size_t i = 0; i < units; ++i) {
      // Bytes 0x41 0x01 give 0x41 | 0x100 = 0x141.
      wide[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return qorcore::string::UTF16to8(wide);
  }
  return qorcore::UTF8String(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

namespace {

// The text of a received message: before its NUL, parsed in place with the spare capacity as the
// parser's padding; without one, exactly the bytes.
struct MessageText {
  // Borrows the vector's storage, so bytes must stay unchanged while this is in use. Ten bytes
  // ending in NUL, in a vector of capacity 16, give length 9 and capacity 16; without the NUL both
  // are 10. capacity reads length, so length must stay declared before it.
  explicit MessageText(const std::vector<std::uint8_t>& bytes)
      : text(reinterpret_cast<const char*>(bytes.data())),
        length(bytes.back() == 0 ? bytes.size() - 1 : bytes.size()),
        capacity(bytes.back() == 0 ? bytes.capacity() : length) {}
  const char* text;
  std::size_t length;
  std::size_t capacity;
};

}  // namespace

qorcore::serialization::JSONValue ParseMessageMembers(const std::vector<std::uint8_t>& bytes,
                                                      const std::string_view* keys, std::size_t count,
                                                      qorcore::serialization::JSONValue* found,
                                                      bool (*whole)(unsigned present), std::size_t maxNodes) {
  const MessageText message(bytes);
  return qorcore::serialization::JSONParseMembers(message.text, message.length, message.capacity, keys, count, found,
                                                  whole, maxNodes);
}

qorcore::serialization::JSONDocument ParseMessageDocument(const std::vector<std::uint8_t>& bytes,
                                                          std::size_t maxNodes) {
  const MessageText message(bytes);
  return qorcore::serialization::JSONParseDocument(message.text, message.length, message.capacity, maxNodes);
}

std::size_t ReadMaxMessageNodesSetting() {
  const long long value = qorcore::debug::GetIntegerSetting("QorMarshalMaxMessageNodes", kDefaultMaxMessageNodes);
  // A negative setting becomes 0, which lifts the bound rather than refusing every message.
  return static_cast<std::size_t>(std::clamp(value, 0LL, 4294967295LL));
}

std::string DescribeNodeLimit(const qorcore::serialization::JSONParseLimitError& error, std::size_t bytes) {
  return "more than " + std::to_string(error.MaxNodes()) + " nodes (QorMarshalMaxMessageNodes) in " +
         std::to_string(bytes) + " bytes";
}

void AppendTracedText(std::string& out, const qorcore::ByteBuffer& buffer, std::size_t limit) {
  if (!buffer || buffer->empty()) return;
  const char* bytes = reinterpret_cast<const char*>(buffer->data());
  // Bounded by the buffer's size, since a received buffer need not hold a NUL.
  const std::size_t length = strnlen(bytes, buffer->size());
  out.append(bytes, std::min(length, limit));
  // With limit 256, a text of 256 bytes appears whole and one of 257 is cut. The cut counts bytes,
  // so it can split a multi-byte character.
  if (length > limit) out += "...";
}

}  // namespace qormarshal
