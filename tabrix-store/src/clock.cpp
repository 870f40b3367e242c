/*
 * Gives time and sleeping either from the machine's clocks or from a clock moved by hand. The
 * manual clock keeps wall time, monotonic time and the list of requested sleeps under one mutex.
 * Its sleep moves both times forward and returns without waiting out the duration, so code that
 * pauses between attempts runs through its pauses at once.
 */
#include "tabrix-store/clock.hpp"

#include <thread>

namespace tabrix::store {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic_now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) const override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock::~Clock() = default;

std::shared_ptr<const Clock> real_clock() {
  static const auto clock = std::make_shared<const RealClock>();
  return clock;
}

// Times before 1970 give 0; cast straight to unsigned, -5 ms would become a value near 2^64.
std::uint64_t unix_millis(std::chrono::system_clock::time_point t) noexcept {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

ManualClock::ManualClock(std::chrono::system_clock::time_point wall) : wall_(wall) {}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

// Unlike `advance`, which moves the same two times, this also records the requested duration for
// `sleeps`.
void ManualClock::sleep_for(std::chrono::nanoseconds d) const {
  std::lock_guard lock(mutex_);
  auto step = std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  wall_ += step;
  monotonic_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  sleeps_.push_back(d);
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  monotonic_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// Monotonic time stays where it is, so a timeout measured by it is not affected.
void ManualClock::set_wall(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

std::vector<std::chrono::nanoseconds> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace tabrix::store
