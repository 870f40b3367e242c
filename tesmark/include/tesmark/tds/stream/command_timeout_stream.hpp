#pragma once
// The one command deadline: it bounds each wait for the next item of a command's result (the
// deadline restarts after every item), not the whole command. When it fires the connection's
// shared out-of-sync flag is set for good, since the rest of the answer is still on the wire.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/clock.hpp"
#include "tesmark/error.hpp"

namespace tesmark {

/// "30s", "1.5s", "250ms", "3µs", "7ns": whole units and a fraction without trailing zeros.
[[nodiscard]] std::string short_duration_text(std::chrono::nanoseconds d);

/// The error the deadline yields for a bound `d`.
[[nodiscard]] TdsError command_timeout_error(std::chrono::nanoseconds d);

/// Wraps a stream whose `next()` gives an awaitable item; `Item` is what the inner stream gives,
/// and the wrapper gives it or the time-out error.
template <typename Inner>
class CommandTimeoutStream {
 public:
  using Item = typename decltype(std::declval<Inner&>().next())::value_type;

  CommandTimeoutStream(Inner inner, std::optional<std::chrono::nanoseconds> timeout,
                       std::shared_ptr<qvr::platform::Clock> clock, std::shared_ptr<bool> out_of_sync)
      : inner_(std::move(inner)), timeout_(timeout), clock_(std::move(clock)), out_of_sync_(std::move(out_of_sync)) {}

  [[nodiscard]] Inner& inner() noexcept { return inner_; }

  /// The inner stream's next item, or the time-out error when none came within the bound.
  boost::asio::awaitable<std::variant<Item, TdsError>> next() {
    using namespace boost::asio::experimental::awaitable_operators;
    if (!timeout_) {
      Item item = co_await inner_.next();
      co_return std::variant<Item, TdsError>(std::move(item));
    }
    const auto now = clock_->now();
    // A bound too large to add to the present is no bound in practice.
    const auto far = std::chrono::duration_cast<qvr::platform::Clock::duration>(std::chrono::years(30));
    const auto bound = std::chrono::duration_cast<qvr::platform::Clock::duration>(*timeout_);
    const auto deadline = bound > qvr::platform::Clock::time_point::max() - now ? now + far : now + bound;
    auto item_wait = inner_.next();
    auto deadline_wait = clock_->wait_until(deadline);
    std::variant<Item, bool> first = co_await (std::move(item_wait) || std::move(deadline_wait));
    if (first.index() == 0) co_return std::variant<Item, TdsError>(std::move(std::get<0>(first)));
    *out_of_sync_ = true;
    co_return std::variant<Item, TdsError>(command_timeout_error(*timeout_));
  }

 private:
  Inner inner_;
  std::optional<std::chrono::nanoseconds> timeout_;
  std::shared_ptr<qvr::platform::Clock> clock_;
  std::shared_ptr<bool> out_of_sync_;
};

}  // namespace tesmark
