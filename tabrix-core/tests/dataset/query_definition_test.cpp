// The stored form of a query dataset's query, as the schema's `queryDefinition` member holds it.

#include <gtest/gtest.h>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/dataset/query_definition.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using Definition = std::optional<QueryDefinition>;

using test::parsed;

// Returns the whole error line, message and position together, so a refusal case needs one string
// comparison. A text that reads gives "ok", which matches no expected message, so a refusal that
// stops happening fails its case. The target is the optional form, so the text `null` would also
// give "ok".
std::string definition_error(std::string_view text) {
  auto r = json::read_json_text<Definition>(text);
  return r ? "ok" : r.error().to_string();
}

// Sets just the three members a stored definition needs and leaves columns, refresh, sources and
// replay at their defaults. The owner is fixed at 7, so a text compared with a value built here
// must hold `"ownerUserId":7`.
QueryDefinition minimal(std::string text = "SELECT 1", std::uint32_t result_set = 0) {
  QueryDefinition d;
  d.text = std::move(text);
  d.result_set = result_set;
  d.owner_user_id = 7;
  return d;
}

// Leaves required, default_value and value untouched, which is what an argument stored with just
// its name, type and kind reads as. Callers set those members afterwards when a case needs them.
ReplayArg arg(std::string name, std::string type, ReplayArgKind kind) {
  ReplayArg a;
  a.name = std::move(name);
  a.type = std::move(type);
  a.kind = kind;
  return a;
}

// Fills every optional part of a definition, so the expected text shows the place of each optional
// key. The two arguments complement each other: the first has a default and no value, the second a
// value and no default, and the absent one of the pair must not be written. The newline in the
// text has to come out as an escape.
QueryDefinition full() {
  QueryDefinition d;
  d.text = "EXEC Sales.[By region];\nSELECT * FROM @result";
  // The largest value the u32 member can hold. One more, 4294967296, is among the refusals.
  d.result_set = 4294967295u;
  // The largest u64. A double cannot hold it exactly, so a reader or writer that passed it through
  // floating point would change the digits and fail the comparison.
  d.owner_user_id = 18446744073709551615u;
  d.columns = {"Region", "Amount"};
  d.refresh = QueryRefresh{QueryRefreshMode::Daily, "06:30", "Asia/Irkutsk"};
  d.sources = {3, 18446744073709551615u};
  ReplayArg from = arg("@from", "DATE", ReplayArgKind::Input);
  from.required = true;
  from.default_value = "2024-01-01";
  ReplayArg regions = arg("regions", "TEXT LIST", ReplayArgKind::Fixed);
  // The members are deliberately out of name order at both depths, "z" before "a" and "y" before
  // "b". If the value were kept in a sorted map, the written text would differ. The inner null
  // must also survive as a member.
  regions.value = parsed(R"({"z":["N","S"],"a":{"y":1,"b":null}})");
  d.replay = ReplayBinding{12, "Sales", "By region", {from, regions}};
  return d;
}

