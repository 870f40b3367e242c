/*
 * Turns ids into store paths, and reads generation numbers back out of folder names. Two sorts of
 * path come out: full ones, which start at the tenant's folder, and ones relative to a dataset's
 * folder ("gen{g}/..." and "appends/..."), which dataset_subpath completes. The functions only
 * format text, without asking the store whether anything exists. The names are the storage layout
 * itself, so a changed spelling leaves objects already written out of reach.
 */
#include "tabrix-engine/paths.hpp"

#include <fmt/format.h>

#include <limits>

#include "tabrix-core/report/download_index.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-store/tenant_router.hpp"

namespace tabrix::engine {

// The router names the tenant folder, and the other full paths in this namespace block build on
// this call, so the folder's spelling is decided in one place.
std::string tenant_path(std::uint64_t tenant) { return store::TenantRouter::tenant_folder(tenant); }

std::string tenant_datasets_path(std::uint64_t tenant) { return tenant_path(tenant) + "/datasets"; }

// Dataset 0 stands for the "permissions" folder instead of a numbered one, so dataset_subpath(t,
// 0, "pins.json") ends in "/datasets/permissions/pins.json".
std::string dataset_dir_path(std::uint64_t tenant, std::uint64_t dataset) {
  if (dataset == 0) return tenant_datasets_path(tenant) + "/permissions";
  return fmt::format("{}/{}", tenant_datasets_path(tenant), dataset);
}

// `relative` is joined as it stands and must not begin with a slash. This is also the step from a
// dataset-relative path, such as chunk_file_path gives, to the full store path.
std::string dataset_subpath(std::uint64_t tenant, std::uint64_t dataset, std::string_view relative) {
  return fmt::format("{}/{}", dataset_dir_path(tenant, dataset), relative);
}

std::string dataset_schema_path(std::uint64_t tenant, std::uint64_t dataset) {
  return dataset_subpath(tenant, dataset, "schema.json");
}
std::string dataset_refresh_path(std::uint64_t tenant, std::uint64_t dataset) {
  return dataset_subpath(tenant, dataset, "refresh.json");
}
std::string dataset_pins_path(std::uint64_t tenant, std::uint64_t dataset) {
  return dataset_subpath(tenant, dataset, "pins.json");
}
std::string dataset_lease_path(std::uint64_t tenant, std::uint64_t dataset) {
  return dataset_subpath(tenant, dataset, "lease");
}
std::string dataset_row_access_path(std::uint64_t tenant, std::uint64_t dataset) {
  return dataset_subpath(tenant, dataset, "row-access.json");
}
std::string dataset_appends_path(std::uint64_t tenant, std::uint64_t dataset) {
  return dataset_subpath(tenant, dataset, "appends");
}
std::string dataset_writeback_audit_path(std::uint64_t tenant, std::uint64_t dataset) {
  return dataset_subpath(tenant, dataset, "writeback-audit");
}

// Twenty digits hold the largest 64-bit number, so the text order of the names is the order of the
// versions: without the padding "10.json" would sort before "9.json".
std::string dataset_manifest_path(std::uint64_t tenant, std::uint64_t dataset, std::uint64_t version) {
  return dataset_subpath(tenant, dataset, fmt::format("manifests/{:020}.json", version));
}

// The id goes into the path unchecked; one that comes from a caller has to pass is_valid_import_id
// first, or a "/" in it would lead to another folder.
std::string dataset_import_path(std::uint64_t tenant, std::uint64_t dataset, std::string_view import_id) {
  return fmt::format("{}/imports/{}.json", dataset_dir_path(tenant, dataset), import_id);
}

std::string dataset_append_dir_path(std::uint64_t tenant, std::uint64_t dataset, std::string_view append_id) {
  return fmt::format("{}/{}", dataset_appends_path(tenant, dataset), append_id);
}

std::string dataset_append_state_path(std::uint64_t tenant, std::uint64_t dataset, std::string_view append_id) {
  return dataset_append_dir_path(tenant, dataset, append_id) + "/state.json";
}

// The lease lies beside the upload's folder, not in it: upload "a1" has "appends/a1/" and
// "appends/a1.lease". As a valid id holds no ".", no upload folder can take the lease's name.
std::string dataset_append_lease_path(std::uint64_t tenant, std::uint64_t dataset, std::string_view append_id) {
  return fmt::format("{}/{}.lease", dataset_appends_path(tenant, dataset), append_id);
}

// Relative to the dataset folder, unlike dataset_append_dir_path; both spell "appends" and must
// keep agreeing. Chunk 3 of "a1" is "appends/a1/000003.bin". Names sort by number up to chunk
// 999999; a seventh digit would break that order.
std::string append_chunk_path(std::string_view append_id, std::size_t chunk) {
  return fmt::format("appends/{}/{:06}.bin", append_id, chunk);
}

// Relative to the dataset folder, as are the other "gen{g}" paths below. Sequence 42 with id "x"
// in generation 2 gives "gen2/deltas/000000000042-x.bin"; the id keeps two files of the same
// sequence apart. Text order follows the sequence while it fits twelve digits.
std::string delta_chunk_path(std::uint32_t generation, std::uint64_t sequence, std::string_view id) {
  return fmt::format("gen{}/deltas/{:012}-{}.bin", generation, sequence, id);
}
std::string history_chunk_path(std::uint32_t generation, std::uint64_t sequence, std::string_view id) {
  return fmt::format("gen{}/history/{:012}-{}.bin", generation, sequence, id);
}
std::string index_delta_chunk_path(std::uint32_t generation, std::uint64_t sequence, std::string_view id) {
  return fmt::format("gen{}/index-deltas/{:012}-{}.bin", generation, sequence, id);
}
// The clean-up tells receipts from data files by the "receipts" folder alone and removes them by
// age, so nothing that must outlive that age belongs under it.
std::string receipt_path(std::uint32_t generation, std::string_view operation_id) {
  return fmt::format("gen{}/receipts/{}.json", generation, operation_id);
}
std::string chunk_file_path(std::uint32_t generation, std::string_view chunk_id) {
  return fmt::format("gen{}/chunks/{}.bin", generation, chunk_id);
}

// The index generation is a folder of its own below the filter's, so a new one gets a new path and
// leaves the old file in place: "gen2/index/7/3/postings.bin" is index generation 3 of filter 7 in
// dataset generation 2.
std::string index_file_path(std::uint32_t generation, std::uint32_t filter_id, std::uint32_t index_generation) {
  return fmt::format("gen{}/index/{}/{}/postings.bin", generation, filter_id, index_generation);
}

std::string report_dir_path(std::uint64_t tenant, std::uint64_t report) {
  return fmt::format("{}/{}", tenant_reports_path(tenant), report);
}
std::string report_current_path(std::uint64_t tenant, std::uint64_t report) {
  return report_dir_path(tenant, report) + "/current";
}
std::string report_lock_path(std::uint64_t tenant, std::uint64_t report) {
  return report_dir_path(tenant, report) + "/lock";
}
// Padded like the dataset manifests, so versions list in numeric order; the report's manifest of
// the same version has the same file name under "manifests".
std::string report_version_path(std::uint64_t tenant, std::uint64_t report, std::uint64_t version) {
  return fmt::format("{}/versions/{:020}.json", report_dir_path(tenant, report), version);
}
std::string report_manifest_path(std::uint64_t tenant, std::uint64_t report, std::uint64_t version) {
  return fmt::format("{}/manifests/{:020}.json", report_dir_path(tenant, report), version);
}

std::string catalog_path(std::uint64_t tenant) { return tenant_path(tenant) + "/catalog.json"; }
std::string activity_path(std::uint64_t tenant) { return tenant_path(tenant) + "/activity.json"; }
std::string tenant_jobs_path(std::uint64_t tenant) { return tenant_path(tenant) + "/jobs.json"; }
std::string connections_folder(std::uint64_t tenant) { return tenant_path(tenant) + "/connections"; }
std::string summary_calc_path(std::uint64_t tenant, std::uint64_t id) {
  return fmt::format("{}/summary-calcs/{}.json", tenant_path(tenant), id);
}
std::string tenant_reports_path(std::uint64_t tenant) { return tenant_path(tenant) + "/reports"; }

std::string saved_versions_folder(std::uint64_t tenant) { return tenant_path(tenant) + "/saved-versions"; }
std::string saved_version_path(std::uint64_t tenant, std::uint64_t id) {
  return fmt::format("{}/{}.json", saved_versions_folder(tenant), id);
}
std::string delivery_files_folder(std::uint64_t tenant, std::uint64_t saved_version) {
  return fmt::format("{}/delivery-files/{}", tenant_path(tenant), saved_version);
}
// The tenant, folder, name and extension all come from the index, so its four fields must be
// filled in before the call; files of one saved version share a folder.
std::string delivery_file_path(const core::DownloadIndex& index) {
  return fmt::format("{}/{}.{}", delivery_files_folder(index.tenant_id, index.saved_version_id), index.copy_id,
                     index.format);
}

std::string saved_query_path(std::uint64_t tenant, std::uint64_t id) {
  return fmt::format("{}/saved-queries/{}.json", tenant_path(tenant), id);
}
std::string replay_query_path(std::uint64_t tenant, std::uint64_t id) {
  return fmt::format("{}/replays/{}.json", tenant_path(tenant), id);
}

std::string runs_prefix(std::uint64_t tenant) { return tenant_path(tenant) + "/runs"; }

// Records are named by number, so they cannot clash with the "by-month" and "by-user" folders
// beside them.
std::string question_record_path(std::uint64_t tenant, std::uint64_t question) {
  return fmt::format("{}/zororuds/{}.json", tenant_path(tenant), question);
}
std::string questions_month_folder(std::uint64_t tenant) { return tenant_path(tenant) + "/zororuds/by-month"; }
std::string questions_month_path(std::uint64_t tenant, std::string_view month) {
  return fmt::format("{}/{}.json", questions_month_folder(tenant), month);
}
std::string questions_user_path(std::uint64_t tenant, std::uint64_t user) {
  return fmt::format("{}/zororuds/by-user/{}.json", tenant_path(tenant), user);
}

// Accepts 1 to 128 ASCII letters, digits, "-" and "_". Leaving out "/" and "." keeps an id a
// single path segment and rules out "..". The explicit ranges do not depend on the locale, as
// isalnum would.
bool is_valid_import_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Gives 7 for "gen7" and nothing for "gen" or "generations". The prefix test guarantees three
// characters, so substr cannot throw in this noexcept function.
std::optional<std::uint32_t> parse_generation_dir(std::string_view name) noexcept {
  if (!name.starts_with("gen")) return std::nullopt;
  const auto value = core::parse_unsigned_decimal(name.substr(3));
  // Checked before the cast, which would otherwise wrap: "gen4294967296" would come out as
  // generation 0.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace tabrix::engine
