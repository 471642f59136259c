// The JSON value model: a shared std::any holding NullType, bool, long long,
// unsigned long long (only above LLONG_MAX), double, UTF8String, grammar::array or grammar::object.
#pragma once
#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qorcore/Export.h"
#include "qorcore/Types.h"

namespace qorcore::serialization {

struct QORCORE_EXPORT NullType {
  bool operator==(const NullType&) const { return true; }
};
QORCORE_EXPORT extern const NullType G_NullType;

using JSONValue = std::shared_ptr<std::any>;

namespace grammar {
using array = std::vector<JSONValue, STLAllocator<JSONValue>>;
using object = std::map<UTF8String, JSONValue, std::less<void>,
                        STLAllocator<std::pair<const UTF8String, JSONValue>>>;
}  // namespace grammar

// Deepest nesting of arrays and objects that JSONParse accepts.
inline constexpr std::size_t kJSONMaxDepth = 1024;
// Spare bytes after the text that let JSONParse(text, length, capacity) parse in place.
inline constexpr std::size_t kJSONParsePadding = 64;

class QORCORE_EXPORT JSONParseError : public std::runtime_error {
 public:
  JSONParseError(std::size_t offset, const std::string& reason);
  std::size_t Offset() const { return mOffset; }

 private:
  std::size_t mOffset;
};

// A text refused by a parse bounded in nodes (below) because it holds more of them; Offset() is
// where the first node beyond the bound starts.
class QORCORE_EXPORT JSONParseLimitError : public JSONParseError {
 public:
  JSONParseLimitError(std::size_t offset, std::size_t maxNodes);
  std::size_t MaxNodes() const { return mMaxNodes; }

