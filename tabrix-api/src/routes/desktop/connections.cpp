/*
 * Serves the desktop connections of a workspace and the approvals document kept for each one.
 * Reads need membership; writes need the owner or an admin, and bodies to be stored are also
 * searched for secret-like member names before they are read into a typed record. Versions travel
 * in a circle: a read gives out a tag, the client sends it back in "if-match", and the engine
 * receives it as the version the write expects. Both kinds of write share the same admission step
 * and the same response builder.
 */
#include "routes/desktop/connections.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "engine_errors.hpp"
#include "tabrix-api/error.hpp"
#include "http/error_response.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "routes/if_match.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/desktop/connection_approvals.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-engine/catalog/desktop_connections.hpp"
#include "tabrix-engine/catalog/naming.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Prefers the store's entity tag and falls back to its version text: without a tag, version "7"
// gives "7", and with neither the result is empty. List entries and the response header both take
// their tag from here.
std::string document_tag(const store::ObjectVersion& version) {
  if (version.e_tag) return *version.e_tag;
  return version.version.value_or("");
}

http::Response approvals_response(ApprovalsAnswer answer) {
  // The members are moved out one by one below, which needs an object; a stored document of any
  // other form is reported as a server error, as the client did not cause it.
  core::json::Object* document = answer.document.if_object();
  if (document == nullptr) {
    return api_error_response(ApiError{.status = 500,
                                       .code = "internal",
                                       .message = fmt::format("store: the document of connection {} is no JSON object",
                                                              answer.connection_id),
                                       .details = std::nullopt});
  }
  core::json::Object body;
  // One place more than the document has, for the id that is put in front.
  body.reserve(document->size() + 1);
  body.push_back_unchecked("connectionId", core::json::Value(answer.connection_id));
  for (core::json::Member& member : *document) {
    // The id given by the caller of this function stands, so the document's own one is skipped
    // instead of appearing a second time.
    if (member.name.view() == "connectionId") continue;
    body.push_back_unchecked(std::move(member.name), std::move(member.value));
  }
  http::Response response = operation_response(core::json::Value(std::move(body)));
  // The header form has quotes around the tag: `abc` is sent as `"abc"`.
  std::string tag = fmt::format("\"{}\"", document_tag(answer.version));
  // A tag with characters a header may not carry is left out, and the document is still answered,
  // only without an etag.
  if (http::is_header_value(tag)) response.fields.set("etag", std::move(tag));
  return response;
}

