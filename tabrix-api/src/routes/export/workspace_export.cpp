/*
 * Streams a workspace into a zip entry by entry, so that rows are held in memory one page at a
 * time. A single `Build` value is passed through the steps and collects what later ones need:
 * datasets record the row filter they were exported with, reports look that filter up to embed the
 * same rows, and saved versions reuse the reports' file stems. The manifest comes last because it
 * lists what the earlier steps wrote. Each step returns a `Done`, and the first failure ends the
 * build, while items that are deleted or no longer found are passed over.
 */
#include "routes/export/workspace_export.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exports/csv_field.hpp"
#include "routes/datasets/export_row.hpp"
#include "access/authorize.hpp"
#include "tabrix-auth/trust.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/catalog/summary_calcs.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/queries/dataset_query.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-engine/snapshots/saved_versions.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-qvrr/manifest_entries.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace workspace_export {

using core::json::Value;
using Done = std::expected<void, DownloadFailure>;

DownloadFailure failure(std::string message) { return {std::errc::io_error, std::move(message)}; }

// Returns an `unexpected`, so a caller can write `co_return stop(...)` whatever the success type
// of the call that failed.
std::unexpected<DownloadFailure> stop(const engine::EngineError& error) { return std::unexpected(failure(error.to_string())); }

// A broken pipe and invalid input keep their own codes, so the receiver of the failure can tell
// them from other zip errors, which become `io_error`.
std::unexpected<DownloadFailure> stop(const ZipError& error) {
  const std::errc kind = error.kind == ZipErrorKind::BrokenPipe     ? std::errc::broken_pipe
                         : error.kind == ZipErrorKind::InvalidInput ? std::errc::invalid_argument
                                                                    : std::errc::io_error;
  return std::unexpected(DownloadFailure{kind, error.message});
}

bool is_not_found(const engine::EngineError& error) { return error.kind == engine::EngineError::Kind::NotFound; }

// The id keeps entries apart when two names give the same slug: slug "sales" with ids 7 and 9
// becomes "sales-7" and "sales-9".
std::string entry_stem(std::string_view name, std::uint64_t id) {
  return fmt::format("{}-{}", qvrr::file_name_slug(name), id);
}

// A time that has no system-clock form falls back to the clock's epoch instead of failing the
// build.
std::chrono::system_clock::time_point system_time_of(const core::UtcDateTime& time) {
  const auto sys = time.to_sys_time();
  if (!sys) return {};
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*sys);
}

// The state of one build; it lives in the build's own frame, so the references stay valid.
struct Build {
  // Both references belong to the caller of `build_workspace_export`, who must keep them alive
  // until the build has finished.
  const ApiState& state;
  const core::Principal& person;
  engine::ReadScope scope;
  std::uint64_t workspace = 0;
  // Read once at the start, so the zip writer, each report's "exportedAt" and the manifest's
  // "builtAt" agree however long the build takes.
  core::UtcDateTime built_at;
  ZipStreamWriter zip;
  core::json::Array datasets;
  core::json::Array row_access;
  core::json::Array reports;
  core::json::Array saved_versions;
  // Filled as report documents are started and read by `write_saved_versions`, which therefore has
  // to run after the reports.
  std::map<std::uint64_t, std::string> report_stems;
  /// The read scope of every dataset whose files were written: only these are embedded in reports.
  std::map<std::uint64_t, core::RowFilter> exported;
};

// Uses the present time rather than `built_at`, because a build can run long enough for the
// session to end. It is asked again before each dataset and each report, so a session that no
// longer holds stops the build there.
Done session_holds(const Build& build) {
  return check_download_session(*build.state.trust, build.person, engine::utc_now(*build.state.engine));
}

// Both texts must be named by the caller: a temporary in a co_await is destroyed twice by g++ 12.
asio::awaitable<Done> add_whole(Build& build, std::string_view name, std::string_view text) {
  auto added = co_await build.zip.add_file(name, text);
  if (!added) co_return stop(added.error());
  co_return Done{};
}

// Appends to the entry opened last with `start_entry`, so no other entry may be added between the
// pieces of one file.
asio::awaitable<Done> write_piece(Build& build, std::string_view text) {
  auto written = co_await build.zip.write(text);
  if (!written) co_return stop(written.error());
  co_return Done{};
}

