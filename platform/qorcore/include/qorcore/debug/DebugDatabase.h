// Text settings: a value set with SetEntry, else the environment variable of the same name,
// else the caller's default. Thread-safe.
#pragma once
#include <map>
#include <mutex>

#include "qorcore/Export.h"
#include "qorcore/Types.h"

namespace qorcore::debug {

class QORCORE_EXPORT DebugDatabase {
 public:
  static DebugDatabase& Instance();
  UTF8String GetEntry(const UTF8String& key, const UTF8String& defaultValue) const;
  void SetEntry(const UTF8String& key, const UTF8String& value);
  void ClearEntry(const UTF8String& key);  // back to environment / default

 private:
  DebugDatabase() = default;
  mutable std::mutex mMutex;
  std::map<UTF8String, UTF8String> mEntries;  // guarded by mMutex
};

// Convenience readers over DebugDatabase for numeric settings; bad text gives the default.
QORCORE_EXPORT long long GetIntegerSetting(const char* key, long long defaultValue);

}  // namespace qorcore::debug
