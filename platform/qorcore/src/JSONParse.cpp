// JSONParse: simdjson's DOM validates the text (strict RFC 8259, UTF-8, depth) and the tape is
// walked iteratively into the JSONValue tree. When the DOM refuses a document, the strict text
// parser runs over the same bytes: it either accepts it (an integer beyond 2^64-1, which the DOM
// cannot hold, becomes the nearest double) or throws with the byte offset and the reason.
// A long text of few values (long strings) goes to the text parser first, which builds the
// same tree in one pass; it hands anything else back to the DOM. A short one (a message) is read
// first into the DOM's tape layout in one scalar pass (JSONSmallParser.h), without the DOM's fixed
// cost; whatever that pass does not take goes to the DOM as before.
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <tuple>
#include <vector>

#include "JSONNodes.h"
#include "JSONSmallParser.h"
#include "JSONTextParser.h"
#include "qorcore/serialization/JSON.h"
#include "qorcore/serialization/JSONView.h"

namespace qorcore::serialization {
namespace {

static_assert(kJSONParsePadding >= simdjson::SIMDJSON_PADDING, "in-place parsing needs simdjson's padding");
static_assert(kJSONMaxDepth == simdjson::DEFAULT_MAX_DEPTH, "both parsers must agree on the depth limit");

// The DOM keeps about 14 bytes of buffers per byte of the largest text it has parsed. Each
// thread keeps a parser for texts up to kLocalMaxBytes (so no thread pins more than ~4 MB for
// parsing). A longer text gets a parser of its own, kept (up to kKeptMaxBytes) only while texts
// that long follow one another: freeing ~14 bytes per byte after each one let the allocator hand
// the memory back to the system, and the next large text paid a page fault for every page it
// touched again (five times the parse itself for a 1 MiB string). The first shorter or refused
// text releases it; a text above kKeptMaxBytes has its parser for the call only.
constexpr std::size_t kLocalMaxBytes = 256u << 10;
constexpr std::size_t kKeptMaxBytes = 4u << 20;

struct Frame {
  grammar::array* array;  // exactly one of array and object is set
  grammar::object* object;
  simdjson::dom::array::iterator arrayAt, arrayEnd;
  simdjson::dom::object::iterator objectAt, objectEnd;
};

}  // namespace

// What a JSONDocument holds: a DOM parser (whose document its views read), or the tape of a text the
// DOM cannot hold, built from its tree. Pooled per thread (see ThreadParser::Take).
struct JSONDocument::Slot {
  simdjson::dom::parser parser;
  std::vector<std::uint64_t> tape;  // empty unless the text went to the strict parser
  std::vector<std::uint8_t> strings;
};

namespace {

// A thread's spare slots: a parse uses the first (JSONParse only while it runs, a document for its
// life). Two cover a document with a parse inside its life (a handler parsing a text of its own)
// without making a parser per message.
constexpr std::size_t kSpareSlots = 2;
using Slot = JSONDocument::Slot;

struct ThreadParser {
  std::unique_ptr<Slot> spare[kSpareSlots];
  std::unique_ptr<char[]> padded;  // copy of texts that come without spare capacity
  std::size_t paddedCapacity = 0;
  std::vector<Frame> stack;        // the tape walk's open containers, kept between parses
  std::unique_ptr<simdjson::dom::parser> large;  // of the last text above kLocalMaxBytes

  const char* Pad(const char* text, std::size_t length) {
    const std::size_t needed = length + simdjson::SIMDJSON_PADDING;
    if (paddedCapacity < needed) {
      padded.reset(new char[needed]);
      paddedCapacity = needed;
    }
    std::memcpy(padded.get(), text, length);
    std::memset(padded.get() + length, 0, simdjson::SIMDJSON_PADDING);
    return padded.get();
  }

