#pragma once
// The whole-workspace download: every dataset's schema, rows (CSV) and row access, every report as
// one JSON document embedding the rows of the datasets it uses, the saved versions of reports, the
// groups, connections and summary calculations, and last a manifest, written one entry after
// another into a streaming ZIP archive while it goes out. Nothing is collected first: rows are read
// and written a page of `kWorkspaceExportPage` records at a time, so memory stays flat whatever the
// workspace holds.
//
// Entries, in the order they are written ("{stem}" is `qvrr::file_name_slug` of the name, "-" and
// the id):
// - per dataset of the catalog, ascending id, neither deleted nor 0 nor without a stored schema:
//   "datasets/{stem}.schema.json" (pretty), "datasets/{stem}.csv" (streamed; a header line of the
//   field names, then one line per record the person may see, each ended by CR LF, cells as
//   `append_csv_field` writes them), "row-access/{stem}.json" when the dataset has a row-access
//   document (pretty, members as stored);
// - per report, ascending id, not deleted and with a current version:
//   "reports/{stem}.qvr-report.json" (streamed, compact), {"formatVersion":1,"exportedAt","report":
//   the definition,"datasets":[{"datasetName","rows":[row objects],"edits":[]}…]} embedding only
//   datasets written above whose current manifest holds records, each read through the person's
//   row scope noted for it; the name is the definition's "datasetName" for that id, else the
//   schema's;
// - "saved-versions/{report stem or report-{id}}/{id}.json" for every saved version, ascending;
// - "groups.json", "connections.json", "summary-calculations.json" (pretty arrays);
// - "manifest.json" (pretty): formatVersion, tenantId, builtAt, builtBy, reports, datasets,
//   savedVersions, rowAccess and the three file names.
// Every time stamp (builtAt, exportedAt, each entry's DOS time) is the one instant the build began,
// taken from the engine's clock.
//
// The session the download was started with is checked (`check_download_session`) before each
// dataset and each report; a download outlives neither its expiry nor a revocation.
//
// One build per download, on its own task; it changes nothing in the workspace and holds no lock.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "routes/reports/delivery_checks.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "zip/zip_stream_writer.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-engine/live/read_scope.hpp"

namespace tabrix::api {

/// The records of one page read for the export's CSV files and report documents.
inline constexpr std::uint64_t kWorkspaceExportPage = 5'000;

/// Writes the archive of `workspace` as `person` sees it into `sink`, live datasets read in `scope`
/// (the caller's read context). Success once the archive is finished; otherwise the first failure
/// as its display text (an engine error's, a refusal's message, the session check's or the ZIP
/// writer's, "the download was closed" when the sink refused a chunk), and the archive lacks its
/// central directory. `state` and `person` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, DownloadFailure>> build_workspace_export(
    const ApiState& state, const core::Principal& person, engine::ReadScope scope, std::uint64_t workspace,
    ZipChunkSink sink);

/// "workspace-{workspace}-{YYYYMMDD}.zip" for the UTC date of `now`.
[[nodiscard]] std::string workspace_export_file_name(std::uint64_t workspace, core::UtcDateTime now);


}  // namespace tabrix::api
