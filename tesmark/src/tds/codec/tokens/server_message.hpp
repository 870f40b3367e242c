#pragma once
// The body of the ERROR and INFO tokens: one server message. Its line number is 2 bytes wide
// before TDS 7.2.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>

#include "tesmark/error.hpp"
#include "tesmark/tds/codec/decode_step.hpp"
#include "tesmark/tds/codec/packet_reader.hpp"

namespace tesmark {

/// One body (after the token byte): a u16 length and the message's fields within it; bytes after
/// the line number are ignored. A field past the body's end is `Io` `UnexpectedEof` "failed to
/// fill whole buffer"; bad UTF-16 is "ERROR/INFO token string is not valid UTF-16".
[[nodiscard]] DecodeStep<TokenError> decode_token_error(std::span<const std::uint8_t> bytes, std::uint32_t tds_version);

boost::asio::awaitable<std::expected<TokenError, TdsError>> read_token_error(PacketReader& reader,
                                                                            std::uint32_t tds_version);

}  // namespace tesmark