  // The slot a parse uses for its own duration.
  Slot& Current() {
    if (Slot* slot = spare[0].get()) return *slot;
    return Refill();
  }
  [[gnu::noinline]] Slot& Refill() {
    spare[0] = spare[1] ? std::move(spare[1]) : std::make_unique<Slot>();
    return *spare[0];
  }
  // A slot for a document to hold.
  std::unique_ptr<Slot> Take() {
    Current();
    std::unique_ptr<Slot> taken = std::move(spare[0]);
    spare[0] = std::move(spare[1]);
    return taken;
  }
  // A slot back from a document; kept only when there is room and it holds no long text's buffers.
  void Give(std::unique_ptr<Slot> slot) {
    if (slot->parser.capacity() > kLocalMaxBytes || slot->tape.capacity() > kKeptTapeWords) return;
    for (std::unique_ptr<Slot>& place : spare) {
      if (!place) {
        place = std::move(slot);
        return;
      }
    }
  }
  static constexpr std::size_t kKeptTapeWords = 4096;
};

// A plain pointer per thread, initial-exec: no TLS lookup call; the owner (with its guard and
// exit hook) is reached only on a thread's first parse.
thread_local ThreadParser* tParser __attribute__((tls_model("initial-exec"))) = nullptr;

struct ParserOwner {
  ThreadParser state;
  ParserOwner() { tParser = &state; }
  ~ParserOwner() { tParser = nullptr; }
};

[[gnu::noinline]] ThreadParser& AttachParser() {
  thread_local ParserOwner owner;
  return owner.state;
}

ThreadParser& LocalParser() {
  if (ThreadParser* state = tParser) return *state;
  return AttachParser();
}

using simdjson::dom::element;
using simdjson::dom::element_type;

// The node for e; a container comes back empty and is described in child for the walk.
JSONValue MakeNode(element e, Frame& child, bool& isContainer) {
  isContainer = false;
  switch (e.type()) {
    case element_type::ARRAY: {
      simdjson::dom::array a = e.get_array().value_unsafe();
      JSONValue node = detail::NewNode<grammar::array>();
      auto* array = std::any_cast<grammar::array>(node.get());
      array->reserve(a.size());
      child = Frame{array, nullptr, a.begin(), a.end(), {}, {}};
      isContainer = true;
      return node;
    }
    case element_type::OBJECT: {
      simdjson::dom::object o = e.get_object().value_unsafe();
      JSONValue node = detail::NewNode<grammar::object>();
      child = Frame{nullptr, std::any_cast<grammar::object>(node.get()), {}, {}, o.begin(), o.end()};
      isContainer = true;
      return node;
    }
    case element_type::INT64:
      return detail::NewNode<long long>(static_cast<long long>(e.get_int64().value_unsafe()));
    case element_type::UINT64:  // only above INT64_MAX
      return detail::NewNode<unsigned long long>(static_cast<unsigned long long>(e.get_uint64().value_unsafe()));
    case element_type::DOUBLE:
      return detail::NewNode<double>(e.get_double().value_unsafe());
    case element_type::STRING: {
      const std::string_view s = e.get_string().value_unsafe();
      return detail::NewNode<UTF8String>(s.data(), s.size());
    }
    case element_type::BOOL:
      return detail::NewNode<bool>(e.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
      break;
  }
  return detail::NewNode<NullType>();
}

// Keys mostly arrive in ascending order, so the hint at the end costs the map a single
// comparison; the key string is built in the map's node. A duplicate key finds the existing
// member (its spare node is dropped) and the last value wins, as in the text parser.
void AddMember(grammar::object& object, std::string_view key, JSONValue value) {
  const auto at = object.emplace_hint(object.end(), std::piecewise_construct,
                                      std::forward_as_tuple(key.data(), key.size()), std::forward_as_tuple());
  at->second = std::move(value);
}

JSONValue BuildTree(element root, std::vector<Frame>& stack) {
  Frame frame{};
  bool isContainer = false;
  JSONValue result = MakeNode(root, frame, isContainer);
  if (!isContainer) return result;
  // The DOM has already enforced the depth limit, so the stack never grows past it.
  stack.clear();
  stack.push_back(frame);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.array) {
      if (top.arrayAt == top.arrayEnd) {
        stack.pop_back();
        continue;
      }
      const element e = *top.arrayAt;
      ++top.arrayAt;
      grammar::array* parent = top.array;
      parent->push_back(MakeNode(e, frame, isContainer));
    } else {
      if (top.objectAt == top.objectEnd) {
        stack.pop_back();
        continue;
      }
      const std::string_view key = top.objectAt.key();
      const element e = top.objectAt.value();
      ++top.objectAt;
      AddMember(*top.object, key, MakeNode(e, frame, isContainer));
    }
    if (isContainer) stack.push_back(frame);
  }
  return result;
}

bool Padded(std::size_t length, std::size_t capacity) {
  return capacity >= length && capacity - length >= kJSONParsePadding;
}

// The thread's DOM over a text of at most kLocalMaxBytes, read in place when padded, else from the
// thread's padded copy. False when the DOM refuses the text: the strict parser then decides.
bool ParseShort(ThreadParser& state, simdjson::dom::parser& parser, const char* text, std::size_t length,
                std::size_t capacity, element& root) {
  if (state.large) state.large.reset();
  const char* bytes = Padded(length, capacity) ? text : state.Pad(text, length);
  auto parsed = parser.parse(reinterpret_cast<const std::uint8_t*>(bytes), length, false);
  if (parsed.error() != simdjson::SUCCESS) return false;
  root = parsed.value_unsafe();
  return true;
}

// A long text: its padded copy (when needed) lives only for this call; the parser's buffers stay
// with the thread for the next long text, and both are gone before the text parser runs on a
// refused text.
JSONValue ParseLarge(ThreadParser& state, const char* text, std::size_t length, bool padded) {
  {
    if (!state.large) state.large = std::make_unique<simdjson::dom::parser>();
    simdjson::dom::parser& parser = *state.large;
    simdjson::padded_string copy;
    const char* bytes = text;
    if (!padded) {
      copy = simdjson::padded_string(text, length);
      bytes = copy.data();  // null when the copy could not be allocated
    }
    if (bytes) {
      auto parsed = parser.parse(reinterpret_cast<const std::uint8_t*>(bytes), length, false);
      if (parsed.error() == simdjson::SUCCESS) {
        JSONValue tree = BuildTree(parsed.value_unsafe(), state.stack);
        if (length > kKeptMaxBytes) state.large.reset();
        return tree;
      }
    }
  }
  state.large.reset();
  return detail::ParseJSONTextStrict(text, length);
}

// Whether a text of length bytes may hold more than maxNodes nodes: every node but the first
// takes two bytes of its own at least (a scalar and its comma, a container's brackets, a key's
// quotes and its colon), so it holds at most (length + 1) / 2.
bool MayExceed(std::size_t length, std::size_t maxNodes) {
  return maxNodes != 0 && length / 2 + length % 2 > maxNodes;
}

// The nodes of the document the thread's DOM holds, counted on its tape without building
// anything: every entry but a container's end, and a number's second word, is one node.
std::size_t CountNodes(const simdjson::dom::parser& parser) {
  const std::uint64_t* tape = parser.doc.tape.get();
  const std::uint64_t end = tape[0] & simdjson::internal::JSON_VALUE_MASK;  // the closing root entry
  std::size_t nodes = 0;
  for (std::uint64_t i = 1; i < end; ++i) {
    switch (static_cast<char>(tape[i] >> 56)) {
      case ']':
      case '}':
        break;
      case 'l':
      case 'u':
      case 'd':
        ++i;  // the number's own word
        ++nodes;
        break;
      default:
        ++nodes;
    }
  }
  return nodes;
}

// found[] from a whole tree: the texts the DOM does not serve (long, or refused by it), and a tree
// built from the DOM, whose walk already told which keys are there (wanted: those; a lookup in
// the tree costs several whole-key comparisons, for a key that is absent too).
unsigned FindMembers(const JSONValue& tree, const std::string_view* keys, std::size_t count, JSONValue* found,
                     unsigned wanted = ~0u) {
  const auto* object = tree ? std::any_cast<grammar::object>(tree.get()) : nullptr;
  if (!object) return 0;
  unsigned present = kJSONMembersOfObject;
  for (std::size_t i = 0; i < count; ++i) {
    if ((wanted & (1u << i)) == 0) continue;
    const auto it = object->find(keys[i]);
    if (it == object->end()) continue;
    found[i] = it->second;
    present |= 1u << i;
  }
  return present;
}

// ---------------------------------------------------------------------------------------------
// The document's tape (see JSONView.h), from the DOM or built here from a tree.

static_assert(detail::kTapePayloadMask == simdjson::internal::JSON_VALUE_MASK, "the view reads the DOM's tape");
static_assert(detail::kTapeCountSaturated == simdjson::internal::JSON_COUNT_MASK, "the view reads the DOM's tape");

constexpr std::uint64_t TapeWord(char kind, std::uint64_t payload) {
  return (static_cast<std::uint64_t>(static_cast<unsigned char>(kind)) << 56) | payload;
}

// The tape of a tree the strict parser built (a text the DOM cannot hold), in the DOM's layout: the
// view reads both alike. Iterative, as the tree may be kJSONMaxDepth deep.
void TapeOfTree(const JSONValue& root, Slot& slot) {
  std::vector<std::uint64_t>& tape = slot.tape;
  std::vector<std::uint8_t>& strings = slot.strings;
  tape.clear();
  strings.clear();
  struct Open {
    const grammar::array* array;
    const grammar::object* object;
    std::size_t next;  // array
    grammar::object::const_iterator member;
    std::size_t start;
  };
  std::vector<Open> open;
  const auto addString = [&](std::string_view text) {
    tape.push_back(TapeWord('"', strings.size()));
    const auto length = static_cast<std::uint32_t>(text.size());
    const std::size_t at = strings.size();
    strings.resize(at + sizeof length + text.size() + 1);
    std::memcpy(strings.data() + at, &length, sizeof length);
    if (!text.empty()) std::memcpy(strings.data() + at + sizeof length, text.data(), text.size());
    strings.back() = 0;
  };
  const auto addNumber = [&](char kind, const void* bits) {
    std::uint64_t word = 0;
    std::memcpy(&word, bits, sizeof word);
    tape.push_back(TapeWord(kind, 0));
    tape.push_back(word);
  };
  const auto add = [&](const JSONValue& value) {
    const std::any* held = value.get();
    if (!held) {
      tape.push_back(TapeWord('n', 0));
    } else if (const auto* a = std::any_cast<grammar::array>(held)) {
      open.push_back(Open{a, nullptr, 0, {}, tape.size()});
      tape.push_back(0);
    } else if (const auto* o = std::any_cast<grammar::object>(held)) {
      open.push_back(Open{nullptr, o, 0, o->begin(), tape.size()});
      tape.push_back(0);
    } else if (const auto* text = std::any_cast<UTF8String>(held)) {
      addString(std::string_view(text->data(), text->size()));
    } else if (const auto* i = std::any_cast<long long>(held)) {
      addNumber('l', i);
    } else if (const auto* u = std::any_cast<unsigned long long>(held)) {
      addNumber('u', u);
    } else if (const auto* d = std::any_cast<double>(held)) {
      addNumber('d', d);
    } else if (const auto* b = std::any_cast<bool>(held)) {
      tape.push_back(TapeWord(*b ? 't' : 'f', 0));
    } else {
      tape.push_back(TapeWord('n', 0));
    }
  };
  tape.push_back(0);  // the root word, set at the end
  add(root);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.array && top.next < top.array->size()) {
      add((*top.array)[top.next++]);
      continue;
    }
    if (top.object && top.member != top.object->end()) {
      const auto& [key, value] = *top.member;
      ++top.member;
      addString(std::string_view(key.data(), key.size()));
      add(value);
      continue;
    }
    const std::size_t count = top.array ? top.array->size() : top.object->size();
    const char start = top.array ? '[' : '{';
    tape.push_back(TapeWord(top.array ? ']' : '}', top.start));
    tape[top.start] = TapeWord(start, (std::min<std::size_t>(count, detail::kTapeCountSaturated) << 32) | tape.size());
    open.pop_back();
  }
  tape.push_back(TapeWord('r', 0));
  tape[0] = TapeWord('r', tape.size() - 1);
}

