/*
 * Reads a regular file whole, up to the caller's limit, and turns the platform's error number into
 * a system error code. Reading into a new string goes through the appending form, so both share
 * its limit and its refusals.
 */
#include "desktop/small_files.hpp"

#include "platform/regular_file.hpp"

namespace qvr::desktop {

std::expected<void, std::error_code> append_file_bytes(const std::filesystem::path& path, std::size_t limit,
                                                       std::string& out) {
  if (const int err = platform::append_regular_file(platform::file_system_or_real(nullptr), path, limit, out))
    return std::unexpected(std::error_code(err, std::system_category()));
  return {};
}

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path, std::size_t limit) {
  std::string bytes;
  if (auto read = append_file_bytes(path, limit, bytes); !read) return std::unexpected(read.error());
  return bytes;
}

}  // namespace qvr::desktop
