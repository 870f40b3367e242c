#pragma once
// Token bodies are checked the same way: decoded over buffered bytes at every cut, then read from
// the packet reader whole and one byte per packet, where a good body must stop at its last byte
// (the byte after it is still there to read) and a bad one must give the same error.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tds/codec/decode_cuts.hpp"
#include "tds/stream/packet_feed.hpp"

namespace tesmark::test {

inline constexpr std::uint8_t kTokenBodyMarker = 0x5A;

using TokenBytes = std::vector<std::uint8_t>;

inline TokenBytes token_bytes_cat(std::initializer_list<TokenBytes> parts) {
  TokenBytes out;
  for (const TokenBytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
/// The low `width` bytes of `v`, lowest first.
inline TokenBytes token_bytes_le(std::uint64_t v, std::size_t width) {
  TokenBytes out;
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}
/// The parts behind their total length, `width` bytes wide.
inline TokenBytes token_counted(std::size_t width, std::initializer_list<TokenBytes> parts) {
  TokenBytes body = token_bytes_cat(parts);
  return token_bytes_cat({token_bytes_le(body.size(), width), body});
}
/// The UTF-16LE units of ASCII `text`, without a count.
inline TokenBytes token_ascii_units(std::string_view text) {
  TokenBytes out;
  for (const char c : text) out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
  return out;
}

template <class T>
struct TokenBodyCase {
  std::string what;
  std::vector<std::uint8_t> bytes;
  std::expected<T, TdsError> want;
};

template <class T, class Read>
boost::asio::awaitable<std::expected<std::pair<T, std::uint8_t>, TdsError>> token_body_then_marker(PacketReader& reader,
                                                                                                  Read read) {
  auto body = co_await read(reader);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto next = co_await read_uint_le(reader, 1);
  if (!next) co_return std::unexpected(std::move(next.error()));
  co_return std::pair{std::move(*body), static_cast<std::uint8_t>(*next)};
}

/// `decode` maps a span to a `DecodeStep<T>`; `read` maps a `PacketReader&` to the awaitable read.
template <class T, class Decode, class Read>
void check_token_bodies(std::span<const TokenBodyCase<T>> cases, Decode decode, Read read) {
  for (const TokenBodyCase<T>& c : cases) {
    SCOPED_TRACE(c.what);
    // Bytes that end inside the body have no whole answer to hold the cuts to: the decoder asks
    // for more and the stream's end is the reader's to report.
    const bool cut_short = !c.want && c.want.error().kind() == TdsError::Kind::Io &&
                           c.want.error().io_kind() == IoErrorKind::UnexpectedEof &&
                           c.want.error().text() == "No more packets in the wire";
    const auto step = cut_short ? decode(std::span<const std::uint8_t>(c.bytes)) : decode_checking_cuts(c.bytes, decode);
    if (c.want) {
      ASSERT_TRUE(step.done()) << (step.error() ? step.error()->display() : "needs more");
      EXPECT_EQ(step.value(), *c.want);
      EXPECT_EQ(step.consumed(), c.bytes.size());
    } else if (cut_short) {
      EXPECT_NE(step.need(), nullptr);
    } else {
      ASSERT_NE(step.error(), nullptr) << "not refused";
      EXPECT_EQ(*step.error(), c.want.error()) << step.error()->display();
    }
    std::vector<std::uint8_t> payload = c.bytes;
    if (c.want) payload.push_back(kTokenBodyMarker);
    for (const std::size_t slice : {payload.size(), std::size_t{1}}) {
      SCOPED_TRACE(testing::Message() << "slices of " << slice);
      PacketFeed feed;
      const auto got = feed.run(payload, slice, token_body_then_marker<T>(feed.reader(), read));
      if (c.want) {
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(got->first, *c.want);
        EXPECT_EQ(got->second, kTokenBodyMarker);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.want.error()) << got.error().display();
      }
    }
  }
}

}  // namespace tesmark::test
