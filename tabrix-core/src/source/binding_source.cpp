/*
 * Handles where a dataset's rows come from: the JSON form of each kind of source, the test whether
 * two sources are the same, and the texts shown for sources, datasets and connections. It also
 * prepares a query for a reload by adding the resolved window as filters and parameter values, and
 * tells whether a query still holds a last-run value. The functions work on copies or const
 * references, so the caller's source and query stay as they were.
 */
#include "tabrix-core/source/binding_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

constexpr FieldForm kQueryFields[] = {
    field<&Query::object>("object").skip_if_empty(),
    field<&Query::text>("text").skip_if_empty(),
    field<&Query::columns>("columns").defaulted(),
    field<&Query::filters>("filters").defaulted(),
    field<&Query::parameters>("parameters").defaulted(),
    field<&Query::time_zone>("timeZone").skip_if_empty(),
};
constexpr RecordForm kQuery{"struct Query", kQueryFields};

constexpr FieldForm kQuerySourceFields[] = {
    field<&QuerySource::connection>("connection"),
    field<&QuerySource::query>("query"),
    field<&QuerySource::query_key>("queryKey").skip_if_empty(),
};
// A connection typed into the wrong place may carry a password: refusals do not quote it.
constexpr RecordForm kQuerySource{.expecting = "struct variant BindingSource::Query",
                                  .fields = kQuerySourceFields,
                                  .hide_found_texts = true};

constexpr FieldForm kDatasetSourceFields[] = {
    field<&DatasetSource::workspace_id>("workspaceId"),
    field<&DatasetSource::dataset_id>("datasetId"),
};
constexpr RecordForm kDatasetSource{"struct variant BindingSource::Dataset", kDatasetSourceFields};

constexpr FieldForm kReplaySourceFields[] = {field<&ReplaySource::replay_query_id>("replayQueryId")};
constexpr RecordForm kReplaySource{"struct variant BindingSource::Replay", kReplaySourceFields};

constexpr FieldForm kQvqlSourceFields[] = {field<&QvqlSource::frozen>("frozen").defaulted().skip_if_empty()};
constexpr RecordForm kQvqlSource{"struct variant BindingSource::Qvql", kQvqlSourceFields};

constexpr FieldForm kSpreadsheetSourceFields[] = {field<&SpreadsheetSource::file_name>("fileName")};
constexpr RecordForm kSpreadsheetSource{"struct variant BindingSource::Spreadsheet", kSpreadsheetSourceFields};

// The kind key in the object picks the entry. The order matters beyond this table, because
// summarize_binding turns the position of the source's alternative straight into a
// BindingSourceKind.
constexpr json::VariantForm kBindingSourceVariants[] = {
    json::variant("query", "Query", kQuerySource),
    json::variant("dataset", "Dataset", kDatasetSource),
    json::variant("replay", "Replay", kReplaySource),
    json::variant("qvql", "Qvql", kQvqlSource),
    json::variant("spreadsheet", "Spreadsheet", kSpreadsheetSource),
};
constexpr json::UnionForm kBindingSource =
    json::union_form<BindingSource>("BindingSource", json::UnionStyle::Internal, "kind", kBindingSourceVariants);

// The source with what may change without changing the source set aside.
BindingSource comparable(const BindingSource& source) {
  // The clearing below happens on a copy, which serves the comparison and is then dropped.
  BindingSource out = source;
  auto* query = std::get_if<QuerySource>(&out);
  if (query == nullptr) return out;
  if (auto* local = std::get_if<LocalConnection>(&query->connection)) local->connection.reset();
  // Setting the flag to one fixed value on both sides takes it out of the comparison, so allowing
  // public reports does not make a gateway source a different one.
  if (auto* gateway = std::get_if<GatewayConnection>(&query->connection)) gateway->allow_public_reports = false;
  if (auto& text = query->query.text) {
    text->statement.clear();
    text->text_hash.clear();
    // Parameters of an inline statement still count in the comparison. For text that is not inline
    // they are set aside together with the statement and its hash.
    if (!text->inline_statement) text->parameters.clear();
  }
  return out;
}

// Wraps a bound that is already resolved, so the query carries a plain typed text and nothing
// relative is left to work out.
InputValue fixed_bound(ValueType type, const std::string& text) {
  InputValue v;
  v.kind = ValueKind::Fixed;
  v.type = type;
  v.value = json::Value(text);
  return v;
}

bool is_stripped(char c) noexcept { return c == '"' || c == '[' || c == ']' || c == '`'; }

}  // namespace

const json::RecordForm& json_form(std::type_identity<Query>) { return kQuery; }
const json::UnionForm& json_form(std::type_identity<BindingSource>) { return kBindingSource; }

bool same_binding_source(const std::optional<BindingSource>& a, const std::optional<BindingSource>& b) {
  // Two absent sources are the same, and an absent one differs from any present one. Both are
  // known to be present after this line, which the dereferences below rely on.
  if (!a || !b) return !a && !b;
  return comparable(*a) == comparable(*b);
}

