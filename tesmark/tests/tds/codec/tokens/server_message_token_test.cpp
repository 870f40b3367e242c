// Bodies of the tokens that carry one server message.

#include "tds/codec/tokens/server_message.hpp"

#include <gtest/gtest.h>

#include "tesmark/tds/codec/tokens/done.hpp"
#include "tds/codec/tokens/token_body_cases.hpp"

namespace tesmark {
namespace {

using MessageBytes = std::vector<std::uint8_t>;
using MessageCase = test::TokenBodyCase<TokenError>;

void message_append_wide(MessageBytes& out, std::u16string_view text, std::size_t count_width) {
  // The count is in UTF-16 units, low byte first, and takes one byte or two as the field requires;
  // with one byte, a text over 255 units would not fit.
  out.push_back(static_cast<std::uint8_t>(text.size()));
  if (count_width == 2) out.push_back(static_cast<std::uint8_t>(text.size() >> 8));
  for (const char16_t unit : text) {
    out.push_back(static_cast<std::uint8_t>(unit));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
}

// The fields of 'Invalid object.' from server 'db1', procedure 'p', line 7 (code 208, state 1,
// class 16), the line `line_width` bytes wide, then `extra` bytes.
MessageBytes message_fields(std::size_t line_width, std::size_t extra = 0, std::u16string_view server = u"db1") {
  MessageBytes body{0xD0, 0x00, 0x00, 0x00, 0x01, 0x10};
  message_append_wide(body, u"Invalid object.", 2);
  message_append_wide(body, server, 1);
  message_append_wide(body, u"p", 1);
  body.push_back(7);
  // The low byte 7 is already written, so line_width must be at least 1; 0 would wrap the unsigned
  // subtraction into a huge count.
  body.insert(body.end(), line_width - 1, 0);
  body.insert(body.end(), extra, 0xEE);
  return body;
}

MessageBytes message_counted(const MessageBytes& body) { return test::token_counted(2, {body}); }

const TokenError kInvalidObject{208, 1, 16, "Invalid object.", "db1", "p", 7};

TdsError message_short() { return TdsError::io(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

void check_messages(const std::vector<MessageCase>& cases, std::uint32_t version) {
  test::check_token_bodies<TokenError>(
      cases, [version](std::span<const std::uint8_t> b) { return decode_token_error(b, version); },
      [version](PacketReader& r) { return read_token_error(r, version); });
}

TEST(ServerMessageTokenBody, LineNumberWidthFollowsTheVersion) {
  // Under 7.1 the line is 2 bytes and the rest of the body is skipped, so a 4-byte line still
  // reads as 7 and its two upper zero bytes are passed over.
  check_messages({{"2-byte line under 7.1", message_counted(message_fields(2)), kInvalidObject},
                  {"3 bytes after the line are skipped", message_counted(message_fields(2, 3)), kInvalidObject},
                  {"a 4-byte line is 2 extra bytes to 7.1", message_counted(message_fields(4)), kInvalidObject}},
                 0x71000001);
  for (const std::uint32_t version : {kTdsVersion72, 0x74000004U}) {
    // The body arrives whole here, so a line that is 2 bytes too narrow is reported as a short
    // body, not as the stream's end.
    check_messages({{"4-byte line", message_counted(message_fields(4)), kInvalidObject},
                    {"3 bytes after the line are skipped", message_counted(message_fields(4, 3)), kInvalidObject},
                    {"a 2-byte line is short", message_counted(message_fields(2)), std::unexpected(message_short())}},
                   version);
  }
}

TEST(ServerMessageTokenBody, RefusesShortFieldsAndBadTextAfterTakingTheBody) {
  MessageBytes long_message{0x01, 0x00, 0x00, 0x00, 0x02, 0x03, 10, 0};  // 10 units announced, 19 bytes follow
  long_message.insert(long_message.end(), 19, 0x41);
  MessageBytes lone_surrogate = message_fields(4, 0, u"ab");
  // The index adds 6 fixed bytes, the 2-byte message count, 30 bytes for 15 units of message, the
  // server's count byte, and 1 to reach the high half of its first unit. The unit after it is 'b',
  // not a low surrogate, so the high surrogate stays unpaired.
  lone_surrogate[6 + 2 + 30 + 1 + 1] = 0xD8;  // the server name's first unit becomes 0xD861
  // Five bytes fall short of the 6 that come before the message. The last case announces 32 bytes
  // and brings 2, so there it is the stream that ends, not the body.
  check_messages(
      {
          {"a body of 5 bytes", message_counted({1, 2, 3, 4, 5}), std::unexpected(message_short())},
          {"the message runs past the body", message_counted(long_message), std::unexpected(message_short())},
          {"an unpaired high surrogate in the server name", message_counted(lone_surrogate),
           std::unexpected(TdsError::protocol("ERROR/INFO token string is not valid UTF-16"))},
          {"the stream ends inside the body", {0x20, 0x00, 0xD0, 0x00},
           std::unexpected(TdsError::io(IoErrorKind::UnexpectedEof, "No more packets in the wire"))},
      },
      0x74000004);
}

// A refused body is still taken whole, so the token after it is where it should be.
TEST(ServerMessageTokenBody, RefusedBodyLeavesTheStreamAtTheNextToken) {
  MessageBytes payload = message_counted({1, 2, 3, 4, 5});
  // This byte can be the next one read only if all 5 bytes before it were taken, even though
  // decoding them fails.
  payload.push_back(0xFD);
  test::PacketFeed feed;
  const auto next = feed.run(payload, 1, [](PacketReader& reader) -> boost::asio::awaitable<std::expected<std::uint64_t, TdsError>> {
    auto message = co_await read_token_error(reader, 0x74000004);
    EXPECT_EQ(message.error(), message_short());
    co_return co_await read_uint_le(reader, 1);
  }(feed.reader()));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, 0xFD);
}

}  // namespace
}  // namespace tesmark
