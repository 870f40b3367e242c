/*
 * Turns the bytes of stored documents into their types, one named function for each document. Each
 * function only picks the type for parse_document and passes its result or its error on unchanged.
 * What a document may contain is decided by the JSON form of its type, so a change of keys belongs
 * there and not here. The run log is the one document read with a dialect given by the caller's
 * side.
 */
#include "tabrix-core/documents.hpp"

#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/desktop/connection_approvals.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/report/edit_lock.hpp"
#include "tabrix-core/desktop/import_result.hpp"
#include "tabrix-core/storage/lease_doc.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/report/report_manifest.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/desktop/run_log.hpp"
#include "tabrix-core/report/saved_version.hpp"
#include "tabrix-core/dataset/schedule.hpp"
#include "tabrix-core/report/summary_calc.hpp"
#include "tabrix-core/workspace/trust.hpp"

namespace tabrix::core {

// The result is ordered by key, whatever the order of the entries in the bytes.
std::expected<std::map<std::string, JobEntry>, json::Error> parse_job_entries(std::string_view bytes) {
  return parse_document<std::map<std::string, JobEntry>>(bytes);
}
std::expected<LeaseDoc, json::Error> parse_lease_doc(std::string_view bytes) {
  return parse_document<LeaseDoc>(bytes);
}
std::expected<TrustBlob, json::Error> parse_trust_blob(std::string_view bytes) {
  return parse_document<TrustBlob>(bytes);
}
std::expected<ConnectorRevocationFile, json::Error> parse_connector_revocation_file(std::string_view bytes) {
  return parse_document<ConnectorRevocationFile>(bytes);
}
// Reads back what write_connection_approvals produces: connectionId goes to its own member and the
// remaining members are gathered in body.
std::expected<ApprovalsDoc, json::Error> parse_approvals_doc(std::string_view bytes) {
  return parse_document<ApprovalsDoc>(bytes);
}
std::expected<LockBlob, json::Error> parse_lock_blob(std::string_view bytes) {
  return parse_document<LockBlob>(bytes);
}
std::expected<ImportResult, json::Error> parse_import_result(std::string_view bytes) {
  return parse_document<ImportResult>(bytes);
}
// Both this and parse_index_delta_entry take plain bytes, so the compiler cannot tell when one
// kind of entry is handed to the function for the other.
std::expected<DeltaEntry, json::Error> parse_delta_entry(std::string_view bytes) {
  return parse_document<DeltaEntry>(bytes);
}
std::expected<Connection, json::Error> parse_connection_spec(std::string_view bytes) {
  return parse_document<Connection>(bytes);
}
std::expected<RowAccessDoc, json::Error> parse_row_access_doc(std::string_view bytes) {
  return parse_document<RowAccessDoc>(bytes);
}
// The flag reaches startedAt and finishedAt through their codec, which tries the lenient reading
// only when it is set.
std::expected<RunLog, json::Error> parse_run_log(std::string_view bytes) {
  // Run records also come from older writers whose times carry no zone.
  return parse_document<RunLog>(bytes, json::Dialect{.iso_date_times = true});
}
std::expected<IndexDeltaEntry, json::Error> parse_index_delta_entry(std::string_view bytes) {
  return parse_document<IndexDeltaEntry>(bytes);
}
// A claim in the result is returned as stored, even if it has lapsed; whether it still holds has
// to be asked of refresh_claim_holds with the current time.
std::expected<RefreshState, json::Error> parse_refresh_state(std::string_view bytes) {
  return parse_document<RefreshState>(bytes);
}
std::expected<ReportManifest, json::Error> parse_report_manifest(std::string_view bytes) {
  return parse_document<ReportManifest>(bytes);
}
std::expected<DatasetManifest, json::Error> parse_dataset_manifest(std::string_view bytes) {
  return parse_document<DatasetManifest>(bytes);
}
std::expected<SummaryCalcSummary, json::Error> parse_summary_calc(std::string_view bytes) {
  return parse_document<SummaryCalcSummary>(bytes);
}
std::expected<Pins, json::Error> parse_pins(std::string_view bytes) { return parse_document<Pins>(bytes); }
std::expected<Catalog, json::Error> parse_catalog(std::string_view bytes) { return parse_document<Catalog>(bytes); }
std::expected<Pointer, json::Error> parse_pointer(std::string_view bytes) { return parse_document<Pointer>(bytes); }
std::expected<SavedVersionDoc, json::Error> parse_saved_version(std::string_view bytes) {
  return parse_document<SavedVersionDoc>(bytes);
}

}  // namespace tabrix::core
