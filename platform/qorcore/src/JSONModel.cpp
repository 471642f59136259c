// Model helpers: building, reading, comparing, copying and freeing trees. Every walk over a
// tree is iterative, so application trees deeper than the parser's limit are safe too.
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "JSONNodes.h"
#include "qorcore/debug/Assert.h"
#include "qorcore/serialization/JSON.h"
#include "qorcore/serialization/JSONConvert.h"

namespace qorcore::serialization {

const NullType G_NullType{};

namespace {

constexpr char kSource[] = "qorcore/serialization/JSON";

JSONValue NullNode() { return detail::NewNode<NullType>(); }

// Follows anys that hold a JSONValue down to the value behind them, so a wrapped value compares
// like a plain one. The hop limit ends a chain that leads back to itself; the result is then still
// a wrapper. A null pointer on the way gives null.
const std::any* Resolve(const std::any* value) {
  for (int hops = 0; value && value->type() == typeid(JSONValue) && hops < 64; ++hops) {
    value = std::any_cast<JSONValue>(value)->get();
  }
  return value;
}

// A null pointer, an any without a value and a NullType all count as the same JSON null.
bool IsNull(const std::any* value) { return !value || !value->has_value() || value->type() == typeid(NullType); }

// ScalarEqual reads a null result as "not text", so an any holding a null const char* is treated
// like a non-text value.
const char* Text(const std::any& value, std::size_t& size) {
  if (value.type() == typeid(const char*)) {
    const char* s = *std::any_cast<const char*>(&value);
    size = s ? std::char_traits<char>::length(s) : 0;
    return s;
  }
  return detail::HeldText(value, size);
}

bool IsFloating(const std::any& value, double& out) {
  if (const auto* d = std::any_cast<double>(&value)) {
    out = *d;
    return true;
  }
  if (const auto* f = std::any_cast<float>(&value)) {
    out = *f;
    return true;
  }
  return false;
}

// Equality of two scalars; containers are compared by the caller.
bool ScalarEqual(const std::any& a, const std::any& b) {
  unsigned long long ba = 0, bb = 0;
  bool ua = false, ub = false;
  if (detail::HeldInteger(a, ba, ua)) {
    // Integers and floating values never match each other: 1 and 1.0 are different here, in either
    // order.
    if (!detail::HeldInteger(b, bb, ub)) return false;
    if (ua == ub) return ba == bb;
    // Mixed signedness: equal only when the signed one is non-negative.
    const unsigned long long signedBits = ua ? bb : ba;
    // -1 and 18446744073709551615 have the same 64 bits, so equal bits alone are not enough when
    // the signedness differs.
    return static_cast<long long>(signedBits) >= 0 && ba == bb;
  }
  double da = 0, db = 0;
  // A float is widened to double first: 0.5f equals 0.5, but 0.1f does not equal 0.1.
  if (IsFloating(a, da)) return IsFloating(b, db) && da == db;
  std::size_t na = 0, nb = 0;
  if (const char* sa = Text(a, na)) {
    const char* sb = Text(b, nb);
    return sb && std::string_view(sa, na) == std::string_view(sb, nb);
  }
  if (const auto* x = std::any_cast<bool>(&a)) {
    const auto* y = std::any_cast<bool>(&b);
    return y && *x == *y;
  }
  return false;  // unknown types: not comparable
}

// Deep copy, iterative. Below kJSONMaxDepth levels copied nodes are fresh; deeper subtrees (and
// so cycles) are shared rather than copied, which loses nothing.
JSONValue DeepCopy(const std::any& source) {
  struct Work {
    const std::any* from;
    std::any* to;
    std::size_t depth;
  };
  // Copying an any that holds a container copies only the pointers in it, so at first the new root
  // shares its children with the source. Each round below replaces the children of one copied
  // container with fresh nodes. A node reachable by two paths is copied once per path. An any that
  // holds a JSONValue matches neither branch, so what it points to stays shared.
  JSONValue root = detail::NewNodeFromAny(source);
  std::vector<Work> work{{&source, root.get(), 0}};
  while (!work.empty()) {
    const Work item = work.back();
    work.pop_back();
    if (item.depth >= kJSONMaxDepth) continue;  // *to is already a shallow copy
    if (auto* array = std::any_cast<grammar::array>(item.to)) {
      for (JSONValue& element : *array) {
        if (!element) continue;
        const std::any* from = element.get();
        // The source container still holds its own pointer to this node, so from stays valid after
        // the copy's pointer is replaced.
        element = detail::NewNodeFromAny(*from);
        work.push_back({from, element.get(), item.depth + 1});
      }
    } else if (auto* object = std::any_cast<grammar::object>(item.to)) {
      for (auto& member : *object) {
        if (!member.second) continue;
        const std::any* from = member.second.get();
        member.second = detail::NewNodeFromAny(*from);
        work.push_back({from, member.second.get(), item.depth + 1});
      }
    }
  }
  return root;
}

// Common end of the AddToObject overloads. An existing member of that name is replaced; a target
// that is not an object, or a null key, leaves everything unchanged.
void SetProperty(std::any& object, const char* key, JSONValue value) {
  auto* map = std::any_cast<grammar::object>(&object);
  if (!QOR_ASSERT(map != nullptr, kSource, "qorcore::serialization::AddToObject",
                  "object.type() == typeid(grammar::object)", key ? key : "")) {
    return;
  }
  if (!key) return;
  if (!value) value = NullNode();  // a stored null pointer would read as an absent key
  map->insert_or_assign(UTF8String(key), std::move(value));
}

}  // namespace

// Compares pairs from a work list instead of recursing. The order of the pairs does not matter,
// because the first mismatch settles the result.
bool JSONEqual(const JSONValue& a, const JSONValue& b) {
  std::vector<std::pair<const std::any*, const std::any*>> work{{a.get(), b.get()}};
  while (!work.empty()) {
    const auto [x0, y0] = work.back();
    work.pop_back();
    const std::any* x = Resolve(x0);
    const std::any* y = Resolve(y0);
    // The same node on both sides is equal without a walk, which also covers two null pointers.
    if (x == y) continue;
    if (IsNull(x) || IsNull(y)) {
      if (IsNull(x) && IsNull(y)) continue;
      return false;
    }
    if (const auto* xa = std::any_cast<grammar::array>(x)) {
      const auto* ya = std::any_cast<grammar::array>(y);
      if (!ya || xa->size() != ya->size()) return false;
      for (std::size_t i = 0; i < xa->size(); ++i) work.emplace_back((*xa)[i].get(), (*ya)[i].get());
      continue;
    }
    if (const auto* xo = std::any_cast<grammar::object>(x)) {
      const auto* yo = std::any_cast<grammar::object>(y);
      if (!yo || xo->size() != yo->size()) return false;
      // Both maps iterate in key order, so equal objects have the same key at each position and
      // one parallel pass is enough. A member holding null is not the same as an absent one, since
      // the sizes then differ.
      for (auto i = xo->begin(), j = yo->begin(); i != xo->end(); ++i, ++j) {
        if (i->first != j->first) return false;
        work.emplace_back(i->second.get(), j->second.get());
      }
      continue;
    }
    if (!ScalarEqual(*x, *y)) return false;
  }
  return true;
}

// Destroying a deep tree directly would recurse once per level through the node destructors. Here
// the children are moved to the pending list first, so each container is destroyed holding only
// null pointers. The caller's pointer is null afterwards.
void ReleaseJSONTree(JSONValue& value) {
  std::vector<JSONValue> pending;
  pending.push_back(std::move(value));
  value.reset();
  while (!pending.empty()) {
    JSONValue node = std::move(pending.back());
    pending.pop_back();
    // Only a node this walk owns alone can be emptied; a shared one lives on elsewhere.
    if (!node || node.use_count() != 1) continue;
    if (auto* array = std::any_cast<grammar::array>(node.get())) {
      for (JSONValue& element : *array) pending.push_back(std::move(element));
    } else if (auto* object = std::any_cast<grammar::object>(node.get())) {
      for (auto& member : *object) pending.push_back(std::move(member.second));
    }
  }
}

// Builds an object with the two members "method" and "params"; params is taken by value, so a
// caller can move its array in.
JSONValue BuildCall(const UTF8String& method, grammar::array params) {
  JSONValue call = detail::NewNode<grammar::object>();
  auto& object = *std::any_cast<grammar::object>(call.get());
  // In key order, each at the end: no search.
  object.emplace_hint(object.end(), UTF8String("method"), detail::NewNode<UTF8String>(method));
  object.emplace_hint(object.end(), UTF8String("params"), detail::NewNode<grammar::array>(std::move(params)));
  return call;
}

// Without copy the object shares the caller's node, and later changes to that node show up in both
// places. A null value is stored as a JSON null.
void AddToObject(std::any& object, const char* key, const JSONValue& value, bool copy) {
  SetProperty(object, key, copy && value ? DeepCopy(*value) : value);
}

// Even without copy the any itself is duplicated, but the elements of a container in it remain
// shared with the original.
void AddToObject(std::any& object, const char* key, const std::any& value, bool copy) {
  SetProperty(object, key, copy ? DeepCopy(value) : detail::NewNodeFromAny(value));
}

// The pointer is const but the node is not: the object it points to is modified. A null pointer is
// reported and nothing is added.
void AddToObject(const JSONValue& object, const char* key, const JSONValue& value, bool copy) {
  if (!QOR_ASSERT(object != nullptr, kSource, "qorcore::serialization::AddToObject", "object.get()",
                  key ? key : "")) {
    return;
  }
  AddToObject(*object, key, value, copy);
}

void AddToObject(const JSONValue& object, const char* key, const std::any& value, bool copy) {
  if (!QOR_ASSERT(object != nullptr, kSource, "qorcore::serialization::AddToObject", "object.get()",
                  key ? key : "")) {
    return;
  }
  AddToObject(*object, key, value, copy);
}

void AppendToArray(grammar::array& array, const JSONValue& value) { array.push_back(value ? value : NullNode()); }

// Returns the stored node itself, not a copy. Null means the key is absent; a member that is JSON
// null normally comes back as a node holding NullType.
JSONValue GetVariantInObject(const grammar::object& object, const char* key) {
  if (!key) return JSONValue();
  const auto it = object.find(std::string_view(key));
  return it == object.end() ? JSONValue() : it->second;
}

// A null value or one that is not an object gives the same null result as an absent key.
JSONValue GetVariantInObject(const JSONValue& value, const char* key) {
  const auto* object = value ? std::any_cast<grammar::object>(value.get()) : nullptr;
  return object ? GetVariantInObject(*object, key) : JSONValue();
}

// Tests presence only, so a member whose value is null still counts.
bool ObjectHasProperty(const JSONValue& value, const char* key) {
  const auto* object = value ? std::any_cast<grammar::object>(value.get()) : nullptr;
  return object && key && object->find(std::string_view(key)) != object->end();
}

}  // namespace qorcore::serialization
