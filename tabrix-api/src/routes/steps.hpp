#pragma once
// The steps a route's handler takes (of the dataset, report, workspace, sharing and Workbench
// routes alike), each a call the handler makes in this order; the first refusal is the answer and
// nothing after it is read or asked:
// 1. the route check (credential policy), in the router before the handler runs;
// 2. extraction (`extract_dataset_request`): the person (`acting_person`: 401 "missing"; a
//    credential with no person to act as 500 "this route has no person to act as"), the path's
//    `id` then its further numbers (`path_id`, plain-text 400; `path_text`, as sent, for an id
//    that the route's own rule judges), the route's query record (`read_query_params`: unknown
//    keys ignored, a repeated key or a bad value plain-text 400; none for `NoQuery`), for a route
//    that reads rows
//    `ReadTargetQuery` then `ReplayArgsQuery`, the headers the route reads, and the JSON body last
//    (`RouteRequest::json_body`: 415, 400, 422, 413 at the route's limit);
// 3. the workspace (`request_workspace`), which extraction fills in; it is not tested here: the
//    access step decides whether the caller may act there;
// 4. the dataset id (`check_dataset_id`): 0 names no dataset and is refused before any read;
// 5. access: `authorize_dataset_access` (access/authorize.hpp) with `dataset_target_request` or
//    `workspace_target_request`; a role gate on its `Access` through `require_role` (these and
//    `request_workspace` in access/access_requests.hpp);
// 6. the read version (`resolve_read_version`) and 7. the replay arguments
//    (`resolve_read_replay_args`), for the routes that read rows;
// 8. the permit (`take_request_permit`), held until its answer is built: it is taken where the
//    route's row names it (`RouteLimits`, which the handler's state copy carries), so a handler
//    whose row names none takes nothing here; the commit token (`take_commit_token`) and the byte
//    pool (`route_byte_pool`) likewise;
// 9. the row restriction, `lookup_item_access` (access/authorize.hpp);
// 10. the read scope (`read_scope_for`): a read given replay arguments runs in a scope carrying them;
// 11. the answer: `operation_response` (api_route.hpp) for JSON, `attachment_response` for a file to
//     save, `unstored_stream_response` for what the work writes while it runs, `json_text_response`
//     for JSON the route writes itself; `operation_response` also of an operation that makes its
//     own answer or answers nothing (204).
//
// Steps 6 and 7 answer the current rows and no arguments when the request names neither. A public
// link or an embedded report reads a live dataset's shared result and a replay dataset with its
// defaults: it may name a stored dataset's version, nothing else. Plain functions over their
// arguments; any number of requests at once.

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/access_requests.hpp"
#include "access/authorize.hpp"
#include "tabrix-api/error.hpp"
#include "http/error_response.hpp"
#include "tabrix-api/http/message.hpp"
#include "tabrix-api/http/params/form.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/routes/datasets/route_services.hpp"
#include "routes/route_check.hpp"
#include "tabrix-api/routes/route_request.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-engine/live/read_scope.hpp"

