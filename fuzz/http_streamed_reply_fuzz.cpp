// Any bytes as what a server answers the HTTP client, over a real loopback connection, taken once
// whole (`send`) and once streamed (`send_streamed`, its body read to the end): the first byte
// picks GET or HEAD and the streamed call's channel capacity, the rest is the answer. Both calls
// give the same status, headers and body, or the same error. The whole call's bound on the body
// is the one difference: past it the whole call fails as too large, where the streamed call takes
// the same head and then breaks off or gives a body past the bound.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "fuzz_support.hpp"
#include "reply_loopback.hpp"
#include "platform/http_client.hpp"

namespace {
namespace streamed_reply_target {

namespace asio = boost::asio;
namespace platform = qvr::platform;
using tabrix::fuzz::check;
using WholeReply = std::expected<platform::HttpReply, platform::HttpError>;

/// The streamed call read to its end: its head, and its body whole or the error it broke off with.
struct StreamedWhole {
  std::expected<platform::HttpReply, platform::HttpError> head;
  std::optional<platform::HttpError> body_error;
};

constexpr std::size_t kWholeBound = 1U << 16U;

const platform::HttpClient& streamed_client() {
  static const platform::HttpClient client;
  return client;
}

WholeReply send_whole(std::string answer, const char* method) {
  std::optional<WholeReply> reply;
  tabrix::fuzz::exchange_on_loopback(std::move(answer), [&](const std::string& url) -> asio::awaitable<void> {
    reply = co_await streamed_client().send(platform::HttpRequest(method, url),
                                            platform::HttpCallLimits{kWholeBound, std::nullopt});
  });
  check(reply.has_value());
  return std::move(*reply);
}

StreamedWhole send_streamed(std::string answer, const char* method, std::size_t capacity) {
  std::optional<StreamedWhole> out;
  tabrix::fuzz::exchange_on_loopback(std::move(answer), [&](const std::string& url) -> asio::awaitable<void> {
    auto streamed = co_await streamed_client().send_streamed(platform::HttpRequest(method, url),
                                                             platform::HttpStreamLimits{std::nullopt, capacity});
    if (!streamed) {
      out = StreamedWhole{std::unexpected(std::move(streamed.error())), std::nullopt};
      co_return;
    }
    StreamedWhole whole{platform::HttpReply{streamed->status, std::move(streamed->headers), {}}, std::nullopt};
    while (auto piece = co_await streamed->body.recv()) {
      if (!*piece) {
        whole.body_error = std::move(piece->error());
        // Nothing follows the error piece.
        check(!(co_await streamed->body.recv()).has_value());
        break;
      }
      check(!(*piece)->empty());
      whole.head->body += **piece;
    }
    out = std::move(whole);
  });
  check(out.has_value());
  return std::move(*out);
}

int one_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* method = (data[0] & 1) != 0 ? "HEAD" : "GET";
  static constexpr std::array<std::size_t, 4> kCapacities{1, 2, 8, 8};
  const std::size_t capacity = kCapacities[(data[0] >> 1) & 3];
  const std::string answer(tabrix::fuzz::as_text(data + 1, size - 1));

  const WholeReply whole = send_whole(answer, method);
  const StreamedWhole streamed = send_streamed(answer, method, capacity);

  if (!whole && whole.error().kind == platform::HttpErrorKind::replyTooLarge) {
    check(streamed.head.has_value());
    check(streamed.body_error || streamed.head->body.size() > kWholeBound);
    return 0;
  }
  if (!whole) {
    check(!streamed.head || streamed.body_error);
    check((streamed.head ? *streamed.body_error : streamed.head.error()) == whole.error());
    return 0;
  }
  check(streamed.head && !streamed.body_error);
  check(streamed.head->status == whole->status);
  check(streamed.head->headers == whole->headers);
  check(streamed.head->body == whole->body);
  return 0;
}

}  // namespace streamed_reply_target
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return streamed_reply_target::one_input(data, size);
}
