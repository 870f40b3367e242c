// A dataset's settings records as the store writes them and reads them back: which members each
// writer leaves out, the words of its word sets, the untagged day of the month, optional records
// read from text, and the type names the readers' refusals end with.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/dataset/queries.hpp"
#include "tabrix-core/dataset/query_definition.hpp"
#include "tabrix-core/source/reload_rule.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::from_buffered;
using test::from_text;

// The smallest schema the write tests use: a number, a name and both counters at 1, everything
// else at its default. The counters are set so that the expected text shows them as written
// values.
DatasetSchema bare_settings_schema() {
  DatasetSchema s;
  s.dataset_id = 7;
  s.name = "n";
  s.next_field_id = 1;
  s.next_filter_id = 1;
  return s;
}

// One written text and what it must be. The text is owned because the writer makes it on the spot;
// the expected side only views a string literal, which lives as long as the program.
struct SettingsWritten {
  std::string text;
  std::string_view expected;
};

// Each row is written while the table is being built, and the loop at the end only compares. The
// first row shows the members a schema writes even at their defaults, such as deleted, the empty
// lists, binding, rows and display; later rows show what smaller records omit.
TEST(SchemaSettingsForms, WritersLeaveOutWhatTheFormSays) {
  DatasetSchema editors = bare_settings_schema();
  // Only this list is set beyond the bare schema, so the row that uses it compares just the tail
  // from the display member on. The part before that is already covered by the bare row.
  editors.query_editors = {7, 9};
  AskSettings ask;
  // The names are given as b, then a, but the expected text has a first: the policy is written in
  // name order, whatever order it was filled in.
  ask.field_policy = {{"b", AiFieldPolicy::Allow}, {"a", AiFieldPolicy::Exclude}};
  // A column format writes only what is set, so one member must come out alone.
  ColumnFormat two_decimals;
  two_decimals.decimals = 2;
  // Absence has several forms here. A retention writes its three members as null, while ThenKeep,
  // Display and AskSettings shrink to an empty object. AI notes write empty texts and an empty
  // fields object instead of dropping them, whereas a calculated field drops its empty last text.
  // MonthDay appears as a bare number or a bare text, so 1 and "last" can share one array.
  const SettingsWritten cases[] = {
      {json::write_json_text(bare_settings_schema()),
       R"({"datasetId":7,"name":"n","deleted":false,"fields":[],"nextFieldId":1,"filters":[],"nextFilterId":1,)"
       R"("binding":{"mode":"kept","home":"local","workspaceId":0,"datasetId":0,"source":null},)"
       R"("rows":{"dateTimeMode":"wallClock"},"display":{}})"},
      {json::write_json_text(editors).substr(json::write_json_text(editors).find(",\"display\"")),
       R"(,"display":{},"queryEditors":[7,9]})"},
      {json::write_json_text(SnapshotRetention{}), R"({"keepAll":null,"thenKeep":null,"dropOlderThan":null})"},
      {json::write_json_text(ThenKeep{}), "{}"},
      {json::write_json_text(ThenKeep{std::vector<std::uint8_t>{0, 6}, std::vector<MonthDay>{1u, "last"}}),
       R"({"weekdays":[0,6],"monthDays":[1,"last"]})"},
      {json::write_json_text(SnapshotSettings{"day", false, true, std::nullopt}),
       R"({"field":"day","stamped":false,"lockOlder":true})"},
      {json::write_json_text(Display{}), "{}"},
      {json::write_json_text(two_decimals), R"({"decimals":2})"},
      {json::write_json_text(CalculatedField{"T", "[a]", FieldType::Number, ""}),
       R"({"name":"T","formula":"[a]","type":"number"})"},
      {json::write_json_text(ask), R"({"fieldPolicy":{"a":"exclude","b":"allow"}})"},
      {json::write_json_text(AskSettings{}), "{}"},
      {json::write_json_text(AiNotes{}), R"({"rowGrain":"","fields":{},"rules":""})"},
      {json::write_json_text(AiFieldNote{}), R"({"description":"","unit":""})"},
      {json::write_json_text(FilterDef{3, 2, FieldType::Date, true, {}, {}}),
       R"({"filterId":3,"fieldId":2,"valueType":"date","caseFold":true})"},
      {json::write_json_text(FieldDef{1, "id", FieldType::Number}), R"({"fieldId":1,"name":"id","type":"number"})"},
      {json::write_json_text(FilterField{1, FieldType::Text, false}),
       R"({"fieldId":1,"valueType":"text","caseFold":false})"},
      {json::write_json_text(RowsPolicy{InputKeys{{"id"}, "src"}, std::nullopt, DateTimeMode::Zoned}),
       R"({"input":{"keyFields":["id"],"sourceDatasetName":"src"},"dateTimeMode":"zoned"})"},
  };
  for (const SettingsWritten& c : cases) EXPECT_EQ(c.text, c.expected);
}

