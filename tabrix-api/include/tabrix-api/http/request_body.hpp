#pragma once
// Reading a request's body. The server hands each request's handler the body still unread, so a
// handler chooses how to take it: whole, under its route's limit (a JSON body record, text,
// bytes), or chunk by chunk as it arrives (an import's NDJSON rows), which no limit bounds. A body
// the handler leaves unread is discarded by the server after the response.
//
// A JSON body record is read in this order, the first failure being the answer (all plain text):
// 1. the content type: application/json or any application type with the suffix "+json" (type,
//    subtype and suffix without regard to case, parameters allowed), else 415 "Expected request
//    with `Content-Type: application/json`"; checked before any byte of the body is read;
// 2. the bytes, whole, at most the route's limit: a longer body 413 "Failed to buffer the request
//    body: length limit exceeded", any other failure to read it 400 "Failed to buffer the request
//    body: " and the cause;
// 3. the record, by `decode_json` (json_body.hpp): 400 for malformed JSON, 422 for JSON that does
//    not read as the record.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tabrix-api/http/message.hpp"
#include "tabrix-api/http/json_body.hpp"

namespace tabrix::api::http {

/// The body of one request, read at most once. Used by the request's own task only.
class RequestBody {
 public:
  virtual ~RequestBody() = default;

  /// The whole body if it is at most `limit` bytes; `body_too_large()` when it is longer, found
  /// from its declared length before reading where the request declares one; `body_read_failed`
  /// when the connection fails or closes before the body ends. Called at most once, and not after
  /// `next_chunk`.
  virtual boost::asio::awaitable<std::expected<std::string, BodyRejection>> read_whole(std::uint64_t limit) = 0;

  /// The next chunk of bytes as it arrived (possibly empty), nothing once the body has ended, or
  /// why the body broke off. Not called again after an end or a failure.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk() = 0;
};

/// A body held in memory (tests, and requests whose body was read already): `read_whole` checks
/// the limit against its length, `next_chunk` gives the bytes as one chunk.
class MemoryBody final : public RequestBody {
 public:
  explicit MemoryBody(std::string bytes = {}) : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<std::expected<std::string, BodyRejection>> read_whole(std::uint64_t limit) override;
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk() override;

 private:
  std::string bytes_;
  bool taken_ = false;
};

/// 413 "Failed to buffer the request body: length limit exceeded".
[[nodiscard]] BodyRejection body_too_large();
/// 400 "Failed to buffer the request body: " and `cause`.
[[nodiscard]] BodyRejection body_read_failed(std::string_view cause);

/// Whether the media type `value` (a "content-type" value) is JSON as step 1 above takes it.
[[nodiscard]] bool is_json_media_type(std::string_view value) noexcept;

/// Step 1 over the request's first "content-type": nothing, or the 415 refusal.
[[nodiscard]] std::optional<BodyRejection> check_json_content_type(const Fields& fields);

/// Steps 1 to 3: the body read whole under `limit` as one T, or its refusal. `fields` and `body`
/// are borrowed until the returned coroutine ends.
template <class T>
boost::asio::awaitable<std::expected<T, BodyRejection>> read_json_body(const Fields& fields, RequestBody& body,
                                                                      std::uint64_t limit) {
  if (auto refused = check_json_content_type(fields)) co_return std::unexpected(std::move(*refused));
  auto bytes = co_await body.read_whole(limit);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return decode_json<T>(*bytes);
}

}  // namespace tabrix::api::http
