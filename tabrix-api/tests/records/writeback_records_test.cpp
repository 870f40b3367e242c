// The write-back records as the API writes and reads them: the three written forms of each record
// (compact text, pretty text, value) with the same keys in the same order, every written form read
// back equal, and the readers' refusals over text, parsed values and request bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bodies/body_answers.hpp"
#include "bodies/writeback_bodies.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/writeback/editability.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-core/writeback/writeback_audit.hpp"
#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-testing/writeback_fixtures.hpp"

namespace tabrix::api::writeback_records_test {
namespace {

namespace json = core::json;
using core::test::from_parsed;
using core::test::from_text;
using core::test::parsed;

// `record` in its compact text, its pretty text and its value: the pretty text and the value hold the
// compact text's members in its order (the pretty text differs only in layout), and, where the
// record is read, each text reads back equal.
template <class T>
std::string three_forms(const T& record, bool reads_back = true) {
  // The compact text is the reference: the value form and the parsed pretty text are both brought
  // back to it, which compares members, order and numbers in one string comparison.
  const std::string compact = json::write_json_text(record);
  const std::string pretty = json::write_json_pretty(record);
  EXPECT_EQ(json::to_compact(json::write_json_value(record)), compact);
  // A function that returns a value cannot use the ASSERT macros, so failures are recorded with
  // EXPECT and an `if` guards each use of a result.
  auto pretty_parsed = json::parse_value(pretty);
  EXPECT_TRUE(pretty_parsed.has_value()) << pretty;
  if (pretty_parsed) {
    EXPECT_EQ(json::to_compact(*pretty_parsed), compact) << pretty;
  }
  // Passing false checks the writers alone, for a record that has no reader.
  if (reads_back) {
    for (const std::string& text : {compact, pretty}) {
      auto back = json::read_json_text<T>(text);
      EXPECT_TRUE(back.has_value()) << text << ": " << (back ? "" : back.error().to_string());
      if (back) {
        EXPECT_TRUE(*back == record) << text;
      }
      // Reading from text and reading from a parsed value are separate calls with their own
      // refusals, so each text goes through both. With two texts that makes four reads per record.
      auto from_value = json::read_json_value<T>(parsed(text));
      EXPECT_TRUE(from_value.has_value()) << text << ": " << (from_value ? "" : from_value.error().to_string());
      if (from_value) {
        EXPECT_TRUE(*from_value == record) << text;
      }
    }
  }
  // The compact text is handed back so that a table can hold it beside the expected literal;
  // agreement between the forms says nothing about the text being the right one.
  return compact;
}

// Sets the six members the readers insist on and leaves the rest at their defaults. It must stay
// in step with `kRequiredEntryWritten` and `kRequiredObject`, which spell out the same entry as
// text.
core::WritebackAuditEntry required_entry() {
  core::WritebackAuditEntry e;
  e.run_id = 1;
  e.at = core::test::may_first(8);
  e.invoker_user_id = 2;
  e.author_user_id = 3;
  e.operation = core::WriteOperation::Update;
  e.outcome = core::WriteOutcome::Ok;
  return e;
}

// What `required_entry()` is written as: the members left unset still appear, as empty texts, 0,
// null, an empty list or false. `restricted` is the exception and is missing while false. The
// reader tests use this text too, as the result of reading an object with just the required
// members.
constexpr const char* kRequiredEntryWritten =
    R"({"runId":1,"at":"2024-05-01T08:00:00Z","invokerUserId":2,"authorUserId":3,"actionId":"","actionName":"",)"
    R"("operation":"update","target":"","rowIndex":0,"key":null,"old":null,"new":null,"cleared":[],"outcome":"ok",)"
    R"("affected":0,"message":"","dryRun":false})";

// `written` is filled by `three_forms` while the table is being built, so a disagreement between
// the forms is reported before the loop compares the texts.
struct WriterCase {
  std::string written;
  std::string expected;
};

// Each row checks a record twice: `three_forms` ties its forms together and reads them back, and
// the literal beside it fixes the actual text.
TEST(WritebackRecords, WritersGiveTheExactTextInAllThreeForms) {
  using core::WriteTarget;
  // Only the name and the target are set, so the expected text also pins the defaults of a new
  // action: operation `update`, enabled, not a dry run, and the author told of failures.
  core::WriteAction bare;
  bare.name = "n";
  bare.target = WriteTarget(core::QvqlTarget{"t"});
  // A copy of `bare` with two optional members set. Its expected text differs by exactly those
  // two: `createdAt` lands before `updatedBy` and `authorOk` after it.
  core::WriteAction stamped = bare;
  stamped.created_at = core::test::may_first(8);
  stamped.author_ok = true;
  // Differs from the required entry in one flag. Its expected text is built by cutting the closing
  // brace off `kRequiredEntryWritten` and appending the flag, which works because `restricted` is
  // the last member.
  core::WritebackAuditEntry restricted = required_entry();
  restricted.restricted = true;
  // The three empty optionals leave no key behind, while `listMode` is written even at `native`.
  // The value is a JSON string and so keeps its quotes in the text.
  const core::Binding user{"@who", core::BindingValueSource::User, std::nullopt, std::nullopt,
                           core::ListMode::Native, std::nullopt, json::Value(std::string("email"))};
  // Two habits meet in this table. Targets, bindings and actions leave an unset optional out, as
  // the replay target without a folder shows; an editability and an audit entry write null in its
  // place. Empty texts and empty lists are written in both. The row index 4294967295 is the
  // largest the 32-bit field holds and must survive reading back.
  const WriterCase cases[] = {
      {three_forms(WriteTarget(core::ReplayTarget{5, std::nullopt, ""})), R"({"kind":"replay","replayQueryId":5,"name":""})"},
      {three_forms(WriteTarget(core::ReplayTarget{5, "shared", "Fix"})),
       R"({"kind":"replay","replayQueryId":5,"folder":"shared","name":"Fix"})"},
      {three_forms(WriteTarget(core::QvqlTarget{""})), R"({"kind":"qvql","text":""})"},
      {three_forms(WriteTarget(core::ProcedureTarget{std::nullopt, "c1", {"fix", "procedure"}})),
       R"({"kind":"procedure","connectionId":"c1","object":{"name":"fix","type":"procedure"}})"},
      {three_forms(WriteTarget(core::TableTarget{7, std::nullopt, {"orders", "table"}})),
       R"({"kind":"table","dataSourceId":7,"object":{"name":"orders","type":"table"}})"},
      {three_forms(WriteTarget(core::TextTarget{std::nullopt, std::nullopt, 4, ""})),
       R"({"kind":"text","queryTextId":4,"textHash":""})"},
      {three_forms(core::TargetObject{"", ""}), R"({"name":"","type":""})"},
      {three_forms(core::BindingValueSource::RecordId), R"("recordId")"},
      {three_forms(core::ListMode::Delimited), R"("delimited")"},
      {three_forms(core::WriteOperation::Delete), R"("delete")"},
      {three_forms(core::WriteOutcome::InvalidValue), R"("invalidValue")"},
      {three_forms(user), R"({"parameter":"@who","source":"user","listMode":"native","value":"email"})"},
      // createdAt, updatedAt, authorOk and disabledReason only when set; updatedBy always.
      {three_forms(bare),
       R"({"actionId":"","name":"n","operation":"update","order":0,"enabled":true,"dryRun":false,)"
       R"("notifyAuthorOnFailure":true,"target":{"kind":"qvql","text":"t"},"keys":[],"bindings":[],)"
       R"("authorUserId":0,"updatedBy":0})"},
      {three_forms(stamped),
       R"({"actionId":"","name":"n","operation":"update","order":0,"enabled":true,"dryRun":false,)"
       R"("notifyAuthorOnFailure":true,"target":{"kind":"qvql","text":"t"},"keys":[],"bindings":[],)"
       R"("authorUserId":0,"createdAt":"2024-05-01T08:00:00Z","updatedBy":0,"authorOk":true})"},
      {three_forms(core::WritebackSettings{}), R"({"keyFields":[],"actions":[]})"},
      // Without update or insert rights both are still written, as null.
      {three_forms(core::Editability{true, {"id"}, std::nullopt, std::nullopt, false, {"no key"}}),
       R"({"direct":true,"keyFields":["id"],"update":null,"insert":null,"delete":false,"reasons":["no key"]})"},
      {three_forms(core::UpdateEditability{{"a"}, {}}), R"({"fields":["a"],"clearable":[]})"},
      {three_forms(core::InsertEditability{{}, {"id"}}), R"({"fields":[],"required":["id"]})"},
      {three_forms(std::vector<core::WritebackReceipt>{{0, core::WriteOutcome::Ok, 1, ""},
                                                       {4294967295u, core::WriteOutcome::Skipped, 0, "x"}}),
       R"([{"rowIndex":0,"outcome":"ok","affected":1,"message":""},)"
       R"({"rowIndex":4294967295,"outcome":"skipped","affected":0,"message":"x"}])"},
      {three_forms(std::vector<core::WritebackReceipt>{}), "[]"},
      // restricted false is left out; true comes last. key, old and new absent: null.
      {three_forms(required_entry()), kRequiredEntryWritten},
      {three_forms(restricted), std::string(kRequiredEntryWritten, std::char_traits<char>::length(kRequiredEntryWritten) - 1) +
                                    R"(,"restricted":true})"},
  };
  // The table is complete by now, so this loop only compares finished strings.
  for (const WriterCase& c : cases) EXPECT_EQ(c.written, c.expected);
  // Every member set: the three forms agree and read back.
  three_forms(core::test::full_write_action());
  // The members of key, old and new keep their stored order, not byte order.
  EXPECT_NE(three_forms(core::test::full_audit_entry()).find(R"("old":{"z":null,"a":[1.5,"x"]},"new":{})"),
            std::string::npos);
}

// The pretty text: one member a line, two spaces a level, ": " between key and value, empty lists
// and objects closed on their line.
TEST(WritebackRecords, PrettyTextLayout) {
  // Covers each layout rule at once: a list with an element opens over several lines, the nested
  // object goes one level deeper, and the empty `clearable` and `reasons` stay on their line. The
  // missing insert rights are null here as in the compact text.
  EXPECT_EQ(json::write_json_pretty(core::Editability{false, {"id"}, core::UpdateEditability{{"a"}, {}}, std::nullopt,
                                                      true, {}}),
            "{\n"
            "  \"direct\": false,\n"
            "  \"keyFields\": [\n"
            "    \"id\"\n"
            "  ],\n"
            "  \"update\": {\n"
            "    \"fields\": [\n"
            "      \"a\"\n"
            "    ],\n"
            "    \"clearable\": []\n"
            "  },\n"
            "  \"insert\": null,\n"
            "  \"delete\": true,\n"
            "  \"reasons\": []\n"
            "}");
  // The quote inside the text is escaped as in the compact form; the added spaces and line breaks
  // stand between members and never inside a string.
  EXPECT_EQ(json::write_json_pretty(core::WriteTarget(core::QvqlTarget{"a\"b"})),
            "{\n  \"kind\": \"qvql\",\n  \"text\": \"a\\\"b\"\n}");
}

// One row of a reader table. `read` is a plain function pointer, so one table can mix readers from
// text and from parsed values, and success and refusal are both compared as a string.
struct ReadCase {
  std::string (*read)(std::string_view);
  std::string text;
  std::string shown;  ///< the record written back, or the refusal
};

// Compares with EXPECT, so one wrong row does not hide the rows after it; the input text is
// printed to tell which row failed.
void expect_reads(std::span<const ReadCase> cases) {
  for (const ReadCase& c : cases) EXPECT_EQ(c.read(c.text), c.shown) << c.text;
}

// The same six values as `required_entry()`. It ends in a single closing brace, which the
// unknown-member case below cuts off to append a further member.
const std::string kRequiredObject =
    R"({"runId":1,"at":"2024-05-01T08:00:00Z","invokerUserId":2,"authorUserId":3,"operation":"update","outcome":"ok"})";
// The first four members by position: run id, time, invoker and author. The closing bracket is
// missing on purpose, so that cases can append further elements and close the array themselves.
const std::string kFourElements = R"([1,"2024-05-01T08:00:00Z",2,3)";

// An audit entry in its array form with the first `count` elements. `count` has to lie between 4
// and 19: below 4 the result still has four elements, and above 19 the index would run past
// `rest`.
std::string elements(int count) {
  std::string out = kFourElements;
  // Fifteen elements follow the four fixed ones. The first fourteen complete the 18 members in
  // written order, from the action id to the `restricted` flag; the last one, `1`, is the
  // nineteenth and belongs to no member.
  const char* rest[] = {R"("a")", R"("n")", R"("update")", R"("t")", "0", "null", "null", "null", "[]", R"("ok")",
                        "0", R"("")", "false", "false", "1"};
  // `i` is the position in the whole array, so `rest` is read at `i - 4`. With `elements(7)` the
  // loop runs for 4, 5 and 6 and adds `"a"`, `"n"` and `"update"`, which ends the array with the
  // operation.
  for (int i = 4; i < count; ++i) out += std::string(",") + rest[i - 4];
  return out + "]";
}

// An entry can be read from an object or from an array by position. Refusals from a parsed value
// carry no line and column; refusals from text do.
TEST(WritebackRecords, AuditEntryReaders) {
  using Entry = core::WritebackAuditEntry;
  // The entry `elements(14)` stands for: the required one with the action id, action name and
  // target filled in. `elements(18)` must give the same text, because its last four elements
  // repeat the defaults of the members they fill.
  const std::string fourteen_read =
      R"({"runId":1,"at":"2024-05-01T08:00:00Z","invokerUserId":2,"authorUserId":3,"actionId":"a","actionName":"n",)"
      R"("operation":"update","target":"t","rowIndex":0,"key":null,"old":null,"new":null,"cleared":[],"outcome":"ok",)"
      R"("affected":0,"message":"","dryRun":false})";
  // The length in a refusal is the position of the missing member, not the size of the array.
  // `elements(4)` lacks the operation at position 6 and reports 6; `elements(7)` has it, gets
  // defaults for positions 7 to 12 and stops at the outcome, position 13. The number cases stand
  // just outside the ranges: 4294967296 is one above the largest u32, and 18446744073709551616 is
  // one above the largest u64, so it has already become a floating point number when the reader
  // sees it.
  const ReadCase cases[] = {
      // Only the required members: texts empty, numbers 0, no maps, no cleared fields, flags false.
      {from_parsed<Entry>, kRequiredObject, kRequiredEntryWritten},
      {from_text<Entry>, kRequiredObject, kRequiredEntryWritten},
      {from_parsed<Entry>, R"({"runId":1,"at":"2024-05-01T08:00:00Z","invokerUserId":2,"authorUserId":3,"operation":"update"})",
       "missing field `outcome`"},
      {from_text<Entry>, R"({"runId":1,"runId":1,"at":"2024-05-01T08:00:00Z"})",
       "duplicate field `runId` at line 1 column 18"},
      {from_parsed<Entry>, kRequiredObject.substr(0, kRequiredObject.size() - 1) + R"(,"note":{"x":[1]}})",
       kRequiredEntryWritten},
      // The array form: a short array names the first required member missing, by position.
      {from_parsed<Entry>, elements(4), "invalid length 6, expected struct WritebackAuditEntry with 18 elements"},
      {from_parsed<Entry>, elements(7), "invalid length 13, expected struct WritebackAuditEntry with 18 elements"},
      {from_parsed<Entry>, elements(14), fourteen_read},
      {from_text<Entry>, elements(14), fourteen_read},
      {from_parsed<Entry>, elements(18), fourteen_read},
      {from_parsed<Entry>, R"([1,"2024-05-01T08:00:00Z"])",
       "invalid length 2, expected struct WritebackAuditEntry with 18 elements"},
      {from_parsed<Entry>, elements(19), "invalid length 19, expected fewer elements in array"},
      {from_parsed<Entry>, "[]", "invalid length 0, expected struct WritebackAuditEntry with 18 elements"},
      {from_parsed<Entry>, kFourElements + R"(,"a","n","update","t",-1,null,null,null,[],"ok"])",
       "invalid value: integer `-1`, expected u32"},
      {from_parsed<Entry>, kFourElements + R"(,"a","n","update","t",4294967296,null,null,null,[],"ok"])",
       "invalid value: integer `4294967296`, expected u32"},
      {from_parsed<Entry>, kFourElements + R"(,"a","n","update","t",1.5,null,null,null,[],"ok"])",
       "invalid type: floating point `1.5`, expected u32"},
      {from_parsed<Entry>, R"([-1,"2024-05-01T08:00:00Z",2,3])", "invalid value: integer `-1`, expected u64"},
      {from_parsed<Entry>, R"([18446744073709551616,"2024-05-01T08:00:00Z",2,3])",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {from_parsed<Entry>, kFourElements + ",5]", "invalid type: integer `5`, expected a string"},
      {from_parsed<Entry>, R"([1,5,2,3])", "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {from_parsed<Entry>, kFourElements + R"(,"a","n","update","t",0,null,null,null,["x",1],"ok"])",
       "invalid type: integer `1`, expected a string"},
      {from_parsed<Entry>, kFourElements + R"(,"a","n","update","t",0,[],null,null,[],"ok"])",
       "invalid type: sequence, expected a map"},
      {from_parsed<Entry>, kFourElements + R"(,"a","n","update","t",0,null,null,null,[],"ok",0,"",1])",
       "invalid type: integer `1`, expected a boolean"},
      {from_parsed<Entry>, "true", "invalid type: boolean `true`, expected struct WritebackAuditEntry"},
  };
  expect_reads(cases);
}

// One bad element refuses the whole list, and the message is that element's own, without its
// index. The body test at the end shows where the index is added.
TEST(WritebackRecords, AuditListsFailAtTheFirstBadElement) {
  using Entries = std::vector<core::WritebackAuditEntry>;
  // Mixes the object form and the array form in one list, since each element is read by its own
  // shape.
  const std::string two = "[" + kRequiredObject + "," + elements(14) + "]";
  const ReadCase cases[] = {
      {from_parsed<Entries>, "[]", "[]"},
      {from_parsed<Entries>, "[" + kRequiredObject + "," + "\"x\"]",
       R"(invalid type: string "x", expected struct WritebackAuditEntry)"},
      {from_parsed<Entries>, "[" + kRequiredObject + ",null]", "invalid type: null, expected struct WritebackAuditEntry"},
      {from_parsed<Entries>, "[" + kRequiredObject + "," + elements(7) + "]",
       "invalid length 13, expected struct WritebackAuditEntry with 18 elements"},
  };
  expect_reads(cases);
  // Kept as a result rather than written back, so that the records themselves can be compared and
  // used again below.
  auto both = json::read_json_value<Entries>(parsed(two));
  ASSERT_TRUE(both) << both.error().to_string();
  // The size is asserted because the next lines index the list; the second entry is recognised by
  // its action id `a`, which the first one leaves empty.
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0], required_entry());
  EXPECT_EQ((*both)[1].action_id, "a");
  // The report file's audit hands the elements over one by one: the same entries, the same refusal.
  const json::Value list = parsed(two);
  // Compared with the list read in one go above, so both ways in must give equal records and not
  // just equal texts.
  EXPECT_EQ(core::read_writeback_audit_entries(*list.if_array()).value(), *both);
  // The second element is an array of one, so the member at position 1, the time, is the first one
  // missing and the refusal says length 1.
  const json::Value bad = parsed("[" + kRequiredObject + ",[1]]");
  EXPECT_EQ(core::read_writeback_audit_entries(*bad.if_array()).error().to_string(),
            "invalid length 1, expected struct WritebackAuditEntry with 18 elements");
}