// Ties each enumerator to its word, since stored documents hold the word and not the number.
TEST(SchemaSettingsForms, WordsInIndexOrder) {
  std::vector<FilterSource> sources;
  // The sources are made from the numbers 0 to 6 rather than from their names, so inserting or
  // reordering an enumerator shifts a word and fails here. Number 5, for instance, must be written
  // as snapshotField.
  for (std::uint8_t i = 0; i <= 6; ++i) sources.push_back(static_cast<FilterSource>(i));
  EXPECT_EQ(json::write_json_text(sources), R"(["report","manual","key","rowAccess","link","snapshotField","reload"])");
  // These sets are listed by name, so the check covers the word of each enumerator but not its
  // number.
  EXPECT_EQ(json::write_json_text(std::vector<FieldType>{FieldType::Text, FieldType::Number, FieldType::Date}),
            R"(["text","number","date"])");
  EXPECT_EQ(json::write_json_text(std::vector<DateTimeMode>{DateTimeMode::WallClock, DateTimeMode::Zoned}),
            R"(["wallClock","zoned"])");
  EXPECT_EQ(json::write_json_text(std::vector<AiFieldPolicy>{AiFieldPolicy::Exclude, AiFieldPolicy::Allow}),
            R"(["exclude","allow"])");
}

// One row of a table that mixes types. The readers for different records share this one function
// signature, so a plain function pointer is enough to pick the type for each row.
struct SettingsRead {
  std::string (*read)(std::string_view);
  std::string_view text;
  std::string_view shown;  ///< the value written back, or the refusal
};