// Takes each value through three steps: write it and compare the bytes, read the text back, then
// read the same text after it has been parsed to a value. The expected text serves as both output
// and input, so changing the stored form means changing it here once.
TEST(QueryDefinitionJson, WrittenByteForByteAndReadBack) {
  QueryDefinition no_folder = minimal();
  // An absent folder leaves its key out, while an empty argument list is still written as
  // `"args":[]`, since reading a binding back requires that key.
  no_folder.replay = ReplayBinding{1, std::nullopt, "q", {}};
  QueryDefinition hourly = minimal();
  hourly.refresh.mode = QueryRefreshMode::Hourly;
  // A time zone without a time of day: "timeZone" must appear and "at" must not, which shows that
  // the two are left out independently.
  hourly.refresh.time_zone = "UTC";

  struct Case {
    QueryDefinition value;
    const char* text;
  };
  const Case cases[] = {
      // Empty columns and no replay binding: five keys, "refresh" and "sources" always.
      {minimal(), R"({"text":"SELECT 1","resultSet":0,"ownerUserId":7,"refresh":{"mode":"manual"},"sources":[]})"},
      {hourly,
       R"({"text":"SELECT 1","resultSet":0,"ownerUserId":7,"refresh":{"mode":"hourly","timeZone":"UTC"},"sources":[]})"},
      {no_folder, R"({"text":"SELECT 1","resultSet":0,"ownerUserId":7,"refresh":{"mode":"manual"},"sources":[],)"
                  R"("replay":{"replayQueryId":1,"name":"q","args":[]}})"},
      {full(),
       R"({"text":"EXEC Sales.[By region];\nSELECT * FROM @result","resultSet":4294967295,)"
       R"("ownerUserId":18446744073709551615,"columns":["Region","Amount"],)"
       R"("refresh":{"mode":"daily","at":"06:30","timeZone":"Asia/Irkutsk"},"sources":[3,18446744073709551615],)"
       R"("replay":{"replayQueryId":12,"folder":"Sales","name":"By region","args":[)"
       R"({"name":"@from","type":"DATE","kind":"input","required":true,"default":"2024-01-01"},)"
       R"({"name":"regions","type":"TEXT LIST","kind":"fixed","required":false,"value":{"z":["N","S"],"a":{"y":1,"b":null}}}]}})"},
  };
  for (const Case& c : cases) {
    // Comparing strings rather than parsed values is what pins the key order, the left-out keys
    // and the lack of spaces.
    EXPECT_EQ(json::write_json_text(c.value), c.text);
    auto from_text = json::read_json_text<Definition>(c.text);
    ASSERT_TRUE(from_text) << c.text << ": " << from_text.error().to_string();
    EXPECT_EQ(*from_text, c.value) << c.text;
    // The second way in starts from an already parsed value instead of text. It has to give the
    // same definition, including the 64-bit ids, which must keep their digits in the parsed value
    // as well.
    auto from_value = json::read_json_value<Definition>(parsed(c.text));
    ASSERT_TRUE(from_value) << c.text << ": " << from_value.error().to_string();
    EXPECT_EQ(*from_value, c.value) << c.text;
  }
}

