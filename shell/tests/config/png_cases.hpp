#pragma once
// The PNG files that tests/data/png_cases.py writes, an outside writer of its own, with the pixels
// each good one holds.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace qvr::shell::test {

struct PngCase {
  std::string name;
  /// Whether the reader must take the file; a bad one must give nothing.
  bool good = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> png;
  /// The pixels as 8-bit RGBA, for a good case.
  std::vector<std::uint8_t> rgba;
};

inline std::vector<std::uint8_t> read_png_case_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Runs the writer with python3 into `folder`; nothing when it fails.
inline std::optional<std::vector<PngCase>> write_png_cases(const std::filesystem::path& folder) {
  const std::string command = "python3 '" TABRIX_TEST_DATA "/png_cases.py' '" + folder.string() + "' >/dev/null";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::vector<PngCase> cases;
  std::ifstream list(folder / "cases.txt");
  for (std::string kind, name; list >> kind >> name;) {
    PngCase c{name, kind == "good", 0, 0, read_png_case_file(folder / (name + ".png")), {}};
    list >> c.width >> c.height;
    if (c.good) c.rgba = read_png_case_file(folder / (name + ".rgba"));
    cases.push_back(std::move(c));
  }
  return cases;
}

}  // namespace qvr::shell::test
