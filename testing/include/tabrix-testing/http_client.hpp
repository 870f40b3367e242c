#pragma once
// An HTTP/1.1 client over a loopback socket, for the tests and benchmarks of a server in process or
// of a built program. It writes whole requests or any bytes a library client would not send (half
// a head, a body that stops short of its declared length, nothing at all), keeps its connection
// from one request to the next, and reads one answer at a time: its head, then its body by its
// length, by its chunks or up to the end of the connection. Every wait is bounded, 10 s unless the
// client is made with another bound, so that a server that never answers or never closes fails
// the test instead of hanging it; a passing test waits only as long as the server takes.

#include <poll.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tabrix::core::test {

/// One request as the client writes it: its line, "Host: 127.0.0.1", `fields` in their order, and
/// a "Content-Length" when it has a body or its method is one that carries one.
struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  [[nodiscard]] std::string bytes() const {
    std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
    if (!body.empty() || (method != "GET" && method != "HEAD"))
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
  }
};

/// One answer as it arrived.
struct HttpAnswer {
  int status = 0;
  /// The status line and the fields, up to and with the blank line.
  std::string head;
  /// The body, its chunks joined when it came in chunks.
  std::string body;
  /// Every byte of the answer, its framing included.
  std::string raw;

  /// The value of the first field `name` (in any case), without the blanks around it; nothing when
  /// the head has no such field.
  [[nodiscard]] std::optional<std::string> field(std::string_view name) const {
    const std::string lowered_head = lowered(head);
    const std::string key = "\r\n" + lowered(std::string(name)) + ":";
    const std::size_t at = lowered_head.find(key);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t from = at + key.size();
    std::string value = head.substr(from, head.find("\r\n", from) - from);
    const auto blank = [](unsigned char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && blank(static_cast<unsigned char>(value.front()))) value.erase(0, 1);
    while (!value.empty() && blank(static_cast<unsigned char>(value.back()))) value.pop_back();
    return value;
  }

  [[nodiscard]] static std::string lowered(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  }
};

class HttpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultWait = std::chrono::seconds(10);
  /// For a benchmark whose requests take as long as they take.
  static constexpr std::chrono::milliseconds kNoWaitLimit = std::chrono::milliseconds::max();

  /// Connects to 127.0.0.1:`port`; `connected()` tells whether that worked. Each read waits at
  /// most `wait` for what it needs.
  explicit HttpClient(std::uint16_t port, std::chrono::milliseconds wait = kDefaultWait) : wait_(wait) {
    boost::system::error_code ec;
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) close();
  }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Whether the connection is there: it worked and the client has not closed it.
  [[nodiscard]] bool connected() const { return socket_.is_open(); }

  /// Writes all of `bytes`; false when the connection fails.
  bool send(std::string_view bytes) {
    if (!socket_.is_open()) return false;
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  bool send(const HttpRequest& request) { return send(request.bytes()); }

  /// The next answer's head, up to and with its blank line; what follows it stays in `data`.
  std::optional<std::string> head() {
    const auto deadline = deadline_from_now();
    for (;;) {
      if (const std::size_t end = data.find("\r\n\r\n"); end != std::string::npos) return taken(end + 4);
      if (!read_some(deadline)) return std::nullopt;
    }
  }

  /// The next `n` bytes.
  std::optional<std::string> take(std::size_t n) {
    const auto deadline = deadline_from_now();
    while (data.size() < n) {
      if (!read_some(deadline)) return std::nullopt;
    }
    return taken(n);
  }

  /// The next whole answer.
  std::optional<HttpAnswer> response() {
    const auto deadline = deadline_from_now();
    for (;;) {
      if (auto answer = answer_at_start()) {
        data.erase(0, answer->raw.size());
        return answer;
      }
      if (!read_some(deadline)) {
        // An answer that ends with its connection is whole only once the connection ended.
        if (auto answer = answer_at_start()) {
          data.erase(0, answer->raw.size());
          return answer;
        }
        return std::nullopt;
      }
    }
  }

  /// The bytes of the next whole answer.
  std::optional<std::string> answer() {
    auto whole = response();
    if (!whole) return std::nullopt;
    return std::move(whole->raw);
  }

  /// `request` written and the answer to it.
  std::optional<HttpAnswer> exchange(const HttpRequest& request) {
    if (!send(request)) return std::nullopt;
    return response();
  }

  /// Whether `text` arrived; what came up to its end is taken off `data`.
  bool received(std::string_view text) {
    const auto deadline = deadline_from_now();
    for (;;) {
      if (const std::size_t at = data.find(text); at != std::string::npos) {
        data.erase(0, at + text.size());
        return true;
      }
      if (!read_some(deadline)) return false;
    }
  }

  /// Whether the server ended the connection (its end of input or a reset); what it sent
  /// meanwhile goes to `data`.
  bool closed_within() {
    const auto deadline = deadline_from_now();
    while (read_some(deadline)) {
    }
    return ended_.has_value();
  }

  /// Reads once: the error that ended the connection there (end of file when the server closed
  /// it), none when bytes came instead (they go to `data`) or nothing came within the wait.
  boost::system::error_code next_read_error() {
    if (!ended_) read_some(deadline_from_now());
    return ended_.value_or(boost::system::error_code());
  }

  /// Closes the connection from this side.
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  /// Ends this side's sending; the server still may answer.
  void shutdown_send() {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  }

  /// What arrived and was not yet taken by a read above.
  std::string data;

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  [[nodiscard]] Deadline deadline_from_now() const {
    if (wait_ == kNoWaitLimit) return std::nullopt;
    return std::chrono::steady_clock::now() + wait_;
  }

  std::string taken(std::size_t n) {
    std::string out = data.substr(0, n);
    data.erase(0, n);
    return out;
  }

  /// The answer at the start of `data` once all of it is there.
  [[nodiscard]] std::optional<HttpAnswer> answer_at_start() const {
    const std::size_t head_end = data.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    HttpAnswer answer;
    answer.head = data.substr(0, head_end + 4);
    if (answer.head.starts_with("HTTP/") && answer.head.size() > 12)
      answer.status = std::atoi(answer.head.c_str() + 9);
    std::size_t end = head_end + 4;
    const auto length = answer.field("content-length");
    const auto coding = answer.field("transfer-encoding");
    if (coding && HttpAnswer::lowered(*coding).find("chunked") != std::string::npos) {
      for (;;) {
        const std::size_t line_end = data.find("\r\n", end);
        if (line_end == std::string::npos) return std::nullopt;
        const std::size_t size = std::stoul(data.substr(end, line_end - end), nullptr, 16);
        end = line_end + 2;
        if (size == 0) {
          // The trailer fields, if any, end with a blank line of their own.
          if (data.size() < end + 2) return std::nullopt;
          if (data.compare(end, 2, "\r\n") == 0) {
            end += 2;
          } else {
            const std::size_t trailer_end = data.find("\r\n\r\n", end);
            if (trailer_end == std::string::npos) return std::nullopt;
            end = trailer_end + 4;
          }
          break;
        }
        if (data.size() < end + size + 2) return std::nullopt;
        answer.body += data.substr(end, size);
        end += size + 2;
      }
    } else if (length) {
      const std::size_t size = std::stoul(*length);
      if (data.size() < end + size) return std::nullopt;
      answer.body = data.substr(end, size);
      end += size;
    } else if (!(answer.status / 100 == 1 || answer.status == 204 || answer.status == 304)) {
      if (!ended_) return std::nullopt;
      answer.body = data.substr(end);
      end = data.size();
    }
    answer.raw = data.substr(0, end);
    return answer;
  }

  /// One read before `deadline` into `data`; false once the connection ended or time ran out.
  bool read_some(Deadline deadline) {
    if (!socket_.is_open() || ended_) return false;
    int timeout_ms = -1;
    if (deadline) {
      using std::chrono::milliseconds;
      const auto left = std::chrono::duration_cast<milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout_ms = static_cast<int>(std::min<milliseconds::rep>(left.count(), 1'000'000'000));
    }
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) <= 0) return false;
    char buffer[16 * 1024];
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(boost::asio::buffer(buffer), ec);
    if (ec) {
      ended_ = ec;
      return false;
    }
    data.append(buffer, n);
    return true;
  }

  std::chrono::milliseconds wait_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  std::optional<boost::system::error_code> ended_;
};

}  // namespace tabrix::core::test
