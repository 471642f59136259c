// The JSON parser and writer: every input goes through JSONParse (copied and in place), the
// strict text parser, the members parse and the document parse, which must agree on accept or
// reject and on the tree (the members parse on the members it builds, the document's view value by
// value, bounded or not, and bit for bit with the DOM's own reading); an accepted tree written
// compact and indented must read back equal.
#include <simdjson.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "JSONTextParser.h"
#include "qorcore/serialization/JSON.h"
#include "qorcore/serialization/JSONView.h"

namespace {

namespace json = qorcore::serialization;

[[noreturn]] void Fail(const char* what, const char* text, std::size_t size) {
  std::fprintf(stderr, "JSONFuzz: %s (input of %zu bytes: %.*s)\n", what, size, static_cast<int>(size < 200 ? size : 200),
               text);
  std::abort();
}

std::optional<json::JSONValue> Parse(const char* text, std::size_t length, std::size_t capacity) {
  try {
    json::JSONValue v = json::JSONParse(text, length, capacity);
    if (!v) Fail("JSONParse returned an empty value without throwing", text, length);
    return v;
  } catch (const json::JSONParseError&) {
    return std::nullopt;
  }
}

std::optional<json::JSONValue> ParseStrict(const char* text, std::size_t length) {
  try {
    json::JSONValue v = json::detail::ParseJSONTextStrict(text, length);
    if (!v) Fail("the strict parser returned an empty value without throwing", text, length);
    return v;
  } catch (const json::JSONParseError& e) {
    if (e.Offset() > length) Fail("the strict parser's error offset is beyond the text", text, length);
    return std::nullopt;
  }
}

// The one text the DOM may refuse and the strict parser accept: an integer beyond 64 bits.
bool HasLongDigitRun(const char* text, std::size_t length) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < length; ++i) {
    run = std::isdigit(static_cast<unsigned char>(text[i])) ? run + 1 : 0;
    if (run >= 19) return true;
  }
  return false;
}

thread_local simdjson::dom::parser tDom;

// The view against the tree, value by value (an object's members each in the tree, every tree
// member found by the view as the last of its key). Iterative: any depth.
bool ViewMatchesTree(json::JSONView root, const json::JSONValue& tree) {
  std::vector<std::pair<json::JSONView, const json::JSONValue*>> pending{{root, &tree}};
  while (!pending.empty()) {
    const auto [view, node] = pending.back();
    pending.pop_back();
    if (!view.Exists() || !*node || view.TreeType() != (*node)->type()) return false;
    const std::any& held = **node;
    switch (view.Kind()) {
      case json::JSONKind::kNull:
        if (!view.IsNull()) return false;
        break;
      case json::JSONKind::kBool: {
        bool b = false;
        if (!view.GetBool(b) || b != std::any_cast<bool>(held)) return false;
        break;
      }
      case json::JSONKind::kInteger: {
        long long i = 0;
        if (!view.GetInteger(i) || i != std::any_cast<long long>(held)) return false;
        break;
      }
      case json::JSONKind::kUnsigned: {
        unsigned long long u = 0;
        if (!view.GetUnsigned(u) || u != std::any_cast<unsigned long long>(held)) return false;
        break;
      }
      case json::JSONKind::kDouble: {
        double d = 0;
        const double expected = std::any_cast<double>(held);
        if (!view.GetDouble(d) || std::memcmp(&d, &expected, sizeof d) != 0) return false;
        break;
      }
      case json::JSONKind::kString: {
        std::string_view text;
        const auto& expected = std::any_cast<const qorcore::UTF8String&>(held);
        if (!view.GetString(text) || text != std::string_view(expected.data(), expected.size())) return false;
        break;
      }
      case json::JSONKind::kArray: {
        const auto& array = std::any_cast<const json::grammar::array&>(held);
        if (view.Size() != array.size()) return false;
        std::size_t i = 0;
        for (const json::JSONView element : view.Elements()) {
          if (i == array.size()) return false;
          pending.emplace_back(element, &array[i++]);
        }
        if (i != array.size()) return false;
        break;
      }
      case json::JSONKind::kObject: {
        const auto& object = std::any_cast<const json::grammar::object&>(held);
        std::size_t members = 0;
        for (const auto member : view.Members()) {
          ++members;
          if (object.find(member.key) == object.end()) return false;
        }
        if (members != view.Size() || members < object.size()) return false;
        for (const auto& [key, value] : object) {
          pending.emplace_back(view.Find(std::string_view(key.data(), key.size())), &value);
        }
        break;
      }
    }
  }
  return true;
}

