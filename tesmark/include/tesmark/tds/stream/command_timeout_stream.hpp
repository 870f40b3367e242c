#pragma once
// The one command deadline: it bounds each wait for the next item of a command's result (the
// deadline restarts after every item), not the whole command. When it fires the connection's
// shared out-of-sync flag is set for good, since the rest of the answer is still on the wire.
//
// The deadline is armed only when the result must wait for the server: an item decoded from
// bytes already received costs nothing. An inner stream that reads through a `PacketReader`
// takes the deadline's reader (`DeadlineReader`), whose waits are the only ones bounded; any other
// inner stream has each whole item bounded.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "platform/clock.hpp"
#include "tesmark/error.hpp"
#include "tesmark/tds/codec/packet_reader.hpp"

namespace tesmark {

/// "30s", "1.5s", "250ms", "3µs", "7ns": whole units and a fraction without trailing zeros.
[[nodiscard]] std::string short_duration_text(std::chrono::nanoseconds d);

/// The error the deadline yields for a bound `d`.
[[nodiscard]] TdsError command_timeout_error(std::chrono::nanoseconds d);

/// The deadline of one command's result: absent until a wait begins, then fixed at that instant
/// plus the bound until an item arrives. One watchdog task per deadline sleeps towards it and
/// cancels the wait in progress when it passes, so a wait costs no timer of its own: a timer is
/// set once per bound at most, however many waits there are. The watchdog runs from the first
/// wait to the answer's end (`close`), the deadline's firing or its destruction, so an answer
/// read only in part keeps one wait parked on the clock (and its executor busy) until then.
/// Shared (through `shared_ptr`) by the stream that yields the items and the reader whose waits
/// it bounds; one task waits at a time.
class CommandDeadline : public std::enable_shared_from_this<CommandDeadline> {
 public:
  CommandDeadline(std::optional<std::chrono::nanoseconds> bound, std::shared_ptr<qvr::platform::Clock> clock,
                  std::shared_ptr<bool> out_of_sync)
      : bound_(bound), clock_(std::move(clock)), out_of_sync_(std::move(out_of_sync)) {}
  /// Ends the watchdog.
  ~CommandDeadline() { stop_.request_stop(); }
  CommandDeadline(const CommandDeadline&) = delete;
  CommandDeadline& operator=(const CommandDeadline&) = delete;

  [[nodiscard]] const std::optional<std::chrono::nanoseconds>& bound() const noexcept { return bound_; }
  /// Whether the deadline passed during a wait since this was last asked.
  [[nodiscard]] bool take_fired() noexcept { return std::exchange(fired_, false); }
  /// An item came: the next wait starts a new bound.
  void item_arrived() noexcept { deadline_.reset(); }
  /// The answer is over: the watchdog ends now rather than with the deadline.
  void close() noexcept { stop_.request_stop(); }