// Cells follow the schema's field order, not the record's. A field the record lacks still gets its
// comma, which keeps the columns aligned: three fields with the second missing give "1,,3" and the
// line end.
void append_csv_line(std::string& out, const std::vector<core::FieldDef>& fields, const core::Record& record) {
  bool first = true;
  for (const core::FieldDef& field : fields) {
    if (!first) out += ',';
    first = false;
    const auto it = record.fields.find(field.field_id);
    if (it != record.fields.end()) append_csv_field(out, it->second);
  }
  out += "\r\n";
}

// Every page of `view` that `rows` lets through, each handed to `page_text` and written as one
// piece (an empty one too).
template <class PageText>
asio::awaitable<Done> write_pages(Build& build, const engine::GenerationView& view, const core::RowFilter& rows,
                                  PageText page_text) {
  const std::optional<engine::FieldValues> no_filter;
  // Starts at 0 and then follows the cursor each page hands back; the loop ends at the first page
  // without one. An empty page that still has a next cursor does not end it.
  std::uint64_t cursor = 0;
  while (true) {
    auto page = co_await engine::query_dataset_rows(view, rows, cursor, kWorkspaceExportPage, no_filter);
    if (!page) co_return stop(page.error());
    std::string text;
    // `text` is new for each page, so anything that must carry over between pages, such as a row
    // count or a comma flag, has to live in the caller and be captured by reference.
    page_text(page->rows, text);
    auto written = co_await write_piece(build, text);
    if (!written) co_return written;
    if (!page->next_cursor) co_return Done{};
    cursor = *page->next_cursor;
  }
}

// Writes the schema, the rows as CSV and, when there are any, the row access rules of one dataset.
// It is entered in `datasets` and `exported` only at the end, after its files went out.
asio::awaitable<Done> write_dataset_files(Build& build, const core::DatasetSummary& summary) {
  const std::uint64_t id = summary.dataset_id;
  if (summary.deleted || id == 0) co_return Done{};
  if (auto holds = session_holds(build); !holds) co_return holds;
  auto schema = co_await engine::load_dataset_schema(*build.state.engine, build.workspace, id);
  if (!schema) {
    // The catalog was read at the start of the build, so a dataset may have gone since. It is
    // skipped before any entry is written, while other errors end the build.
    if (is_not_found(schema.error())) co_return Done{};
    co_return stop(schema.error());
  }
  auto access = co_await lookup_item_access(build.state, build.person, build.workspace, id);
  if (!access) co_return std::unexpected(failure(access.error().message));
  // No filter in the access answer means that the person reads every row. The same value is stored
  // in `exported` below, which keeps report documents to the rows the CSV was allowed.
  const core::RowFilter rows = access->filter ? *access->filter : core::RowFilter(core::AllRows{});

  const std::string stem = entry_stem(summary.name, id);
  const std::string schema_entry = "datasets/" + stem + ".schema.json";
  const std::string schema_text = core::json::write_json_pretty(*schema);
  if (auto added = co_await add_whole(build, schema_entry, schema_text); !added) co_return added;

  const std::string csv_entry = "datasets/" + stem + ".csv";
  if (auto started = co_await build.zip.start_entry(csv_entry); !started) co_return stop(started.error());
  std::string header;
  for (const core::FieldDef& field : schema->fields) {
    if (!header.empty()) header += ',';
    append_csv_field(header, Value(field.name));
  }
  header += "\r\n";
  if (auto written = co_await write_piece(build, header); !written) co_return written;

  auto view = co_await engine::open_dataset_view(build.scope, std::nullopt, build.state.engine, build.workspace, id);
  if (!view) co_return stop(view.error());
  // Counts the lines written after the header, over all pages; deleted records are not in it. It
  // becomes "rows" in the manifest.
  std::uint64_t lines = 0;
  const std::vector<core::FieldDef>& fields = schema->fields;
  auto csv = co_await write_pages(build, **view, rows, [&](const std::vector<core::Record>& records, std::string& text) {
    // An estimate of 12 bytes for each field and 2 for the line end: 1000 records of 5 fields
    // reserve 62000 bytes. Longer rows just make the text grow.
    text.reserve(records.size() * (fields.size() * 12 + 2));
    for (const core::Record& record : records) {
      if (record.deleted) continue;
      append_csv_line(text, fields, record);
      ++lines;
    }
  });
  if (!csv) co_return csv;

  auto rules = co_await store::get_json<core::json::Object>(build.state.engine->store(),
                                                            engine::dataset_row_access_path(build.workspace, id));
  // Three outcomes: a failed read ends the build, an absent document leaves the dataset without a
  // "row-access" entry, and a stored one is written and listed.
  if (!rules) co_return std::unexpected(failure(rules.error().to_string()));
  if (*rules) {
    const std::string rules_entry = "row-access/" + stem + ".json";
    const std::string rules_text = core::json::to_pretty(Value(std::move((*rules)->document)));
    if (auto added = co_await add_whole(build, rules_entry, rules_text); !added) co_return added;
    build.row_access.push_back(core::json::Object{{"datasetId", id}, {"file", rules_entry}});
  }

  build.datasets.push_back(core::json::Object{{"datasetId", id},
                                              {"name", summary.name},
                                              {"input", summary.input},
                                              {"binding", core::json::write_json_value(summary.binding)},
                                              {"rows", lines},
                                              {"csv", csv_entry},
                                              {"schema", schema_entry}});
  // From here on reports may embed this dataset. Datasets that returned early never reach this
  // line, so reports leave them out.
  build.exported.insert_or_assign(id, rows);
  co_return Done{};
}