// A row passes when the reader returns exactly the shown text, be it the value written back or the
// refusal, so accepted and refused input go through the same comparison.
TEST(SchemaSettingsForms, ReadsAndRefusals) {
  // Rows that read from a buffered value expect this message without a position. The same failure
  // read from text adds one: in {"monthDays":[1,"last",-1]} the -1 ends at column 25.
  constexpr std::string_view kNoMonthDay = "data did not match any variant of untagged enum MonthDay";
  // Quoted digits stay a text, so "31" is written back with its quotes and is not the number 31.
  // For an optional record, "nul" and "nux" are both taken as an attempt at null and fail at
  // column 3, the first for lack of input and the second for a wrong letter. The last row gives
  // the binding as an array of two, so its other members take their defaults; queryeditors in
  // lower case is skipped as unknown, and an empty columnFormats vanishes again on writing.
  const SettingsRead cases[] = {
      // A day of the month: a whole number that fits 32 bits, else a text.
      {from_buffered<MonthDay>, "31", "31"},
      {from_buffered<MonthDay>, "4294967295", "4294967295"},
      {from_buffered<MonthDay>, R"("last")", R"("last")"},
      {from_buffered<MonthDay>, R"("31")", R"("31")"},
      {from_buffered<MonthDay>, "-1", kNoMonthDay},
      {from_buffered<MonthDay>, "4294967296", kNoMonthDay},
      {from_buffered<MonthDay>, "1.5", kNoMonthDay},
      {from_buffered<MonthDay>, "true", kNoMonthDay},
      {from_buffered<MonthDay>, "[1]", kNoMonthDay},
      {from_buffered<MonthDay>, R"({"last":null})", kNoMonthDay},
      {from_text<ThenKeep>, R"({"monthDays":[1,"last",-1]})",
       "data did not match any variant of untagged enum MonthDay at line 1 column 25"},
      // An optional record from text: null (after white space too) is none; anything else is the
      // record's reader's.
      {from_text<std::optional<AskSettings>>, "null", "null"},
      {from_text<std::optional<AskSettings>>, " \t\r\nnull", "null"},
      {from_text<std::optional<AskSettings>>, " {}", "{}"},
      {from_text<std::optional<AskSettings>>, "nul", "EOF while parsing a value at line 1 column 3"},
      {from_text<std::optional<AskSettings>>, "nux", "expected ident at line 1 column 3"},
      {from_text<std::optional<Span>>, "{}", "missing field `count` at line 1 column 2"},
      {from_text<std::optional<ThenKeep>>, R"({"weekdays":null})", "{}"},
      {from_text<std::optional<SnapshotRetention>>, "{}", R"({"keepAll":null,"thenKeep":null,"dropOlderThan":null})"},
      // Words match exactly, case included.
      {from_text<FilterSource>, R"("snapshotField")", R"("snapshotField")"},
      {from_text<FilterSource>, R"("Report")",
       "unknown variant `Report`, expected one of `report`, `manual`, `key`, `rowAccess`, `link`, `snapshotField`, "
       "`reload` at line 1 column 8"},
      // A span's unit: the word, or an object of exactly that one word holding null.
      {from_text<SpanUnit>, R"( "weeks")", R"("weeks")"},
      {from_text<SpanUnit>, R"({"weeks":null})", R"("weeks")"},
      {from_text<SpanUnit>, R"({"weeks":null,"days":null})", "expected value at line 1 column 13"},
      {from_text<SpanUnit>, R"("Days")",
       "unknown variant `Days`, expected one of `days`, `weeks`, `months`, `years` at line 1 column 6"},
      // Names a schema does not have are passed over with their values.
      {from_text<DatasetSchema>,
       R"({"x":{"datasetId":1},"datasetId":7,"name":"n","fields":[],"nextFieldId":1,"nextFilterId":1,)"
       R"("binding":["kept","local"],"queryeditors":[1],"display":{"columnFormats":{}}})",
       R"({"datasetId":7,"name":"n","deleted":false,"fields":[],"nextFieldId":1,"filters":[],"nextFilterId":1,)"
       R"("binding":{"mode":"kept","home":"local","workspaceId":0,"datasetId":0,"source":null},)"
       R"("rows":{"dateTimeMode":"wallClock"},"display":{}})"},
  };
  // The input text is added to a failure, because the rows have no names of their own.
  for (const SettingsRead& c : cases) EXPECT_EQ(c.read(c.text), c.shown) << c.text;
}

// Each record's type refusal ends with its own type name.
TEST(SchemaSettingsForms, TypeRefusalsNameTheRecord) {
  // The same pairing as in the table above, but with a type name in place of the whole message,
  // which the loop builds around it.
  struct Named {
    std::string (*read)(std::string_view);
    std::string_view type;
  };
  // Further records can be added with their type name alone; no valid sample of their members is
  // needed, because the refusal comes before any member is read.
  const Named cases[] = {
      {from_text<RowAccessDoc>, "RowAccessDoc"},   {from_text<AddedValue>, "AddedValue"},
      {from_text<SnapshotOptions>, "SnapshotOptions"}, {from_text<IncrementalRule>, "IncrementalRule"},
      {from_text<ReloadWindow>, "ReloadWindow"},   {from_text<WindowParameters>, "WindowParameters"},
      {from_text<ReloadKeys>, "ReloadKeys"},       {from_text<DeletedFlag>, "DeletedFlag"},
      {from_text<QueryRefresh>, "QueryRefresh"},   {from_text<QueryDefinition>, "QueryDefinition"},
      {from_text<ReplayArg>, "ReplayArg"},         {from_text<ReplayBinding>, "ReplayBinding"},
      {from_text<Span>, "Span"},                   {from_text<ThenKeep>, "ThenKeep"},
      {from_text<SnapshotRetention>, "SnapshotRetention"},
  };
  // A boolean is neither an object nor an array, so each reader refuses it as a whole. The
  // position is column 4, the last letter of the word.
  for (const Named& c : cases)
    EXPECT_EQ(c.read("true"), "invalid type: boolean `true`, expected struct " + std::string(c.type) +
                                  " at line 1 column 4");
}

