#pragma once
// One entry of the streaming ZIP writer of the API's downloads: the check of its name and its
// local file header, in the ZIP format of tabrix-qvrr's zip_format.hpp. Entries are stored
// uncompressed.
//
// Plain functions over what they are given; they keep no state and are safe to call from any
// thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tabrix-api/error.hpp"

namespace tabrix::api {

/// The longest ZIP entry name the writer takes, in bytes.
inline constexpr std::size_t kMaxZipEntryName = 1024;

/// `name` when it is 1 to `kMaxZipEntryName` bytes, does not start with "/", holds no backslash and
/// no ".." segment between slashes ("." and empty segments are fine); otherwise 400 "invalid"
/// "bad zip entry name '{name}'". A name that passes cannot leave the folder it is unpacked in.
[[nodiscard]] std::expected<std::string_view, ApiError> check_zip_entry_name(std::string_view name);

/// One entry as the streaming ZIP writer stores it (uncompressed).
struct ZipEntryHeader {
  std::string_view name;
  std::uint16_t flags = 0;  ///< general-purpose flags (`qvrr::zip::kFlagDataDescriptor` and the others)
  std::uint32_t crc32 = 0;
  std::uint32_t size = 0;
};

/// The local file header of `entry` followed by its name: the local header's signature, version
/// 2.0 needed, the flags, method stored, the MS-DOS time and date, CRC-32, compressed and
/// uncompressed size (equal: entries are stored), the name's length, no extra field; all
/// little-endian. With `qvrr::zip::kFlagDataDescriptor` set the CRC-32 and both sizes are 0.
[[nodiscard]] std::string zip_local_header(std::uint16_t dos_time, std::uint16_t dos_date, const ZipEntryHeader& entry);

}  // namespace tabrix::api
