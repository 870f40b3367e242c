// Any bytes as what a SQL Server sends while the TLS handshake travels in PRELOGIN packets, handed
// out in pieces of a size the input chooses. Read directly, the framing gives exactly the payloads
// of the packets whose headers it accepts, in order, across any cut of the headers and any size of
// the reader's buffer, and stops at the first header it refuses. Under a TLS client, the handshake
// ends one way or another with every write framed as one PRELOGIN packet.
//
// The first byte: bit 0x80 picks the TLS client; the low six bits the piece size less one. The
// second byte: the reader's buffer size less one (direct reads only).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "tabrix-testing/scripted_stream.hpp"
#include "client/tls/prelogin_tls_stream.hpp"

namespace {

namespace asio = boost::asio;
using tabrix::fuzz::check;
using Bytes = std::vector<std::uint8_t>;

using tabrix::core::test::ScriptedStream;
using Framing = tesmark::BasicPreloginTlsStream<ScriptedStream>;

/// `wire` cut into pieces of `piece` bytes (the last one shorter).
std::deque<Bytes> pieces_of(std::span<const std::uint8_t> wire, std::size_t piece) {
  std::deque<Bytes> pieces;
  for (std::size_t at = 0; at < wire.size(); at += piece) {
    const auto cut = wire.subspan(at, std::min(piece, wire.size() - at));
    pieces.emplace_back(cut.begin(), cut.end());
  }
  return pieces;
}

/// What the framing must hand over for `wire`: the payloads of the packets whose headers it
/// accepts, up to the first refused header or the end of the bytes; whether it stops refusing.
struct Expected {
  Bytes payloads;
  bool refused = false;
};

Expected expected_payloads(std::span<const std::uint8_t> wire) {
  Expected out;
  while (wire.size() >= tesmark::kPacketHeaderLength) {
    const auto header = wire.first<tesmark::kPacketHeaderLength>();
    const auto accepted = tesmark::check_prelogin_header(header);
    if (!accepted) {
      out.refused = true;
      return out;
    }
    const std::size_t length = (std::size_t{header[2]} << 8) | header[3];
    check(header[0] == 0x12 && length >= tesmark::kPacketHeaderLength && *accepted == length - 8);
    wire = wire.subspan(tesmark::kPacketHeaderLength);
    const std::size_t take = std::min(*accepted, wire.size());
    out.payloads.insert(out.payloads.end(), wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(take));
    wire = wire.subspan(take);
  }
  return out;
}

void read_directly(std::span<const std::uint8_t> wire, std::size_t piece, std::size_t room) {
  asio::io_context io;
  const ScriptedStream inner(io.get_executor(), pieces_of(wire, piece));
  Framing stream(inner, true);
  Bytes got;
  Bytes buffer(room);
  boost::system::error_code last;
  // Every read hands over at least one byte, or passes an empty packet, or ends: a header is
  // eight bytes, so the reads are bounded by the bytes.
  for (std::size_t reads = 0; reads <= wire.size() + 1; ++reads) {
    bool done = false;
    std::size_t n = 0;
    stream.async_read_some(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t count) {
      last = ec;
      n = count;
      done = true;
    });
    io.restart();
    io.run();
    check(done && n <= room);
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    if (last) break;
  }
  check(last.failed());
  const Expected expected = expected_payloads(wire);
  check(got == expected.payloads);
  check(expected.refused == (last == tesmark::prelogin_framing_failed()));
  check(expected.refused == stream.take_failure().has_value());
  check(inner.writes().empty());
}

asio::ssl::context& client_context() {
  static asio::ssl::context* const context = [] {
    auto* made = new asio::ssl::context(asio::ssl::context::tls_client);
    made->set_verify_mode(asio::ssl::verify_none);
    return made;
  }();
  return *context;
}

void handshake(std::span<const std::uint8_t> wire, std::size_t piece) {
  asio::io_context io;
  const ScriptedStream inner(io.get_executor(), pieces_of(wire, piece));
  Framing framing(inner, true);
  asio::ssl::stream<Framing&> tls(framing, client_context());
  bool done = false;
  boost::system::error_code result;
  tls.async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code ec) {
    result = ec;
    done = true;
  });
  io.run();
  check(done);
  for (const Bytes& packet : inner.writes()) {
    check(packet.size() > tesmark::kPacketHeaderLength && packet[0] == 0x12);
    check(((std::size_t{packet[2]} << 8) | packet[3]) == packet.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = (data[0] & 0x3F) + 1u;
  const std::span<const std::uint8_t> wire(data + 2, size - 2);
  if ((data[0] & 0x80) != 0) {
    handshake(wire, piece);
  } else {
    read_directly(wire, piece, data[1] + 1u);
  }
  return 0;
}
