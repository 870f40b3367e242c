/*
 * Keeps the tracked recipients of a report's public link: lists them, adds one, changes a label
 * and takes one away. Each operation asks for edit on the report through `authorize_edit` before
 * it touches the catalog. Adding and relabelling meet in `save`, which tells them apart by whether
 * a tag is given, and removal edits the catalog directly. The writers drop the workspace's cached
 * catalog once the engine has succeeded, while the list bypasses that cache. The two routes with a
 * tag in their path unpack the request themselves, in order to pass the tag along.
 */
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "routes/route_handlers.hpp"
#include "routes/sharing/links.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "bodies/report_bodies.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/reports/public_links.hpp"
#include "tabrix-engine/reports/sharing.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace link_recipients_route {

// `write_rfc3339` writes into a string it is given, so this wraps it for use inside an expression.
std::string time_text(const core::UtcDateTime& at) {
  std::string out;
  core::write_rfc3339(out, at);
  return out;
}

// Times never written as null: a time not set is left out.
core::json::Value recipient_view(std::uint64_t report, const std::string& tag, const core::LinkRecipient& recipient) {
  core::json::Object view;
  // Eight is the most a view can hold: six members are always written, and `updatedAt` and
  // `openedAt` only when set. A recipient neither changed nor opened has six.
  view.reserve(8);
  view.push_back_unchecked("reportId", report);
  view.push_back_unchecked("tag", tag);
  view.push_back_unchecked("label", recipient.label);
  view.push_back_unchecked("createdBy", recipient.created_by);
  view.push_back_unchecked("createdAt", time_text(recipient.created_at));
  if (recipient.updated_at) view.push_back_unchecked("updatedAt", time_text(*recipient.updated_at));
  if (recipient.opened_at) view.push_back_unchecked("openedAt", time_text(*recipient.opened_at));
  view.push_back_unchecked("openCount", recipient.open_count);
  return core::json::Value(std::move(view));
}

// Goes through the engine's own error, so that the list's 404 is built like those the engine calls
// give.
ApiError report_not_found(std::uint64_t report) {
  return api_error_from_engine(engine::EngineError::not_found(fmt::format("report {}", report)));
}

// A template because the routes carry different bodies, of which the check reads none. The granted
// access itself is dropped, as the callers need only to know that edit is allowed.
template <class Body>
asio::awaitable<std::expected<void, ApiError>> authorize_edit(const ApiState& state,
                                                              const DatasetRequest<OwnerQuery, Body>& call) {
  auto access = co_await authorize_dataset_access(state, call.person, call.workspace,
                                                  report_target_request(call.id, core::AccessLevel::Edit));
  if (!access) co_return std::unexpected(std::move(access.error()));
  co_return std::expected<void, ApiError>{};
}

// A missing or deleted report is an error, but a report without recipients gives an empty array.
// The rows are sorted here because the engine's order is by tag.
asio::awaitable<OperationAnswer> list(const ApiState& state, const DatasetRequest<OwnerQuery>& call) {
  if (auto allowed = co_await authorize_edit(state, call); !allowed) co_return std::unexpected(std::move(allowed.error()));
  // Read once and straight from the store: the list is the catalog as stored now.
  auto catalog = co_await engine::load_catalog(*state.engine, call.workspace);
  if (!catalog) co_return std::unexpected(api_error_from_engine(std::move(catalog.error())));
  const auto found = catalog->reports.find(call.id);
  if (found == catalog->reports.end() || found->second.deleted) co_return std::unexpected(report_not_found(call.id));
  std::vector<engine::LinkRecipientRow> rows = engine::link_recipient_rows(call.id, found->second.public_link);
  // The rows come by tag, which stays the order among equal times.
  std::stable_sort(rows.begin(), rows.end(), [](const engine::LinkRecipientRow& a, const engine::LinkRecipientRow& b) {
    // The strict comparison puts newer first and calls equal times equal, which the stable sort
    // relies on. Tags a at 10:00, b at 11:00 and c at 10:00 come out as b, a, c.
    return a.recipient.created_at > b.recipient.created_at;
  });
  core::json::Array views;
  views.reserve(rows.size());
  for (const engine::LinkRecipientRow& row : rows) views.push_back(recipient_view(row.report_id, row.tag, row.recipient));
  co_return core::json::Value(std::move(views));
}

