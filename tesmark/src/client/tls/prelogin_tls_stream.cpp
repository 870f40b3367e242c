/*
 * Judges the packet headers that arrive while TLS handshake bytes travel inside PRELOGIN packets,
 * and supplies the error code and trace events for that framing. The stream's read step calls the
 * check once all eight header bytes are in, keeps a returned failure for later and completes with
 * the shared code, which has no room for the details.
 */
#include "client/tls/prelogin_tls_stream.hpp"

#include "tabrix-core/trace.hpp"

namespace tesmark {
namespace {

namespace trace = tabrix::core::trace;

constexpr std::string_view kBytesField[] = {"bytes"};
constexpr trace::EventDef kReading{trace::Level::Trace, "tesmark::client::tls", "Reading packet of bytes", kBytesField,
                                   __FILE__, __LINE__};
constexpr trace::EventDef kWriting{trace::Level::Trace, "tesmark::client::tls", "Writing a packet of bytes",
                                   kBytesField, __FILE__, __LINE__};

class FramingCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tesmark.prelogin_tls"; }
  std::string message(int) const override { return "the pre-login framing of the TLS handshake failed"; }
};

}  // namespace

const boost::system::error_code& prelogin_framing_failed() noexcept {
  // An error code only points to its category, so both are static, the category first.
  static const FramingCategory category;
  static const boost::system::error_code code(1, category);
  return code;
}

std::expected<std::size_t, IoFailure> check_prelogin_header(std::span<const std::uint8_t, 8> header) {
  auto decoded = PacketHeader::decode(header);
  if (!decoded) return std::unexpected(IoFailure{IoErrorKind::Other, decoded.error().display()});
  if (decoded->ty != PacketType::PreLogin) {
    return std::unexpected(IoFailure{IoErrorKind::InvalidData, "expected a pre-login packet during the TLS handshake"});
  }
  // The length is big-endian and counts the header: bytes 0x01 0x08 give 264, so 256 of payload.
  const std::size_t length = (std::size_t{header[2]} << 8) | header[3];
  // Without this check the unsigned subtraction below would wrap to a huge payload; exactly 8
  // passes and yields 0.
  if (length < kPacketHeaderLength) {
    return std::unexpected(IoFailure{IoErrorKind::InvalidData, "pre-login packet length shorter than its header"});
  }
  return length - kPacketHeaderLength;
}

void note_prelogin_read(std::size_t payload) { trace::emit_if_enabled(kReading, static_cast<std::uint64_t>(payload)); }
void note_prelogin_write(std::size_t length) { trace::emit_if_enabled(kWriting, static_cast<std::uint64_t>(length)); }

}  // namespace tesmark
