/*
 * Turns a type_info into readable text: a few types get fixed names, the rest go through the C++
 * ABI demangler.
 */
#include "qorcore/utility/TypeName.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "qorcore/serialization/JSON.h"

namespace qorcore::utility {

std::string DemangledTypeName(const std::type_info& type) {
  namespace grammar = serialization::grammar;
  if (type == typeid(UTF8String)) return "qorcore::UTF8String";
  if (type == typeid(UTF16String)) return "qorcore::UTF16String";
  // Demangling would spell out the full basic_string template instead of this short name.
  if (type == typeid(std::string)) return "std::string";
  if (type == typeid(grammar::array)) return "qorcore::serialization::grammar::array";
  if (type == typeid(grammar::object)) return "qorcore::serialization::grammar::object";
  if (type == typeid(serialization::JSONValue)) return "qorcore::serialization::JSONValue";

  int status = 0;
  // The demangler returns a malloc'd buffer, so the deleter must be std::free, not delete.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                              std::free);
  // The result is copied into a std::string before name frees the buffer.
  if (status == 0 && name) return name.get();
  return type.name();
}

}  // namespace qorcore::utility
