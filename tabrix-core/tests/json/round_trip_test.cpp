// Whatever a writer of a form writes, the reader of the same form reads back equal, in the reading
// settings the type's documents are read with. One row per type: its name, a sample that fills every
// member a writer may leave out, the settings it is read with and, where the form's writer can
// refuse, that writer. Each sample goes out as compact text, indented text and a value, and comes
// back from the text, from the value and from buffered content.

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/storage/append.hpp"
#include "tabrix-core/dataset/query_definition.hpp"
#include "tabrix-core/source/reload.hpp"
#include "tabrix-core/source/reload_rule.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/dataset/saved_query.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/desktop/identity.hpp"
#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/desktop/connection_approvals.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/desktop/run_log.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/record_dialect.hpp"
#include "tabrix-core/json/value_source.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/report/delivery.hpp"
#include "tabrix-core/report/download_index.hpp"
#include "report/link_token_index.hpp"
#include "tabrix-core/report/report_manifest.hpp"
#include "tabrix-core/report/saved_version.hpp"
#include "tabrix-core/report/summary_calc.hpp"
#include "tabrix-core/source/binding_summary.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/operation.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-core/storage/reconcile.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/workspace/activity.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/favorites.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/dataset/selection.hpp"
#include "tabrix-core/desktop/connection_input.hpp"
#include "tabrix-core/report/edit_lock.hpp"
#include "tabrix-core/writeback/change_set.hpp"
#include "tabrix-core/writeback/writeback_audit.hpp"
#include "tabrix-core/workspace/zororud_index.hpp"
#include "tabrix-testing/json_form_tables.hpp"
#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-testing/writeback_fixtures.hpp"

