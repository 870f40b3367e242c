/*
 * Opens a Zip package held in memory and unpacks single members within size limits.
 * `ZipArchive::open` takes the directory's place from the end records, turns each central entry
 * into a `ZipMember` and builds an index sorted by name. `find` looks names up in that index, and
 * `data_start` works out and remembers where a member's data begins. `read` takes a member's
 * number, checks flags, method and limits before it unpacks, then compares the CRC and adds the
 * bytes it returns to a running total. Positions and sizes come from the file, so they are
 * range-checked before bytes are loaded.
 */
#include "tabrix-qvrr/zip_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "tabrix-core/text/utf8.hpp"
#include "tabrix-qvrr/zip_format.hpp"

namespace tabrix::qvrr {

namespace {

// A buffer starts at no more than this however large its member says it is, and grows as data
// arrives: a small member may declare any size.
constexpr std::uint64_t kMaxReserve = std::uint64_t{64} << 20;
// zlib counts its input in 32 bits.
constexpr std::uint64_t kMaxInflateInput = std::uint64_t{1} << 30;

std::string invalid_zip(std::string_view what) { return fmt::format("invalid Zip archive: {}", what); }

// Little-endian fields at a position the caller has checked to be in range.
std::uint64_t load_le(std::string_view bytes, std::uint64_t at, std::size_t width) noexcept {
  // Each byte passes through `unsigned char`, because a plain `char` of 0x80 or more may be
  // negative and would set all the higher bits. Bytes 34 12 give 0x1234. `width` is at most 8,
  // since a shift by 64 bits is undefined.
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return v;
}

// Subtracts instead of testing `at + size`, which could wrap: `at` 10 with a size of 2^64 - 5
// would add up to 5 and seem to fit. The first comparison keeps the subtraction itself from going
// below zero.
bool fits_within(std::string_view bytes, std::uint64_t at, std::uint64_t size) noexcept {
  return at <= bytes.size() && size <= bytes.size() - at;
}

// The characters of code page 437 above 0x7F (below they are ASCII), as Python's "cp437" codec
// decodes them.
constexpr std::array<char16_t, 128> kCodePage437 = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// One decoding serves listing and lookup, so that every listed name can be found again: a package
// re-zipped without bit 11 still names its UTF-8 folders as they were written.
void decode_name(std::string_view stored, ZipMember& member) {
  // Well-formed UTF-8 is taken whatever the flag says. The flag matters just for bytes that are
  // not UTF-8: with it the member gets no name, without it they are read as code page 437, so a
  // lone 0x82 becomes U+00E9.
  if (core::utf8::is_well_formed(stored)) {
    member.name = stored;
  } else if ((member.flags & zip::kFlagUtf8) != 0) {
    // An unnamed member stays in the list and can be read by its number, but `open` leaves it out
    // of the name index.
    member.named = false;
  } else {
    // A first guess at the size: ASCII stays one byte, while the table's characters take two or
    // three in UTF-8. The string grows if the guess falls short.
    member.name.reserve(stored.size() * 2);
    for (const char c : stored) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x80) {
        member.name.push_back(c);
      } else {
        core::utf8::append(member.name, kCodePage437[b - 0x80]);
      }
    }
  }
}

