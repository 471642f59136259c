#include "qorcore/config/Application.h"

#include <errno.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>

#include "qorcore/string/StringConversion.h"

namespace qorcore::config {
namespace {

std::mutex gMutex;
std::optional<UTF16String> gName;  // guarded by gMutex; empty until first asked or set

// The executable's file name without directory.
UTF16String ExecutableName() {
  std::string path;
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) {
    path.assign(buffer, static_cast<std::size_t>(n));
    // A replaced executable reads as "/path/name (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  } else if (program_invocation_short_name) {
    path = program_invocation_short_name;
  }
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos) path.erase(0, slash + 1);
  return string::UTF8to16(path, nullptr, nullptr);
}

}  // namespace

UTF16String GetApplicationName() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gName) gName = ExecutableName();
  return *gName;
}

void SetApplicationName(const UTF16String& name) {
  std::lock_guard<std::mutex> lock(gMutex);
  gName = name;
}

}  // namespace qorcore::config
