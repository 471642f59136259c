/*
 * Keeps string settings in a mutex-guarded map, with the process environment as a second source. A
 * lookup takes an entry from the map first, then the environment variable of the same name, then
 * the caller's default. Integer settings use the same lookup and accept only text that is one
 * whole decimal number.
 */
#include "qorcore/debug/DebugDatabase.h"

#include <cerrno>
#include <cstdlib>

namespace qorcore::debug {

DebugDatabase& DebugDatabase::Instance() {
  static DebugDatabase* const instance = new DebugDatabase;  // never destroyed: read by late statics
  return *instance;
}

UTF8String DebugDatabase::GetEntry(const UTF8String& key, const UTF8String& defaultValue) const {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mEntries.find(key);
    if (it != mEntries.end()) return it->second;
  }
  if (!key.empty()) {
    if (const char* env = std::getenv(key.c_str())) return UTF8String(env);
  }
  return defaultValue;
}

void DebugDatabase::SetEntry(const UTF8String& key, const UTF8String& value) {
  std::lock_guard<std::mutex> lock(mMutex);
  mEntries[key] = value;
}

void DebugDatabase::ClearEntry(const UTF8String& key) {
  std::lock_guard<std::mutex> lock(mMutex);
  mEntries.erase(key);
}

long long GetIntegerSetting(const char* key, long long defaultValue) {
  if (!key) return defaultValue;
  const UTF8String text = DebugDatabase::Instance().GetEntry(key, UTF8String());
  if (text.empty()) return defaultValue;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // Out-of-range text sets errno, and text without digits leaves end at the start. "12 " gives 12,
  // "12x" the default.
  if (errno != 0 || end == text.c_str()) return defaultValue;
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  return *end == '\0' ? value : defaultValue;
}

}  // namespace qorcore::debug