// The extra fields of a central directory entry: ZIP64 sizes and offset where the 32-bit fields
// are all ones, and a check of the well-known fields that other tools write.
std::expected<void, std::string> read_extra_fields(std::string_view extra, ZipMember& member, bool wide_uncompressed,
                                                   bool wide_compressed, bool wide_offset) {
  // The three `wide_` arguments must describe the 32-bit values before this call, since the values
  // in `member` are overwritten here. Fields with other ids are skipped, but their headers and
  // lengths still have to fit.
  bool saw_zip64 = false;
  std::uint64_t at = 0;
  while (at < extra.size()) {
    if (!fits_within(extra, at, 4)) return std::unexpected(invalid_zip("extra field header cut short"));
    const auto id = static_cast<std::uint16_t>(load_le(extra, at, 2));
    const std::uint64_t size = load_le(extra, at + 2, 2);
    at += 4;
    if (!fits_within(extra, at, size)) return std::unexpected(invalid_zip("extra field runs past its entry"));
    const std::string_view field = extra.substr(at, size);
    at += size;
    switch (id) {
      case zip::kExtraZip64: {
        if (saw_zip64) break;  // the first one counts, as every reader takes it
        saw_zip64 = true;
        std::uint64_t pos = 0;
        // The ZIP64 field holds just the values whose 32-bit form is all ones, packed in the order
        // uncompressed, compressed, offset. With only the last two wide, the compressed size is at
        // byte 0 and the offset at byte 8, so the three calls below must keep their order.
        const auto take = [&](std::uint64_t& value) -> std::expected<void, std::string> {
          if (!fits_within(field, pos, 8)) return std::unexpected(invalid_zip("ZIP64 extra field too short"));
          value = load_le(field, pos, 8);
          pos += 8;
          return {};
        };
        if (wide_uncompressed) {
          if (auto r = take(member.uncompressed_size); !r) return r;
        }
        if (wide_compressed) {
          if (auto r = take(member.compressed_size); !r) return r;
        }
        if (wide_offset) {
          if (auto r = take(member.local_header_offset); !r) return r;
        }
        break;
      }
      case zip::kExtraExtendedTimestamp:
        // Bit 0 of the first byte announces a modification time of four bytes, hence five bytes in
        // all. The time itself is not used.
        if (field.empty() || ((field[0] & 1) != 0 && field.size() < 5)) {
          return std::unexpected(invalid_zip("malformed extended timestamp field"));
        }
        break;
      case zip::kExtraNtfs: {
        if (field.size() < 4) return std::unexpected(invalid_zip("malformed NTFS field"));
        // The first four bytes are reserved. After them come tags, each with a two-byte id, a
        // two-byte size and that many bytes, and the last one has to end within the field.
        std::uint64_t pos = 4;
        while (pos < field.size()) {
          if (!fits_within(field, pos, 4)) return std::unexpected(invalid_zip("malformed NTFS field"));
          const std::uint64_t tag_size = load_le(field, pos + 2, 2);
          pos += 4;
          if (!fits_within(field, pos, tag_size)) return std::unexpected(invalid_zip("malformed NTFS field"));
          pos += tag_size;
        }
        break;
      }
      case zip::kExtraUnicodePath:
      case zip::kExtraUnicodeComment:
        // A version byte and a four-byte CRC come before the text. The text is not used: names
        // come from the entry itself, through `decode_name`.
        if (field.size() < 5) return std::unexpected(invalid_zip("malformed Unicode extra field"));
        break;
      default: break;
    }
  }
  // Without the field an all-ones value would pass for a real size or offset of 4294967295.
  if ((wide_uncompressed || wide_compressed || wide_offset) && !saw_zip64) {
    return std::unexpected(invalid_zip("ZIP64 extra field missing"));
  }
  return {};
}

