/*
 * Gathers from the engine what a report's file carries: each dataset's schema, binding and refresh
 * state, the rows and audit entries the reader may see, and the connections, summary calculations
 * and run log around them. `open_report_export` makes the file with its rows still empty, beside a
 * parallel list of row readers, while one `ExportRun` carries the shared inputs and collects the
 * run log. `build_report_export` then drains each reader into the dataset at the same index, so
 * the two lists must grow together. An engine error ends the export, except that a dataset whose
 * schema does not load and a summary calculation that is not found are left out.
 */
#include "tabrix-qvrr/report_export.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/engine_event.hpp"
#include "tabrix-engine/views/row_scopes.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/catalog/desktop_connections.hpp"
#include "tabrix-engine/catalog/summary_calcs.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/datasets/writeback_audit.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/live/runs.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-engine/views/views.hpp"
#include "bindings.hpp"
#include "tabrix-qvrr/manifest_entries.hpp"
#include "report_document.hpp"
#include "run_log.hpp"

namespace tabrix::qvrr {
namespace {
namespace report_export_steps {

namespace asio = boost::asio;
namespace json = core::json;
using engine::EngineError;

template <class T>
using Result = std::expected<T, EngineError>;

constexpr std::uint64_t kRowsPerPage = 5000;
constexpr std::uint64_t kAuditEntriesPerPage = 500;
// Asked for once per dataset and once more for the report, so a report of two datasets asks for up
// to 3 × 200 = 600 records. `order_run_log` cuts the gathered log to the file's own limit.
constexpr std::uint64_t kRunLogRecords = 200;

// Judges the filter by its shape, without looking at rows; false means only that passing every row
// is not evident. Among value rules one empty rule is enough, and a list of no rules fails. An
// `AllOf` needs each part to pass, so one without parts passes. Other kinds of filter count as
// restricting.
bool lets_every_row_by(const core::RowFilter& filter) {
  if (std::holds_alternative<core::AllRows>(filter)) return true;
  if (const auto* rules = std::get_if<core::ValueRules>(&filter))
    return std::ranges::any_of(rules->rules, [](const core::ValueRule& rule) { return rule.empty(); });
  if (const auto* all = std::get_if<core::AllOf>(&filter))
    return std::ranges::all_of(all->filters, [](const core::RowFilter& f) { return lets_every_row_by(f); });
  return false;
}

// Null stands alike for a definition that is no object, a missing member and a member that is no
// list, so callers treat all three as listing nothing. The pointer reaches into `definition` and
// is good only while that lives.
const json::Array* definition_list(const json::Value& definition, std::string_view name) {
  const json::Object* object = definition.if_object();
  const json::Value* member = object == nullptr ? nullptr : object->find(name);
  return member == nullptr ? nullptr : member->if_array();
}

// Copies the text, so the result does not depend on the life of the document.
std::optional<std::string> text_of(const json::Object& object, std::string_view name) {
  const std::optional<std::string_view> text = object.find_text(name);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The name under which the report uses its dataset `dataset`: the first element naming the
// dataset decides, even when it gives no text name.
std::optional<std::string> name_in_report(const json::Value& definition, std::uint64_t dataset) {
  const json::Array* list = definition_list(definition, "datasets");
  if (list == nullptr) return std::nullopt;
  for (const json::Value& element : *list) {
    const json::Object* entry = element.if_object();
    const json::Value* id = entry == nullptr ? nullptr : entry->find("datasetId");
    const std::uint64_t* number = id == nullptr ? nullptr : id->if_unsigned();
    if (number != nullptr && *number == dataset) return text_of(*entry, "datasetName");
  }
  return std::nullopt;
}

// A reference has no dataset id to look for, so it is matched by value: each "dataset" member is
// read as a `DatasetRef` and compared whole, and one that does not read is passed over. The first
// match decides. "Dataset" serves both when nothing matches and when the match has no text name.
std::string reference_name(const json::Value& definition, const core::DatasetRef& reference) {
  constexpr std::string_view kUnnamed = "Dataset";
  const json::Array* list = definition_list(definition, "datasets");
  if (list == nullptr) return std::string(kUnnamed);
  for (const json::Value& element : *list) {
    const json::Object* entry = element.if_object();
    const json::Value* member = entry == nullptr ? nullptr : entry->find("dataset");
    if (member == nullptr) continue;
    auto read = json::read_json_value<core::DatasetRef>(*member);
    if (read && *read == reference) return text_of(*entry, "datasetName").value_or(std::string(kUnnamed));
  }
  return std::string(kUnnamed);
}

// The ids in the definition's order; an element without an unsigned integer id is passed over.
std::vector<std::uint64_t> named_summary_calcs(const json::Value& definition) {
  std::vector<std::uint64_t> ids;
  const json::Array* list = definition_list(definition, "summaryCalculations");
  if (list == nullptr) return ids;
  for (const json::Value& element : *list) {
    const json::Object* entry = element.if_object();
    const json::Value* id = entry == nullptr ? nullptr : entry->find("summaryCalcId");
    if (const std::uint64_t* number = id == nullptr ? nullptr : id->if_unsigned()) ids.push_back(*number);
  }
  return ids;
}

// Null when the binding has no source, when the source is not a query or when its connection is
// not a local one. Otherwise the pointer reaches into `binding`, so a caller can change the
// connection in place, but must not use it once the binding is assigned anew.
core::LocalConnection* local_connection_of(core::DatasetBinding& binding) {
  if (!binding.source) return nullptr;
  auto* query = std::get_if<core::QuerySource>(&*binding.source);
  return query == nullptr ? nullptr : std::get_if<core::LocalConnection>(&query->connection);
}

bool holds(std::span<const std::uint64_t> ids, std::uint64_t id) { return std::ranges::find(ids, id) != ids.end(); }

// What the export reads everything else through, and what it gathers across datasets.
struct ExportRun {
  std::shared_ptr<engine::Engine> engine;
  std::uint64_t tenant = 0;
  // Borrowed from the report loaded in `open_report_export`, which has to outlive the run.
  const json::Value* definition = nullptr;
  bool printable = false;
  // Borrowed from the caller. A dataset without an entry here counts as one the caller may not
  // read.
  const std::unordered_map<std::uint64_t, ReaderRestriction>* reader_rows = nullptr;
  std::vector<json::Value> run_log;
};

// The library's current settings of connection `id` as a binding carries them; none when the
// library has no record of that id. The id check comes first: the id becomes a path.
asio::awaitable<Result<std::optional<core::PortableConnection>>> stored_connection(const engine::Engine& engine,
                                                                                  std::uint64_t tenant,
                                                                                  std::string id) {
  auto loaded = co_await engine::load_desktop_connection(engine.store(), tenant, std::move(id));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // A missing record is no failure: the caller goes on without connection settings.
  if (!*loaded) co_return std::nullopt;
  co_return core::portable_connection((*loaded)->connection);
}

// A dataset the caller may not read is not even opened: a live one would run its query for nothing.
asio::awaitable<Result<std::optional<ExportRows>>> readable_rows(const ExportRun& run, std::uint64_t dataset,
                                                                 const core::DatasetSchema& schema,
                                                                 const ReaderRestriction* restriction) {
  // No entry and an explicit `NoRows` come to the same: no reader and no error, so the dataset
  // goes into the file without rows.
  if (restriction == nullptr || std::holds_alternative<core::NoRows>(restriction->rows)) co_return std::nullopt;
  auto view = co_await engine::open_dataset_view(restriction->scope, std::nullopt, run.engine, run.tenant, dataset);
  if (!view) co_return std::unexpected(std::move(view.error()));
  // The restriction and the fields are copied into the reader, because it is used long after this
  // step, when the schema has been moved into the file.
  co_return ExportRows(std::move(*view), *restriction, schema.fields);
}

// Oldest first: the audit pages come newest first. A page that names the cursor it was read at as
// its next one would be read forever, so it ends the reading.
asio::awaitable<Result<std::vector<json::Value>>> audit_entries(engine::Engine& engine, std::uint64_t tenant,
                                                                std::uint64_t dataset) {
  std::vector<json::Value> entries;
  const engine::WritebackAuditFilter every_entry{};
  std::optional<std::string> cursor;
  for (;;) {
    auto page = co_await engine::read_writeback_audit(engine, tenant, dataset, every_entry, cursor,
                                                      kAuditEntriesPerPage);
    if (!page) co_return std::unexpected(std::move(page.error()));
    for (const core::WritebackAuditEntry& entry : page->entries) entries.push_back(json::write_json_value(entry));
    if (!page->next || (cursor && *page->next == *cursor)) break;
    cursor = std::move(page->next);
  }
  // Reversed once, after the last page, which turns round both the pages and the entries in them:
  // pages [5, 4] and [3, 2] become 2, 3, 4, 5.
  std::ranges::reverse(entries);
  co_return entries;
}

// Appends to the shared log in the order listed. A run that is listed both for a dataset and for
// the report stands there twice until `order_run_log` has run.
asio::awaitable<Result<void>> gather_run_log(ExportRun& run, engine::RunFilter filter) {
  auto runs = co_await engine::list_runs(*run.engine, run.tenant, std::move(filter));
  if (!runs) co_return std::unexpected(std::move(runs.error()));
  for (const core::RunLog& log : *runs) run.run_log.push_back(json::write_json_value(log));
  co_return Result<void>{};
}

// The file's refresh state; a reload start only travels with a dataset that reloads from it.
DocumentRefresh file_refresh(const core::RefreshState& state, bool reloads_incrementally) {
  DocumentRefresh refresh;
  refresh.last_run_at = state.last_run_at;
  refresh.last_status = state.last_status;
  if (reloads_incrementally) refresh.reload_since_at = state.reload_since_at;
  return refresh;
}

// Nothing when the dataset's schema does not read (a deleted dataset): it is left out of the file.
struct GatheredDataset {
  ReportFileDataset dataset;
  // Unset for a printable report and for a dataset whose rows the caller may not read.
  std::optional<ExportRows> rows;
};

// The order of the steps counts: the reload rule and the local connection are read from the
// library's binding before `binding_for_file` replaces it. The dataset's runs go to `run.run_log`,
// not into the result.
asio::awaitable<Result<std::optional<GatheredDataset>>> gather_dataset(ExportRun& run, std::uint64_t dataset) {
  engine::Engine& engine = *run.engine;
  auto loaded = co_await engine::load_dataset_schema(engine, run.tenant, dataset);
  if (!loaded) co_return std::nullopt;
  GatheredDataset gathered;
  core::DatasetSchema& schema = gathered.dataset.schema;
  schema = std::move(*loaded);
  // The report's own name for the dataset replaces the library's, because
  // `prepare_report_document` later pairs datasets with the report's elements by name.
  if (auto name = name_in_report(*run.definition, dataset)) schema.name = std::move(*name);
  // The dataset's own rule, not the one the file's binding keeps.
  const bool reloads_incrementally = std::holds_alternative<core::IncrementalRule>(schema.binding.reload);

  // Points inside `schema.binding`, so it is used only up to the point where that binding is
  // replaced.
  core::LocalConnection* local = local_connection_of(schema.binding);
  std::optional<core::PortableConnection> connection;
  if (local != nullptr) {
    auto read = co_await stored_connection(engine, run.tenant, local->connection_id);
    if (!read) co_return std::unexpected(std::move(read.error()));
    connection = std::move(*read);
  }

  const auto found = run.reader_rows->find(dataset);
  const ReaderRestriction* restriction = found == run.reader_rows->end() ? nullptr : &found->second;
  // A printable report keeps the library's binding and gets no row reader; only the settings of a
  // local connection are brought up to date, and they become empty when the library has no record
  // of it. For other reports the whole binding is rebuilt for the file.
  if (run.printable) {
    if (local != nullptr) local->connection = std::move(connection);
  } else {
    auto rows = co_await readable_rows(run, dataset, schema, restriction);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    gathered.rows = std::move(*rows);
    const ExportPlace place{engine.settings().home, run.tenant};
    // The call reads `schema` with its old binding and finishes before the assignment overwrites
    // that binding.
    schema.binding = binding_for_file(schema, place, connection, engine::utc_now(engine));
  }

  // The audit names keys and old and new values of any row: it goes only with a dataset whose
  // every row the caller may read.
  if (restriction != nullptr && restriction->unrestricted()) {
    auto audit = co_await audit_entries(engine, run.tenant, dataset);
    if (!audit) co_return std::unexpected(std::move(audit.error()));
    gathered.dataset.writeback_audit = std::move(*audit);
  }

  engine::RunFilter runs_of_dataset;
  runs_of_dataset.dataset = dataset;
  runs_of_dataset.top = kRunLogRecords;
  if (auto listed = co_await gather_run_log(run, std::move(runs_of_dataset)); !listed)
    co_return std::unexpected(std::move(listed.error()));

  auto state = co_await engine::read_refresh_doc(engine, run.tenant, dataset);
  if (!state) co_return std::unexpected(std::move(state.error()));
  gathered.dataset.refresh = file_refresh(*state, reloads_incrementally);
  co_return std::move(gathered);
}

// A connection needs both of its ends in the file. With datasets 3 and 7 exported, one from 3 to 7
// is kept and one from 3 to 9 is dropped. Reference datasets have no id in `exported` and so do
// not count as ends.
std::vector<json::Value> exported_connections(const core::Catalog& catalog, std::span<const std::uint64_t> exported) {
  std::vector<json::Value> kept;
  for (const auto& [id, connection] : catalog.connections)
    if (holds(exported, connection.from_dataset_id) && holds(exported, connection.to_dataset_id))
      kept.push_back(json::write_json_value(connection));
  return kept;
}

asio::awaitable<Result<std::vector<json::Value>>> exported_summary_calcs(const ExportRun& run,
                                                                         const core::Catalog& catalog,
                                                                         std::span<const std::uint64_t> exported) {
  std::vector<json::Value> kept;
  for (const std::uint64_t id : named_summary_calcs(*run.definition)) {
    // An id the catalog does not list is skipped without a read of the store.
    if (!catalog.summary_calcs.contains(id)) continue;
    auto loaded = co_await engine::load_summary_calc(run.engine->store(), run.tenant, id);
    if (!loaded) {
      // A calculation listed in the catalog may still be gone when it is loaded; that leaves it
      // out instead of failing the export.
      if (loaded.error().kind == EngineError::Kind::NotFound) continue;
      co_return std::unexpected(std::move(loaded.error()));
    }
    // Each dataset the calculation uses has to be in the file; one that names no dataset passes.
    if (std::ranges::all_of(loaded->dataset_ids, [&](std::uint64_t d) { return holds(exported, d); }))
      kept.push_back(json::write_json_value(*loaded));
  }
  co_return kept;
}

}  // namespace report_export_steps
}  // namespace

// Decides whether the audit may go along. The presence of `field_values` alone makes it false,
// whatever the row filter says. The filter is first passed through `without_all_values_entries`,
// so a value rule which that leaves empty counts as letting every row by.
bool ReaderRestriction::unrestricted() const {
  return !field_values && report_export_steps::lets_every_row_by(engine::without_all_values_entries(rows));
}

// Reads nothing yet; the first `next_page` does. The shared pointer keeps the view alive for as
// long as the reader exists.
ExportRows::ExportRows(std::shared_ptr<engine::GenerationView> view, ReaderRestriction restriction,
                       std::vector<core::FieldDef> fields)
    : view_(std::move(view)), restriction_(std::move(restriction)), fields_(std::move(fields)) {}

// Appends one page to `out`, which it does not clear, and tells whether another page follows, not
// whether this one added anything: a page of deleted records adds nothing and can still return
// true. On an error nothing has been appended. After the last page it returns false without a
// query.
boost::asio::awaitable<std::expected<bool, engine::EngineError>> ExportRows::next_page(
    std::vector<core::json::Value>& out) {
  if (done_) co_return false;
  auto page = co_await engine::query_dataset_rows(*view_, restriction_.rows, cursor_, report_export_steps::kRowsPerPage,
                                                  restriction_.field_values);
  if (!page) co_return std::unexpected(std::move(page.error()));
  for (const core::Record& record : page->rows)
    if (!record.deleted) out.emplace_back(core::row_object(record, fields_));
  if (page->next_cursor) cursor_ = *page->next_cursor;
  // The last page is the one without a next cursor, and its rows are already in `out`. With 12000
  // rows in full pages the calls return true, true and false, the last one having added 2000 rows,
  // so a caller must use the rows before it looks at the result.
  done_ = !page->next_cursor.has_value();
  co_return !done_;
}

// `reader_rows` is held by reference across every suspension, so the caller must keep it alive
// until the coroutine has finished.
boost::asio::awaitable<std::expected<ReportExport, engine::EngineError>> open_report_export(
    std::shared_ptr<engine::Engine> engine, std::uint64_t tenant, std::uint64_t report,
    const std::unordered_map<std::uint64_t, ReaderRestriction>& reader_rows) {
  using namespace report_export_steps;
  auto loaded = co_await engine::load_current_report(engine->store(), tenant, report);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const json::Value& definition = loaded->definition;
  ExportRun run{engine, tenant, &definition, is_printable_report(definition), &reader_rows, {}};

  std::vector<ReportFileDataset> datasets;
  std::vector<std::optional<ExportRows>> rows;
  std::vector<std::uint64_t> exported;
  for (const std::uint64_t id : loaded->manifest.dataset_ids) {
    auto gathered = co_await gather_dataset(run, id);
    if (!gathered) co_return std::unexpected(std::move(gathered.error()));
    // Skipped before any of the three lists grows, so they stay in step. As the id is then not in
    // `exported`, the dataset's connections and the calculations that use it stay out as well.
    if (!*gathered) continue;
    datasets.push_back(std::move((*gathered)->dataset));
    rows.push_back(std::move((*gathered)->rows));
    exported.push_back(id);
  }
  for (const core::DatasetRef& reference : loaded->manifest.references) {
    ReportFileDataset referenced = new_reference_dataset(reference_name(definition, reference), reference, {}, {});
    // No rows are read for a reference, so there is no time to state; this clears the empty text
    // that had to be passed above.
    referenced.as_of.reset();
    datasets.push_back(std::move(referenced));
    // An empty reader keeps `rows` level with `datasets`.
    rows.emplace_back();
  }

  engine::RunFilter runs_of_report;
  runs_of_report.report = report;
  runs_of_report.top = kRunLogRecords;
  if (auto listed = co_await gather_run_log(run, std::move(runs_of_report)); !listed)
    co_return std::unexpected(std::move(listed.error()));
  // Waits until the report's own runs are in, because dropping repeats and keeping the newest
  // entries both need the whole log.
  order_run_log(run.run_log);

  auto catalog = co_await engine::load_catalog(*engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));

