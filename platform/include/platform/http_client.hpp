#pragma once
// An HTTP/1.1 client for the program's calls to HTTP services on this computer (the reporting API
// that runs in the same process, reached over the loopback interface like any other client).
//
// One request is one connection: it is opened to the URL's host and port, the request is written,
// the whole reply is read within the caller's bound on its size, and the connection is closed. A
// body is either a text, sent with its length, or a source of chunks, sent with chunked transfer
// encoding while the source produces them: the source can end the body (the last chunk goes out)
// or abort it (the connection is closed without the last chunk, which a server reads as a body
// that broke off, never as a complete one). A server that answers while the body is still going
// out (a refusal) is heard: before each further chunk the client looks for an answer, and one that
// has come is the reply; the source is not asked again and the body ends unfinished.
//
// Failures are values (`HttpError`): an unusable request, a connection that could not be made, an
// I/O failure on the way, a reply past its bound or one that is not HTTP, a body its source
// aborted, the caller's time limit. A reply whose status names no class (100-599) is refused as
// malformed once its head is read, whatever its body would have done. A header value holding a control character other than tab
// makes the request fail before any connection is made, so nothing reaches the server.
//
// https URLs are served over TLS (OpenSSL), trusting the CAs of OpenSSL's default verify paths
// (so `SSL_CERT_FILE` and `SSL_CERT_DIR` count) and checking the certificate's names against the
// URL's host (an IP address as an address, never as a name), offering TLS 1.2 and 1.3 only; a
// certificate that fails makes the call fail with `connectFailed` and a sentence that says the
// certificate was not accepted. The trust anchors are read once for each value of SSL_CERT_FILE
// and SSL_CERT_DIR that a call meets. Over TLS an early answer to a streamed request body is
// heard only once a write fails or the body is done: bytes waiting there may be the server's own
// TLS records. "ws"/"wss" are not for this client. A reply can also stream (`send_streamed`): the
// call ends once the head is read, and the body's chunks then arrive through a bounded channel
// while the connection reads on, so the body is never held whole: pieces of at most 64 KiB, as
// many as the channel holds read ahead, one error piece when the body breaks off, and the
// connection closed (its reading task ended) as soon as the receiver is dropped, also while the
// server sends nothing.
//
// Options (`HttpClientOptions`): a user agent sent on every request that has none of its own;
// loopback pins, host names connected to 127.0.0.1 (the URL's port kept) with no lookup at all;
// the resolver for every other name; and a cookie store shared with others, from which each
// request gets the "cookie" header for its URL (a request with a "cookie" header of its own is
// sent as it is) and into which every "set-cookie" of a reply goes before the call gives the reply
// back (the head's, for a streamed reply).
//
// A client holds only its clock and options and may be shared by any number of tasks and threads;
// each call runs on the awaiting coroutine's executor. A call that is cancelled (asio's terminal
// cancellation, as a deadline or a join gives it) closes its connection and ends promptly.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/bounded_channel.hpp"
#include "platform/clock.hpp"

namespace qvr::platform {

namespace asio = boost::asio;

class CookieJar;
class HostResolver;

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

enum class HttpErrorKind : std::uint8_t {
  invalidRequest,  ///< the request cannot be sent: a malformed URL, a header with a control character
  connectFailed,   ///< no connection to the host and port (refused, unreachable, not resolved)
  io,              ///< the connection failed while the request was written or the reply read
  replyTooLarge,   ///< the reply's body passed the caller's bound
  malformedReply,  ///< the server's bytes are not an HTTP/1.1 reply, or its status is outside 100-599
  bodyAborted,     ///< the body's source aborted it; the connection was closed without the last chunk
  timedOut,        ///< the caller's time limit passed before the reply was whole
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::io;
  /// A complete sentence for logs and for the callers that pass it on ("connection to
  /// 127.0.0.1:8080 failed: Connection refused").
  std::string message;
  friend bool operator==(const HttpError&, const HttpError&) = default;
};

/// The kind's word, such as "connectFailed".
[[nodiscard]] std::string_view http_error_kind_word(HttpErrorKind kind) noexcept;

/// What a chunk source gives each time the client asks for more body.
struct BodyChunk {
  enum class Step : std::uint8_t {
    bytes,  ///< send `bytes` as one chunk (an empty text sends nothing and the client asks again)
    end,    ///< the body is complete: the last chunk goes out and the reply is read
    abort,  ///< the body broke off: the connection closes without the last chunk
  };
  Step step = Step::end;
  /// The chunk's bytes for `bytes`; why the body broke off for `abort` (it ends up in the
  /// `bodyAborted` error's message).
  std::string bytes;