// The two sources refuse the same input in different words: a bare `1` is `expected value` with a
// position from text, and a wrong type naming `string or map` from a parsed value.
TEST(WritebackRecords, EnumerationReaders) {
  using core::BindingValueSource;
  using core::ListMode;
  using core::WriteOperation;
  using core::WriteOutcome;
  // The outcome names in the order the refusal lists them; adding or reordering an outcome changes
  // this text.
  const std::string seven =
      "expected one of `ok`, `notFound`, `multiple`, `invalidValue`, `rowAccess`, `error`, `skipped`";
  // From text, the position is where reading stopped. In `{"ok":null,"error":null}` the first null
  // ends at column 10 and a comma follows where the object should close, so column 10 is reported.
  // The parsed value has no such point: two members and none at all get the same `single key`
  // refusal. A value other than null is refused even under a valid name.
  const ReadCase cases[] = {
      // From text: the name, or an object of one member named by it holding null.
      {from_text<BindingValueSource>, R"( {"new" : null} )", R"("new")"},
      {from_text<BindingValueSource>, R"("const")", R"("const")"},
      {from_text<ListMode>, R"({"native":null})", R"("native")"},
      {from_text<WriteOperation>, R"({"insert":null})", R"("insert")"},
      {from_text<WriteOutcome>, R"({"notFound":null})", R"("notFound")"},
      {from_text<WriteOutcome>, "", "EOF while parsing a value at line 1 column 0"},
      {from_text<WriteOutcome>, "  ", "EOF while parsing a value at line 1 column 2"},
      {from_text<WriteOutcome>, "1", "expected value at line 1 column 1"},
      {from_text<WriteOutcome>, "[\"ok\"]", "expected value at line 1 column 1"},
      {from_text<WriteOutcome>, R"({"ok":null,"error":null})", "expected value at line 1 column 10"},
      {from_text<WriteOutcome>, R"({"ok":null)", "EOF while parsing an object at line 1 column 10"},
      {from_text<WriteOutcome>, R"({"ok":{}})", "invalid type: map, expected unit at line 1 column 6"},
      {from_text<WriteOutcome>, R"("unknown")", "unknown variant `unknown`, " + seven + " at line 1 column 9"},
      {from_text<ListMode>, R"("Native")", "unknown variant `Native`, expected `native` or `delimited` at line 1 column 8"},
      {from_text<BindingValueSource>, R"({"Key":null})",
       "unknown variant `Key`, expected one of `key`, `new`, `cleared`, `old`, `const`, `user`, `run`, `operation`, "
       "`now`, `recordId` at line 1 column 6"},
      // From a parsed value.
      {from_parsed<WriteOutcome>, R"({"ok": null})", R"("ok")"},
      {from_parsed<WriteOutcome>, R"({"ok": null, "error": null})", "invalid value: map, expected map with a single key"},
      {from_parsed<WriteOutcome>, "{}", "invalid value: map, expected map with a single key"},
      {from_parsed<WriteOutcome>, "1", "invalid type: integer `1`, expected string or map"},
      {from_parsed<WriteOutcome>, "null", "invalid type: null, expected string or map"},
      {from_parsed<WriteOperation>, R"({"delete":true})", "invalid type: boolean `true`, expected unit"},
      {from_parsed<WriteOperation>, R"("Delete")", "unknown variant `Delete`, expected one of `update`, `insert`, `delete`"},
  };
  expect_reads(cases);
}