// Named rather than anonymous: the sources of the library compile in batches.
namespace desktop_connection_routes {

constexpr std::string_view kWritersOnly = "only the owner or an admin changes desktop connections";
// The connector's own refusal, so that a record it would refuse to open is never stored.
constexpr std::string_view kPasswordInString =
    "Leave the password out of the connection string; enter it in the sign-in step.";

// The path's id is a connection id, kept as text: the engine's id rule judges it.
using ConnectionRead = DatasetRequest<OwnerQuery, NoBody, std::string>;
// A PUT's: the "if-match" header, then the body as any JSON value.
using ConnectionWrite = DatasetRequest<OwnerQuery, core::json::Value, std::string>;

// `expected_version` reads the first kept header, so "if-match" has to stay at the front if more
// names are added.
constexpr std::string_view kIfMatch[] = {"if-match"};
constexpr DatasetRequestParts kWriteParts{.reads_rows = false, .headers = kIfMatch};

// Membership reads; `write` also asks for the owner or an admin.
asio::awaitable<std::expected<void, ApiError>> authorize_call(const ApiState& state, const core::Principal& person,
                                                              std::uint64_t workspace, bool write) {
  auto access = co_await authorize_dataset_access(state, person, workspace, workspace_target_request());
  if (!access) co_return std::unexpected(std::move(access.error()));
  // Reaching this point already proves membership, which is all a read asks for.
  if (!write) co_return std::expected<void, ApiError>{};
  co_return require_role(*access, is_admin_or_owner, kWritersOnly);
}

// A body that is to be stored: the writers' gate, then no member named like a secret.
asio::awaitable<std::expected<void, ApiError>> admit_stored_body(const ApiState& state, const ConnectionWrite& call) {
  // The role comes first, so a caller who may not write gets that refusal whatever the body holds.
  if (auto allowed = co_await authorize_call(state, call.person, call.workspace, true); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // Looks at the JSON as it was sent, before it is read into a record, so that members the record
  // type has no field for can be seen too.
  if (auto clean = engine::reject_secret_keys(call.body); !clean)
    co_return std::unexpected(api_error_from_engine(std::move(clean.error())));
  co_return std::expected<void, ApiError>{};
}

// ASCII letters lowered only, as the connector compares.
bool holds_password(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Finds either key anywhere in the text, whatever its letter case: "DSN=a;PWD=b" becomes
  // "dsn=a;pwd=b" and matches "pwd=".
  return lowered.find("pwd=") != std::string::npos || lowered.find("password=") != std::string::npos;
}

// The version the write expects, from the "if-match" header extraction kept.
std::optional<store::ObjectVersion> expected_version(const ConnectionWrite& call) {
  // `front()` needs at least one kept header, so the call must have been extracted with
  // `kWriteParts`.
  std::optional<std::string> tag = if_match_value(call.headers.front());
  // Without a tag the engine is told of no expected version, which is different from expecting an
  // empty one.
  if (!tag) return std::nullopt;
  return store::ObjectVersion{std::move(*tag), std::nullopt};
}

asio::awaitable<ResponseAnswer> list_connections(const ApiState& state, const ConnectionRead& call) {
  if (auto allowed = co_await authorize_call(state, call.person, call.workspace, false); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto listed = co_await engine::list_desktop_connections(state.engine->store(), call.workspace);
  if (!listed) co_return std::unexpected(api_error_from_engine(std::move(listed.error())));
  core::json::Array entries;
  entries.reserve(listed->size());
  for (const engine::StoredConnection& stored : *listed) {
    core::json::Value entry = core::json::write_json_value(stored.connection);
    // Dereferenced without a test because a connection is written as a JSON object. The tag has no
    // quotes here, unlike in the response header: "abc" in the entry matches `"abc"` there.
    entry.if_object()->push_back_unchecked("etag", core::json::Value(document_tag(stored.version)));
    entries.push_back(std::move(entry));
  }
  co_return operation_response(core::json::Value(std::move(entries)));
}

asio::awaitable<ResponseAnswer> put_connection(const ApiState& state, const ConnectionWrite& call) {
  if (auto admitted = co_await admit_stored_body(state, call); !admitted)
    co_return std::unexpected(std::move(admitted.error()));
  auto record = core::json::read_json_value<core::Connection>(call.body);
  if (!record) co_return std::unexpected(invalid_error("connection: " + record.error().to_string()));
  // A reference into `record`, so it may only be read before the record is moved into the save
  // below.
  const std::optional<std::string>& string = record->settings.odbc.connection_string;
  // Needs the typed record, because only there is the ODBC connection string a field of its own; a
  // connection without such a string passes.
  if (string && holds_password(*string))
    co_return std::unexpected(api_error_from_engine(engine::EngineError::invalid(std::string(kPasswordInString))));
  auto saved = co_await engine::save_desktop_connection(*state.engine, call.workspace, call.id, std::move(*record),
                                                        expected_version(call));
  if (!saved) co_return std::unexpected(api_error_from_engine(std::move(saved.error())));
  // Built from the record the engine returned, so the client sees what was stored, together with
  // the tag to send with its next write.
  co_return approvals_response(
      {saved->connection.connection_id, core::json::write_json_value(saved->connection), std::move(saved->version)});
}

// Takes the read form of the call, which keeps no "if-match" header: a delete names no expected
// version.
asio::awaitable<std::expected<void, ApiError>> delete_connection(const ApiState& state, const ConnectionRead& call) {
  if (auto allowed = co_await authorize_call(state, call.person, call.workspace, true); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto deleted = co_await engine::delete_desktop_connection(*state.engine, call.workspace, call.id);
  if (!deleted) co_return std::unexpected(api_error_from_engine(std::move(deleted.error())));
  co_return std::expected<void, ApiError>{};
}

asio::awaitable<ResponseAnswer> get_approvals(const ApiState& state, const ConnectionRead& call) {
  if (auto allowed = co_await authorize_call(state, call.person, call.workspace, false); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto loaded = co_await engine::load_connection_approvals(state.engine->store(), call.workspace, call.id);
  if (!loaded) co_return std::unexpected(api_error_from_engine(std::move(loaded.error())));
  // Two levels: the test above catches a failed load, this one a load that found no document. The
  // latter is a normal answer of just the id, with no etag, as there is no version to name.
  if (!*loaded) {
    core::json::Object alone;
    alone.push_back_unchecked("connectionId", core::json::Value(call.id));
    co_return operation_response(core::json::Value(std::move(alone)));
  }
  co_return approvals_response(
      {call.id, core::json::Value(std::move((*loaded)->approvals.body)), std::move((*loaded)->version)});
}

asio::awaitable<ResponseAnswer> put_approvals(const ApiState& state, const ConnectionWrite& call) {
  if (auto admitted = co_await admit_stored_body(state, call); !admitted)
    co_return std::unexpected(std::move(admitted.error()));
  auto approvals = core::json::read_json_value<core::ApprovalsDoc>(call.body);
  if (!approvals) co_return std::unexpected(invalid_error("approvals: " + approvals.error().to_string()));
  // Must come between the read and the save: the id in the path replaces whatever id the body
  // carried, so approvals cannot be stored under one connection and name another.
  approvals->connection_id = call.id;
  auto saved = co_await engine::save_connection_approvals(*state.engine, call.workspace, call.id,
                                                          std::move(*approvals), expected_version(call));
  if (!saved) co_return std::unexpected(api_error_from_engine(std::move(saved.error())));
  co_return approvals_response(
      {call.id, core::json::Value(std::move(saved->approvals.body)), std::move(saved->version)});
}

}  // namespace desktop_connection_routes

namespace handler {

boost::asio::awaitable<http::Response> get_desktop_connections(ApiState state, RouteRequest& request) {
  // The list uses the same call type as the reads of a single connection, though
  // `list_connections` never looks at the id.
  auto call = co_await extract_dataset_request<OwnerQuery, NoBody, std::string>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await desktop_connection_routes::list_connections(state, *call));
}

boost::asio::awaitable<http::Response> put_desktop_connection(ApiState state, RouteRequest& request) {
  // `kWriteParts` makes the extraction keep the "if-match" header; without it the write would have
  // no header to take its expected version from.
  auto call = co_await extract_dataset_request<OwnerQuery, core::json::Value, std::string>(
      request, desktop_connection_routes::kWriteParts);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await desktop_connection_routes::put_connection(state, *call));
}

boost::asio::awaitable<http::Response> delete_desktop_connection(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery, NoBody, std::string>(request);
  if (!call) co_return std::move(call.error());
  // A successful delete carries no value, so `operation_response` gets either an empty result or
  // the error.
  co_return operation_response(co_await desktop_connection_routes::delete_connection(state, *call));
}

boost::asio::awaitable<http::Response> get_desktop_connection_approvals(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery, NoBody, std::string>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await desktop_connection_routes::get_approvals(state, *call));
}

boost::asio::awaitable<http::Response> put_desktop_connection_approvals(ApiState state, RouteRequest& request) {
  // The body is taken as plain JSON, not as `ApprovalsDoc`, so that the search for secret names in
  // `put_approvals` runs before the typed read.
  auto call = co_await extract_dataset_request<OwnerQuery, core::json::Value, std::string>(
      request, desktop_connection_routes::kWriteParts);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await desktop_connection_routes::put_approvals(state, *call));
}

}  // namespace handler

}  // namespace tabrix::api
