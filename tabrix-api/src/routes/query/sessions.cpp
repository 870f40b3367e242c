/*
 * Serves query sessions whose records live in the query store, one coroutine per request. The
 * handlers at the end extract the person, the query and the path id, pass them to an operation
 * above and turn its outcome into a response. Opening only authorises the workspace and stores a
 * record under a fresh id; the other operations first run `require_query_session` and use the
 * tenant it returns in their store calls. This code holds nothing between requests, so a check and
 * the store call after it are separate awaits, and the record may change between them.
 */
#include "routes/query/sessions.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "http/params/records.hpp"
#include "query/host_temps.hpp"
#include "query/store.hpp"
#include "query/temp_store.hpp"
#include "query/workbench_access.hpp"
#include "routes/api_route.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using core::json::field;
using core::json::FieldForm;
using core::json::RecordForm;

// ---- Answers ----

struct OpenedSession {
  std::string session_id;
  std::optional<std::string> expires_at;  ///< null only for an instant no date can name
};

struct RenewedSession {
  std::optional<std::string> expires_at;
};

struct TempTableItem {
  std::string name;
  std::uint64_t rows = 0;
  std::vector<core::Column> columns;
};

struct TempTableList {
  std::vector<TempTableItem> tables;
};

constexpr FieldForm kOpenedSessionFields[] = {
    field<&OpenedSession::session_id>("sessionId"),
    field<&OpenedSession::expires_at>("expiresAt"),
};
constexpr RecordForm kOpenedSession{"struct OpenedSession", kOpenedSessionFields};
// The unnamed parameter carries only a type, so a form is picked by overload without building an
// answer. The reference stays valid because the form is a namespace-level constant; the three
// overloads below work the same way.
const RecordForm& json_form(std::type_identity<OpenedSession>) { return kOpenedSession; }

constexpr FieldForm kRenewedSessionFields[] = {field<&RenewedSession::expires_at>("expiresAt")};
constexpr RecordForm kRenewedSession{"struct RenewedSession", kRenewedSessionFields};
const RecordForm& json_form(std::type_identity<RenewedSession>) { return kRenewedSession; }

constexpr FieldForm kTempTableItemFields[] = {
    field<&TempTableItem::name>("name"),
    field<&TempTableItem::rows>("rows"),
    field<&TempTableItem::columns>("columns"),
};
constexpr RecordForm kTempTableItem{"struct TempTableItem", kTempTableItemFields};
const RecordForm& json_form(std::type_identity<TempTableItem>) { return kTempTableItem; }

constexpr FieldForm kTempTableListFields[] = {field<&TempTableList::tables>("tables")};
constexpr RecordForm kTempTableList{"struct TempTableList", kTempTableListFields};
const RecordForm& json_form(std::type_identity<TempTableList>) { return kTempTableList; }

// Yields nullopt when the second count falls outside what `UtcDateTime` can hold, so an odd expiry
// gives a null member instead of failing the request. For example, 1200 gives
// "1970-01-01T00:20:00Z".
std::optional<std::string> session_expiry_text(std::int64_t unix_seconds) {
  const auto at = core::UtcDateTime::from_unix_seconds(unix_seconds);
  if (!at) return std::nullopt;
  std::string out;
  core::write_rfc3339(out, *at);
  return out;
}

// The person, the query string, then the path's id as text, which `require_query_session` judges.
using SessionCall = DatasetRequest<OwnerQuery, NoBody, std::string>;

// Calls `authorize_query_route` directly because there is no session to check yet, and ignores
// `call.id`. The record is stored before the answer is built, so a caller only gets an id whose
// record was written.
asio::awaitable<OperationAnswer> open_session(const ApiState& state, const SessionCall& call) {
  auto tenant = co_await authorize_query_route(state, call.person, call.query.owner);
  if (!tenant) co_return std::unexpected(std::move(tenant.error()));
  // Kept with the record so that `require_query_session` can later compare it with the caller's
  // own ask; nullopt when the person carries none.
  const std::optional<std::uint64_t> zororud =
      call.person.ask ? std::optional(call.person.ask->zororud_id) : std::nullopt;
  auto id = new_session_id(state.engine->token_source());
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto meta = co_await put_query_session(*state.query_store, *id, *tenant, call.person.user_id, zororud);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  // The id could not be moved earlier: the store call above still needed it.
  co_return core::json::write_json_value(OpenedSession{std::move(*id), session_expiry_text(meta->expires_at)});
}

