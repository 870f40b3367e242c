// Source reads, write-back words, bindings, schedules, query definitions, refresh states, run
// logs and resolved reload windows: every text these records are written as, and every refusal
// their readers give, in the words of the record readers ("unit value" for a found null).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tabrix-core/dataset/query_definition.hpp"
#include "tabrix-core/dataset/queries.hpp"
#include "tabrix-core/source/reload.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/desktop/run_log.hpp"
#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-core/source/reload_rule.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/record_dialect.hpp"
#include "tabrix-core/source/binding_summary.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-core/writeback/writeback_audit.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::from_buffered;
using test::from_parsed;
using test::from_text;

// One reading and its expected result. The reader is a plain function pointer, so a single table
// can mix record types and the ways of reading them: from text, from a parsed value or from
// buffered content. A successful read is compared by the text it is written back as, which also
// shows what the writer leaves out.
struct RecordCase {
  std::string (*read)(std::string_view, const json::Dialect&);
  std::string_view text;
  std::string_view shown;  ///< the value written back, or the refusal
};

// The record dialect is passed on every call because the expected wording depends on it: a found
// null is "unit value" here, while the same refusal read without that dialect says "null". The
// input is added to the failure message, since the loop's line number would not tell the cases
// apart.
void expect_record_cases(std::span<const RecordCase> cases) {
  for (const RecordCase& c : cases) EXPECT_EQ(c.read(c.text, json::kRecordDialect), c.shown) << c.text;
}

// What a query with nothing set is written as. The three lists are written even when empty, while
// an unset object, text or time zone is left out, so `{}`, `[]` and a null time zone all come back
// as this text.
constexpr std::string_view kEmptyQuery = R"({"columns":[],"filters":[],"parameters":[]})";

TEST(SourceQueryCases, Written) {
  Query by_object;
  by_object.object = ObjectRef{"Orders", ObjectKind::Table};
  EXPECT_EQ(json::write_json_text(by_object),
            R"({"object":{"name":"Orders","type":"table"},"columns":[],"filters":[],"parameters":[]})");
  // The time zone goes after the three lists, and the unset object leaves no `object` member
  // behind.
  Query zoned;
  zoned.time_zone = "Europe/Oslo";
  EXPECT_EQ(json::write_json_text(zoned), R"({"columns":[],"filters":[],"parameters":[],"timeZone":"Europe/Oslo"})");
}

// A query may also be given as an array in the order object, text, columns, filters, parameters,
// time zone. Missing trailing elements take their defaults, so `[null,null,["Region"]]` sets only
// the columns, but a seventh element is refused. A null is accepted for the optional members and
// refused for the lists, and the unknown member `limit` is passed over. Only the reader from text
// adds a position: column 26 is the closing quote of the repeated `columns`.
TEST(SourceQueryCases, Read) {
  const RecordCase cases[] = {
      {from_parsed<Query>, "{}", kEmptyQuery},
      {from_parsed<Query>, "[]", kEmptyQuery},
      {from_buffered<Query>, "[]", kEmptyQuery},
      {from_parsed<Query>, R"({"columns":null})", "invalid type: unit value, expected a sequence"},
      {from_buffered<Query>, R"({"filters":null})", "invalid type: unit value, expected a sequence"},
      {from_parsed<Query>, R"({"timeZone":null})", kEmptyQuery},
      {from_buffered<Query>, R"({"columns":["a"],"columns":["b"]})", "duplicate field `columns`"},
      {from_text<Query>, R"({"columns":["a"],"columns":["b"]})", "duplicate field `columns` at line 1 column 26"},
      {from_parsed<Query>, R"({"limit":10,"columns":["a"]})", R"({"columns":["a"],"filters":[],"parameters":[]})"},
      {from_parsed<Query>, R"(["x"])", "invalid type: string \"x\", expected struct ObjectRef"},
      {from_parsed<Query>, R"([null,null,["Region"]])", R"({"columns":["Region"],"filters":[],"parameters":[]})"},
      {from_buffered<Query>, R"([null,null,[],[],[],null,1])", "invalid length 7, expected 6 elements in sequence"},
      {from_parsed<Query>, R"({"filters":[{"column":"Region"}]})", "missing field `operator`"},
      {from_buffered<Query>, R"({"filters":[{"column":"Region"}]})", "missing field `operator`"},
      {from_parsed<Query>, "true", "invalid type: boolean `true`, expected struct Query"},
  };
  expect_record_cases(cases);
}

