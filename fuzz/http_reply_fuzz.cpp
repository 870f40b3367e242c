// Any bytes as what a server answers the HTTP client, over a real loopback connection: the first
// byte picks GET or HEAD and the body's bound, the rest is sent as the answer and the connection
// closed. The call always ends; a reply has a status of a class (100-599), header values without line
// breaks, a body within the bound (none for HEAD) of its "content-length" where that frames it;
// and the reply written again with a "content-length" reads back as itself. A refusal is one of
// the kinds a reply's bytes can cause.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "reply_loopback.hpp"
#include "platform/http_client.hpp"

namespace fuzz = tabrix::fuzz;

namespace {

namespace asio = boost::asio;
namespace platform = qvr::platform;
using fuzz::check;
using Reply = std::expected<platform::HttpReply, platform::HttpError>;

Reply exchange(std::string answer, bool head, std::size_t limit) {
  static const platform::HttpClient client;
  std::optional<Reply> reply;
  fuzz::exchange_on_loopback(std::move(answer), [&](const std::string& url) -> asio::awaitable<void> {
    platform::HttpRequest request(head ? "HEAD" : "GET", url);
    reply = co_await client.send(std::move(request), platform::HttpCallLimits{limit, std::nullopt});
  });
  check(reply.has_value());
  return std::move(*reply);
}

bool framing(std::string_view name) {
  const auto lower_is = [&](std::string_view word) {
    if (name.size() != word.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if ((name[i] | 0x20) != word[i]) return false;
    }
    return true;
  };
  return lower_is("content-length") || lower_is("transfer-encoding");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool head = (data[0] & 1) != 0;
  static constexpr std::array<std::size_t, 4> kLimits{0, 7, 256, 1U << 20U};
  const std::size_t limit = kLimits[(data[0] >> 1) & 3];
  const std::string answer(fuzz::as_text(data + 1, size - 1));
  const Reply reply = exchange(answer, head, limit);
  if (!reply) {
    using Kind = platform::HttpErrorKind;
    const Kind kind = reply.error().kind;
    check(kind == Kind::io || kind == Kind::malformedReply || kind == Kind::replyTooLarge);
    check(!reply.error().message.empty());
    return 0;
  }
  check(reply->status >= 100 && reply->status <= 599);
  check(reply->body.size() <= limit);
  if (head) check(reply->body.empty());
  std::size_t lengths = 0;
  bool chunked = false;
  for (const platform::HttpHeader& h : reply->headers) {
    check(!h.name.empty());
    check(h.value.find_first_of("\r\n") == std::string::npos);
    if (!framing(h.name)) continue;
    // "content-length" or "transfer-encoding".
    if (h.name.size() == 14) {
      ++lengths;
    } else {
      chunked = true;
    }
  }
  const auto length = reply->header("content-length");
  if (!head && !chunked && lengths == 1 && reply->status >= 200 && reply->status != 204 && reply->status != 304 &&
      length && !length->empty() && length->size() < 8 && length->find_first_not_of("0123456789") == std::string_view::npos)
    check(reply->body.size() == std::stoul(std::string(*length)));

  if (head || reply->status < 200 || reply->status == 204 || reply->status == 304) return 0;
  std::string again = "HTTP/1.1 " + std::to_string(reply->status) + " Again\r\n";
  for (const platform::HttpHeader& h : reply->headers) {
    if (!framing(h.name)) again += h.name + ": " + h.value + "\r\n";
  }
  again += "content-length: " + std::to_string(reply->body.size()) + "\r\n\r\n" + reply->body;
  const Reply second = exchange(again, false, limit);
  check(second.has_value() && second->status == reply->status && second->body == reply->body);
  std::size_t k = 0;
  for (const platform::HttpHeader& h : reply->headers) {
    if (framing(h.name)) continue;
    while (k < second->headers.size() && framing(second->headers[k].name)) ++k;
    check(k < second->headers.size() && second->headers[k] == h);
    ++k;
  }
  return 0;
}
