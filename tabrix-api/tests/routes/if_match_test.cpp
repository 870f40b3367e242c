/*
 * Checks how the expected version is read from a request's If-Match header. Each header text is
 * added ahead of a second If-Match of 8, so an answer of 8 shows that no first header was there.
 */
#include "routes/if_match.hpp"

#include <gtest/gtest.h>

namespace tabrix::api {
namespace {

TEST(IfMatch, ExpectedVersionFromTheFirstHeader) {
  // Blanks, then quotes, are stripped from the ends only, so W/"7" loses just its last quote.
  const std::pair<std::optional<std::string_view>, std::optional<std::string_view>> cases[] = {
      {"\"7\"", "7"},
      {"7", "7"},
      {"  7\t", "7"},
      {" \"7\" ", "7"},
      {"\"\"7\"\"", "7"},
      {"W/\"7\"", "W/\"7"},
      {"\"a b\"", "a b"},
      {"*", std::nullopt},
      {"\"*\"", std::nullopt},
      {"", std::nullopt},
      {"\"\"", std::nullopt},
      {"  ", std::nullopt},
      {"7\x01", std::nullopt},
      {"7\x7f", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [header, value] : cases) {
    http::Fields fields;
    if (header) fields.add("If-Match", std::string(*header));
    fields.add("if-match", "8");
    const auto got = if_match_value(fields);
    if (!header) {
      EXPECT_EQ(got, "8");
      continue;
    }
    // An unusable first header gives no value; it does not fall back to the 8.
    EXPECT_EQ(got, value) << *header;
  }
  EXPECT_EQ(if_match_value(http::Fields{}), std::nullopt);
}

}  // namespace
}  // namespace tabrix::api
