#pragma once
// The framing of the single-instance hand-over (single_instance.hpp): one line, the bytes a
// connection brings up to its first "\n", in whatever pieces the reads give them. Both ends read
// through it: the running copy a launch's command line, the launch the running copy's answer.
//
// Pure; one intake per connection, not shared across threads.

#include <cstddef>
#include <string>
#include <string_view>

namespace qvr::platform {

class LineIntake {
 public:
  enum class State {
    /// No "\n" yet, and no more than the bound before it.
    Partial,
    /// The line came whole; `line()` holds it.
    Line,
    /// More than the bound came before any "\n".
    TooLong,
  };

  /// A line of at most `limit` bytes, its "\n" not counted.
  explicit LineIntake(std::size_t limit) noexcept : limit_(limit) {}

  /// Takes the next bytes the connection brought. Once the state is `Line` or `TooLong` it stays
  /// so and later bytes are not looked at; what came after the "\n" is not kept. Never holds more
  /// than the bound.
  State take(std::string_view bytes);
  [[nodiscard]] State state() const noexcept { return state_; }
  /// The line without its "\n" once the state is `Line`; what came so far before that.
  [[nodiscard]] const std::string& line() const noexcept { return held_; }

 private:
  std::size_t limit_;
  std::string held_;
  State state_ = State::Partial;
};

}  // namespace qvr::platform
