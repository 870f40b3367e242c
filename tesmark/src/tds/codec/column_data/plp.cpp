/*
 * Reads long column values in two framings: chunked or counted bytes, and the older text-pointer
 * layout of TEXT, NTEXT and IMAGE. Each framing has a buffered decoder, which asks for more bytes
 * and starts over, and a coroutine that takes bytes from a `PacketReader` as they come. Both forms
 * make the same checks in the same order. Raw bytes become text in a separate step, where the
 * column type picks the collation's encoding or UTF-16LE.
 */
#include "tesmark/tds/codec/column_data/plp.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "tds/codec/little_endian.hpp"
#include "tesmark/tds/codec/text_encoding.hpp"
#include "tds/codec/utf16.hpp"
#include "tesmark/tds/codec/packet_reader.hpp"

namespace tesmark {

namespace asio = boost::asio;

namespace {

// The two highest totals are markers, not lengths: this one is NULL, the next a value whose total
// is not announced.
constexpr std::uint64_t kPlpNull = 0xFFFF'FFFF'FFFF'FFFF;
constexpr std::uint64_t kPlpUnknown = 0xFFFF'FFFF'FFFF'FFFE;
// Caps the first allocation, so a huge announced total costs no memory before its bytes arrive.
constexpr std::size_t kFirstReservation = 8192;

TdsError plp_too_large() {
  return TdsError::protocol(fmt::format("PLP value exceeds the maximum supported size of {} bytes", kMaxPlpBytes));
}

std::optional<std::string> utf16_text(std::span<const std::uint8_t> bytes, bool lossy) {
  std::string text;
  if (!append_utf16le_as_utf8(bytes, text, lossy)) return std::nullopt;
  return text;
}

std::expected<std::string, TdsError> narrow_text(TextEncoding encoding, std::span<const std::uint8_t> bytes) {
  auto text = decode_text(encoding, bytes);
  if (!text) return std::unexpected(TdsError::encoding("invalid sequence"));
  return std::move(*text);
}

// Built out of line, so the text decoder every short text goes through keeps a small frame.
[[gnu::cold, gnu::noinline]] std::unexpected<TdsError> refused_text(std::string_view text) {
  return std::unexpected(TdsError::protocol(std::string(text)));
}

// The encoding of a TEXT value, or the error that ends it before its data length.
std::expected<TextEncoding, TdsError> text_encoding_of(const std::optional<Collation>& collation) {
  if (!collation) return std::unexpected(TdsError::protocol("string column missing collation"));
  return collation->encoding();
}

// A TEXT, NTEXT or IMAGE value from its data bytes, once the checks before the data have passed.
std::expected<ColumnValue, TdsError> text_pointer_result(VarLenCode code, std::optional<TextEncoding> encoding,
                                                         std::vector<std::uint8_t> data, bool lenient) {
  if (code == VarLenCode::Image) return ColumnValue::of(std::move(data));
  // Callers set an encoding for TEXT alone, so its presence is what separates TEXT from NTEXT
  // here.
  if (encoding) {
    auto text = narrow_text(*encoding, data);
    if (!text) return std::unexpected(std::move(text.error()));
    return ColumnValue::of(std::move(*text));
  }
  auto text = utf16_text(data, lenient);
  if (!text) return std::unexpected(TdsError::utf16());
  return ColumnValue::of(std::move(*text));
}

TdsError odd_ntext(std::uint64_t length) {
  return TdsError::protocol(fmt::format("ntext: odd byte length {} is invalid", length));
}

// The NULL keeps the column's kind: bytes for IMAGE, string for the other codes.
ColumnValue text_pointer_null(VarLenCode code) {
  return code == VarLenCode::Image ? ColumnValue::null<std::vector<std::uint8_t>>() : ColumnValue::null<std::string>();
}

}  // namespace

// The returned span points into `bytes` and lasts only as long as that buffer. Bytes 03 00 41 42
// 43 give three bytes and consume five; a count of 0 is an empty value, not NULL.
DecodeStep<std::optional<std::span<const std::uint8_t>>> decode_counted_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return NeedBytes{2};
  const std::size_t count = bytes[0] | (bytes[1] << 8);
  if (count == 0xFFFF) return {std::nullopt, 2};
  if (bytes.size() < 2 + count) return NeedBytes{2 + count};
  return {bytes.subspan(2, count), 2 + count};
}

