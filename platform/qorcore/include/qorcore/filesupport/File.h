// Directory and file paths.
#pragma once
#include <string>

#include "qorcore/Export.h"
#include "qorcore/Types.h"

namespace qorcore::filesupport {

class QORCORE_EXPORT Dir {
 public:
  static Dir TempDir();  // $TMPDIR when set and non-empty (trailing slashes dropped), else /tmp
  explicit Dir(std::string path) : mPath(std::move(path)) {}
  const std::string& Path() const { return mPath; }

 private:
  std::string mPath;  // narrow (UTF-8) path without trailing slash
};

class QORCORE_EXPORT File {
 public:
  // Path: dir + "/" + UTF-8 of name, '/' and NUL in name replaced by '_'. create true creates an empty file (mode 0600) if none exists;
  // an existing file is left as it is and a symbolic link is never followed.
  File(const Dir& dir, const UTF16String& name, bool create);
  std::string FullPathMultiByte() const { return mPath; }

 private:
  std::string mPath;
};

// A fresh temporary file "<TempDir>/<prefix>XXXXXX" created with mode 0600; empty string on failure
// (reported).
QORCORE_EXPORT std::string CreateTempFile(const std::string& prefix);

}  // namespace qorcore::filesupport
