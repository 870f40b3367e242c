/*
 * Lays out a report file as a list of named members. `plan_report_file` first refuses a file with
 * a dataset that cannot be saved, then builds the manifest and the members, where a rows member
 * carries a dataset's index in place of its bytes. `write_report_file` fills those in from the
 * rows held in the file, while a streaming caller can fill them from pages. The manifest's
 * datasets must stand in the order of the file's, because both are read with the same index.
 */
#include "tabrix-qvrr/writer.hpp"

#include <algorithm>
#include <span>

#include "tabrix-core/json/sink.hpp"

#include "dataset_schema_document.hpp"
#include "tabrix-qvrr/document_refresh.hpp"
#include "tabrix-qvrr/manifest_entries.hpp"
#include "member_text.hpp"
#include "report_document.hpp"
#include "run_log.hpp"

namespace tabrix::qvrr {

namespace json = core::json;

namespace {

json::Value list_value(const std::vector<json::Value>& items) {
  json::Array list;
  list.reserve(items.size());
  for (const json::Value& item : items) list.push_back(item);
  return json::Value(std::move(list));
}

std::string schema_text(const core::DatasetSchema& schema) {
  std::string out;
  json::PrettySink sink(out);
  write_dataset_schema(sink, schema);
  return out;
}

}  // namespace

Manifest build_manifest(const ReportFile& file) {
  Manifest manifest;
  manifest.format_version = kFormatVersion;
  manifest.kind = "report";
  manifest.created_at = file.created_at;
  manifest.saved_by = file.saved_by;
  manifest.report = summarize_report(file.report);
  manifest.datasets = build_manifest_datasets(file.report, file.datasets);
  return manifest;
}

std::expected<ReportFilePlan, ReportFileError> plan_report_file(const ReportFile& file) {
  if (auto unsavable = find_unsavable_dataset(file))
    return std::unexpected(ReportFileError::dataset_not_savable(std::move(unsavable->dataset), std::move(unsavable->code)));

  ReportFilePlan plan{build_manifest(file), {}};
  std::vector<PlannedMember>& members = plan.members;
  members.push_back({"report.json", to_pretty_json(file.report), std::nullopt});
  const bool printable = is_printable_report(file.report);
  for (std::size_t i = 0; i < file.datasets.size(); ++i) {
    const ReportFileDataset& dataset = file.datasets[i];
    // Taken from the manifest, so that the members' paths and the directory it names agree.
    const std::string& dir = plan.manifest.datasets[i].dir;
    members.push_back({dir + "/schema.json", schema_text(dataset.schema), std::nullopt});
    if (!dataset.refresh.is_default())
      members.push_back({dir + "/refresh.json", write_document_refresh(dataset.refresh), std::nullopt});
    // Empty bytes with an index mark rows to be filled in later. The binding and the kind of
    // report decide whether the member exists, not the number of rows, so a dataset without rows
    // can still have one.
    if (dataset_rows_in_file(dataset.schema.binding, printable)) members.push_back({dir + "/rows.ndjson", {}, i});
    for (const auto& [month, entries] : group_audit_by_month(dataset.writeback_audit))
      members.push_back({dir + "/writeback-audit/" + month + ".ndjson", json_lines_text(entries), std::nullopt});
  }
  // This member and the next are written even when their lists are empty, unlike the run log and
  // the thumbnail.
  members.push_back({"summary-calculations.json", to_pretty_json(list_value(file.summary_calculations)), std::nullopt});
  members.push_back({"connections.json", to_pretty_json(list_value(file.connections)), std::nullopt});
  if (!file.run_log.empty()) {
    const std::span<const json::Value> log(file.run_log);
    // `min` keeps `last` within the log: 250 entries give the final 200, and 30 give all 30.
    // Nothing is sorted here, so these are the newest only when the log comes already ordered.
    members.push_back(
        {"run-log.ndjson", json_lines_text(log.last(std::min(log.size(), kMaxRunLogEntries))), std::nullopt});
  }
  if (file.thumbnail) members.push_back({"thumbnail.png", *file.thumbnail, std::nullopt});
  return plan;
}

std::expected<std::vector<ReportFileMember>, ReportFileError> write_report_file(const ReportFile& file) {
  auto plan = plan_report_file(file);
  if (!plan) return std::unexpected(std::move(plan.error()));
  std::vector<ReportFileMember> members;
  members.reserve(plan->members.size() + 1);
  // Placed first here, whereas the streamed form sends it last.
  members.push_back({"manifest.json", write_manifest(plan->manifest)});
  for (PlannedMember& planned : plan->members) {
    if (planned.rows_of) planned.bytes = json_lines_text(file.datasets[*planned.rows_of].rows);
    members.push_back({std::move(planned.name), std::move(planned.bytes)});
  }
  return members;
}

}  // namespace tabrix::qvrr
