#pragma once
// A benchmark's own folder under $TABRIX_BENCH_DIR, else the system's temporary folder, removed
// with everything in it when the value goes. Benchmarks that measure durable writes want a real
// disk there: a file system that ignores fsync (tmpfs) measures nothing useful.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

struct BenchFolder {
  std::filesystem::path path;
  /// A new folder named `prefix` followed by six random characters.
  explicit BenchFolder(std::string_view prefix) {
    const char* dir = std::getenv("TABRIX_BENCH_DIR");
    std::string pattern = ((dir != nullptr ? std::filesystem::path(dir) : std::filesystem::temp_directory_path()) /
                           (std::string(prefix) + "XXXXXX"))
                              .string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  ~BenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};