  // Has to run before `datasets` is moved into the file on the next line, since it looks up names
  // and references there.
  json::Value document = prepare_report_document(definition, datasets);
  ReportFile file = new_report_file(std::move(datasets), std::move(document), engine->clock());
  file.connections = exported_connections(*catalog, exported);
  auto calcs = co_await exported_summary_calcs(run, *catalog, exported);
  if (!calcs) co_return std::unexpected(std::move(calcs.error()));
  file.summary_calculations = std::move(*calcs);
  file.run_log = std::move(run.run_log);
  co_return ReportExport{std::move(file), std::move(rows)};
}

// Holds the rows of all datasets in memory at once. A failure part way through gives up the whole
// file, including the datasets already read.
boost::asio::awaitable<std::expected<ReportFile, engine::EngineError>> build_report_export(
    std::shared_ptr<engine::Engine> engine, std::uint64_t tenant, std::uint64_t report,
    const std::unordered_map<std::uint64_t, ReaderRestriction>& reader_rows) {
  auto opened = co_await open_report_export(std::move(engine), tenant, report, reader_rows);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  for (std::size_t i = 0; i < opened->rows.size(); ++i) {
    std::optional<ExportRows>& source = opened->rows[i];
    if (!source) continue;
    for (;;) {
      auto more = co_await source->next_page(opened->file.datasets[i].rows);
      if (!more) co_return std::unexpected(std::move(more.error()));
      // Tested only after the page has been appended, since the last page brings rows together
      // with false.
      if (!*more) break;
    }
  }
  co_return std::move(opened->file);
}

}  // namespace tabrix::qvrr
