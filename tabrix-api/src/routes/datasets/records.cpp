/*
 * Serves one page of rows as newline-delimited JSON. The handler resolves the read, takes a
 * permit, gathers the page parameters, has `read_records_page` fetch the rows, and turns them into
 * text in one string. The caller's own filter and the row restriction from access travel as
 * separate parameters, so neither replaces the other. The response is returned after the whole
 * body exists, so an error while reading can still be answered as a proper error response.
 */
#include "routes/datasets/records.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <string>
#include <utility>

#include "activity_note.hpp"
#include "routes/datasets/export_row.hpp"
#include "routes/datasets/records_page.hpp"
#include "routes/route_handlers.hpp"
#include "access/authorize.hpp"
#include "http/error_response.hpp"
#include "http/params/json_params.hpp"
#include "http/params/records.hpp"
#include "tabrix-api/state/api_state.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

std::uint64_t records_page_limit(std::optional<std::uint64_t> limit) noexcept {
  if (!limit) return kDefaultRecordsPerPage;
  if (*limit == 0) return 1;
  return *limit > kMostRecordsPerPage ? kMostRecordsPerPage : *limit;
}

namespace records_route {

// Writes from a page that still holds its read, because the row form is made from that read's
// schema.
std::string records_body(const RecordsPage& got) {
  const engine::DatasetRowPage& page = got.page;
  std::string body;
  // An estimate of 128 bytes a row plus the trailer, to spare regrowth: 1,000 rows reserve 128,128
  // bytes. Longer rows simply let the string grow.
  body.reserve(128 * page.rows.size() + 128);
  const ExportRowForm form(*got.read.view->schema);
  for (const core::Record& record : page.rows) {
    record_to_export_row(form, record, body);
    body += '\n';
  }
  body += R"({"__next":{"cursor":)";
  body += page.next_cursor ? std::to_string(*page.next_cursor) : std::string("null");
  // Doubled braces are literal ones in the format, so the last four close the two objects opened
  // above: {"__next":{"cursor":1000,"manifestVersion":7,"generation":3}}.
  fmt::format_to(std::back_inserter(body), R"(,"manifestVersion":{},"generation":{}}}}})", page.manifest_version,
                 page.manifest_generation);
  body += '\n';
  return body;
}

}  // namespace records_route

asio::awaitable<http::Response> handler::get_dataset_records(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<RecordsQuery>(request, {.reads_rows = true, .headers = {}});
  if (!call) co_return std::move(call.error());
  // Refers into `call`, which therefore has to stay unmoved until the last use of `person`.
  const core::Principal& person = call->person;
  const std::uint64_t workspace = call->workspace;
  const std::uint64_t dataset = call->id;
  auto read = co_await resolve_dataset_read(state, *call);
  if (!read) co_return api_error_response(std::move(read.error()));
  auto permit = co_await take_request_permit(state, workspace);
  if (!permit) co_return api_error_response(std::move(permit.error()));

  RecordsPageParams params;
  auto filter = read_target_records_filter(request.head.target);
  if (!filter) co_return api_error_response(std::move(filter.error()));
  params.filter = std::move(*filter);
  params.cursor = call->query.cursor;
  params.limit = records_page_limit(call->query.limit);
  // A failed lookup must end the request: `params.rows` starts as all rows, and that default is
  // right just when the lookup succeeds and reports no restriction.
  auto rows = co_await lookup_item_access(state, person, workspace, dataset);
  if (!rows) co_return api_error_response(std::move(rows.error()));
  if (rows->filter) params.rows = std::move(*rows->filter);

  const RecordsReadTarget target{read_scope_for(request.scope, dataset, read->args), read->version, read_share_of(person),
                                 workspace, dataset};
  auto page = co_await read_records_page(state, target, params);
  if (!page) co_return api_error_response(std::move(page.error()));
  // Cursor 0 marks the start of a reading, so paging on through one dataset does not note it again
  // with every page.
  if (params.cursor == 0) {
    const std::uint64_t opened[] = {dataset};
    note_recent_activity(co_await asio::this_coro::executor, state, workspace, {}, opened);
  }
  co_return http::text_response(200, "application/x-ndjson", records_route::records_body(*page));
}

}  // namespace tabrix::api
