/*
 * Exports a report as a downloadable file and imports such a file as a new report with its
 * datasets. An export settles access, row restrictions and the stream plan before it answers, then
 * a detached task writes the ZIP into a channel whose receiving end is the response body. An
 * import opens the uploaded bytes, checks the rights to create the report and its datasets, and
 * lets the engine side store them. Failures found before the response starts become ordinary API
 * errors; later ones can only travel through the download channel.
 */
#include "routes/reports/report_file.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "routes/datasets/state_services.hpp"
#include "routes/reports/changes.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "tabrix-api/http/download_channel.hpp"
#include "http/error_response.hpp"
#include "tabrix-api/http/params/form.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "routes/route_check.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "zip/zip_channel.hpp"
#include "zip/zip_stream_writer.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-qvrr/manifest_entries.hpp"
#include "tabrix-qvrr/package_import.hpp"
#include "tabrix-qvrr/reader.hpp"
#include "tabrix-qvrr/report_export.hpp"
#include "tabrix-qvrr/report_stream.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// An engine error inside the file error keeps its own mapping to a status; anything else is a
// fault of the file and is told as invalid input.
ApiError api_error_from_report_file(qvrr::ReportFileError error) {
  if (auto* engine_error = std::get_if<engine::EngineError>(&error.error))
    return api_error_from_engine(std::move(*engine_error));
  return invalid_error(error.to_string());
}

// Named rather than anonymous: the sources of the library compile in batches.
namespace report_file_route {

using core::trace::EventDef;
using core::trace::Level;

constexpr std::string_view kMediaType = "application/vnd.quorvia.report+zip";
constexpr std::string_view kLinkImport = "a public link can't import a report";
// The names pair by position with the values given to emit_if_enabled below: workspace as
// "tenant", then the report id, then the message.
constexpr std::string_view kDownloadFields[] = {"tenant", "report", "error"};
constexpr EventDef kReportDownloadFailed{Level::Warn,     "tabrix_api::routes::qvrr", "report download failed",
                                         kDownloadFields, __FILE__,                   __LINE__};

// The report file's members into the download's ZIP writer.
class ZipMemberSink final : public qvrr::ReportMemberSink {
 public:
  // Keeps a reference only, so the ZIP writer must outlive the sink.
  explicit ZipMemberSink(ZipStreamWriter& zip) : zip_(zip) {}
  asio::awaitable<Done> add_file(std::string_view name, std::string_view bytes) override {
    auto added = co_await zip_.add_file(name, bytes);
    co_return text_of(std::move(added));
  }
  asio::awaitable<Done> start_entry(std::string_view name) override {
    auto started = co_await zip_.start_entry(name);
    co_return text_of(std::move(started));
  }
  asio::awaitable<Done> write(std::string_view bytes) override {
    auto written = co_await zip_.write(bytes);
    co_return text_of(std::move(written));
  }