TEST(WriteSideCases, WordsAndTargets) {
  const char* const outcomes[] = {"ok", "notFound", "multiple", "invalidValue", "rowAccess", "error", "skipped"};
  // The index is cast straight to the enum, so this array fixes the numeric order of the outcomes
  // as well as their words: 0 is `ok` and 6 is `skipped`. Inserting or moving an enumerator needs
  // the same change here.
  for (std::size_t i = 0; i < std::size(outcomes); ++i)
    EXPECT_EQ(json::write_json_value(static_cast<WriteOutcome>(i)), json::Value(std::string(outcomes[i])));
  // Words are matched by exact case. Column 4 is the closing quote of `"Ok"`, so the word is read
  // in full before it is refused.
  EXPECT_EQ(from_text<WriteOutcome>(R"("Ok")", json::kRecordDialect),
            "unknown variant `Ok`, expected one of `ok`, `notFound`, `multiple`, `invalidValue`, `rowAccess`, `error`, "
            "`skipped` at line 1 column 4");
  EXPECT_EQ(json::write_json_value(BindingValueSource::RecordId), json::Value(std::string("recordId")));
  EXPECT_EQ(json::write_json_value(BindingValueSource::Key), json::Value(std::string("key")));
  // Both members are written even when they are empty, unlike the optional members of a query.
  EXPECT_EQ(json::write_json_text(json::write_json_value(TargetObject{})), R"({"name":"","type":""})");
  EXPECT_EQ(from_parsed<WriteTarget>(R"({"kind":"Table"})", json::kRecordDialect),
            "unknown variant `Table`, expected one of `replay`, `qvql`, `procedure`, `table`, `text`");
}

// Optional members are written only when they differ from their default, and the default of
// `allowPublicReports` depends on the record. A gateway connection starts from false and writes
// only true; a summary starts from true and writes only false. Swapping the two would silently
// change the meaning of stored records that lack the member.
TEST(BindingCases, Written) {
  EXPECT_EQ(json::write_json_text(SourceConnection(LocalConnection{"c1", {}})), R"({"kind":"local","connectionId":"c1"})");
  EXPECT_EQ(json::write_json_text(SourceConnection(GatewayConnection{7, false})), R"({"kind":"gateway","dataSourceId":7})");
  EXPECT_EQ(json::write_json_text(SourceConnection(GatewayConnection{7, true})),
            R"({"kind":"gateway","dataSourceId":7,"allowPublicReports":true})");
  EXPECT_EQ(json::write_json_text(BindingSummary{BindingMode::ReadThrough, {}, false, true}), R"({"mode":"readThrough"})");
  EXPECT_EQ(json::write_json_text(BindingSummary{BindingMode::ReadThrough, {}, false, false}),
            R"({"mode":"readThrough","allowPublicReports":false})");
  EXPECT_EQ(json::write_json_text(BindingSummary{BindingMode::ReadThrough, BindingSourceKind::Replay, true, true}),
            R"({"mode":"readThrough","source":"replay","gateway":true})");
  // The third member is an optional data source id and leaves nothing in the text when unset.
  EXPECT_EQ(json::write_json_text(PublishedTo{1, 2, {}}), R"({"workspaceId":1,"datasetId":2})");
}