namespace tabrix::core {
namespace {

using test::utc;

using Row = test::RoundTripRow;
using test::row;

// Combines a rejection with applied fields and a commit id, because only the round trip counts. A
// member left at its default could be lost on the way and still compare equal, so the sample sets
// it to something else.
Receipt sample_receipt() {
  Receipt r;
  r.operation_id = "op-1";
  r.status = ReceiptStatus::Rejected;
  r.record_id = 7;
  r.version = 3;
  // The three lists hold different names, so a reader that mixed them up would be caught.
  r.applied_fields = {"a"};
  r.dropped_fields = {"b", "c"};
  r.overwrote_fields = {"d"};
  r.base_unavailable = true;
  r.rejection = Rejection::key_field("region");
  r.manifest_version = 12;
  r.commit_id = "c-1";
  return r;
}

AppendResult sample_append_result() {
  AppendResult r;
  // Filled by position, so the order of ImportResult's members matters. The five numbers all
  // differ, which makes two swapped members show.
  r.import = ImportResult{4, "imp-1", 3, 12, 101, 50};
  r.snapshots = {{"2024-05", 3, 1}};
  r.discarded = 2;
  r.type_changes = {{"Amount", FieldType::Text, FieldType::Number}};
  r.new_fields = {"Note"};
  return r;
}

ReloadResult sample_reload_result() {
  ReloadResult r;
  r.import = ImportResult{4, "imp-2", 4, 13, 151, 10};
  // The counters run from 1 to 5 without a repeat, so a count read into the wrong member is
  // noticed.
  r.removed = 1;
  r.added = 2;
  r.dropped = 3;
  r.deleted = 4;
  r.duplicate_keys = 5;
  r.type_changes = {{"When", FieldType::Date, FieldType::Text}};
  r.new_fields = {"Extra"};
  return r;
}

// Holds an append result and a reload result together to cover both members; rows() adds an
// AppendScratch{} for the case where neither is set.
AppendScratch sample_scratch() {
  AppendScratch s;
  // The flags alternate, so swapping two neighbours changes the value.
  s.columns = {{"Amount", true, false, true, false}};
  s.rows = 10;
  s.chunks = {{"appends/u/c0", 1, 10, 512, 1, 10}};
  s.complete = true;
  s.type_changes = {{"Amount", FieldType::Text, FieldType::Number}};
  s.new_fields = {"Note"};
  s.retyped_filters = {2};
  s.published = sample_append_result();
  s.reload_published = sample_reload_result();
  // 07:30 UTC at an offset of -3600 seconds is 06:30 local time. The nonzero offset and the
  // quarter second both have to survive being written as text.
  s.reload_since = OffsetDateTime::from_utc(utc(2024, 5, 1, 7, 30, 0, 250'000'000), -3600);
  return s;
}

// One field name, Region, runs through starting access, users, groups, added values and written
// values, so the sample reads as one consistent document.
RowAccessDoc sample_row_access() {
  RowAccessDoc d;
  d.version = 2;
  d.enabled = true;
  d.field_names = {"Region"};
  d.starting_access = {{"Region", StartingAccess::AllValues}};
  // Users and groups are identified by number, while written uses the text "7" below its field
  // name; both kinds of key are covered.
  d.users = {{42, {{"Region", {"North"}}}}};
  d.groups = {{3, {{"Region", {"*"}}}}};
  d.added_values = {{1, "Region", "north", "NORTH"}};
  d.last_added_value_id = 1;
  d.written = {{"Region", {{"7", {"x"}}}}};
  d.updated_by = 7;
  d.updated_at = utc(2024, 5, 1, 8);
  return d;
}

DeliveryInfo sample_delivery() {
  DeliveryInfo d;
  d.subscription_id = 9;
  d.wait_until = utc(2024, 5, 1, 8);
  // The subscript creates copy 2 and c refers to it inside d, so the lines below fill d directly.
  // rows() fetches this copy with at(2), so the number has to change in both places.
  DeliveryCopy& c = d.copies[2];
  c.reader_user_id = 5;
  c.parameters.insert("region", "North");
  c.live_results = {{10, "lr-10"}};
  c.files["pdf"] = DeliveryFile{1024, 1, utc(2024, 5, 1, 9), "tok"};
  return d;
}

Connection full_connection() {
  Connection c;
  c.connection_id = "c1";
  // The quotes make the writer escape the name.
  c.name = "Sales \"EU\"";
  c.owner = LibraryOwner{7};
  c.settings.source_type = SourceType::Odbc;
  c.settings.host = "db";
  c.settings.port = 1433;
  c.settings.database = "sales";
  c.settings.instance = "SQLEXPRESS";
  // TLS and ODBC settings are set side by side so that one sample covers both.
  c.settings.tls = TlsSettings{"verify", "ca", "thumb", "pem", true};
  c.settings.odbc = OdbcSettings{"dsn", "Driver={x};Server=s;"};
  c.settings.time_zone = "Europe/Berlin";
  c.credential = PasswordCredential{"ann"};
  return c;
}

// Sets only the members a relative date needs and leaves the rest at their defaults. The samples
// use it with 0, 1, 2, 3 and 7 days, and zero has to come back like the others.
InputValue days_ago(std::int64_t days) {
  InputValue v;
  v.kind = ValueKind::Relative;
  v.type = ValueType::Date;
  v.token = RelativeToken::DaysAgo;
  v.days = days;
  return v;
}

// Gives the window one relative and one fixed input, so both kinds pass through a single sample.
ReloadWindow window() {
  InputValue to;
  to.value = json::Value(std::string("2024-12-31"));
  // The list mixes a number and a text, so each element has to keep its own kind on the way back.
  to.values = json::Array{json::Value(std::uint64_t{1}), json::Value(std::string("x"))};
  return ReloadWindow{"day", days_ago(7), to, WindowParameters{"@from", "@to"}, Span{2, SpanUnit::Months}};
}

// Sets the object and the statement text together, which covers both members in one row.
Query query() {
  Query q;
  q.object = ObjectRef{"dbo.Orders", ObjectKind::View};
  QueryText text;
  text.query_text_id = 4;
  text.name = "t";
  text.inline_statement = "SELECT 1";
  // The fourth and sixth parts are filled here and left empty in the TextParameter row of rows(),
  // so both forms are covered.
  text.parameters = {TextParameter{"ids", ValueType::Int, true, ",", true, json::Value(std::uint64_t{3})}};
  q.text = text;
  q.columns = {"a", "b"};
  // The In filter carries a relative value and the IsBlank filter an empty one.
  q.filters = {Filter{"Region", FilterOperator::In, days_ago(1)}, Filter{"x", FilterOperator::IsBlank, {}}};
  q.parameters = {QueryParameter{"p", ValueType::Text, true, days_ago(2)}};
  q.time_zone = "Europe/Oslo";
  return q;
}

Pins sample_pins() {
  // Filled by position, so the order of the members of Pins matters here. The single numbers 5, 6,
  // 7 and 2 differ from one another, and the nested parts use number keys in some places and text
  // keys in others.
  return Pins{5, 6, {{9, 3}, {10, 4}}, {{10, {1, 2}}}, {{"a", 2}}, {{"r", {3}}}, 7, 2};
}

// rows() takes the first chunk, delta and index out of this sample for rows of their own, so none
// of these lists may become empty.
DatasetManifest sample_manifest() {
  DatasetManifest m;
  m.version = 3;
  m.generation = 2;
  m.chunks = {{"c0", 1, 2, 3, 4, 5}};
  m.deltas = {{"d0", 1, 2, 3, 4}};
  m.history = {{"h0", 2, 2, 3, 4}};
  m.indexes = {{1, 2, {2, 7}, 3, "ix", 4, 5, 6}};
  m.index_deltas = {{"x0", 3, 2, 3, 4}};
  m.record_count = 10;
  m.next_record_id = 11;
  m.next_seq = 4;
  m.commit_id = "c1";
  m.import_id = "i1";
  m.created_at = utc(2024, 5, 1, 12);
  // 1000 ns is one microsecond, a fraction with leading zeros: 000001 in six digits.
  m.last_import_at = utc(2024, 5, 1, 13, 0, 0, 1000);
  m.expires_at = utc(2024, 6, 1);
  // rows() also covers the Stored origin, and a LiveResult with empty texts that is read with
  // marked_members_default set.
  m.origin = manifest_origin::LiveResult{12, "q", "v"};
  return m;
}

SavedVersionDoc sample_saved_version() {
  SavedVersionDoc v;
  v.saved_version_id = 4;
  v.report_id = 2;
  v.name = "Q1";
  v.definition_version = 7;
  // Free-form JSON, so the text mixes null, a fraction, a string and an object that has b before
  // a.
  v.definition = test::parsed(R"({"pages":[{"b":1,"a":[null,1.5,"x"]}]})");
  v.datasets = {PinnedDataset{4, 2, 3, {{"run-a", 2}}}};
  v.created_by = 9;
  v.created_at = utc(2024, 5, 1, 12);
  v.expires_at = utc(2024, 6, 1);
  v.source = "delivery";
  v.delivery = sample_delivery();
  return v;
}

JobEntry sample_job() {
  JobEntry j;
  j.schedule = schedule::Weekly{"08:00", "UTC", {"mon"}};
  // The times are free values and need not fit the schedule: 1 May 2024 was a Wednesday, while the
  // schedule names Monday. Nothing here works out a due time.
  j.last_run_at = utc(2024, 5, 1, 8);
  j.next_due_at = utc(2024, 5, 8, 8);
  j.last_status = JobStatus::Partial;
  j.last_message = "m";
  j.cursor = 4;
  j.owner_user_id = 3;
  j.sources = {{9, "a"}};
  j.changed_at = utc(2024, 5, 1, 7);
  return j;
}

// Every member the desktop's and the engine's catalog writers write; they never write keep members.
Catalog sample_catalog() {
  // The subscripts used below repeat the ids inside the entries, 7 for the report and 4 for the
  // dataset. rows() fetches the report with at(7) and the keep variant writes to both entries, so
  // these numbers have to change together.
  Catalog c;
  ReportSummary r;
  r.report_id = 7;
  r.name = "R";
  r.version = 2;
  r.dataset_count = 1;
  r.created_at = utc(2024, 5, 1);
  r.updated_at = utc(2024, 5, 2);
  r.folder_id = 5;
  r.dataset_ids = {4};
  r.references = {DatasetRef{BindingHome::Web, 7, 11}};
  // Filled by position through the link, its recipients and each recipient, so a member added in
  // the middle of PublicLink or LinkRecipient shifts the values after it.
  r.public_link = PublicLink{true, 3, utc(2024, 6, 1), 2, utc(2024, 5, 1), "tok", 2, utc(2024, 5, 1), utc(2024, 5, 3),
                             {{"b", LinkRecipient{"Board", 3, utc(2024, 5, 1), utc(2024, 5, 2), utc(2024, 5, 3), 1}}}};
  r.embed = EmbedSetting{true, {"https://a.example"}, 2, utc(2024, 5, 1)};
  r.kind = "printable";
  // This grant carries an expiry and a guest share; the group grant below has neither, so both
  // forms go through the writer.
  r.grants = {{3, Grant{AccessLevel::Edit, 2, utc(2024, 6, 1),
                        GuestShare{utc(2024, 5, 1), true, utc(2024, 5, 2), utc(2024, 5, 3), 4}}}};
  r.group_grants = {{8, Grant{AccessLevel::View, 2, std::nullopt, std::nullopt}}};
  c.reports[7] = r;
  DatasetSummary d;
  d.dataset_id = 4;
  d.name = "D";
  d.folder = "f";
  d.input = true;
  d.deleted = true;
  d.deleted_at = utc(2024, 5, 3);
  d.created_by = 3;
  d.created_at = utc(2024, 5, 1);
  d.updated_at = utc(2024, 5, 2);
  d.binding = BindingSummary{BindingMode::ReadThrough, BindingSourceKind::Query, true, false};
  d.stored_bytes = 100;
  c.datasets[4] = d;
  c.folders[5] = FolderSummary{5, "F", 1, 2, utc(2024, 5, 1), utc(2024, 5, 2), {{3, Grant{AccessLevel::Admin, 2, {}, {}}}},
                               {{8, Grant{AccessLevel::Manage, 2, {}, {}}}}};
  c.groups[8] = GroupSummary{8, "G", {3, 5}, 2, utc(2024, 5, 1), utc(2024, 5, 2)};
  c.connections[1] = DatasetConnectionSummary{1, 4, 5, ConnectionKind::OneToMany, {{"a", "b"}}, 2, utc(2024, 5, 1),
                                              utc(2024, 5, 2)};
  c.summary_calcs[2] = SummaryCalcRef{2, "S", 4, {4, 4}, 2, utc(2024, 5, 1)};
  c.saved_queries[3] = SavedQuerySummary{3, "Q", SavedQueryFolder::Shared, 2, utc(2024, 5, 1)};
  c.replay_queries[4] = ReplayQuerySummary{4, "P", "f", 2, utc(2024, 5, 1), true};
  c.support_copy = SupportCopyMark{1, 2, 3, utc(2024, 5, 1), 7};
  c.grant_rule = GrantRule::Highest;
  // Sets the nine counters through their addresses to 20, which lies above the ids used in this
  // sample. A counter left out of the list stays at its default, and the test would not notice if
  // it were lost.
  for (std::uint64_t* n : {&c.next_report_id, &c.next_dataset_id, &c.next_saved_version_id, &c.next_folder_id,
                           &c.next_group_id, &c.next_connection_id, &c.next_summary_calc_id, &c.next_saved_query_id,
                           &c.next_replay_query_id})
    *n = 20;
  return c;
}

// The stored catalog's own writer keeps what the others leave out.
Catalog sample_catalog_with_keep_members() {
  // Starts from the shared sample, so that the two catalogs differ in the keep members and the
  // keep selection only.
  Catalog c = sample_catalog();
  // The subscript finds the report made by sample_catalog. With an id that is not there it would
  // quietly add a blank report instead of failing.
  c.reports[7].keep = true;
  c.reports[7].kept_by = 3;
  c.reports[7].kept_at = utc(2024, 5, 4);
  c.datasets[4].keep = true;
  c.datasets[4].kept_by = 3;
  c.datasets[4].kept_at = utc(2024, 5, 4);
  c.keep_selection = KeepSelection{utc(2024, 5, 4), 3, true, true};
  return c;
}

SnapshotRetention full_retention() {
  // MonthDay holds either a number or a text, and both appear here as 1u and "last". The ThenKeep
  // row in rows() adds "31", digits that must come back as text and not as a number.
  return SnapshotRetention{Span{2, SpanUnit::Weeks},
                           ThenKeep{std::vector<std::uint8_t>{0, 6}, std::vector<MonthDay>{1u, "last"}},
                           Span{1, SpanUnit::Years}};
}

// rows() reads parts of this schema through filters.at(0), rows.snapshot, ask and ask->notes
// without testing them, so these must stay filled. sample_dataset_input takes its binding from
// here as well.
DatasetSchema full_schema() {
  DatasetSchema s;
  s.dataset_id = 42;
  s.name = "Orders";
  s.deleted = true;
  s.fields = {{1, "id", FieldType::Number}, {2, "day", FieldType::Date}};
  s.next_field_id = 3;
  // The two inner entries differ in every part, so their order and their parts are both tested.
  s.filters = {{1, 1, FieldType::Number, false, {{1, FieldType::Number, false}, {2, FieldType::Date, true}},
                {FilterSource::Report, FilterSource::Reload}}};
  s.next_filter_id = 2;
  s.binding.reload = ReloadRule(ReplaceRule{});
  s.rows = RowsPolicy{InputKeys{{"id"}, "src"}, SnapshotSettings{"day", true, true, full_retention()},
                      DateTimeMode::Zoned};
  // The euro sign takes three bytes in UTF-8 and tests text outside ASCII.
  ColumnFormat format{"currency", 2, true, "€", "red", "yyyy"};
  s.display = Display{{{"T", "[id] + 1", FieldType::Number, "d"}}, {{"T", format}}};
  s.ask = AskSettings{AiNotes{"one order", {{"id", AiFieldNote{"number", "pc"}}}, "r"},
                      {{"day", AiFieldPolicy::Exclude}}};
  s.writeback = WritebackSettings{{"id"}, {}};
  // The second id is 2^64 - 1. A path through double would round it to 2^64, so this fails if the
  // number is not kept as a whole number throughout.
  s.query_editors = {5, 18446744073709551615u};
  // Leaves the refresh and the replay binding empty; sample_dataset_input fills both.
  s.query_definition = QueryDefinition{"SELECT 1", 0, 5, {"id"}, {}, {3}, std::nullopt};
  return s;
}

DatasetInput sample_dataset_input() {
  DatasetInput d;
  // The spaces at both ends have to come back, so a form that trimmed the name would fail.
  d.name = " Orders ";
  d.folder = "Sales";
  d.input = true;
  d.fields = {{"id", FieldType::Number}, {"day", FieldType::Date}};
  d.key_fields = {"id"};
  d.source_dataset_name = "src";
  d.binding = full_schema().binding;
  ReplayArg arg;
  arg.kind = ReplayArgKind::Input;
  arg.name = "from";
  arg.type = "DATE";
  arg.default_value = "2024-01-01";
  arg.value = json::Value("2024-05-01");
  arg.required = true;
  // The refresh is hourly with no time or zone; the definition built in rows() is daily with both.
  d.query_definition = QueryDefinition{"SELECT 1", 0, 5, {"id"}, QueryRefresh{QueryRefreshMode::Hourly, {}, {}}, {3},
                                       ReplayBinding{3, "F", "R", {arg}}};
  return d;
}

ChangeSet sample_change_set() {
  ChangeRow row;
  // The largest 32-bit number, as row_id below is the largest 64-bit one; a narrower type on the
  // way would change them.
  row.row_index = 4294967295u;
  row.kind = WriteOperation::Delete;
  row.row_id = 18446744073709551615u;
  row.version = 3;
  // parsed returns a value that lives until the end of the statement, and if_object points into
  // it, so the object has to be copied out in the same statement.
  row.key = *test::parsed(R"({"z":1,"a":"k"})").if_object();
  row.old = *test::parsed(R"({"n":null,"l":[1.5]})").if_object();
  row.new_ = *test::parsed(R"({"b":true})").if_object();
  row.cleared = {"note"};
  // The second row is left at its defaults, so a full and an empty row are read from one list.
  return ChangeSet{{row, ChangeRow{}}};
}

// Builds the table the test runs through. A type with members that can be absent may have several
// rows, one full and one bare, because a full sample alone does not show that an absent member
// comes back absent.
std::vector<Row> rows() {
  const UtcDateTime at = test::utc(2024, 5, 1, 10, 0, 0, 250'000'000);
  // Copied by value, since the catalog it comes from is a temporary that ends with this line.
  const ReportSummary report = sample_catalog_with_keep_members().reports.at(7);
  const DatasetManifest manifest = sample_manifest();
  RefreshState state;
  state.last_run_at = at;
  state.last_status = RefreshStatus::Failed;
  state.last_message = "no";
  state.last_rows = 9;
  state.next_due_at = at;
  // Built from local time, unlike the one in sample_scratch: midnight at an offset of -3600
  // seconds is 01:00 UTC.
  state.reload_since_at = OffsetDateTime::from_local(NaiveDateTime::from_civil(2024, 5, 1, 0, 0, 0, 0).value(), -3600);
  state.claim = RefreshClaim{"pc", at};
  // The numbers run from 1 to 7 in member order, so a mix-up between two of them shows.
  RunLog log{1, 2, 3, 4, RunKind::Edit, "s", 5, at, at, RunOutcome::Refused, 6, "m", ReloadMode::Snapshot, 7};
  QueryDefinition def{"SELECT 1", 2, 3, {"a"}, QueryRefresh{QueryRefreshMode::Daily, "07:00", "UTC"}, {8, 9}, {}};
  // The text in each row names it in a failure message, so it says which variant it is. Rows with
  // a further argument are read with the settings given there, and kWithoutKeepMembers goes with
  // the catalog forms whose writers leave the keep members out. A new type is added here with a
  // sample that fills what a writer may omit.
  return {
      row("Operation", Operation{"op-1", 7, 4294967295u, 18446744073709551615u,
                                 json::Object{{"Region", json::Value("north")}}, 3,
                                 json::Object{{"Amount", json::Value(1.5)}, {"Note", json::Value()}}, true}),
      row("Receipt", sample_receipt()),
      row("Receipt (applied, nothing optional)", Receipt{"op-2", ReceiptStatus::Applied, {}, 0, {}, {}, {}, false,
                                                         std::nullopt, std::nullopt, std::nullopt}),
      row("ScratchColumn", ScratchColumn{"Amount", true, true, false, true}),
      row("AppendedKey", AppendedKey{"k", 1, 2}),
      row("TypeChange", TypeChange{"f", FieldType::Number, FieldType::Date}),
      row("AppendResult", sample_append_result()),
      row("ReloadResult", sample_reload_result()),
      row("AppendScratch", sample_scratch()),
      row("AppendScratch (nothing published)", AppendScratch{}),
      row("SavedQueryDoc", SavedQueryDoc{12, "Open orders", SavedQueryFolder::Shared, 18446744073709551615u, "SELECT 1",
                                         2, at, utc(2024, 5, 2), 4}),
      row("ReplayParamDoc", ReplayParamDoc{"@n", "NUMBER", "10"}),
      row("ReplayQueryDoc", ReplayQueryDoc{5, "Top", "Sales", 3, {{"@n", "NUMBER", "10"}, {"@from", "DATE", std::nullopt}},
                                           "SELECT @n", 1, at, at, 3, true}),
      row("ReplayQueryDoc (no folder)", ReplayQueryDoc{5, "Top", std::nullopt, 3, {}, "", 1, at, at, 3, false}),
      row("ZororudIndex", ZororudIndex{{IndexEntry{7, 3, at, "q", "w", "t", "o", {SourceRef{"dataset", 4, "Sales"}},
                                                  {"Region: North"}, 1, 2, PageTarget{12, "P"}, 0, 5, 6, true}},
                                       {MonthErasure{"2024-02-29", 3}}}),
      row("IndexEntry (nothing optional)", IndexEntry{7, 3, at, "", "", "", "", {}, {}, std::nullopt, std::nullopt,
                                                      std::nullopt, std::nullopt, std::nullopt, std::nullopt, false}),
      row("Activity", Activity{{{12, at}, {3, utc(1999, 1, 1)}}, {{18446744073709551615u, at}}}),
      row("Favorite", Favorite{7, 42, 3, utc(2024, 5, 1, 8, 30, 0, 250'000'000)}),
      row("FavoritesDoc", FavoritesDoc{{Favorite{7, 42, 0, utc(2024, 5, 1)}, Favorite{1, 2, 1, utc(2024, 5, 2)}}}),
      row("LinkTokenIndex", LinkTokenIndex{7, 42}),
      row("RowAccessDoc", sample_row_access()),
      row("AddedValue", AddedValue{1, "Region", "north", "NORTH"}),
      row("GuestShare", GuestShare{utc(2024, 5, 1), true, utc(2024, 5, 2), utc(2024, 5, 3), 4}),
      row("LinkRecipient", LinkRecipient{"Board", 3, utc(2024, 5, 1), utc(2024, 5, 2), utc(2024, 5, 3), 1}),
      row("DeliveryInfo", sample_delivery()),
      row("Identity", Identity{7, "Ann", {WorkspaceAccess{3, "Sales", AccountRole::Owner, 40, true}}}),
      row("Connection", full_connection()),
      row("PortableConnection", portable_connection(full_connection())),
      row("ConnectionOwner", ConnectionOwner{DocumentOwner{}}),
      row("Credential", Credential{NoCredential{}}),
      row("ApprovalsDoc", approvals_doc("c1", test::parsed(R"({"texts":[1],"approvedTexts":[]})")).value()),
      row("ReloadRule replace", ReloadRule(ReplaceRule{})),
      row("ReloadRule snapshot", ReloadRule(SnapshotOptions{"f", "discard", "S", "e", CollisionMode::Overwrite})),
      row("ReloadRule incremental",
          ReloadRule(IncrementalRule{window(), ReloadKeys{{"id", "line"}}, DeletedFlag{"gone", DeletedWhen::NotBlank}})),
      row("ReloadWindow", window()),
      row("WindowParameters", WindowParameters{}),
      row("InputValue", days_ago(3)),
      row("Filter", Filter{"c", FilterOperator::StartsWith, days_ago(0)}),
      row("TextParameter", TextParameter{"n", ValueType::Datetime, false, {}, true, {}}),
      row("ObjectRef", ObjectRef{"p", ObjectKind::Procedure}),
      row("Span", Span{4294967295u, SpanUnit::Years}),
      row("Query", query()),
      row("SourceConnection local", SourceConnection(LocalConnection{"c1", {}})),
      row("SourceConnection gateway", SourceConnection(GatewayConnection{7, true})),
      row("BindingSource query", BindingSource(QuerySource{GatewayConnection{7, false}, query(), "k"})),
      row("BindingSource dataset", BindingSource(DatasetSource{4, 9})),
      row("Schedule weekly", Schedule(schedule::Weekly{"07:00", "Europe/Oslo", {"mon", "fri"}})),
      row("Schedule every", Schedule(schedule::Every{18446744073709551615u})),
      row("WriteTarget text", WriteTarget(TextTarget{7, "c1", 9, "h"})),
      row("WriteTarget table", WriteTarget(TableTarget{std::nullopt, std::nullopt, TargetObject{"Orders", "table"}})),
      row("WriteTarget replay", WriteTarget(ReplayTarget{5, "Folder", "Name"})),
      row("RefreshSchedule weekly", RefreshSchedule(refresh::Weekly{"07:00", {"mon", "fri"}})),
      row("RefreshSchedule interval", RefreshSchedule(refresh::Interval{15})),
      row("BindingSummary", BindingSummary{BindingMode::ReadThrough, BindingSourceKind::Spreadsheet, true, false}),
      row("PublishedTo", PublishedTo{1, 2, 3}),
      row("QueryDefinition", def),
      row("RefreshState", state),
      row("RunLog", log, json::document_dialect<RunLog>()),
      row("DatasetSchema", full_schema()),
      row("FieldDef", FieldDef{4294967295u, "Région", FieldType::Date}),
      row("FilterDef", full_schema().filters.at(0)),
      row("RowsPolicy", full_schema().rows),
      row("SnapshotSettings", *full_schema().rows.snapshot),
      row("SnapshotRetention", full_retention()),
      row("SnapshotRetention (nothing set)", SnapshotRetention{}),
      row("ThenKeep", ThenKeep{std::nullopt, std::vector<MonthDay>{4294967295u, "31"}}),
      row("MonthDay", MonthDay{"last"}),
      row("Display", full_schema().display),
      row("AskSettings", *full_schema().ask),
      row("AiNotes", *full_schema().ask->notes),
      row("ResolvedWindow", ResolvedWindow{"day", "2024-05-01", "2024-06-01", "2023-01-01", "Europe/Oslo"}, {}),
      row("Pins", sample_pins()),
      row("DatasetManifest", sample_manifest()),
      row("ManifestOrigin (stored)", ManifestOrigin(manifest_origin::Stored{})),
      row("ManifestOrigin (desktop and engine reader)", ManifestOrigin(manifest_origin::LiveResult{7, "", ""}),
          json::Dialect{.marked_members_default = true}),
      row("ReportManifest", ReportManifest{8, 2, "Sales", {4, 3}, {DatasetRef{BindingHome::Local, 0, 3}}, 9,
                                           utc(2024, 5, 1, 12), true}),
      row("Pointer", Pointer{12}),
      row("ChunkRef", manifest.chunks.at(0), json::kCatalogDocumentDialect),
      row("FileRef", manifest.deltas.at(0), json::kCatalogDocumentDialect),
      row("IndexRef", manifest.indexes.at(0), json::kCatalogDocumentDialect),
      row("ImportResult", ImportResult{4, "imp-1", 3, 12, 101, 50}, json::kCatalogDocumentDialect),
      row("DatasetRef", DatasetRef{BindingHome::Web, 18446744073709551615u, 3}),
      row("PinnedDataset", PinnedDataset{4, 4294967295u, 3, {{"run-a", 2}, {"", 0}}}),
      row("SavedVersionDoc", sample_saved_version()),
      row("Record", Record{1, 2, {{9, json::Value()}, {10, json::Value("x")}}, {{10, 2}}, true, "k"}),
      row("HistoryEntry", HistoryEntry{Record{1, 2, {}, {}, false, std::nullopt}, "op-2", utc(2024, 5, 1), 3}),
      row("JobEntry", sample_job()),
      row("Binding", [] {
        // Starts from the last binding of the shared action, so that action must have at least
        // one. A function called on the spot allows the change below within the list.
        Binding every = test::full_write_action().bindings.back();
        every.field = "tags";
        return every;
      }()),
      row("WriteAction", test::full_write_action()),
      row("Writeback", WritebackSettings{{"id", "line"}, {test::full_write_action(), WriteAction{}}}),
      row("WritebackAuditEntry", test::full_audit_entry()),
      row("AskScope", AskScope{5, 7, {{3, {}}, {12, {"a", "b"}}}, true, "s"}),
      row("SummaryCalcSummary", SummaryCalcSummary{1, "M", "a/b", 4, {4}, "0.0", false, "d", 2, utc(2024, 5, 1),
                                                   utc(2024, 5, 2)}),
      row("DatasetInput", sample_dataset_input()),
      row("RowsPolicyInput", RowsPolicyInput{"Europe/Oslo", CollisionMode::Add, full_schema().rows}),
      row("Column", Column{"Day", ColumnType::Any, ColumnSource{18446744073709551615u, "When"}}),
      row("ChangeSet", sample_change_set()),
      row("ConnectionInput", ConnectionInput{3, 4, ConnectionKind::OneToMany, {ConnectionField{"Id", "CustomerId"}}}),
      row("LockBlob", LockBlob{LockDoc{7, "Ann", "c-12", test::utc(2024, 3, 5, 14, 7, 9)}}),
      row("LockBlob (free)", LockBlob{}),
      row("Catalog (stored)", sample_catalog_with_keep_members()),
      row("ReportSummary (stored)", report),
      row("ReportSummary (engine reader)", sample_catalog().reports.at(7), json::kCatalogDocumentDialect,
          kWithoutKeepMembers),
      row("PublicLink", *report.public_link, json::kCatalogDocumentDialect),
      row("EmbedSetting", *report.embed, json::kCatalogDocumentDialect),
      row("Grant", report.grants.at(3), json::kCatalogDocumentDialect),
      row("Catalog (desktop and engine writers)", sample_catalog(), json::document_dialect<Catalog>(),
          kWithoutKeepMembers),
      row("Catalog (catalog loads)", sample_catalog(), json::kCatalogDocumentDialect, kWithoutKeepMembers),
      row("DownloadIndex", DownloadIndex{7, 12, 4294967295u, "xlsx"}, json::kCatalogDocumentDialect),
      row("DeliveryCopyView", DeliveryCopyView{3, DeliveryCopyStatus::Failed, "no", sample_delivery().copies.at(2)}),
  };
}

TEST(JsonRoundTrip, EveryFormReadsBackWhatItsWritersWrite) {
  // EXPECT_TRUE lets the loop go on after a failure, so one run names each row that does not come
  // back equal.
  for (const Row& r : rows()) EXPECT_TRUE(r.round_trips()) << r.type;
}

}  // namespace
}  // namespace tabrix::core