// The bytes of the string at index at of a tape.
std::string_view TapeString(const std::uint64_t* tape, const std::uint8_t* strings, std::size_t at) {
  const std::uint8_t* bytes = strings + (tape[at] & detail::kTapePayloadMask);
  std::uint32_t length = 0;
  std::memcpy(&length, bytes, sizeof length);
  return std::string_view(reinterpret_cast<const char*>(bytes + sizeof length), length);
}

// A short text read into the slot's own tape (see JSONSmallParser.h); false when the usual parse
// must decide: an unusual text, or one of more than maxNodes nodes (0: no bound).
bool ReadSmall(ThreadParser& state, Slot& slot, const char* text, std::size_t length, std::size_t maxNodes) {
  if (state.large) state.large.reset();  // as for every short text (see ParseShort)
  if (slot.tape.size() < detail::SmallTapeWords(length)) slot.tape.resize(detail::SmallTapeWords(length));
  if (slot.strings.size() < detail::SmallStringBytes(length)) slot.strings.resize(detail::SmallStringBytes(length));
  std::size_t nodes = 0;
  return detail::ParseSmallText(text, length, slot.tape.data(), slot.strings.data(), nodes) &&
         (maxNodes == 0 || nodes <= maxNodes);
}

// The tree JSONParse builds, from the value at index at of a tape (the DOM's or one of TapeOfTree).
JSONValue TreeOfTape(const std::uint64_t* tape, const std::uint8_t* strings, std::size_t at) {
  struct Open {
    grammar::array* array;
    grammar::object* object;
    std::size_t next, end;  // tape indices: the next value (or key), the container's end word
  };
  std::vector<Open> open;
  const auto text = [&](std::size_t index) { return TapeString(tape, strings, index); };
  const auto number = [&](std::size_t index, auto value) {
    std::memcpy(&value, &tape[index + 1], sizeof value);
    return detail::NewNode<decltype(value)>(value);
  };
  const auto node = [&](std::size_t index) -> JSONValue {
    switch (detail::TapeKind(tape, index)) {
      case '[': {
        JSONValue made = detail::NewNode<grammar::array>();
        auto* array = std::any_cast<grammar::array>(made.get());
        const auto count = static_cast<std::size_t>((tape[index] >> 32) & detail::kTapeCountSaturated);
        array->reserve(count);
        open.push_back(Open{array, nullptr, index + 1, static_cast<std::uint32_t>(tape[index]) - 1u});
        return made;
      }
      case '{': {
        JSONValue made = detail::NewNode<grammar::object>();
        open.push_back(Open{nullptr, std::any_cast<grammar::object>(made.get()), index + 1,
                            static_cast<std::uint32_t>(tape[index]) - 1u});
        return made;
      }
      case 'l':
        return number(index, 0LL);
      case 'u':
        return number(index, 0ULL);
      case 'd':
        return number(index, 0.0);
      case '"': {
        const std::string_view s = text(index);
        return detail::NewNode<UTF8String>(s.data(), s.size());
      }
      case 't':
        return detail::NewNode<bool>(true);
      case 'f':
        return detail::NewNode<bool>(false);
      default:
        return detail::NewNode<NullType>();
    }
  };
  JSONValue result = node(at);
  while (!open.empty()) {
    // A copy: node() may push a frame, which moves the stack.
    const Open top = open.back();
    if (top.next == top.end) {
      open.pop_back();
      continue;
    }
    if (top.array) {
      open.back().next = detail::TapeAfter(tape, top.next);
      top.array->push_back(node(top.next));
    } else {
      open.back().next = detail::TapeAfter(tape, top.next + 1);
      AddMember(*top.object, text(top.next), node(top.next + 1));
    }
  }
  return result;
}

