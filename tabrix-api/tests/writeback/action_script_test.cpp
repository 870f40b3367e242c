// The scripts that run a write action for one row, and the outcome a run's write reports give.
#include "writeback/action_script.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tabrix-core/dataset/queries.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::api::action_script_test {
namespace {

using core::json::Value;

Value json(const std::string& text) { return core::test::parsed(text); }

// On unreadable text the test is marked as failed and an empty action is returned, so the empty
// result is never dereferenced.
core::WriteAction action_from(const std::string& text) {
  auto action = core::json::read_json_text<core::WriteAction>(text);
  EXPECT_TRUE(action) << text;
  return action ? *action : core::WriteAction{};
}

// Field types here decide the declared type of a bound parameter. The fields tags, amount and note
// of the changed row are missing on purpose of the cases below, which need values whose type comes
// from the value alone.
core::DatasetSchema orders_schema() {
  core::DatasetSchema schema;
  schema.name = "Orders";
  schema.fields = {{1, "id", core::FieldType::Number},
                   {2, "name", core::FieldType::Text},
                   {3, "due", core::FieldType::Date}};
  return schema;
}

core::ChangeRowValues changed_row() {
  core::ChangeRowValues row;
  row.key_values = *json(R"({"id":7})").if_object();
  row.old_values = *json(R"({"name":"a","due":"2024-02-01"})").if_object();
  // The amount is a text holding digits and stays TEXT when bound, because no schema field says
  // otherwise. The quotes inside name exercise escaping.
  row.new_values = *json(R"({"name":"b \"q\"","due":"2024-03-01","tags":["x","y"],"amount":"12"})").if_object();
  row.cleared_fields = {"note"};
  row.record_id = 42;
  return row;
}

core::WritebackRunFacts run_facts() {
  core::WritebackRunFacts run;
  run.invoker_email = "ann@example.com";
  run.invoker_name = "Ann";
  // Run id 900, user id 5 and record id 42 all differ, so a script that mixed them up would show
  // it.
  run.run_id = 900;
  run.invoker_user_id = 5;
  run.run_time = core::UtcDateTime(*core::NaiveDateTime::from_civil(2024, 3, 9, 10, 11, 12));
  return run;
}

// Runs the builder on the fixed row, schema and run facts, and prefixes a refusal with "refused:
// ", so a reason cannot pass for a script.
std::string script_of(const core::WriteAction& action, const core::ReplayQueryDoc* replay = nullptr) {
  const auto script = build_action_script(action, replay, orders_schema(), changed_row(), run_facts());
  return script ? *script : "refused: " + script.error();
}

// The bindings are pasted in as raw JSON objects separated by commas, while the statement text is
// encoded first so that quotes and line breaks in it survive.
std::string qvql_action(const std::string& bindings, const std::string& text = "SELECT 1") {
  return R"({"name":"Fix","operation":"update","target":{"kind":"qvql","text":)" +
         core::json::to_compact(Value(text)) + R"(},"bindings":[)" + bindings + "]}";
}

// A list takes its word from the first item: [false,1] is a BOOLEAN LIST and [1.5,true] a NUMBER
// LIST. Empty lists, and those starting with null or a nested list, fall back to TEXT LIST.
TEST(ValueTypeWord, LooksAtTheValueAndAListsFirstItemOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"3", "NUMBER"},          {"-2.5", "NUMBER"},       {"true", "BOOLEAN"},
      {"null", "TEXT"},         {R"("x")", "TEXT"},       {R"({"a":1})", "TEXT"},
      {"[]", "TEXT LIST"},      {"[false,1]", "BOOLEAN LIST"}, {"[1.5,true]", "NUMBER LIST"},
      {R"(["a",1])", "TEXT LIST"}, {"[[1],[2]]", "TEXT LIST"},  {"[null,1]", "TEXT LIST"},
  };
  for (const auto& [value, word] : cases) EXPECT_EQ(value_type_word(json(value)), word) << value;
}

