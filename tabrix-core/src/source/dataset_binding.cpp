/*
 * Checks whether a dataset binding makes sense where it is placed and gives its JSON form.
 * document_issue_code runs the checks in a fixed order and returns the code of the first that
 * fails, calling source_issue for rules about the source and reload_issue_code for rules about
 * reloading. An empty text means no issue, while reload_issue_code says the same with an empty
 * optional.
 */
#include "tabrix-core/source/dataset_binding.hpp"

#include <vector>

#include "tabrix-core/source/binding_source.hpp"
#include "tabrix-core/json/date_time_form.hpp"

namespace tabrix::core {
namespace {

bool is_spreadsheet(const BindingSource& s) { return std::holds_alternative<SpreadsheetSource>(s); }

// A frozen source counts as having nothing to refresh, so document_issue_code treats it like a
// spreadsheet.
bool is_frozen_qvql(const BindingSource& s) {
  const auto* qvql = std::get_if<QvqlSource>(&s);
  return qvql != nullptr && qvql->frozen;
}

// The code of the source checks, or the empty text.
std::string_view source_issue(const DatasetBinding& b, const BindingSource& source, bool printable,
                              BindingHome place, bool document_and_kept) {
  // The home is where the binding keeps its data and comes from the binding, while place is the
  // kind of report being checked and comes from the caller. The two may differ.
  const bool web = b.home == BindingHome::Web;
  if (b.mode == BindingMode::ReadThrough && place != BindingHome::Document && !printable && is_spreadsheet(source))
    return "readThroughSpreadsheetOnDashboard";
  const auto* query = std::get_if<QuerySource>(&source);
  const bool local_connection = query != nullptr && std::holds_alternative<LocalConnection>(query->connection);
  if (local_connection && web) return "localSourceOnWeb";
  // True for a local home, and for a document home that reads through. Web bindings and data kept
  // in a document pass, so gateway, qvql and replay sources are accepted in just those two cases.
  const bool outside_web = !web && !document_and_kept;
  if (query != nullptr && !local_connection && outside_web) return "gatewayOutsideWeb";
  if (std::holds_alternative<QvqlSource>(source) && outside_web) return "qvqlOutsideWeb";
  if (std::holds_alternative<ReplaySource>(source) && outside_web) return "replayOutsideWeb";
  // Stricter than the checks above: a web home does not help here, and the data must be kept in
  // the document.
  if (std::holds_alternative<DatasetSource>(source) && !document_and_kept) return "datasetSourceNotKeptInDocument";
  // Inline text needs both a document home and a local connection. A document binding whose inline
  // text goes through a gateway is refused here even when its data is kept.
  if (query != nullptr && query->query.text && query->query.text->inline_statement &&
      !(b.home == BindingHome::Document && local_connection))
    return "inlineTextOutsideDocument";
  return {};
}

using json::field;

constexpr json::FieldForm kPublishedToFields[] = {
    field<&PublishedTo::workspace_id>("workspaceId"),
    field<&PublishedTo::dataset_id>("datasetId"),
    field<&PublishedTo::data_source_id>("dataSourceId").skip_if_empty(),
};
constexpr json::RecordForm kPublishedTo{"struct PublishedTo", kPublishedToFields};

// A binding holding the replace rule is written without `reload` and reads back with it.
constexpr json::FieldForm kDatasetBindingFields[] = {
    field<&DatasetBinding::mode>("mode"),
    field<&DatasetBinding::home>("home"),
    field<&DatasetBinding::workspace_id>("workspaceId").defaulted(),
    field<&DatasetBinding::dataset_id>("datasetId").defaulted(),
    field<&DatasetBinding::source>("source"),
    field<&DatasetBinding::overwrite_on_refresh>("overwriteOnRefresh").defaulted().skip_if_empty(),
    field<&DatasetBinding::refresh_on_open>("refreshOnOpen").defaulted().skip_if_empty(),
    field<&DatasetBinding::refresh_schedule>("refreshSchedule").skip_if_empty(),
    field<&DatasetBinding::reload>("reload").defaulted().skip_if_default(),
    field<&DatasetBinding::published_to>("publishedTo").skip_if_empty(),
    field<&DatasetBinding::imported_at>("importedAt").skip_if_empty(),
    field<&DatasetBinding::rows>("rows").skip_if_empty(),
};
constexpr json::RecordForm kDatasetBinding{"struct DatasetBinding", kDatasetBindingFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<PublishedTo>) { return kPublishedTo; }
const json::RecordForm& json_form(std::type_identity<DatasetBinding>) { return kDatasetBinding; }

// Checks the reload rule against the mode and the source. The alternatives of the rule are tried
// in turn, and the replace rule has no check of its own beyond the one on last-run values.
std::optional<std::string_view> reload_issue_code(const DatasetBinding& b) {
  const auto* query = b.source ? std::get_if<QuerySource>(&*b.source) : nullptr;
  if (const auto* incremental = std::get_if<IncrementalRule>(&b.reload)) {
    if (b.mode == BindingMode::ReadThrough) return "reloadNeedsKept";
    if (query == nullptr) return "reloadNeedsQuery";
    std::vector<std::string> parameters;
    parameters.reserve(query->query.parameters.size());
    for (const QueryParameter& p : query->query.parameters) parameters.push_back(p.name);
    // The rule is judged against the columns and parameter names of the query, and its answer is
    // final: the last-run check further down is not reached for an incremental rule.
    return reload_rule_issue(*incremental, query->query.columns, parameters);
  }
  if (std::holds_alternative<SnapshotOptions>(b.reload) && b.mode == BindingMode::ReadThrough)
    return "reloadNeedsKept";
  // Reached by the replace rule and by snapshots of kept data. Neither may have a query with a
  // last-run value in a filter or parameter.
  if (query != nullptr && uses_last_run(query->query)) return "reloadBounds";
  return std::nullopt;
}

// The order decides which code is reported when several rules are broken, so moving a check
// changes the answer. Checks on the place come first, then the source, the refresh settings, the
// reload rule and finally the ids.
std::string_view document_issue_code(const DatasetBinding& b, bool printable, BindingHome place) {
  const bool document_and_kept = b.home == BindingHome::Document && b.mode == BindingMode::Kept;
  if (b.home == BindingHome::Document && place != BindingHome::Document) return "documentHomeOutsideDocument";
  if (b.home == BindingHome::Local && place == BindingHome::Web) return "localInWebReport";
  if (printable && document_and_kept) return "keptInPrintableDocument";
  if (b.mode == BindingMode::ReadThrough && !b.source) return "readThroughWithoutSource";
  if (b.source)
    if (auto code = source_issue(b, *b.source, printable, place, document_and_kept); !code.empty()) return code;

  // True when a refresh has nothing to fetch: no source, rows read through rather than kept, a
  // spreadsheet or a frozen qvql source. The first test guards the dereferences after it.
  const bool no_refreshable_source = !b.source || b.mode == BindingMode::ReadThrough || is_spreadsheet(*b.source) ||
                                     is_frozen_qvql(*b.source);
  if (b.overwrite_on_refresh && no_refreshable_source) return "overwriteWithoutSource";
  if ((b.refresh_schedule || b.refresh_on_open) && no_refreshable_source) return "refreshSettingsWithoutSource";
  if (b.refresh_schedule && !refresh_schedule_is_valid(*b.refresh_schedule)) return "refreshSchedule";
  if (auto code = reload_issue_code(b)) return *code;
  // Outside a document the binding points to a stored dataset, so both ids must be set; zero
  // stands for a missing one.
  if (b.home != BindingHome::Document && (b.workspace_id == 0 || b.dataset_id == 0)) return "missingDataset";
  return {};
}

}  // namespace tabrix::core
