#pragma once
// The desktop's one client of its own reporting API, the API that runs in the same process and
// that the desktop reaches over the loopback interface exactly as any outside client would: every
// request carries the bearer token, the origin the browser-write guard admits and
// "x-requested-with: qzd", so the server's own checks apply to it.
//
// One reply rule for every call: `call_api` sends a request and gives the body's JSON for a
// status of 200-299, else an `ApiFailure` that says what came back by kind: no reply at all, or
// the status with the refusal body's typed members. Each caller turns a failure into its own
// error at its edge: `import_error` here for the import (a `ConnectorError`), the write-back's
// `local_api_refusal` for the web view's commands. No request is repeated here; the caller decides
// what a failure means, and decides by the failure's status and code, never by its sentence.
//
// Paths come from api_paths.hpp. Adding a call is a path builder there and, here or beside the
// caller, a function that builds the request with `local_api_request`, awaits `call_api` and reads
// the reply's JSON into the reply's own type with `tabrix::core::json::read_json_value`.
//
// Everything is safe to call from any number of tasks at once; the client is only read.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "tabrix-core/cell/field_type.hpp"
#include "qvr-connect/desktop/connector_description.hpp"
#include "tabrix-core/api/error_body.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace qvr::connect {

/// The reporting API as the import calls it.
struct ApiClient {
  /// The API's base address, to which request paths are appended as they are
  /// ("http://127.0.0.1:8080/v1/" and "datasets/7/refresh?owner=1").
  std::string base;
  /// The credential of every call, sent as "Bearer {}".
  std::string token;
  /// The `origin` header's value: the origin the program admits for writes.
  std::string origin;
  /// Sends the requests; shared by every copy of the client.
  std::shared_ptr<const qvr::platform::HttpClient> http;
  /// The bounds `call_api` gives a request unless the caller gives its own: a reply body of
  /// at most 64 MiB, whole within 60 s.
  qvr::platform::HttpCallLimits limits{64U << 20U, std::chrono::seconds(60)};
};

/// A refusal body as the desktop reads it, in the one form the API writes its refusals in: the
/// API's code ("error"), its sentence ("message") and, where the body has a "detail" object, that
/// object's "code", each taken only when it is a JSON string.
using ApiRefusal = tabrix::core::ApiErrorBody;

/// The "detail" object's "code" of `refusal`, when it has one.
[[nodiscard]] std::optional<std::string> refusal_detail_code(const ApiRefusal& refusal);

/// The refusal members of `body` (JSON null when the reply was not JSON); a body that is no JSON
/// object has none of them.
[[nodiscard]] ApiRefusal read_api_refusal(const tabrix::core::json::Value& body);

/// A call that did not succeed.
struct ApiFailure {
  /// The reply's status (outside 200-299); none when no reply came: nothing listening, a broken
  /// connection, the call's limits, or a request that could not be sent.
  std::optional<unsigned> status;
  /// The reply body's refusal members; all none when no reply came.
  ApiRefusal refusal;
  /// When no reply came, the HTTP client's own sentence, for the log.
  std::string transport;
  friend bool operator==(const ApiFailure&, const ApiFailure&) = default;
};

/// Whether the API refused the request as invalid: status 400 with the code "invalid".
[[nodiscard]] bool refused_as_invalid(const ApiFailure& failure) noexcept;

/// A request `method` to `client.base` followed directly by `path` (its query kept), with the
/// headers "authorization" ("Bearer {token}"), "origin" (left out when `client.origin` is empty)
/// and "x-requested-with" ("qzd") in that order. A token or origin holding a control character
/// other than tab leaves the request failed: `call_api` then fails with no reply, the HTTP client's
/// sentence naming the header, without sending anything.
[[nodiscard]] qvr::platform::HttpRequest local_api_request(const ApiClient& client, std::string_view method,
                                                           std::string_view path);

/// Sends `request` through `client` within `limits` and gives the reply body's JSON (JSON null when
/// the body is empty or not JSON) for a status of 200-299, else the failure.
[[nodiscard]] boost::asio::awaitable<std::expected<tabrix::core::json::Value, ApiFailure>> call_api(
    const ApiClient& client, qvr::platform::HttpRequest request, qvr::platform::HttpCallLimits limits);