// JSONParseMembers' reading of a tape: found[] built from the root object's members (the last of a
// repeated key), the whole tree only when whole asks for it.
unsigned FindMembers(const JSONValue& tree, const std::string_view* keys, std::size_t count, JSONValue* found,
                     unsigned wanted);
JSONValue MembersOfTape(const std::uint64_t* tape, const std::uint8_t* strings, const std::string_view* keys,
                        std::size_t count, JSONValue* found, bool (*whole)(unsigned present)) {
  unsigned present = 0;
  std::size_t at[kJSONMaxMembers] = {};
  if (detail::TapeKind(tape, 1) == '{') {
    present = kJSONMembersOfObject;
    const std::size_t end = static_cast<std::uint32_t>(tape[1]) - 1u;
    for (std::size_t key = 2; key != end; key = detail::TapeAfter(tape, key + 1)) {
      const std::string_view name = TapeString(tape, strings, key);
      for (std::size_t i = 0; i < count; ++i) {
        if (name == keys[i]) {
          at[i] = key + 1;
          present |= 1u << i;
          break;
        }
      }
    }
  }
  if (whole && whole(present)) {
    JSONValue tree = TreeOfTape(tape, strings, 1);
    FindMembers(tree, keys, count, found, present);
    return tree;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (present & (1u << i)) found[i] = TreeOfTape(tape, strings, at[i]);
  }
  return JSONValue();
}

