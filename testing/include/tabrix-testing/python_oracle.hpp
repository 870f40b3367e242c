#pragma once
// Python as the outside oracle of a test: a small program that reads the lines of a file and
// prints one answer a line, run over the cases a test drew up.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tabrix::core::test {

/// Whether python3 is on the PATH; a test that needs it skips when not.
inline bool have_python() { return std::system("command -v python3 >/dev/null 2>&1") == 0; }

/// What the Python program `program` prints when run with the path of a file that holds `lines`,
/// one a line, as its one argument; nothing when it cannot be run or does not exit with 0. The file
/// lives in a folder of its own, removed afterwards.
inline std::optional<std::string> python_output(std::string_view program, const std::vector<std::string>& lines) {
  std::string folder = (std::filesystem::temp_directory_path() / "python_oracle_XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) return std::nullopt;
  const std::filesystem::path script = std::filesystem::path(folder) / "oracle.py";
  const std::filesystem::path input = std::filesystem::path(folder) / "lines";
  std::ofstream(script) << program;
  {
    std::ofstream out(input);
    for (const std::string& line : lines) out << line << '\n';
  }
  const std::string command = "python3 '" + script.string() + "' '" + input.string() + "'";
  std::optional<std::string> answer;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::string text;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
    if (::pclose(pipe) == 0) answer = std::move(text);
  }
  std::filesystem::remove_all(folder);
  return answer;
}

}  // namespace tabrix::core::test