// Where the central directory is and how many entries it has, from the end records.
struct Directory {
  // Once `read_end_records` has returned it, `offset + size` lies within the file and `entries` is
  // no more than `size` has room for. `open` relies on both.
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

// Searches backwards, because the end record is followed by a comment of variable length. The last
// position that fits is tried first, and the search goes no further back than the longest comment
// allows.
std::optional<std::uint64_t> find_end_record(std::string_view bytes) {
  if (bytes.size() < zip::kEndSize) return std::nullopt;
  const std::uint64_t last = bytes.size() - zip::kEndSize;
  const std::uint64_t first = last > zip::kMaxCommentSize ? last - zip::kMaxCommentSize : 0;
  // Testing before the decrement lets the loop try `last` first and `first` last, even where
  // `first` is 0 and an unsigned `at >= first` would never turn false.
  for (std::uint64_t at = last + 1; at-- > first;) {
    // A signature counts only if the comment length stored with it fits in the bytes after the
    // record. This passes over chance matches whose length would run past the end.
    if (load_le(bytes, at, 4) == zip::kEndSignature && load_le(bytes, at + 20, 2) <= bytes.size() - zip::kEndSize - at) return at;
  }
  return std::nullopt;
}

std::expected<Directory, std::string> read_end_records(std::string_view bytes) {
  const auto end = find_end_record(bytes);
  if (!end) return std::unexpected(invalid_zip("Could not find EOCD"));
  const std::uint64_t disk = load_le(bytes, *end + 4, 2);
  const std::uint64_t directory_disk = load_le(bytes, *end + 6, 2);
  const std::uint64_t disk_entries = load_le(bytes, *end + 8, 2);
  // Total entries, size and offset as the 32-bit record gives them. They are checked against the
  // file only at the end, because a ZIP64 record may replace them.
  Directory d{load_le(bytes, *end + 10, 2), load_le(bytes, *end + 12, 4), load_le(bytes, *end + 16, 4)};
  const auto several_disks = [] { return std::unexpected(std::string("unsupported Zip archive: a package split over several disks")); };
  if (disk != 0 || directory_disk != 0 || disk_entries != d.entries) return several_disks();

  // A ZIP64 locator, where there is one, stands directly before the end record. Its record then
  // supplies all three values, not just those that are all ones in the short form.
  if (*end >= zip::kZip64LocatorSize && load_le(bytes, *end - zip::kZip64LocatorSize, 4) == zip::kZip64LocatorSignature) {
    const std::uint64_t locator = *end - zip::kZip64LocatorSize;
    if (load_le(bytes, locator + 4, 4) != 0 || load_le(bytes, locator + 16, 4) > 1) return several_disks();
    const std::uint64_t record = load_le(bytes, locator + 8, 8);
    // The record's position is a 64-bit number from the file, so the range check has to come
    // before the signature is loaded.
    if (!fits_within(bytes, record, zip::kZip64EndSize) || load_le(bytes, record, 4) != zip::kZip64EndSignature) {
      return std::unexpected(invalid_zip("Could not find ZIP64 EOCD"));
    }
    if (load_le(bytes, record + 16, 4) != 0 || load_le(bytes, record + 20, 4) != 0 ||
        load_le(bytes, record + 24, 8) != load_le(bytes, record + 32, 8)) {
      return several_disks();
    }
    d = Directory{load_le(bytes, record + 32, 8), load_le(bytes, record + 40, 8), load_le(bytes, record + 48, 8)};
  }
  if (!fits_within(bytes, d.offset, d.size)) return std::unexpected(invalid_zip("central directory runs past the end"));
  // Every entry takes its fixed part at least: a count beyond that is no count to reserve for.
  if (d.entries > d.size / zip::kCentralEntrySize) return std::unexpected(invalid_zip("central directory too small"));
  return d;
}

// Inflates `stored` (raw deflate) into `out`, which the caller sized for at most `declared` bytes.
// Stops with an error as soon as one byte beyond `declared` comes out.
std::expected<void, std::string> inflate_member(std::string_view stored, std::uint64_t declared, std::string& out) {
  // Negative window bits tell zlib to expect raw deflate, with no zlib header or trailing
  // checksum. The contents are therefore checked by `read`, against the CRC in the directory.
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::unexpected(std::string("cannot start inflating"));
  // Releases zlib's state on each way out below. It is declared after the successful start, so a
  // failed one is not ended.
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};

