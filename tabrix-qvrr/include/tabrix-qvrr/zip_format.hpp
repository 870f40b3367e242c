#pragma once
// The ZIP format as the report file's package and the API's downloads use it: record signatures,
// the fixed sizes of the records, the general-purpose flags, versions, compression methods and
// extra-field ids of PKWARE's APPNOTE. One place, so that the reader, the writers and the tests
// that build packages by hand agree on every number.
//
// All fields are little-endian. Constants only; safe to read from any thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tabrix::qvrr::zip {

// Record signatures: "PK" and two bytes naming the record, read as one little-endian number.
inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034B50;
inline constexpr std::uint32_t kCentralEntrySignature = 0x02014B50;
/// The end of the central directory; an archive without members starts with it.
inline constexpr std::uint32_t kEndSignature = 0x06054B50;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064B50;
/// Stands right before the end record and points to the ZIP64 end record.
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;

// The fixed part of each record, before its name, extra field and comment.
inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralEntrySize = 46;
inline constexpr std::size_t kEndSize = 22;
inline constexpr std::size_t kZip64EndSize = 56;
inline constexpr std::size_t kZip64LocatorSize = 20;
/// The end record's comment length is 16 bits, which bounds the search for the record.
inline constexpr std::size_t kMaxCommentSize = 0xFFFF;

// General-purpose flags.
inline constexpr std::uint16_t kFlagEncrypted = 1u << 0;
/// CRC-32 and sizes follow the data, for a writer that streams an entry before it knows them.
inline constexpr std::uint16_t kFlagDataDescriptor = 1u << 3;
/// The name is UTF-8; without it readers take the name as code page 437.
inline constexpr std::uint16_t kFlagUtf8 = 1u << 11;

/// Version 2.0, the lowest that knows deflate and folders: what a stored or deflated entry needs
/// to be extracted, and what the writers say they were made by.
inline constexpr std::uint16_t kVersionNeeded = 20;

// Compression methods, the only two a report file may use.
inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;

// Extra-field ids the reader knows.
inline constexpr std::uint16_t kExtraZip64 = 0x0001;
/// Flags, then the modification time when bit 0 is set.
inline constexpr std::uint16_t kExtraExtendedTimestamp = 0x5455;
/// Four reserved bytes, then tagged attributes.
inline constexpr std::uint16_t kExtraNtfs = 0x000A;
/// A version, a CRC-32, then the text.
inline constexpr std::uint16_t kExtraUnicodePath = 0x7075;
inline constexpr std::uint16_t kExtraUnicodeComment = 0x6375;

// A 16- or 32-bit field of all ones says that the value is in the ZIP64 record or extra field.
inline constexpr std::uint16_t kZip64Marker16 = 0xFFFF;
inline constexpr std::uint32_t kZip64Marker32 = 0xFFFFFFFF;

/// Whether `bytes` start with the record `signature`.
[[nodiscard]] constexpr bool starts_with_signature(std::string_view bytes, std::uint32_t signature) noexcept {
  if (bytes.size() < 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (static_cast<unsigned char>(bytes[i]) != ((signature >> (8 * i)) & 0xFFu)) return false;
  }
  return true;
}

}  // namespace tabrix::qvrr::zip
