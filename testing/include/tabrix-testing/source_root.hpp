#pragma once
// The source tree's root, for the scripts and tools the tests start. Every test program is given
// its library's "tests/data" folder and a benchmark may be given the source folder, both absolute
// paths; a header's own __FILE__ is relative to where it was compiled when the compiler cache
// rewrites paths, so it counts only where neither is given.

#include <filesystem>

namespace tabrix::core::test {

[[nodiscard]] inline std::filesystem::path source_root() {
#if defined(TABRIX_TEST_DATA)
  return std::filesystem::path(TABRIX_TEST_DATA).parent_path().parent_path().parent_path();
#elif defined(TABRIX_SOURCE_DIR)
  return std::filesystem::path(TABRIX_SOURCE_DIR);
#else
  return std::filesystem::absolute(__FILE__).parent_path().parent_path().parent_path().parent_path();
#endif
}

}  // namespace tabrix::core::test