namespace tabrix::api {

struct ApiState;
class Limits;

/// 404 "notFound" "dataset {id}".
[[nodiscard]] ApiError dataset_not_found_error(std::uint64_t dataset);

/// The dataset-id step: 0 names no dataset and is `dataset_not_found_error(0)`.
[[nodiscard]] std::expected<void, ApiError> check_dataset_id(std::uint64_t dataset);

/// The capture `name` of a path read as an unsigned 64-bit number; otherwise the refusal 400
/// "text/plain" "Failed to deserialize the path: `name`: " and the number reader's message.
[[nodiscard]] std::expected<std::uint64_t, http::Response> path_id(const RouteRequest& request,
                                                                   std::string_view name = "id");

/// The capture `name` of a path as sent, for an id that the route's own rule judges (a connection's,
/// a session's); the empty text when the path has none. Never a refusal.
[[nodiscard]] std::string path_text(const RouteRequest& request, std::string_view name = "id");

/// The body type of a route that takes no JSON body (or streams its own).
struct NoBody {
  friend bool operator==(const NoBody&, const NoBody&) = default;
};

/// The query type of a route that reads no query string: nothing in it is looked at, so nothing in
/// it is refused.
struct NoQuery {
  friend bool operator==(const NoQuery&, const NoQuery&) = default;
};

/// A number of the route's path besides its `id` (a version, a grantee, a copy).
struct PathNumber {
  std::string_view name;
  /// The capture takes a 32-bit number (up to 4294967295, faults found as the number reader finds
  /// them) rather than a 64-bit one.
  bool narrow = false;
};

/// What extraction reads besides the route's record and body.
struct DatasetRequestParts {
  /// The route reads rows: `ReadTargetQuery` and `ReplayArgsQuery` follow the route's record.
  bool reads_rows = false;
  /// The headers the route reads, by name (their first values are kept, in this order).
  std::span<const std::string_view> headers{};
  /// The path's further numbers, read after `id` (before the query) in this order, each refused as
  /// `path_id` refuses; one the route's path lacks is 0.
  std::span<const PathNumber> path_ids{};
};

/// One request taken apart. `Id` is what the path's `id` is read as: a number, or `std::string`
/// for one that `path_text` keeps as sent.
template <class Query, class Body = NoBody, class Id = std::uint64_t>
struct DatasetRequest {
  core::Principal person;
  /// The path's `id` (a dataset, report or saved query, as the route's path names it); 0 (or the
  /// empty text) for a route without one.
  Id id{};
  Query query;
  ReadTargetQuery read_target;
  ReplayArgsQuery replay_args;
  /// The first value of each header asked for, in the order asked; none when absent.
  std::vector<std::optional<std::string>> headers;
  Body body;
  /// `request_workspace(person, query.owner)` (no `owner` for a record without one).
  std::uint64_t workspace = 0;
  /// The path's further numbers, in the order `DatasetRequestParts::path_ids` names them.
  std::vector<std::uint64_t> path_ids;
};

/// The record's `owner` when it has one.
template <class Query>
[[nodiscard]] std::optional<std::uint64_t> owner_of(const Query& query) {
  if constexpr (requires { query.owner; })
    return query.owner;
  else
    return std::nullopt;
}

namespace steps_detail {
[[nodiscard]] std::vector<std::optional<std::string>> header_values(const http::Fields& fields,
                                                                    std::span<const std::string_view> names);
[[nodiscard]] std::expected<std::vector<std::uint64_t>, http::Response> path_numbers(
    const RouteRequest& request, std::span<const PathNumber> numbers);
}  // namespace steps_detail

/// The JSON body step alone (`RouteRequest::json_body`: 415, 400, 422, 413 at the route's limit),
/// for a route that refuses something after extraction and before it reads its body.
template <class Body>
boost::asio::awaitable<std::expected<Body, http::Response>> request_body(RouteRequest& request) {
  auto body = co_await request.json_body<Body>();
  if (!body) co_return std::unexpected(body_rejection_response(std::move(body.error())));
  co_return std::move(*body);
}

/// The body as bytes, read whole under the route's limit: 413 past it, 400 when it breaks off.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, http::Response>> request_bytes(RouteRequest& request);

/// A JSON body the request may leave out: none (no bytes) is `Body{}`. Whether there is one is
/// known only once it is read, so the bytes come first (`request_bytes`: the limit's 413 before the
/// content type's 415), then the content type and the record as `request_body` reads them.
template <class Body>
boost::asio::awaitable<std::expected<Body, http::Response>> optional_request_body(RouteRequest& request) {
  auto bytes = co_await request_bytes(request);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  if (bytes->empty()) co_return Body{};
  if (auto refused = http::check_json_content_type(request.head.fields))
    co_return std::unexpected(body_rejection_response(std::move(*refused)));
  auto body = decode_json<Body>(*bytes);
  if (!body) co_return std::unexpected(body_rejection_response(std::move(body.error())));
  co_return std::move(*body);
}

/// Extraction (step 2) and the workspace (step 3), as the header says; the path id is read when
/// the route's path has an `{id}` (as text, never refused, when `Id` is `std::string`).
template <class Query, class Body = NoBody, class Id = std::uint64_t>
boost::asio::awaitable<std::expected<DatasetRequest<Query, Body, Id>, http::Response>> extract_dataset_request(
    RouteRequest& request, DatasetRequestParts parts = {}) {
  using Answer = std::expected<DatasetRequest<Query, Body, Id>, http::Response>;
  DatasetRequest<Query, Body, Id> out;
  auto person = acting_person(request);
  if (!person) co_return Answer(std::unexpect, api_error_response(std::move(person.error())));
  out.person = std::move(*person);
  if constexpr (std::same_as<Id, std::string>) {
    out.id = path_text(request);
  } else if (request.capture("id")) {
    auto id = path_id(request);
    if (!id) co_return Answer(std::unexpect, std::move(id.error()));
    out.id = *id;
  }
  auto numbers = steps_detail::path_numbers(request, parts.path_ids);
  if (!numbers) co_return Answer(std::unexpect, std::move(numbers.error()));
  out.path_ids = std::move(*numbers);
  if constexpr (!std::same_as<Query, NoQuery>) {
    auto query = read_query_params<Query>(request.head.target);
    if (!query) co_return Answer(std::unexpect, query_rejection_response(query.error()));
    out.query = std::move(*query);
  }
  if (parts.reads_rows) {
    auto target = read_query_params<ReadTargetQuery>(request.head.target);
    if (!target) co_return Answer(std::unexpect, query_rejection_response(target.error()));
    out.read_target = std::move(*target);
    auto replay = read_query_params<ReplayArgsQuery>(request.head.target);
    if (!replay) co_return Answer(std::unexpect, query_rejection_response(replay.error()));
    out.replay_args = std::move(*replay);
  }
  out.headers = steps_detail::header_values(request.head.fields, parts.headers);
  if constexpr (!std::same_as<Body, NoBody>) {
    auto body = co_await request_body<Body>(request);
    if (!body) co_return Answer(std::unexpect, std::move(body.error()));
    out.body = std::move(*body);
  }
  out.workspace = request_workspace(out.person, owner_of(out.query));
  co_return Answer(std::move(out));
}

/// The handler of a route whose whole work after extraction is `operation` (a function of the state
/// and the extracted call answering an `OperationAnswer`): extraction's refusal, else the
/// operation's answer through `operation_response`.
/// (`State` is the API state, a parameter only so that this header needs no complete type of it.)
template <class Query, class Body, auto operation, class State = ApiState>
boost::asio::awaitable<http::Response> framed_route(State state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<Query, Body>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await operation(state, *call));
}