// A value that does not fit the wanted type is passed on unchanged and not refused here; the
// refusal comes later, when the literal is written. So "12a" under NUMBER is still the text "12a".
TEST(CoerceParameterValue, ConvertsOnlyTheListedCombinations) {
  struct Case {
    const char* type;
    const char* value;
    const char* coerced;
  };
  // NUMBER ignores spaces around a text, but BOOLEAN does not: " 8 " becomes 8.0 while " true"
  // stays text. 1e999 is too large for a finite double and also stays text. BOOLEAN takes only the
  // numbers 1 and 0, so 2 is left alone, and DATE converts nothing.
  const Case cases[] = {
      {"TEXT", R"([true,false,12.5,3,-4,"x",null])", R"(["TRUE","FALSE","12.5","3","-4","x",null])"},
      {"NUMBER", R"([" 2.5 ","-1e3","+7",".5","5.","12a","inf","Infinity","NaN","0x10","",true,4])",
       R"([2.5,-1000.0,7.0,0.5,5.0,"12a","inf","Infinity","NaN","0x10","",true,4])"},
      {"NUMBER", R"(["1e999"])", R"(["1e999"])"},
      {"NUMBER", R"([" 42 ","10 kg","nan","-infinity"])", R"([42.0,"10 kg","nan","-infinity"])"},
      {"BOOLEAN", R"([1,0,2,0.0,1.0,"FALSE","True","tRuE"," true","yes",null])",
       R"([true,false,2,false,true,false,true,true," true","yes",null])"},
      {"DATE", R"([true,"2024-01-01",1])", R"([true,"2024-01-01",1])"},
      // Type texts are compared once upper-cased; a list type converts as its item type, a list
      // value item by item and a single value alone.
      {"text", R"([true])", R"(["TRUE"])"},
      {"number list", R"(["1"," 2",3])", R"([1.0,2.0,3])"},
      {"number list", R"("7")", "7.0"},
      {"Boolean List", R"("false")", "false"},
      {"NUMBER", R"(" 8 ")", "8.0"},
      {"NUMBERS", R"("8")", R"("8")"},
      {" LIST", R"("8")", R"("8")"},
      {"TEXT", R"({"a":1})", R"({"a":1})"},
  };
  for (const Case& c : cases) {
    // Both sides go through the same writer, so spacing in the expected JSON does not matter.
    EXPECT_EQ(core::json::to_compact(coerce_parameter_value(c.type, json(c.value))),
              core::json::to_compact(json(c.coerced)))
        << c.type << " " << c.value;
  }
}

// Python decides which texts are finite numbers and what they are worth; the NUMBER literal that a
// converted text gives must be a JSON number of exactly that value.
constexpr const char* kNumberOracle = R"(
import json, math, sys
bad = []
lines = open(sys.argv[1]).read().split('\n')[:-1]
for line in lines:
    hexed, ours = line.split(' ', 1)
    text = bytes.fromhex(hexed).decode()
    try:
        value = float(text.strip(' \t'))
    except ValueError:
        value = None
    if value is not None and not math.isfinite(value):
        value = None
    if value is None:
        if ours != 'T':
            bad.append(repr(text) + ' became ' + ours)
    elif ours == 'T' or float(json.loads(ours[2:])) != value:
        bad.append(repr(text) + ' gave ' + ours + ' for ' + repr(value))
print(len(lines), bad)
)";

