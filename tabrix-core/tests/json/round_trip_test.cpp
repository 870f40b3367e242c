// Every writer's text reads back equal through the reader of the same instance: one row per type,
// a sample with its optional members set, written compactly and as a value, then read from the
// text, from the parsed value and from buffered content, each with the instance's reading settings.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tabrix-core/dataset/query_definition.hpp"
#include "tabrix-core/dataset/reload.hpp"
#include "tabrix-core/dataset/reload_rule.hpp"
#include "tabrix-core/dataset/schedule.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/desktop/run_log.hpp"
#include "tabrix-core/desktop/source_read.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/record_dialect.hpp"
#include "tabrix-core/source/binding_summary.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

struct RoundTripRow {
  const char* type;
  /// The sample's compact text, and the value read back from it along every path, compared with
  /// the sample: empty when equal, else what went wrong.
  std::function<std::string()> check;
};

template <class T>
RoundTripRow row(const char* type, T sample, json::Dialect dialect = json::kRecordDialect) {
  return {type, [sample = std::move(sample), dialect]() -> std::string {
            const std::string text = json::write_json_text(sample);
            auto from_text = json::read_json_text<T>(text, dialect);
            if (!from_text) return text + " from text: " + from_text.error().to_string();
            if (!(*from_text == sample)) return text + " from text: read back another value";
            const json::Value value = json::write_json_value(sample);
            if (json::write_json_text(value) != text) return text + " as a value: " + json::write_json_text(value);
            auto from_value = json::read_json_value<T>(value, dialect);
            if (!from_value) return text + " from value: " + from_value.error().to_string();
            if (!(*from_value == sample)) return text + " from value: read back another value";
            json::ValueSource held(value, json::Source::Kind::Buffered, dialect);
            T from_buffered{};
            if (auto r = json::read_json(held, from_buffered); !r) return text + " buffered: " + r.error().to_string();
            if (!(from_buffered == sample)) return text + " buffered: read back another value";
            return {};
          }};
}

InputValue days_ago(std::int64_t days) {
  InputValue v;
  v.kind = ValueKind::Relative;
  v.type = ValueType::Date;
  v.token = RelativeToken::DaysAgo;
  v.days = days;
  return v;
}

ReloadWindow window() {
  InputValue to;
  to.value = json::Value(std::string("2024-12-31"));
  to.values = json::Array{json::Value(std::uint64_t{1}), json::Value(std::string("x"))};
  return ReloadWindow{"day", days_ago(7), to, WindowParameters{"@from", "@to"}, Span{2, SpanUnit::Months}};
}

Query query() {
  Query q;
  q.object = ObjectRef{"dbo.Orders", ObjectKind::View};
  QueryText text;
  text.query_text_id = 4;
  text.name = "t";
  text.inline_statement = "SELECT 1";
  text.parameters = {TextParameter{"ids", ValueType::Int, true, ",", true, json::Value(std::uint64_t{3})}};
  q.text = text;
  q.columns = {"a", "b"};
  q.filters = {Filter{"Region", FilterOperator::In, days_ago(1)}, Filter{"x", FilterOperator::IsBlank, {}}};
  q.parameters = {QueryParameter{"p", ValueType::Text, true, days_ago(2)}};
  q.time_zone = "Europe/Oslo";
  return q;
}

std::vector<RoundTripRow> rows() {
  const UtcDateTime at = test::utc(2024, 5, 1, 10, 0, 0, 250'000'000);
  RefreshState state;
  state.last_run_at = at;
  state.last_status = RefreshStatus::Failed;
  state.last_message = "no";
  state.last_rows = 9;
  state.next_due_at = at;
  state.reload_since_at = OffsetDateTime::from_local(NaiveDateTime::from_civil(2024, 5, 1, 0, 0, 0, 0).value(), -3600);
  state.claim = RefreshClaim{"pc", at};
  RunLog log{1, 2, 3, 4, RunKind::Edit, "s", 5, at, at, RunOutcome::Refused, 6, "m", ReloadMode::Snapshot, 7};
  QueryDefinition def{"SELECT 1", 2, 3, {"a"}, QueryRefresh{QueryRefreshMode::Daily, "07:00", "UTC"}, {8, 9}, {}};
  return {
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
      row("Limits", Limits{1, 2, 3}),
      row("SourceConnection local", SourceConnection(LocalConnection{"c1", {}})),
      row("SourceConnection gateway", SourceConnection(GatewayConnection{7, true})),
      row("BindingSource query", BindingSource(QuerySource{GatewayConnection{7, false}, query(), "k"})),
      row("BindingSource dataset", BindingSource(DatasetSource{4, 9})),
      row("RefreshSchedule weekly", RefreshSchedule(refresh::Weekly{"07:00", {"mon", "fri"}})),
      row("RefreshSchedule interval", RefreshSchedule(refresh::Interval{15})),
      row("BindingSummary", BindingSummary{BindingMode::ReadThrough, BindingSourceKind::Spreadsheet, true, false}),
      row("PublishedTo", PublishedTo{1, 2, 3}),
      row("QueryDefinition", def),
      row("RefreshState", state),
      row("RunLog", log, json::document_dialect<RunLog>()),
      row("ResolvedWindow", ResolvedWindow{"day", "2024-05-01", "2024-06-01", "2023-01-01", "Europe/Oslo"}, {}),
  };
}

TEST(RoundTrip, EveryWriterReadsBackEqual) {
  for (const RoundTripRow& r : rows()) EXPECT_EQ(r.check(), "") << r.type;
}

}  // namespace
}  // namespace tabrix::core