// Sources are tagged by `kind`, which may stand anywhere in the object and is written first. In
// the array form the tag comes first and is not counted: `["dataset",4]` is refused with length 1
// and `["dataset",4,9,1]` with length 3, against the 2 elements expected. Modes may be a word or a
// map with that word as its single key and null as its value. Numbers are held to their width, so
// 4294967296, one more than a u32 can hold, is refused, while an interval of 0 minutes is read and
// written back unchanged.
TEST(BindingCases, Read) {
  const std::string_view five = "expected one of `query`, `dataset`, `replay`, `qvql`, `spreadsheet`";
  const std::string unknown_query = "unknown variant `Query`, " + std::string(five);
  // Where a refusal points depends on whether the content was buffered. The connection tag 2
  // inside a query source is reported at column 68, the end of the whole text, while the tag 1 of
  // a stored binding's source is reported at column 48, the digit itself. A dataset binding also
  // passes over the members `Mode` and `refresh`, and writes zero ids and a null source instead of
  // omitting them.
  const RecordCase cases[] = {
      {from_text<BindingSource>, R"({"query":{},"kind":"query","connection":{"kind":"local","connectionId":"c1"}})",
       R"({"kind":"query","connection":{"kind":"local","connectionId":"c1"},"query":{"columns":[],"filters":[],"parameters":[]}})"},
      {from_parsed<BindingSource>, R"(["dataset",4,9])", R"({"kind":"dataset","workspaceId":4,"datasetId":9})"},
      {from_parsed<BindingSource>, R"(["dataset",4])",
       "invalid length 1, expected struct variant BindingSource::Dataset with 2 elements"},
      {from_parsed<BindingSource>, R"(["dataset",4,9,1])", "invalid length 3, expected 2 elements in sequence"},
      {from_parsed<BindingSource>, R"({"kind":"dataset","workspaceId":4})", "missing field `datasetId`"},
      {from_parsed<BindingSource>, R"({"kind":"dataset","workspaceId":-4,"datasetId":9})",
       "invalid value: integer `-4`, expected u64"},
      {from_parsed<BindingSource>, R"("query")",
       "invalid type: string \"query\", expected internally tagged enum BindingSource"},
      {from_parsed<BindingSource>, "{}", "missing field `kind`"},
      {from_parsed<BindingSource>, R"({"kind":0})", "invalid type: integer `0`, expected variant identifier"},
      {from_parsed<std::optional<BindingSource>>, "null", "null"},
      {from_text<BindingSource>, "null",
       "invalid type: unit value, expected internally tagged enum BindingSource at line 1 column 4"},
      {from_buffered<SourceConnection>, R"({"kind":"gateway","dataSourceId":3})", R"({"kind":"gateway","dataSourceId":3})"},
      {from_buffered<SourceConnection>, R"({"kind":"gateway","dataSourceId":3,"allowPublicReports":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {from_buffered<SourceConnection>, R"({"kind":"local"})", "missing field `connectionId`"},
      {from_buffered<SourceConnection>, R"({"kind":"Local"})", "unknown variant `Local`, expected `local` or `gateway`"},
      {from_buffered<SourceConnection>, R"(["gateway"])",
       "invalid length 0, expected struct variant SourceConnection::Gateway with 2 elements"},
      {from_text<BindingSource>, R"({"kind":"query","query":{},"connection":{"kind":1,"dataSourceId":5}})",
       R"({"kind":"query","connection":{"kind":"gateway","dataSourceId":5},"query":{"columns":[],"filters":[],"parameters":[]}})"},
      {from_text<BindingSource>, R"({"kind":"query","query":{},"connection":{"kind":2,"dataSourceId":5}})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 68"},
      // A tag index is taken only from buffered content: a stored binding's own source needs its word.
      {from_text<DatasetBinding>, R"({"mode":"kept","home":"local","source":{"kind":1,"workspaceId":4,"datasetId":9}})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 48"},
      {from_parsed<RefreshSchedule>, R"({"kind":"weekly","days":["mon"],"at":"07:00"})",
       R"({"kind":"weekly","at":"07:00","days":["mon"]})"},
      {from_parsed<RefreshSchedule>, R"(["weekly","07:00",["mon"]])", R"({"kind":"weekly","at":"07:00","days":["mon"]})"},
      {from_parsed<RefreshSchedule>, R"({"kind":"weekly","at":"07:00"})", "missing field `days`"},
      {from_parsed<RefreshSchedule>, R"({"kind":"interval","minutes":0})", R"({"kind":"interval","minutes":0})"},
      {from_parsed<RefreshSchedule>, R"({"kind":"interval","minutes":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {from_parsed<RefreshSchedule>, R"({"kind":"hourly"})",
       "unknown variant `hourly`, expected one of `interval`, `daily`, `weekly`"},
      {from_parsed<RefreshSchedule>, R"(["daily"])",
       "invalid length 0, expected struct variant RefreshSchedule::Daily with 1 element"},
      {from_parsed<std::optional<RefreshSchedule>>, "null", "null"},
      {from_parsed<BindingMode>, R"({"kept":null})", R"("kept")"},
      {from_parsed<BindingMode>, R"({"kept":1})", "invalid type: integer `1`, expected unit"},
      {from_parsed<BindingMode>, R"({"kept":null,"readThrough":null})", "invalid value: map, expected map with a single key"},
      {from_parsed<BindingMode>, "true", "invalid type: boolean `true`, expected string or map"},
      {from_parsed<BindingMode>, R"("kepT")", "unknown variant `kepT`, expected `kept` or `readThrough`"},
      {from_parsed<std::optional<PublishedTo>>, R"({"workspaceId":1,"datasetId":2,"dataSourceId":null})",
       R"({"workspaceId":1,"datasetId":2})"},
      {from_parsed<PublishedTo>, R"({"datasetId":2})", "missing field `workspaceId`"},
      {from_parsed<PublishedTo>, R"({"workspaceId":1})", "missing field `datasetId`"},
      {from_parsed<std::optional<PublishedTo>>, "null", "null"},
      {from_parsed<DatasetBinding>, R"({"mode":"kept","home":"local","Mode":1,"refresh":2})",
       R"({"mode":"kept","home":"local","workspaceId":0,"datasetId":0,"source":null})"},
      {from_buffered<DeletedWhen>, "1", "invalid type: integer `1`, expected string or map"},
  };
  expect_record_cases(cases);
  // The tag must match in case too: `Query` is not `query`, and the refusal lists the accepted
  // words in the order held in `five`.
  EXPECT_EQ(from_parsed<BindingSource>(R"({"kind":"Query"})", json::kRecordDialect), unknown_query);
}

// Covers which members of a definition, its refresh rule and its refresh state are always written
// and which appear only once set. An empty column list is omitted although an empty source list is
// written as `[]`, so the two lists must not be handled alike.
TEST(QueryDefinitionCases, Written) {
  QueryDefinition def;
  def.text = "SELECT 1";
  def.owner_user_id = 5;
  EXPECT_EQ(json::write_json_text(def),
            R"({"text":"SELECT 1","resultSet":0,"ownerUserId":5,"refresh":{"mode":"manual"},"sources":[]})");
  // Once there are columns, they are written between the owner and the refresh rule; the order
  // matters because whole texts are compared.
  def.columns = {"a", "b"};
  EXPECT_EQ(json::write_json_text(def),
            R"({"text":"SELECT 1","resultSet":0,"ownerUserId":5,"columns":["a","b"],"refresh":{"mode":"manual"},"sources":[]})");
  EXPECT_EQ(json::write_json_text(QueryRefresh{QueryRefreshMode::Daily, "07:00", "Europe/Paris"}),
            R"({"mode":"daily","at":"07:00","timeZone":"Europe/Paris"})");
  // Empty time and time zone strings count as unset, so only the mode remains.
  EXPECT_EQ(json::write_json_text(QueryRefresh{QueryRefreshMode::OnChange, {}, {}}), R"({"mode":"onChange"})");

  RefreshState state;
  EXPECT_EQ(json::write_json_text(state), R"({"lastStatus":"never","lastRows":0})");
  // A single blank is enough for the message to be written: only a truly empty string is omitted,
  // and nothing is trimmed.
  state.last_message = " ";
  EXPECT_EQ(json::write_json_text(state), R"({"lastStatus":"never","lastMessage":" ","lastRows":0})");
  state.last_message.clear();
  // The offset is in seconds, so 7200 is written as `+02:00`. The given clock time is local and
  // stays at midnight in the text; it is not shifted to UTC.
  state.reload_since_at = OffsetDateTime::from_local(NaiveDateTime::from_civil(2024, 5, 1, 0, 0, 0, 0).value(), 7200);
  // Half a second, given as 500,000,000 nanoseconds, is written with three digits as `.500`. The
  // whole-second claim further down has no fraction at all.
  state.claim = RefreshClaim{"pc-1", test::utc(2024, 5, 1, 10, 0, 0, 500'000'000)};
  EXPECT_EQ(json::write_json_text(state),
            R"({"lastStatus":"never","lastRows":0,"reloadSinceAt":"2024-05-01T00:00:00+02:00",)"
            R"("claim":{"claimedBy":"pc-1","claimedUntil":"2024-05-01T10:00:00.500Z"}})");
  EXPECT_EQ(json::write_json_text(RefreshClaim{"pc-1", test::may_first(10)}),
            R"({"claimedBy":"pc-1","claimedUntil":"2024-05-01T10:00:00Z"})");
}

// Reading a word straight from text refuses at the first character that cannot fit, so the
// messages differ from those for a parsed value. A second key is refused at column 13, right after
// the first null, with "expected value", where a parsed map would be refused for not having a
// single key. Likewise a bare `1` gives "expected value" instead of naming the type it found.
// Blanks around the key and the null are allowed.
TEST(QueryDefinitionCases, Words) {
  const RecordCase cases[] = {
      {from_text<ReplayArgKind>, R"("input")", R"("input")"},
      {from_text<ReplayArgKind>, R"({"fixed":null})", R"("fixed")"},
      {from_text<ReplayArgKind>, R"({ "fixed" : null })", R"("fixed")"},
      {from_text<ReplayArgKind>, R"({"fixed":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
      {from_text<ReplayArgKind>, R"({"fixed":null,"input":null})", "expected value at line 1 column 13"},
      {from_text<ReplayArgKind>, R"({"fixed":null)", "EOF while parsing an object at line 1 column 13"},
      {from_text<ReplayArgKind>, R"("Fixed")", "unknown variant `Fixed`, expected `fixed` or `input` at line 1 column 7"},
      {from_text<ReplayArgKind>, "1", "expected value at line 1 column 1"},
      {from_parsed<QueryRefreshMode>, R"("Manual")",
       "unknown variant `Manual`, expected one of `manual`, `onChange`, `hourly`, `daily`"},
  };
  expect_record_cases(cases);
}

TEST(RunLogValueCases, MembersAndWords) {
  RunLog running;
  running.started_at = test::may_first(9);
  const json::Value value = json::write_json_value(running);
  // The ten members are the ones written for every run, whatever their value. The mode and the
  // removed count are unset at this point and add no member, so the text checked next has twelve.
  EXPECT_EQ(value.if_object()->size(), 10u);
  running.mode = ReloadMode::Incremental;
  running.removed = 4;
  EXPECT_EQ(json::write_json_text(running),
            R"({"runLogId":0,"workspaceId":0,"datasetId":0,"reportId":0,"kind":"refresh","source":"","userId":0,)"
            R"("startedAt":"2024-05-01T09:00:00Z","outcome":"ok","message":"","mode":"incremental","removed":4})");

  IndexDeltaEntry entry;
  entry.field_id = 3;
  entry.record_id = 9;
  entry.new_key = "k";
  std::string line;
  json::CompactSink sink(line);
  // The absent old key is still written, as null, and the empty label as an empty string.
  // `Omitted` leaves out only the filter, which this entry does not have. The sink appends to
  // `line`, so that string has to outlive it.
  write_index_delta_entry(sink, entry, AbsentFilter::Omitted);
  EXPECT_EQ(line, R"({"fieldId":3,"recordId":9,"oldKey":null,"newKey":"k","label":""})");

  EXPECT_EQ(json::read_json_text<JobStatus>(R"("partial")").value(), JobStatus::Partial);
  // The empty braces pass a default dialect in place of the record one. Column 9 is again the
  // closing quote of the refused word.
  EXPECT_EQ(from_text<JobStatus>(R"("Partial")", {}),
            "unknown variant `Partial`, expected one of `never`, `ok`, `partial`, `failed`, `paused` at line 1 column 9");
  // Units are accepted in the plural only, so `day` is refused although `days` is listed.
  EXPECT_EQ(from_text<SpanUnit>(R"("day")", {}),
            "unknown variant `day`, expected one of `days`, `weeks`, `months`, `years` at line 1 column 5");
}

// The window is written as compact JSON and percent-encoded for a query string, with unset members
// left out: `{` becomes `%7B`, a quote `%22`, a colon `%3A` and a comma `%2C`, while the dashes of
// the date stay as they are. The reader is given plain JSON in these checks, so decoding the
// parameter is up to its caller.
TEST(ResolvedWindowCases, QueryParameter) {
  const ResolvedWindow plain{"day", "2024-05-01", {}, {}, {}};
  EXPECT_EQ(resolved_window_parameter(plain), "%7B%22field%22%3A%22day%22%2C%22from%22%3A%222024-05-01%22%7D");
  // An absent parameter and one made only of blanks both succeed with no window, so callers must
  // tell "no window" from a refusal.
  EXPECT_EQ(read_resolved_window_parameter(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(read_resolved_window_parameter(" \t ").value(), std::nullopt);
  // Blanks around the object, a null end and an unknown nested member are all accepted, and the
  // result equals the window that never had them.
  EXPECT_EQ(read_resolved_window_parameter(R"( {"field":"day","from":"2024-05-01","to":null,"next":{"a":1}} )").value(),
            plain);
  const ResolvedWindow full{"day", "2024-05-01", "2024-06-01", "2023-01-01", "Europe/Oslo"};
  EXPECT_EQ(json::write_json_text(full),
            R"({"field":"day","from":"2024-05-01","to":"2024-06-01","dropBefore":"2023-01-01","timeZone":"Europe/Oslo"})");
  EXPECT_EQ(read_resolved_window_parameter(json::write_json_text(full)).value(), full);

  // Each refusal carries the prefix `window: ` so that the message names the parameter at fault. A
  // missing `from` is noticed only at the closing brace, column 15, whereas a repeated `field` is
  // refused at its second name, column 22, before its value is looked at.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"field":"day"})", "window: missing field `from` at line 1 column 15"},
      {R"({"field":"day","field":"d","from":"x"})", "window: duplicate field `field` at line 1 column 22"},
      {R"({"field":"day","from":5})", "window: invalid type: integer `5`, expected a string at line 1 column 23"},
      {"day", "window: expected value at line 1 column 1"},
  };
  for (const auto& [text, error] : refused) EXPECT_EQ(read_resolved_window_parameter(text).error(), error) << text;
}

}  // namespace
}  // namespace tabrix::core
