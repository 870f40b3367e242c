/*
 * Shapes report JSON for a saved document and builds the ReportFile values that hold it, with
 * helpers that sum up a report, sort audit entries into months and find a dataset that cannot be
 * saved. The functions share no state. Report JSON of an unexpected shape is passed over or given
 * a default, not refused, so callers get no error from here.
 */
#include "report_document.hpp"

#include <chrono>

#include "platform/clock.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-qvrr/manifest_entries.hpp"
#include "run_log.hpp"

namespace tabrix::qvrr {
namespace {

namespace json = core::json;

// Key for entries without a usable date. It has the shape of a real key and is the smallest text
// of that shape, so its group comes first in the ordered map.
constexpr std::string_view kAuditNoMonth = "0000-00";

// A plain range test does not depend on the locale and takes a negative char, for which
// std::isdigit is undefined without a cast.
bool is_month_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Names are compared exactly and the first match wins. The pointer refers into the caller's span
// and lasts no longer than it.
const ReportFileDataset* first_dataset_named(std::span<const ReportFileDataset> datasets, std::string_view name) {
  for (const ReportFileDataset& d : datasets)
    if (d.schema.name == name) return &d;
  return nullptr;
}

void prepare_dataset_entry(json::Object& entry, std::span<const ReportFileDataset> datasets) {
  entry.swap_remove("datasetId");
  entry.insert("reportId", json::Value(0));
  // A view into the entry itself: it is taken after the two edits above and used up before the
  // next ones, since an edit may move the text it points to.
  const std::string_view name = entry.find_text("datasetName").value_or("");
  const ReportFileDataset* dataset = first_dataset_named(datasets, name);
  const std::optional<core::DatasetRef> reference =
      dataset == nullptr ? std::nullopt : dataset_reference(dataset->schema.binding);
  // The reference is derived anew from the file's dataset. When there is no such dataset, or its
  // binding is no reference, a "dataset" member left from before must go, or it would point at
  // something the file does not back.
  if (reference)
    entry.insert("dataset", json::write_json_value(*reference));
  else
    entry.swap_remove("dataset");
}

}  // namespace

// Counts pages by list length, so a page that is not an object still counts but adds no visuals:
// pages with 3 and 2 visuals and one null give 3 pages and 5 visuals.
ReportSummary summarize_report(const json::Value& report) {
  ReportSummary summary;
  summary.name = "Report";
  const json::Object* object = report.if_object();
  if (object == nullptr) return summary;
  if (auto name = object->find_text("reportName")) summary.name = *name;
  if (auto kind = object->find_text("kind")) summary.kind = *kind;
  const json::Value* pages = object->find("pages");
  const json::Array* list = pages == nullptr ? nullptr : pages->if_array();
  if (list == nullptr) return summary;
  summary.pages = list->size();
  for (const json::Value& page : *list) {
    const json::Object* p = page.if_object();
    const json::Value* visuals = p == nullptr ? nullptr : p->find("visuals");
    if (const json::Array* v = visuals == nullptr ? nullptr : visuals->if_array()) summary.visuals += v->size();
  }
  return summary;
}

std::string audit_month_key(const json::Value& entry) {
  const json::Object* object = entry.if_object();
  const std::optional<std::string_view> at = object == nullptr ? std::nullopt : object->find_text("at");
  // The length test guards the fixed indexes 0 to 6 below.
  if (!at || at->size() < 7) return std::string(kAuditNoMonth);
  const std::string_view t = *at;
  // "2024-03-15T10:00:00Z" gives "2024-03", while "2024-3-15" has a dash at index 6 and falls to
  // the no-month key. The shape alone is tested, so "2024-13" passes.
  const bool shaped = is_month_digit(t[0]) && is_month_digit(t[1]) && is_month_digit(t[2]) && is_month_digit(t[3]) &&
                      t[4] == '-' && is_month_digit(t[5]) && is_month_digit(t[6]);
  return std::string(shaped ? t.substr(0, 7) : kAuditNoMonth);
}

// Months come out in ascending order, and entries within a month keep their input order. The
// entries are copied.
std::map<std::string, std::vector<json::Value>> group_audit_by_month(std::span<const json::Value> entries) {
  std::map<std::string, std::vector<json::Value>> months;
  for (const json::Value& entry : entries) months[audit_month_key(entry)].push_back(entry);
  return months;
}

// Edits a copy, so the caller's report keeps its ids. A report that is not an object is returned
// as it came.
json::Value prepare_report_document(const json::Value& report, std::span<const ReportFileDataset> datasets) {
  json::Value prepared = report;
  json::Object* object = prepared.if_object();
  if (object == nullptr) return prepared;
  object->insert("reportId", json::Value(0));
  if (!object->find_text("kind")) object->insert("kind", json::Value("dashboard"));
  if (json::Value* list = object->find("datasets"))
    if (json::Array* elements = list->if_array())
      for (json::Value& element : *elements)
        if (json::Object* entry = element.if_object()) prepare_dataset_entry(*entry, datasets);
  return prepared;
}

std::optional<UnsavableDataset> find_unsavable_dataset(const ReportFile& file) {
  constexpr std::string_view kCode = "keptInPrintableDocument";
  const bool printable = is_printable_report(file.report);
  // Other issue codes do not stop a save here; the first dataset in file order with this one is
  // named.
  for (const ReportFileDataset& d : file.datasets)
    if (core::document_issue_code(d.schema.binding, printable, core::BindingHome::Document) == kCode)
      return UnsavableDataset{d.schema.name, std::string(kCode)};
  return std::nullopt;
}

ReportFile new_report_file(std::vector<ReportFileDataset> datasets, json::Value report, std::string created_at) {
  ReportFile file;
  file.created_at = std::move(created_at);
  file.datasets = std::move(datasets);
  file.report = std::move(report);
  return file;
}

ReportFile new_report_file(std::vector<ReportFileDataset> datasets, json::Value report,
                           const qvr::platform::Clock& clock) {
  using Tick = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  // A tick is 100 nanoseconds, and floor drops the rest: 123456789 ns becomes 123456700 ns.
  // Casting back to nanoseconds for the text loses nothing more.
  const auto now = std::chrono::floor<Tick>(clock.wall_now());
  return new_report_file(std::move(datasets), std::move(report),
                         rfc3339_utc_text(std::chrono::time_point_cast<std::chrono::nanoseconds>(now)));
}

// Builds a dataset that points at a stored one: beyond the name and the binding its schema keeps
// the defaults, its own dataset id included.
ReportFileDataset new_reference_dataset(std::string name, const core::DatasetRef& reference,
                                        std::vector<json::Value> rows, std::string as_of) {
  ReportFileDataset dataset;
  dataset.schema.name = std::move(name);
  core::DatasetBinding& binding = dataset.schema.binding;
  binding.mode = core::BindingMode::Kept;
  binding.home = reference.home;
  binding.workspace_id = reference.workspace_id;
  binding.dataset_id = reference.dataset_id;
  dataset.rows = std::move(rows);
  dataset.as_of = std::move(as_of);
  return dataset;
}

}  // namespace tabrix::qvrr
