// The host application's name; default: the executable's file name without directory.
#pragma once
#include "qorcore/Export.h"
#include "qorcore/Types.h"

namespace qorcore::config {
QORCORE_EXPORT UTF16String GetApplicationName();
QORCORE_EXPORT void SetApplicationName(const UTF16String& name);
}  // namespace qorcore::config
