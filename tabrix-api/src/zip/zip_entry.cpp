/*
 * Turns an entry's description into the bytes of its local header, checks its name and sums its
 * data. Every number in the header goes through one little-endian writer, so the field order in
 * the code is the order in the archive. The header builder does not check the name itself: a
 * caller runs the name check first and then appends the entry's data directly after the returned
 * bytes.
 */
#include "zip/zip_entry.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <ranges>

#include "tabrix-qvrr/zip_format.hpp"

namespace tabrix::api {

// Higher bytes are dropped silently, so the caller makes sure the value fits: 0x0102 in 2 bytes
// gives 02 01, and 0x10002 gives 02 00.
void put_zip_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xffu));
}

std::expected<std::string_view, ZipError> check_zip_entry_name(std::string_view name) {
  const auto dot_dot = [](auto segment) { return std::string_view(segment.begin(), segment.end()) == ".."; };
  // Segments are compared whole: "a/../b" splits into "a", ".." and "b" and is refused, while
  // "a..b" is a single segment and passes.
  const bool fits = !name.empty() && name.size() <= kMaxZipEntryName && name.front() != '/' &&
                    name.find_first_of("\\:") == std::string_view::npos &&
                    std::ranges::none_of(name | std::views::split('/'), dot_dot);
  if (!fits) return std::unexpected(ZipError{ZipErrorKind::InvalidInput, fmt::format("bad zip entry name '{}'", name)});
  return name;
}

std::string zip_local_header(std::uint16_t dos_time, std::uint16_t dos_date, const ZipEntryHeader& entry) {
  // A streamed entry's header goes out before its data is known, so the CRC-32 and sizes are
  // written as 0 here and follow in the data descriptor.
  const bool described_after = (entry.flags & qvrr::zip::kFlagDataDescriptor) != 0;
  const std::uint32_t crc = described_after ? 0 : entry.crc32;
  const std::uint32_t size = described_after ? 0 : entry.size;
  std::string out;
  out.reserve(qvrr::zip::kLocalHeaderSize + entry.name.size());
  put_zip_le(out, qvrr::zip::kLocalHeaderSignature, 4);
  put_zip_le(out, qvrr::zip::kVersionNeeded, 2);
  put_zip_le(out, entry.flags, 2);
  put_zip_le(out, qvrr::zip::kMethodStored, 2);
  put_zip_le(out, dos_time, 2);
  put_zip_le(out, dos_date, 2);
  put_zip_le(out, crc, 4);
  put_zip_le(out, size, 4);
  put_zip_le(out, size, 4);
  // The 2-byte length holds any name that passed the check, whose limit is 1024 bytes.
  put_zip_le(out, entry.name.size(), 2);
  put_zip_le(out, 0, 2);
  out.append(entry.name);
  return out;
}

std::uint32_t zip_crc32(std::uint32_t crc, std::string_view bytes) {
  // crc32_z takes a size_t length, so no chunking is needed beyond 4 GiB.
  return static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

}  // namespace tabrix::api
