// The request bodies of runs, query datasets and live results: what each reads as (shown by the
// compact text it writes back), and the exact refusals.
#include "query/run_bodies.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tabrix-core/json/body_dialect.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-query/syntax/parser.hpp"
#include "tabrix-query/syntax/tree_json.hpp"

namespace tabrix::api::run_bodies_test {
namespace {

using core::json::kRequestBodyDialect;

// Feeds JSON texts to the typed body readers under the request dialect and compares the outcome as
// text. Each table row carries its own reader function: `read_back` shows an accepted body as it
// is written out again, with its defaults filled in, and `refusal` gives the bare message. The
// last two tests go beyond the tables. One checks the position a refusal adds, the other passes a
// body that was read on to `checked_statements`, which compares its statements with its script.
template <class T>
std::string read_back(const std::string& text) {
  auto read = core::json::read_json_text<T>(text, kRequestBodyDialect);
  if (!read) return "refused: " + read.error().to_string();
  return core::json::write_json_text(*read);
}

// Gives the message without its position, which keeps the table short; the position has a test of
// its own. A body that is accepted by mistake gives "read", so the row fails with a plain mismatch
// instead of asking a good result for its error.
template <class T>
std::string refusal(const std::string& text) {
  auto read = core::json::read_json_text<T>(text, kRequestBodyDialect);
  return read ? "read" : read.error().message;
}

struct Case {
  // A plain function pointer, so that instantiations for different body types can stand in one
  // table.
  std::string (*read)(const std::string&);
  const char* text;
  const char* expected;
};

// The only required member is the session; this is what the others become when they are absent.
// Note the different kinds of nothing: null for the text and the row limit, 0 and false for the
// offset and the flags, and empty maps for the pins and filters.
constexpr const char* kOnlySession =
    R"({"sessionId":"s","text":null,"structured":null,"lineOffset":0,"includePlan":false,"maxRows":null,)"
    R"("timeZone":null,"bindOnly":false,"pinVersions":{},"tableFilters":{}})";
// No member of this body is required, so an empty object and an empty array both read as nothing
// but nulls.
constexpr const char* kNoDatasetMembers =
    R"({"name":null,"folder":null,"text":null,"resultSet":null,"refresh":null,"storage":null,"columns":null,)"
    R"("selection":null,"replay":null})";

TEST(RunBodies, WhatBodiesReadAs) {
  // A body may also be an array, read by position in the order of the members, with missing ones
  // at the end taking their defaults. In a map with number keys the last duplicate wins, so "7":3
  // and then "7":4 gives 4, and keys are written in number order, 7 before 12. The values
  // 4294967295 and 18446744073709551615 are the largest of 32 and 64 bits and must come back
  // exactly. An argument without a kind is an input, and a run id given as 42 or "42" becomes the
  // same text.
  const Case cases[] = {
      {read_back<RunBody>, R"({"sessionId":"s"})", kOnlySession},
      {read_back<RunBody>, R"(["s"])", kOnlySession},
      {read_back<RunBody>, R"({"sessionId":"s","text":null,"structured":null,"maxRows":null,"timeZone":null})",
       kOnlySession},
      // A key that differs in case is unknown and skipped with whatever it holds.
      {read_back<RunBody>, R"({"SessionId":5,"sessionId":"s","other":[1,{"a":[null]}]})", kOnlySession},
      {read_back<RunBody>,
       R"({"sessionId":"s","text":"SELECT 1","lineOffset":3,"includePlan":true,"maxRows":0,"timeZone":"Europe/Berlin",)"
       R"("bindOnly":true,"pinVersions":{"12":1,"7":3,"7":4},"tableFilters":{"9":"[a] > 1","3":""}})",
       R"({"sessionId":"s","text":"SELECT 1","structured":null,"lineOffset":3,"includePlan":true,"maxRows":0,)"
       R"("timeZone":"Europe/Berlin","bindOnly":true,"pinVersions":{"7":4,"12":1},"tableFilters":{"3":"","9":"[a] > 1"}})"},
      {read_back<RunBody>, R"(["s","SELECT 2"])",
       R"({"sessionId":"s","text":"SELECT 2","structured":null,"lineOffset":0,"includePlan":false,"maxRows":null,)"
       R"("timeZone":null,"bindOnly":false,"pinVersions":{},"tableFilters":{}})"},
      {read_back<QueryDatasetBody>, "{}", kNoDatasetMembers},
      {read_back<QueryDatasetBody>, "[]", kNoDatasetMembers},
      {read_back<QueryDatasetBody>, R"(["n",null,"t"])",
       R"({"name":"n","folder":null,"text":"t","resultSet":null,"refresh":null,"storage":null,"columns":null,)"
       R"("selection":null,"replay":null})"},
      {read_back<QueryDatasetBody>,
       R"({"name":" Sales ","resultSet":4294967295,"refresh":{"mode":"daily","at":"07:00"},"storage":"selection",)"
       R"("columns":["a","a"],"selection":{"columns":[{"name":"a","type":"number"}],"rows":[[1,null,"x",{"b":[true]}],[]]},)"
       R"("replay":{"replayQueryId":18446744073709551615,"args":[{"name":"@from","value":"2024-01-01"},["to","fixed",null]]}})",
       R"({"name":" Sales ","folder":null,"text":null,"resultSet":4294967295,"refresh":{"mode":"daily","at":"07:00"},)"
       R"("storage":"selection","columns":["a","a"],"selection":{"columns":[{"name":"a","type":"number"}],)"
       R"("rows":[[1,null,"x",{"b":[true]}],[]]},"replay":{"replayQueryId":18446744073709551615,)"
       R"("args":[{"name":"@from","kind":"input","value":"2024-01-01"},{"name":"to","kind":"fixed","value":null}]}})"},
      {read_back<ReplayRequest>, "[4]", R"({"replayQueryId":4,"args":[]})"},
      {read_back<ReplayArgRequest>, R"({"name":"a","value":null})", R"({"name":"a","kind":"input","value":null})"},
      {read_back<LiveShareBody>, "{}", R"({"version":0,"runId":null})"},
      {read_back<LiveShareBody>, "[]", R"({"version":0,"runId":null})"},
      {read_back<LiveShareBody>, R"({"runId":42})", R"({"version":0,"runId":"42"})"},
      {read_back<LiveShareBody>, R"({"runId":"42","version":3})", R"({"version":3,"runId":"42"})"},
      {read_back<LiveShareBody>, R"({"runId":18446744073709551615})", R"({"version":0,"runId":"18446744073709551615"})"},
      {read_back<LivePinBody>, R"({"datasetId":3})", R"({"datasetId":3,"version":0,"liveResults":[]})"},
      {read_back<LivePinBody>, R"({"datasetId":3,"liveResults":null})", R"({"datasetId":3,"version":0,"liveResults":[]})"},
      {read_back<LivePinBody>, R"([3,2,[7,"r8"]])", R"({"datasetId":3,"version":2,"liveResults":["7","r8"]})"},
  };
  // The body's text is the label of a failure, because the rows have no names.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

// The messages are compared to the letter, so a change of wording in a reader, or of a struct's
// name or its number of members, shows up here.
TEST(RunBodies, Refusals) {
  // Absent and null are not the same: `lineOffset`, `includePlan` and `pinVersions` may be left
  // out but not be null, while `maxRows` takes null. A repeated struct member is refused, unlike a
  // repeated map key. The map key "seven" is no number at all, but "-7" is one and fails only by
  // its range, hence the two messages. 4294967296 is one more than `resultSet` can hold. An array
  // that is too short names the length it has: [[]] as a selection holds the columns but no rows,
  // so its length is 1. A run id that is neither a string nor an unsigned integer gets one message
  // for both forms.
  const Case cases[] = {
      {refusal<RunBody>, "{}", "missing field `sessionId`"},
      {refusal<RunBody>, R"({"text":"SELECT 1"})", "missing field `sessionId`"},
      {refusal<RunBody>, R"({"sessionId":null})", "invalid type: null, expected a string"},
      {refusal<RunBody>, R"({"sessionId":"s","sessionId":"s"})", "duplicate field `sessionId`"},
      {refusal<RunBody>, "[]", "invalid length 0, expected struct RunBody with 10 elements"},
      {refusal<RunBody>, "5", "invalid type: integer `5`, expected struct RunBody"},
      {refusal<RunBody>, R"({"sessionId":"s","lineOffset":null})", "invalid type: null, expected usize"},
      {refusal<RunBody>, R"({"sessionId":"s","lineOffset":-1})", "invalid value: integer `-1`, expected usize"},
      {refusal<RunBody>, R"({"sessionId":"s","maxRows":-1})", "invalid value: integer `-1`, expected usize"},
      {refusal<RunBody>, R"({"sessionId":"s","maxRows":1.5})", "invalid type: floating point `1.5`, expected usize"},
      {refusal<RunBody>, R"({"sessionId":"s","includePlan":null})", "invalid type: null, expected a boolean"},
      {refusal<RunBody>, R"({"sessionId":"s","bindOnly":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {refusal<RunBody>, R"({"sessionId":"s","structured":{}})", "invalid type: map, expected a sequence"},
      {refusal<RunBody>, R"({"sessionId":"s","pinVersions":null})", "invalid type: null, expected a map"},
      {refusal<RunBody>, R"({"sessionId":"s","pinVersions":{"seven":3}})",
       "invalid value: expected key to be a number in quotes"},
      {refusal<RunBody>, R"({"sessionId":"s","tableFilters":{"":"x"}})",
       "invalid value: expected key to be a number in quotes"},
      {refusal<RunBody>, R"({"sessionId":"s","pinVersions":{"-7":3}})", "invalid value: integer `-7`, expected u64"},
      {refusal<RunBody>, R"({"sessionId":"s","pinVersions":{"7":-3}})", "invalid value: integer `-3`, expected u64"},
      {refusal<RunBody>, R"({"sessionId":"s","pinVersions":{"7":"3"}})", "invalid type: string \"3\", expected u64"},
      {refusal<RunBody>, R"({"sessionId":"s","tableFilters":{"7":5}})", "invalid type: integer `5`, expected a string"},
      {refusal<QueryDatasetBody>, "true", "invalid type: boolean `true`, expected struct QueryDatasetBody"},
      {refusal<QueryDatasetBody>, R"({"resultSet":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {refusal<QueryDatasetBody>, R"({"resultSet":-1})", "invalid value: integer `-1`, expected u32"},
      {refusal<QueryDatasetBody>, R"({"storage":"copies"})",
       "unknown variant `copies`, expected one of `copy`, `live`, `selection`"},
      {refusal<QueryDatasetBody>, R"({"name":"a","name":"a"})", "duplicate field `name`"},
      {refusal<QueryDatasetBody>, R"({"columns":[null]})", "invalid type: null, expected a string"},
      {refusal<QueryDatasetBody>, R"({"selection":{"rows":[]}})", "missing field `columns`"},
      {refusal<QueryDatasetBody>, R"({"selection":{"columns":[]}})", "missing field `rows`"},
      {refusal<QueryDatasetBody>, R"({"selection":[]})", "invalid length 0, expected struct SelectionBody with 2 elements"},
      {refusal<QueryDatasetBody>, R"({"selection":[[]]})", "invalid length 1, expected struct SelectionBody with 2 elements"},
      {refusal<QueryDatasetBody>, R"({"selection":{"columns":[],"rows":[null]}})", "invalid type: null, expected a sequence"},
      {refusal<QueryDatasetBody>, R"({"replay":{}})", "missing field `replayQueryId`"},
      {refusal<QueryDatasetBody>, R"({"replay":[]})", "invalid length 0, expected struct ReplayRequest with 2 elements"},
      {refusal<QueryDatasetBody>, R"({"replay":{"replayQueryId":1,"args":null}})", "invalid type: null, expected a sequence"},
      {refusal<QueryDatasetBody>, R"({"replay":{"replayQueryId":1,"args":[{"kind":"fixed"}]}})", "missing field `name`"},
      {refusal<QueryDatasetBody>, R"({"replay":{"replayQueryId":1,"args":[{"name":"a","kind":"other"}]}})",
       "unknown variant `other`, expected `fixed` or `input`"},
      {refusal<ReplayArgRequest>, "[]", "invalid length 0, expected struct ReplayArgRequest with 3 elements"},
      {refusal<LiveShareBody>, R"({"version":null})", "invalid type: null, expected u64"},
      {refusal<LiveShareBody>, R"({"runId":-1})", "data did not match any variant of untagged enum RunIdText"},
      {refusal<LiveShareBody>, R"({"runId":1.5})", "data did not match any variant of untagged enum RunIdText"},
      {refusal<LivePinBody>, "[]", "invalid length 0, expected struct LivePinBody with 3 elements"},
      {refusal<LivePinBody>, R"({"version":1})", "missing field `datasetId`"},
      {refusal<LivePinBody>, R"({"datasetId":1,"liveResults":[true]})",
       "data did not match any variant of untagged enum RunIdText"},
      {refusal<LivePinBody>, R"({"datasetId":1,"liveResults":{}})", "invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

TEST(RunBodies, ARefusalNamesWhereItStands) {
  auto read = core::json::read_json_text<RunBody>("{}", kRequestBodyDialect);
  ASSERT_FALSE(read.has_value());
  // Column 2 is the closing brace: only there is it certain that the member is missing.
  EXPECT_EQ(read.error().to_string(), "missing field `sessionId` at line 1 column 2");
}

// Statements posted beside their script are checked as the parser would have built them.
TEST(RunBodies, StructuredStatementsAreCheckedAgainstTheText) {
  // The script goes into the JSON text below as it is, which works only because it holds no quote,
  // backslash or control character. One that does would have to be escaped first.
  const std::string script = "SELECT 1 AS [a]";
  auto parsed = query::parse_script_text(script);
  ASSERT_TRUE(parsed.has_value());
  // Written from the parser's own tree, so these statements are known to match the script.
  const std::string statements = query::write_statements_json(*parsed);

  auto body = core::json::read_json_text<RunBody>(
      R"({"sessionId":"s","text":")" + script + R"(","structured":)" + statements + "}", kRequestBodyDialect);
  ASSERT_TRUE(body.has_value()) << body.error().to_string();
  auto checked = checked_statements(*body);
  ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
  // Two layers: the outer result says whether the check passed, the inner optional whether the
  // body had any statements.
  ASSERT_TRUE(checked->has_value());
  // Writing the checked statements again must give the text they were posted as, so the check
  // neither loses nor changes a part of the tree.
  EXPECT_EQ(query::write_statements_json(**checked), statements);

  // The same statements beside a shorter text reach past its end.
  auto short_text = core::json::read_json_text<RunBody>(
      R"({"sessionId":"s","text":"SELECT","structured":)" + statements + "}", kRequestBodyDialect);
  // Reading still succeeds, since the reader does not compare one member with another. The
  // mismatch is found by `checked_statements`: the statements were made for a script of 15
  // characters, and "SELECT" has 6.
  ASSERT_TRUE(short_text.has_value());
  EXPECT_FALSE(checked_statements(*short_text).has_value());

  auto without = core::json::read_json_text<RunBody>(R"({"sessionId":"s"})", kRequestBodyDialect);
  ASSERT_TRUE(without.has_value());
  auto none = checked_statements(*without);
  // A body without statements is no error: the check passes and gives an empty optional, which a
  // caller has to test before using it.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace tabrix::api::run_bodies_test
