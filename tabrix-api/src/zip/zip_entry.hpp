#pragma once
// One entry of the streaming ZIP writer of the API's downloads: the writer's error, the check of
// an entry's name, its local file header and the CRC-32 of its bytes, in the ZIP format of
// tabrix-qvrr's zip_format.hpp. Entries are stored uncompressed.
//
// Plain functions over what they are given; they keep no state and are safe to call from any
// thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tabrix::api {

/// The longest ZIP entry name the writer takes, in bytes.
inline constexpr std::size_t kMaxZipEntryName = 1024;

/// What went wrong while writing an archive: the receiving side left, the caller asked for
/// something the format cannot hold, or the calls came in the wrong order.
enum class ZipErrorKind { BrokenPipe, InvalidInput, Other };

struct ZipError {
  ZipErrorKind kind = ZipErrorKind::Other;
  std::string message;
  friend bool operator==(const ZipError&, const ZipError&) = default;
};

/// `name` when it is 1 to `kMaxZipEntryName` bytes, does not start with "/", holds no backslash,
/// no ":" (a drive letter to some extractors) and no ".." segment between slashes ("." and empty
/// segments are fine); otherwise an invalid-input "bad zip entry name '{name}'". A name that passes
/// cannot leave the folder it is unpacked in.
[[nodiscard]] std::expected<std::string_view, ZipError> check_zip_entry_name(std::string_view name);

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

/// The ZIP CRC-32 of `bytes` continued from `crc` (0 to begin), any length.
[[nodiscard]] std::uint32_t zip_crc32(std::uint32_t crc, std::string_view bytes);

/// Appends the low `bytes` bytes of `value` to `out`, little-endian.
void put_zip_le(std::string& out, std::uint64_t value, int bytes);

}  // namespace tabrix::api
