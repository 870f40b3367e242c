#include "qvr-connect/api/api_client.hpp"

#include "qvr-connect/api/api_paths.hpp"

#include <utility>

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
  return tabrix::core::json_form(std::type_identity<tabrix::core::FieldType>()).words[static_cast<std::size_t>(type)];
}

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

ConnectorError api_reply_error(unsigned status, const json::Value& body) {
  const ConnectorErrorKind kind = status == 413   ? ConnectorErrorKind::limitExceeded
                                  : status == 403 ? ConnectorErrorKind::permissionDenied
                                                  : ConnectorErrorKind::invalidInput;
  std::optional<std::string_view> message;
  if (const json::Object* object = body.if_object()) message = object->find_text("message");
  return connect_error(kind, std::string(message.value_or(kRefused)));
}

boost::asio::awaitable<std::expected<json::Value, ConnectorError>> await_api_reply(const ApiClient& client,
                                                                                  HttpRequest request) {
  const HttpCallLimits limits = client.limits;
  co_return co_await await_api_reply(client, std::move(request), limits);
}

boost::asio::awaitable<std::expected<json::Value, ConnectorError>> await_api_reply(const ApiClient& client,
                                                                                  HttpRequest request,
                                                                                  HttpCallLimits limits) {
  auto sent = client.http->send(std::move(request), limits);
  auto reply = co_await std::move(sent);
  if (!reply) {
    ConnectorError error = connect_error(ConnectorErrorKind::unknown, std::string(kNoAnswer));
    error.detail = std::move(reply.error().message);
    co_return std::unexpected(std::move(error));
  }
  auto parsed = json::parse_value(reply->body);
  json::Value body = parsed ? std::move(*parsed) : json::Value();
  if (reply->status >= 200 && reply->status <= 299) co_return body;
  co_return std::unexpected(api_reply_error(reply->status, body));
}

boost::asio::awaitable<std::expected<json::Value, ConnectorError>> put_dataset_binding(const ApiClient& client,
                                                                                      std::uint64_t dataset_id,
                                                                                      std::uint64_t owner,
                                                                                      json::Value binding) {
  HttpRequest request = json_request(client, "PUT", api_paths::dataset_binding(dataset_id, owner),
                                     json::to_compact(binding));
  co_return co_await await_api_reply(client, std::move(request));
}

boost::asio::awaitable<std::expected<std::optional<tabrix::core::UtcDateTime>, ConnectorError>> get_reload_since(
    const ApiClient& client, std::uint64_t dataset_id, std::uint64_t owner) {
  HttpRequest request = local_api_request(client, "GET", api_paths::dataset_refresh(dataset_id, owner));
  auto reply = co_await await_api_reply(client, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  std::optional<tabrix::core::UtcDateTime> since;
  if (const json::Object* object = reply->if_object()) {
    if (const auto text = object->find_text("reloadSinceAt")) {
      if (auto moment = tabrix::core::parse_rfc3339_utc(*text)) since = *moment;
    }
  }
  co_return since;
}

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

std::vector<DatasetFieldSpec> dataset_fields_from_columns(const std::vector<tabrix::core::ColumnDescription>& columns) {
  std::vector<DatasetFieldSpec> out;
  for (const auto& column : columns) {
    if (column.tabrix_type) out.push_back({column.name, *column.tabrix_type});
  }
  return out;
}

}  // namespace qvr::connect