// The view against the DOM's own reading of the same text, bit for bit (doubles by their bits),
// members in order: a document read without the DOM must be what the DOM reads.
bool ViewMatchesDom(json::JSONView root, simdjson::dom::element dom) {
  std::vector<std::pair<json::JSONView, simdjson::dom::element>> pending{{root, dom}};
  while (!pending.empty()) {
    const auto [view, element] = pending.back();
    pending.pop_back();
    switch (element.type()) {
      case simdjson::dom::element_type::ARRAY: {
        if (!view.IsArray()) return false;
        auto it = view.Elements().begin();
        const auto end = view.Elements().end();
        const simdjson::dom::array array = element.get_array().value_unsafe();
        for (const simdjson::dom::element child : array) {
          if (it == end) return false;
          pending.emplace_back(*it, child);
          ++it;
        }
        if (it != end) return false;
        break;
      }
      case simdjson::dom::element_type::OBJECT: {
        if (!view.IsObject()) return false;
        auto it = view.Members().begin();
        const auto end = view.Members().end();
        const simdjson::dom::object object = element.get_object().value_unsafe();
        for (const auto member : object) {
          if (it == end || (*it).key != member.key) return false;
          pending.emplace_back((*it).value, member.value);
          ++it;
        }
        if (it != end) return false;
        break;
      }
      case simdjson::dom::element_type::INT64: {
        long long i = 0;
        if (!view.GetInteger(i) || i != element.get_int64().value_unsafe()) return false;
        break;
      }
      case simdjson::dom::element_type::UINT64: {
        unsigned long long u = 0;
        if (!view.GetUnsigned(u) || u != element.get_uint64().value_unsafe()) return false;
        break;
      }
      case simdjson::dom::element_type::DOUBLE: {
        double d = 0;
        const double expected = element.get_double().value_unsafe();
        if (!view.GetDouble(d) || std::memcmp(&d, &expected, sizeof d) != 0) return false;
        break;
      }
      case simdjson::dom::element_type::STRING: {
        std::string_view text;
        if (!view.GetString(text) || text != element.get_string().value_unsafe()) return false;
        break;
      }
      case simdjson::dom::element_type::BOOL: {
        bool b = false;
        if (!view.GetBool(b) || b != element.get_bool().value_unsafe()) return false;
        break;
      }
      case simdjson::dom::element_type::NULL_VALUE:
        if (!view.IsNull()) return false;
        break;
    }
  }
  return true;
}

