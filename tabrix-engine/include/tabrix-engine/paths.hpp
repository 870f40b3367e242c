#pragma once
// Where the engine keeps a workspace's dataset and report documents in the document store. Every
// engine operation, route and job takes these paths from here, so the layout is fixed in one place.
//
// Ids are written in decimal without padding; manifest and definition versions zero-padded to 20
// digits, sequence numbers of delta, history and index-delta files to 12 (a larger number is
// written in full). Paths have no leading, trailing or doubled "/". The dataset id 0 means "no
// dataset" and names the folder "permissions". Pure functions, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tabrix::core {
struct DownloadIndex;
}

namespace tabrix::engine {

/// "u{tenant}": the tenant's folder, under which lies everything of the tenant's (the store's
/// router takes a tenant's documents by this name).
[[nodiscard]] std::string tenant_path(std::uint64_t tenant);
/// "u{tenant}/datasets": the folder of the tenant's dataset folders.
[[nodiscard]] std::string tenant_datasets_path(std::uint64_t tenant);
/// "u{tenant}/datasets/{dataset}", or "u{tenant}/datasets/permissions" for dataset 0.
[[nodiscard]] std::string dataset_dir_path(std::uint64_t tenant, std::uint64_t dataset);
/// The dataset folder + "/" + `relative`.
[[nodiscard]] std::string dataset_subpath(std::uint64_t tenant, std::uint64_t dataset, std::string_view relative);

/// The dataset folder + "/schema.json", "/refresh.json", "/pins.json", "/lease", "/row-access.json",
/// "/appends" and "/writeback-audit".
[[nodiscard]] std::string dataset_schema_path(std::uint64_t tenant, std::uint64_t dataset);
[[nodiscard]] std::string dataset_refresh_path(std::uint64_t tenant, std::uint64_t dataset);
[[nodiscard]] std::string dataset_pins_path(std::uint64_t tenant, std::uint64_t dataset);
[[nodiscard]] std::string dataset_lease_path(std::uint64_t tenant, std::uint64_t dataset);
[[nodiscard]] std::string dataset_row_access_path(std::uint64_t tenant, std::uint64_t dataset);
[[nodiscard]] std::string dataset_appends_path(std::uint64_t tenant, std::uint64_t dataset);
[[nodiscard]] std::string dataset_writeback_audit_path(std::uint64_t tenant, std::uint64_t dataset);

/// The dataset folder + "/manifests/{version:020}.json".
[[nodiscard]] std::string dataset_manifest_path(std::uint64_t tenant, std::uint64_t dataset, std::uint64_t version);
/// The dataset folder + "/imports/{import_id}.json".
[[nodiscard]] std::string dataset_import_path(std::uint64_t tenant, std::uint64_t dataset, std::string_view import_id);
/// The appends folder + "/{append_id}": one append's folder.
[[nodiscard]] std::string dataset_append_dir_path(std::uint64_t tenant, std::uint64_t dataset,
                                                  std::string_view append_id);
/// One append's folder + "/state.json".
[[nodiscard]] std::string dataset_append_state_path(std::uint64_t tenant, std::uint64_t dataset,
                                                    std::string_view append_id);
/// The appends folder + "/{append_id}.lease": the lease of one append's folder, kept beside the
/// folder so that clearing the folder leaves it alone (an append id never holds a ".").
[[nodiscard]] std::string dataset_append_lease_path(std::uint64_t tenant, std::uint64_t dataset,
                                                    std::string_view append_id);
/// "appends/{append_id}/{chunk:06}.bin", relative to the dataset folder: one staged chunk.
[[nodiscard]] std::string append_chunk_path(std::string_view append_id, std::size_t chunk);

/// "gen{generation}/deltas/{sequence:012}-{id}.bin", relative to the dataset folder; likewise
/// "history" and "index-deltas".
[[nodiscard]] std::string delta_chunk_path(std::uint32_t generation, std::uint64_t sequence, std::string_view id);
[[nodiscard]] std::string history_chunk_path(std::uint32_t generation, std::uint64_t sequence, std::string_view id);
[[nodiscard]] std::string index_delta_chunk_path(std::uint32_t generation, std::uint64_t sequence,
                                                 std::string_view id);

/// "gen{generation}/chunks/{chunk_id}.bin", relative to the dataset folder.
[[nodiscard]] std::string chunk_file_path(std::uint32_t generation, std::string_view chunk_id);

/// "gen{generation}/receipts/{operation_id}.json", relative to the dataset folder.
[[nodiscard]] std::string receipt_path(std::uint32_t generation, std::string_view operation_id);

/// "gen{generation}/index/{filter_id}/{index_generation}/postings.bin", relative to the dataset
/// folder: one index file of a filter. Written create-only, so a name is never reused.
[[nodiscard]] std::string index_file_path(std::uint32_t generation, std::uint32_t filter_id,
                                          std::uint32_t index_generation);

/// "u{tenant}/reports/{report}".
[[nodiscard]] std::string report_dir_path(std::uint64_t tenant, std::uint64_t report);
/// The report folder + "/current" and "/lock".
[[nodiscard]] std::string report_current_path(std::uint64_t tenant, std::uint64_t report);
[[nodiscard]] std::string report_lock_path(std::uint64_t tenant, std::uint64_t report);
/// The report folder + "/versions/{version:020}.json" and "/manifests/{version:020}.json".
[[nodiscard]] std::string report_version_path(std::uint64_t tenant, std::uint64_t report, std::uint64_t version);
[[nodiscard]] std::string report_manifest_path(std::uint64_t tenant, std::uint64_t report, std::uint64_t version);

/// "u{tenant}/catalog.json", "u{tenant}/activity.json" and "u{tenant}/jobs.json".
[[nodiscard]] std::string catalog_path(std::uint64_t tenant);
[[nodiscard]] std::string activity_path(std::uint64_t tenant);
[[nodiscard]] std::string tenant_jobs_path(std::uint64_t tenant);
/// "u{tenant}/connections": the folder of the desktop's connection documents.
[[nodiscard]] std::string connections_folder(std::uint64_t tenant);
/// "u{tenant}/summary-calcs/{id}.json"
[[nodiscard]] std::string summary_calc_path(std::uint64_t tenant, std::uint64_t id);
/// "u{tenant}/reports": the folder of the report folders.
[[nodiscard]] std::string tenant_reports_path(std::uint64_t tenant);

/// "u{tenant}/saved-versions" and "u{tenant}/saved-versions/{id}.json"
[[nodiscard]] std::string saved_versions_folder(std::uint64_t tenant);
[[nodiscard]] std::string saved_version_path(std::uint64_t tenant, std::uint64_t id);
/// "u{tenant}/delivery-files/{saved version}": the files delivered from one saved version.
[[nodiscard]] std::string delivery_files_folder(std::uint64_t tenant, std::uint64_t saved_version);
/// "u{tenant}/delivery-files/{saved version}/{copy}.{format}", where the file an index names is
/// stored; `format` is a key of the copy's `files` ("pdf" or "xlsx").
[[nodiscard]] std::string delivery_file_path(const core::DownloadIndex& index);

/// "u{tenant}/saved-queries/{id}.json" and "u{tenant}/replays/{id}.json"
[[nodiscard]] std::string saved_query_path(std::uint64_t tenant, std::uint64_t id);
[[nodiscard]] std::string replay_query_path(std::uint64_t tenant, std::uint64_t id);

/// "u{tenant}/runs", the folder of every run record of the tenant.
[[nodiscard]] std::string runs_prefix(std::uint64_t tenant);

/// "u{tenant}/zororuds/{id}.json"
[[nodiscard]] std::string question_record_path(std::uint64_t tenant, std::uint64_t question);
/// "u{tenant}/zororuds/by-month": the folder of the month indexes, one file "{month}.json" each.
[[nodiscard]] std::string questions_month_folder(std::uint64_t tenant);
/// "u{tenant}/zororuds/by-month/{month}.json"
[[nodiscard]] std::string questions_month_path(std::uint64_t tenant, std::string_view month);
/// "u{tenant}/zororuds/by-user/{user}.json"
[[nodiscard]] std::string questions_user_path(std::uint64_t tenant, std::uint64_t user);

/// Whether `id` may name an import: 1 to 128 bytes, each an ASCII letter, digit, "-" or "_". An id
/// becomes a path segment, so anything else is refused before a path is built from it.
[[nodiscard]] bool is_valid_import_id(std::string_view id) noexcept;
/// The refusal of an import id that `is_valid_import_id` rejects.
inline constexpr std::string_view kInvalidImportIdText = "importId must be 1-128 of [A-Za-z0-9_-]";

/// The generation a folder name "gen{n}" names ("gen+{n}" is read too); nothing for any other
/// name, including a number above 4294967295, so that stray folders are never taken for one.
[[nodiscard]] std::optional<std::uint32_t> parse_generation_dir(std::string_view name) noexcept;

}  // namespace tabrix::engine
