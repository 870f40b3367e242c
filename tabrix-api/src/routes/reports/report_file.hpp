#pragma once
// A whole report moved between a workspace and a report file (a ZIP package):
//
// GET "/reports/{id}/export" (`owner` optional), for a caller who may view the report: 200
// "application/vnd.quorvia.report+zip", "content-disposition" `attachment_disposition` of the
// report name's `qvrr::file_name_slug` and ".qvrr", "cache-control: no-store", the file streamed by
// a task of its own. Each dataset the report uses is read with the caller's own row scope; one the
// caller may not view travels without rows (the export is not refused for it). Everything but the
// rows is gathered before the head goes out, so its failures are ordinary answers (an engine error
// through `api_error_from_engine`, a file that cannot hold a dataset 400 "invalid"); the rows go
// out page by page while the archive is written, each dataset's "rows.ndjson" as a streamed entry,
// and "manifest.json" comes last. The request permit is held until the head is made. A failure
// after the head is logged (WARN `tabrix_api::routes::qvrr` "report download failed": tenant,
// report, error) and aborts the transfer without its last chunk.
//
// POST "/reports/import" (`owner`, `folderId` optional; the body the file's bytes, up to the
// route's limit of 256 MiB): a public link is refused 403 "a public link can't import a report";
// the caller must be a member of the workspace, and with `folderId` may edit that folder; a body
// that is not a report file is 400 "invalid" with the report file's error ("this is not a report
// file: …"). The report and its datasets are added under the request permit, the workspace's
// cached catalog is dropped, and the answer is 200 {"reportId","datasets":[{"name","datasetId"}…],
// "notes":[…]}.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "tabrix-api/error.hpp"
#include "http/params/records.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-qvrr/package_import.hpp"
#include "tabrix-qvrr/report_file_error.hpp"

namespace tabrix::api {

struct ApiState;

/// A report file's error as an answer: an engine error through `api_error_from_engine`, any
/// other 400 "invalid" with the error's text.
[[nodiscard]] ApiError api_error_from_report_file(qvrr::ReportFileError error);

/// The import once the request is read: `bytes` as a report file imported for `person` (the
/// refusals and steps above, in that order). `state` and `person` are borrowed until the returned
/// coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<qvrr::ImportedPackage, ApiError>> import_report_file(
    const ApiState& state, const core::Principal& person, ReportImportQuery query, std::string bytes);


}  // namespace tabrix::api
