#pragma once
// The ZIP package of a report file, read in place: the central directory once, then one member at a
// time, whole, into a buffer of its own.
//
// Only what a report file may hold is read: stored (0) and deflate (8) members, unencrypted, on one
// disk, with ZIP64 where a size or offset needs it and data descriptors anywhere (their sizes are
// taken from the central directory). Memory follows the `ZipLimits` of the open, never the
// package's declarations: a member declaring more than the reader may still hand out is refused
// before a byte of it is inflated, and no read produces more than its declared size plus one byte.
//
// Error texts are the user's words for a damaged file; the member layer (members.hpp) puts the
// member's name in front of a member's error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tabrix::qvrr {

/// How much one open package may hand out.
struct ZipLimits {
  std::uint64_t member_bytes = std::uint64_t{1} << 30;  ///< the largest member read
  std::uint64_t total_bytes = std::uint64_t{4} << 30;   ///< all reads of the package together
  friend bool operator==(const ZipLimits&, const ZipLimits&) = default;
};

/// A member as the central directory describes it.
struct ZipMember {
  /// The name as listed and looked up: UTF-8 when general-purpose bit 11 is set or the stored bytes
  /// are well-formed UTF-8, else decoded from code page 437. Empty with `named` false when bit 11
  /// claims UTF-8 for bytes that are not.
  std::string name;
  bool named = true;
  std::uint16_t flags = 0;   ///< general-purpose bits: 0 encrypted, 3 data descriptor, 11 UTF-8
  std::uint16_t method = 0;  ///< 0 stored, 8 deflate; others are refused when read
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
};

/// An open package. It borrows the package's bytes: they must stay alive and unchanged for as long
/// as the archive is used. Not safe across threads (a read fills in the member's data start and
/// counts against the package's total).
class ZipArchive {
 public:
  /// Reads the end-of-central-directory record (searched backwards over a trailing comment), the
  /// ZIP64 record it points to when there is one, and every central directory entry. Fails with
  /// "invalid Zip archive: Could not find EOCD" and the other texts of a package that cannot be
  /// listed, and "unsupported Zip archive: …" for a package over several disks.
  [[nodiscard]] static std::expected<ZipArchive, std::string> open(std::string_view bytes, ZipLimits limits = {});

  /// The members in central-directory order, nameless ones included.
  [[nodiscard]] std::span<const ZipMember> members() const noexcept { return members_; }

  /// The first member whose name equals `name` byte for byte, or nothing.
  [[nodiscard]] std::optional<std::size_t> find(std::string_view name) const noexcept;

  /// The whole uncompressed content of member `index` (less than `members().size()`), or the
  /// reason it cannot be read, without the member's name:
  ///   - "invalid Zip archive: Invalid local file header" (and other "invalid Zip archive: " texts
  ///     for a local header cut short or ending past 2^64);
  ///   - "unsupported Zip archive: Password required to decrypt file" for general-purpose bit 0,
  ///     "compression method not supported: {method}", both before any data is read;
  ///   - "unpacks to {declared} bytes, more than the {limit} this app reads of one member" when the
  ///     declared size exceeds the member limit, "... of one file" when it exceeds what is left of
  ///     the total limit (limits in whole GiB or MiB are written so, others in bytes);
  ///   - "File is larger than its declared uncompressed size", "corrupt deflate stream",
  ///     "incomplete deflate stream", and "Invalid checksum" once all the data is read.
  /// A member shorter than declared whose CRC-32 matches is returned with its length. Each read
  /// reads and checks the member again and counts against the total.
  [[nodiscard]] std::expected<std::string, std::string> read(std::size_t index);

  /// The first member, in directory order, whose declared size is past the member limit, or past
  /// what the members before it leave of the total limit, with the reason `read` would give; none
  /// when all fit. Reads the directory alone: once every member fits, reading each one once stays
  /// within the limits, a member that inflates past its declaration being refused by its read.
  [[nodiscard]] std::optional<std::pair<std::size_t, std::string>> first_past_limits() const;

 private:
  ZipArchive(std::string_view bytes, ZipLimits limits) : bytes_(bytes), limits_(limits) {}

  [[nodiscard]] std::expected<std::uint64_t, std::string> data_start(std::size_t index);

  std::string_view bytes_;
  ZipLimits limits_;
  std::vector<ZipMember> members_;
  std::vector<std::size_t> by_name_;  ///< named members, ordered by name, first of a name first
  std::vector<std::optional<std::uint64_t>> data_starts_;  ///< found at a member's first read
  std::uint64_t handed_out_ = 0;                           ///< bytes of every read so far
};

}  // namespace tabrix::qvrr