void ReleaseSlot(Slot* slot) {
  if (!slot) return;
  std::unique_ptr<Slot> owned(slot);
  if (ThreadParser* state = tParser) state->Give(std::move(owned));
}

}  // namespace

JSONParseError::JSONParseError(std::size_t offset, const std::string& reason)
    : std::runtime_error("JSON parse error at byte " + std::to_string(offset) + ": " + reason), mOffset(offset) {}

JSONParseLimitError::JSONParseLimitError(std::size_t offset, std::size_t maxNodes)
    : JSONParseError(offset, "more than " + std::to_string(maxNodes) + " nodes (values and keys)"),
      mMaxNodes(maxNodes) {}

JSONValue JSONParse(const char* text) { return JSONParse(text, text ? std::strlen(text) : 0); }

JSONValue JSONParse(const char* text, std::size_t length) { return JSONParse(text, length, length); }

JSONValue JSONParse(const char* text, std::size_t length, std::size_t capacity) {
  if (!text || length == 0) return detail::ParseJSONTextStrict(text, length);
  ThreadParser& state = LocalParser();
  if (length > kLocalMaxBytes) {
    // A long text is mostly a long string as a rule (a file, a blob): read in one pass, its
    // text is copied once into the tree, where the DOM took two passes over it and a copy into
    // its own buffers first.
    if (JSONValue tree = detail::ParseMostlyStrings(text, length)) return tree;
    return ParseLarge(state, text, length, Padded(length, capacity));
  }
  Slot& slot = state.Current();
  if (length <= detail::kSmallTextMaxBytes && ReadSmall(state, slot, text, length, 0)) {
    return TreeOfTape(slot.tape.data(), slot.strings.data(), 1);
  }
  element root;
  if (!ParseShort(state, slot.parser, text, length, capacity, root)) return detail::ParseJSONTextStrict(text, length);
  return BuildTree(root, state.stack);
}

