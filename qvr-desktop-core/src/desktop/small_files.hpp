#pragma once
// Reading the files of the desktop's folders (markers, recovery records and copies, documents)
// whole, with a bound on what a damaged or hostile file can make it allocate.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace qvr::desktop {

/// Appends the bytes of the regular file `path` to `out` (`platform::append_regular_file` on the
/// machine's files), or gives the system's error with `out` as it was:
/// `std::errc::file_too_large` past `limit` bytes, `std::errc::is_a_directory` for a folder and
/// `std::errc::invalid_argument` for a FIFO, device or socket, refused without a wait.
[[nodiscard]] std::expected<void, std::error_code> append_file_bytes(const std::filesystem::path& path,
                                                                     std::size_t limit, std::string& out);

/// The bytes of `path` (`append_file_bytes` into an empty text).
[[nodiscard]] std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path,
                                                                          std::size_t limit);

}  // namespace qvr::desktop