  // `produced` counts the bytes written and `out.size()` the room made so far. `produced` never
  // passes `out.size()`, which in turn never passes `declared`.
  std::uint64_t produced = 0;
  char overflow = 0;  // room for the one byte past the declaration, when it comes
  for (;;) {
    // Gives zlib the next piece only when it has used up the last one. Stored data of 2.5 GiB goes
    // in as 1, 1 and 0.5 GiB.
    if (z.avail_in == 0 && !stored.empty()) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(stored.size(), kMaxInflateInput));
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
      z.avail_in = static_cast<uInt>(n);
      stored.remove_prefix(n);
    }
    // Doubles the room, from 64 KiB at least, up to the declared size. A member of 150 MiB starts
    // with 64 MiB, then gets 128 and then 150.
    if (produced == out.size() && produced < declared) {
      const std::uint64_t grown = std::max<std::uint64_t>(out.size() * 2, 64 * 1024);
      out.resize(static_cast<std::size_t>(std::min(grown, declared)));
    }
    // With all declared bytes out, the stream may still have its end marker to read, and `inflate`
    // needs some output room to go on. The spare byte gives it that, and a byte landing there
    // proves the declaration too small. A declared size of 0 starts in this state.
    const bool at_declared = produced == declared;
    const std::uint64_t room = at_declared ? 1 : std::min<std::uint64_t>(out.size() - produced, kMaxInflateInput);
    z.next_out = at_declared ? reinterpret_cast<Bytef*>(&overflow) : reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::uint64_t made = room - z.avail_out;
    if (at_declared && made > 0) return std::unexpected(std::string("File is larger than its declared uncompressed size"));
    produced += made;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) return std::unexpected(std::string("corrupt deflate stream"));
    if (rc == Z_MEM_ERROR) return std::unexpected(std::string("out of memory inflating"));
    // With room for output always given, no progress means the input ran out before the last block.
    if (rc == Z_BUF_ERROR) {
      // If all input was handed over and used, the data was cut short. Otherwise zlib stopped with
      // input still waiting, which is reported as corrupt.
      return std::unexpected(std::string(z.avail_in == 0 && stored.empty() ? "incomplete deflate stream"
                                                                            : "corrupt deflate stream"));
    }
  }
  // The stream may end before the declared size, so the unused room is cut off.
  out.resize(static_cast<std::size_t>(produced));
  return {};
}

std::string limit_words(std::uint64_t limit) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  if (limit != 0 && limit % (kMiB << 10) == 0) return fmt::format("{} GiB", limit / (kMiB << 10));
  if (limit != 0 && limit % kMiB == 0) return fmt::format("{} MiB", limit / kMiB);
  return fmt::format("{} bytes", limit);
}

// Why a member declaring `declared` bytes is not read once `taken` bytes of the package were.
std::optional<std::string> past_limits(const ZipLimits& limits, std::uint64_t declared, std::uint64_t taken) {
  if (declared > limits.member_bytes) {
    return fmt::format("unpacks to {} bytes, more than the {} this app reads of one member", declared,
                       limit_words(limits.member_bytes));
  }
  // `taken` is capped at the total so that the subtraction can't wrap. With a total of 100 and 70
  // taken, 30 more pass and 31 are refused.
  if (declared > limits.total_bytes - std::min(taken, limits.total_bytes)) {
    return fmt::format("unpacks to {} bytes, more than the {} this app reads of one file", declared,
                       limit_words(limits.total_bytes));
  }
  return std::nullopt;
}

}  // namespace

// Foretells, from declared sizes alone, which member would be refused if all were read once in
// directory order. It unpacks nothing and ignores what `read` has handed out. An accepted size
// never takes `taken` past the total, so the sum can't overflow.
std::optional<std::pair<std::size_t, std::string>> ZipArchive::first_past_limits() const {
  std::uint64_t taken = 0;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const std::uint64_t declared = members_[i].uncompressed_size;
    if (auto refused = past_limits(limits_, declared, taken)) return std::pair{i, std::move(*refused)};
    taken += declared;
  }
  return std::nullopt;
}