// The name a report gives one of its datasets: the first entry of the definition's "datasets"
// naming the id as a non-negative whole number decides, by its "datasetName" when that is a text.
std::string embedded_dataset_name(const Value& definition, std::uint64_t dataset, const std::string& schema_name) {
  // Each level is tested for its JSON type, as the definition is free-form; a missing or wrongly
  // shaped "datasets" falls back to the schema's name.
  const core::json::Object* document = definition.if_object();
  const Value* listed = document != nullptr ? document->find("datasets") : nullptr;
  const core::json::Array* entries = listed != nullptr ? listed->if_array() : nullptr;
  if (entries == nullptr) return schema_name;
  for (const Value& entry : *entries) {
    const core::json::Object* object = entry.if_object();
    if (object == nullptr) continue;
    const Value* named = object->find("datasetId");
    if (named == nullptr) continue;
    const std::uint64_t* unsigned_id = named->if_unsigned();
    const std::int64_t* signed_id = named->if_signed();
    // The number may be held as signed or unsigned, so both are tried. The sign is checked before
    // the cast because -1 would otherwise turn into 18446744073709551615 and could equal a real
    // id.
    const bool same = (unsigned_id != nullptr && *unsigned_id == dataset) ||
                      (signed_id != nullptr && *signed_id >= 0 && static_cast<std::uint64_t>(*signed_id) == dataset);
    if (!same) continue;
    const Value* name = object->find("datasetName");
    const std::optional<std::string_view> text = name != nullptr ? name->if_text() : std::nullopt;
    // Returns at the first match even if it carries no usable name; later entries with the same id
    // are not consulted.
    return text ? std::string(*text) : schema_name;
  }
  return schema_name;
}

// One embedded dataset of a report document: `first` says whether a comma goes before it. False
// in `embedded` when the dataset is left out.
asio::awaitable<Done> write_embedded_dataset(Build& build, const Value& definition, std::uint64_t dataset,
                                             const core::RowFilter& rows, bool& embedded, bool first) {
  embedded = false;
  auto manifest = co_await engine::current_manifest(*build.state.engine, build.workspace, dataset, std::nullopt);
  // Leaves before anything is written, so the caller's array gets neither an object nor a stray
  // comma. A dataset that has records, none of which the filter lets through, is still embedded,
  // with empty "rows".
  if (!manifest || manifest->record_count == 0) co_return Done{};
  auto schema = co_await engine::load_dataset_schema(*build.state.engine, build.workspace, dataset);
  if (!schema) co_return stop(schema.error());
  std::string opening = first ? "{" : ",{";
  opening += R"("datasetName":)";
  core::json::write_string(opening, embedded_dataset_name(definition, dataset, schema->name));
  opening += R"(,"rows":[)";
  embedded = true;
  if (auto written = co_await write_piece(build, opening); !written) co_return written;

  // Opens the version the manifest named, so the rows belong to the generation whose record count
  // was just checked, even if a newer one appears meanwhile.
  auto view = co_await engine::open_dataset_view(build.scope, manifest->version, build.state.engine,
                                                 build.workspace, dataset);
  if (!view) co_return stop(view.error());
  const ExportRowForm form(*schema);
  // Lives outside the page callback so that the comma rule spans pages: the first row of the
  // second page still gets a comma if an earlier page wrote one.
  bool first_row = true;
  auto pages = co_await write_pages(build, **view, rows, [&](const std::vector<core::Record>& records, std::string& text) {
    text.reserve(records.size() * 128);
    for (const core::Record& record : records) {
      if (record.deleted) continue;
      if (!first_row) text += ',';
      first_row = false;
      record_to_export_row(form, record, text);
    }
  });
  if (!pages) co_return pages;
  // Closes the row array and the object begun in `opening`; "edits" is written as an empty list.
  constexpr std::string_view kClosing = R"(],"edits":[]})";
  co_return co_await write_piece(build, kClosing);
}