// Each text becomes one line for the script above: its bytes in hex, then T if it stayed text, or
// N and the literal if it became a number. Python reads the same text itself and lists each
// disagreement, both in whether it is a number and in its value.
TEST(CoerceParameterValue, NumberTextsMeanWhatPythonReadsThem) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "needs python3";
  // Edge cases chosen by hand: 1e400 overflows and must stay text, 1e-400 underflows to a finite
  // zero and must convert, and 9007199254740993 is 2^53 + 1, which a double cannot hold exactly.
  // Hex floats and the words for infinity are not accepted as numbers.
  std::vector<std::string> texts = {"0",    "-0",   "+0.0", "007",  ".5",   "5.",    "-.5e-3", "1E+05", "1e400",
                                    "-1e400", "1e-400", "4.9e-324", "1.7976931348623157e308", "9007199254740993",
                                    "12a", "1e",   "e5",   "--1",  "+-1",  "1.2.3", "0x1p3",  "inf",   "-nan",
                                    "Infinity", "",  " ",   ".",    "+",    "1 2",   "\t42\t", "  -3.25  "};
  // A fixed start makes the texts the same on each run. It must not be zero, since the shifts and
  // xors below would then yield zero forever.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 600; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The shift by 11 leaves 53 bits, which a double holds exactly. The exponent runs from -150 to
    // 49, as the remainder lies between 0 and 199, so the numbers range from tiny to about 2^102.
    const double magnitude = std::ldexp(static_cast<double>(state >> 11), static_cast<int>(state % 200) - 150);
    const double number = (state & 1) != 0 ? -magnitude : magnitude;
    // Four spellings of one number: the shortest that reads back the same, 17 digits, an exponent
    // form with spaces around it, and three decimals, which turns tiny values into 0.000 or
    // -0.000.
    texts.push_back(fmt::format("{}", number));
    texts.push_back(fmt::format("{:.17g}", number));
    texts.push_back(fmt::format(" {:e} ", number));
    texts.push_back(fmt::format("{:.3f}", number));
  }
  std::vector<std::string> lines;
  for (const std::string& text : texts) {
    const Value coerced = coerce_parameter_value("NUMBER", Value(text));
    std::string ours = "T";
    if (coerced.is_number()) {
      // The literal is compared and not the coerced value, so a loss of digits while writing it
      // would be found as well.
      const auto literal = core::parameter_literal("NUMBER", coerced, std::nullopt);
      ASSERT_TRUE(literal) << text;
      ours = "N " + *literal;
    }
    // Hex keeps spaces and tabs in a text from upsetting the split at the first space; an empty
    // text simply gives a line that starts with that space.
    lines.push_back(core::test::hex_line(text) + " " + ours);
  }
  const auto verdict = core::test::python_output(kNumberOracle, lines);
  ASSERT_TRUE(verdict) << "Python could not judge the numbers";
  // The script prints the number of lines it read and the list of disagreements. With 31 fixed and
  // 2400 generated texts a clean run prints "2431 []", so lost lines fail the test too.
  EXPECT_EQ(*verdict, fmt::format("{} []\n", lines.size()));
}

// Key fields are taken in the order of the settings, and those missing from the row are left out.
// Only if none is present does the record id step in, and without that the key is empty. Names are
// compared with case, so Id does not find id, and a null value counts as present.
TEST(KeyValuesObject, TakesTheKeyFieldsInTheirOrderElseTheRecordId) {
  struct Case {
    std::vector<std::string> key_fields;  // none: the dataset has no write-back settings
    bool with_record_id;
    const char* values;
    const char* key;
  };
  const Case cases[] = {
      {{}, true, R"({"id":7})", R"({"recordId":42})"},
      {{}, false, R"({"id":7})", "{}"},
      {{"id", "region"}, true, R"({"region":"N","x":1,"id":7})", R"({"id":7,"region":"N"})"},
      {{"id", "region"}, true, R"({"region":null})", R"({"region":null})"},
      {{"Id"}, true, R"({"id":7})", R"({"recordId":42})"},
      {{"Id"}, false, R"({"id":7})", "{}"},
      {{"who"}, false, R"({"who":{"a":[1,2]}})", R"({"who":{"a":[1,2]}})"},
  };
  for (const Case& c : cases) {
    core::DatasetSchema schema = orders_schema();
    // An empty list leaves the settings unset, which is a different state from settings without
    // key fields.
    if (!c.key_fields.empty()) schema.writeback = core::WritebackSettings{c.key_fields, {}};
    // The id 42 is passed in each case; the flag before it says whether it may be used.
    const core::json::Object key = key_values_object(schema, c.with_record_id, 42, *json(c.values).if_object());
    EXPECT_EQ(core::json::to_compact(Value(key)), c.key) << c.values;
  }
}