// The document of the text, read through its view, must be what JSONParse gives under the same
// bound: the same tree, or the same error.
void CheckDocument(const char* text, std::size_t size, const char* bytes, std::size_t capacity, std::size_t bound) {
  std::optional<json::JSONValue> tree;
  std::string treeError;
  try {
    tree = json::JSONParse(text, size, size, bound);
  } catch (const json::JSONParseError& e) {
    treeError = e.what();
  }
  try {
    const json::JSONDocument doc = json::JSONParseDocument(bytes, size, capacity, bound);
    if (!tree) Fail("the document accepts what JSONParse refuses", text, size);
    if (!ViewMatchesTree(doc.Root(), *tree)) Fail("the document's view differs from the tree", text, size);
    if (!json::JSONEqual(doc.Root().ToTree(), *tree)) Fail("the view's tree differs from JSONParse's", text, size);
  } catch (const json::JSONParseError& e) {
    if (tree) Fail("the document refuses what JSONParse accepts", text, size);
    if (treeError != e.what()) Fail("the document refuses with another error than JSONParse", text, size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);

  // The copy path (no spare capacity) and the in-place path (padding after the text).
  const std::optional<json::JSONValue> copied = Parse(text, size, size);
  std::vector<char> padded(size + json::kJSONParsePadding, '\0');
  if (size) std::memcpy(padded.data(), text, size);
  const std::optional<json::JSONValue> inPlace = Parse(padded.data(), size, padded.size());
  const std::optional<json::JSONValue> strict = ParseStrict(text, size);

  if (copied.has_value() != inPlace.has_value()) Fail("copied and in-place parses disagree on accept", text, size);
  if (copied.has_value() != strict.has_value()) Fail("JSONParse and the strict parser disagree on accept", text, size);

  // The DOM alone: it may refuse only what the strict parser refuses, or an integer beyond 64 bits.
  if (size) {
    const auto dom = tDom.parse(reinterpret_cast<const std::uint8_t*>(padded.data()), size, false);
    const bool domAccepts = dom.error() == simdjson::SUCCESS;
    if (domAccepts) {
      // Whichever way the document was read (short texts without the DOM), it is what the DOM reads.
      const json::JSONDocument doc = json::JSONParseDocument(text, size, size);
      if (!ViewMatchesDom(doc.Root(), dom.value_unsafe())) Fail("the document differs from the DOM's reading", text, size);
    }
    if (domAccepts && !strict) Fail("the DOM accepts what the strict parser refuses", text, size);
    if (!domAccepts && strict && !(dom.error() == simdjson::NUMBER_ERROR && HasLongDigitRun(text, size))) {
      Fail("the strict parser accepts what the DOM refuses", text, size);
    }
  }
  // The members parse: the same verdict and, for an object, the whole tree's members.
  static constexpr std::string_view kKeys[] = {"a", "id", "method", "params", "result", "xid"};
  json::JSONValue found[std::size(kKeys)];
  bool membersAccepted = true;
  try {
    json::JSONParseMembers(padded.data(), size, padded.size(), kKeys, std::size(kKeys), found, nullptr);
  } catch (const json::JSONParseError&) {
    membersAccepted = false;
  }
  if (membersAccepted != copied.has_value()) Fail("JSONParse and JSONParseMembers disagree on accept", text, size);
  if (copied) {
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
      const json::JSONValue member = json::GetVariantInObject(*copied, kKeys[i].data());
      if (static_cast<bool>(member) != static_cast<bool>(found[i]) || (member && !json::JSONEqual(member, found[i]))) {
        Fail("JSONParseMembers gives another member than the whole tree", text, size);
      }
    }
  }

  // Bounded parses: the DOM path counts nodes on its tape, the text parser as it builds; both must
  // reach the same verdict and tree for every bound, and on a valid text the same error.
  for (const std::size_t bound : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{13}}) {
    std::optional<json::JSONValue> dom;
    std::optional<json::JSONValue> counted;
    std::string domError;
    std::string countedError;
    try {
      dom = json::JSONParse(padded.data(), size, padded.size(), bound);
    } catch (const json::JSONParseError& e) {
      domError = e.what();
    }
    try {
      counted = json::detail::ParseJSONTextStrict(text, size, bound);
    } catch (const json::JSONParseError& e) {
      countedError = e.what();
    }
    if (dom.has_value() != counted.has_value()) Fail("the bounded parses disagree on accept", text, size);
    if (dom && !copied) Fail("a bounded parse accepts what the unbounded one refuses", text, size);
    if (dom && (!json::JSONEqual(*dom, *counted) || !json::JSONEqual(*dom, *copied))) {
      Fail("a bounded parse builds another tree", text, size);
    }
    if (copied && domError != countedError) Fail("the bounded parses refuse a valid text differently", text, size);
  }

  // The document, copied and in place, unbounded and under a bound taken from the input.
  const std::size_t bound = size ? static_cast<unsigned char>(text[size / 2]) % 16 : 0;
  for (const std::size_t b : {std::size_t{0}, bound}) {
    CheckDocument(text, size, text, size, b);
    CheckDocument(text, size, padded.data(), padded.size(), b);
  }

  if (!copied) return 0;

  if (!json::JSONEqual(*copied, *inPlace)) Fail("copied and in-place parses give different trees", text, size);
  if (!json::JSONEqual(*copied, *strict)) Fail("JSONParse and the strict parser give different trees", text, size);

  for (const bool pretty : {false, true}) {
    const qorcore::UTF8String written = json::GetJSONUTF8String(*copied, pretty);
    const std::optional<json::JSONValue> again = Parse(written.data(), written.size(), written.size());
    if (!again) Fail(pretty ? "indented text of an accepted tree is refused" : "compact text of an accepted tree is refused",
                     text, size);
    if (!json::JSONEqual(*copied, *again)) Fail("the written text reads back as a different tree", text, size);
    if (!pretty) {
      // Writing is deterministic, and the compact text is a fixed point.
      if (json::GetJSONUTF8String(*again, false) != written) Fail("rewriting the compact text changes it", text, size);
      qorcore::UTF8String appended("x");
      json::AppendJSONUTF8String(*copied, appended);
      if (qorcore::UTF8String(appended.data() + 1, appended.size() - 1) != written) {
        Fail("AppendJSONUTF8String differs from GetJSONUTF8String", text, size);
      }
    }
  }
  return 0;
}
