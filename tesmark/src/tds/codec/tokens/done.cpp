/*
 * Decodes the fixed-size completion token, 8 bytes long before TDS 7.2 and 12 from then on. The
 * caller must pass the negotiated version, because the wrong width would leave the stream 4 bytes
 * out of step.
 */
#include "tesmark/tds/codec/tokens/done.hpp"

#include "../little_endian.hpp"

namespace tesmark {

DecodeStep<DoneToken> decode_done(std::span<const std::uint8_t> bytes, std::uint32_t tds_version) {
  const std::size_t count_width = tds_version < kTdsVersion72 ? 4 : 8;
  const std::size_t total = 4 + count_width;
  if (bytes.size() < total) return NeedBytes{total};
  DoneToken done;
  // Bits outside the known set are dropped here, so callers never see them.
  done.status = static_cast<std::uint16_t>(detail::load_le(bytes.data(), 2) & done_status::kKnown);
  done.current_command = static_cast<std::uint16_t>(detail::load_le(bytes.data() + 2, 2));
  done.row_count = detail::load_le(bytes.data() + 4, count_width);
  return {done, total};
}

boost::asio::awaitable<std::expected<DoneToken, TdsError>> read_done(PacketReader& reader, std::uint32_t tds_version) {
  return read_decoded<DoneToken>(reader, [tds_version](std::span<const std::uint8_t> bytes) {
    return decode_done(bytes, tds_version);
  });
}

}  // namespace tesmark
