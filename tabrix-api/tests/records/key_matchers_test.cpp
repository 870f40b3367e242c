// The key matchers, name matchers and list readers of the records the API reads: the keys and names
// each reader knows, in declaration order; exact matching (a name differing in case or length is an
// unknown key, skipped, or an unknown name, refused); the integer index that only the rows-policy
// body's buffered date-time mode takes; and lists that fail whole at their first bad element.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bodies/body_answers.hpp"
#include "bodies/report_bodies.hpp"
#include "bodies/writeback_bodies.hpp"
#include "query/run_bodies.hpp"
#include "tabrix-core/cell/field_type.hpp"
#include "tabrix-core/dataset/ask.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/dataset/queries.hpp"
#include "tabrix-core/dataset/query_definition.hpp"
#include "tabrix-core/dataset/saved_query.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/writeback/change_set.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-core/writeback/writeback_audit.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::api::key_matchers_test {
namespace {

namespace json = core::json;
using body_answers::answer;
using body_answers::fits;
using Names = std::vector<std::string_view>;

template <class T>
Names keys_of() {
  // Takes the keys from the record's declared form, without reading any text. The type_identity
  // argument lets the call find the json_form that stands in the record's own namespace.
  return core::test::member_keys(json_form(std::type_identity<T>{}));
}
template <class E>
Names words_of() {
  const json::EnumForm& form = json_form(std::type_identity<E>{});
  // Copies the form's words in their order, so that they can be compared with a plain list.
  return Names(form.words.begin(), form.words.end());
}

TEST(KeyMatchers, KeysAndNamesInDeclarationOrder) {
  // Whole lists are compared, so a key or name that is added, removed, renamed or moved fails its
  // row; a change to a record needs the same change here. Order counts because a record may also
  // be read from an array by position, and an enumeration by index.
  const struct {
    const char* record;
    Names known;
    Names expected;
  } cases[] = {
      {"DatasetSchema", keys_of<core::DatasetSchema>(),
       {"datasetId", "name", "deleted", "fields", "nextFieldId", "filters", "nextFilterId", "binding", "rows", "display",
        "ask", "writeback", "queryEditors", "queryDefinition"}},
      {"SavedQueryDoc", keys_of<core::SavedQueryDoc>(),
       {"savedQueryId", "name", "folder", "ownerUserId", "text", "version", "createdAt", "updatedAt", "updatedBy"}},
      {"ReplayQueryDoc", keys_of<core::ReplayQueryDoc>(),
       {"replayQueryId", "name", "folder", "ownerUserId", "params", "text", "version", "createdAt", "updatedAt",
        "updatedBy", "readOnly"}},
      {"QueryDefinition", keys_of<core::QueryDefinition>(),
       {"text", "resultSet", "ownerUserId", "columns", "refresh", "sources", "replay"}},
      {"RefreshState", keys_of<core::RefreshState>(),
       {"lastRunAt", "lastStatus", "lastMessage", "lastRows", "sourceChangedAt", "refreshRequestedAt", "nextDueAt",
        "reloadSinceAt", "claim"}},
      {"Binding", keys_of<core::Binding>(), {"parameter", "source", "field", "patch", "listMode", "delimiter", "value"}},
      {"WriteAction", keys_of<core::WriteAction>(),
       {"actionId", "name", "operation", "order", "enabled", "dryRun", "notifyAuthorOnFailure", "target", "keys",
        "bindings", "authorUserId", "createdAt", "updatedAt", "updatedBy", "authorOk", "disabledReason"}},
      {"ChangeRow", keys_of<core::ChangeRow>(), {"rowIndex", "kind", "rowId", "version", "key", "old", "new", "cleared"}},
      {"WritebackAuditEntry", keys_of<core::WritebackAuditEntry>(),
       {"runId", "at", "invokerUserId", "authorUserId", "actionId", "actionName", "operation", "target", "rowIndex",
        "key", "old", "new", "cleared", "outcome", "affected", "message", "dryRun", "restricted"}},
      {"DateTimeMode", words_of<core::DateTimeMode>(), {"wallClock", "zoned"}},
      {"FilterSource", words_of<core::FilterSource>(),
       {"report", "manual", "key", "rowAccess", "link", "snapshotField", "reload"}},
      {"QueryRefreshMode", words_of<core::QueryRefreshMode>(), {"manual", "onChange", "hourly", "daily"}},
      {"RefreshStatus", words_of<core::RefreshStatus>(), {"never", "ok", "paused", "failed"}},
      {"FieldValueType", words_of<core::FieldType>(), {"text", "number", "date"}},
      {"FieldPolicy", words_of<core::AiFieldPolicy>(), {"exclude", "allow"}},
      {"QueryFolder", words_of<core::SavedQueryFolder>(), {"mine", "shared"}},
      {"ReplayArgKind", words_of<core::ReplayArgKind>(), {"fixed", "input"}},
      {"BindingValueSource", words_of<core::BindingValueSource>(),
       {"key", "new", "cleared", "old", "const", "user", "run", "operation", "now", "recordId"}},
      {"ListMode", words_of<core::ListMode>(), {"native", "delimited"}},
      {"WriteOperation", words_of<core::WriteOperation>(), {"update", "insert", "delete"}},
      {"WriteOutcome", words_of<core::WriteOutcome>(),
       {"ok", "notFound", "multiple", "invalidValue", "rowAccess", "error", "skipped"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.known, c.expected) << c.record;
}

// A text read by one reader: the record written back, or the refusal.
struct Case {
  // A plain function pointer, so that readers of different records, and both the text reader and
  // the body reader, can share one table.
  std::string (*read)(std::string_view);
  std::string text;
  std::string shown;
};

void expect_cases(std::span<const Case> cases) {
  // A failed case does not stop the loop; the input text is printed to tell which one it was.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.shown) << c.text;
}

// The full text of a default schema. The tests cut and extend it instead of spelling out a schema,
// and so rely on two things in it: `datasetId` is its first member, and `rows` is an object.
const std::string kSchema = core::json::write_json_text(core::DatasetSchema{});
// The members an action is given here, without braces, so that a case can append more before
// closing the object. The others are filled in by the reader.
const std::string kAction = R"("name":"n","operation":"update","target":{"kind":"qvql","text":"t"})";

TEST(KeyMatchers, KeysMatchWholeAndExactly) {
  // The schema without its opening brace; a case supplies the brace and a member of its own in
  // front.
  const std::string schema_tail = kSchema.substr(1);
  // Drops everything up to the first comma, which is the `datasetId` member, and puts the brace
  // back.
  const std::string schema_without_id = "{" + kSchema.substr(kSchema.find(',') + 1);
  // The minimal action as written back, with defaults filled in. It is also the expected answer
  // wherever an extra key is unknown and must change nothing.
  const std::string action_written = answer<core::WriteAction>("{" + kAction + "}");
  // Swaps the default true for false in the written text. 28 is the length of
  // `"notifyAuthorOnFailure":true`, so the second piece starts right behind it.
  const std::string notify_off =
      action_written.substr(0, action_written.find("\"notifyAuthorOnFailure\":true")) + "\"notifyAuthorOnFailure\":false" +
      action_written.substr(action_written.find("\"notifyAuthorOnFailure\":true") + 28);
  // In the second case `{"DatasetId":7,` adds 15 bytes and one brace is dropped, so the object
  // ends at the size plus 14, where the missing `datasetId` is noticed. In the third, 15 bytes and
  // the 11 of the repeated key make 26. A key that is shorter, differs in case or has a trailing
  // blank is skipped like any unknown one.
  const Case cases[] = {
      // An unknown member is read to its end and dropped, whatever it holds.
      {core::test::from_text<core::DatasetSchema>, R"({"comment":{"a":[1,{"b":null}]},)" + schema_tail, kSchema},
      {core::test::from_text<core::DatasetSchema>, R"({"DatasetId":7,)" + schema_without_id.substr(1),
       "missing field `datasetId` at line 1 column " + std::to_string(schema_without_id.size() + 14)},
      {core::test::from_text<core::DatasetSchema>, R"({"datasetId":1,)" + schema_tail,
       "duplicate field `datasetId` at line 1 column 26"},
      {answer<core::WriteAction>, "{" + kAction + R"(,"notifyAuthorOnFailure":false})", notify_off},
      {answer<core::WriteAction>, "{" + kAction + R"(,"notifyAuthor":false,"NotifyAuthorOnFailure":false})", action_written},
      {answer<core::WriteAction>, "{" + kAction + R"(,"notifyAuthorOnFailure ":false})", action_written},
      {answer<core::WriteAction>, R"({"name":"n","operation":"update","target":{"kind":"Table"}})",
       fits("target: unknown variant `Table`, expected one of `replay`, `qvql`, `procedure`, `table`, `text` at line 1 "
            "column 57")},
      {answer<core::WritebackAuditEntry>,
       R"({"runId":9,"at":"2024-05-01T08:00:00Z","invokerUserId":3,"authorUserId":4,"operation":"insert","outcome":"unknown"})",
       fits("outcome: unknown variant `unknown`, expected one of `ok`, `notFound`, `multiple`, `invalidValue`, "
            "`rowAccess`, `error`, `skipped` at line 1 column 114")},
      {answer<core::ChangeRow>, R"({"kind":"delete","rowIndex":1,"rowIndex":2})",
       fits("duplicate field `rowIndex` at line 1 column 40")},
      {answer<core::ChangeRow>, R"({"Kind":"delete"})", fits("missing field `kind` at line 1 column 17")},
  };
  expect_cases(cases);
}

// The rows-policy body holds the policy's members beside its own and reads them from the members it
// held aside: there, and only there, a date-time mode may be given by its index.
TEST(KeyMatchers, RowsPolicyDateTimeModeByNameOrIndex) {
  // What four spellings must all give: the name, the name as a key with null or with an empty
  // object, and the index 1. Members not given are written as null.
  const std::string zoned = R"({"timeZone":null,"onCollision":null,"dateTimeMode":"zoned"})";
  // The held-aside members are read once the object is complete, so their refusals point at its
  // closing brace: `{"dateTimeMode":2}` fails at column 18, though the 2 is at 17. `onCollision`
  // is read on the spot and fails at column 16, on the number itself. The empty object accepted
  // for `zoned` is refused where a name is read straight from text.
  const Case cases[] = {
      {answer<core::RowsPolicyInput>, R"({"dateTimeMode":"zoned"})", zoned},
      {answer<core::RowsPolicyInput>, R"({"dateTimeMode":{"zoned":null}})", zoned},
      {answer<core::RowsPolicyInput>, R"({"dateTimeMode":{"zoned":{}}})", zoned},
      {answer<core::RowsPolicyInput>, R"({"dateTimeMode":1})", zoned},
      {answer<core::RowsPolicyInput>, R"({"dateTimeMode":0,"timeZone":"UTC"})",
       R"({"timeZone":"UTC","onCollision":null,"dateTimeMode":"wallClock"})"},
      {answer<core::RowsPolicyInput>, R"({"dateTimeMode":2})",
       fits("dateTimeMode: invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 18")},
      {answer<core::RowsPolicyInput>, R"({"dateTimeMode":-1})",
       fits("dateTimeMode: invalid value: integer `-1`, expected variant index 0 <= i < 2 at line 1 column 19")},
      {answer<core::RowsPolicyInput>, R"({"dateTimeMode":"Zoned"})",
       fits("dateTimeMode: unknown variant `Zoned`, expected `wallClock` or `zoned` at line 1 column 24")},
      {answer<core::RowsPolicyInput>, R"({"dateTimeMode":{"zoned":1}})",
       fits("dateTimeMode.zoned: invalid type: integer `1`, expected unit at line 1 column 28")},
      // The body's own members are read from the text, where a word is never a number.
      {answer<core::RowsPolicyInput>, R"({"onCollision":1})", body_answers::parse("onCollision: expected value at line 1 column 16")},
  };
  expect_cases(cases);
  // The stored schema reads its policy from the text itself: no index there.
  const std::string schema = kSchema.substr(0, kSchema.find("\"rows\":{") + 8) + R"("dateTimeMode":1,)" +
                             kSchema.substr(kSchema.find("\"rows\":{") + 8);
  // Compares only the 14 characters of "expected value", because the column behind them depends on
  // the length of the default schema. The index was put in as the first member of `rows`, so it is
  // met before the policy's other members.
  EXPECT_EQ(core::test::read_error<core::DatasetSchema>(schema).substr(0, 14), "expected value") << schema;
}

TEST(KeyMatchers, ListsFailWholeAtTheFirstBadElement) {
  // 45 bytes long, which gives the columns below: bracket, binding and comma make 47, so a
  // following 5 is refused at 48 and `"p"`, three bytes, at 50.
  const std::string binding = R"({"parameter":"@a","source":"key","field":"a"})";
  // An audit entry with the members that must be there, so that the refusal in its case comes from
  // the second entry and not from this one.
  const std::string entry =
      R"({"runId":1,"at":"2024-05-01T08:00:00Z","invokerUserId":2,"authorUserId":3,"operation":"update","outcome":"ok"})";
  // In the refused lists the first element is good and still nothing of the list is returned; the
  // path gives the bad element's index, counted from 0. A record may also come as an array of its
  // members in declaration order: in `["@b","Key"]` place 1 is the binding's source, hence
  // `bindings[1][1]`, and `[1,2]` passes as a favorite. Numbers in quotes are not converted, so
  // `"1"` is no run id.
  const Case cases[] = {
      {core::test::from_text<std::vector<core::Binding>>, "[]", "[]"},
      {core::test::from_text<std::vector<core::Binding>>, "[" + binding + ",5]",
       "invalid type: integer `5`, expected struct Binding at line 1 column 48"},
      {core::test::from_text<std::vector<core::Binding>>, "[" + binding + R"(,"p"])",
       R"(invalid type: string "p", expected struct Binding at line 1 column 50)"},
      {answer<core::WriteAction>, "{" + kAction + R"(,"bindings":[)" + binding + R"(,["@b","Key"]]})",
       fits("bindings[1][1]: unknown variant `Key`, expected one of `key`, `new`, `cleared`, `old`, `const`, "
            "`user`, `run`, `operation`, `now`, `recordId` at line 1 column 138")},
      {answer<WritebackBody>, R"({"actions":[]})", R"({"keyFields":[],"actions":[]})"},
      {answer<WritebackBody>, R"({"actions":[{)" + kAction + R"(},{"name":"m"}]})",
       fits("actions[1]: missing field `operation` at line 1 column 94")},
      {answer<WritebackRunBody>, R"({"rows":[]})", R"({"rows":[]})"},
      {answer<WritebackRunBody>, R"({"rows":[{"kind":"delete"},{"kind":"remove"}]})",
       fits("rows[1].kind: unknown variant `remove`, expected one of `update`, `insert`, `delete` at line 1 column 43")},
      {answer<AuditBody>, R"({"entries":[]})", R"({"entries":[]})"},
      {answer<AuditBody>, R"({"entries":[)" + entry + R"(,{"runId":"1"}]})",
       fits(R"(entries[1].runId: invalid type: string "1", expected u64 at line 1 column 135)")},
      {answer<OrderBody>, R"({"favorites":[[1,2],{"tenantId":1}]})",
       fits("favorites[1]: missing field `reportId` at line 1 column 34")},
      {answer<CreateBody>, R"({"datasets":[{"datasetId":1},{"version":2}]})",
       fits("datasets[1]: missing field `datasetId` at line 1 column 42")},
      {answer<QueryDatasetBody>, R"({"replay":{"replayQueryId":1,"args":[{"name":"a","kind":"fixed"},{"name":"b","kind":"Fixed"}]}})",
       fits("replay.args[1].kind: unknown variant `Fixed`, expected `fixed` or `input` at line 1 column 91")},
  };
  expect_cases(cases);
}

}  // namespace
}  // namespace tabrix::api::key_matchers_test
