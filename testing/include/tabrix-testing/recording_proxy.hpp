#pragma once
// A loopback proxy that stands between an HTTP client and its server and records every request
// that passes, for tests that check a client's requests byte for byte against a real server.
//
// It listens on a free port of 127.0.0.1 and forwards each connection to 127.0.0.1:`target_port`
// byte for byte in both directions, ends included: a client that stops sending (or breaks a body
// off and closes) makes the proxy end its sending to the server the same way, so the server sees
// exactly what the client did. It changes nothing; it reads the client's bytes as HTTP/1.1
// requests (heads, bodies by "Content-Length" or by chunks, any number per connection) and keeps
// one `RecordedRequest` per request in arrival order, its head recorded as soon as it is whole.
//
// Option: a gate, which sees each request once it is whole, before it goes on, and may answer it
// in the server's stead (then the proxy sends that reply and closes the connection, and the server
// never sees the request). With a gate a request's bytes wait in the proxy until it is whole.
// The proxy runs on threads of its own (one per direction of each connection), and the gate is
// called on them; `requests` and `wait_for_requests` may be called from any thread. Dropping it
// ends every connection still open.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tabrix-testing/loopback_socket.hpp"
#include "tabrix-testing/recorded_request.hpp"

namespace tabrix::core::test {

class RecordingProxy {
 public:
  /// Given a whole request: nothing to pass it on, or the bytes to answer instead.
  using Gate = std::function<std::optional<std::string>(const RecordedRequest&)>;