/// `framed_route` for a route whose extraction reads `parts` (a constant the route's file keeps).
template <class Query, class Body, auto operation, const DatasetRequestParts& parts, class State = ApiState>
boost::asio::awaitable<http::Response> framed_parts_route(State state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<Query, Body>(request, parts);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await operation(state, *call));
}

/// The permit step: where the route's row takes a request permit (`state.route_limits`), one of
/// the workspace's (`Limits::take_tenant_request_permit`: 429 "limit" "too many concurrent
/// requests for this tenant"); otherwise a permit that holds nothing.
[[nodiscard]] boost::asio::awaitable<std::expected<RequestPermit, ApiError>> take_request_permit(
    const ApiState& state, std::uint64_t workspace);

/// The commit-token step: where the route's row takes a commit token, one of the workspace's
/// (`Limits::take_commit_token`: 429 "limit" "commit rate exceeded for this tenant"); otherwise
/// nothing is spent.
[[nodiscard]] std::expected<void, ApiError> take_commit_token(const ApiState& state, std::uint64_t workspace);

/// The byte-pool step: the limits whose byte pool a body is metered against as it is read
/// (`MeteredImportBody`, routes/datasets/handlers.hpp) where the route's row takes byte permits;
/// none, the body read unmetered, otherwise.
[[nodiscard]] const Limits* route_byte_pool(const ApiState& state) noexcept;

/// What a read is to see (step 6): the manifest version it is pinned to; none is the current rows.
using ReadVersion = std::optional<std::uint64_t>;

/// The read-version step for a read of `dataset` in `workspace`, after the access step. With none
/// of `manifest_version`, `target.version` and `target.run` (trimmed; blank is absent) the current
/// rows. Otherwise, in this order:
/// - a caller that is not a signed-in person (a public link, an embedded report) on a dataset that
///   reads through: 403 "forbidden" "a public link reads a live dataset's shared result; it cannot
///   name one";
/// - `run`: decimal digits only, kept as text (leading zeros too), else 400 "invalid" "run is a
///   connector run id (decimal digits)"; the version its live result is kept at
///   (`engine::run_live_result_version`: the cached pins, then fresh ones); a run they lack or
///   whose version is gone 410 "liveResultExpired" "live result of run {run} has expired or does
///   not exist";
/// - else `target.version`, else `manifest_version`.
/// The schema's and the pins' read errors through `api_error_from_engine`.
[[nodiscard]] boost::asio::awaitable<std::expected<ReadVersion, ApiError>> resolve_read_version(
    const ApiState& state, const core::Principal& person, std::uint64_t workspace, std::uint64_t dataset,
    std::optional<std::uint64_t> manifest_version, const ReadTargetQuery& target);

/// The replay arguments of one read, by parameter name.
using ReplayArgs = std::shared_ptr<const std::map<std::string, std::string>>;