 private:
  // The sink's interface reports failures as plain text, so only the message of the writer's error
  // is kept.
  static Done text_of(ZipStreamWriter::Done done) {
    if (done) return {};
    return std::unexpected(std::move(done.error().message));
  }
  ZipStreamWriter& zip_;
};

// The download's own task: the archive goes out through the writer's sender while this one keeps
// the channel open, so that a failure can still be the channel's last item.
asio::awaitable<void> run_report_download(qvrr::ReportFileStream file, std::uint64_t workspace, std::uint64_t report,
                                          std::chrono::system_clock::time_point now, http::ChunkSender sender) {
  // Copied before the sender is moved into the ZIP writer on the next line; the copy is what sends
  // the error at the end.
  http::ChunkSender own = sender;
  ZipStreamWriter zip(zip_channel_sink(std::move(sender)), now);
  ZipMemberSink members(zip);
  auto written = co_await qvrr::stream_report_file(std::move(file), members);
  if (written) {
    // Closes the archive, which makes sense only once all members are written. A failure here is
    // folded into written, so that both kinds of failure take the same path below.
    auto finished = co_await zip.finish();
    if (finished) co_return;
    written = std::unexpected(std::move(finished.error().message));
  }
  std::string message = std::move(written.error());
  // Traced before the message is moved away to the client on the next line.
  core::trace::emit_if_enabled(kReportDownloadFailed, workspace, report, message);
  (void)co_await http::send_download_error(own, std::move(message));
}

// The dataset access map: the row scope of every dataset of the report the caller may view, read
// in `scope`; a dataset the caller may not view gets no entry and so travels without rows.
asio::awaitable<std::expected<std::unordered_map<std::uint64_t, qvrr::ReaderRestriction>, ApiError>> reader_rows(
    const ApiState& state, const core::Principal& person, std::uint64_t workspace,
    const std::vector<std::uint64_t>& datasets, const engine::ReadScope& scope) {
  std::unordered_map<std::uint64_t, qvrr::ReaderRestriction> rows;
  for (const std::uint64_t dataset : datasets) {
    auto access = co_await authorize_dataset_access(state, person, workspace,
                                                    dataset_target_request(dataset, core::AccessLevel::View));
    // A refused dataset is left out and does not fail the export. With datasets 4, 5 and 6 and no
    // View on 5, the map holds entries for 4 and 6.
    if (!access) continue;
    // Unlike a refusal above, a failure here ends the whole export: without knowing the row
    // filter, the dataset could not be given the right restriction.
    auto item = co_await lookup_item_access(state, person, workspace, dataset);
    if (!item) co_return std::unexpected(std::move(item.error()));
    qvrr::ReaderRestriction& restriction = rows[dataset];
    restriction.scope = scope;
    // Access without a filter means all rows, and that is stated explicitly because a missing
    // entry would mean no rows at all.
    restriction.rows = item->filter ? std::move(*item->filter) : core::RowFilter(core::AllRows{});
  }
  co_return rows;
}

// Everything that can still be answered with an error status comes before the download task is
// started, because once the response has begun its status cannot change.
asio::awaitable<http::Response> export_report(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  if (!call) co_return std::move(call.error());
  const core::Principal& person = call->person;
  const std::uint64_t report = call->id;
  const std::uint64_t workspace = call->workspace;

  auto access = co_await authorize_dataset_access(state, person, workspace,
                                                  report_target_request(report, core::AccessLevel::View));
  if (!access) co_return api_error_response(std::move(access.error()));
  auto current = co_await engine::load_current_report(state.engine->store(), workspace, report);
  if (!current) co_return api_error_response(api_error_from_engine(std::move(current.error())));
  // Held while the head is made only: the rows go out afterwards, paced by the client.
  auto permit = co_await take_request_permit(state, workspace);
  if (!permit) co_return api_error_response(std::move(permit.error()));

  // Built for this caller before the export is opened, so that the rows in the file are limited by
  // the reader's own access and not by the report's.
  auto rows = co_await reader_rows(state, person, workspace, current->manifest.dataset_ids, request.scope);
  if (!rows) co_return api_error_response(std::move(rows.error()));
  auto opened = co_await qvrr::open_report_export(state.engine, workspace, report, *rows);
  if (!opened) co_return api_error_response(api_error_from_engine(std::move(opened.error())));
  opened->file.saved_by = qvrr::SavedBy{"tabrix-api", "0.1.0"};
  // Takes over the opened export, which must not be used after this line.
  auto planned = qvrr::plan_report_stream(std::move(*opened));
  if (!planned) co_return api_error_response(api_error_from_report_file(std::move(planned.error())));

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The two ends of one channel: the sender goes to the task that writes the archive, the receiver
  // becomes the body of the response.
  auto [sender, receiver] = http::make_download_channel(executor);
  // Nothing awaits this task, so it takes its arguments by value and does not touch this
  // coroutine's locals, which are gone while the download may still be running. Its failures are
  // handled inside run_report_download.
  asio::co_spawn(executor,
                 run_report_download(std::move(*planned), workspace, report, state.engine->clock().wall_now(),
                                     std::move(sender)),
                 asio::detached);
  // The file name is made from the report's name, which is still there because current was not
  // moved into the task.
  co_return attachment_response(kMediaType, std::move(receiver),
                                qvrr::file_name_slug(current->manifest.name) + ".qvrr");
}

asio::awaitable<ResponseAnswer> imported_report(const ApiState& state, const DatasetRequest<ReportImportQuery>& call,
                                                std::string bytes) {
  auto imported = co_await import_report_file(state, call.person, call.query, std::move(bytes));
  if (!imported) co_return std::unexpected(std::move(imported.error()));
  co_return json_text_response(core::json::write_json_text(*imported));
}

}  // namespace report_file_route

