#include "tesmark/tds/codec/short_text.hpp"

#include "tesmark/tds/codec/utf16.hpp"

namespace tesmark {

std::expected<std::string, ShortTextFailure> read_b_varchar(std::span<const std::uint8_t> data,
                                                            std::size_t& position) {
  if (position >= data.size()) {
    position = data.size();
    return std::unexpected(ShortTextFailure::EndOfData);
  }
  const std::size_t units = data[position];
  const std::size_t start = position + 1;
  if (data.size() - start < 2 * units) {
    position = data.size();
    return std::unexpected(ShortTextFailure::EndOfData);
  }
  position = start + 2 * units;
  std::string text;
  if (!append_utf16le_as_utf8(data.subspan(start, 2 * units), text)) {
    return std::unexpected(ShortTextFailure::InvalidUtf16);
  }
  return text;
}

TdsError short_text_error(ShortTextFailure failure) {
  if (failure == ShortTextFailure::InvalidUtf16) return TdsError::utf16();
  return tds_error_from_io(IoFailure{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"});
}

}  // namespace tesmark
