// Redis URLs and replies read as integers: each accepted form and each refusal, as tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/redis_client.hpp"
#include "platform/redis_reply.hpp"

namespace qvr::platform {
namespace {

TEST(RedisUrl, AcceptedForms) {
  const struct {
    std::string url;
    RedisEndpoint endpoint;
  } cases[] = {
      {"redis://127.0.0.1", {"127.0.0.1", 6379, 0, std::nullopt, std::nullopt}},
      {"redis://localhost:6380/", {"localhost", 6380, 0, std::nullopt, std::nullopt}},
      {"REDIS://cache.internal:1/15", {"cache.internal", 1, 15, std::nullopt, std::nullopt}},
      {"redis://:s%40cret%3a@h:65535/2147483647", {"h", 65535, 2147483647, std::nullopt, "s@cret:"}},
      {"redis://app:pw@h", {"h", 6379, 0, "app", "pw"}},
      {"redis://:@h", {"h", 6379, 0, std::nullopt, ""}},
      {"redis://a:b@c@h:7", {"h", 7, 0, "a", "b@c"}},
      {"redis://[::1]:7000/3", {"::1", 7000, 3, std::nullopt, std::nullopt}},
      {"redis://[::1]", {"::1", 6379, 0, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_redis_url(c.url);
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().to_string();
    EXPECT_EQ(*parsed, c.endpoint) << c.url;
  }
}

// The bounds are tried one step outside: ports 0 and 65536, and database 2147483648, one past the
// largest accepted. "+1" is refused as a port although it reads as a number, so a sign is not
// allowed. "%zz" has no hex digits and "%4" has only one, and both are refused rather than taken
// literally.
TEST(RedisUrl, RefusalsNameTheFaultAndNeverThePassword) {
  const struct {
    std::string url;
    std::string why;
  } cases[] = {
      {"rediss://h", "the scheme must be redis://"},
      {"http://h", "the scheme must be redis://"},
      {"redis:/h", "the scheme must be redis://"},
      {"redis://", "the host is missing"},
      {"redis://:pw@:6379", "the host is missing"},
      {"redis://h:", "the port is empty"},
      {"redis://h:0", "the port must be a number from 1 to 65535"},
      {"redis://h:65536", "the port must be a number from 1 to 65535"},
      {"redis://h:+1", "the port must be a number from 1 to 65535"},
      {"redis://h/x", "the path must be a database number"},
      {"redis://h/2147483648", "the path must be a database number"},
      {"redis://h/1/2", "the path must be a database number"},
      {"redis://h?db=1", "a query or fragment is not supported"},
      {"redis://h#x", "a query or fragment is not supported"},
      {"redis://[::1", "an IPv6 address lacks its closing ]"},
      {"redis://[::1]x", "junk after the IPv6 address"},
      {"redis://user@h", "a user name needs a password"},
      {"redis://:hidden%zz@h", "the password has a bad percent escape"},
      {"redis://:hidden%4@h", "the password has a bad percent escape"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_redis_url(c.url);
    ASSERT_FALSE(parsed) << c.url;
    // Kind and full message are compared, so each row also fixes which fault is named.
    EXPECT_EQ(parsed.error(), (RedisError{RedisError::Kind::Url, "invalid redis url: " + c.why})) << c.url;
    // Only the two rows with a bad percent escape have "hidden" in their password; there the error
    // must name the fault without quoting the text around it.
    EXPECT_EQ(parsed.error().to_string().find("hidden"), std::string::npos);
  }
}

// The defaults let a row give just what its type uses; the nested elements are left empty, for an
// array too.
RedisReply reply_of(RedisReply::Type type, std::string text = {}, std::int64_t integer = 0) {
  return RedisReply{type, std::move(text), integer, {}};
}

// A bulk string converts only when it is spelled exactly as the integer would be printed: "007",
// "-0", "+1", a leading space and the empty string are refused. 9223372036854775807 is the largest
// 64-bit value, and one more is refused, not wrapped or clamped. The type counts before the text,
// so a status "1" is no integer.
TEST(RedisReplyInteger, IntegersAndDecimalBulkStringsConvertAndNothingElse) {
  using T = RedisReply::Type;
  // An empty `value` marks a row that must be refused, and `error` is read only for those rows.
  const struct {
    RedisReply reply;
    std::optional<std::int64_t> value;
    std::string error;
  } cases[] = {
      {reply_of(T::Integer, "", 3), 3, ""},
      {reply_of(T::Integer, "", INT64_MIN), INT64_MIN, ""},
      {reply_of(T::Bulk, "-12"), -12, ""},
      {reply_of(T::Bulk, "9223372036854775807"), INT64_MAX, ""},
      {reply_of(T::Bulk, "0"), 0, ""},
      {reply_of(T::Bulk, "9223372036854775808"), std::nullopt, "redis answered a bulk string where an integer was expected"},
      {reply_of(T::Bulk, "007"), std::nullopt, "redis answered a bulk string where an integer was expected"},
      {reply_of(T::Bulk, "-0"), std::nullopt, "redis answered a bulk string where an integer was expected"},
      {reply_of(T::Bulk, "+1"), std::nullopt, "redis answered a bulk string where an integer was expected"},
      {reply_of(T::Bulk, " 1"), std::nullopt, "redis answered a bulk string where an integer was expected"},
      {reply_of(T::Bulk, ""), std::nullopt, "redis answered a bulk string where an integer was expected"},
      {reply_of(T::Status, "OK"), std::nullopt, "redis answered a status where an integer was expected (OK)"},
      {reply_of(T::Status, "1"), std::nullopt, "redis answered a status where an integer was expected (1)"},
      {reply_of(T::Error, "ERR wrong number of arguments"), std::nullopt,
       "redis answered with an error: ERR wrong number of arguments"},
      {reply_of(T::Nil), std::nullopt, "redis answered nil where an integer was expected"},
      {reply_of(T::Array), std::nullopt, "redis answered an array where an integer was expected"},
  };
  for (const auto& c : cases) {
    const auto got = reply_integer(c.reply);
    // Tests whether the row has a value, not what it is, so the row expecting 0 still takes the
    // success branch.
    if (c.value) {
      ASSERT_TRUE(got) << c.reply.text << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got) << c.reply.text;
      // A status or error reply has its text repeated in the message, as in "(OK)". A bulk string
      // is named by type alone, so stored data does not reach the message.
      EXPECT_EQ(got.error(), (RedisError{RedisError::Kind::Reply, c.error}));
    }
  }
}

}  // namespace
}  // namespace qvr::platform
