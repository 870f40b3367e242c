/*
 * Joins pieces into one line until a newline completes it or the bound is passed.
 */
#include "instance_line.hpp"

namespace qvr::platform {

LineIntake::State LineIntake::take(std::string_view bytes) {
  if (state_ != State::Partial) return state_;
  const std::size_t end = bytes.find('\n');
  const std::string_view part = bytes.substr(0, end);
  // `held_` never outgrows `limit_`, so the subtraction cannot wrap below zero.
  if (part.size() > limit_ - held_.size()) {
    state_ = State::TooLong;
    std::string().swap(held_);
    return state_;
  }
  held_.append(part);
  if (end != std::string_view::npos) state_ = State::Line;
  return state_;
}

}  // namespace qvr::platform