// The type comes from the schema field a binding names, if there is one, and otherwise from the
// value. So the constant "12" bound with field id is declared NUMBER = 12, while the new value
// "12" of amount, which the schema lacks, stays TEXT. Declarations follow the order of the
// bindings.
TEST(BuildActionScript, DeclaresEachBindingSourceUnderItsType) {
  const core::WriteAction action = action_from(qvql_action(
      R"({"parameter":"@id","source":"key","field":"id"},)"
      R"({"parameter":"@@name","source":"new","field":"name"},)"
      R"({"parameter":"@was","source":"old","field":"name"},)"
      R"({"parameter":"@due","source":"new","field":"due"},)"
      R"({"parameter":"@amount","source":"new","field":"amount"},)"
      R"({"parameter":"@fixed","source":"const","field":"id","value":"12"},)"
      R"({"parameter":"@three","source":"const","value":3},)"
      R"({"parameter":"@flag","source":"const","value":true},)"
      R"({"parameter":"@ids","source":"const","value":[1,2]},)"
      R"({"parameter":"@tags","source":"new","field":"tags"},)"
      R"({"parameter":"@joined","source":"new","field":"tags","listMode":"delimited","delimiter":"|"},)"
      R"({"parameter":"@gone","source":"cleared","field":"note"},)"
      R"({"parameter":"@who","source":"user","value":"id"},)"
      R"({"parameter":"@mail","source":"user","value":"email"},)"
      R"({"parameter":"@shown","source":"user","value":"displayName"},)"
      R"({"parameter":"@uid","source":"user"},)"
      R"({"parameter":"@run","source":"run"},)"
      R"({"parameter":"@op","source":"operation"},)"
      R"({"parameter":"@at","source":"now"},)"
      R"({"parameter":"@rec","source":"recordId"})",
      "  UPDATE [Orders] SET name = @name WHERE id = @id;  ;;  \n"));
  // A double @ in a parameter name is reduced to one, and quotes inside a text are doubled. @gone
  // is 1 because note is among the cleared fields. The user id is a NUMBER when asked for by "id",
  // but TEXT when the binding gives no value.
  EXPECT_EQ(script_of(action),
            "DECLARE @id NUMBER = 7;\n"
            "DECLARE @name TEXT = \"b \"\"q\"\"\";\n"
            "DECLARE @was TEXT = \"a\";\n"
            "DECLARE @due DATE = \"2024-03-01\";\n"
            "DECLARE @amount TEXT = \"12\";\n"
            "DECLARE @fixed NUMBER = 12;\n"
            "DECLARE @three NUMBER = 3;\n"
            "DECLARE @flag BOOLEAN = TRUE;\n"
            "DECLARE @ids NUMBER LIST = [1, 2];\n"
            "DECLARE @tags TEXT LIST = [\"x\", \"y\"];\n"
            "DECLARE @joined TEXT = \"x|y\";\n"
            "DECLARE @gone NUMBER = 1;\n"
            "DECLARE @who NUMBER = 5;\n"
            "DECLARE @mail TEXT = \"ann@example.com\";\n"
            "DECLARE @shown TEXT = \"Ann\";\n"
            "DECLARE @uid TEXT = \"5\";\n"
            "DECLARE @run NUMBER = 900;\n"
            "DECLARE @op TEXT = \"update\";\n"
            "DECLARE @at DATE = \"2024-03-09T10:11:12\";\n"
            "DECLARE @rec NUMBER = 42;\n"
            "UPDATE [Orders] SET name = @name WHERE id = @id;  ;");
}

// Blanks at both ends go first, then the semicolons at the very end, and one is added back.
// Nothing is trimmed after that: "a; ;" loses its last semicolon, keeps "a; " and gets one again,
// so it comes out unchanged.
TEST(BuildActionScript, EndsTheStatementWithOneSemicolon) {
  const std::pair<const char*, const char*> cases[] = {
      {"DELETE FROM [Orders]", "DELETE FROM [Orders];"},
      {"DELETE FROM [Orders];;;", "DELETE FROM [Orders];"},
      {" \tDELETE FROM [Orders] ; \n", "DELETE FROM [Orders] ;"},
      {"a; ;", "a; ;"},
      {"", ";"},
  };
  for (const auto& [text, script] : cases) EXPECT_EQ(script_of(action_from(qvql_action("", text))), script) << text;
}

// The lower-case type of @b and the default of @when are deliberate inputs: types must match
// whatever their case, and a parameter with a default may stay unbound.
core::ReplayQueryDoc monthly_replay() {
  core::ReplayQueryDoc doc;
  doc.name = "Monthly";
  doc.folder = "Sales";
  doc.params = {{"@a", "NUMBER", std::nullopt}, {"@b", "boolean", std::nullopt}, {"@when", "DATE", "\"2024-01-01\""}};
  return doc;
}

// The id and name in this target do not select the query here; the builder is handed the document
// separately and writes that document's name, as the renamed copy in the next test shows.
std::string replay_action(const std::string& bindings) {
  return R"({"name":"Fix","operation":"update","target":{"kind":"replay","replayQueryId":3,"name":"Monthly"},)"
         R"("bindings":[)" + bindings + "]}";
}