// The `kind` member decides which target the other members are read as, so it has to be found
// before they can be understood, wherever it stands.
TEST(WritebackRecords, WriteTargetReaders) {
  using core::WriteTarget;
  const std::string five = "expected one of `replay`, `qvql`, `procedure`, `table`, `text`";
  // What all the table cases are written back as: the tag moves to the front whatever its place in
  // the input, and the two ids that are null or missing leave no key.
  const std::string table = R"({"kind":"table","object":{"name":"t","type":"u"}})";
  // In the array form the positions after the tag are the target's members in order: for a table
  // two optional ids, then the object, which may itself be an array as in `["t","u"]`. An empty
  // array has no tag and is refused like an object without `kind`. An unknown tag is reported at
  // its closing quote, column 15 of `{"kind":"Table"}`.
  const ReadCase cases[] = {
      {from_text<WriteTarget>, R"("table")",
       R"(invalid type: string "table", expected internally tagged enum WriteTarget at line 1 column 7)"},
      {from_parsed<WriteTarget>, R"("table")", R"(invalid type: string "table", expected internally tagged enum WriteTarget)"},
      {from_text<WriteTarget>, "7", "invalid type: integer `7`, expected internally tagged enum WriteTarget at line 1 column 1"},
      {from_text<WriteTarget>, "null", "invalid type: null, expected internally tagged enum WriteTarget at line 1 column 4"},
      {from_parsed<WriteTarget>, "true", "invalid type: boolean `true`, expected internally tagged enum WriteTarget"},
      // The tag may stand anywhere among the members, or first in the array form.
      {from_text<WriteTarget>, R"({"object":{"name":"t","type":"u"},"kind":"table"})", table},
      {from_parsed<WriteTarget>, R"({"object":{"name":"t","type":"u"},"kind":"table"})", table},
      {from_text<WriteTarget>, R"(["table",null,null,["t","u"]])", table},
      {from_parsed<WriteTarget>, R"(["qvql","x"])", R"({"kind":"qvql","text":"x"})"},
      {from_text<WriteTarget>, R"({"kind":"Table"})", "unknown variant `Table`, " + five + " at line 1 column 15"},
      {from_parsed<WriteTarget>, R"({"kind":"Table"})", "unknown variant `Table`, " + five},
      {from_text<WriteTarget>, R"({"text":"x"})", "missing field `kind` at line 1 column 12"},
      {from_parsed<WriteTarget>, "[]", "missing field `kind`"},
  };
  expect_reads(cases);
}