  [[nodiscard]] static BodyChunk data(std::string bytes) { return {Step::bytes, std::move(bytes)}; }
  [[nodiscard]] static BodyChunk finished() { return {Step::end, {}}; }
  [[nodiscard]] static BodyChunk aborted(std::string reason) { return {Step::abort, std::move(reason)}; }
};

/// A streamed body: called once for each chunk, one call at a time, never again after it gave
/// `end` or `abort` or after the request failed. The next call runs while the chunk before it is
/// being sent (on the caller's executor), so that reading the body and sending it overlap; it is
/// cancelled when that sending fails. The client owns it for the request's life; what
/// it captures must live as long.
using ChunkSource = std::function<asio::awaitable<BodyChunk>()>;

/// The request's body: a text (sent with "Content-Length"; an empty one with none, except for
/// POST, PUT and OPTIONS, which say 0) or a chunk source (sent with "Transfer-Encoding: chunked").
using HttpBody = std::variant<std::string, ChunkSource>;

/// One request, built by the caller field by field. Adding a header checks its name and value:
/// a name that is not an HTTP token, or a value holding a byte below 32 other than tab, or 127,
/// puts the request into a failed state in which later headers are not added and `send` refuses
/// it with `invalidRequest`.
struct HttpRequest {
  std::string method = "GET";
  /// Absolute: "http://HOST:PORT/PATH?QUERY" or "https://…" (HOST an IPv4 address, a bracketed
  /// IPv6 address or a name; the port defaults to 80 and 443). The path and query are sent as they
  /// are.
  std::string url;
  /// In the order they go out. "Host" is added first when the caller gives none; a
  /// "Content-Length" or "Transfer-Encoding" of the caller's is replaced by the body's own.
  std::vector<HttpHeader> headers;
  HttpBody body;
  /// Why the request cannot be sent, once a header was refused.
  std::optional<HttpError> failure;

  HttpRequest() = default;
  HttpRequest(std::string method_, std::string url_) : method(std::move(method_)), url(std::move(url_)) {}

  /// Adds the header unless the request failed already; a refused name or value fails it.
  HttpRequest& header(std::string name, std::string value);
  /// The body is `text`.
  HttpRequest& text_body(std::string text);
  /// The body is streamed from `source`.
  HttpRequest& chunked_body(ChunkSource source);
};

/// Whether `value` may stand as a header value: no byte below 32 but tab, and no 127.
[[nodiscard]] bool valid_header_value(std::string_view value) noexcept;

struct HttpReply {
  unsigned status = 0;  ///< 100 to 599
  /// The head's, as they came, in order; a chunked body's trailer fields are dropped.
  std::vector<HttpHeader> headers;
  /// The whole body, its transfer coding removed.
  std::string body;

  /// The value of the first header named `name` in any letter case; nothing when there is none.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

/// The caller's bounds on one call.
struct HttpCallLimits {
  /// The largest reply body taken; a longer one fails with `replyTooLarge`.
  std::size_t max_reply_bytes = 16U << 20U;
  /// The time from the call's start to its whole reply, on the client's clock; none for no limit
  /// (the caller bounds the call itself, as a join with a deadline does).
  std::optional<Clock::duration> time_limit;
};

/// One piece of a streamed reply's body: bytes (never empty), or the failure that broke the body
/// off (the connection failed, or the server's framing was wrong); the channel ends after it.
using HttpBodyPiece = std::expected<std::string, HttpError>;

/// A reply whose head has come and whose body is still arriving.
struct HttpStreamedReply {
  unsigned status = 0;  ///< 100 to 599
  /// The head's, as they came, in order; a chunked body's trailer fields are dropped.
  std::vector<HttpHeader> headers;
  /// The body, its transfer coding removed, in order; the channel ends after the last byte (at
  /// once for a reply without a body). Dropping it closes the connection.
  BoundedReceiver<HttpBodyPiece> body;

  /// The value of the first header named `name` in any letter case; nothing when there is none.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

/// The caller's bounds on a streamed call.
struct HttpStreamLimits {
  /// The time from the call's start to the reply's whole head; none for no limit. The body has
  /// none: it lasts as long as the server sends and the reader takes.
  std::optional<Clock::duration> head_time_limit;
  /// Pieces read ahead of the reader before the connection waits for it.
  std::size_t channel_capacity = 8;
};

struct HttpClientOptions {
  /// Sent as "user-agent" on every request without one of its own; empty: none.
  std::string user_agent;
  /// Host names connected to 127.0.0.1 without a lookup, compared with the URL's host after ASCII
  /// lower-casing and with one trailing dot dropped on both sides.
  std::vector<std::string> loopback_pins;
  /// Every other name goes through this resolver; none: the system's.
  std::shared_ptr<HostResolver> resolver;
  /// Cookies sent from and kept in this store; none: no cookies at all.
  std::shared_ptr<CookieJar> cookies;
};

class HttpClient {
 public:
  /// Time limits are measured on `clock`, which must outlive every call.
  explicit HttpClient(std::shared_ptr<Clock> clock = real_clock(), HttpClientOptions options = {});

  /// Sends `request` and gives its reply, whatever its status; an error when none came whole.
  [[nodiscard]] asio::awaitable<std::expected<HttpReply, HttpError>> send(HttpRequest request,
                                                                         HttpCallLimits limits) const;

  /// Sends `request` and gives the reply once its head has come, whatever its status; the body
  /// follows through the reply's channel. An error when no head came.
  [[nodiscard]] asio::awaitable<std::expected<HttpStreamedReply, HttpError>> send_streamed(
      HttpRequest request, HttpStreamLimits limits) const;

  /// The options the client was made with, for a WebSocket client (websocket_client.hpp) that is
  /// to reach the same hosts the same way; valid as long as the client.
  [[nodiscard]] const HttpClientOptions& options() const noexcept { return options_; }

 private:
  std::shared_ptr<Clock> clock_;
  HttpClientOptions options_;
};

}  // namespace qvr::platform
