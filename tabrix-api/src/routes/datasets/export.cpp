/*
 * Streams a dataset's rows as lines of JSON, page by page, and checks the caller's access again
 * before each page. The handler opens the view once and packs all that the later pages need into a
 * `DatasetExportStream`; `feed_export` then pulls chunks from it for as long as the receiver wants
 * them. The stream reads one page ahead, and `cursor_`, `next_page_` and `more_` carry its
 * progress between calls. `next_chunk` calls must therefore follow one another and never overlap.
 */
#include "routes/datasets/export.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>

#include "routes/datasets/open.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "engine_errors.hpp"
#include "http/error_response.hpp"
#include "http/params/json_params.hpp"
#include "http/params/records.hpp"
#include "tabrix-auth/trust.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// The other members are built from `read_`, so it has to be declared before them. The row filter
// and the record filter sit behind shared pointers so that a page read running on its own can hold
// them too.
DatasetExportStream::DatasetExportStream(DatasetExport read)
    : read_(std::move(read)),
      form_(*read_.view->schema),
      rows_(std::make_shared<const core::RowFilter>(read_.rows.filter ? *read_.rows.filter
                                                                      : core::RowFilter(core::AllRows{}))),
      filter_(std::make_shared<const std::optional<engine::FieldValues>>(read_.filter)) {}

namespace {

// Everything is taken by value: the coroutine is spawned detached, and its frame must own what it
// uses even if the stream is moved or destroyed meanwhile.
asio::awaitable<void> read_export_page(
    std::shared_ptr<engine::GenerationView> view, std::shared_ptr<const core::RowFilter> rows,
    std::shared_ptr<const std::optional<engine::FieldValues>> filter, std::uint64_t cursor,
    qvr::platform::OneShotSender<std::expected<engine::DatasetRowPage, engine::EngineError>> done) {
  done.send(co_await engine::query_dataset_rows(*view, *rows, cursor, kExportPageRecords, *filter));
}

}  // namespace

// Reads from the present `cursor_`, so move that first. Only one read may be pending, because
// `emplace` would discard the receiver of an earlier one.
void DatasetExportStream::start_page_read(const asio::any_io_executor& executor) {
  auto [done, page] = qvr::platform::make_oneshot<PageRead>(executor);
  asio::co_spawn(executor, read_export_page(read_.view, rows_, filter_, cursor_, std::move(done)), asio::detached);
  next_page_.emplace(std::move(page));
}

// An error has to travel in the body, since the response has already begun with status 200. The
// code "stale" becomes the line {"__error":"stale"}, and with `more_` cleared the next call ends
// the stream.
std::string DatasetExportStream::end_with_error(std::string_view code) {
  more_ = false;
  std::string line = R"({"__error":)";
  core::json::write_string(line, code);
  line += "}\n";
  return line;
}

// Waits for a pending read and drops its result. Without one it returns at once, so calling it
// twice does no harm.
asio::awaitable<void> DatasetExportStream::settle() {
  if (!next_page_) co_return;
  (void)co_await next_page_->receive();
  next_page_.reset();
}

