#include "tesmark/tds/stream/command_timeout_stream.hpp"

#include <fmt/format.h>

#include <boost/asio/detached.hpp>

namespace tesmark {

std::string short_duration_text(std::chrono::nanoseconds d) {
  struct Unit {
    std::int64_t nanos;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  const std::int64_t n = d.count() < 0 ? 0 : d.count();
  for (const Unit& u : kUnits) {
    if (n < u.nanos && u.nanos != 1) continue;
    std::string text = fmt::format("{}", n / u.nanos);
    if (const std::int64_t rest = n % u.nanos; rest != 0) {
      std::string fraction = fmt::format("{:0{}}", rest, u.digits);
      while (fraction.back() == '0') fraction.pop_back();
      text += "." + fraction;
    }
    return text + u.name;
  }
  return "0ns";
}

TdsError command_timeout_error(std::chrono::nanoseconds d) {
  return TdsError::io(
      IoErrorKind::TimedOut,
      fmt::format("the server did not send the next part of the command result within {} (it may have stalled, or be "
                  "responding too slowly for the configured bound); the connection is now out of sync and must be "
                  "dropped. Adjust the bound with `Config::command_timeout`, or pass `None` to wait indefinitely.",
                  short_duration_text(d)));
}

}  // namespace tesmark

namespace tesmark {

qvr::platform::Clock::time_point CommandDeadline::deadline_from_now() const {
  const auto now = clock_->now();
  // A bound too large to add to the present is no bound in practice.
  const auto far = std::chrono::duration_cast<qvr::platform::Clock::duration>(std::chrono::years(30));
  const auto bound = std::chrono::duration_cast<qvr::platform::Clock::duration>(*bound_);
  return bound > qvr::platform::Clock::time_point::max() - now ? now + far : now + bound;
}

boost::asio::awaitable<void> watch_command_deadline(std::weak_ptr<CommandDeadline> deadline, std::stop_token stop) {
  for (;;) {
    std::shared_ptr<qvr::platform::Clock> clock;
    qvr::platform::Clock::time_point wake;
    {
      const std::shared_ptr<CommandDeadline> self = deadline.lock();
      if (!self || stop.stop_requested()) break;
      const auto now = self->clock_->now();
      if (self->deadline_ && now >= *self->deadline_ && self->waiting_) {
        self->fire();
        co_return;
      }
      // Items move the deadline on without waking the watchdog: it wakes at a deadline that may
      // have moved, and sleeps on to where it is now. Between waits there is none to watch.
      wake = self->deadline_ && now < *self->deadline_ ? *self->deadline_ : self->deadline_from_now();
      clock = self->clock_;
    }
    const bool woke = co_await clock->wait_until(wake, stop);
    if (!woke) break;
  }
  if (const std::shared_ptr<CommandDeadline> self = deadline.lock()) self->watching_ = false;
}

bool CommandDeadline::begin_wait(const boost::asio::any_io_executor& executor) {
  if (!deadline_) deadline_ = deadline_from_now();
  if (clock_->now() >= *deadline_) {
    fire();
    return false;
  }
  waiting_ = true;
  cancelled_ = false;
  if (!watching_ && !stop_.stop_requested()) {
    watching_ = true;
    boost::asio::co_spawn(executor, watch_command_deadline(weak_from_this(), stop_.get_token()), boost::asio::detached);
  }
  return true;
}

bool CommandDeadline::end_wait() noexcept {
  // A fire during the wait ended it.
  return std::exchange(waiting_, false);
}

void CommandDeadline::fire() {
  deadline_.reset();
  fired_ = true;
  watching_ = false;
  *out_of_sync_ = true;
  if (std::exchange(waiting_, false)) {
    // Set first: a read in flight is cancelled by the signal, the next one by the flag.
    cancelled_ = true;
    cancel_.emit(boost::asio::cancellation_type::all);
  }
}

boost::asio::awaitable<std::expected<void, IoFailure>> DeadlineReader::buffer_at_least(std::size_t n) {
  // Packets received already are taken without the deadline: only a read waits.
  if (inner_.buffer_received(n)) co_return std::expected<void, IoFailure>{};
  if (!deadline_.bound_) co_return co_await inner_.buffer_at_least(n);
  const auto timed_out = [this] {
    return std::unexpected(IoFailure{IoErrorKind::TimedOut, deadline_.timeout_error().text()});
  };
  if (!deadline_.begin_wait(co_await boost::asio::this_coro::executor)) co_return timed_out();
  // The read is awaited here, not run as a task: the deadline cancels it through its slot and flag.
  std::expected<void, IoFailure> filled;
  try {
    filled = co_await inner_.buffer_at_least_cancelled_by(n, ReadCancellation{deadline_.cancel_.slot(),
                                                                              &deadline_.cancelled_});
  } catch (...) {
    deadline_.end_wait();
    throw;
  }
  if (!deadline_.end_wait()) co_return timed_out();
  co_return filled;
}

}  // namespace tesmark
