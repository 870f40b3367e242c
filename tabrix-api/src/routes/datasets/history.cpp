/*
 * Answers a dataset's history as one JSON array, a page at a time. The handler extracts the
 * request and `history_page` does the rest: it checks the id and view access, loads the schema and
 * the caller's row restriction, and asks the engine for a page read through that restriction.
 * `history_entries_json` then writes each item in one of two shapes, a full record entry or a
 * restricted change that lists field changes only. The first step that fails decides the error
 * answer.
 */
#include "routes/datasets/history.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>
#include <variant>

#include "routes/datasets/export_row.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// No limit means no cap at all, not the cap `kMostHistoryItems`; a given limit is clamped to the
// range 1 to that cap, so 0 asks for one item.
std::uint64_t history_page_limit(std::optional<std::uint64_t> limit) noexcept {
  if (!limit) return std::numeric_limits<std::uint64_t>::max();
  if (*limit == 0) return 1;
  return *limit > kMostHistoryItems ? kMostHistoryItems : *limit;
}

// Named rather than anonymous: the sources of the library compile in batches.
namespace dataset_history_route {

// Starts with a comma, so it may only follow a member already written in the same object.
void write_at(std::string& out, const core::UtcDateTime& at) {
  out += R"(,"at":")";
  core::write_rfc3339(out, at);
  out += '"';
}

// The record is written in the same row form as the exports, so one form built from the schema
// serves all entries of a page.
void write_entry(std::string& out, const ExportRowForm& form, const core::HistoryEntry& entry) {
  out += R"({"record":)";
  record_to_export_row(form, entry.record, out);
  out += R"(,"replacedBy":)";
  core::json::write_string(out, entry.replaced_by);
  write_at(out, entry.at);
  out += R"(,"who":)";
  core::json::write_unsigned(out, entry.who);
  out += '}';
}

// Writes an object such as
// {"recordId":7,"operationId":"p","at":"...","changes":[{"field":"x","from":1,"to":2}],"restricted":true}.
// `deleted` appears only when true, while `restricted` is in each such object and tells a client
// which of the two shapes it has.
void write_change(std::string& out, const engine::RestrictedChange& change) {
  out += R"({"recordId":)";
  core::json::write_unsigned(out, change.record_id);
  out += R"(,"operationId":)";
  core::json::write_string(out, change.operation_id);
  write_at(out, change.at);
  out += R"(,"changes":[)";
  bool first = true;
  for (const engine::FieldChange& field : change.changes) {
    if (!first) out += ',';
    first = false;
    out += R"({"field":)";
    core::json::write_string(out, field.field);
    out += R"(,"from":)";
    core::json::write_compact(out, field.from);
    out += R"(,"to":)";
    core::json::write_compact(out, field.to);
    out += '}';
  }
  out += ']';
  if (change.deleted) out += R"(,"deleted":true)";
  out += R"(,"restricted":true})";
}

asio::awaitable<ResponseAnswer> history_page(const ApiState& state, const engine::ReadScope& scope,
                                             const DatasetRequest<HistoryQuery>& call) {
  const core::Principal& person = call.person;
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t dataset = call.id;
  if (auto id = check_dataset_id(dataset); !id) co_return std::unexpected(std::move(id.error()));
  const AccessRequest asked = dataset_target_request(dataset, core::AccessLevel::View);
  // Access is settled before the schema or any rows are looked up, so a caller who is refused gets
  // the access error and not one that depends on the dataset's contents.
  auto access = co_await authorize_dataset_access(state, person, workspace, asked);
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto schema = co_await engine::dataset_schema(*state.engine, workspace, dataset);
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  auto rows = co_await lookup_item_access(state, person, workspace, dataset);
  if (!rows) co_return std::unexpected(std::move(rows.error()));

  engine::HistoryRequest asking;
  asking.record_id = call.query.record_id;
  asking.field = call.query.field;
  asking.cursor = call.query.cursor;
  asking.limit = history_page_limit(call.query.limit);
  // A reference into `rows`, which stays in this coroutine's frame until the engine's read has
  // finished. An empty filter is passed on as it is.
  const std::optional<core::RowFilter>& filter = rows->filter;
  auto page = co_await engine::reader_dataset_history(state.engine, scope, workspace, dataset, filter,
                                                      person.user_id, asking);
  if (!page) co_return std::unexpected(api_error_from_engine(std::move(page.error())));
  // The items are written to text before `page` goes away, and the page's next cursor travels
  // beside the array, not inside it.
  co_return json_text_response(history_entries_json(page->items, **schema), page->next_cursor);
}

}  // namespace dataset_history_route

std::string history_entries_json(std::span<const engine::HistoryItem> items, const core::DatasetSchema& schema) {
  const ExportRowForm form(schema);
  std::string out = "[";
  // Only a starting size: 10 items reserve 1282 bytes, and longer rows make the string grow as
  // usual.
  out.reserve(128 * items.size() + 2);
  bool first = true;
  for (const engine::HistoryItem& item : items) {
    if (!first) out += ',';
    first = false;
    // An item that is not a `HistoryEntry` is taken to be a `RestrictedChange`; with a further
    // alternative in the variant, `std::get` would throw for it.
    if (const auto* entry = std::get_if<core::HistoryEntry>(&item))
      dataset_history_route::write_entry(out, form, *entry);
    else
      dataset_history_route::write_change(out, std::get<engine::RestrictedChange>(item));
  }
  out += ']';
  return out;
}

namespace handler {

// `request` and `call` both outlive the awaited page, which borrows the read scope from one and
// the person and query from the other.
boost::asio::awaitable<http::Response> get_dataset_history(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<HistoryQuery>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await dataset_history_route::history_page(state, request.scope, *call));
}

}  // namespace handler

}  // namespace tabrix::api