std::expected<ZipArchive, std::string> ZipArchive::open(std::string_view bytes, ZipLimits limits) {
  auto directory = read_end_records(bytes);
  if (!directory) return std::unexpected(std::move(directory.error()));

  ZipArchive archive(bytes, limits);
  archive.members_.reserve(static_cast<std::size_t>(directory->entries));
  std::uint64_t at = directory->offset;
  const std::uint64_t directory_end = directory->offset + directory->size;
  for (std::uint64_t i = 0; i < directory->entries; ++i) {
    // `directory_end - at` is unsigned, so `at > directory_end` must be tested first. The entry is
    // measured against the directory's end and not the file's, which keeps it from running into
    // the records behind.
    if (at > directory_end || directory_end - at < zip::kCentralEntrySize || load_le(bytes, at, 4) != zip::kCentralEntrySignature) {
      return std::unexpected(invalid_zip("Invalid Central Directory header"));
    }
    ZipMember m;
    // CRC and sizes are taken from the central entry because a local header may hold zeros there,
    // when the writer put them after the data.
    m.flags = static_cast<std::uint16_t>(load_le(bytes, at + 8, 2));
    m.method = static_cast<std::uint16_t>(load_le(bytes, at + 10, 2));
    m.crc32 = static_cast<std::uint32_t>(load_le(bytes, at + 16, 4));
    m.compressed_size = load_le(bytes, at + 20, 4);
    m.uncompressed_size = load_le(bytes, at + 24, 4);
    const std::uint64_t name_size = load_le(bytes, at + 28, 2);
    const std::uint64_t extra_size = load_le(bytes, at + 30, 2);
    const std::uint64_t comment_size = load_le(bytes, at + 32, 2);
    const std::uint64_t start_disk = load_le(bytes, at + 34, 2);
    m.local_header_offset = load_le(bytes, at + 42, 4);
    // Three 16-bit lengths add up to at most 196605, so the sum can't overflow.
    const std::uint64_t variable = name_size + extra_size + comment_size;
    if (directory_end - at - zip::kCentralEntrySize < variable) {
      return std::unexpected(invalid_zip("central directory entry runs past the directory"));
    }
    // Noted before `read_extra_fields` puts the 64-bit values into the same members.
    const bool wide_uncompressed = m.uncompressed_size == zip::kZip64Marker32;
    const bool wide_compressed = m.compressed_size == zip::kZip64Marker32;
    const bool wide_offset = m.local_header_offset == zip::kZip64Marker32;
    if (start_disk != 0 && start_disk != zip::kZip64Marker16) {
      return std::unexpected(std::string("unsupported Zip archive: a package split over several disks"));
    }
    const std::string_view extra = bytes.substr(at + zip::kCentralEntrySize + name_size, extra_size);
    if (auto r = read_extra_fields(extra, m, wide_uncompressed, wide_compressed, wide_offset); !r) {
      return std::unexpected(std::move(r.error()));
    }
    // Needs `m.flags` already set, since `decode_name` looks at the UTF-8 bit.
    decode_name(bytes.substr(at + zip::kCentralEntrySize, name_size), m);
    archive.members_.push_back(std::move(m));
    at += zip::kCentralEntrySize + variable;
  }
  // One empty slot per member, filled when `data_start` is first asked for it.
  archive.data_starts_.resize(archive.members_.size());
  archive.by_name_.reserve(archive.members_.size());
  // The index holds positions, not names, so `members_` keeps the directory's order and member
  // numbers stay valid.
  for (std::size_t i = 0; i < archive.members_.size(); ++i) {
    if (archive.members_[i].named) archive.by_name_.push_back(i);
  }
  // Stable, so that of members of one name the first in the directory is the one found.
  std::ranges::stable_sort(archive.by_name_, {}, [&](std::size_t i) -> std::string_view { return archive.members_[i].name; });
  return archive;
}

