/*
 * Writes an archive front to back without ever seeking: each entry's header and data pass through
 * one buffer that is sent on in chunks, and a record of the entry is kept for the central
 * directory. A running byte count supplies the header offsets those records need. At most one
 * streamed entry is open; adding a file, starting another entry or finishing completes it first.
 * Finishing writes the directory from the records, then its end, and gives up the sink. A failed
 * send is returned to the caller at once and leaves the archive incomplete.
 */
#include "zip/zip_stream_writer.hpp"

#include <algorithm>
#include <utility>

#include "tabrix-qvrr/zip_format.hpp"

namespace tabrix::api {
namespace {

namespace zip = qvrr::zip;

constexpr std::uint32_t kDataDescriptorSignature = 0x08074B50;
constexpr std::uint16_t kVersionZip64 = 45;
// Twice the 65536 bytes at which a chunk goes out, so small appends up to that point do not
// reallocate the buffer.
constexpr std::size_t kBufferCapacity = 131072;
/// A chunk goes out once the buffer holds more than this.
constexpr std::size_t kChunkThreshold = 65535;
// The largest 32-bit value is itself the sign for "see the ZIP64 field", so a size or offset equal
// to it already counts as too large; hence the comparisons with >=.
constexpr std::uint64_t kMax32 = zip::kZip64Marker32;
constexpr std::uint16_t kFlagsWhole = zip::kFlagUtf8;
constexpr std::uint16_t kFlagsStreamed = zip::kFlagUtf8 | zip::kFlagDataDescriptor;

std::string fresh_buffer() {
  std::string out;
  out.reserve(kBufferCapacity);
  return out;
}

std::string data_descriptor(const ZipEntryRecord& record) {
  // Both sizes widen together to 8 bytes once the size no longer fits 32 bits, making the
  // descriptor 24 bytes instead of 16.
  const int width = record.size >= kMax32 ? 8 : 4;
  std::string out;
  put_zip_le(out, kDataDescriptorSignature, 4);
  put_zip_le(out, record.crc32, 4);
  put_zip_le(out, record.size, width);
  put_zip_le(out, record.size, width);
  return out;
}

std::string central_header(const ZipEntryRecord& record, ZipDosStamp stamp) {
  // One value that does not fit moves all three to the ZIP64 extra field, even those that would
  // fit. The field is then always 28 bytes: a 4-byte head and 24 bytes for two sizes and the
  // offset.
  const bool wide = record.size >= kMax32 || record.header_offset >= kMax32;
  const std::uint16_t version = wide ? kVersionZip64 : zip::kVersionNeeded;
  std::string out;
  out.reserve(zip::kCentralEntrySize + record.name.size() + 28);
  put_zip_le(out, zip::kCentralEntrySignature, 4);
  put_zip_le(out, version, 2);
  put_zip_le(out, version, 2);
  put_zip_le(out, record.flags, 2);
  put_zip_le(out, zip::kMethodStored, 2);
  put_zip_le(out, stamp.time, 2);
  put_zip_le(out, stamp.date, 2);
  put_zip_le(out, record.crc32, 4);
  put_zip_le(out, wide ? kMax32 : record.size, 4);
  put_zip_le(out, wide ? kMax32 : record.size, 4);
  put_zip_le(out, record.name.size(), 2);
  put_zip_le(out, wide ? 28 : 0, 2);
  put_zip_le(out, 0, 2);  // comment length
  put_zip_le(out, 0, 2);  // disk number start
  put_zip_le(out, 0, 2);  // internal attributes
  put_zip_le(out, 0, 4);  // external attributes
  put_zip_le(out, wide ? kMax32 : record.header_offset, 4);
  out.append(record.name);
  if (wide) {
    put_zip_le(out, zip::kExtraZip64, 2);
    put_zip_le(out, 24, 2);
    put_zip_le(out, record.size, 8);
    put_zip_le(out, record.size, 8);
    put_zip_le(out, record.header_offset, 8);
  }
  return out;
}

/// The ZIP64 end record and its locator, when a count, size or offset overflows the end record,
/// then the end record.
std::string directory_end(std::uint64_t start, std::uint64_t size, std::uint64_t count) {
  std::string out;
  // The ZIP64 records must come before the plain end record, which then holds capped values that
  // send a reader to them.
  if (start >= kMax32 || count >= zip::kZip64Marker16 || size >= kMax32) {
    const std::uint64_t zip64_end_at = start + size;
    put_zip_le(out, zip::kZip64EndSignature, 4);
    // The record's length field leaves out the signature and itself, 4 + 8 = 12 bytes; the 56
    // bytes written here give 44.
    put_zip_le(out, zip::kZip64EndSize - 12, 8);
    put_zip_le(out, kVersionZip64, 2);
    put_zip_le(out, kVersionZip64, 2);
    put_zip_le(out, 0, 4);
    put_zip_le(out, 0, 4);
    put_zip_le(out, count, 8);
    put_zip_le(out, count, 8);
    put_zip_le(out, size, 8);
    put_zip_le(out, start, 8);
    put_zip_le(out, zip::kZip64LocatorSignature, 4);
    put_zip_le(out, 0, 4);
    put_zip_le(out, zip64_end_at, 8);
    put_zip_le(out, 1, 4);
  }
  const std::uint64_t count16 = std::min<std::uint64_t>(count, zip::kZip64Marker16);
  put_zip_le(out, zip::kEndSignature, 4);
  put_zip_le(out, 0, 2);
  put_zip_le(out, 0, 2);
  put_zip_le(out, count16, 2);
  put_zip_le(out, count16, 2);
  put_zip_le(out, std::min(size, kMax32), 4);
  put_zip_le(out, std::min(start, kMax32), 4);
  put_zip_le(out, 0, 2);
  return out;
}

}  // namespace

ZipDosStamp zip_dos_stamp(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss clock(seconds - day);
  const int year = std::clamp(static_cast<int>(ymd.year()), 1980, 2107);
  ZipDosStamp stamp;
  // Seconds are halved to fit five bits, so odd seconds round down: 14:07:09 gives 14 * 2048 + 7 *
  // 32 + 4 = 28900.
  stamp.time = static_cast<std::uint16_t>(clock.hours().count() * 2048 + clock.minutes().count() * 32 +
                                          clock.seconds().count() / 2);
  // Years count from 1980: 2024-03-05 gives 44 * 512 + 3 * 32 + 5 = 22629. The clamp changes the
  // year alone; month and day stay.
  stamp.date = static_cast<std::uint16_t>((year - 1980) * 512 + static_cast<int>(static_cast<unsigned>(ymd.month())) * 32 +
                                          static_cast<int>(static_cast<unsigned>(ymd.day())));
  return stamp;
}

ZipStreamWriter::ZipStreamWriter(ZipChunkSink sink, std::chrono::system_clock::time_point now)
    : buffer_(fresh_buffer()), sink_(std::move(sink)), stamp_(zip_dos_stamp(now)) {}

boost::asio::awaitable<ZipStreamWriter::Done> ZipStreamWriter::add_file(std::string_view name, std::string_view data) {
  // The open entry's descriptor has to follow its data directly, so it is completed before
  // anything else, even when the new file is then refused.
  Done closed = co_await close_entry();
  if (!closed) co_return closed;
  if (data.size() >= kMax32) {
    co_return std::unexpected(ZipError{ZipErrorKind::InvalidInput, "a whole file over 4 GiB must be streamed"});
  }
  const auto checked = check_zip_entry_name(name);
  if (!checked) co_return std::unexpected(checked.error());
  // The offset is taken after the open entry is closed and before this header is written; at any
  // other moment the directory would point to the wrong place.
  ZipEntryRecord record{std::string(name), data.size(), total_, zip_crc32(0, data), kFlagsWhole};
  const std::string header = zip_local_header(
      stamp_.time, stamp_.date,
      {record.name, record.flags, record.crc32, static_cast<std::uint32_t>(record.size)});
  Done wrote = co_await write_raw(header);
  if (!wrote) co_return wrote;
  wrote = co_await write_raw(data);
  if (!wrote) co_return wrote;
  directory_.push_back(std::move(record));
  co_return Done{};
}

boost::asio::awaitable<ZipStreamWriter::Done> ZipStreamWriter::start_entry(std::string_view name) {
  Done closed = co_await close_entry();
  if (!closed) co_return closed;
  const auto checked = check_zip_entry_name(name);
  if (!checked) co_return std::unexpected(checked.error());
  ZipEntryRecord record{std::string(name), 0, total_, 0, kFlagsStreamed};
  const std::string header = zip_local_header(stamp_.time, stamp_.date, {record.name, record.flags, 0, 0});
  Done wrote = co_await write_raw(header);
  if (!wrote) co_return wrote;
  // Set only once the header is accepted; after a failure no entry is open and a write is refused.
  open_ = std::move(record);
  co_return Done{};
}

boost::asio::awaitable<ZipStreamWriter::Done> ZipStreamWriter::write(std::string_view data) {
  if (!open_) co_return std::unexpected(ZipError{ZipErrorKind::Other, "no zip entry is open"});
  // The CRC-32 carries over from piece to piece, so writing "ab" and then "c" gives the same value
  // as "abc".
  open_->crc32 = zip_crc32(open_->crc32, data);
  open_->size += data.size();
  Done wrote = co_await write_raw(data);
  co_return wrote;
}

boost::asio::awaitable<ZipStreamWriter::Done> ZipStreamWriter::close_entry() {
  if (!open_) co_return Done{};
  ZipEntryRecord record = std::move(*open_);
  // Cleared before the write suspends or fails, so a later call cannot write the same descriptor
  // twice.
  open_.reset();
  const std::string descriptor = data_descriptor(record);
  Done wrote = co_await write_raw(descriptor);
  if (!wrote) co_return wrote;
  directory_.push_back(std::move(record));
  co_return Done{};
}

boost::asio::awaitable<ZipStreamWriter::Done> ZipStreamWriter::finish() {
  Done closed = co_await close_entry();
  if (!closed) co_return closed;
  const std::uint64_t start = total_;
  for (const ZipEntryRecord& record : directory_) {
    const std::string header = central_header(record, stamp_);
    Done wrote = co_await write_raw(header);
    if (!wrote) co_return wrote;
  }
  // The directory's size is worked out before the end record is written, so it covers the central
  // headers alone.
  const std::string end = directory_end(start, total_ - start, directory_.size());
  Done wrote = co_await write_raw(end);
  if (!wrote) co_return wrote;
  wrote = co_await flush();
  // After a sent archive or a failed last send, the writer lets go of its records, buffer and
  // sink, and with the sink whatever it holds. A later flush would call an empty function, which
  // throws.
  directory_ = {};
  buffer_ = {};
  sink_ = nullptr;
  co_return wrote;
}

boost::asio::awaitable<ZipStreamWriter::Done> ZipStreamWriter::write_raw(std::string_view bytes) {
  buffer_.append(bytes);
  // Counts bytes still waiting in the buffer too, so offsets do not depend on when chunks are
  // sent.
  total_ += bytes.size();
  // 65535 buffered bytes wait, 65536 go out. Data is appended whole, so one large piece leaves as
  // one large chunk.
  if (buffer_.size() <= kChunkThreshold) co_return Done{};
  Done flushed = co_await flush();
  co_return flushed;
}

boost::asio::awaitable<ZipStreamWriter::Done> ZipStreamWriter::flush() {
  if (buffer_.empty()) co_return Done{};
  // A fresh buffer takes the old one's place before the send suspends; a chunk the sink refuses is
  // not kept for another try.
  std::string chunk = std::exchange(buffer_, fresh_buffer());
  auto sending = sink_(std::move(chunk));
  const bool taken = co_await std::move(sending);
  if (!taken) co_return std::unexpected(ZipError{ZipErrorKind::BrokenPipe, "the download was closed"});
  co_return Done{};
}

}  // namespace tabrix::api
