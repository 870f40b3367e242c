#pragma once
// The body shared by the three tokens that end a statement, a procedure and a statement inside a
// procedure. Its row count is 4 bytes wide before TDS 7.2 and 8 bytes from it on, so the reader
// must be told the version the login settled on.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>

#include "tesmark/error.hpp"
#include "tesmark/tds/codec/decode_step.hpp"
#include "tesmark/tds/codec/packet_reader.hpp"

namespace tesmark {

/// The first TDS version whose counts and line numbers are wide.
inline constexpr std::uint32_t kTdsVersion72 = 0x72090002;

namespace done_status {
inline constexpr std::uint16_t kMore = 0x0001;
inline constexpr std::uint16_t kError = 0x0002;
inline constexpr std::uint16_t kInexact = 0x0004;
inline constexpr std::uint16_t kCount = 0x0010;
inline constexpr std::uint16_t kAttention = 0x0020;
inline constexpr std::uint16_t kRpcInBatch = 0x0080;
inline constexpr std::uint16_t kSrvError = 0x0100;
/// Bits not listed are dropped: a newer server's flags must not fail an answer.
inline constexpr std::uint16_t kKnown = 0x01B7;
}  // namespace done_status

struct DoneToken {
  std::uint16_t status = 0;  ///< `done_status` bits, unknown ones dropped
  std::uint16_t current_command = 0;
  std::uint64_t row_count = 0;  ///< meaningful when `kCount` is set
  [[nodiscard]] bool has(std::uint16_t bit) const noexcept { return (status & bit) != 0; }
  friend bool operator==(const DoneToken&, const DoneToken&) = default;
};

/// One body (after the token byte). Never refuses a value.
[[nodiscard]] DecodeStep<DoneToken> decode_done(std::span<const std::uint8_t> bytes, std::uint32_t tds_version);

boost::asio::awaitable<std::expected<DoneToken, TdsError>> read_done(PacketReader& reader, std::uint32_t tds_version);

}  // namespace tesmark
