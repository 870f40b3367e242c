#pragma once
// A folder of the process's own for the targets whose readers take a path: made once under
// TMPDIR, emptied before each input so that no input sees what an earlier one left, and removed
// when the process ends normally (a crash leaves it for the input's post-mortem).

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"

namespace tabrix::fuzz {

class ScratchFolder {
 public:
  ScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz.XXXXXX";
    check(::mkdtemp(pattern.data()) != nullptr);
    root_ = pattern;
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  /// The folder, emptied.
  const std::filesystem::path& fresh() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root_, ec)) {
      std::filesystem::remove_all(entry.path(), ec);
      check(!ec);
    }
    check(!ec);
    return root_;
  }
  const std::filesystem::path& path() const noexcept { return root_; }

 private:
  std::filesystem::path root_;
};

/// The process's scratch folder, made on first use. A program that holds several targets runs one
/// of them, so they may share it.
inline const ScratchFolder& scratch() {
  static const ScratchFolder folder;
  return folder;
}

/// Writes `bytes` as the file `path`, its folders made first.
inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  check(!ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  check(static_cast<bool>(out));
}

/// Reads fuzz input front to back: bytes, lengths and pieces, empty once it runs out.
class InputCursor {
 public:
  explicit InputCursor(std::string_view data) : rest_(data) {}
  [[nodiscard]] bool empty() const noexcept { return rest_.empty(); }
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string_view take(std::size_t n) {
    n = std::min(n, rest_.size());
    const std::string_view piece = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return piece;
  }
  std::string_view rest() {
    const std::string_view all = rest_;
    rest_ = {};
    return all;
  }

 private:
  std::string_view rest_;
};

}  // namespace tabrix::fuzz