// The member names each record's reader places, in the order of its array form; any other name is
// skipped.
TEST(SchemaSettingsForms, MemberNamesInOrder) {
  // Refers to a record's form and lists the names expected from it.
  struct Members {
    const json::RecordForm& form;
    std::vector<std::string_view> names;
  };
  // The empty type_identity argument selects the form by record type, so no record has to be
  // built. Order matters because arrays are read by position: the binding array ["kept","local"]
  // above fills mode and then home, so swapping two names would send stored elements to the wrong
  // members.
  const Members cases[] = {
      {json_form(std::type_identity<DatasetSchema>{}),
       {"datasetId", "name", "deleted", "fields", "nextFieldId", "filters", "nextFilterId", "binding", "rows", "display",
        "ask", "writeback", "queryEditors", "queryDefinition"}},
      {json_form(std::type_identity<AskSettings>{}), {"notes", "fieldPolicy"}},
      {json_form(std::type_identity<SnapshotSettings>{}), {"field", "stamped", "lockOlder", "retention"}},
      {json_form(std::type_identity<AiNotes>{}), {"rowGrain", "fields", "rules"}},
      {json_form(std::type_identity<InputKeys>{}), {"keyFields", "sourceDatasetName"}},
      {json_form(std::type_identity<PublishedTo>{}), {"workspaceId", "datasetId", "dataSourceId"}},
      {json_form(std::type_identity<RefreshClaim>{}), {"claimedBy", "claimedUntil"}},
      {json_form(std::type_identity<ReplayBinding>{}), {"replayQueryId", "folder", "name", "args"}},
      {json_form(std::type_identity<QueryDefinition>{}),
       {"text", "resultSet", "ownerUserId", "columns", "refresh", "sources", "replay"}},
      {json_form(std::type_identity<GuestShare>{}), {"sharedAt", "emailSent", "emailedAt", "openedAt", "openCount"}},
      {json_form(std::type_identity<PublicLink>{}),
       {"enabled", "groupId", "expiresAt", "setBy", "setAt", "token", "createdBy", "createdAt", "openedAt",
        "recipients"}},
      {json_form(std::type_identity<EmbedSetting>{}), {"signedIn", "origins", "setBy", "setAt"}},
      {json_form(std::type_identity<SupportCopyMark>{}),
       {"ticketId", "sourceTenantId", "sourceReportId", "createdAt", "copiedReportId"}},
      {json_form(std::type_identity<SnapshotRetention>{}), {"keepAll", "thenKeep", "dropOlderThan"}},
      {json_form(std::type_identity<Span>{}), {"count", "unit"}},
      {json_form(std::type_identity<ThenKeep>{}), {"weekdays", "monthDays"}},
      {json_form(std::type_identity<WritebackSettings>{}), {"keyFields", "actions"}},
  };
  // The whole list is compared, so a member that is added, dropped or moved fails, and the form's
  // own expecting text tells which record it was.
  for (const Members& c : cases) EXPECT_EQ(test::member_keys(c.form), c.names) << c.form.expecting;
}

}  // namespace
}  // namespace tabrix::core
