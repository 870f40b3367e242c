#pragma once
// Bodies of the tokens of the login exchange and of session recovery: the login acknowledgement,
// the acknowledged feature extensions, where to get a federated sign-in token, and the session
// state a reconnection would restore. They change nothing on the connection by themselves.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tesmark/error.hpp"
#include "tesmark/tds/codec/decode_step.hpp"
#include "tesmark/tds/codec/packet_reader.hpp"

namespace tesmark {

struct TokenLoginAck {
  std::uint8_t interface = 0;
  std::uint32_t tds_version = 0;  ///< big-endian on the wire, one of TDS 7.0 to 7.4
  std::string prog_name;
  std::uint32_t version = 0;  ///< the four program-version bytes, little-endian: the major is the low byte
  friend bool operator==(const TokenLoginAck&, const TokenLoginAck&) = default;
};

/// The only feature acknowledged: federated sign-in, with its nonce when the server sent one.
struct FeatureAck {
  std::optional<std::array<std::uint8_t, 32>> fed_auth_nonce;
  friend bool operator==(const FeatureAck&, const FeatureAck&) = default;
};
struct TokenFeatureExtAck {
  std::vector<FeatureAck> features;
  friend bool operator==(const TokenFeatureExtAck&, const TokenFeatureExtAck&) = default;
};

struct TokenFedAuthInfo {
  std::optional<std::string> sts_url;
  std::optional<std::string> spn;
  friend bool operator==(const TokenFedAuthInfo&, const TokenFedAuthInfo&) = default;
};

struct SessionStateEntry {
  std::uint8_t state_id = 0;
  std::vector<std::uint8_t> value;
  friend bool operator==(const SessionStateEntry&, const SessionStateEntry&) = default;
};
struct TokenSessionState {
  std::uint32_t seq_no = 0;
  std::uint8_t status = 0;  ///< bit 0: recoverable
  std::vector<SessionStateEntry> states;
  [[nodiscard]] bool recoverable() const noexcept { return (status & 0x01) != 0; }
  friend bool operator==(const TokenSessionState&, const TokenSessionState&) = default;
};

/// u16 length, interface, version, program name, program version. A length below 5 is "Login
/// ACK: token length shorter than fixed header", a version outside 7.0..7.4 "Login ACK: Invalid
/// TDS version", a bad name "Login ACK: ProgName is not valid UTF-16"; a short name or version is
/// `Io` `UnexpectedEof` "failed to fill whole buffer". The reader takes the body whatever its parse.
[[nodiscard]] DecodeStep<TokenLoginAck> decode_login_ack(std::span<const std::uint8_t> bytes);
boost::asio::awaitable<std::expected<TokenLoginAck, TdsError>> read_login_ack(PacketReader& reader);

/// Acknowledgements up to the byte 0xFF. Id 2 with a data length of 0 or 32 (the nonce); another
/// length is "invalid Feature_Ext_Ack token: invalid data length {n}", another id "unsupported
/// feature {id}".
[[nodiscard]] DecodeStep<TokenFeatureExtAck> decode_feature_ext_ack(std::span<const std::uint8_t> bytes);
boost::asio::awaitable<std::expected<TokenFeatureExtAck, TdsError>> read_feature_ext_ack(PacketReader& reader);

/// u32 length (at most 16 MiB, checked before anything is waited for), option count and options
/// whose data lies by offset within the body.
[[nodiscard]] DecodeStep<TokenFedAuthInfo> decode_fed_auth_info(std::span<const std::uint8_t> bytes);
boost::asio::awaitable<std::expected<TokenFedAuthInfo, TdsError>> read_fed_auth_info(PacketReader& reader);

/// u32 length (at most 16 MiB), sequence number, status and entries to the body's end.
[[nodiscard]] DecodeStep<TokenSessionState> decode_session_state(std::span<const std::uint8_t> bytes);
boost::asio::awaitable<std::expected<TokenSessionState, TdsError>> read_session_state(PacketReader& reader);

}  // namespace tesmark
