#pragma once
// Reading the files of the desktop's folders (markers, recovery records and copies, documents)
// whole, with a bound on what a damaged or hostile file can make it allocate.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace qvr::desktop {

/// Appends the bytes of the regular file `path` to `out`, or gives the system's error;
/// `std::errc::file_too_large` once more than `limit` bytes came (`out` then holds what it held
/// before); a FIFO or device at the name is refused without a wait. `out` grows to the file's
/// size once, so a large file costs one allocation at most.
[[nodiscard]] std::expected<void, std::error_code> append_file_bytes(const std::filesystem::path& path,
                                                                     std::size_t limit, std::string& out);

/// The bytes of `path` (`append_file_bytes` into an empty text).
[[nodiscard]] std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path,
                                                                          std::size_t limit);

}  // namespace qvr::desktop
