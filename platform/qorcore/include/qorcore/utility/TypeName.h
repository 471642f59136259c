// Readable type names for reports and error replies (conversion failures name the type found).
#pragma once
#include <string>
#include <typeinfo>

#include "qorcore/Export.h"

namespace qorcore::utility {

// The demangled C++ name of type ("int", "double"). The aliases of the JSON model are named by
// their alias, since their expansions run to hundreds of characters: "qorcore::UTF8String",
// "qorcore::UTF16String", "std::string", "qorcore::serialization::grammar::array",
// "qorcore::serialization::grammar::object", "qorcore::serialization::JSONValue".
// An empty std::any reports typeid(void): "void". Never throws on an unknown name: it falls
// back to the mangled one.
QORCORE_EXPORT std::string DemangledTypeName(const std::type_info& type);

}  // namespace qorcore::utility
