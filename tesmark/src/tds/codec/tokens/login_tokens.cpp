/*
 * Decodes the tokens a server sends around sign-in and for session state. Three of them state
 * their length, so the counted-body helpers collect the body and a parser here reads it from
 * memory. The feature acknowledgement has no total length and is walked entry by entry until its
 * terminator. In each case the buffered form and the reader form share the same decoding code.
 */
#include "tesmark/tds/codec/tokens/login_tokens.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "../little_endian.hpp"
#include "tds/codec/tokens/counted_body.hpp"
#include "tds/codec/utf16.hpp"

namespace tesmark {
namespace {

// Matched by exact value, so a version missing from this list makes the login acknowledgement
// fail.
constexpr std::uint32_t kKnownTdsVersions[] = {0x70000000, 0x71000000, 0x71000001, 0x72090002,
                                               0x730A0003, 0x730B0003, 0x74000004};

std::expected<TokenLoginAck, TdsError> parse_login_ack(std::span<const std::uint8_t> body) {
  if (body.size() < 5) return std::unexpected(TdsError::protocol("Login ACK: token length shorter than fixed header"));
  TokenLoginAck ack;
  ack.interface = body[0];
  // The first byte is the highest, unlike the other numbers in these tokens: 74 00 00 04 gives
  // 0x74000004. Read lowest byte first it would be 0x04000074 and miss the list above.
  ack.tds_version = (std::uint32_t{body[1]} << 24) | (std::uint32_t{body[2]} << 16) | (std::uint32_t{body[3]} << 8) |
                    std::uint32_t{body[4]};
  if (std::ranges::find(kKnownTdsVersions, ack.tds_version) == std::end(kKnownTdsVersions)) {
    return std::unexpected(TdsError::protocol("Login ACK: Invalid TDS version"));
  }
  std::size_t at = 5;
  auto name = body_text(body, at, 1, TdsError::protocol("Login ACK: ProgName is not valid UTF-16"));
  if (!name) return std::unexpected(std::move(name.error()));
  ack.prog_name = std::move(*name);
  // The name has a variable length, so the room for the four version bytes can only be checked
  // after it has been read.
  if (body.size() - at < 4) return std::unexpected(short_body_error());
  ack.version = static_cast<std::uint32_t>(detail::load_le(body.data() + at, 4));
  return ack;
}

TdsError fed_auth_error(const char* what) { return TdsError::protocol(std::string("FEDAUTHINFO token ") + what); }

std::expected<TokenFedAuthInfo, TdsError> parse_fed_auth_info(std::span<const std::uint8_t> body) {
  const TdsError truncated_dword = fed_auth_error("truncated while reading a DWORD");
  if (body.size() < 4) return std::unexpected(truncated_dword);
  const std::uint64_t count = detail::load_le(body.data(), 4);
  TokenFedAuthInfo info;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Entries are 9 bytes each and start after the 4-byte count, so entry 1 begins at byte 13. The
    // count is not trusted for size: the first entry beyond the body ends the loop with an error.
    const std::uint64_t entry = 4 + 9 * i;
    // A body ending exactly between entries reports a missing option id, while one ending inside
    // an entry reports a truncated number. With a count of 2 and 13 bytes, the id error results.
    if (entry >= body.size()) return std::unexpected(fed_auth_error("truncated while reading an option id"));
    if (body.size() - entry < 9) return std::unexpected(truncated_dword);
    const std::uint8_t id = body[entry];
    const std::uint64_t length = detail::load_le(body.data() + entry + 1, 4);
    const std::uint64_t offset = detail::load_le(body.data() + entry + 5, 4);
    // Offsets are measured from the start of the body, count field included. Both values come from
    // 32 bits, so their 64-bit sum cannot wrap.
    if (offset + length > body.size()) return std::unexpected(fed_auth_error("data offset out of bounds"));
    std::string text;
    // Here the length is in bytes, not units, so an odd one cannot be UTF-16 and is refused.
    if (length % 2 != 0 || !append_utf16le_as_utf8(body.subspan(offset, length), text)) {
      return std::unexpected(fed_auth_error("data is not valid UTF-16"));
    }
    // Data under other ids must still be in bounds and valid, but is then dropped. If an id
    // repeats, its last entry wins.
    if (id == 1) info.sts_url = std::move(text);
    if (id == 2) info.spn = std::move(text);
  }
  return info;
}

// After the fixed 5 bytes come entries of an id, a length and a value, up to the end of the body.
// No entries at all is valid.
std::expected<TokenSessionState, TdsError> parse_session_state(std::span<const std::uint8_t> body) {
  if (body.size() < 5) {
    return std::unexpected(TdsError::protocol("SESSIONSTATE token too short to contain SeqNo and Status"));
  }
  TokenSessionState state;
  state.seq_no = static_cast<std::uint32_t>(detail::load_le(body.data(), 4));
  state.status = body[4];
  std::size_t at = 5;
  while (at < body.size()) {
    if (body.size() - at < 2) return std::unexpected(short_body_error());
    SessionStateEntry entry{body[at], {}};
    std::uint64_t length = body[at + 1];
    at += 2;
    // 255 is an escape, not a length: the real one follows in 4 bytes. Lengths up to 254 fit the
    // single byte, while 01 FF 00 01 00 00 announces 256 bytes for id 1.
    if (length == 0xFF) {
      if (body.size() - at < 4) return std::unexpected(short_body_error());
      length = detail::load_le(body.data() + at, 4);
      at += 4;
    }
    // Measured after the length field, so the error reports the bytes actually available for the
    // value.
    const std::size_t left = body.size() - at;
    if (length > left) {
      return std::unexpected(TdsError::protocol(
          fmt::format("SESSIONSTATE entry length {} exceeds the {} bytes remaining in the token", length, left)));
    }
    entry.value.assign(body.begin() + static_cast<std::ptrdiff_t>(at),
                       body.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    state.states.push_back(std::move(entry));
  }
  return state;
}

// Both use a 4-byte length and are capped; the name given here appears in the error for a length
// over the cap.
constexpr CountedBody kFedAuthInfoBody{4, "FEDAUTHINFO"};
constexpr CountedBody kSessionStateBody{4, "SESSIONSTATE"};

}  // namespace

DecodeStep<TokenLoginAck> decode_login_ack(std::span<const std::uint8_t> bytes) {
  return decode_counted_body<TokenLoginAck>(bytes, CountedBody{}, parse_login_ack);
}
boost::asio::awaitable<std::expected<TokenLoginAck, TdsError>> read_login_ack(PacketReader& reader) {
  return read_counted_body<TokenLoginAck>(reader, CountedBody{}, parse_login_ack);
}

// Keeps no state between calls: when bytes are missing, the next call starts again at the first
// entry. The bytes 02 00 00 00 00 FF give one feature without a nonce, with 6 bytes used.
DecodeStep<TokenFeatureExtAck> decode_feature_ext_ack(std::span<const std::uint8_t> bytes) {
  TokenFeatureExtAck ack;
  std::size_t at = 0;
  for (;;) {
    if (bytes.size() < at + 1) return NeedBytes{at + 1};
    const std::uint8_t id = bytes[at];
    // The terminator is a lone byte without a length, so it must be recognised before the 5-byte
    // entry header is requested.
    if (id == 0xFF) return {std::move(ack), at + 1};
    if (id != 0x02) return TdsError::protocol(fmt::format("unsupported feature {}", id));
    if (bytes.size() < at + 5) return NeedBytes{at + 5};
    const std::uint64_t length = detail::load_le(bytes.data() + at + 1, 4);
    FeatureAck feature;
    // Only lengths 0 and 32 are accepted, and any other is refused before its data is awaited, so
    // a huge announced length causes no buffering.
    if (length == 32) {
      if (bytes.size() < at + 5 + 32) return NeedBytes{at + 5 + 32};
      feature.fed_auth_nonce.emplace();
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + 5), 32, feature.fed_auth_nonce->begin());
    } else if (length != 0) {
      return TdsError::protocol(fmt::format("invalid Feature_Ext_Ack token: invalid data length {}", length));
    }
    // Skips the id, the 4-byte length and the data, so an entry with a nonce takes 37 bytes.
    at += 5 + static_cast<std::size_t>(length);
    ack.features.push_back(feature);
  }
}
boost::asio::awaitable<std::expected<TokenFeatureExtAck, TdsError>> read_feature_ext_ack(PacketReader& reader) {
  return read_decoded<TokenFeatureExtAck>(reader, decode_feature_ext_ack);
}

DecodeStep<TokenFedAuthInfo> decode_fed_auth_info(std::span<const std::uint8_t> bytes) {
  return decode_counted_body<TokenFedAuthInfo>(bytes, kFedAuthInfoBody, parse_fed_auth_info);
}
boost::asio::awaitable<std::expected<TokenFedAuthInfo, TdsError>> read_fed_auth_info(PacketReader& reader) {
  return read_counted_body<TokenFedAuthInfo>(reader, kFedAuthInfoBody, parse_fed_auth_info);
}

DecodeStep<TokenSessionState> decode_session_state(std::span<const std::uint8_t> bytes) {
  return decode_counted_body<TokenSessionState>(bytes, kSessionStateBody, parse_session_state);
}
boost::asio::awaitable<std::expected<TokenSessionState, TdsError>> read_session_state(PacketReader& reader) {
  return read_counted_body<TokenSessionState>(reader, kSessionStateBody, parse_session_state);
}

}  // namespace tesmark