/// As above within `client.limits`.
[[nodiscard]] boost::asio::awaitable<std::expected<tabrix::core::json::Value, ApiFailure>> call_api(
    const ApiClient& client, qvr::platform::HttpRequest request);

/// The import's error for `failure`, meant for the user: no reply is "The app's local store did
/// not answer." (`unknown`, the transport's sentence as its detail, for the log); a refusal is its
/// "message", else "The local store refused the import.", with the kind `limitExceeded` for 413,
/// `permissionDenied` for 403 and `invalidInput` for any other status.
[[nodiscard]] ConnectorError import_error(const ApiFailure& failure);

/// `call_api` within `client.limits`, a failure as `import_error`.
[[nodiscard]] boost::asio::awaitable<std::expected<tabrix::core::json::Value, ConnectorError>> await_api_reply(
    const ApiClient& client, qvr::platform::HttpRequest request);
/// As above within `limits` (the upload's, which its join bounds instead of a time limit).
[[nodiscard]] boost::asio::awaitable<std::expected<tabrix::core::json::Value, ConnectorError>> await_api_reply(
    const ApiClient& client, qvr::platform::HttpRequest request, qvr::platform::HttpCallLimits limits);

/// PUT "datasets/{dataset_id}/binding?owner={owner}" with `binding`'s compact JSON; the reply JSON.
[[nodiscard]] boost::asio::awaitable<std::expected<tabrix::core::json::Value, ConnectorError>> put_dataset_binding(
    const ApiClient& client, std::uint64_t dataset_id, std::uint64_t owner, tabrix::core::json::Value binding);

/// GET "datasets/{dataset_id}/refresh?owner={owner}": the reply's "reloadSinceAt" as a UTC
/// instant when it is a JSON string that reads as an RFC 3339 date-time; none for a missing member,
/// another JSON type or an unreadable text.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<tabrix::core::UtcDateTime>, ConnectorError>>
get_reload_since(const ApiClient& client, std::uint64_t dataset_id, std::uint64_t owner);

/// One field of a dataset's field list as the API takes it.
struct DatasetFieldSpec {
  std::string name;
  tabrix::core::FieldType kind = tabrix::core::FieldType::Text;
  friend bool operator==(const DatasetFieldSpec&, const DatasetFieldSpec&) = default;
};

/// The body of a field-list request: {"name": name, "fields": [{"name", "type"}, …]} in exactly
/// this member order, the fields in the given order, "type" "text", "number" or "date". The
/// dataset creation sends the same body.
[[nodiscard]] std::string dataset_fields_body(std::string_view name, const std::vector<DatasetFieldSpec>& fields);

/// PUT "datasets/{dataset_id}?owner={owner}&fields=replace" with `dataset_fields_body`; the
/// reply's JSON is dropped.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ConnectorError>> put_dataset_fields(
    const ApiClient& client, std::uint64_t dataset_id, std::uint64_t owner, std::string name,
    std::vector<DatasetFieldSpec> fields);

/// PUT "datasets/0?owner={owner}" with `dataset_fields_body(name, fields)`, within
/// `client.limits`: the new dataset's id (the `DatasetPutAnswer` schema's, 0 when the reply has no
/// schema that reads), else the failure. `fields` is borrowed until the call ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, ApiFailure>> create_dataset(
    const ApiClient& client, std::uint64_t owner, std::string name, const std::vector<DatasetFieldSpec>& fields);

/// One field per column that has a dataset value kind (`tabrix_type`), in column order; columns
/// without one are left out.
[[nodiscard]] std::vector<DatasetFieldSpec> dataset_fields_from_columns(
    const std::vector<qvr::connect::ColumnDescription>& columns);

/// The import's error of a reply with `status` (outside 200-299) whose body read as `body`.
[[nodiscard]] ConnectorError api_reply_error(unsigned status, const tabrix::core::json::Value& body);

/// Whether `failure`, the refusal of a dataset creation named `name` with `fields`, says that the
/// name is taken. The API says so only in its sentence; what tells it apart without reading the
/// sentence is that it is the one invalid refusal (400 "invalid") a creation can get once the
/// engine's own checks of a new dataset's name and fields admit them, and those checks are run
/// here on what was sent.
[[nodiscard]] bool dataset_name_taken(const ApiFailure& failure, std::string_view name,
                                      const std::vector<DatasetFieldSpec>& fields);

}  // namespace qvr::connect
