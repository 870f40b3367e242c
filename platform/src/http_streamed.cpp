// The streamed call: the head read as `send` reads a whole reply, then the body handed on through
// a bounded channel by a task of its own that keeps reading the connection, so that the body is
// never held whole and the connection goes at the reader's pace.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <functional>
#include <memory>
#include <stop_token>

#include "http_wire.hpp"
#include "platform/deadline.hpp"

namespace qvr::platform {

namespace {

using namespace http_wire;
using Streamed = std::expected<HttpStreamedReply, HttpError>;

// A piece is at most this large: big enough that a large body moves at memory speed, small enough
// that the channel's capacity of them bounds memory.
constexpr std::size_t kPieceBytes = 64U << 10U;

using HeadResult = std::expected<ReplyHead, HttpError>;

// The connection and its parser, shared by the body's reader and the task that closes the
// connection once nobody reads.
template <class Stream>
struct Reading {
  explicit Reading(Stream s) : stream(std::move(s)) {
    parser.header_limit(kReplyHeadLimit);
    parser.body_limit(boost::none);
  }
  Stream stream;
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  /// Stopped once the reader is done, which ends the closer's wait.
  std::stop_source reader_done;
};

// Waits beside the reader, which may wait long on a quiet connection: once the receiver is gone
// the connection closes, and the reader's pending read ends with it.
asio::awaitable<void> close_when_unread(BoundedSender<HttpBodyPiece> sender, std::stop_token reader_done,
                                        std::function<void()> close) {
  const bool unread = co_await sender.closed(std::move(reader_done));
  if (unread) close();
}

// What one read of a piece gave: the bytes it put into the piece, and the read's error when one
// ended it. Bytes read before a failure are kept: they came before the body broke off.
struct PieceRead {
  std::size_t bytes = 0;
  boost::system::error_code error;
};

// Reads into `piece` what the connection has now, up to its size, waiting only for the first
// bytes.
template <class Stream>
asio::awaitable<PieceRead> read_piece(Reading<Stream>& r, std::string& piece) {
  auto& body = r.parser.get().body();
  body.data = piece.data();
  body.size = piece.size();
  body.more = true;
  for (;;) {
    auto [ec, n] = co_await bhttp::async_read_some(r.stream, r.buffer, r.parser, kTuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return PieceRead{piece.size() - body.size, ec};
    boost::system::error_code ignored;
    if (body.size == 0 || r.parser.is_done() || boost::beast::get_lowest_layer(r.stream).available(ignored) == 0) break;
  }
  co_return PieceRead{piece.size() - body.size, {}};
}

template <class Stream>
asio::awaitable<void> read_body(std::shared_ptr<Reading<Stream>> r, BoundedSender<HttpBodyPiece> sender) {
  // The executor taken first: g++ 12 loses temporaries of a full expression that also suspends.
  const auto executor = co_await asio::this_coro::executor;
  asio::awaitable<void> closer =
      close_when_unread(sender, r->reader_done.get_token(), [r] { close_connection(r->stream); });
  asio::co_spawn(executor, std::move(closer), asio::detached);
  // Beast reads as much as the buffer has room for, and no less than 512 bytes: a buffer grown
  // only to the head's size would read the body in slivers.
  r->buffer.reserve(kPieceBytes);
  while (!r->parser.is_done()) {
    std::string piece(kPieceBytes, '\0');
    const PieceRead got = co_await read_piece(*r, piece);
    piece.resize(got.bytes);
    if (!piece.empty() && !co_await sender.send(std::move(piece))) break;
    if (got.error) {
      (void)co_await sender.send(std::unexpected(read_failure(got.error, 0)));
      break;
    }
  }
  r->reader_done.request_stop();
  close_connection(r->stream);
}

template <class Stream>
asio::awaitable<Streamed> streamed_on(Stream& stream, HttpRequest& request, const HttpTarget& target,
                                      std::size_t capacity, const HttpClientOptions& options) {
  auto r = std::make_shared<Reading<Stream>>(std::move(stream));
  if (lower_equal(request.method, "HEAD")) r->parser.skip(true);
  HeadResult head = co_await write_request<HeadResult>(r->stream, request, target, [&r] { return read_reply_head(r->stream, r->buffer, r->parser, 0); });
  if (!head) co_return std::unexpected(std::move(head.error()));
  keep_cookies(options, target, head->headers);
  const auto executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = make_bounded<HttpBodyPiece>(executor, capacity);
  // The reader and the closer share the connection: a strand keeps them apart on a runtime of
  // several threads.
  if (!r->parser.is_done()) asio::co_spawn(asio::make_strand(executor), read_body(r, std::move(sender)), asio::detached);
  co_return HttpStreamedReply{head->status, std::move(head->headers), std::move(receiver)};
}

asio::awaitable<Streamed> exchange_streamed(HttpRequest request, std::size_t capacity, const HttpClientOptions& options) {
  auto target = prepare(request, options);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto connection = co_await connect(*target, options);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return co_await std::visit(
      [&](auto& stream) { return streamed_on(stream, request, *target, capacity, options); }, *connection);
}

}  // namespace

std::optional<std::string_view> HttpStreamedReply::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (lower_equal(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

asio::awaitable<std::expected<HttpStreamedReply, HttpError>> HttpClient::send_streamed(HttpRequest request,
                                                                                      HttpStreamLimits limits) const {
  if (!limits.head_time_limit) co_return co_await exchange_streamed(std::move(request), limits.channel_capacity, options_);
  const auto deadline = clock_->now() + *limits.head_time_limit;
  // Held in an optional: what a deadline races must have an empty state, which a reply's channel
  // has not.
  auto bounded = [](HttpRequest request, std::size_t capacity, const HttpClientOptions& options)
      -> asio::awaitable<std::optional<Streamed>> {
    co_return co_await exchange_streamed(std::move(request), capacity, options);
  }(std::move(request), limits.channel_capacity, options_);
  auto result = co_await with_deadline(*clock_, deadline, std::move(bounded));
  if (result && *result) co_return std::move(**result);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limits.head_time_limit).count();
  co_return std::unexpected(failure(HttpErrorKind::timedOut, fmt::format("no reply's head came within {} ms", ms)));
}

}  // namespace qvr::platform