// Writes one report as a single JSON document, put together from pieces because its embedded rows
// may be too many to hold at once. The pieces are valid JSON only together: the head, the datasets
// with their commas, then the end.
asio::awaitable<Done> write_report_document(Build& build, const core::ReportSummary& summary) {
  const std::uint64_t id = summary.report_id;
  if (summary.deleted) co_return Done{};
  if (auto holds = session_holds(build); !holds) co_return holds;
  auto current = co_await engine::load_current_report(build.state.engine->store(), build.workspace, id);
  if (!current) {
    if (is_not_found(current.error())) co_return Done{};
    co_return stop(current.error());
  }
  // The stem comes from the name in the report's current manifest, not from the catalog summary,
  // and the manifest list below uses the same name.
  const std::string stem = entry_stem(current->manifest.name, id);
  build.report_stems.insert_or_assign(id, stem);
  const std::string entry = "reports/" + stem + ".qvr-report.json";
  if (auto started = co_await build.zip.start_entry(entry); !started) co_return stop(started.error());

  std::string exported_at;
  core::write_rfc3339(exported_at, build.built_at);
  std::string head = core::json::to_compact(Value(core::json::Object{
      {"formatVersion", std::uint64_t{1}}, {"exportedAt", std::move(exported_at)}, {"report", current->definition}}));
  // Removes the object's closing brace so that "datasets" can be appended as one more member: a
  // head ending in `"report":{}}` becomes `"report":{},"datasets":[`. This relies on the compact
  // form ending in exactly that brace; `kEnd` puts it back.
  head.pop_back();
  head += R"(,"datasets":[)";
  if (auto written = co_await write_piece(build, head); !written) co_return written;

  bool first = true;
  for (const std::uint64_t dataset : current->manifest.dataset_ids) {
    const auto scope = build.exported.find(dataset);
    // A dataset the report names but this build did not export has no known row filter, so it is
    // left out rather than embedded unfiltered.
    if (scope == build.exported.end()) continue;
    bool embedded = false;
    auto written = co_await write_embedded_dataset(build, current->definition, dataset, scope->second, embedded, first);
    if (!written) co_return written;
    // Cleared only once something was embedded. With datasets 4, 9 and 12 where 4 is left out, 9
    // still opens without a comma and 12 gets one.
    if (embedded) first = false;
  }
  constexpr std::string_view kEnd = "]}";
  if (auto written = co_await write_piece(build, kEnd); !written) co_return written;
  build.reports.push_back(core::json::Object{
      {"reportId", id}, {"name", current->manifest.name}, {"kind", summary.kind}, {"file", entry}});
  co_return Done{};
}

// Writes the saved versions of the whole workspace, grouped in one folder for each report. A
// report without a document in this archive has no stem, so its versions go to a folder made from
// the id, such as "saved-versions/report-12/".
asio::awaitable<Done> write_saved_versions(Build& build) {
  auto saved = co_await engine::read_saved_versions(*build.state.engine, build.workspace, std::nullopt);
  if (!saved) co_return stop(saved.error());
  for (const core::SavedVersionDoc& doc : *saved) {
    const auto stem = build.report_stems.find(doc.report_id);
    const std::string folder =
        stem != build.report_stems.end() ? stem->second : fmt::format("report-{}", doc.report_id);
    const std::string entry = fmt::format("saved-versions/{}/{}.json", folder, doc.saved_version_id);
    const std::string text = core::json::write_json_pretty(doc);
    if (auto added = co_await add_whole(build, entry, text); !added) co_return added;
    core::json::Object listed{{"savedVersionId", doc.saved_version_id}, {"reportId", doc.report_id}, {"file", entry}};
    // "source" is present in the manifest only for versions that have one; it is never written as
    // null.
    if (doc.source) listed.insert("source", Value(*doc.source));
    build.saved_versions.push_back(std::move(listed));
  }
  co_return Done{};
}

// Drops the keys and lists the values in the map's own order. `Summary` must be named by the
// caller, since it cannot be deduced from the argument.
template <class Summary, class Map>
std::string pretty_list(const Map& map) {
  std::vector<Summary> values;
  values.reserve(map.size());
  for (const auto& [id, value] : map) values.push_back(value);
  return core::json::write_json_pretty(values);
}