JSONValue JSONParse(const char* text, std::size_t length, std::size_t capacity, std::size_t maxNodes) {
  if (!text || length == 0 || !MayExceed(length, maxNodes)) return JSONParse(text, length, capacity);
  // The DOM's buffers grow with the text whatever it holds (about ten bytes per byte of a text
  // of empty arrays), so a long text is read by the parser that counts as it builds. A short one
  // is counted on the DOM's tape before anything is built; the text parser then names the offset.
  if (length > kLocalMaxBytes) return detail::ParseJSONTextStrict(text, length, maxNodes);
  ThreadParser& state = LocalParser();
  Slot& slot = state.Current();
  if (length <= detail::kSmallTextMaxBytes && ReadSmall(state, slot, text, length, maxNodes)) {
    return TreeOfTape(slot.tape.data(), slot.strings.data(), 1);
  }
  simdjson::dom::parser& parser = slot.parser;
  element root;
  if (!ParseShort(state, parser, text, length, capacity, root) || CountNodes(parser) > maxNodes) {
    return detail::ParseJSONTextStrict(text, length, maxNodes);
  }
  return BuildTree(root, state.stack);
}

JSONValue JSONParseMembers(const char* text, std::size_t length, std::size_t capacity, const std::string_view* keys,
                           std::size_t count, JSONValue* found, bool (*whole)(unsigned present)) {
  return JSONParseMembers(text, length, capacity, keys, count, found, whole, 0);
}