/// The replay-argument step (step 7): no `args` (trimmed; blank is absent), no arguments (the
/// replay runs with its defaults). Otherwise, the first refusal answering:
/// - a caller that is not a signed-in person: 403 "forbidden" "a public link reads a replay
///   dataset with its defaults; it cannot set its arguments";
/// - a dataset without a replay (the cached schema): 400 "notReplay" "dataset {dataset} is not a
///   replay dataset, so it takes no args";
/// - `decode_replay_args` (trailing "=" accepted): 400 "invalidArgs";
/// - the zone, `time_zone` trimmed, UTC when blank: an unknown one 400 "invalidArgs" "unknown time
///   zone '{zone}'";
/// - `core::resolve_replay_inputs` against today's date in that zone by the engine's clock: its
///   refusal as 400 "invalidArgs".
/// The resolved texts by input name.
[[nodiscard]] boost::asio::awaitable<std::expected<ReplayArgs, ApiError>> resolve_read_replay_args(
    const ApiState& state, const core::Principal& person, std::uint64_t workspace, std::uint64_t dataset,
    const ReplayArgsQuery& query);

/// What steps 4 to 7 give a route that reads rows.
struct DatasetRead {
  Access access;
  ReadVersion version;
  ReplayArgs args;
};

/// Steps 4 to 7 of a route that reads rows of `dataset` at view level (no every-row flag), in
/// order: `check_dataset_id`, `authorize_dataset_access`, `resolve_read_version` (with the route's
/// `manifest_version`) and `resolve_read_replay_args`; the first refusal is the result.
[[nodiscard]] boost::asio::awaitable<std::expected<DatasetRead, ApiError>> resolve_dataset_read(
    const ApiState& state, const core::Principal& person, std::uint64_t workspace, std::uint64_t dataset,
    std::optional<std::uint64_t> manifest_version, const ReadTargetQuery& target, const ReplayArgsQuery& replay);

/// `resolve_dataset_read` for a request that extraction took apart.
template <class Query, class Body>
[[nodiscard]] boost::asio::awaitable<std::expected<DatasetRead, ApiError>> resolve_dataset_read(
    const ApiState& state, const DatasetRequest<Query, Body>& call) {
  co_return co_await resolve_dataset_read(state, call.person, call.workspace, call.id,
                                          call.query.manifest_version, call.read_target, call.replay_args);
}

/// The share a read by `principal` resolves live results through: the report a public link or an
/// embedded report is bound to; none for a person.
[[nodiscard]] std::optional<std::uint64_t> read_share_of(const core::Principal& principal) noexcept;

/// The read scope (step 10): `scope` carrying `args` for reads of `dataset`; `scope` itself
/// without arguments.
[[nodiscard]] engine::ReadScope read_scope_for(const engine::ReadScope& scope, std::uint64_t dataset,
                                               const ReplayArgs& args);

/// The "cache-control" of an answer that no cache may keep.
inline constexpr std::string_view kNoStore = "no-store";

/// The answer of a file to save (step 11): 200 `media_type` with `body`, then "content-disposition"
/// an attachment named `file_name` (`http::attachment_disposition`) and "cache-control" `cache`.
[[nodiscard]] http::Response attachment_response(std::string_view media_type, std::string body,
                                                 std::string_view file_name, std::string_view cache = kNoStore);
/// The same with the body streamed from `chunks` as the work writes it.
[[nodiscard]] http::Response attachment_response(std::string_view media_type, http::ChunkReceiver chunks,
                                                 std::string_view file_name, std::string_view cache = kNoStore);

/// 200 `media_type` streamed from `chunks` with "cache-control: no-store": an answer that the work
/// writes while it runs.
[[nodiscard]] http::Response unstored_stream_response(std::string_view media_type, http::ChunkReceiver chunks);

/// 200 "application/json" with `json`, a JSON text the route wrote itself; "x-next-cursor" `next`
/// in decimal when more items follow it.
[[nodiscard]] http::Response json_text_response(std::string json, std::optional<std::uint64_t> next = std::nullopt);

/// What an operation that makes its own answer (by the helpers above) returns, or its refusal.
using ResponseAnswer = std::expected<http::Response, ApiError>;
/// What an operation that answers nothing returns, or its refusal.
using EmptyAnswer = std::expected<void, ApiError>;

namespace steps_detail {
[[nodiscard]] http::Response made_response(ResponseAnswer answer);
[[nodiscard]] http::Response no_content_response(EmptyAnswer answer);
}  // namespace steps_detail

/// The answer of an operation that made it (`ResponseAnswer`) as it stands, of one that answers
/// nothing (`EmptyAnswer`) 204 with no body; the refusal through `api_error_response`. Only for
/// those exact types, so that a bare `std::unexpected` still means `OperationAnswer`.
template <class Answer>
  requires std::same_as<Answer, ResponseAnswer> || std::same_as<Answer, EmptyAnswer>
[[nodiscard]] http::Response operation_response(Answer answer) {
  if constexpr (std::same_as<Answer, ResponseAnswer>)
    return steps_detail::made_response(std::move(answer));
  else
    return steps_detail::no_content_response(std::move(answer));
}

}  // namespace tabrix::api
