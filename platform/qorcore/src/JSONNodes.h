// Node construction shared by the parsers, the writer's helpers and the model functions.
#pragma once
#include <any>
#include <memory>
#include <utility>

#include "qorcore/allocator/STLAllocator.h"
#include "qorcore/serialization/JSON.h"

namespace qorcore::serialization::detail {

// One allocation for the control block and the any, through the recycler like the rest of the
// tree. (The any's own storage for strings and containers comes from operator new.)
template <class T, class... Args>
JSONValue NewNode(Args&&... args) {
  return std::allocate_shared<std::any>(STLAllocator<std::any>(), std::in_place_type<T>, std::forward<Args>(args)...);
}

inline JSONValue NewNodeFromAny(std::any value) {
  return std::allocate_shared<std::any>(STLAllocator<std::any>(), std::move(value));
}

}  // namespace qorcore::serialization::detail