std::string describe_binding_source(const BindingSource& source) {
  struct Visitor {
    std::string operator()(const DatasetSource& s) const {
      return fmt::format("dataset {} of workspace {}", s.dataset_id, s.workspace_id);
    }
    std::string operator()(const ReplaySource& s) const { return fmt::format("replay query {}", s.replay_query_id); }
    std::string operator()(const QvqlSource&) const { return "a workspace query"; }
    std::string operator()(const SpreadsheetSource& s) const { return s.file_name; }
    // The most telling name wins: the object, then the name of the text, then the id of a text
    // that is not inline. The statement itself does not appear in the description.
    std::string operator()(const QuerySource& s) const {
      const Query& q = s.query;
      if (q.object) return q.object->name;
      if (!q.text) return "a query";
      if (!q.text->name.empty()) return q.text->name;
      if (!q.text->inline_statement) return fmt::format("query text {}", q.text->query_text_id);
      return "a typed query";
    }
  };
  // The cast hands std::visit the std::variant that BindingSource is built on, and a new
  // alternative fails to compile until Visitor has a call for it.
  return std::visit(Visitor{}, static_cast<const BindingSource::variant&>(source));
}

// Suggests a name from the query. An object name is cut after its last dot and stripped of quotes
// and brackets at both ends, so [dbo].[Sales] becomes [Sales] and then Sales. Without an object
// the trimmed name of the query text is used, and a blank one falls through to the fixed word.
std::string default_dataset_name(const Query& query) {
  if (query.object) {
    std::string_view name = query.object->name;
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
    while (!name.empty() && is_stripped(name.front())) name.remove_prefix(1);
    while (!name.empty() && is_stripped(name.back())) name.remove_suffix(1);
    return std::string(name);
  }
  if (query.text) {
    std::string_view name = trim_white_space(query.text->name);
    if (!name.empty()) return std::string(name);
  }
  return "Query";
}

Query apply_reload_window(const Query& query, const ResolvedWindow& window,
                          const std::optional<WindowParameters>& parameters) {
  Query out = query;
  // A plain date such as 2024-05-01 has 10 characters and gives Date, while 2024-05-01T00:00:00
  // has 19 and gives Datetime. The type taken from the start is used for the end as well, so both
  // bounds should come in the same form.
  const ValueType type = window.from.size() < 11 ? ValueType::Date : ValueType::Datetime;
  // The window includes its start and excludes its end, so back-to-back windows share no row. The
  // filters are added to those the query already has.
  out.filters.push_back(Filter{window.field, FilterOperator::Ge, fixed_bound(type, window.from)});
  if (window.to) out.filters.push_back(Filter{window.field, FilterOperator::Lt, fixed_bound(type, *window.to)});
  if (!parameters) return out;
  // Puts a bound into each parameter of the given name. Leading at signs and ASCII case are
  // ignored, so @From matches from. Without a name or a bound the parameters keep their values,
  // which is what happens to the end parameter of an open window.
  auto bind = [&](const std::optional<std::string>& name, const std::optional<std::string>& bound) {
    if (!name || !bound) return;
    const std::string_view wanted = skip_leading_ats(*name);
    for (QueryParameter& p : out.parameters)
      if (equal_ignoring_ascii_case(skip_leading_ats(p.name), wanted)) p.value = fixed_bound(type, *bound);
  };
  bind(parameters->from, window.from);
  bind(parameters->to, window.to);
  return out;
}

// Looks through both filters and parameters, since a last-run value can sit in either.
// reload_issue_code uses the answer to refuse such queries under the rules that do not take them.
bool uses_last_run(const Query& query) noexcept {
  for (const Filter& f : query.filters)
    if (f.value && f.value->kind == ValueKind::LastRun) return true;
  for (const QueryParameter& p : query.parameters)
    if (p.value && p.value->kind == ValueKind::LastRun) return true;
  return false;
}

std::string connection_label(const ConnectionSpec& settings) {
  if (settings.source_type == SourceType::Odbc) {
    if (settings.odbc.dsn) return *settings.odbc.dsn;
    // The string may hold a password and the label is meant for reading, so it goes through the
    // mask first.
    if (settings.odbc.connection_string) return mask_connection_string_passwords(*settings.odbc.connection_string);
    return {};
  }
  // Host SRV, instance A and database Sales give SRV\A, a middle dot between spaces, and Sales. An
  // empty instance or database is left out along with its separator.
  std::string label = settings.host;
  if (settings.instance && !settings.instance->empty()) {
    label += '\\';
    label += *settings.instance;
  }
  if (!settings.database.empty()) {
    label += " \u00B7 ";
    label += settings.database;
  }
  return label;
}

}  // namespace tabrix::core
