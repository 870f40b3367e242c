/*
 * Holds the parts of counted-body handling that need no template: reading the length field and
 * turning text failures into token errors. A finished length step counts only the field itself as
 * used, and the body stays for the caller.
 */
#include "tds/codec/tokens/counted_body.hpp"

#include "../little_endian.hpp"

namespace tesmark {

TdsError short_body_error() {
  return tds_error_from_io(IoFailure{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"});
}

namespace detail {

DecodeStep<std::uint64_t> decode_body_length(std::span<const std::uint8_t> bytes, CountedBody form) {
  if (bytes.size() < form.length_width) return NeedBytes{form.length_width};
  const std::uint64_t length = load_le(bytes.data(), form.length_width);
  // Checked before any body byte is requested, so an oversized announcement never leads to a wait
  // for that body.
  if (form.capped_as && length > kMaxSessionTokenBody) {
    return TdsError::protocol(fmt::format("{} token length {} exceeds the maximum", *form.capped_as, length));
  }
  return {length, form.length_width};
}

}  // namespace detail

std::expected<std::string, TdsError> body_text(std::span<const std::uint8_t> body, std::size_t& position,
                                               std::size_t count_width, const TdsError& invalid_utf16) {
  // Any width other than 1 is read as the two-byte count form.
  auto text = count_width == 1 ? read_b_varchar(body, position) : read_us_varchar(body, position);
  if (text) return std::move(*text);
  if (text.error() == ShortTextFailure::InvalidUtf16) return std::unexpected(invalid_utf16);
  return std::unexpected(short_body_error());
}

}  // namespace tesmark