// Each argument goes out under the declared spelling and type, so the binding @B with the text
// "true" becomes @b = TRUE. Unbound parameters are not mentioned, which leaves @when to its
// default.
TEST(BuildActionScript, ExecsAReplayQueryUnderItsDeclaredParameters) {
  const core::ReplayQueryDoc doc = monthly_replay();
  EXPECT_EQ(script_of(action_from(replay_action(R"({"parameter":"@a","source":"const","value":"1"},)"
                                                R"({"parameter":"@B","source":"const","value":"true"})")),
                      &doc),
            "EXEC Sales.[Monthly] @a = 1, @b = TRUE;");
  EXPECT_EQ(script_of(action_from(replay_action("")), &doc), "EXEC Sales.[Monthly];");
  core::ReplayQueryDoc plain = doc;
  plain.folder = std::nullopt;
  // A closing bracket inside a bracketed name has to be doubled, or the name would end early.
  // Without a folder the prefix and its dot vanish.
  plain.name = "Mon]thly";
  EXPECT_EQ(script_of(action_from(replay_action(R"({"parameter":"@when","source":"new","field":"due"})")), &plain),
            R"(EXEC [Mon]]thly] @when = "2024-03-01";)");
}

TEST(BuildActionScript, RefusesWhatCannotRun) {
  const core::ReplayQueryDoc doc = monthly_replay();
  core::ReplayQueryDoc odd_type = doc;
  // Element 0 is @a, the parameter that the MONEY case binds; an unknown type is noticed when a
  // value is to be written for it.
  odd_type.params[0].type = "MONEY";
  struct Case {
    std::string action;
    const core::ReplayQueryDoc* replay;
    const char* refusal;
  };
  // A replay target without its document is refused, and table and procedure targets are refused
  // even with one. Messages name the parameter as it was bound, so @@p keeps both signs. In the
  // last case a good binding comes first, yet no partial script is returned: joining "x" and "y"
  // with the delimiter x could not be split again.
  const Case cases[] = {
      {replay_action(""), nullptr, "this action does not run in Tabrix"},
      {R"({"name":"Push","operation":"update","target":{"kind":"table","dataSourceId":7,)"
       R"("object":{"name":"orders","type":"table"}},"bindings":[]})",
       &doc, "this action does not run in Tabrix"},
      {R"({"name":"Call","operation":"update","target":{"kind":"procedure","dataSourceId":7,)"
       R"("object":{"name":"fix","type":"procedure"}},"bindings":[]})",
       &doc, "this action does not run in Tabrix"},
      {replay_action(R"({"parameter":"@zz","source":"run"})"), &doc, "[Monthly] no longer has a parameter @zz"},
      {replay_action(R"({"parameter":"@a","source":"new","field":"name"})"), &doc,
       R"(@a: "b \"q\"" is not a number)"},
      {replay_action(R"({"parameter":"@a","source":"run"})"), &odd_type, "@a: 'MONEY' is not a replay parameter type"},
      {qvql_action(R"({"parameter":"@p","source":"const","field":"id","value":"abc"})"), nullptr,
       R"(@p: "abc" is not a number)"},
      {qvql_action(R"({"parameter":"@@p","source":"const","field":"due","value":5})"), nullptr,
       "@@p: 5 is not a date"},
      {qvql_action(R"({"parameter":"@run","source":"run"},)"
                   R"({"parameter":"@t","source":"new","field":"tags","listMode":"delimited","delimiter":"x"})"),
       nullptr, "the value 'x' holds the delimiter 'x' of @t"},
  };
  for (const Case& c : cases) EXPECT_EQ(script_of(action_from(c.action), c.replay), std::string("refused: ") + c.refusal);
}

// The enum value is used directly as an index, so the words must stay in the order in which
// WriteOutcome declares its values.
const char* outcome_word(core::WriteOutcome outcome) {
  static const char* const kWords[] = {"ok", "notFound", "multiple", "invalidValue", "rowAccess", "error", "skipped"};
  return kWords[static_cast<int>(outcome)];
}

// Joins outcome, row count and message with spaces. An empty message leaves a trailing space,
// which is why the successes below read "ok 1 ".
std::string shown(const WriteRunOutcome& o) {
  return std::string(outcome_word(o.outcome)) + " " + std::to_string(o.affected) + " " + o.message;
}

