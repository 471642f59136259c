// Whole-file reads for tests.
#pragma once
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qortest {

// The bytes of a file as they stand; empty when it cannot be opened.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace qortest
