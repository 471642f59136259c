// Directory and file paths.
#pragma once
#include <string>

#include "qorcore/Export.h"
#include "qorcore/Types.h"

namespace qorcore::filesupport {

class QORCORE_EXPORT Dir {
 public:
  static Dir TempDir();  // $TMPDIR when set and non-empty, else /tmp
  explicit Dir(std::string path) : mPath(std::move(path)) {}
  const std::string& Path() const { return mPath; }

 private:
  std::string mPath;  // narrow (UTF-8) path without trailing slash
};

class QORCORE_EXPORT File {
 public:
  // create true creates an empty file (mode 0600) if none exists.
  File(const Dir& dir, const UTF16String& name, bool create);
  std::string FullPathMultiByte() const { return mPath; }

 private:
  std::string mPath;
};

// A fresh temporary file path "<TempDir>/<prefix>XXXXXX" created with mode 0600.
QORCORE_EXPORT std::string CreateTempFile(const std::string& prefix);

}  // namespace qorcore::filesupport
