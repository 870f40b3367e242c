/*
 * Builds requests for the local HTTP API, sends them, and turns the replies into JSON values or
 * typed errors. Each request starts in local_api_request, which adds the headers they share, and
 * goes out through call_api, which reports trouble as an ApiFailure. await_api_reply wraps
 * call_api and converts that failure with import_error, for callers that only need a
 * ConnectorError. create_dataset stays on call_api instead, so that its caller keeps the status
 * and refusal that dataset_name_taken looks at. The coroutines hold the client by reference, so it
 * has to outlive each awaitable made from it.
 */
#include "qvr-connect/api/api_client.hpp"

#include "qvr-connect/api/api_paths.hpp"

#include <utility>

#include "tabrix-core/api/dataset_answers.hpp"
#include "tabrix-core/dataset/names.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"

namespace qvr::connect {

namespace {

namespace json = tabrix::core::json;
using qvr::platform::HttpCallLimits;
using qvr::platform::HttpRequest;

constexpr std::string_view kNoAnswer = "The app's local store did not answer.";
constexpr std::string_view kRefused = "The local store refused the import.";

// The word the field type's own JSON form writes.
[[nodiscard]] std::string_view field_type_word(tabrix::core::FieldType type) {
  // The enumerator's numeric value is the index into the word table, so the enum and the table
  // must keep the same order and length.
  return tabrix::core::json_form(std::type_identity<tabrix::core::FieldType>()).words[static_cast<std::size_t>(type)];
}

// The body must already be JSON text; it is sent as given under the JSON content type.
[[nodiscard]] HttpRequest json_request(const ApiClient& client, std::string_view method, std::string_view path,
                                       std::string body) {
  HttpRequest request = local_api_request(client, method, path);
  request.header("content-type", "application/json");
  request.text_body(std::move(body));
  return request;
}

}  // namespace

HttpRequest local_api_request(const ApiClient& client, std::string_view method, std::string_view path) {
  HttpRequest request(std::string(method), client.base + std::string(path));
  request.header("authorization", "Bearer " + client.token);
  // A program serving no web page has no origin of its own; an empty one would be refused as a
  // browser origin it does not admit.
  if (!client.origin.empty()) request.header("origin", client.origin);
  request.header("x-requested-with", "qzd");
  return request;
}

// Empty both when the refusal has no detail and when its detail has no code.
std::optional<std::string> refusal_detail_code(const ApiRefusal& refusal) {
  return refusal.detail ? refusal.detail->code : std::nullopt;
}

// A body that does not read as a refusal gives an empty one, so the caller can still report the
// status alone.
ApiRefusal read_api_refusal(const json::Value& body) {
  auto read = json::read_json_value<ApiRefusal>(body);
  return read ? std::move(*read) : ApiRefusal{};
}

// An empty status compares unequal to 400, so a call that got no reply at all is not counted as
// refused.
bool refused_as_invalid(const ApiFailure& failure) noexcept {
  return failure.status == 400U && failure.refusal.error == "invalid";
}

// Ends in one of three ways: no reply gives a failure without a status but with the transport's
// message; a 2xx reply gives its body; any other status gives a failure with that status and
// whatever refusal the body holds.
boost::asio::awaitable<std::expected<json::Value, ApiFailure>> call_api(const ApiClient& client, HttpRequest request,
                                                                       HttpCallLimits limits) {
  auto sent = client.http->send(std::move(request), limits);
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::unexpected(ApiFailure{std::nullopt, {}, std::move(reply.error().message)});
  auto parsed = json::parse_value(reply->body);
  // Text that does not parse becomes a default Value and is not an error by itself. A 204 with no
  // body therefore still succeeds, and callers that need a typed answer must check their own read
  // of the value.
  json::Value body = parsed ? std::move(*parsed) : json::Value();
  if (reply->status >= 200 && reply->status <= 299) co_return body;
  co_return std::unexpected(ApiFailure{reply->status, read_api_refusal(body), {}});
}

boost::asio::awaitable<std::expected<json::Value, ApiFailure>> call_api(const ApiClient& client, HttpRequest request) {
  const HttpCallLimits limits = client.limits;
  co_return co_await call_api(client, std::move(request), limits);
}

// A missing status is what tells a transport failure from a refusal, so it is tested before the
// status is read.
ConnectorError import_error(const ApiFailure& failure) {
  if (!failure.status) {
    ConnectorError error = connect_error(ConnectorErrorKind::unknown, std::string(kNoAnswer));
    error.detail = failure.transport;
    return error;
  }
  const unsigned status = *failure.status;
  // 413 and 403 have kinds of their own; every other status, 401 and 500 included, is reported as
  // invalidInput. The store's own message is preferred over the fixed sentence.
  const ConnectorErrorKind kind = status == 413   ? ConnectorErrorKind::limitExceeded
                                  : status == 403 ? ConnectorErrorKind::permissionDenied
                                                  : ConnectorErrorKind::invalidInput;
  return connect_error(kind, failure.refusal.message.value_or(std::string(kRefused)));
}

// For a caller that already holds a status and a body. The status is always set here, so the
// result comes from the refusal branch of import_error.
ConnectorError api_reply_error(unsigned status, const json::Value& body) {
  return import_error(ApiFailure{status, read_api_refusal(body), {}});
}

boost::asio::awaitable<std::expected<json::Value, ConnectorError>> await_api_reply(const ApiClient& client,
                                                                                  HttpRequest request) {
  const HttpCallLimits limits = client.limits;
  co_return co_await await_api_reply(client, std::move(request), limits);
}

boost::asio::awaitable<std::expected<json::Value, ConnectorError>> await_api_reply(const ApiClient& client,
                                                                                  HttpRequest request,
                                                                                  HttpCallLimits limits) {
  auto reply = co_await call_api(client, std::move(request), limits);
  if (!reply) co_return std::unexpected(import_error(reply.error()));
  co_return std::move(*reply);
}

// Hands back the store's reply unread; the binding is taken by value, so the coroutine owns it
// until it is written out.
boost::asio::awaitable<std::expected<json::Value, ConnectorError>> put_dataset_binding(const ApiClient& client,
                                                                                      std::uint64_t dataset_id,
                                                                                      std::uint64_t owner,
                                                                                      json::Value binding) {
  HttpRequest request = json_request(client, "PUT", api_paths::dataset_binding(dataset_id, owner),
                                     json::to_compact(binding));
  co_return co_await await_api_reply(client, std::move(request));
}

// An empty optional is a success that says no reload time is known; an error means the request
// itself failed.
boost::asio::awaitable<std::expected<std::optional<tabrix::core::UtcDateTime>, ConnectorError>> get_reload_since(
    const ApiClient& client, std::uint64_t dataset_id, std::uint64_t owner) {
  HttpRequest request = local_api_request(client, "GET", api_paths::dataset_refresh(dataset_id, owner));
  auto reply = co_await await_api_reply(client, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The reply is the dataset's refresh state; one that does not read as one has no last reload.
  std::optional<tabrix::core::UtcDateTime> since;
  if (auto state = json::read_json_value<tabrix::core::RefreshState>(*reply); state && state->reload_since_at) {
    since = state->reload_since_at->to_utc();
  }
  co_return since;
}

// Writes the body by hand: the name "Sales" with no fields gives {"name":"Sales","fields":[]}.
// Names go through write_string to be quoted and escaped, while the type word is appended raw
// between quotes and so must need no escaping.
std::string dataset_fields_body(std::string_view name, const std::vector<DatasetFieldSpec>& fields) {
  std::string out = "{\"name\":";
  json::write_string(out, name);
  out += ",\"fields\":[";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"name\":";
    json::write_string(out, fields[i].name);
    out += ",\"type\":\"";
    out += field_type_word(fields[i].kind);
    out += "\"}";
  }
  out += "]}";
  return out;
}

// Takes name and fields by value because an awaitable starts running only when awaited, perhaps
// after the caller's own variables are gone. The reply's content is dropped; success means a 2xx
// status.
boost::asio::awaitable<std::expected<void, ConnectorError>> put_dataset_fields(const ApiClient& client,
                                                                              std::uint64_t dataset_id,
                                                                              std::uint64_t owner, std::string name,
                                                                              std::vector<DatasetFieldSpec> fields) {
  HttpRequest request =
      json_request(client, "PUT", api_paths::dataset_fields_replace(dataset_id, owner),
                   dataset_fields_body(name, fields));
  auto reply = co_await await_api_reply(client, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, ConnectorError>();
}

// Here fields is a reference, so the vector must live until the awaitable has run. A 2xx reply
// that does not read as an answer, or has no schema, gives 0 rather than a failure, so the caller
// has to check for 0.
boost::asio::awaitable<std::expected<std::uint64_t, ApiFailure>> create_dataset(
    const ApiClient& client, std::uint64_t owner, std::string name, const std::vector<DatasetFieldSpec>& fields) {
  HttpRequest request = json_request(client, "PUT", api_paths::new_dataset(owner), dataset_fields_body(name, fields));
  auto reply = co_await call_api(client, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto answer = json::read_json_value<tabrix::core::DatasetPutAnswer>(*reply);
  co_return answer && answer->schema ? answer->schema->dataset_id : 0;
}

// Columns without a tabrix_type are left out, so positions may not match the input: three columns
// with the second untyped give two specs.
std::vector<DatasetFieldSpec> dataset_fields_from_columns(const std::vector<qvr::connect::ColumnDescription>& columns) {
  std::vector<DatasetFieldSpec> out;
  for (const auto& column : columns) {
    if (column.tabrix_type) out.push_back({column.name, *column.tabrix_type});
  }
  return out;
}

// Works by elimination: the store answers "invalid" for several causes, so the name and the fields
// are checked again here, and only if both pass is the name taken to be in use.
bool dataset_name_taken(const ApiFailure& failure, std::string_view name, const std::vector<DatasetFieldSpec>& fields) {
  if (!refused_as_invalid(failure) || !tabrix::core::check_dataset_name(name)) return false;
  std::vector<tabrix::core::ColumnSpec> columns;
  columns.reserve(fields.size());
  for (const DatasetFieldSpec& field : fields) columns.emplace_back(field.name, field.kind);
  tabrix::core::DatasetSchema fresh;
  // The schema starts empty, so there are no earlier fields to clash with and a failed merge comes
  // from the given fields themselves.
  return tabrix::core::merge_schema_fields(fresh, columns).has_value();
}

}  // namespace qvr::connect
