/*
 * Reads counted UTF-16LE texts at a moving position and gives them back as UTF-8, with one helper
 * serving both count widths.
 */
#include "tds/codec/short_text.hpp"

#include <algorithm>

#include "tds/codec/utf16.hpp"

namespace tesmark {

namespace {

std::expected<std::string, ShortTextFailure> read_counted_units(std::span<const std::uint8_t> data,
                                                                std::size_t& position, std::size_t count_width) {
  // The min keeps the subtraction from wrapping to a huge remainder when position already lies
  // past the end.
  if (data.size() - std::min(position, data.size()) < count_width) {
    position = data.size();
    return std::unexpected(ShortTextFailure::EndOfData);
  }
  std::size_t units = data[position];
  if (count_width == 2) units |= std::size_t{data[position + 1]} << 8;
  const std::size_t start = position + count_width;
  // Comparing what is left avoids adding an untested count to start; a count of 3 needs 6 bytes.
  if (data.size() - start < 2 * units) {
    position = data.size();
    return std::unexpected(ShortTextFailure::EndOfData);
  }
  // Moved before the conversion, so a text with bad UTF-16 is still stepped over and the caller
  // can read on.
  position = start + 2 * units;
  std::string text;
  if (!append_utf16le_as_utf8(data.subspan(start, 2 * units), text)) {
    return std::unexpected(ShortTextFailure::InvalidUtf16);
  }
  return text;
}

}  // namespace

std::expected<std::string, ShortTextFailure> read_b_varchar(std::span<const std::uint8_t> data,
                                                            std::size_t& position) {
  return read_counted_units(data, position, 1);
}

std::expected<std::string, ShortTextFailure> read_us_varchar(std::span<const std::uint8_t> data,
                                                             std::size_t& position) {
  return read_counted_units(data, position, 2);
}

TdsError short_text_error(ShortTextFailure failure) {
  if (failure == ShortTextFailure::InvalidUtf16) return TdsError::utf16();
  return tds_error_from_io(IoFailure{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"});
}

}  // namespace tesmark