JSONValue JSONParseMembers(const char* text, std::size_t length, std::size_t capacity, const std::string_view* keys,
                           std::size_t count, JSONValue* found, bool (*whole)(unsigned present),
                           std::size_t maxNodes) {
  if (count > kJSONMaxMembers) count = kJSONMaxMembers;
  for (std::size_t i = 0; i < count; ++i) found[i].reset();
  if (!MayExceed(length, maxNodes)) maxNodes = 0;
  JSONValue tree;
  if (text && length != 0 && length <= detail::kSmallTextMaxBytes) {
    ThreadParser& state = LocalParser();
    Slot& slot = state.Current();
    if (ReadSmall(state, slot, text, length, maxNodes)) {
      return MembersOfTape(slot.tape.data(), slot.strings.data(), keys, count, found, whole);
    }
  }
  if (text && length != 0 && length <= kLocalMaxBytes) {
    ThreadParser& state = LocalParser();
    simdjson::dom::parser& parser = state.Current().parser;
    element root;
    if (!ParseShort(state, parser, text, length, capacity, root) || (maxNodes && CountNodes(parser) > maxNodes)) {
      tree = detail::ParseJSONTextStrict(text, length, maxNodes);
    } else {
      unsigned present = 0;
      element at[kJSONMaxMembers];
      if (root.type() == element_type::OBJECT) {
        present = kJSONMembersOfObject;
        // Every member is looked at: the last of a duplicate key wins, as in the whole tree.
        const simdjson::dom::object object = root.get_object().value_unsafe();
        for (const auto member : object) {
          for (std::size_t i = 0; i < count; ++i) {
            if (member.key == keys[i]) {
              at[i] = member.value;
              present |= 1u << i;
              break;
            }
          }
        }
      }
      if (whole && whole(present)) {
        tree = BuildTree(root, state.stack);
        FindMembers(tree, keys, count, found, present);
        return tree;
      }
      for (std::size_t i = 0; i < count; ++i) {
        if (present & (1u << i)) found[i] = BuildTree(at[i], state.stack);
      }
      return JSONValue();
    }
  } else {
    tree = JSONParse(text, length, capacity, maxNodes);
  }
  const unsigned present = FindMembers(tree, keys, count, found);
  return whole && whole(present) ? tree : JSONValue();
}

JSONValue JSONView::ToTree() const {
  if (!mTape) return JSONValue();
  return TreeOfTape(mTape, mStrings, mAt);
}

