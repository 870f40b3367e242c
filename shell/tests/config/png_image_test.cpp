#include "shell/config/png_image.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell {
namespace {

using tabrix::core::test::TempFolder;

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Python's zlib, struct and its own filters write the files; the reader must give back its pixels
// for every good file and nothing for every bad one.
TEST(PngImageTest, ReadsWhatAnOutsideWriterWroteAndRefusesEveryBadFile) {
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  TempFolder folder;
  const std::string command = "python3 '" TABRIX_TEST_DATA "/png_cases.py' '" + folder.path().string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);

  std::ifstream cases(folder.path() / "cases.txt");
  std::size_t good = 0, bad = 0;
  std::uint32_t width = 0, height = 0;
  for (std::string kind, name; cases >> kind >> name >> width >> height;) {
    const std::optional<RgbaImage> image = decode_png_rgba(read_bytes(folder.path() / (name + ".png")));
    if (kind == "bad") {
      EXPECT_FALSE(image.has_value()) << name;
      ++bad;
      continue;
    }
    ++good;
    ASSERT_TRUE(image.has_value()) << name;
    const std::vector<std::uint8_t> expected = read_bytes(folder.path() / (name + ".rgba"));
    EXPECT_EQ(image->width, width) << name;
    EXPECT_EQ(image->height, height) << name;
    EXPECT_EQ(image->rgba, expected) << name;
  }
  EXPECT_EQ(good, 5U);
  EXPECT_EQ(bad, 22U);
}

}  // namespace
}  // namespace qvr::shell