asio::awaitable<std::optional<std::string>> DatasetExportStream::next_chunk() {
  if (!more_) co_return std::nullopt;
  const ApiState& state = read_.state;
  const core::Principal& person = read_.person;
  std::string_view refused;
  // The checks run even when the page is already read ahead, so rows fetched before access was
  // lost are dropped rather than sent.
  if (auth::is_user_revoked(*state.trust, person.user_id, person.iat)) {
    refused = "stale";
  } else if (const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                  state.engine->clock().wall_now().time_since_epoch())
                                  .count();
             person.exp <= now) {
    // The expiry second itself is already too late: with `exp` 1000 the export stops when the
    // clock shows 1000.
    refused = "expired";
  } else if (auto access = co_await authorize_dataset_access(
                 state, person, read_.workspace, dataset_target_request(read_.dataset, core::AccessLevel::View));
             !access) {
    refused = "accessRevoked";
  } else if (auto rows = co_await lookup_item_access(state, person, read_.workspace, read_.dataset);
             !rows || *rows != read_.rows) {
    // Any difference ends the export, even a wider restriction, because the pages are filtered
    // with the one copied at the start. A failed lookup counts the same.
    refused = "accessRevoked";
  }
  if (!refused.empty()) {
    co_await settle();
    co_return end_with_error(refused);
  }

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Only the first chunk normally starts its own read; later ones find the read begun by the chunk
  // before.
  if (!next_page_) start_page_read(executor);
  auto read = co_await next_page_->receive();
  // Cleared before any return below, so that `settle` never waits on a receiver already used.
  next_page_.reset();
  if (!read) co_return end_with_error("the page read ended without its rows");
  auto& page = *read;
  if (!page) co_return end_with_error(page.error().to_string());
  if (page->next_cursor) {
    // The cursor moves before the read starts, which then runs while this page's rows are being
    // written out.
    cursor_ = *page->next_cursor;
    start_page_read(executor);
  }

  std::string chunk;
  // Only a first estimate: 100 rows reserve 12864 bytes, and longer rows make the string grow.
  chunk.reserve(128 * page->rows.size() + 64);
  for (const core::Record& record : page->rows) {
    record_to_export_row(form_, record, chunk);
    chunk += '\n';
  }
  // The closing line marks a complete export; for manifest version 7 it is
  // {"__next":{"cursor":null,"manifestVersion":7}}. An export ended by an error lacks it, and one
  // without rows consists of it alone.
  if (!page->next_cursor) {
    more_ = false;
    chunk += R"({"__next":{"cursor":null,"manifestVersion":)";
    core::json::write_unsigned(chunk, page->manifest_version);
    chunk += "}}\n";
  }
  co_return chunk;
}

namespace {

asio::awaitable<void> feed_export(DatasetExportStream stream, http::ChunkSender sender) {
  while (co_await sender.wanted()) {
    auto chunk = co_await stream.next_chunk();
    if (!chunk) break;
    const bool sent = co_await http::send_download_chunk(sender, std::move(*chunk));
    if (!sent) break;
  }
  // Each way out of the loop leads here, whether the rows ran out, the receiver stopped wanting
  // more or a send failed, and a page read ahead may still be pending.
  co_await stream.settle();
}

}  // namespace

http::ChunkReceiver dataset_export_stream(const asio::any_io_executor& executor, DatasetExportStream stream) {
  auto [sender, receiver] = http::make_download_channel(executor);
  asio::co_spawn(executor, feed_export(std::move(stream), std::move(sender)), asio::detached);
  // The move is needed because a structured binding is not moved implicitly on return.
  return std::move(receiver);
}

asio::awaitable<http::Response> handler::get_dataset_export(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<ExportQuery>(request, {.reads_rows = true, .headers = {}});
  if (!call) co_return std::move(call.error());
  const core::Principal& person = call->person;
  const std::uint64_t workspace = call->workspace;
  const std::uint64_t dataset = call->id;
  auto resolved = co_await resolve_dataset_read(state, *call);
  if (!resolved) co_return api_error_response(std::move(resolved.error()));

  // Parsed before the dataset is opened, so a bad filter is still answered as an ordinary error
  // response.
  auto filter = read_target_records_filter(request.head.target);
  if (!filter) co_return api_error_response(std::move(filter.error()));
  auto opened = co_await open_dataset_for_route(read_scope_for(request.scope, dataset, resolved->args),
                                                resolved->version, state.engine, read_share_of(person), workspace,
                                                dataset);
  if (!opened) co_return api_error_response(std::move(opened.error()));
  auto rows = co_await lookup_item_access(state, person, workspace, dataset);
  if (!rows) co_return api_error_response(std::move(rows.error()));

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The stream outlives this handler, so it gets its own state and copies of the caller's details.
  // The row restriction stored here is what `next_chunk` compares against later.
  DatasetExport read{clone_api_state(state), person, workspace, dataset, std::move(opened->view), std::move(*rows),
                     std::move(*filter)};
  co_return http::streamed_response(200, "application/x-ndjson",
                                    dataset_export_stream(executor, DatasetExportStream(std::move(read))));
}

}  // namespace tabrix::api