 private:
  std::size_t mMaxNodes;
};

// Strict RFC 8259: exactly one JSON text, valid UTF-8, nothing after it (a NUL within length
// counts as trailing bytes), no byte order mark, no lone surrogate in a \u escape, at most
// kJSONMaxDepth levels. Throw JSONParseError; no input overflows the stack.
// Numbers: integers in the signed 64-bit range are long long, larger ones up to 2^64-1 unsigned
// long long, others (fractions, exponents, integers beyond 64 bits) the nearest double; a number
// beyond the double range (1e400) is refused, one too small for it (1e-999) reads as 0.0.
// Duplicate keys: the last one wins.
QORCORE_EXPORT JSONValue JSONParse(const char* text);  // up to the first NUL
QORCORE_EXPORT JSONValue JSONParse(const char* text, std::size_t length);
// As above; when capacity >= length + kJSONParsePadding the bytes after the text are readable
// and the parse needs no copy.
QORCORE_EXPORT JSONValue JSONParse(const char* text, std::size_t length, std::size_t capacity);
// As above with a bound on what the tree may cost, for texts from outside: a text of more than
// maxNodes nodes (every value counts one, arrays and objects included, and so does every key of
// an object) is refused with JSONParseLimitError, before more than maxNodes nodes are built
// (a long text is then read by the project's own parser, which counts as it builds). 0: no bound.
// A text of length bytes holds at most (length + 1) / 2 nodes, so a bound at least that large
// changes nothing and costs nothing.
QORCORE_EXPORT JSONValue JSONParse(const char* text, std::size_t length, std::size_t capacity, std::size_t maxNodes);

// The same parse for a reader of a few members of an object: found[i] gets the value of the last
// member named keys[i] (empty where there is none, or where the value is no object), built as
// JSONParse builds it, and the rest of the object is not built. The whole tree is built and
// returned only when whole (given a bit for each key present, 1 << i for keys[i], and
// kJSONMembersOfObject when the value is an object) asks for it; otherwise the result is empty.
// whole runs in the middle of the parse and must not parse JSON itself. The same texts are
// accepted and refused, with the same errors.
// REQUIRES: count <= kJSONMaxMembers.
inline constexpr std::size_t kJSONMaxMembers = 8;
inline constexpr unsigned kJSONMembersOfObject = 1u << 31;
QORCORE_EXPORT JSONValue JSONParseMembers(const char* text, std::size_t length, std::size_t capacity,
                                          const std::string_view* keys, std::size_t count, JSONValue* found,
                                          bool (*whole)(unsigned present));
// The same with a bound in nodes as JSONParse's: the whole text counts, whatever is built of it.
QORCORE_EXPORT JSONValue JSONParseMembers(const char* text, std::size_t length, std::size_t capacity,
                                          const std::string_view* keys, std::size_t count, JSONValue* found,
                                          bool (*whole)(unsigned present), std::size_t maxNodes);

// Compact (pretty false) or indented (2 spaces) text; keys in map order. Strings escape '"',
// '\\', \b \f \n \r \t and other control characters (NUL too) as \u00XX; invalid UTF-8 bytes
// are written as U+FFFD. Doubles are the shortest text that reads back the same, with ".0"
// added when that looks integral (1.0 stays a double); non-finite doubles are null. Besides
// the parser's types, int, unsigned, long, unsigned long, float, std::string, const char* and
// an any holding a JSONValue are written; other types are reported and written as null, as is
// nesting beyond kJSONMaxDepth (so a cycle ends). The text reads back JSONEqual to value for
// every tree of finite doubles and valid UTF-8 within the depth limit. Iterative: any depth.
QORCORE_EXPORT UTF8String GetJSONUTF8String(const JSONValue& value, bool pretty);
// Appends the compact text of value to out (no clear).
QORCORE_EXPORT void AppendJSONUTF8String(const JSONValue& value, UTF8String& out);
// The same for a value one level down, as a member of an object or array whose brackets the
// caller writes: its depth counts from there, as it would inside that container.
QORCORE_EXPORT void AppendJSONUTF8Member(const JSONValue& value, UTF8String& out);
// The same for an array member of count elements ("[" the elements "]"), without an array node:
// each element's depth counts as inside the array and its container.
QORCORE_EXPORT void AppendJSONUTF8ArrayMember(const JSONValue* elements, std::size_t count, UTF8String& out);

// Deep equality of two trees, iterative: integers of any type compare by value, doubles with
// doubles (an integer never equals a double), UTF8String with std::string by bytes; an empty
// JSONValue or any equals null. Trees must be acyclic unless both sides share the cycle.
QORCORE_EXPORT bool JSONEqual(const JSONValue& a, const JSONValue& b);

// Trees are freed by their shared pointers, recursively: a tree of kJSONMaxDepth levels (the
// deepest JSONParse returns) needs under 128 KB of stack in optimised builds, under 512 KB with
// AddressSanitizer. An application tree that may be deeper should be freed with this, which
// empties the nodes it owns alone one by one without recursion; value is empty afterwards.
QORCORE_EXPORT void ReleaseJSONTree(JSONValue& value);

// {"method": method, "params": params}
QORCORE_EXPORT JSONValue BuildCall(const UTF8String& method, grammar::array params);

// Set a property of a value holding grammar::object, replacing an existing one; copy false
// shares the JSONValue (or, for an any, shares its elements), copy true copies the tree (levels
// beyond kJSONMaxDepth, and so cycles, are shared rather than copied).
// An empty value is stored as null. A target that holds no object is left unchanged, and
// reported ("qorcore::serialization::AddToObject").
QORCORE_EXPORT void AddToObject(std::any& object, const char* key, const JSONValue& value, bool copy);
QORCORE_EXPORT void AddToObject(std::any& object, const char* key, const std::any& value, bool copy);
QORCORE_EXPORT void AddToObject(const JSONValue& object, const char* key, const JSONValue& value, bool copy);
QORCORE_EXPORT void AddToObject(const JSONValue& object, const char* key, const std::any& value, bool copy);
QORCORE_EXPORT void AppendToArray(grammar::array& array, const JSONValue& value);
QORCORE_EXPORT bool ObjectHasProperty(const JSONValue& value, const char* key);
QORCORE_EXPORT JSONValue GetVariantInObject(const JSONValue& value, const char* key);  // empty when absent
QORCORE_EXPORT JSONValue GetVariantInObject(const grammar::object& object, const char* key);

// Control block and any in one block from the recycler, like the parser's nodes.
template <class T>
JSONValue MakeJSONValue(T&& value) {
  return std::allocate_shared<std::any>(STLAllocator<std::any>(), std::forward<T>(value));
}

}  // namespace qorcore::serialization