// Covers texts that the writer would not produce but the reader must take: keys left out or
// reordered, unknown keys, arrays in place of objects, and nulls. Several texts share one expected
// value, which shows that those spellings mean the same thing.
TEST(QueryDefinitionJson, StoredShapesRead) {
  QueryDefinition daily = minimal();
  daily.refresh.mode = QueryRefreshMode::Daily;
  QueryDefinition hourly = minimal();
  hourly.refresh.mode = QueryRefreshMode::Hourly;
  QueryDefinition daily_at = minimal();
  // Expected from the array `["daily","06:30"]`: the elements fill mode and time in that order,
  // and the missing third leaves the time zone empty.
  daily_at.refresh = QueryRefresh{QueryRefreshMode::Daily, "06:30", std::nullopt};
  QueryDefinition widest = minimal("t", 4294967295u);
  // Shared by three spellings of a binding without a folder: the key missing, the key null, and a
  // null in the second place of the array form.
  QueryDefinition no_args = minimal("t");
  no_args.replay = ReplayBinding{7, std::nullopt, "q", {}};
  QueryDefinition input = minimal("t");
  input.replay = ReplayBinding{7, "F", "q", {arg("p", "TEXT", ReplayArgKind::Input)}};
  QueryDefinition fixed = minimal("t");
  ReplayArg fixed_arg = arg("p", "NUMBER LIST", ReplayArgKind::Fixed);
  fixed_arg.value = parsed(R"({"list":[1,2.5],"first":true})");
  fixed.replay = ReplayBinding{7, std::nullopt, "q", {fixed_arg}};

  struct Case {
    const char* text;
    Definition expected;
  };
  // In the array form the order is text, resultSet, ownerUserId, columns, refresh, sources,
  // replay. The first three are needed and the rest fall back to defaults, so `["SELECT 1",1,7]`
  // equals minimal("SELECT 1", 1). An enum word may be a plain string or an object with that word
  // as its one key and null as its value, as in `{"hourly":null}`.
  const Case cases[] = {
      {"null", std::nullopt},
      {R"({"text":"SELECT 1","resultSet":0,"ownerUserId":7})", minimal()},
      {R"(["SELECT 1",1,7])", minimal("SELECT 1", 1)},
      {R"(["SELECT 1",0,7,[],{"mode":"manual"},[],null])", minimal()},
      {R"({"ownerUserId":7,"replay":null,"note":[1,{"x":null}],"resultSet":0,"text":"SELECT 1"})", minimal()},
      {R"({"text":"SELECT 1","resultSet":0,"ownerUserId":7,"refresh":{"mode":"daily"}})", daily},
      {R"({"text":"SELECT 1","resultSet":0,"ownerUserId":7,"refresh":{"mode":{"hourly":null},"at":null}})", hourly},
      {R"({"text":"SELECT 1","resultSet":0,"ownerUserId":7,"refresh":["daily","06:30"]})", daily_at},
      {R"({"text":"t","resultSet":4294967295,"ownerUserId":7})", widest},
      {R"({"text":"t","resultSet":0,"ownerUserId":7,"replay":{"replayQueryId":7,"name":"q","args":[]}})", no_args},
      {R"({"text":"t","resultSet":0,"ownerUserId":7,"replay":{"replayQueryId":7,"folder":null,"name":"q","args":[]}})",
       no_args},
      {R"({"text":"t","resultSet":0,"ownerUserId":7,"replay":[7,null,"q",[]]})", no_args},
      {R"({"text":"t","resultSet":0,"ownerUserId":7,"replay":{"replayQueryId":7,"folder":"F","name":"q",)"
       R"("args":[{"name":"p","type":"TEXT","kind":"input"}]}})",
       input},
      {R"({"text":"t","resultSet":0,"ownerUserId":7,"replay":{"replayQueryId":7,"folder":"F","name":"q",)"
       R"("args":[{"value":null,"name":"p","default":null,"type":"TEXT","kind":"input","required":false}]}})",
       input},
      {R"({"text":"t","resultSet":0,"ownerUserId":7,"replay":[7,"F","q",[["p","TEXT","input"]]]})", input},
      {R"({"text":"t","resultSet":0,"ownerUserId":7,"replay":{"replayQueryId":7,"name":"q",)"
       R"("args":[{"name":"p","type":"NUMBER LIST","kind":{"fixed":null},"value":{"list":[1,2.5],"first":true}}]}})",
       fixed},
  };
  for (const Case& c : cases) {
    auto read = json::read_json_text<Definition>(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().to_string();
    // What is compared is itself an optional. For the text `null` the read succeeds and yields an
    // empty one, so the check above tests the reading and not whether a definition is there.
    EXPECT_EQ(*read, c.expected) << c.text;
  }
  // A fixed value keeps its members in their stored order, not in name order.
  EXPECT_EQ(json::write_json_text(*fixed.replay),
            R"({"replayQueryId":7,"name":"q","args":[{"name":"p","type":"NUMBER LIST","kind":"fixed",)"
            R"("required":false,"value":{"list":[1,2.5],"first":true}}]})");
}

// Pins message and position together. A missing key is reported at the closing brace, so `{}`
// gives column 2. A repeated key is reported at the end of its second name, before its value is
// read. An array that is too short is an invalid length, but one that is too long is trailing
// characters at the first extra element.
TEST(QueryDefinitionJson, Refusals) {
  // Holds the three needed keys and a trailing comma, 42 characters in all, so the member under
  // test starts at column 43. For `"columns":null` the name and colon end at column 52 and the
  // null at 56, the column reported. Changing this prefix shifts the column in every case built on
  // it.
  const std::string head = R"({"text":"t","resultSet":0,"ownerUserId":7,)";
  struct Case {
    // An owning string, because many of the texts are joined from head at run time and a pointer
    // into such a temporary would dangle.
    std::string text;
    const char* error;
  };
  // How a number is refused depends on its size. 4294967296 is still an integer and is an invalid
  // value for u32, while 18446744073709551616 does not fit in 64 bits, is taken as floating point
  // and becomes an invalid type. Likewise 1e0 is floating point and is shown as `1.0`. Null is
  // accepted for replay but refused for columns, sources and refresh.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected struct QueryDefinition at line 1 column 1"},
      {"{}", "missing field `text` at line 1 column 2"},
      {R"({"text":"t","resultSet":0})", "missing field `ownerUserId` at line 1 column 26"},
      {R"({"text":"t","text":"t"})", "duplicate field `text` at line 1 column 18"},
      {R"(["t",1])", "invalid length 2, expected struct QueryDefinition with 7 elements at line 1 column 7"},
      {R"(["t",1,7,[],{"mode":"manual"},[],null,1])", "trailing characters at line 1 column 39"},
      {R"({"text":"t","resultSet":4294967296,"ownerUserId":7})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 34"},
      {R"({"text":"t","resultSet":-1,"ownerUserId":7})", "invalid value: integer `-1`, expected u32 at line 1 column 26"},
      {R"({"text":"t","resultSet":1.0,"ownerUserId":7})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 27"},
      {R"({"text":"t","resultSet":1e0,"ownerUserId":7})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 27"},
      {R"({"text":"t","resultSet":"1","ownerUserId":7})", "invalid type: string \"1\", expected u32 at line 1 column 27"},
      {R"({"text":"t","resultSet":0,"ownerUserId":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 60"},
      {head + R"("columns":null})", "invalid type: null, expected a sequence at line 1 column 56"},
      {head + R"("sources":null})", "invalid type: null, expected a sequence at line 1 column 56"},
      {head + R"("sources":[1,-1]})", "invalid value: integer `-1`, expected u64 at line 1 column 57"},
      {head + R"("refresh":null})", "invalid type: null, expected struct QueryRefresh at line 1 column 56"},
      {head + R"("refresh":{}})", "missing field `mode` at line 1 column 54"},
      {head + R"("refresh":[]})", "invalid length 0, expected struct QueryRefresh with 3 elements at line 1 column 54"},
      {head + R"("refresh":{"mode":"Daily"}})",
       "unknown variant `Daily`, expected one of `manual`, `onChange`, `hourly`, `daily` at line 1 column 67"},
      {head + R"("refresh":{"mode":3}})", "expected value at line 1 column 61"},
      {head + R"("refresh":{"mode":null}})", "expected value at line 1 column 61"},
      {head + R"("refresh":{"mode":"daily","at":630}})", "invalid type: integer `630`, expected a string at line 1 column 76"},
      {head + R"("replay":"q"})", "invalid type: string \"q\", expected struct ReplayBinding at line 1 column 54"},
      {head + R"("replay":{"replayQueryId":1,"name":"q"}})", "missing field `args` at line 1 column 81"},
      {head + R"("replay":{"replayQueryId":1,"args":[]}})", "missing field `name` at line 1 column 80"},
      {head + R"("replay":[7,null,"q"]})", "invalid length 3, expected struct ReplayBinding with 4 elements at line 1 column 63"},
      {head + R"("replay":{"replayQueryId":1,"name":"q","args":null}})",
       "invalid type: null, expected a sequence at line 1 column 92"},
      {head + R"("replay":{"replayQueryId":1,"name":"q","args":[{"name":"p","type":"TEXT"}]}})",
       "missing field `kind` at line 1 column 115"},
      {head + R"("replay":{"replayQueryId":1,"name":"q","args":[["p","TEXT"]]}})",
       "invalid length 2, expected struct ReplayArg with 6 elements at line 1 column 101"},
      {head + R"("replay":{"replayQueryId":1,"name":"q","args":[{"name":"p","type":"T","kind":"constant"}]}})",
       "unknown variant `constant`, expected `fixed` or `input` at line 1 column 129"},
      {head + R"("replay":{"replayQueryId":1,"name":"q","args":[{"name":"p","type":"T","kind":{"fixed":null,"input":null}}]}})",
       "expected value at line 1 column 132"},
      {head + R"("replay":{"replayQueryId":1,"name":"q","args":[{"name":"p","type":"T","kind":"fixed","required":null}]}})",
       "invalid type: null, expected a boolean at line 1 column 142"},
      {head + R"("replay":{"replayQueryId":1,"name":"q","args":[{"name":"p","type":"T","kind":"fixed","default":1}]}})",
       "invalid type: integer `1`, expected a string at line 1 column 138"},
  };
  for (const Case& c : cases) EXPECT_EQ(definition_error(c.text), c.error) << c.text;

  // From a parsed value the same refusals carry no position.
  auto r = json::read_json_value<Definition>(parsed(R"({"text":"t","ownerUserId":7})"));
  // Stops the test if the read succeeds, so that the error is asked for only when there is one.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "missing field `resultSet`");
}

}  // namespace
}  // namespace tabrix::core
