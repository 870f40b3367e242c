#pragma once
// An Asio byte stream that a test scripts: each read takes from the next scripted piece only (so
// a test or a fuzz target decides where the reader's bytes are cut), the end of the pieces reads
// as the end of the stream, and every write is recorded whole. Completions are posted to the
// stream's executor, as a socket's would be. Copies share the pieces and the record.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace tabrix::core::test {

class ScriptedStream {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using executor_type = boost::asio::any_io_executor;
  ScriptedStream(executor_type executor, std::deque<Bytes> pieces)
      : executor_(std::move(executor)), pieces_(std::make_shared<std::deque<Bytes>>(std::move(pieces))),
        writes_(std::make_shared<std::vector<Bytes>>()) {}
  executor_type get_executor() { return executor_; }
  /// Every write so far, in order.
  [[nodiscard]] const std::vector<Bytes>& writes() const { return *writes_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buffer) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (pieces_->empty()) {
            ec = boost::asio::error::eof;
          } else {
            Bytes& front = pieces_->front();
            n = std::min(front.size(), buffer.size());
            std::copy_n(front.begin(), n, static_cast<std::uint8_t*>(buffer.data()));
            front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
            if (front.empty()) pieces_->pop_front();
          }
          boost::asio::post(executor_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, boost::asio::mutable_buffer(*boost::asio::buffer_sequence_begin(buffers)));
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer buffer) {
          const auto* data = static_cast<const std::uint8_t*>(buffer.data());
          writes_->emplace_back(data, data + buffer.size());
          boost::asio::post(executor_, [h = std::move(handler), n = buffer.size()]() mutable {
            std::move(h)(boost::system::error_code(), n);
          });
        },
        token, boost::asio::const_buffer(*boost::asio::buffer_sequence_begin(buffers)));
  }

 private:
  executor_type executor_;
  std::shared_ptr<std::deque<Bytes>> pieces_;
  std::shared_ptr<std::vector<Bytes>> writes_;
};

}  // namespace tabrix::core::test
