#include "qorcore/filesupport/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qorcore/debug/Assert.h"
#include "qorcore/string/StringConversion.h"

namespace qorcore::filesupport {
namespace {
constexpr const char* kSource = "qorcore/src/File";

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}
}  // namespace

Dir Dir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp) return Dir(WithoutTrailingSlash(tmp));
  return Dir("/tmp");
}

File::File(const Dir& dir, const UTF16String& name, bool create) {
  const UTF8String narrow = string::UTF16to8(name);
  mPath = dir.Path();
  if (mPath != "/") mPath += '/';
  // A name is one path component: a '/' (or NUL) in it would reach outside dir.
  for (char c : narrow) mPath += (c == '/' || c == '\0') ? '_' : c;
  // "", "." and ".." would name dir itself or its parent, not a file inside dir.
  if (narrow.empty() || narrow == "." || narrow == "..") mPath += '_';
  if (!create) return;
  // O_EXCL|O_NOFOLLOW: never truncate or follow a file or link planted under that name.
  const int fd = ::open(mPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    ::qorcore::debug::ReportAssert(kSource, __LINE__, "qorcore::filesupport::File::File", "open(O_CREAT) == 0",
                                   std::strerror(errno));
  }
}

std::string CreateTempFile(const std::string& prefix) {
  std::string path = Dir::TempDir().Path();
  if (path != "/") path += '/';
  path += prefix;
  path += "XXXXXX";
  std::vector<char> buffer(path.begin(), path.end());
  buffer.push_back('\0');
  const int fd = ::mkstemp(buffer.data());  // creates with mode 0600
  if (fd < 0) {
    ::qorcore::debug::ReportAssert(kSource, __LINE__, "qorcore::filesupport::CreateTempFile", "mkstemp() >= 0",
                                   std::strerror(errno));
    return std::string();
  }
  ::close(fd);
  return std::string(buffer.data());
}

}  // namespace qorcore::filesupport
