#include "shell/config/png_image.hpp"

#include <gtest/gtest.h>

#include "config/png_cases.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell {
namespace {

// Python's zlib, struct and its own filters write the files; the reader must give back their
// pixels for every good file and nothing for every bad one.
TEST(PngImageTest, ReadsWhatAnOutsideWriterWroteAndRefusesEveryBadFile) {
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  tabrix::core::test::TempFolder folder;
  const auto cases = test::write_png_cases(folder.path());
  ASSERT_TRUE(cases.has_value());
  std::size_t good = 0;
  for (const test::PngCase& c : *cases) {
    const std::optional<RgbaImage> image = decode_png_rgba(c.png);
    if (!c.good) {
      EXPECT_FALSE(image.has_value()) << c.name;
      continue;
    }
    ++good;
    ASSERT_TRUE(image.has_value()) << c.name;
    EXPECT_EQ(image->width, c.width) << c.name;
    EXPECT_EQ(image->height, c.height) << c.name;
    EXPECT_EQ(image->rgba, c.rgba) << c.name;
  }
  EXPECT_EQ(good, 5U);
  EXPECT_EQ(cases->size() - good, 22U);
}

}  // namespace
}  // namespace qvr::shell
