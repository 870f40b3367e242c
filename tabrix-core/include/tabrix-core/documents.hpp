#pragma once
// Typed document parsing: the one entry point per stored document type, bytes in, typed document
// or the reading error out.
//
// Every parser reads exactly one JSON value of its type from the bytes and refuses anything but
// whitespace (space, tab, line feed, carriage return) after it: a byte-order mark or a form feed
// before the value, a second document or a NUL byte after it, all fail. An empty or all-whitespace
// input fails with "EOF while parsing a value". The error is the JSON form reader's, placed at its
// line and column (`json::Error::to_string` prints "{message} at line {L} column {C}"); a failed
// parse yields no partial document.
//
// The bytes need not end in NUL and need not outlive the call: every text of the result is a copy
// owned by the caller. The parsers keep no state between calls, so any number may run at once on
// any threads. A parser never repairs input nor substitutes a default for a document that does not
// parse; what a failure means is the caller's to decide.
//
// Delta and index-delta files are read a line at a time: `parse_delta_entry` and
// `parse_index_delta_entry` take one line (see entry_lines.hpp for the files themselves).

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {

struct ApprovalsDoc;
struct Catalog;
struct ConnectorRevocationFile;
struct Connection;
struct DatasetManifest;
struct DatasetSchema;
struct DeltaEntry;
struct ImportResult;
struct IndexDeltaEntry;
struct JobEntry;
struct LeaseDoc;
struct LockBlob;
struct Pins;
struct Pointer;
struct RefreshState;
struct ReportManifest;
struct RowAccessDoc;
struct RunLog;
struct SavedVersionDoc;
struct SummaryCalcSummary;
struct TrustBlob;

/// The one whole-document reader behind every parser below and behind the document store's typed
/// reads: one value of T read by its JSON form, then only whitespace ("trailing characters" at the
/// first other byte). `dialect` is the per-read choice of the form mechanism; stored documents are
/// read with its defaults.
template <class T>
[[nodiscard]] std::expected<T, json::Error> parse_document(std::string_view bytes, const json::Dialect& dialect = {}) {
  return json::read_json_text<T>(bytes, dialect);
}

/// The workspace's jobs document: a JSON object (anything else: "invalid type: …, expected a map")
/// from job key to job entry, in byte order of the keys; a key given twice keeps its later value.
[[nodiscard]] std::expected<std::map<std::string, JobEntry>, json::Error> parse_job_entries(std::string_view bytes);
/// A lease document: its holder and expiry.
[[nodiscard]] std::expected<LeaseDoc, json::Error> parse_lease_doc(std::string_view bytes);
/// The server's token-verification keys and revocations ("report-token-trust.json").
[[nodiscard]] std::expected<TrustBlob, json::Error> parse_trust_blob(std::string_view bytes);
/// The connector revocation file ("connector-revocations.json").
[[nodiscard]] std::expected<ConnectorRevocationFile, json::Error> parse_connector_revocation_file(
    std::string_view bytes);
/// A connection's approvals document.
[[nodiscard]] std::expected<ApprovalsDoc, json::Error> parse_approvals_doc(std::string_view bytes);
/// A report's edit-lock document.
[[nodiscard]] std::expected<LockBlob, json::Error> parse_lock_blob(std::string_view bytes);
/// One line of a generation's delta file.
[[nodiscard]] std::expected<DeltaEntry, json::Error> parse_delta_entry(std::string_view bytes);
/// The recorded result of one import into a dataset.
[[nodiscard]] std::expected<ImportResult, json::Error> parse_import_result(std::string_view bytes);
/// A desktop source-connection record with its connection settings.
[[nodiscard]] std::expected<Connection, json::Error> parse_connection_spec(std::string_view bytes);
/// A dataset's row-access document.
[[nodiscard]] std::expected<RowAccessDoc, json::Error> parse_row_access_doc(std::string_view bytes);
/// One stored run record.
[[nodiscard]] std::expected<RunLog, json::Error> parse_run_log(std::string_view bytes);
/// One line of a generation's index-delta file (either written form of an absent filter).
[[nodiscard]] std::expected<IndexDeltaEntry, json::Error> parse_index_delta_entry(std::string_view bytes);
/// A dataset's schema document ("schema.json").
[[nodiscard]] std::expected<DatasetSchema, json::Error> parse_dataset_schema(std::string_view bytes);
/// A dataset's refresh state ("refresh.json").
[[nodiscard]] std::expected<RefreshState, json::Error> parse_refresh_state(std::string_view bytes);
/// One saved state of a report.
[[nodiscard]] std::expected<ReportManifest, json::Error> parse_report_manifest(std::string_view bytes);
/// One generation's manifest of a dataset.
[[nodiscard]] std::expected<DatasetManifest, json::Error> parse_dataset_manifest(std::string_view bytes);
/// One stored summary calculation ("u{tenant}/summary-calcs/{id}.json").
[[nodiscard]] std::expected<SummaryCalcSummary, json::Error> parse_summary_calc(std::string_view bytes);
/// A dataset's pins document.
[[nodiscard]] std::expected<Pins, json::Error> parse_pins(std::string_view bytes);
/// A workspace's catalog.
[[nodiscard]] std::expected<Catalog, json::Error> parse_catalog(std::string_view bytes);
/// A report's current pointer.
[[nodiscard]] std::expected<Pointer, json::Error> parse_pointer(std::string_view bytes);
/// A saved report version with its pinned datasets.
[[nodiscard]] std::expected<SavedVersionDoc, json::Error> parse_saved_version(std::string_view bytes);

}  // namespace tabrix::core