const std::type_info& JSONView::TreeType() const {
  switch (Kind()) {
    case JSONKind::kNull:
      break;
    case JSONKind::kBool:
      return typeid(bool);
    case JSONKind::kInteger:
      return typeid(long long);
    case JSONKind::kUnsigned:
      return typeid(unsigned long long);
    case JSONKind::kDouble:
      return typeid(double);
    case JSONKind::kString:
      return typeid(UTF8String);
    case JSONKind::kArray:
      return typeid(grammar::array);
    case JSONKind::kObject:
      return typeid(grammar::object);
  }
  return typeid(NullType);
}

JSONDocument::JSONDocument(JSONDocument&& other) noexcept
    : mSlot(std::exchange(other.mSlot, nullptr)),
      mTape(std::exchange(other.mTape, nullptr)),
      mStrings(std::exchange(other.mStrings, nullptr)) {}

JSONDocument& JSONDocument::operator=(JSONDocument&& other) noexcept {
  if (this != &other) {
    ReleaseSlot(mSlot);
    mSlot = std::exchange(other.mSlot, nullptr);
    mTape = std::exchange(other.mTape, nullptr);
    mStrings = std::exchange(other.mStrings, nullptr);
  }
  return *this;
}

JSONDocument::~JSONDocument() { ReleaseSlot(mSlot); }

JSONDocument JSONParseDocument(const char* text, std::size_t length, std::size_t capacity, std::size_t maxNodes) {
  if (!MayExceed(length, maxNodes)) maxNodes = 0;
  ThreadParser& state = LocalParser();
  // The slot goes back to the thread's spares unless the document takes it: a refused text (an
  // exception below) costs no parser.
  struct Held {
    std::unique_ptr<Slot> slot;
    ~Held() {
      if (slot) ReleaseSlot(slot.release());
    }
  } held;
  if (text && length != 0 && length <= detail::kSmallTextMaxBytes) {
    held.slot = state.Take();
    Slot& slot = *held.slot;
    if (ReadSmall(state, slot, text, length, maxNodes)) {
      return JSONDocument(held.slot.release(), slot.tape.data(), slot.strings.data());
    }
  }
  if (text && length != 0 && (length <= kLocalMaxBytes || maxNodes == 0)) {
    // A long text gets a parser of its own, dropped with the document (see kLocalMaxBytes).
    if (!held.slot) held.slot = length <= kLocalMaxBytes ? state.Take() : std::make_unique<Slot>();
    Slot& slot = *held.slot;
    simdjson::padded_string copy;
    const char* bytes = text;
    if (!Padded(length, capacity)) {
      if (length <= kLocalMaxBytes) {
        bytes = state.Pad(text, length);
      } else {
        copy = simdjson::padded_string(text, length);
        bytes = copy.data();  // null when the copy could not be allocated
      }
    }
    if (bytes) {
      auto parsed = slot.parser.parse(reinterpret_cast<const std::uint8_t*>(bytes), length, false);
      if (parsed.error() == simdjson::SUCCESS && (maxNodes == 0 || CountNodes(slot.parser) <= maxNodes)) {
        return JSONDocument(held.slot.release(), slot.parser.doc.tape.get(), slot.parser.doc.string_buf.get());
      }
    }
  }
  // What the DOM does not hold (an integer beyond 2^64-1), or refuses, or a long text under a bound:
  // the strict parser decides, as for JSONParse, and its tree becomes the document's tape.
  const JSONValue tree = detail::ParseJSONTextStrict(text, length, maxNodes);
  if (!held.slot || held.slot->parser.capacity() > kLocalMaxBytes) held.slot = state.Take();
  Slot& slot = *held.slot;
  TapeOfTree(tree, slot);
  return JSONDocument(held.slot.release(), slot.tape.data(), slot.strings.data());
}

}  // namespace qorcore::serialization
