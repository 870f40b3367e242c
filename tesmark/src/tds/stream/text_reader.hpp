#pragma once
// Texts with a count of UTF-16 code units ahead of them, read from a response as it arrives:
// B_VARCHAR (a one-byte count) and US_VARCHAR (two bytes, little-endian). A read waits for more
// packets where it must, resuming at the same byte, even inside the count or a unit, and
// abandoning it leaves the bytes taken so far taken (the message layer's guards say whether the
// connection can go on). The in-memory reader for token data held whole is short_text.hpp's.

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tesmark/error.hpp"
#include "tds/codec/utf16.hpp"
#include "tesmark/tds/stream/message_transport.hpp"

namespace tesmark {

/// `units` code units from the transport as UTF-8. Fails with the transport's failure (the end of
/// the stream is `UnexpectedEof`), or `InvalidData` "Invalid UTF-16 data." for a lone or reversed
/// surrogate. The bytes are taken in slices, so memory follows what has arrived, not the count.
template <typename Stream>
boost::asio::awaitable<std::expected<std::string, IoFailure>> read_utf16_units(MessageTransport<Stream>& transport,
                                                                               std::size_t units) {
  constexpr std::size_t kSlice = 8192;
  std::vector<std::uint8_t> bytes;
  std::size_t at = 0;
  while (at < 2 * units) {
    const std::size_t n = std::min(kSlice, 2 * units - at);
    bytes.resize(at + n);
    auto filled = co_await transport.fill_packet_buffer(std::span<std::uint8_t>(bytes.data() + at, n));
    if (!filled) co_return std::unexpected(std::move(filled.error()));
    at += n;
  }
  std::string text;
  if (!append_utf16le_as_utf8(bytes, text)) {
    co_return std::unexpected(IoFailure{IoErrorKind::InvalidData, std::string(kInvalidUtf16Data)});
  }
  co_return text;
}

/// A count of `CountBytes` bytes, little-endian, then that many units.
template <std::size_t CountBytes, typename Stream>
boost::asio::awaitable<std::expected<std::string, IoFailure>> read_counted_utf16(MessageTransport<Stream>& transport) {
  std::array<std::uint8_t, CountBytes> count{};
  auto filled = co_await transport.fill_packet_buffer(count);
  if (!filled) co_return std::unexpected(std::move(filled.error()));
  std::size_t units = 0;
  for (std::size_t i = CountBytes; i-- > 0;) units = (units << 8) | count[i];
  auto text = co_await read_utf16_units(transport, units);
  co_return text;
}

/// A B_VARCHAR: a one-byte count, then the units.
template <typename Stream>
boost::asio::awaitable<std::expected<std::string, IoFailure>> read_b_varchar(MessageTransport<Stream>& transport) {
  return read_counted_utf16<1>(transport);
}

/// A US_VARCHAR: a two-byte little-endian count, then the units.
template <typename Stream>
boost::asio::awaitable<std::expected<std::string, IoFailure>> read_us_varchar(MessageTransport<Stream>& transport) {
  return read_counted_utf16<2>(transport);
}

}  // namespace tesmark