asio::awaitable<Done> write_workspace_files(Build& build, const core::Catalog& catalog) {
  const std::string groups = pretty_list<core::GroupSummary>(catalog.groups);
  if (auto added = co_await add_whole(build, "groups.json", groups); !added) co_return added;
  const std::string connections = pretty_list<core::DatasetConnectionSummary>(catalog.connections);
  if (auto added = co_await add_whole(build, "connections.json", connections); !added) co_return added;
  // Groups and connections come from the catalog read at the start, but the calculation ids from a
  // fresh one, so the list reflects the catalog as it stands after the long dataset and report
  // steps.
  auto again = co_await engine::load_catalog(*build.state.engine, build.workspace);
  if (!again) co_return stop(again.error());
  std::vector<std::uint64_t> ids;
  for (const auto& [id, ref] : again->summary_calcs) ids.push_back(id);
  auto calcs = co_await engine::list_summary_calcs(build.state.engine->store(), build.workspace, std::move(ids));
  if (!calcs) co_return stop(calcs.error());
  const std::string text = core::json::write_json_pretty(*calcs);
  co_return co_await add_whole(build, "summary-calculations.json", text);
}

// Moves the collected lists out of `build`, so it may be called only once and after the last step
// that adds to them. The three fixed file names must match those in `write_workspace_files`.
std::string manifest_text(Build& build) {
  std::string built_at;
  core::write_rfc3339(built_at, build.built_at);
  return core::json::to_pretty(Value(core::json::Object{{"formatVersion", std::uint64_t{1}},
                                                        {"tenantId", build.workspace},
                                                        {"builtAt", std::move(built_at)},
                                                        {"builtBy", build.person.user_id},
                                                        {"reports", std::move(build.reports)},
                                                        {"datasets", std::move(build.datasets)},
                                                        {"savedVersions", std::move(build.saved_versions)},
                                                        {"rowAccess", std::move(build.row_access)},
                                                        {"groups", "groups.json"},
                                                        {"connections", "connections.json"},
                                                        {"summaryCalculations", "summary-calculations.json"}}));
}

// The order matters: datasets fill `exported` before reports read it, reports fill `report_stems`
// before saved versions read it, and the manifest follows everything it lists. The zip is finished
// only when every step has succeeded.
asio::awaitable<Done> run_build(Build& build) {
  auto catalog = co_await engine::load_catalog(*build.state.engine, build.workspace);
  if (!catalog) co_return stop(catalog.error());
  for (const auto& [id, summary] : catalog->datasets) {
    if (auto written = co_await write_dataset_files(build, summary); !written) co_return written;
  }
  for (const auto& [id, summary] : catalog->reports) {
    if (auto written = co_await write_report_document(build, summary); !written) co_return written;
  }
  if (auto written = co_await write_saved_versions(build); !written) co_return written;
  if (auto written = co_await write_workspace_files(build, *catalog); !written) co_return written;
  const std::string manifest = manifest_text(build);
  if (auto added = co_await add_whole(build, "manifest.json", manifest); !added) co_return added;
  auto finished = co_await build.zip.finish();
  if (!finished) co_return stop(finished.error());
  co_return Done{};
}

}  // namespace workspace_export

asio::awaitable<std::expected<void, DownloadFailure>> build_workspace_export(const ApiState& state,
                                                                             const core::Principal& person,
                                                                             engine::ReadScope scope,
                                                                             std::uint64_t workspace, ZipChunkSink sink) {
  const core::UtcDateTime built_at = engine::utc_now(*state.engine);
  workspace_export::Build build{.state = state,
                                .person = person,
                                .scope = std::move(scope),
                                .workspace = workspace,
                                .built_at = built_at,
                                .zip = ZipStreamWriter(std::move(sink), workspace_export::system_time_of(built_at)),
                                .datasets = {},
                                .row_access = {},
                                .reports = {},
                                .saved_versions = {},
                                .report_stems = {},
                                .exported = {}};
  // Awaited here rather than returned as an awaitable: `build` lives in this frame, and
  // `run_build` keeps a reference to it across its suspensions.
  co_return co_await workspace_export::run_build(build);
}

// Month and day are padded to two digits, so month 3 and day 5 give "0305" and names of one
// workspace sort by day.
std::string workspace_export_file_name(std::uint64_t workspace, core::UtcDateTime now) {
  const core::NaiveDateTime& wall = now.wall();
  return fmt::format("workspace-{}-{:04}{:02}{:02}.zip", workspace, wall.year(), wall.month(), wall.day());
}

}  // namespace tabrix::api
