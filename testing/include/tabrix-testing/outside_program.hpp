#pragma once
// Running an outside program as a test's oracle: the test hands it its cases as text and compares
// what it prints with our own answers. A test skips when the program is missing.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace tabrix::core::test {

/// Whether `program` is found on the PATH.
inline bool has_program(std::string_view program) {
  const std::string probe = "command -v '" + std::string(program) + "' >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

/// A folder of its own under the system's temporary folder, removed with everything in it when the
/// value goes.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tabrix_test_XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  /// Writes `content` to the file `name` in the folder and gives its path.
  std::filesystem::path write(std::string_view name, std::string_view content) const {
    const std::filesystem::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  std::filesystem::path path_;
};

/// What the shell command prints on its standard output while it reads `input` on its standard
/// input; nothing when it cannot start or exits other than with 0.
inline std::optional<std::string> run_program(const std::string& command, std::string_view input = {}) {
  TempFolder folder;
  if (folder.path().empty()) return std::nullopt;
  const std::filesystem::path in = folder.write("input", input);
  FILE* pipe = ::popen((command + " < '" + in.string() + "'").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace tabrix::core::test
