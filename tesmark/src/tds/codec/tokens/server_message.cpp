/*
 * Parses the body of a server message token into a TokenError, from bytes in memory or from a
 * packet reader. Both entry points give the same parser to the counted-body helpers, so the two
 * paths share one field layout and the same errors.
 */
#include "tds/codec/tokens/server_message.hpp"

#include "../little_endian.hpp"
#include "tds/codec/tokens/counted_body.hpp"
#include "tesmark/tds/codec/tokens/done.hpp"

namespace tesmark {
namespace {

auto message_parser(std::uint32_t tds_version) {
  // The version is captured by value, so the parser stays valid after this function returns and
  // while a read is suspended.
  return [tds_version](std::span<const std::uint8_t> body) -> std::expected<TokenError, TdsError> {
    // Code, state and class take 4 + 1 + 1 bytes, so they are read below without another check.
    if (body.size() < 6) return std::unexpected(short_body_error());
    const TdsError bad_text = TdsError::protocol("ERROR/INFO token string is not valid UTF-16");
    TokenError token;
    token.code = static_cast<std::uint32_t>(detail::load_le(body.data(), 4));
    token.state = body[4];
    token.class_ = body[5];
    std::size_t at = 6;
    for (auto [text, width] : {std::pair{&token.message, std::size_t{2}}, std::pair{&token.server, std::size_t{1}},
                               std::pair{&token.procedure, std::size_t{1}}}) {
      auto read = body_text(body, at, width, bad_text);
      if (!read) return std::unexpected(std::move(read.error()));
      *text = std::move(*read);
    }
    // With 3 bytes left, a version below 7.2 still gets its line number, while a later one gets
    // the short-body error.
    const std::size_t line_width = tds_version < kTdsVersion72 ? 2 : 4;
    if (body.size() - at < line_width) return std::unexpected(short_body_error());
    token.line = static_cast<std::uint32_t>(detail::load_le(body.data() + at, line_width));
    return token;
  };
}

}  // namespace

DecodeStep<TokenError> decode_token_error(std::span<const std::uint8_t> bytes, std::uint32_t tds_version) {
  return decode_counted_body<TokenError>(bytes, CountedBody{}, message_parser(tds_version));
}

boost::asio::awaitable<std::expected<TokenError, TdsError>> read_token_error(PacketReader& reader,
                                                                            std::uint32_t tds_version) {
  return read_counted_body<TokenError>(reader, CountedBody{}, message_parser(tds_version));
}

}  // namespace tesmark
