#pragma once
// What the dataset write paths' durability suites share: a dataset whose rows each carry a mark (the
// change that wrote them), the marks its current version holds as the engine reads them, Python's
// reading of the same folder, and the dataset maintenance as the sweep, judged by whether it left a
// data file that no stored manifest names.

#include <fmt/format.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "durability_support.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/maintenance/dataset_cleanup.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/power_loss_file_system.hpp"

namespace tabrix::engine::test {

/// The one field of a marked dataset, indexed, so that every write keeps an index too.
inline constexpr std::string_view kMarkField = "Mark";

/// The date field of a marked snapshot dataset, its snapshot column.
inline constexpr std::string_view kDayField = "Day";

/// A row of a marked dataset: its mark, and with `day` the snapshot date it belongs to.
inline core::json::Object marked_row(const std::string& mark, const std::optional<std::string>& day = std::nullopt) {
  core::json::Object row{{std::string(kMarkField), core::json::Value(mark)}};
  if (day) row.insert(std::string(kDayField), core::json::Value(*day));
  return row;
}

/// Dataset `dataset` with the text field "Mark" (an index on it) and one row per mark of `marks`,
/// imported under the id "rows". With `day`, a snapshot dataset: the date field "Day" (field 2, its
/// snapshot column, with the column's own filter) holds `day` in every row.
inline bool prepare_marked_dataset(CrashLibrary& library, std::uint64_t dataset, const std::vector<std::string>& marks,
                                   const std::optional<std::string>& day = std::nullopt) {
  core::DatasetSchema schema;
  schema.dataset_id = dataset;
  schema.name = fmt::format("D{}", dataset);
  schema.fields = {{1, std::string(kMarkField), core::FieldType::Text}};
  schema.filters = {core::FilterDef{1, 1, core::FieldType::Text, false, {}, {}}};
  if (day) {
    schema.fields.push_back({2, std::string(kDayField), core::FieldType::Date});
    schema.filters.push_back(core::FilterDef{2, 2, core::FieldType::Date, false, {}, {core::FilterSource::SnapshotField}});
    schema.rows.snapshot = core::SnapshotSettings{std::string(kDayField), false, false, {}};
  }
  schema.next_field_id = static_cast<std::uint32_t>(schema.fields.size() + 1);
  schema.next_filter_id = static_cast<std::uint32_t>(schema.filters.size() + 1);
  Engine& engine = *library.engine;
  if (!library.run(store_first_dataset_documents(engine, kTenant, dataset, schema))) return false;
  auto begun = library.run(import_into_dataset(engine, kTenant, dataset, "rows", 0));
  if (!begun || !std::holds_alternative<PendingImport>(*begun)) return false;
  PendingImport pending = std::move(std::get<PendingImport>(*begun));
  std::vector<core::json::Object> rows;
  for (const std::string& mark : marks) rows.push_back(marked_row(mark, day));
  if (!library.run(write_import_rows(engine, pending, rows))) return false;
  return library.run(publish_import(engine, std::move(pending))).has_value();
}

/// The marks of the live records of `manifest`, a version of the dataset with `schema`, in record
/// order, read as a query reads them (chunks with the delta files over them); an error when any of
/// it does not read or the manifest's record count disagrees with the records.
inline std::expected<std::vector<std::string>, std::string> marks_of_version(
    CrashLibrary& library, const std::shared_ptr<const core::DatasetSchema>& schema, std::uint64_t dataset,
    core::DatasetManifest manifest) {
  const std::uint64_t counted = manifest.record_count;
  auto view = library.run(view_for_generation(library.engine, schema, kTenant, dataset, std::move(manifest)));
  if (!view) return std::unexpected("the current version does not open: " + view.error().to_string());
  std::vector<std::string> marks;
  auto walked = library.run(for_each_record_batch(**view, false, [&](std::vector<core::Record> records) {
    for (const core::Record& record : records) {
      std::string mark = "(none)";
      for (const auto& [field, value] : record.fields)
        if (const auto text = value.if_text(); text && field == 1) mark = std::string(*text);
      marks.push_back(std::move(mark));
    }
    return std::expected<void, EngineError>{};
  }));
  if (!walked) return std::unexpected("the rows do not read: " + walked.error().to_string());
  if (marks.size() != counted)
    return std::unexpected(fmt::format("the manifest counts {} records and {} are stored", counted, marks.size()));
  return marks;
}

/// The marks of the dataset's current version (`marks_of_version`), its pins and manifest read as
/// a writer reads them.
inline std::expected<std::vector<std::string>, std::string> current_marks(CrashLibrary& library,
                                                                          std::uint64_t dataset) {
  auto schema = library.run(dataset_schema(*library.engine, kTenant, dataset));
  if (!schema) return std::unexpected("the schema does not read: " + schema.error().to_string());
  auto current = library.run(read_current_state(*library.engine, kTenant, dataset));
  if (!current) return std::unexpected("the current version does not read: " + current.error().to_string());
  return marks_of_version(library, *schema, dataset, std::move(current->manifest));
}

/// Whether every version the dataset's pins keep beside the current one (the latest, those of
/// shares and saved versions) reads whole as `marks_of_version` reads it: empty, or what fails.
inline std::string kept_versions_read(CrashLibrary& library, std::uint64_t dataset) {
  auto schema = library.run(dataset_schema(*library.engine, kTenant, dataset));
  if (!schema) return "the schema does not read: " + schema.error().to_string();
  auto pins = library.run(load_dataset_pins(*library.engine, kTenant, dataset));
  if (!pins) return "the pins do not read: " + pins.error().to_string();
  std::set<std::uint64_t> kept;
  if (pins->latest) kept.insert(*pins->latest);
  for (const auto& [report, version] : pins->shares) kept.insert(version);
  for (const auto& [id, versions] : pins->saved) kept.insert(versions.begin(), versions.end());
  kept.erase(pins->current);
  for (const std::uint64_t version : kept) {
    auto manifest = library.run(read_manifest(*library.engine, kTenant, dataset, version));
    if (!manifest) return fmt::format("kept version {} does not read: {}", version, manifest.error().to_string());
    auto marks = marks_of_version(library, *schema, dataset, std::move(*manifest));
    if (!marks) return fmt::format("kept version {}: {}", version, marks.error());
  }
  return {};
}

/// What a client sends again after the reopen: the one request of `requests` whose answer the cut
/// took (attempted, not acknowledged: `id_of` names it in the ledger), or `next` when it had every
/// answer.
template <class Request, class IdOf>
const Request& request_to_repeat(const std::vector<Request>& requests, const Request& next, const CrashLedger& ledger,
                                 IdOf id_of) {
  for (const Request& request : requests)
    if (ledger.was_attempted(id_of(request)) && !ledger.was_acknowledged(id_of(request))) return request;
  return next;
}

/// The import record that answers for `id` (`read_result_record`), or what is wrong with it.
template <class Recorded>
std::expected<Recorded, std::string> recorded_result(CrashLibrary& library, std::uint64_t dataset, std::string_view id) {
  auto record = library.run(read_result_record<Recorded>(*library.engine, kTenant, dataset, id));
  if (!record) return std::unexpected(fmt::format("the record of {} does not read: {}", id, record.error().to_string()));
  if (!*record) return std::unexpected(fmt::format("nothing answers for {}", id));
  return std::move(**record);
}

/// Python's check of the dataset (store_check.py: the pins, the current manifest, every file it
/// names, the postings against the records): "ok", or what it found. Run on every `every`-th call
/// only, the first included, as a Python start costs more than a point; "ok" when skipped or when
/// python3 or zstd is missing.
inline std::string python_store_check(const std::filesystem::path& root, std::uint64_t dataset, std::uint64_t& calls,
                                      std::uint64_t every = 25) {
  if (calls++ % every != 0) return "ok";
  if (!core::test::has_program("python3") || !core::test::has_program("zstd")) return "ok";
  const std::string command = fmt::format("python3 '{}/store_check.py' '{}' {} {} 2>&1; true", TABRIX_TEST_DATA,
                                          root.string(), kTenant, dataset);
  std::string answer = core::test::run_program(command).value_or("could not run the checker");
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return answer;
}

/// The engine settings of the row paths. A drive that goes on past one failed write may meet its
/// own dataset lease left held by a release that failed; the manual clock never runs out a wait
/// for it, so a held lease is Busy at once, as it would be after the wait.
inline EngineSettings row_path_settings() {
  EngineSettings settings;
  settings.lease_wait = std::chrono::nanoseconds::zero();
  return settings;
}

/// The maintenance sweep of a dataset path, as the reopened program's maintenance pass runs it
/// (its clock past the stopped writer's lease and far past the files' dates): the dataset cleaned
/// up, then the store's own leftovers removed everywhere. Fails when the clean-up fails or leaves
/// a file of a generation folder that no stored manifest names.
inline std::expected<std::uint64_t, std::string> sweep_marked_dataset(CrashLibrary& library, std::uint64_t dataset) {
  auto saved = library.run(saved_version_ids(*library.engine, kTenant));
  if (!saved) return std::unexpected(saved.error().to_string());
  auto cleaned = library.run(clean_up_dataset(*library.engine, kTenant, dataset, *saved));
  if (!cleaned) return std::unexpected("the clean-up fails: " + cleaned.error().to_string());
  if (cleaned->busy) return std::unexpected(std::string("the clean-up found the dataset busy"));
  auto removed = library.run(library.store.remove_leftovers("", std::chrono::seconds(0)));
  if (!removed) return std::unexpected(removed.error().to_string());

  const std::string folder = dataset_subpath(kTenant, dataset, "");
  std::set<std::string> named;
  auto manifests = library.run(library.store.list_objects(dataset_subpath(kTenant, dataset, "manifests/")));
  if (!manifests) return std::unexpected(manifests.error().to_string());
  for (const store::ObjectEntry& entry : *manifests) {
    auto manifest = library.run(store::get_json<core::DatasetManifest>(library.store, entry.path));
    if (!manifest || !*manifest) return std::unexpected(entry.path + " does not read after the clean-up");
    const core::DatasetManifest& m = (*manifest)->document;
    for (const auto& chunk : m.chunks) named.insert(folder + chunk.path);
    for (const auto* files : {&m.deltas, &m.history, &m.index_deltas})
      for (const auto& file : *files) named.insert(folder + file.path);
    for (const auto& index : m.indexes) named.insert(folder + index.path);
  }
  for (const auto& [name, bytes] : qvr::platform::test::folder_contents(library.root)) {
    if (!name.starts_with(folder + "gen") || name.ends_with("/") || name.find("/receipts/") != std::string::npos)
      continue;
    if (!named.contains(name)) return std::unexpected(name + " is left and no manifest names it");
  }
  return cleaned->removed_versions + cleaned->removed_generations + cleaned->removed_files +
         cleaned->removed_leftovers + *removed;
}

}  // namespace tabrix::engine::test
