#pragma once
// The small readers of a request that the authentication layer, the route credential check, the
// WebSocket upgrade and some handlers share: the bearer token, a named cookie, a numeric query
// parameter, the workspace the route check reads, and the dataset id in a path.
//
// They read a request through `RequestHead`, the few things they need of it, so that any request
// type (the HTTP layer's, a socket upgrade's, a test's list of fields) serves once adapted. None of
// them fails: anything they cannot read is absent. None decodes percent-escapes: a request whose
// workspace parameter is "%37" names no workspace to these readers, where a handler's query reader
// (http/params/form.hpp), which form-decodes, reads 7; and where "owner" is given twice these readers
// take the first, where a handler refuses the duplicate.
//
// Pure; safe to call from any thread as long as the head is not changed meanwhile.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-api/http/message.hpp"

namespace tabrix::api {

/// What the readers need of one request's head.
class RequestHead {
 public:
  virtual ~RequestHead() = default;

  /// The request target as it arrived: the path, then "?" and the query when there is one.
  [[nodiscard]] virtual std::string_view target() const = 0;
  /// The value of the `index`-th field (from 0, in arrival order) named `name`, matched without
  /// regard to ASCII letter case; nothing past the last. Views stay valid while the head lives.
  [[nodiscard]] virtual std::optional<std::string_view> header(std::string_view name, std::size_t index) const = 0;

  /// The first value of `name`.
  [[nodiscard]] std::optional<std::string_view> first_header(std::string_view name) const { return header(name, 0); }
};

/// A head held as plain values: a target and the fields in their order.
class ListedRequestHead final : public RequestHead {
 public:
  ListedRequestHead(std::string target, std::vector<std::pair<std::string, std::string>> fields)
      : target_(std::move(target)), fields_(std::move(fields)) {}

  [[nodiscard]] std::string_view target() const override { return target_; }
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name, std::size_t index) const override;

 private:
  std::string target_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

/// The head of a request as the HTTP layer holds it; borrows the request.
class HttpRequestHead final : public RequestHead {
 public:
  explicit HttpRequestHead(const http::Request& request) : request_(request) {}

  [[nodiscard]] std::string_view target() const override { return request_.target; }
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name, std::size_t index) const override;

 private:
  const http::Request& request_;
};

/// The token of the first "authorization" field: a value of tab and visible ASCII only
/// (`http::is_visible_ascii`, the one rule for the header values these readers and the launch
/// key's narrowing headers take), longer than 6 bytes, that begins with exactly "Bearer " or
/// "bearer " gives the rest trimmed of white space (which may leave it empty); anything else,
/// another capitalisation of the scheme or the value "Bearer" alone included, gives nothing. The
/// view points into the head.
[[nodiscard]] std::optional<std::string_view> bearer_token(const RequestHead& head);

/// The value of the cookie `name`: every "cookie" field in order, each split at ";" into pieces
/// trimmed of white space; the first piece that is `name`, "=" and a value that is not empty gives
/// that value, one pair of surrounding double quotes removed. The view points into the head.
[[nodiscard]] std::optional<std::string_view> request_cookie(const RequestHead& head, std::string_view name);

/// The query parameter `name` of `target` as a number: the first "&"-separated piece of the query
/// that begins with `name` and "=" decides, its value read as ASCII digits after an optional "+"
/// within 64 bits, not percent-decoded; a value that does not read gives nothing, and later pieces
/// are not looked at. No query or no such piece: nothing.
[[nodiscard]] std::optional<std::uint64_t> query_param_u64(std::string_view target, std::string_view name);

/// The workspace a request names to the route credential check: the "owner" parameter as
/// `query_param_u64` reads it, else the "tenant" one.
[[nodiscard]] std::optional<std::uint64_t> workspace_param(std::string_view target);

/// The dataset a request path names: the segment after the first segment that is exactly
/// "datasets", read as `query_param_u64` reads a value; nothing when it is missing or no number.
[[nodiscard]] std::optional<std::uint64_t> dataset_id_from_path(std::string_view path);

}  // namespace tabrix::api
