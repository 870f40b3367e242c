/*
 * Checks two readers that turn request parameters into JSON values: one takes a filter as JSON
 * text, the other takes base64url text that must hold a JSON object. Each test walks a table of
 * inputs, and a failed check prints the input of its row. A refusal must carry status 400, the
 * reader's own code and the exact message, so a change of wording fails here too.
 */
#include "http/params/json_params.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tabrix-core/json/write.hpp"

namespace tabrix::api {
namespace {

TEST(RecordsFilter, AnObjectOfFieldsWithTheirTexts) {
  const auto filter = read_records_filter(R"({"Region":["North","South"],"Year":[]})");
  ASSERT_TRUE(filter) << filter.error().message;
  // A field with an empty list stays in the rule with no texts; it is not dropped.
  EXPECT_EQ(*filter, (core::ValueRule{{"Region", {"North", "South"}}, {"Year", {}}}));

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Columns count the characters read when the error is found: in {"a":[1]} the 1 is the 7th
  // character, hence column 7.
  const Case refused[] = {
      {"", "filter: EOF while parsing a value at line 1 column 0"},
      {"[]", "filter: invalid type: sequence, expected a map at line 1 column 0"},
      {R"({"a":"x"})", "filter: invalid type: string \"x\", expected a sequence at line 1 column 8"},
      {R"({"a":[1]})", "filter: invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"({"a":[]} x)", "filter: trailing characters at line 1 column 10"},
      {R"({"a":[})", "filter: expected value at line 1 column 7"},
  };
  for (const Case& c : refused) {
    const auto r = read_records_filter(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().status, 400) << c.text;
    EXPECT_EQ(r.error().code, "invalid") << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(ReplayArgs, Base64urlOfAJsonObject) {
  struct Case {
    std::string_view args;
    std::string_view object;  ///< compact JSON, or empty when refused
  };
  // "e30" carries 18 bits: two bytes, "{}", and two spare bits, which must be zero. "e31" differs
  // only in setting one of them.
  const Case cases[] = {
      {"e30", "{}"},
      {"e30=", "{}"},
      {"e30==", "{}"},
      {"e30K", "{}"},  // "{}\n": white space may follow the object
      {"eyJhIjoxLCJiIjpbInjDqSJdfQ", R"({"a":1,"b":["xé"]})"},
      {"eyJfIjoiPz8_In0", R"({"_":"???"})"},  // "_" of the URL-safe alphabet
      {"eyJfIjoiPz8/In0", ""},                // "/" is the other alphabet's
      {"e30=x", ""},                          // "=" only at the end
      {"e31", ""},                            // bits left over that no byte holds
      {"e", ""},
      {"", ""},
      {"===", ""},
      {"W10", ""},     // []
      {"bnVsbA", ""},  // null
      {"e30gfQ", ""},  // "{} }"
      {"e3 0", ""},
  };
  for (const Case& c : cases) {
    const auto r = decode_replay_args(c.args);
    // Empty can stand for a refusal because the shortest accepted object is "{}".
    if (c.object.empty()) {
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error().status, 400) << c.args;
      EXPECT_EQ(r.error().code, "invalidArgs") << c.args;
      EXPECT_EQ(r.error().message, "args is base64url (no padding) of a JSON object") << c.args;
    } else {
      ASSERT_TRUE(r) << c.args;
      EXPECT_EQ(core::json::to_compact(*r), c.object) << c.args;
    }
  }
}

}  // namespace
}  // namespace tabrix::api