// The session's new expiry, `lifetime` from now.
asio::awaitable<std::expected<std::int64_t, ApiError>> renew_session(const ApiState& state, const SessionCall& call,
                                                                    std::chrono::seconds lifetime) {
  auto tenant = co_await require_query_session(state, call.person, call.query.owner, call.id);
  if (!tenant) co_return std::unexpected(std::move(tenant.error()));
  // The lifetime replaces what was left rather than adding to it: with 900 s left, a renewal of
  // 1200 s ends 1200 s from now, not 2100 s.
  co_return co_await renew_query_session(lifetime, *state.query_store, call.id, *tenant);
}

asio::awaitable<OperationAnswer> ping_session(const ApiState& state, const SessionCall& call) {
  auto expiry = co_await renew_session(state, call, kSessionLifetime);
  if (!expiry) co_return std::unexpected(std::move(expiry.error()));
  co_return core::json::write_json_value(RenewedSession{session_expiry_text(*expiry)});
}

// A ping with the shorter lifetime. The new expiry is dropped because this route answers without a
// body; only a failure is passed on.
asio::awaitable<std::expected<void, ApiError>> mark_session_closing(const ApiState& state, const SessionCall& call) {
  auto expiry = co_await renew_session(state, call, kClosingLifetime);
  if (!expiry) co_return std::unexpected(std::move(expiry.error()));
  co_return std::expected<void, ApiError>{};
}

asio::awaitable<std::expected<void, ApiError>> remove_session(const ApiState& state, const SessionCall& call) {
  auto tenant = co_await require_query_session(state, call.person, call.query.owner, call.id);
  if (!tenant) co_return std::unexpected(std::move(tenant.error()));
  // The session goes whether or not its script heard the cancel: a script left running loses
  // its tab and ends at its own deadline.
  (void)co_await cancel_session_script(*state.query_store, call.id, *tenant);
  // Runs after the cancel, and its result alone decides the answer once the session check has
  // passed.
  co_return co_await remove_query_session(*state.query_store, call.id, *tenant);
}

asio::awaitable<OperationAnswer> list_session_temps(const ApiState& state, const SessionCall& call) {
  auto tenant = co_await require_query_session(state, call.person, call.query.owner, call.id);
  if (!tenant) co_return std::unexpected(std::move(tenant.error()));
  // Takes the tenant before the id, the reverse of the other store calls here. Its error is not an
  // `ApiError` either, hence the wrapping below.
  auto temps = co_await temps_list(*state.query_store, *tenant, call.id);
  if (!temps) co_return std::unexpected(query_store_unavailable(std::move(temps.error())));
  TempTableList answer;
  answer.tables.reserve(temps->size());
  // Bound by mutable reference so the columns can be moved out of `temps`, which is not used
  // afterwards. Braced members are evaluated left to right, so the label and row count are read
  // before the columns are moved.
  for (auto& [key, meta] : *temps) {
    answer.tables.push_back({stored_temp_label(meta, key), meta.rows, std::move(meta.columns)});
  }
  co_return core::json::write_json_value(answer);
}

// Unlike removal, a cancel that fails is reported to the caller, since cancelling is all that was
// asked for.
asio::awaitable<std::expected<void, ApiError>> cancel_session(const ApiState& state, const SessionCall& call) {
  auto tenant = co_await require_query_session(state, call.person, call.query.owner, call.id);
  if (!tenant) co_return std::unexpected(std::move(tenant.error()));
  auto cancelled = co_await cancel_session_script(*state.query_store, call.id, *tenant);
  if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
  co_return std::expected<void, ApiError>{};
}

// True for empty text, so callers must fix the length themselves. Comparing character ranges keeps
// the result independent of the locale.
bool is_uuid_hex(std::string_view text) noexcept {
  return std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Expects groups of 8, 4, 4, 4 and 12 digits, which puts hyphens at 8, 13, 18 and 23. The length
// test must come first: it keeps the indexing and the `substr` calls in range, and a throw from
// `substr` would end the program in this noexcept function.
bool is_hyphenated_uuid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (const std::size_t at : {8u, 13u, 18u, 23u}) {
    if (text[at] != '-') return false;
  }
  return is_uuid_hex(text.substr(0, 8)) && is_uuid_hex(text.substr(9, 4)) && is_uuid_hex(text.substr(14, 4)) &&
         is_uuid_hex(text.substr(19, 4)) && is_uuid_hex(text.substr(24));
}

}  // namespace