// Takes the file's bytes by value so that they can be freed early. The checks run from cheap to
// costly: the kind of caller, membership in the workspace, the file itself, the rights to create,
// and last the permit for the actual import.
asio::awaitable<std::expected<qvrr::ImportedPackage, ApiError>> import_report_file(const ApiState& state,
                                                                                    const core::Principal& person,
                                                                                    ReportImportQuery query,
                                                                                    std::string bytes) {
  // Tested before a workspace is chosen, so a link is refused whatever owner the query names.
  if (person.link) co_return std::unexpected(forbidden_error(std::string(report_file_route::kLinkImport)));
  const std::uint64_t workspace = request_workspace(person, query.owner);
  // The access found here is kept, because require_dataset_creator reads it further down.
  auto member = co_await authorize_dataset_access(state, person, workspace, workspace_target_request());
  if (!member) co_return std::unexpected(std::move(member.error()));
  // Placed after the workspace check, so the bytes of a caller without access there are not opened
  // at all.
  auto file = qvrr::open_report_file(bytes);
  if (!file) co_return std::unexpected(api_error_from_report_file(std::move(file.error())));
  // The opened file holds all it needs: the body need not stay for the import.
  std::string().swap(bytes);
  // An import makes a report and its datasets: it asks what making each of them asks.
  if (auto report = co_await authorize_report_create(state, person, workspace, query.folder_id); !report)
    co_return std::unexpected(std::move(report.error()));
  if (auto datasets = require_dataset_creator(*member); !datasets) co_return std::unexpected(std::move(datasets.error()));
  // Taken only once all checks have passed and held until the import is over, so a refused import
  // does not use up one of the workspace's permits.
  auto permit = co_await take_request_permit(state, workspace);
  if (!permit) co_return std::unexpected(std::move(permit.error()));
  auto imported = co_await qvrr::import_report_package(*state.engine, workspace, person.user_id, query.folder_id, *file);
  // Datasets made before a failure stay: the catalog is read afresh either way.
  state.access->forget_catalog(workspace);
  // The error is looked at only after the cached catalog was dropped; returning earlier would
  // leave datasets from a partly finished import out of the cached catalog.
  if (!imported) co_return std::unexpected(api_error_from_engine(std::move(imported.error())));
  co_return std::move(*imported);
}

namespace handler {

boost::asio::awaitable<http::Response> get_report_export(ApiState state, RouteRequest& request) {
  // Hands on the coroutine without awaiting it, so request must stay valid until the caller has
  // awaited the result.
  return report_file_route::export_report(std::move(state), request);
}

boost::asio::awaitable<http::Response> post_reports_import(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<ReportImportQuery>(request);
  if (!call) co_return std::move(call.error());
  // The body is read after the extraction, so a request with a bad query is answered without
  // collecting its bytes.
  auto bytes = co_await request_bytes(request);
  if (!bytes) co_return std::move(bytes.error());
  co_return operation_response(co_await report_file_route::imported_report(state, *call, std::move(*bytes)));
}

}  // namespace handler

}  // namespace tabrix::api
