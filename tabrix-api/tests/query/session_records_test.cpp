// The query store's records of a Workbench session (written text, both read forms, the refusals
// with their positions) and the keys a session's records live under.
#include "query/session_records.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::api {
namespace {

using core::json::write_json_text;
using core::test::expect_form;
using core::test::expect_reads;

// Records are compared with their exact JSON text, and tables of inputs check how that text is
// read back. In a table row the second item is the expected error, or null when the input must
// read as the value that follows. The object form takes members in any order and passes over
// unknown ones, while the array form goes by position. The last two tests call plain functions
// that build key names and work out times, with no store behind them.
TEST(RunningEntryForm, OneTextPerEntryAndBothReadForms) {
  expect_form(RunningEntry{"r1", 42}, R"({"replica":"r1","startedAt":42})");
  expect_form(RunningEntry{"web-2/0123456789ab", -1}, R"({"replica":"web-2/0123456789ab","startedAt":-1})");

  using Case = core::test::ReadCase<RunningEntry>;
  // Positions in the messages are columns counted from 1. A missing field is reported at the
  // closing brace: `{"replica": "r1"}` is 17 characters long, hence column 17. The start time
  // takes the whole i64 range, so the smallest value reads and one past the largest is refused, as
  // is 5.0 although it is a whole number.
  const Case cases[] = {
      {R"([ "r1", 5 ])", nullptr, {"r1", 5}},
      {R"({"startedAt": 5, "replica": "r1", "x": {"deep": [1]}})", nullptr, {"r1", 5}},
      {R"({"replica":"r","startedAt":-9223372036854775808})", nullptr, {"r", INT64_MIN}},
      {R"({"replica": "r1"})", "missing field `startedAt` at line 1 column 17"},
      {R"({"startedAt": 5})", "missing field `replica` at line 1 column 16"},
      {"[]", "invalid length 0, expected struct RunningEntry with 2 elements at line 1 column 2"},
      {R"(["r1"])", "invalid length 1, expected struct RunningEntry with 2 elements at line 1 column 6"},
      {R"({"replica":"r","startedAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 46"},
      {R"({"replica":"r","startedAt":5.0})", "invalid type: floating point `5.0`, expected i64 at line 1 column 30"},
      {R"({"replica":"r","startedAt":5e0})", "invalid type: floating point `5.0`, expected i64 at line 1 column 30"},
      {R"({"replica":7,"startedAt":5})", "invalid type: integer `7`, expected a string at line 1 column 12"},
      {R"({"replica":"a","replica":"b","startedAt":5})", "duplicate field `replica` at line 1 column 24"},
      {R"("r1")", "invalid type: string \"r1\", expected struct RunningEntry at line 1 column 4"},
  };
  expect_reads<RunningEntry>(cases);
}

TEST(SessionMetaForm, TheAskedQuestionIsWrittenOnlyWhenThere) {
  expect_form(SessionMeta{7, 3, 1'709'648'829, std::nullopt}, R"({"tenantId":7,"userId":3,"expiresAt":1709648829})");
  expect_form(SessionMeta{7, 3, 1'709'648'829, 12},
              R"({"tenantId":7,"userId":3,"expiresAt":1709648829,"zororudId":12})");

  using Case = core::test::ReadCase<SessionMeta>;
  // The fourth element is optional, so three are enough, and null means the same as leaving it
  // out. The length error still names all 4. A fifth element is reported as trailing characters,
  // at column 13 where the extra 0 stands.
  const Case cases[] = {
      {"[7,3,100]", nullptr, {7, 3, 100, std::nullopt}},
      {"[7,3,100,null]", nullptr, {7, 3, 100, std::nullopt}},
      {"[7,3,100,12]", nullptr, {7, 3, 100, 12}},
      {R"({"zororudId":null,"expiresAt":-5,"userId":3,"tenantId":7})", nullptr, {7, 3, -5, std::nullopt}},
      {"[7]", "invalid length 1, expected struct SessionMeta with 4 elements at line 1 column 3"},
      {"[7,3,100,12,0]", "trailing characters at line 1 column 13"},
      {R"({"userId":3,"expiresAt":1})", "missing field `tenantId` at line 1 column 26"},
      {R"({"tenantId":7,"userId":3,"userId":4,"expiresAt":1})", "duplicate field `userId` at line 1 column 33"},
      {R"({"tenantId":-7,"userId":3,"expiresAt":1})", "invalid value: integer `-7`, expected u64 at line 1 column 14"},
  };
  expect_reads<SessionMeta>(cases);
}

TEST(TempMetaForm, ColumnsSourcesAndTheFiveRequiredMembers) {
  TempMeta meta;
  // One column has a source and the other has none; the second must be written without the member,
  // not with a null. The pairs in `sources` become two-element arrays.
  meta.columns = {{"Region", core::ColumnType::Text, core::ColumnSource{12, "Region"}},
                  {"n", core::ColumnType::Number, std::nullopt}};
  meta.rows = 2;
  meta.bytes = 40;
  meta.sources = {{12, 3}, {15, 8}};
  meta.name = "Sales";
  expect_form(meta,
              R"({"columns":[{"name":"Region","type":"text","source":{"datasetId":12,"field":"Region"}},)"
              R"({"name":"n","type":"number"}],"rows":2,"bytes":40,"sources":[[12,3],[15,8]],"name":"Sales"})");

  using Case = core::test::ReadCase<TempMeta>;
  // No member is optional here, so an array of four is refused. A short inner pair is reported at
  // its own closing bracket, column 47, not at the end of the text.
  const Case cases[] = {
      {R"([[],0,0,[],"t"])", nullptr, {{}, 0, 0, {}, "t"}},
      {R"([[],0,0,[]])", "invalid length 4, expected struct TempMeta with 5 elements at line 1 column 11"},
      {R"({"columns":[],"rows":0,"bytes":0,"name":"t"})", "missing field `sources` at line 1 column 44"},
      {R"({"columns":[],"rows":0,"bytes":0,"sources":[[1]],"name":"t"})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 47"},
  };
  expect_reads<TempMeta>(cases);
}

TEST(SessionKeys, OneTemplateAndNamesTakenAsTheyAre) {
  EXPECT_EQ(session_key(7, "s1", kSessionMetaPart), "tbx:q:7:s1:meta");
  // The largest u64 checks that the tenant is written in full and unsigned.
  EXPECT_EQ(session_key(18446744073709551615u, "0b5c9f3e-1d2a-4c8b-9e7f-6a5b4c3d2e1f", kSessionRunningPart),
            "tbx:q:18446744073709551615:0b5c9f3e-1d2a-4c8b-9e7f-6a5b4c3d2e1f:running");
  EXPECT_EQ(local_session_key(7, "s1"), "7:s1");

  // New keys go after what the vector already holds. Names are neither escaped nor merged: `q:1`
  // keeps its colon, the repeated `Sales` gives two equal keys, and an empty name leaves the bare
  // prefix.
  std::vector<std::string> keys{"already"};
  const std::vector<std::string> names{"Sales", "q:1", "Sales", ""};
  temp_table_keys(7, "s1", names, keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"already", "tbx:q:7:s1:t:Sales", "tbx:q:7:s1:t:q:1", "tbx:q:7:s1:t:Sales",
                                            "tbx:q:7:s1:t:"}));

  const std::vector<std::string> tables{"Sales", "Costs"};
  // The two fixed keys come first and the tables follow in the order given. The running key is not
  // in the list, so deleting a session leaves a running script's entry in place.
  EXPECT_EQ(session_keys_to_delete(7, "s1", tables),
            (std::vector<std::string>{"tbx:q:7:s1:meta", "tbx:q:7:s1:temps", "tbx:q:7:s1:t:Sales", "tbx:q:7:s1:t:Costs"}));
  EXPECT_EQ(session_keys_to_delete(7, "s1", {}), (std::vector<std::string>{"tbx:q:7:s1:meta", "tbx:q:7:s1:temps"}));
}

TEST(RunningEntryLife, ExpiryFromTheTimeLimitAndStartInWholeMilliseconds) {
  using namespace std::chrono_literals;
  EXPECT_EQ(running_entry_seconds(30s), 60);
  // The limit is cut to whole seconds before 30 is added: 30999 ms counts as 30, giving 60 and not
  // 61.
  EXPECT_EQ(running_entry_seconds(30999ms), 60);
  EXPECT_EQ(running_entry_seconds(0s), 30);
  // A negative limit counts as 0, so the life never drops below 30 seconds; plain addition would
  // give 25.
  EXPECT_EQ(running_entry_seconds(-5s), 30);

  const std::chrono::system_clock::time_point epoch{};
  EXPECT_EQ(unix_millis(epoch + 42ms + 999us), 42);
  // Rounding goes down, not toward zero: one microsecond before the epoch is -1, where a plain
  // duration_cast would give 0.
  EXPECT_EQ(unix_millis(epoch - 1us), -1);
  EXPECT_EQ(write_json_text(RunningEntry{"r1", unix_millis(epoch + 1'709'647'629'123'456us)}),
            R"({"replica":"r1","startedAt":1709647629123})");
}

}  // namespace
}  // namespace tabrix::api
