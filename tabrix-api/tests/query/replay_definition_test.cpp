// A replay query's definition text: the one CREATE REPLAY statement and its parameters as the user
// wrote them, cut out by editor positions.
#include "query/replay_definition.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/utf16_positions.hpp"

namespace tabrix::api::replay_definition_test {
namespace {

TEST(ReplayDefinition, ParametersAsWritten) {
  // The emoji in the first default take two units each: a count by characters would cut the
  // second default two places early.
  const std::string text =
      "CREATE REPLAY r (@a TEXT = '\xF0\x9F\x98\x80\xF0\x9F\x98\x80', @from DATE LIST = ['2024-01-01'], "
      "@n NUMBER = 5, @t TEXT) AS SELECT 1";
  auto definition = parse_replay_definition(text);
  ASSERT_TRUE(definition.has_value()) << definition.error().message;
  const std::vector<ReplayParamText> expected = {
      {"@a", "TEXT", "'\xF0\x9F\x98\x80\xF0\x9F\x98\x80'"},
      {"@from", "DATE LIST", "['2024-01-01']"},
      {"@n", "NUMBER", "5"},
      {"@t", "TEXT", std::nullopt},
  };
  EXPECT_EQ(definition->params, expected);
  EXPECT_EQ(definition->statement.params.size(), 4u);
  EXPECT_EQ(definition->statement.name.name, "r");
}

TEST(ReplayDefinition, OnlyOneCreateReplayStatement) {
  struct Case {
    const char* text;
    std::uint32_t number;
    const char* message;  // nullptr: the parser's own
  };
  const Case cases[] = {
      {"", 50006, "a replay query's text must be one CREATE REPLAY statement"},
      {"   ", 50006, "a replay query's text must be one CREATE REPLAY statement"},
      {"SELECT 1", 50006, "a replay query's text must be one CREATE REPLAY statement"},
      {"DROP REPLAY r", 50006, "a replay query's text must be one CREATE REPLAY statement"},
      // A second statement is refused, not dropped: the saved text would not say what ran.
      {"CREATE REPLAY r AS BEGIN SELECT 1 END; DROP REPLAY [y]", 50006,
       "a replay query's text must be one CREATE REPLAY statement"},
      {"SELECT 1; CREATE REPLAY r AS SELECT 1", 50006, "a replay query's text must be one CREATE REPLAY statement"},
      {"CREATE REPLAY r AS BEGIN SELECT 1", 102, "Expected END to close BEGIN, but the text ends"},
  };
  for (const Case& c : cases) {
    auto definition = parse_replay_definition(c.text);
    ASSERT_FALSE(definition.has_value()) << c.text;
    EXPECT_EQ(definition.error().number, c.number) << c.text;
    EXPECT_EQ(definition.error().message, c.message) << c.text;
    if (c.number == 50006) {
      EXPECT_EQ(definition.error().start + definition.error().end, 0u) << c.text;
    }
  }
  EXPECT_TRUE(parse_replay_definition("CREATE OR ALTER REPLAY r AS BEGIN SELECT 1; SELECT 2 END").has_value());
}

TEST(Utf16Positions, SlicesByEditorPositions) {
  struct Case {
    const char* text;
    std::uint64_t start;
    std::uint64_t end;
    const char* slice;
  };
  const Case cases[] = {
      {"abcdef", 1, 3, "bc"},
      {"abcdef", 4, 99, "ef"},
      {"abcdef", 99, 100, ""},
      {"abcdef", 3, 1, ""},
      {"\xF0\x9F\x98\x80xy", 2, 3, "x"},
      {"\xF0\x9F\x98\x80xy", 0, 2, "\xF0\x9F\x98\x80"},
      {"\xC3\xA9\xE2\x82\xAC!", 1, 3, "\xE2\x82\xAC!"},
      {"a\xFFz", 1, 2, "\xFF"},  // a malformed byte counts one
  };
  for (const Case& c : cases)
    EXPECT_EQ(slice_by_utf16_positions(c.text, c.start, c.end), c.slice) << c.text << " " << c.start << ".." << c.end;
}

}  // namespace
}  // namespace tabrix::api::replay_definition_test
