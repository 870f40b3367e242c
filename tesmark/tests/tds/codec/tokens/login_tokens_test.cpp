// Bodies of the login acknowledgement, feature acknowledgement, federated sign-in information and
// session state tokens.

#include "tesmark/tds/codec/tokens/login_tokens.hpp"

#include <gtest/gtest.h>

#include "tds/codec/tokens/token_body_cases.hpp"

namespace tesmark {
namespace {

using LoginBytes = std::vector<std::uint8_t>;

LoginBytes login_cat(std::initializer_list<LoginBytes> parts) { return test::token_bytes_cat(parts); }
LoginBytes login_le(std::uint64_t v, std::size_t width) { return test::token_bytes_le(v, width); }
// The body after its length field of `width` bytes.
LoginBytes login_counted(std::size_t width, const LoginBytes& body) { return test::token_counted(width, {body}); }
LoginBytes login_wide(std::string_view text) { return test::token_ascii_units(text); }
std::unexpected<TdsError> login_protocol(std::string text) { return std::unexpected(TdsError::protocol(std::move(text))); }
// Expected when a field overruns a body that did arrive whole; login_stream_end below is for bytes
// that never came.
std::unexpected<TdsError> login_short() {
  return std::unexpected(TdsError::io(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
}
std::unexpected<TdsError> login_stream_end() {
  return std::unexpected(TdsError::io(IoErrorKind::UnexpectedEof, "No more packets in the wire"));
}

TEST(LoginAckTokenBody, AcceptsTheSevenVersionsOnly) {
  const LoginBytes name = login_cat({{0x03}, login_wide("srv")});
  // The version is read high byte first but the program version low byte first: 10 00 10 27 in hex
  // becomes 0x27100010. A body of 4 bytes is refused as too short for the header; exactly 5 passes
  // that check and fails at the missing name count. Bytes past the program version are skipped, as
  // the two 9s show.
  std::vector<test::TokenBodyCase<TokenLoginAck>> cases = {
      {"version 7.4", login_counted(2, login_cat({{0x01, 0x74, 0x00, 0x00, 0x04}, name, {16, 0, 0x10, 0x27}})),
       TokenLoginAck{1, 0x74000004, "srv", 0x27100010}},
      {"an empty name and bytes after the version",
       login_counted(2, login_cat({{0x00, 0x72, 0x09, 0x00, 0x02, 0x00}, {1, 2, 3, 4, 9, 9}})),
       TokenLoginAck{0, 0x72090002, "", 0x04030201}},
      {"length 4", login_counted(2, {0x01, 0x74, 0x00, 0x00}),
       login_protocol("Login ACK: token length shorter than fixed header")},
      {"version 8.0", login_counted(2, login_cat({{0x01, 0x08, 0x00, 0x00, 0x00}, name, {16, 0, 0, 0}})),
       login_protocol("Login ACK: Invalid TDS version")},
      {"length 5 has no name", login_counted(2, {0x01, 0x74, 0x00, 0x00, 0x04}), login_short()},
      {"no room for the program version", login_counted(2, login_cat({{0x01, 0x74, 0x00, 0x00, 0x04}, name, {16, 0, 0}})),
       login_short()},
      {"a name with a lone surrogate", login_counted(2, {0x01, 0x74, 0x00, 0x00, 0x04, 0x01, 0x00, 0xDC, 16, 0, 0, 0}),
       login_protocol("Login ACK: ProgName is not valid UTF-16")},
      {"the stream ends inside", {0x20, 0x00, 0x01}, login_stream_end()},
  };
  // With 0x74000004 and 0x72090002 above, these five make up the seven accepted versions. Each
  // goes out high byte first, with an empty name and program version 1.
  for (const std::uint32_t v : {0x70000000U, 0x71000000U, 0x71000001U, 0x730A0003U, 0x730B0003U}) {
    cases.push_back({fmt::format("version {:x}", v),
                     login_counted(2, login_cat({{0x01}, {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                                          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)},
                                                 {0x00, 1, 0, 0, 0}})),
                     TokenLoginAck{1, v, "", 1}});
  }
  test::check_token_bodies<TokenLoginAck>(cases, decode_login_ack, read_login_ack);
}

TEST(LoginAckTokenBody, AShortHeaderIsTakenBeforeTheError) {
  LoginBytes payload = login_counted(2, {0x01, 0x74, 0x00, 0x00});
  // The byte after the refused body. If the reader gave up at the length without taking the 4
  // bytes, the next read would return 0x01 instead.
  payload.push_back(0xFD);
  test::PacketFeed feed;
  const auto next = feed.run(payload, 1, [](PacketReader& reader) -> boost::asio::awaitable<std::expected<std::uint64_t, TdsError>> {
    auto ack = co_await read_login_ack(reader);
    // EXPECT is needed here because a fatal ASSERT expands to a plain return, which a coroutine
    // may not contain.
    EXPECT_FALSE(ack.has_value());
    co_return co_await read_uint_le(reader, 1);
  }(feed.reader()));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, 0xFD);
}

TEST(FeatureExtAckTokenBody, FederatedSignInOnly) {
  std::array<std::uint8_t, 32> nonce{};
  // The largest value is 31 * 7 = 217, so no byte wraps and all 32 differ, which makes a shifted
  // or reordered nonce show up.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i * 7);
  // The token has no total length: entries of an id, a 4-byte length and data run until 0xFF, so
  // without it the reader meets the stream's end. Length 16 and feature 0x0A must be refused at
  // once, because nothing follows them in these cases and a further read would give a different
  // error.
  const std::vector<test::TokenBodyCase<TokenFeatureExtAck>> cases = {
      {"the terminator alone", {0xFF}, TokenFeatureExtAck{}},
      {"no nonce", {0x02, 0, 0, 0, 0, 0xFF}, TokenFeatureExtAck{{FeatureAck{}}}},
      {"a nonce", login_cat({{0x02, 32, 0, 0, 0}, LoginBytes(nonce.begin(), nonce.end()), {0xFF}}),
       TokenFeatureExtAck{{FeatureAck{nonce}}}},
      {"length 16", {0x02, 16, 0, 0, 0}, login_protocol("invalid Feature_Ext_Ack token: invalid data length 16")},
      {"utf-8 support", {0x02, 0, 0, 0, 0, 0x0A}, login_protocol("unsupported feature 10")},
      {"the stream ends before the terminator", {0x02, 0, 0, 0, 0}, login_stream_end()},
  };
  test::check_token_bodies<TokenFeatureExtAck>(cases, decode_feature_ext_ack, read_feature_ext_ack);
}

// An option entry: id, data length, data offset from the body's start.
LoginBytes fed_option(std::uint8_t id, std::uint32_t length, std::uint32_t offset) {
  // Each entry takes 9 bytes, so the data after n entries starts 4 + 9n bytes into the body.
  return login_cat({{id}, login_le(length, 4), login_le(offset, 4)});
}

TEST(FedAuthInfoTokenBody, OptionsPointIntoTheBody) {
  const LoginBytes url = login_wide("https://sts");
  const LoginBytes spn = login_wide("spn1");
  // With three options the data starts at 31: the 8 bytes of "spn1" end at 39, where the 22 bytes
  // of the other text begin. With two it starts at 22, so offset 24 and length 2 pick the "p".
  // With one, 14 + 8 is 22 in a body of 21. Offset 0xFFFFFFFF plus 2 would wrap to 1 in 32 bits
  // and look in range. Unknown options are dropped, yet their text must still be valid.
  const std::vector<test::TokenBodyCase<TokenFedAuthInfo>> cases = {
      {"no options", login_counted(4, {0, 0, 0, 0}), TokenFedAuthInfo{}},
      {"both texts and an unknown one",
       login_counted(4, login_cat({login_le(3, 4), fed_option(2, 8, 31), fed_option(9, 0, 0),
                                   fed_option(1, 22, 39), spn, url})),
       TokenFedAuthInfo{"https://sts", "spn1"}},
      {"a later option replaces", login_counted(4, login_cat({login_le(2, 4), fed_option(2, 8, 22), fed_option(2, 2, 24), spn})),
       TokenFedAuthInfo{{}, "p"}},
      {"fewer than 4 bytes", login_counted(4, {0, 0}), login_protocol("FEDAUTHINFO token truncated while reading a DWORD")},
      {"no room for the option id", login_counted(4, {1, 0, 0, 0}),
       login_protocol("FEDAUTHINFO token truncated while reading an option id")},
      {"the offset cut", login_counted(4, login_cat({login_le(1, 4), {2, 0, 0, 0, 0, 0}})),
       login_protocol("FEDAUTHINFO token truncated while reading a DWORD")},
      {"data one past the end", login_counted(4, login_cat({login_le(1, 4), fed_option(2, 8, 14), spn})),
       login_protocol("FEDAUTHINFO token data offset out of bounds")},
      {"an offset that would wrap 32 bits", login_counted(4, login_cat({login_le(1, 4), fed_option(2, 2, 0xFFFFFFFF)})),
       login_protocol("FEDAUTHINFO token data offset out of bounds")},
      {"an odd length", login_counted(4, login_cat({login_le(1, 4), fed_option(1, 3, 13), spn})),
       login_protocol("FEDAUTHINFO token data is not valid UTF-16")},
      {"a lone surrogate in an unknown option",
       login_counted(4, login_cat({login_le(1, 4), fed_option(7, 2, 13), {0x00, 0xD8}})),
       login_protocol("FEDAUTHINFO token data is not valid UTF-16")},
      {"a length past 16 MiB", login_le(16777217, 4),
       login_protocol("FEDAUTHINFO token length 16777217 exceeds the maximum")},
  };
  test::check_token_bodies<TokenFedAuthInfo>(cases, decode_fed_auth_info, read_fed_auth_info);
}

TEST(FedAuthInfoTokenBody, SixteenMebibytesAreRead) {
  // All zeros means an option count of 0, and the rest of the body is ignored. This length is the
  // limit itself, one below the 16777217 refused above.
  LoginBytes body(16777216, 0);
  const auto step = decode_fed_auth_info(login_counted(4, body));
  ASSERT_TRUE(step.done());
  EXPECT_EQ(step.value(), TokenFedAuthInfo{});
}

TEST(SessionStateTokenBody, EntriesToTheBodysEnd) {
  LoginBytes long_value(300);
  for (std::size_t i = 0; i < long_value.size(); ++i) long_value[i] = static_cast<std::uint8_t>(i);
  // The body opens with a 4-byte number and a status byte, then come entries of id, length and
  // data. Length byte 0xFF announces a 4-byte length instead, here 300 and also 0, which gives an
  // empty value. Data overrunning the body is a protocol error, while an entry cut within its
  // header or long length is a short read.
  const std::vector<test::TokenBodyCase<TokenSessionState>> cases = {
      {"no entries", login_counted(4, {7, 0, 0, 0, 1}), TokenSessionState{7, 1, {}}},
      {"short and long entries",
       login_counted(4, login_cat({{9, 0, 0, 0, 0}, {3, 2, 0xAA, 0xBB}, {4, 0xFF}, login_le(300, 4), long_value,
                                   {5, 0xFF, 0, 0, 0, 0}})),
       TokenSessionState{9, 0, {{3, {0xAA, 0xBB}}, {4, long_value}, {5, {}}}}},
      {"4 bytes", login_counted(4, {7, 0, 0, 0}),
       login_protocol("SESSIONSTATE token too short to contain SeqNo and Status")},
      {"an entry of 10 bytes with 4 left", login_counted(4, {7, 0, 0, 0, 1, 3, 10, 1, 2, 3, 4}),
       login_protocol("SESSIONSTATE entry length 10 exceeds the 4 bytes remaining in the token")},
      {"an entry header cut", login_counted(4, {7, 0, 0, 0, 1, 3}), login_short()},
      {"a long length cut", login_counted(4, {7, 0, 0, 0, 1, 3, 0xFF, 1, 0}), login_short()},
      {"a length past 16 MiB", login_le(0xFFFFFFFF, 4),
       login_protocol("SESSIONSTATE token length 4294967295 exceeds the maximum")},
  };
  test::check_token_bodies<TokenSessionState>(cases, decode_session_state, read_session_state);
  // The two statuses differ only in bit 0x01, which makes the first recoverable. The extra
  // parentheses keep the commas inside the braces from splitting the macro's argument.
  EXPECT_TRUE((TokenSessionState{0, 0x03, {}}.recoverable()));
  EXPECT_FALSE((TokenSessionState{0, 0x02, {}}.recoverable()));
}

}  // namespace
}  // namespace tesmark
