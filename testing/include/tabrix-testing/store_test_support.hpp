#pragma once
// Helpers of the store's tests: a temporary folder removed at the end, and plain file access that
// bypasses the store.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tabrix-store/object_path.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::store::test {

/// An object path written as text, e.g. `p("t/1/a.json")`.
inline ObjectPath p(std::string_view text) { return ObjectPath::from_text(text); }

using core::test::ChildProcess;
using core::test::StartGate;
using core::test::TempFolder;

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

/// Every file and folder under `root`, relative, sorted.
inline std::vector<std::string> tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    out.push_back(std::filesystem::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tabrix::store::test
