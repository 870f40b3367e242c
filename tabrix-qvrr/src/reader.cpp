/*
 * Turns the bytes of a saved report archive into values in memory. Two entry functions share the
 * opening steps: a signature check, opening the ZIP under the caller's limits, then the manifest.
 * From there open_report_file loads the report, the datasets in manifest order, the two lists, the
 * run log and the thumbnail, while read_report_file_schemas stops at the dataset schemas. A
 * failing step ends the read and hands its error up, so no half-filled result comes out. Optional
 * members arrive as an optional inside an expected: the outer layer tells of a failed read, the
 * inner one of absence.
 */
#include "tabrix-qvrr/reader.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "dataset_schema_document.hpp"
#include "tabrix-qvrr/document_refresh.hpp"
#include "members.hpp"
#include "tabrix-qvrr/zip_format.hpp"

namespace tabrix::qvrr {

namespace json = core::json;

namespace {

constexpr std::string_view kManifestMember = "manifest.json";

/// A ZIP archive starts with a local file header, or, when it holds no member, with the end of its
/// central directory.
bool looks_like_zip(std::string_view bytes) {
  // Just the first bytes are compared, so an archive with other data in front of it is turned away
  // here.
  return zip::starts_with_signature(bytes, zip::kLocalHeaderSignature) ||
         zip::starts_with_signature(bytes, zip::kEndSignature);
}

// The signature test comes first so that a file of another kind is reported as not being a report,
// and not with whatever open_package says of an archive it cannot open.
std::expected<ZipArchive, ReportFileError> recognised_package(std::string_view bytes, const ZipLimits& limits) {
  if (!looks_like_zip(bytes)) return std::unexpected(ReportFileError::not_a_report("not a zip file"));
  return open_package(bytes, limits);
}

std::expected<Manifest, ReportFileError> checked_manifest(const json::Value& value) {
  // The version is taken from the raw JSON before the fields are converted. A manifest of another
  // version may have another shape, and would otherwise fail as malformed instead of naming its
  // version. Older and newer versions are refused alike.
  if (const std::uint32_t version = manifest_format_version(value); version != kFormatVersion)
    return std::unexpected(ReportFileError::other_version(version));
  auto manifest = manifest_from_value(value);
  if (!manifest) return std::unexpected(manifest_json_error(std::move(manifest.error())));
  return std::move(*manifest);
}

// Joins with a forward slash on every platform, as ZIP member names use. The directory must come
// without a trailing slash: "datasets/1" and "schema.json" give "datasets/1/schema.json".
std::string member_path(std::string_view dir, std::string_view leaf) {
  std::string path(dir);
  path += '/';
  path += leaf;
  return path;
}

// The directory plays no part in the parsing; it goes into the error, to tell which dataset's
// schema failed.
std::expected<core::DatasetSchema, ReportFileError> schema_of(std::string_view dir, std::string_view bytes) {
  auto schema = deserialize_dataset_schema(bytes);
  if (!schema) return std::unexpected(schema_json_error(dir, std::move(schema.error())));
  return std::move(*schema);
}

/// The dataset's write-back audit: its month members in ascending name order, their lines in order.
std::expected<std::vector<json::Value>, ReportFileError> audit_entries(ZipArchive& package,
                                                                        const std::vector<std::string>& names,
                                                                        std::string_view dir) {
  // The trailing slash keeps the match inside this directory: a sibling whose name merely begins
  // with "writeback-audit" does not share the prefix.
  const std::string prefix = member_path(dir, "writeback-audit/");
  std::vector<std::string_view> members = select_audit_members(names, prefix);
  // Archive order means nothing, and text order puts zero-padded months in time order, 2023-12
  // before 2024-01. The sort must also precede the unique below, which drops only neighbouring
  // equals.
  std::sort(members.begin(), members.end());
  // A name listed twice reads the same member twice: its entries once.
  members.erase(std::unique(members.begin(), members.end()), members.end());
  std::vector<json::Value> entries;
  for (const std::string_view name : members) {
    auto bytes = read_optional_member(package, name);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // A listed name that yields no member adds no entries and is not an error.
    if (!*bytes) continue;
    auto values = read_ndjson(**bytes);
    if (!values) return std::unexpected(std::move(values.error()));
    std::move(values->begin(), values->end(), std::back_inserter(entries));
  }
  return entries;
}

// Loads one dataset from its manifest directory. The schema must be there; rows, audit and refresh
// state may be missing and then add nothing, but one that is present and cannot be parsed fails
// the whole dataset.
std::expected<ReportFileDataset, ReportFileError> read_dataset(ZipArchive& package,
                                                               const std::vector<std::string>& names,
                                                               const ManifestDataset& entry) {
  ReportFileDataset dataset;
  // Read as optional although it is required, so that its absence can be reported as damage with
  // the full member path.
  auto schema_bytes = read_optional_member(package, member_path(entry.dir, "schema.json"));
  if (!schema_bytes) return std::unexpected(std::move(schema_bytes.error()));
  if (!*schema_bytes) return std::unexpected(ReportFileError::damaged(entry.dir + "/schema.json is missing"));
  auto schema = schema_of(entry.dir, **schema_bytes);
  if (!schema) return std::unexpected(std::move(schema.error()));
  dataset.schema = std::move(*schema);

  auto rows_bytes = read_optional_member(package, member_path(entry.dir, "rows.ndjson"));
  if (!rows_bytes) return std::unexpected(std::move(rows_bytes.error()));
  if (*rows_bytes) {
    auto values = read_ndjson(**rows_bytes);
    // The member's text goes before its rows are built, not with the dataset.
    rows_bytes->reset();
    if (!values) return std::unexpected(std::move(values.error()));
    auto rows = rows_as_objects(std::move(*values), entry.dir);
    if (!rows) return std::unexpected(std::move(rows.error()));
    dataset.rows = std::move(*rows);
  }

  auto audit = audit_entries(package, names, entry.dir);
  if (!audit) return std::unexpected(std::move(audit.error()));
  dataset.writeback_audit = std::move(*audit);

  auto refresh_bytes = read_optional_member(package, member_path(entry.dir, "refresh.json"));
  if (!refresh_bytes) return std::unexpected(std::move(refresh_bytes.error()));
  if (*refresh_bytes) {
    auto refresh = read_document_refresh(**refresh_bytes);
    if (!refresh) return std::unexpected(refresh_json_error(entry.dir, std::move(refresh.error())));
    dataset.refresh = std::move(*refresh);
  }
  // The date comes from the manifest entry, not from a member in the dataset's directory.
  dataset.as_of = entry.as_of;
  return dataset;
}

/// The elements of an optional list member; a missing member or another value is no element.
std::expected<std::vector<json::Value>, ReportFileError> list_member(ZipArchive& package, std::string_view name) {
  auto bytes = read_optional_member(package, name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Absence goes through json_array_items too, so that one function decides what counts as an
  // empty list. Text that is not valid JSON is still an error.
  if (!*bytes) return json_array_items(std::nullopt);
  auto value = parse_json_member(name, std::move(**bytes));
  if (!value) return std::unexpected(std::move(value.error()));
  return json_array_items(std::move(*value));
}

}  // namespace

std::expected<ReportFile, ReportFileError> open_report_file(std::string_view bytes, const ZipLimits& limits) {
  auto package = recognised_package(bytes, limits);
  if (!package) return std::unexpected(std::move(package.error()));
  // Listed once for all datasets. The month members of an audit are found by prefix among these
  // names, and the views that audit_entries sorts point into these strings, so the vector must
  // stay unchanged while datasets are read.
  const std::vector<std::string> names = list_member_names(*package);

  auto manifest_bytes = read_optional_member(*package, kManifestMember);
  if (!manifest_bytes) return std::unexpected(std::move(manifest_bytes.error()));
  // A ZIP without a manifest is some other archive, hence "not a report" and not "damaged".
  if (!*manifest_bytes) return std::unexpected(ReportFileError::not_a_report("no manifest.json"));
  auto manifest_value = parse_json_member(kManifestMember, std::move(**manifest_bytes));
  if (!manifest_value) return std::unexpected(std::move(manifest_value.error()));
  auto manifest = checked_manifest(*manifest_value);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // Tested before the report and datasets are read, so a file of another kind costs no more than
  // its manifest. A kind of "template" would be reported as "a template file".
  if (manifest->kind != "report")
    return std::unexpected(ReportFileError::not_a_report(fmt::format("a {} file", manifest->kind)));

  ReportFile file;
  file.created_at = std::move(manifest->created_at);
  file.saved_by = std::move(manifest->saved_by);
  auto report_bytes = read_optional_member(*package, "report.json");
  if (!report_bytes) return std::unexpected(std::move(report_bytes.error()));
  if (!*report_bytes) return std::unexpected(missing_report_json_error());
  auto report = parse_json_member("report.json", std::move(**report_bytes));
  if (!report) return std::unexpected(std::move(report.error()));
  file.report = std::move(*report);

  file.datasets.reserve(manifest->datasets.size());
  // file.datasets keeps the manifest's order. The import passes a dataset's position in this
  // vector on to its row loading, so entries must not be skipped or reordered here.
  for (const ManifestDataset& entry : manifest->datasets) {
    auto dataset = read_dataset(*package, names, entry);
    if (!dataset) return std::unexpected(std::move(dataset.error()));
    file.datasets.push_back(std::move(*dataset));
  }

  auto calculations = list_member(*package, "summary-calculations.json");
  if (!calculations) return std::unexpected(std::move(calculations.error()));
  file.summary_calculations = std::move(*calculations);
  auto connections = list_member(*package, "connections.json");
  if (!connections) return std::unexpected(std::move(connections.error()));
  file.connections = std::move(*connections);

  auto run_log = read_optional_member(*package, "run-log.ndjson");
  if (!run_log) return std::unexpected(std::move(run_log.error()));
  // Without a run log the member stays as ReportFile builds it; a log that is present but
  // malformed fails the open.
  if (*run_log) {
    auto entries = read_ndjson(**run_log);
    if (!entries) return std::unexpected(std::move(entries.error()));
    file.run_log = std::move(*entries);
  }
  auto thumbnail = read_optional_member(*package, "thumbnail.png");
  if (!thumbnail) return std::unexpected(std::move(thumbnail.error()));
  // Moved over as an optional, so a missing thumbnail stays absent. The bytes are not checked here
  // to be an image.
  file.thumbnail = std::move(*thumbnail);
  // The constant can stand for the file's own version because checked_manifest has let no other
  // through.
  file.format_version = kFormatVersion;
  return file;
}

// Works on an archive that is already open. The schema at an index belongs to the entry at the
// same index, and one failure gives up the whole list, so the two never drift apart.
std::expected<std::vector<core::DatasetSchema>, ReportFileError> read_dataset_schemas(
    ZipArchive& package, std::span<const ManifestDataset> entries) {
  std::vector<core::DatasetSchema> schemas;
  schemas.reserve(entries.size());
  for (const ManifestDataset& entry : entries) {
    const std::string name = member_path(entry.dir, "schema.json");
    auto bytes = read_required_member(package, name);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto schema = schema_of(entry.dir, *bytes);
    if (!schema) return std::unexpected(std::move(schema.error()));
    schemas.push_back(std::move(*schema));
  }
  return schemas;
}

// Reads the manifest and the schemas and leaves rows, audits and the report itself unread, so
// damage in those does not show here. Unlike open_report_file it does not compare the manifest's
// kind, and a missing manifest gives the error of read_required_member.
std::expected<std::vector<core::DatasetSchema>, ReportFileError> read_report_file_schemas(std::string_view bytes,
                                                                                          const ZipLimits& limits) {
  auto package = recognised_package(bytes, limits);
  if (!package) return std::unexpected(std::move(package.error()));
  auto manifest_bytes = read_required_member(*package, kManifestMember);
  if (!manifest_bytes) return std::unexpected(std::move(manifest_bytes.error()));
  auto manifest_value = parse_json_member(kManifestMember, std::move(*manifest_bytes));
  if (!manifest_value) return std::unexpected(std::move(manifest_value.error()));
  auto manifest = checked_manifest(*manifest_value);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return read_dataset_schemas(*package, manifest->datasets);
}

}  // namespace tabrix::qvrr