// A list of write actions fails whole at its first bad element; a request body names the element.
TEST(WritebackRecords, WriteActionListsAndBodies) {
  using body_answers::fits;
  using Actions = std::vector<core::WriteAction>;
  // The smallest action used here, 69 characters long; the columns expected below are counted from
  // that length, so editing this text shifts them.
  const std::string action = R"({"name":"n","operation":"update","target":{"kind":"qvql","text":"t"}})";
  // In the plain list the bracket and the action take 70 columns and the comma one, so the `5` is
  // at column 72. In a body, `{"actions":[` takes 12 columns instead of 1, and the refusal starts
  // with the path to the bad element. The path goes as deep as the fault: a missing member names
  // the action, `actions[1]`, while a bad value names the member itself,
  // `actions[0].target.dataSourceId`.
  const ReadCase cases[] = {
      {from_text<Actions>, "[]", "[]"},
      {from_text<Actions>, "[" + action + R"(,{"name":"m","operation":"merge"}])",
       "unknown variant `merge`, expected one of `update`, `insert`, `delete` at line 1 column 102"},
      {from_text<Actions>, "[" + action + ",5]", "invalid type: integer `5`, expected struct WriteAction at line 1 column 72"},
      {body_answers::answer<WritebackBody>, R"({"actions":[)" + action + R"(,{"name":"m","operation":"update"}]})",
       fits("actions[1]: missing field `target` at line 1 column 115")},
      {body_answers::answer<WritebackBody>,
       R"({"actions":[{"name":"m","operation":"update","target":{"kind":"table","object":{"name":"t","type":"u"},"dataSourceId":-1}}]})",
       fits("actions[0].target.dataSourceId: invalid value: integer `-1`, expected u64 at line 1 column 121")},
      {body_answers::answer<AuditBody>, R"({"entries":[)" + kRequiredObject + "," + elements(7) + "]}",
       fits("entries[1]: invalid length 13, expected struct WritebackAuditEntry with 18 elements at line 1 column 170")},
  };
  expect_reads(cases);
}

}  // namespace
}  // namespace tabrix::api::writeback_records_test