  /// Runs `wait` under the deadline, arming it when it is not armed. Nothing when the deadline
  /// passed first: `wait` is then cancelled (it must end when its Asio operation is), the
  /// connection marked out of sync and `take_fired` set.
  template <class T>
  boost::asio::awaitable<std::optional<T>> run(boost::asio::awaitable<T> wait) {
    if (!bound_) {
      T done = co_await std::move(wait);
      co_return std::optional<T>(std::move(done));
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    if (!begin_wait(executor)) co_return std::optional<T>();
    auto bounded = boost::asio::co_spawn(
        executor, std::move(wait),
        boost::asio::bind_cancellation_slot(cancel_.slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
    std::tuple<std::exception_ptr, T> done = co_await std::move(bounded);
    if (!end_wait()) co_return std::optional<T>();
    if (std::get<0>(done)) std::rethrow_exception(std::get<0>(done));
    co_return std::optional<T>(std::move(std::get<1>(done)));
  }

  /// `command_timeout_error` of the bound (which is set whenever the deadline fired).
  [[nodiscard]] TdsError timeout_error() const { return command_timeout_error(bound_.value_or(std::chrono::nanoseconds{})); }

 private:
  friend boost::asio::awaitable<void> watch_command_deadline(std::weak_ptr<CommandDeadline> deadline,
                                                            std::stop_token stop);
  friend class DeadlineReader;

  /// Arms the deadline if need be and starts the watchdog; false when the deadline has passed
  /// already (then fired).
  bool begin_wait(const boost::asio::any_io_executor& executor);
  /// False when the deadline fired during the wait.
  bool end_wait() noexcept;
  void fire();
  [[nodiscard]] qvr::platform::Clock::time_point deadline_from_now() const;

  std::optional<std::chrono::nanoseconds> bound_;
  std::shared_ptr<qvr::platform::Clock> clock_;
  std::shared_ptr<bool> out_of_sync_;
  std::optional<qvr::platform::Clock::time_point> deadline_;
  bool waiting_ = false;
  bool watching_ = false;
  bool fired_ = false;
  // The wait under way was cancelled: what a read started after the signal looks at.
  bool cancelled_ = false;
  boost::asio::cancellation_signal cancel_;
  std::stop_source stop_;
};

/// A reader over the connection's reader whose waits for more of the answer run under a command
/// deadline; bytes already buffered are handed out as they are. When the deadline passes, the
/// wait fails as `TimedOut` with the time-out text, which a decoder turns into that same error.
/// The inner reader and the deadline must outlive it.
class DeadlineReader final : public PacketReader {
 public:
  DeadlineReader(PacketReader& inner, CommandDeadline& deadline) : inner_(inner), deadline_(deadline) {}

  [[nodiscard]] std::span<const std::uint8_t> buffered() const noexcept override { return inner_.buffered(); }
  void consume(std::size_t n) noexcept override { inner_.consume(n); }
  boost::asio::awaitable<std::expected<void, IoFailure>> buffer_at_least(std::size_t n) override;
  bool buffer_received(std::size_t n) override { return inner_.buffer_received(n); }
  [[nodiscard]] bool response_ended() const noexcept override { return inner_.response_ended(); }
  void set_packet_size(std::uint32_t size) noexcept override { inner_.set_packet_size(size); }
  [[nodiscard]] PacketReader& unwrapped() noexcept override { return inner_.unwrapped(); }

 private:
  PacketReader& inner_;
  CommandDeadline& deadline_;
};

/// What an inner stream does to have only its own waits bounded: it is handed the deadline once,
/// before its first item, and reads through a `DeadlineReader` over it.
template <typename Inner>
concept BoundsItsOwnWaits = requires(Inner& inner, std::shared_ptr<CommandDeadline> deadline) {
  inner.bound_waits_by(deadline);
};

/// Wraps a stream whose `next()` gives an awaitable item; `Item` is what the inner stream gives,
/// and the wrapper gives it or the time-out error.
template <typename Inner>
class CommandTimeoutStream {
 public:
  using Item = typename decltype(std::declval<Inner&>().next())::value_type;

  CommandTimeoutStream(Inner inner, std::optional<std::chrono::nanoseconds> timeout,
                       std::shared_ptr<qvr::platform::Clock> clock, std::shared_ptr<bool> out_of_sync)
      : inner_(std::move(inner)),
        deadline_(std::make_shared<CommandDeadline>(timeout, std::move(clock), std::move(out_of_sync))) {
    if constexpr (BoundsItsOwnWaits<Inner>) inner_.bound_waits_by(deadline_);
  }

  [[nodiscard]] Inner& inner() noexcept { return inner_; }

  /// The inner stream's next item when it has one without a wait (`Inner::try_next`): true with
  /// the item in `item`, false when it needs a wait (then `next()`). No wait, no deadline: an item
  /// from bytes already received never times out.
  bool try_next(Item& item)
    requires BoundsItsOwnWaits<Inner> && requires(Inner& inner, Item& out) { inner.try_next(out); }
  {
    if (!inner_.try_next(item)) return false;
    if constexpr (requires { inner_.finished(); }) {
      if (inner_.finished()) deadline_->close();
    }
    deadline_->item_arrived();
    return true;
  }

  /// The rows the inner stream has received already (`Inner::try_next_rows`): no wait, no
  /// deadline, as for `try_next`.
  template <class Rows>
  std::size_t try_next_rows(Rows rows)
    requires BoundsItsOwnWaits<Inner> && requires(Inner& inner, Rows out) { inner.try_next_rows(out); }
  {
    const std::size_t count = inner_.try_next_rows(rows);
    if (count != 0) deadline_->item_arrived();
    return count;
  }

  /// The inner stream's next item, or the time-out error when none came within the bound.
  boost::asio::awaitable<std::variant<Item, TdsError>> next() {
    if constexpr (BoundsItsOwnWaits<Inner>) {
      Item item = co_await inner_.next();
      if constexpr (requires { inner_.finished(); }) {
        if (inner_.finished()) deadline_->close();
      }
      // The inner stream's own failure at the deadline is the time-out, said once, here.
      if (deadline_->take_fired()) co_return std::variant<Item, TdsError>(deadline_->timeout_error());
      deadline_->item_arrived();
      co_return std::variant<Item, TdsError>(std::move(item));
    } else {
      auto item_wait = inner_.next();
      std::optional<Item> item = co_await deadline_->run(std::move(item_wait));
      if (deadline_->take_fired() || !item) co_return std::variant<Item, TdsError>(deadline_->timeout_error());
      deadline_->item_arrived();
      co_return std::variant<Item, TdsError>(std::move(*item));
    }
  }

 private:
  Inner inner_;
  std::shared_ptr<CommandDeadline> deadline_;
};

}  // namespace tesmark