  explicit RecordingProxy(std::uint16_t target_port, Gate gate = {})
      : target_port_(target_port), gate_(std::move(gate)) {
    std::tie(listener_, port_) = listen_on_loopback(64);
    accepter_ = std::thread([this] { accept_all(); });
  }
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;
  ~RecordingProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    accepter_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      for (const auto& link : links_) link->end();
      threads = std::move(threads_);
    }
    for (std::thread& t : threads) t.join();
    ::close(listener_);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:PORT" followed by `path`.
  [[nodiscard]] std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  /// The requests whose heads came, in order, as far as they came.
  [[nodiscard]] std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const Entry& entry : entries_) out.push_back(entry.request);
    return out;
  }

  /// Waits until at least `count` requests came and each ended (its body whole, or its connection
  /// closed); false when `limit` passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      if (entries_.size() < count) return false;
      for (std::size_t i = 0; i < count; ++i) {
        if (!entries_[i].request.complete && !entries_[i].settled) return false;
      }
      return true;
    });
  }

 private:
  struct Entry {
    RecordedRequest request;
    bool settled = false;  // its connection ended
  };

  // Both sockets of one connection; the last of its two threads closes them.
  struct Link {
    int client = -1;
    int server = -1;
    std::mutex mutex;
    int running = 2;
    // Wakes both threads; a link already closed is left alone (its numbers may be reused).
    void end() {
      std::lock_guard lock(mutex);
      if (running == 0) return;
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(server, SHUT_RDWR);
    }
    void done() {
      std::lock_guard lock(mutex);
      if (--running > 0) return;
      ::close(client);
      ::close(server);
    }
  };

  // Reads a client's bytes as requests, in the order they arrive.
  class Reader {
   public:
    explicit Reader(RecordingProxy& proxy) : proxy_(proxy) {}

    void feed(std::string_view bytes) {
      pending_.append(bytes);
      while (step()) {
      }
    }
    void ended() {
      std::lock_guard lock(proxy_.mutex_);
      if (current_) proxy_.entries_[*current_].settled = true;
      proxy_.changed_.notify_all();
    }
    /// The requests that became whole since the last call: each one's length in bytes on the
    /// wire and what was recorded of it, in order.
    std::vector<std::pair<std::size_t, RecordedRequest>> take_whole() {
      std::vector<std::pair<std::size_t, RecordedRequest>> out;
      std::lock_guard lock(proxy_.mutex_);
      for (const auto& [length, index] : whole_) out.emplace_back(length, proxy_.entries_[index].request);
      whole_.clear();
      return out;
    }

   private:
    enum class State { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailer };

    // One piece of parsing; false when more bytes are needed.
    bool step() {
      switch (state_) {
        case State::Head: {
          const std::size_t end = pending_.find("\r\n\r\n");
          if (end == std::string::npos) return false;
          const std::string head = pending_.substr(0, end);
          consume(end + 4);
          start(head);
          return true;
        }
        case State::Length: {
          const std::size_t n = std::min<std::size_t>(left_, pending_.size());
          body(pending_.substr(0, n));
          consume(n);
          left_ -= n;
          if (left_ == 0) finish();
          return !pending_.empty() && state_ == State::Head;
        }
        case State::ChunkSize: {
          const std::size_t end = pending_.find("\r\n");
          if (end == std::string::npos) return false;
          left_ = std::stoull(pending_.substr(0, end), nullptr, 16);
          consume(end + 2);
          state_ = left_ == 0 ? State::Trailer : State::ChunkData;
          return true;
        }
        case State::ChunkData: {
          const std::size_t n = std::min<std::size_t>(left_, pending_.size());
          body(pending_.substr(0, n));
          consume(n);
          left_ -= n;
          if (left_ > 0) return false;
          state_ = State::ChunkEnd;
          return true;
        }
        case State::ChunkEnd:
          if (pending_.size() < 2) return false;
          consume(2);
          state_ = State::ChunkSize;
          return true;
        case State::Trailer: {
          const std::size_t end = pending_.find("\r\n");
          if (end == std::string::npos) return false;
          const bool blank = end == 0;
          consume(end + 2);
          if (blank) finish();
          return true;
        }
      }
      return false;
    }

    void start(const std::string& head) {
      RecordedRequest request;
      const std::size_t line_end = head.find("\r\n");
      const std::string line = head.substr(0, line_end);
      const std::size_t first = line.find(' ');
      const std::size_t last = line.rfind(' ');
      request.method = line.substr(0, first);
      if (first != std::string::npos && last > first) request.target = line.substr(first + 1, last - first - 1);
      for (std::size_t at = line_end; at != std::string::npos && at < head.size();) {
        const std::size_t from = at + 2;
        const std::size_t next = head.find("\r\n", from);
        const std::string field = head.substr(from, next == std::string::npos ? std::string::npos : next - from);
        const std::size_t colon = field.find(':');
        std::string value = colon == std::string::npos ? std::string() : field.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        request.headers.emplace_back(field.substr(0, colon), value);
        at = next;
      }
      const auto coding = request.header("transfer-encoding");
      const auto length = request.header("content-length");
      if (coding && coding->find("chunked") != std::string::npos) {
        state_ = State::ChunkSize;
      } else if (length && std::stoull(*length) > 0) {
        left_ = std::stoull(*length);
        state_ = State::Length;
      } else {
        request.complete = true;
        state_ = State::Head;
      }
      std::lock_guard lock(proxy_.mutex_);
      current_ = proxy_.entries_.size();
      if (request.complete) whole(*current_);
      proxy_.entries_.push_back({std::move(request), false});
      proxy_.changed_.notify_all();
    }
    void body(std::string_view bytes) {
      std::lock_guard lock(proxy_.mutex_);
      proxy_.entries_[*current_].request.body.append(bytes);
    }
    void finish() {
      state_ = State::Head;
      std::lock_guard lock(proxy_.mutex_);
      proxy_.entries_[*current_].request.complete = true;
      whole(*current_);
      proxy_.changed_.notify_all();
    }
    void consume(std::size_t n) {
      pending_.erase(0, n);
      request_bytes_ += n;
    }
    void whole(std::size_t index) {
      whole_.emplace_back(std::exchange(request_bytes_, 0), index);
    }

    RecordingProxy& proxy_;
    std::string pending_;
    State state_ = State::Head;
    std::uint64_t left_ = 0;
    std::optional<std::size_t> current_;
    std::size_t request_bytes_ = 0;  // of the current request, read so far
    std::vector<std::pair<std::size_t, std::size_t>> whole_;  // length and entry of whole requests
  };

  void accept_all() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_ || errno != EINTR) return;
        continue;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in target = loopback_address(target_port_);
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        if (server >= 0) ::close(server);
        ::close(client);
        continue;
      }
      auto link = std::make_shared<Link>();
      link->client = client;
      link->server = server;
      std::lock_guard lock(mutex_);
      links_.push_back(link);
      threads_.emplace_back([this, link] { forward_requests(*link); });
      threads_.emplace_back([link] { forward_replies(*link); });
    }
  }

  // Client to server, read as requests on the way.
  void forward_requests(Link& link) {
    Reader reader(*this);
    std::string held;  // with a gate: the bytes of requests not yet whole
    char buffer[64 * 1024];
    for (bool open = true; open;) {
      const ssize_t n = ::recv(link.client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      if (!gate_) {
        open = send_all(link.server, buffer, static_cast<std::size_t>(n));
        continue;
      }
      held.append(buffer, static_cast<std::size_t>(n));
      for (const auto& [length, request] : reader.take_whole()) {
        if (const std::optional<std::string> reply = gate_(request)) {
          (void)send_all(link.client, reply->data(), reply->size());
          ::shutdown(link.client, SHUT_RDWR);
          ::shutdown(link.server, SHUT_RDWR);
          open = false;
          break;
        }
        if (!(open = send_all(link.server, held.data(), length))) break;
        held.erase(0, length);
      }
    }
    // The server sees the client's end as the client made it.
    ::shutdown(link.server, SHUT_WR);
    reader.ended();
    link.done();
  }

  static void forward_replies(Link& link) {
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::recv(link.server, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (!send_all(link.client, buffer, static_cast<std::size_t>(n))) break;
    }
    ::shutdown(link.client, SHUT_WR);
    link.done();
  }

  static bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  std::uint16_t target_port_;
  Gate gate_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread accepter_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::thread> threads_;
};

}  // namespace tabrix::core::test