DecodeStep<OptionalBytes> decode_plp_bytes(std::span<const std::uint8_t> bytes, std::uint64_t declared_len) {
  if (declared_len < kPlpDeclaredLength) {
    return decode_counted_bytes(bytes).map<OptionalBytes>([](std::optional<std::span<const std::uint8_t>> b) {
      // Copies the bytes, so the result no longer depends on the buffer.
      return b ? OptionalBytes(std::in_place, b->begin(), b->end()) : OptionalBytes{};
    });
  }
  if (bytes.size() < 8) return NeedBytes{8};
  // A total other than NULL is ignored, since the chunks themselves give the size.
  if (detail::load_le(bytes.data(), 8) == kPlpNull) return {OptionalBytes{}, 8};
  // Chunk headers are walked first, so the value is copied once into storage of its exact size.
  std::size_t at = 8;
  std::uint64_t collected = 0;
  for (;;) {
    if (bytes.size() < at + 4) return NeedBytes{at + 4};
    const std::uint64_t chunk = detail::load_le(bytes.data() + at, 4);
    if (chunk == 0) break;
    // Checked before the chunk is asked for, so an oversized value is refused without buffering
    // it.
    if (collected + chunk > kMaxPlpBytes) return plp_too_large();
    if (bytes.size() < at + 4 + chunk) return NeedBytes{at + 4 + static_cast<std::size_t>(chunk)};
    collected += chunk;
    at += 4 + static_cast<std::size_t>(chunk);
  }
  std::vector<std::uint8_t> value(static_cast<std::size_t>(collected));
  std::size_t out = 0;
  // Walks the same headers again, now known to be complete. Chunks of 3 and 2 bytes move `at` from
  // 8 to 15 to 21, where the zero chunk sits; five bytes are copied and 25 consumed.
  for (std::size_t p = 8; p < at;) {
    const std::size_t chunk = static_cast<std::size_t>(detail::load_le(bytes.data() + p, 4));
    std::memcpy(value.data() + out, bytes.data() + p + 4, chunk);
    out += chunk;
    p += 4 + chunk;
  }
  return {OptionalBytes(std::move(value)), at + 4};
}

// Bytes taken from the reader before an error are not put back, so a failed read cannot simply be
// repeated.
asio::awaitable<std::expected<OptionalBytes, TdsError>> read_plp_bytes(PacketReader& reader,
                                                                       std::uint64_t declared_len) {
  if (declared_len < kPlpDeclaredLength) {
    auto count = co_await read_uint_le(reader, 2);
    if (!count) co_return std::unexpected(std::move(count.error()));
    if (*count == 0xFFFF) co_return OptionalBytes{};
    std::vector<std::uint8_t> value;
    auto read = co_await read_bytes_stepwise(reader, value, *count);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return OptionalBytes(std::move(value));
  }
  auto total = co_await read_uint_le(reader, 8);
  if (!total) co_return std::unexpected(std::move(total.error()));
  if (*total == kPlpNull) co_return OptionalBytes{};
  std::vector<std::uint8_t> value;
  // The total is only a sizing hint, and the vector still grows past the reservation.
  if (*total != kPlpUnknown) value.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*total, kFirstReservation)));
  for (;;) {
    auto chunk = co_await read_uint_le(reader, 4);
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (*chunk == 0) co_return OptionalBytes(std::move(value));
    // `value` grows with each chunk, so its size is the running total.
    if (value.size() + *chunk > kMaxPlpBytes) co_return std::unexpected(plp_too_large());
    auto read = co_await read_bytes_stepwise(reader, value, *chunk);
    if (!read) co_return std::unexpected(std::move(read.error()));
  }
}