ApiError no_such_query_session() { return ApiError{404, "notFound", std::string(kNoSuchQuerySession), {}}; }

// The length picks the form: 32 bare, 38 in braces (1 + 36 + 1), 45 with the nine-character
// prefix. Anything else, including 38 characters without braces, falls to the last check, which
// demands exactly 36. Version and variant bits are not looked at.
bool is_uuid_text(std::string_view id) noexcept {
  static constexpr std::string_view kUrn = "urn:uuid:";
  if (id.size() == 32) return is_uuid_hex(id);
  if (id.size() == 38 && id.front() == '{' && id.back() == '}') return is_hyphenated_uuid(id.substr(1, 36));
  if (id.size() == kUrn.size() + 36 && http::equal_ignoring_ascii_case(id.substr(0, kUrn.size()), kUrn))
    return is_hyphenated_uuid(id.substr(kUrn.size()));
  return is_hyphenated_uuid(id);
}

// Turns the generator's exception into a 500 answer, so callers handle it like any other
// `ApiError` rather than having it unwind through their coroutine.
std::expected<std::string, ApiError> new_session_id(qvr::platform::TokenSource& tokens) {
  try {
    // The id lets its holder into the session: secure bytes, with the version and variant bits set.
    return qvr::platform::secure_uuid(tokens);
  } catch (const std::exception& failure) {
    return std::unexpected(ApiError{500, "internal", std::string("no randomness for a session id: ") + failure.what(), {}});
  }
}

asio::awaitable<std::expected<std::uint64_t, ApiError>> require_query_session(const ApiState& state,
                                                                             const core::Principal& person,
                                                                             std::optional<std::uint64_t> owner,
                                                                             std::string id) {
  // Comes before the id is looked at, so a person refused the workspace gets that refusal whatever
  // id was sent.
  auto tenant = co_await authorize_query_route(state, person, owner);
  if (!tenant) co_return std::unexpected(std::move(tenant.error()));
  // Text that is no UUID stops here and is never used for a store lookup.
  if (!is_uuid_text(id)) co_return std::unexpected(no_such_query_session());
  QueryStore& store = *state.query_store;
  // `id` is a by-value parameter not read again, so it can be moved into the lookup.
  auto meta = co_await find_query_session(store, std::move(id), *tenant);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  // The first `*meta` asks whether a record was found and guards the reads after it. Expiry is
  // strict: a session expiring at second 1000 is already gone when the store's clock reads 1000.
  // The ask is compared only for a person who carries one, so the same user without an ask also
  // reaches sessions opened under one.
  const bool there = *meta && (*meta)->tenant_id == *tenant && (*meta)->user_id == person.user_id &&
                     (*meta)->expires_at > store.now_seconds() &&
                     (!person.ask || (*meta)->zororud_id == person.ask->zororud_id);
  if (!there) co_return std::unexpected(no_such_query_session());
  co_return *tenant;
}

namespace handler {

// `state` and `call` live in this coroutine's frame, so the operation may borrow both by reference
// while it is awaited. A failed extraction already holds a finished response and is returned as it
// is; the handlers below follow the same pattern.
boost::asio::awaitable<http::Response> post_query_sessions(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery, NoBody, std::string>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await open_session(state, *call));
}

boost::asio::awaitable<http::Response> post_query_session_ping(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery, NoBody, std::string>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await ping_session(state, *call));
}

boost::asio::awaitable<http::Response> post_query_session_closing(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery, NoBody, std::string>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await mark_session_closing(state, *call));
}

boost::asio::awaitable<http::Response> delete_query_session(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery, NoBody, std::string>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await remove_session(state, *call));
}

boost::asio::awaitable<http::Response> get_query_session_temps(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery, NoBody, std::string>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await list_session_temps(state, *call));
}

boost::asio::awaitable<http::Response> post_query_session_cancel(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery, NoBody, std::string>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await cancel_session(state, *call));
}

}  // namespace handler

}  // namespace tabrix::api
