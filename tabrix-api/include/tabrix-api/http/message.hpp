#pragma once
// The API's view of one HTTP/1.1 exchange: the head of a request as it arrived, and the response a
// handler or a layer answers with. The server (server.hpp) converts between these and the wire,
// so that handlers, layers and their tests never see the HTTP library.
//
// Plain values; safe to use from one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvr::platform {
template <class T>
class BoundedReceiver;
}  // namespace qvr::platform

namespace tabrix::api::http {

struct UpgradedConnection;  // http/upgrade.hpp
struct DownloadItem;        // http/download_channel.hpp

/// Takes over the connection of a request answered "101 Switching Protocols" (a WebSocket
/// upgrade): the server hands it the connection instead of writing the answer, and never touches
/// the connection again. Called at most once, on the connection's executor; when the server cannot
/// hand the connection over (it is stopping, or the request was not a GET over HTTP/1.1) the taker
/// is dropped uncalled, which is how its owner learns that the upgrade never happened.
using ConnectionTaker = std::function<void(UpgradedConnection&&)>;

/// The receiving end of a body that is sent while it is produced: each item is one chunk, or an
/// error that aborts the transfer, and the body ends once every sender is gone
/// (http/download_channel.hpp).
using ChunkReceiver = qvr::platform::BoundedReceiver<DownloadItem>;

/// A streamed body, or none. Held behind a pointer so that this header stays free of the queue's
/// (and Asio's) headers. Dropping it, or `reset`, closes the queue: the senders then see
/// `is_closed()` and every later send hands its chunk back, which is how a run learns that nobody
/// reads it any more.
class BodyStream {
 public:
  BodyStream() noexcept;
  explicit BodyStream(ChunkReceiver receiver);
  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  ~BodyStream();

  [[nodiscard]] bool has_value() const noexcept { return receiver_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  /// The receiver; only while `has_value()`.
  [[nodiscard]] ChunkReceiver& receiver() const noexcept { return *receiver_; }
  /// Closes the queue and drops it.
  void reset() noexcept;

 private:
  std::unique_ptr<ChunkReceiver> receiver_;
};

/// One header field. Names are kept lower-case; values exactly as given.
struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};

/// Header fields in their order. Names compare without regard to ASCII letter case.
class Fields {
 public:
  /// Appends a field, after any of the same name.
  void add(std::string_view name, std::string value);
  /// Makes `value` the field's only value: it takes the place of the first field of that name and
  /// the others go; a name not present yet is appended.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  /// The first value of the name; nothing when the field is absent.
  [[nodiscard]] std::optional<std::string_view> first(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return first(name).has_value(); }

  [[nodiscard]] auto begin() const { return fields_.begin(); }
  [[nodiscard]] auto end() const { return fields_.end(); }
  [[nodiscard]] std::size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

/// The head of a request; the body is read separately (request_body.hpp).
struct Request {
  std::string method;  ///< as sent, e.g. "GET" (methods are case-sensitive)
  std::string target;  ///< the request target as sent: path, then "?" and the query
  unsigned version = 11;  ///< 10 for HTTP/1.0, 11 for HTTP/1.1
  Fields fields;

  /// The target up to its first "?".
  [[nodiscard]] std::string_view path() const;
  /// The target after its first "?"; empty without one.
  [[nodiscard]] std::string_view query() const;
};

/// A response: a whole `body`, or, when `stream` holds a receiver, a body streamed as its chunks
/// arrive (`body` is then not sent). The server adds "content-length" or "transfer-encoding" (and
/// "connection" when it closes); nobody else sets them. A streamed answer to HEAD, or with a status
/// that has no body (1xx, 204, 304), drops its stream unread.
///
/// An answer with status 101 and an `upgrade` taker is not written by the server: the taker gets
/// the connection and writes the handshake's answer itself, with these `fields` in it. Any other
/// answer's taker is dropped uncalled.
///
/// Move-only: a stream has one reader.
struct Response {
  std::uint16_t status = 200;
  Fields fields;
  std::string body;
  BodyStream stream{};
  ConnectionTaker upgrade{};
};

/// A response with `body` and its content type.
[[nodiscard]] Response text_response(std::uint16_t status, std::string_view content_type, std::string body);
/// A response whose body is streamed from `chunks`, with its content type.
[[nodiscard]] Response streamed_response(std::uint16_t status, std::string_view content_type, ChunkReceiver chunks);
/// A response without a body or a content type (the routing's 404 and 405).
[[nodiscard]] Response empty_response(std::uint16_t status);

/// The content type of plain-text answers.
inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

/// Whether `value` may be sent as a header value as it is: no byte below 0x20 other than the tab,
/// and no DEL (bytes from 0x80 up are allowed).
[[nodiscard]] bool is_header_value(std::string_view value) noexcept;

/// Whether every byte of `value` is a tab or visible ASCII (space to "~").
[[nodiscard]] bool is_visible_ascii(std::string_view value) noexcept;

/// Whether `a` and `b` are equal when ASCII letters are compared without regard to case.
[[nodiscard]] bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

/// `value` without spaces and tabs at either end.
[[nodiscard]] std::string_view trim_ows(std::string_view value) noexcept;

}  // namespace tabrix::api::http
