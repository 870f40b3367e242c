#pragma once
// Tokens whose body states its own length are taken off the stream whole and only then parsed
// from memory: a body shorter or longer than its fields need never leaves the stream out of step,
// every field is bounded by the body, and a parse failure still leaves the stream after it.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "tesmark/error.hpp"
#include "tesmark/tds/codec/decode_step.hpp"
#include "tds/codec/short_text.hpp"
#include "tesmark/tds/codec/packet_reader.hpp"

namespace tesmark {

/// The largest body of the tokens that carry sign-in and session data.
inline constexpr std::uint64_t kMaxSessionTokenBody = 16777216;

/// How a body's length is announced: its width (2 or 4 bytes) and, for the capped tokens, the
/// name their "{name} token length {n} exceeds the maximum" error gives.
struct CountedBody {
  std::size_t length_width = 2;
  std::optional<std::string_view> capped_as;
};

/// A field that runs past the end of a body.
[[nodiscard]] TdsError short_body_error();

namespace detail {

/// The body's length, or the refusal of a capped length, or the bytes still needed to know.
[[nodiscard]] DecodeStep<std::uint64_t> decode_body_length(std::span<const std::uint8_t> bytes, CountedBody form);

}  // namespace detail

/// A counted body over buffered bytes, parsed by `parse` (body span → expected<T, TdsError>)
/// once all of it is there.
template <class T, class Parse>
[[nodiscard]] DecodeStep<T> decode_counted_body(std::span<const std::uint8_t> bytes, CountedBody form, Parse parse) {
  DecodeStep<std::uint64_t> length = detail::decode_body_length(bytes, form);
  if (const NeedBytes* need = length.need()) return *need;
  if (const TdsError* error = length.error()) return *error;
  const std::size_t total = form.length_width + static_cast<std::size_t>(length.value());
  if (bytes.size() < total) return NeedBytes{total};
  std::expected<T, TdsError> parsed = parse(bytes.subspan(form.length_width, total - form.length_width));
  if (!parsed) return std::move(parsed.error());
  return {std::move(*parsed), total};
}

/// The same from the packet reader. The body is taken even when its parse fails, so the next
/// token starts after it; a refused length takes only the length field.
template <class T, class Parse>
boost::asio::awaitable<std::expected<T, TdsError>> read_counted_body(PacketReader& reader, CountedBody form,
                                                                    Parse parse) {
  auto length = co_await read_decoded<std::uint64_t>(
      reader, [form](std::span<const std::uint8_t> bytes) { return detail::decode_body_length(bytes, form); });
  if (!length) co_return std::unexpected(std::move(length.error()));
  const auto size = static_cast<std::size_t>(*length);
  if (reader.buffered().size() < size) {
    auto filled = co_await reader.buffer_at_least(size);
    if (!filled) co_return std::unexpected(tds_error_from_io(filled.error()));
  }
  std::expected<T, TdsError> parsed = parse(reader.buffered().first(size));
  reader.consume(size);
  co_return parsed;
}

/// A B_VARCHAR (count width 1) or US_VARCHAR (2) of a body; its failures as `invalid_utf16`
/// and `short_body_error` say.
[[nodiscard]] std::expected<std::string, TdsError> body_text(std::span<const std::uint8_t> body, std::size_t& position,
                                                             std::size_t count_width, const TdsError& invalid_utf16);

}  // namespace tesmark
