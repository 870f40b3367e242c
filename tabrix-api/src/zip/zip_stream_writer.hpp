#pragma once
// The streaming ZIP writer of the API's downloads: it writes a stored (uncompressed) archive as a
// stream of chunks of at least 64 KiB (the last may be shorter) into a sink, so that a download
// starts before its archive is complete and memory stays bounded whatever the archive's size.
// Whole files carry their CRC-32 and size in the local header; streamed entries, written piecewise,
// in a data descriptor after their data. ZIP64 records appear only where a value does not fit its
// 16- or 32-bit field; a streamed entry's local header never carries one.
//
// One task uses a writer at a time; it suspends only while the sink takes a chunk.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zip/zip_entry.hpp"

namespace tabrix::api {

/// Takes one chunk of archive bytes, waiting while the receiving side is full; false once the
/// receiving side is gone (the chunk is then dropped).
using ZipChunkSink = std::function<boost::asio::awaitable<bool>(std::string chunk)>;

/// MS-DOS time and date of `now` in UTC, the year clamped into 1980..2107.
struct ZipDosStamp {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};
[[nodiscard]] ZipDosStamp zip_dos_stamp(std::chrono::system_clock::time_point now);

/// One entry as the central directory lists it.
struct ZipEntryRecord {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t header_offset = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t flags = 0;
};

class ZipStreamWriter {
 public:
  using Done = std::expected<void, ZipError>;

  /// Every entry carries the DOS time and date of `now`.
  ZipStreamWriter(ZipChunkSink sink, std::chrono::system_clock::time_point now);

  /// Adds a whole file whose contents are `data` (which must stay alive until this returns), after
  /// completing the open streamed entry. Refused, leaving no bytes of it, for a bad name or 4 GiB
  /// − 1 bytes or more ("a whole file over 4 GiB must be streamed").
  [[nodiscard]] boost::asio::awaitable<Done> add_file(std::string_view name, std::string_view data);
  /// Begins a streamed entry, after completing the open one; its data follows through `write`.
  [[nodiscard]] boost::asio::awaitable<Done> start_entry(std::string_view name);
  /// Appends to the open streamed entry; "no zip entry is open" without one.
  [[nodiscard]] boost::asio::awaitable<Done> write(std::string_view data);
  /// Completes the open entry, writes the central directory and its end, and sends what is left.
  /// Called once; the writer takes nothing afterwards.
  [[nodiscard]] boost::asio::awaitable<Done> finish();

  /// Bytes handed to the output so far: the archive offset of the next byte.
  [[nodiscard]] std::uint64_t total() const noexcept { return total_; }

 private:
  boost::asio::awaitable<Done> close_entry();
  boost::asio::awaitable<Done> write_raw(std::string_view bytes);
  boost::asio::awaitable<Done> flush();

  std::string buffer_;
  std::vector<ZipEntryRecord> directory_;
  std::optional<ZipEntryRecord> open_;
  ZipChunkSink sink_;
  std::uint64_t total_ = 0;
  ZipDosStamp stamp_;
};

}  // namespace tabrix::api
