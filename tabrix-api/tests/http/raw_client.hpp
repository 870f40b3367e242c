#pragma once
// A client over a plain loopback socket, for what a library client would not send: half a request
// head, a body that stops short of its declared length, a connection that sends nothing. Every
// wait is bounded, so that a server that never answers or never closes fails the test instead of
// hanging it; a passing test waits only as long as the server takes.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tabrix::api::test {

class RawClient {
 public:
  /// Connects to 127.0.0.1:`port`; `connected()` tells whether that worked.
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) close();
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }

  /// Writes all of `bytes`; false when the connection fails.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  /// Whether the server ended the connection (its end of input or a reset) within `give_up`;
  /// what it sent meanwhile goes to `data`.
  bool closed_within(std::chrono::milliseconds give_up = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + give_up;
    while (read_some(deadline)) {
    }
    return ended_;
  }

  /// The next whole answer (its head, which must declare a "content-length", and its body)
  /// within `give_up`; nothing when it does not come in time.
  std::optional<std::string> answer(std::chrono::milliseconds give_up = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + give_up;
    for (;;) {
      if (const auto length = answer_length()) {
        if (data.size() >= *length) {
          std::string out = data.substr(0, *length);
          data.erase(0, *length);
          return out;
        }
      }
      if (!read_some(deadline)) return std::nullopt;
    }
  }

  /// Whether `text` arrived within `give_up`; what came up to its end is taken off `data`.
  bool received(std::string_view text, std::chrono::milliseconds give_up = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + give_up;
    for (;;) {
      if (const std::size_t at = data.find(text); at != std::string::npos) {
        data.erase(0, at + text.size());
        return true;
      }
      if (!read_some(deadline)) return false;
    }
  }

  /// What arrived and was not yet taken by `answer` or `received`.
  std::string data;

 private:
  /// The length of the answer at the start of `data` once its head is there.
  [[nodiscard]] std::optional<std::size_t> answer_length() const {
    const std::size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::string head = data.substr(0, end);
    std::ranges::transform(head, head.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t field = head.find("\r\ncontent-length:");
    if (field == std::string::npos) return std::nullopt;
    return end + 4 + std::stoul(head.substr(field + 17));
  }

  /// One read before `deadline` into `data`; false once the connection ended or time ran out.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || ended_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[16 * 1024];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    data.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_;
  bool ended_ = false;
};

}  // namespace tabrix::api::test