std::expected<std::optional<std::string>, TdsError> string_from_bytes(VarLenCode code,
                                                                      const std::optional<Collation>& collation,
                                                                      OptionalBytes bytes, bool lenient) {
  // Returns before the collation is looked at, so a NULL succeeds even in a column that has none.
  if (!bytes) return std::optional<std::string>{};
  auto text = string_from_span(code, collation, *bytes, lenient);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::expected<std::string, TdsError> string_from_span(VarLenCode code, const std::optional<Collation>& collation,
                                                      std::span<const std::uint8_t> bytes, bool lenient) {
  std::string text;
  auto put = assign_string_from_span(code, collation, bytes, lenient, text);
  if (!put) return std::unexpected(std::move(put.error()));
  return text;
}

// Writes into the caller's string so that the UTF-16 path can reuse its storage. After an error
// `out` is not a result: that path may have cleared it, while the earlier checks leave the old
// text in place.
std::expected<void, TdsError> assign_string_from_span(VarLenCode code, const std::optional<Collation>& collation,
                                                      std::span<const std::uint8_t> bytes, bool lenient,
                                                      std::string& out) {
  if (code == VarLenCode::BigVarChar || code == VarLenCode::BigChar) {
    if (!collation) return std::unexpected(TdsError::protocol("string column missing collation"));
    auto encoding = collation->encoding();
    if (!encoding) return std::unexpected(std::move(encoding.error()));
    auto text = narrow_text(*encoding, bytes);
    if (!text) return std::unexpected(std::move(text.error()));
    out = std::move(*text);
    return {};
  }
  // A UTF-16 unit is two bytes, so an odd length cannot be whole text. Tested before `out` is
  // cleared.
  if (bytes.size() % 2 != 0) return refused_text("nvarchar: invalid plp length");
  // Leniency reaches NVarchar and NChar only; other codes on this path stay strict even when it is
  // asked for.
  const bool lossy = lenient && (code == VarLenCode::NVarchar || code == VarLenCode::NChar);
  out.clear();
  if (!append_utf16le_as_utf8(bytes, out, lossy)) {
    return refused_text("nvarchar: invalid UTF-16 sequence");
  }
  return {};
}

DecodeStep<ColumnValue> decode_text_pointer_value(std::span<const std::uint8_t> bytes, VarLenCode code,
                                                  const std::optional<Collation>& collation,
                                                  const ValueOptions& options) {
  if (bytes.empty()) return NeedBytes{1};
  if (bytes[0] == 0) return {text_pointer_null(code), 1};
  // Skips the length byte, the pointer and 8 more bytes. A 16-byte pointer puts the data length at
  // 25 and the data at 29.
  const std::size_t at = 1 + bytes[0] + 8;
  if (bytes.size() < at) return NeedBytes{at};
  std::optional<TextEncoding> encoding;
  // Resolved before the data length, so an unusable collation is reported without waiting for the
  // data.
  if (code == VarLenCode::Text) {
    auto found = text_encoding_of(collation);
    if (!found) return std::move(found.error());
    encoding = *found;
  }
  if (bytes.size() < at + 4) return NeedBytes{at + 4};
  const std::uint64_t length = detail::load_le(bytes.data() + at, 4);
  if (code == VarLenCode::NText && length % 2 != 0) return odd_ntext(length);
  const std::size_t end = at + 4 + static_cast<std::size_t>(length);
  if (bytes.size() < end) return NeedBytes{end};
  auto value = text_pointer_result(code, encoding, std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4), bytes.begin() + static_cast<std::ptrdiff_t>(end)),
                                   options.lenient_utf16);
  if (!value) return std::move(value.error());
  return {std::move(*value), end};
}

// `collation` and `options` are taken by value because the coroutine can outlive the caller's
// arguments across a suspension. The reader is a reference and must stay alive until the end.
asio::awaitable<std::expected<ColumnValue, TdsError>> read_text_pointer_value(PacketReader& reader, VarLenCode code,
                                                                              std::optional<Collation> collation,
                                                                              ValueOptions options) {
  auto pointer = co_await read_uint_le(reader, 1);
  if (!pointer) co_return std::unexpected(std::move(pointer.error()));
  if (*pointer == 0) co_return text_pointer_null(code);
  // Sized for the longest pointer one length byte can state, plus the 8 bytes after it.
  std::array<std::uint8_t, 255 + 8> dropped{};
  auto skipped = co_await read_exact(reader, std::span<std::uint8_t>(dropped.data(), *pointer + 8));
  if (!skipped) co_return std::unexpected(std::move(skipped.error()));
  std::optional<TextEncoding> encoding;
  if (code == VarLenCode::Text) {
    auto found = text_encoding_of(collation);
    if (!found) co_return std::unexpected(std::move(found.error()));
    encoding = *found;
  }
  auto length = co_await read_uint_le(reader, 4);
  if (!length) co_return std::unexpected(std::move(length.error()));
  if (code == VarLenCode::NText && *length % 2 != 0) co_return std::unexpected(odd_ntext(*length));
  std::vector<std::uint8_t> data;
  auto read = co_await read_bytes_stepwise(reader, data, *length);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // Shares the final step with the buffered form, so both give the same value; IMAGE takes over
  // the vector without a copy.
  co_return text_pointer_result(code, encoding, std::move(data), options.lenient_utf16);
}

}  // namespace tesmark