// Builds one statement's write report. The pairs at the end give a reason and how many rows it
// kept from being changed.
query::ChangeOutcome report(std::uint64_t changed, std::uint64_t unchanged,
                            std::vector<std::pair<std::string, std::uint64_t>> not_changed = {}) {
  query::ChangeOutcome outcome;
  outcome.changed = changed;
  outcome.unchanged = unchanged;
  outcome.not_changed = std::move(not_changed);
  return outcome;
}

// For updates and deletes, changed and unchanged rows both count as matched, so a row that already
// had its values is ok. None is notFound and more than one is multiple. An insert may add several
// rows, but adding none is an error.
TEST(ClassifyWriteRunResult, ReadsTheWriteReports) {
  using Op = core::WriteOperation;
  struct Case {
    Op operation;
    WriteRunResult result;
    const char* shown;
  };
  // Reports are not added up: two reports of one row each still give 1, and counts of 1 and 2 give
  // 2, since several statements may touch the same row. A refused row is classed by the word
  // before the colon, compared exactly, so "notfound" and "rowAccess " with a space before the
  // colon both end as plain errors.
  const Case cases[] = {
      {Op::Update, std::unexpected(query::ScriptError::make("Invalid column name 'x'", 207)), "error 0 Msg 207: Invalid column name 'x'"},
      {Op::Insert, std::unexpected(query::ScriptError::make("boom", 50007)), "error 0 Msg 50007: boom"},
      {Op::Update, std::vector<query::ChangeOutcome>{}, "notFound 0 the row no longer exists"},
      {Op::Update, std::vector{report(0, 0)}, "notFound 0 the row no longer exists"},
      {Op::Delete, std::vector{report(0, 0)}, "notFound 0 the row no longer exists"},
      {Op::Update, std::vector{report(1, 0)}, "ok 1 "},
      {Op::Update, std::vector{report(0, 1)}, "ok 1 "},
      {Op::Delete, std::vector{report(1, 0)}, "ok 1 "},
      {Op::Update, std::vector{report(1, 0), report(1, 0)}, "ok 1 "},
      {Op::Update, std::vector{report(2, 1)}, "multiple 3 3 rows have this key; the key is not unique"},
      {Op::Delete, std::vector{report(1, 0), report(0, 2)}, "multiple 2 2 rows have this key; the key is not unique"},
      {Op::Insert, std::vector{report(2, 0)}, "ok 2 "},
      {Op::Insert, std::vector{report(0, 0)}, "error 0 the statement added no row"},
      {Op::Insert, std::vector<query::ChangeOutcome>{}, "error 0 the statement added no row"},
      {Op::Update, std::vector{report(0, 0, {{"notFound", 1}})}, "notFound 0 the row was not changed: notFound"},
      {Op::Update, std::vector{report(0, 0, {{"deleted", 1}})}, "notFound 0 the row was not changed: deleted"},
      {Op::Delete, std::vector{report(0, 0, {{"rowAccess", 2}})}, "rowAccess 0 the row was not changed: rowAccess"},
      {Op::Update, std::vector{report(0, 0, {{"invalidValue: amount: 'x' is not a number", 1}})},
       "invalidValue 0 the row was not changed: invalidValue: amount: 'x' is not a number"},
      {Op::Insert, std::vector{report(0, 0, {{"unknownField: colour", 1}})},
       "invalidValue 0 the row was not changed: unknownField: colour"},
      {Op::Update, std::vector{report(0, 0, {{"keyField: id", 1}})}, "error 0 the row was not changed: keyField: id"},
      {Op::Update, std::vector{report(0, 0, {{"snapshotLocked", 1}})}, "error 0 the row was not changed: snapshotLocked"},
      {Op::Update, std::vector{report(0, 0, {{"notfound", 1}})}, "error 0 the row was not changed: notfound"},
      {Op::Update, std::vector{report(0, 0, {{"rowAccess :x", 1}})}, "error 0 the row was not changed: rowAccess :x"},
      // The first reason over the reports in order decides; the rows written still count.
      {Op::Update, std::vector{report(1, 0), report(2, 0, {{"rowAccess", 1}, {"notFound", 1}})},
       "rowAccess 2 the row was not changed: rowAccess"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(classify_write_run_result(c.operation, c.result)), c.shown) << c.shown;
}

}  // namespace
}  // namespace tabrix::api::action_script_test