// Expects edit to have been checked already, as it makes no check of its own. Without a tag the
// engine adds a recipient; with one it works on the recipient of that tag. The view is built from
// what the engine returns, so a new tag reaches the caller through it.
asio::awaitable<OperationAnswer> save(const ApiState& state, const DatasetRequest<OwnerQuery, LabelBody>& call,
                                      std::optional<std::string> tag) {
  engine::Engine& engine = *state.engine;
  auto saved = co_await engine::save_link_recipient(engine, call.workspace, call.id, call.person.user_id,
                                                    engine::utc_now(engine), call.body.label, std::move(tag));
  if (!saved) co_return std::unexpected(api_error_from_engine(std::move(saved.error())));
  // Reached only after a successful save, so a failed one leaves the cached catalog in place.
  state.access->forget_catalog(call.workspace);
  co_return recipient_view(call.id, saved->tag, saved->recipient);
}

// The empty tag is what makes `save` add a recipient rather than change one.
asio::awaitable<OperationAnswer> add(const ApiState& state, const DatasetRequest<OwnerQuery, LabelBody>& call) {
  if (auto allowed = co_await authorize_edit(state, call); !allowed) co_return std::unexpected(std::move(allowed.error()));
  co_return co_await save(state, call, std::nullopt);
}

// Checks in the order of cost: the form of the tag, then edit on the report, then the save. A
// malformed tag therefore gets the same 404 from every caller, whatever their access.
asio::awaitable<OperationAnswer> relabel(const ApiState& state, const DatasetRequest<OwnerQuery, LabelBody>& call,
                                         std::string tag) {
  // The tag's form needs nothing stored, so a tag no link could carry is refused before any read.
  if (!engine::is_url_safe_token(tag, engine::kTrackedLinkTagLength))
    co_return std::unexpected(ApiError{404, "notFound", fmt::format("tracked link {}", tag), {}});
  if (auto allowed = co_await authorize_edit(state, call); !allowed) co_return std::unexpected(std::move(allowed.error()));
  co_return co_await save(state, call, std::move(tag));
}

// Taking away a tag that is not there is a success with `removed` false, so a repeated DELETE gets
// true and then false. `tag` is held by value here, and the change refers to it until the update
// has been awaited.
asio::awaitable<OperationAnswer> remove(const ApiState& state, const DatasetRequest<OwnerQuery>& call,
                                        std::string tag) {
  if (auto allowed = co_await authorize_edit(state, call); !allowed) co_return std::unexpected(std::move(allowed.error()));
  bool removed = false;
  // Saved even when there is nothing to take, so that every DELETE is announced alike.
  engine::CatalogChange change = [&](core::Catalog& catalog) -> std::expected<void, engine::EngineError> {
    // Set anew at the start of each run, so that if the change is run again on a fresher catalog,
    // the answer tells of the last run and not of an earlier one.
    removed = false;
    const auto found = catalog.reports.find(call.id);
    // Without the report or without a link there is nothing to erase, and `removed` stays false.
    // The link is only looked at, never created.
    if (found != catalog.reports.end() && found->second.public_link)
      removed = found->second.public_link->recipients.erase(tag) > 0;
    return {};
  };
  if (auto updated = co_await engine::update_catalog(*state.engine, call.workspace, std::move(change)); !updated)
    co_return std::unexpected(api_error_from_engine(std::move(updated.error())));
  state.access->forget_catalog(call.workspace);
  core::json::Object answer;
  answer.push_back_unchecked("removed", removed);
  co_return core::json::Value(std::move(answer));
}

// Copies the captured text, so that the operation owns its tag independently of the request.
std::string tag_of(const RouteRequest& request) { return std::string(request.capture("tag").value_or("")); }

}  // namespace link_recipients_route

namespace handler {

boost::asio::awaitable<http::Response> get_report_link_recipients(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, NoBody, &link_recipients_route::list>(std::move(state), request);
}

boost::asio::awaitable<http::Response> post_report_link_recipients(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, LabelBody, &link_recipients_route::add>(std::move(state), request);
}

// `relabel` takes the tag as a further argument, so the request is extracted here instead of
// through `framed_route`. A failed extraction already holds the finished response, which is
// returned as it is. `call` lives in this coroutine while the operation uses it by reference.
boost::asio::awaitable<http::Response> put_report_link_recipient(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery, LabelBody>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(
      co_await link_recipients_route::relabel(state, *call, link_recipients_route::tag_of(request)));
}

// Extracted without a body type, as the path alone says what to take away.
boost::asio::awaitable<http::Response> delete_report_link_recipient(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(
      co_await link_recipients_route::remove(state, *call, link_recipients_route::tag_of(request)));
}

}  // namespace handler

}  // namespace tabrix::api
