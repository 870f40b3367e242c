#pragma once
// Reading the small files of the desktop's folders (markers, recovery records) whole, with a bound
// on what a damaged or hostile file can make it allocate.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace qvr::desktop {

/// The bytes of `path`, or the system's error; `std::errc::file_too_large` past `limit` bytes.
[[nodiscard]] std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path,
                                                                          std::size_t limit);

}  // namespace qvr::desktop