std::optional<std::size_t> ZipArchive::find(std::string_view name) const noexcept {
  // Relies on the sort in `open`. `lower_bound` gives the first name not less than the one sought,
  // which may be a different name, hence the comparison after it. Names must match byte for byte,
  // including case.
  const auto it = std::ranges::lower_bound(by_name_, name, {}, [&](std::size_t i) -> std::string_view { return members_[i].name; });
  if (it == by_name_.end() || members_[*it].name != name) return std::nullopt;
  return *it;
}

// `index` must be below the number of members; it is not checked here. A failure is not
// remembered, so a later call tries again.
std::expected<std::uint64_t, std::string> ZipArchive::data_start(std::size_t index) {
  if (data_starts_[index]) return *data_starts_[index];
  const std::uint64_t header = members_[index].local_header_offset;
  if (!fits_within(bytes_, header, zip::kLocalHeaderSize)) return std::unexpected(invalid_zip("local file header cut short by the end of the file"));
  if (load_le(bytes_, header, 4) != zip::kLocalHeaderSignature) return std::unexpected(invalid_zip("Invalid local file header"));
  // The lengths come from the local header, because its extra field may differ from the central
  // one. A header at 100 with a name of 8 bytes and 20 extra bytes puts the data at 100 + 30 + 28
  // = 158.
  const std::uint64_t variable = load_le(bytes_, header + 26, 2) + load_le(bytes_, header + 28, 2);
  if (header > std::numeric_limits<std::uint64_t>::max() - zip::kLocalHeaderSize - variable) {
    return std::unexpected(invalid_zip("Local header end offset overflows u64"));
  }
  // Only the fixed part of the header is known to be in range. The start may lie past the end of
  // the file, which `read` allows for.
  data_starts_[index] = header + zip::kLocalHeaderSize + variable;
  return *data_starts_[index];
}

std::expected<std::string, std::string> ZipArchive::read(std::size_t index) {
  auto start = data_start(index);
  if (!start) return std::unexpected(std::move(start.error()));
  const ZipMember& m = members_[index];
  if ((m.flags & zip::kFlagEncrypted) != 0) {
    return std::unexpected(std::string("unsupported Zip archive: Password required to decrypt file"));
  }
  if (m.method != zip::kMethodStored && m.method != zip::kMethodDeflate) {
    return std::unexpected(fmt::format("compression method not supported: {}", m.method));
  }
  const std::uint64_t declared = m.uncompressed_size;
  // Refuses before any buffer is made. `handed_out_` covers all earlier successful reads, so
  // reading one member twice counts twice.
  if (auto refused = past_limits(limits_, declared, handed_out_)) return std::unexpected(std::move(*refused));

  // The stored bytes that are there: a package cut short gives fewer, and the checks below say so.
  const std::uint64_t from = std::min<std::uint64_t>(*start, bytes_.size());
  const std::string_view stored = bytes_.substr(from, std::min<std::uint64_t>(m.compressed_size, bytes_.size() - from));
  std::string out;
  if (m.method == zip::kMethodStored) {
    // Data shorter than declared goes on to the checksum.
    if (stored.size() > declared) return std::unexpected(std::string("File is larger than its declared uncompressed size"));
    out.assign(stored);
  } else {
    out.resize(static_cast<std::size_t>(std::min(declared, kMaxReserve)));
    if (auto r = inflate_member(stored, declared, out); !r) return std::unexpected(std::move(r.error()));
  }
  // Taken over the unpacked bytes for both methods. `crc32_z` takes a full-size length, so output
  // beyond 4 GiB needs no splitting.
  const auto crc = static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<z_size_t>(out.size())));
  if (crc != m.crc32) return std::unexpected(std::string("Invalid checksum"));
  // Added only after the checksum passes, so a failed read uses up none of the total.
  handed_out_ += out.size();
  return out;
}

}  // namespace tabrix::qvrr
