/*
 * Carries commands and replies over one TCP socket, with hiredis doing the formatting. Commands
 * gather as bytes in out_, and each one that expects a single reply also puts an entry in
 * waiters_. The run task connects, releases the writer, and then feeds what it reads to the reader
 * and passes each whole reply to deliver, which matches it to the oldest waiter. start must come
 * before the first send so that the set-up commands lead the queue. After each wait the tasks look
 * at failed_ again, since fail may have run meanwhile.
 */
#include "redis_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <hiredis/hiredis.h>

#include <array>
#include <cstdlib>
#include <utility>

namespace qvr::platform::detail {
namespace {

using boost::system::error_code;

constexpr std::size_t kReadChunk = 64 * 1024;

// The bytes of one command in the protocol's array form.
std::string format_command(const std::vector<std::string>& args) {
  // The pointers refer into `args`, which outlives the call. Lengths go along so that arguments
  // may contain zero bytes.
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  char* formatted = nullptr;
  const int size = redisFormatCommandArgv(&formatted, static_cast<int>(args.size()), argv.data(), lengths.data());
  if (size < 0) throw std::bad_alloc();
  std::string out(formatted, static_cast<std::size_t>(size));
  redisFreeCommand(formatted);
  return out;
}

RedisError io_error(std::string_view what, const error_code& ec) {
  if (ec == asio::error::eof) return {RedisError::Kind::Io, "redis closed the connection"};
  return {RedisError::Kind::Io, std::string(what) + ": " + ec.message()};
}

}  // namespace

RedisConnection::RedisConnection(RedisStrand strand, RedisEndpoint endpoint)
    : strand_(std::move(strand)), endpoint_(std::move(endpoint)), socket_(strand_) {}

RedisConnection::~RedisConnection() = default;

void RedisConnection::start() {
  if (endpoint_.password) {
    std::vector<std::string> auth{"AUTH"};
    if (endpoint_.user) auth.push_back(*endpoint_.user);
    auth.push_back(*endpoint_.password);
    queue(auth);
    // An entry without a sender still takes its place in the queue; otherwise the reply to AUTH
    // would go to the first real command.
    waiters_.push_back({std::nullopt, "AUTH"});
  }
  // A new Redis connection is already on database 0, so no SELECT is needed for it.
  if (endpoint_.database != 0) {
    queue({"SELECT", std::to_string(endpoint_.database)});
    waiters_.push_back({std::nullopt, "SELECT"});
  }
  asio::co_spawn(strand_, run(shared_from_this()), asio::detached);
}

void RedisConnection::send(const std::vector<std::string>& args, OneShotSender<RedisResult> waiter) {
  if (failed_) {
    waiter.send(std::unexpected(RedisError::closed()));
    return;
  }
  // Bytes and waiter are added with no suspension between them, which keeps both queues in the
  // same order.
  queue(args);
  waiters_.push_back({std::move(waiter), {}});
  start_writing();
}

void RedisConnection::send_subscribe(const std::vector<std::string>& args, UnboundedSender<RedisResult> pushes) {
  if (failed_) {
    (void)pushes.send(std::unexpected(RedisError::closed()));
    return;
  }
  queue(args);
  // No waiter is added: PSUBSCRIBE brings one reply per pattern, and these reach pushes_ once the
  // set-up waiters are used up.
  pushes_.emplace(std::move(pushes));
  start_writing();
}

void RedisConnection::fail(RedisError error) {
  if (failed_) return;
  // Set before the socket closes, so that the tasks woken by the aborted operations see it and end
  // quietly.
  failed_ = true;
  error_code ignored;
  socket_.close(ignored);
  std::deque<Waiter> waiting;
  waiting.swap(waiters_);
  for (Waiter& w : waiting)
    if (w.reply) w.reply->send(std::unexpected(error));
  if (pushes_) {
    (void)pushes_->send(std::unexpected(std::move(error)));
    pushes_.reset();
  }
}

void RedisConnection::queue(const std::vector<std::string>& args) { out_ += format_command(args); }

void RedisConnection::start_writing() {
  // Before the connection is up, commands just gather in out_; run calls this again then. The
  // writing_ flag keeps a second writer from mixing its bytes into the first one's.
  if (!connected_ || writing_ || failed_ || out_.empty()) return;
  writing_ = true;
  asio::co_spawn(strand_, write_queued(shared_from_this()), asio::detached);
}

asio::awaitable<void> RedisConnection::write_queued([[maybe_unused]] std::shared_ptr<RedisConnection> keep_alive) {
  while (!failed_ && !out_.empty()) {
    std::string chunk;
    // The write needs a buffer that stays put, while send may append to out_ during the wait.
    // Those bytes go out together in the next round.
    chunk.swap(out_);
    error_code ec;
    co_await asio::async_write(socket_, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      fail(io_error("writing to redis failed", ec));
      break;
    }
  }
  writing_ = false;
}

asio::awaitable<void> RedisConnection::run([[maybe_unused]] std::shared_ptr<RedisConnection> keep_alive) {
  error_code ec;
  // An address needs no resolver (whose lookups run on a thread of their own).
  const auto address = asio::ip::make_address(endpoint_.host, ec);
  if (!ec) {
    co_await socket_.async_connect({address, endpoint_.port}, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    // The error only said that the host is not a literal address.
    ec.clear();
    asio::ip::tcp::resolver resolver(strand_);
    const auto endpoints = co_await resolver.async_resolve(endpoint_.host, std::to_string(endpoint_.port),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    // If fail ran during the lookup, connecting now would open the closed socket again.
    if (!ec && !failed_)
      co_await asio::async_connect(socket_, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (failed_) co_return;
  if (ec) {
    fail({RedisError::Kind::Connect,
          "cannot connect to redis at " + endpoint_.host + ":" + std::to_string(endpoint_.port) + ": " + ec.message()});
    co_return;
  }
  // Small commands go out without waiting to be merged. A failure here is not checked, and the
  // first read overwrites ec.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  connected_ = true;
  start_writing();

  std::array<char, kReadChunk> buffer;
  while (!failed_) {
    const std::size_t n =
        co_await socket_.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    // Checked before ec, because a read cut off by fail also ends with an error.
    if (failed_) break;
    if (ec) {
      fail(io_error("reading from redis failed", ec));
      break;
    }
    if (auto fed = reader_.feed({buffer.data(), n}); !fed) {
      fail(std::move(fed.error()));
      break;
    }
    // One read may hold several replies or only part of one, so replies are taken until the reader
    // has no whole one left.
    for (;;) {
      auto reply = reader_.next();
      if (!reply) {
        fail(std::move(reply.error()));
        break;
      }
      if (!*reply) break;
      deliver(std::move(**reply));
      if (failed_) break;
    }
  }
}

// Waiters come before pushes. With a password and database 2, a subscriber's first two replies
// settle AUTH and SELECT, and the third is the first to reach pushes_.
void RedisConnection::deliver(RedisReply reply) {
  if (waiters_.empty()) {
    if (pushes_) {
      (void)pushes_->send(std::move(reply));
      return;
    }
    fail({RedisError::Kind::Protocol, "redis sent a reply that no command asked for"});
    return;
  }
  Waiter waiter = std::move(waiters_.front());
  waiters_.pop_front();
  if (waiter.reply) {
    // An error reply is handed over as an ordinary value; it does not harm the connection.
    waiter.reply->send(std::move(reply));
    return;
  }
  // A good set-up reply is dropped. A refused one fails the connection, and the commands queued
  // behind it get this error.
  if (reply.type == RedisReply::Type::Error)
    fail({RedisError::Kind::Connect, "redis refused " + waiter.setup + ": " + reply.text});
}

}  // namespace qvr::platform::detail
