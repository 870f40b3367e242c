// Any bytes as the pieces in which a connection of the single-instance hand-over brings its line:
// the first byte is the line's bound, then each piece is a length byte and that many bytes. Taken
// piece by piece, the framing ends as the whole of the bytes says however they were split: the
// line before the first "\n" when it is within the bound, too long when more than the bound came
// before any "\n", still partial otherwise. It never holds more than the bound, and once it has
// ended what comes later changes nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "instance_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tabrix::fuzz::check;
  using qvr::platform::LineIntake;
  if (size == 0) return 0;
  const std::string_view bytes = tabrix::fuzz::as_text(data, size);
  const std::size_t limit = data[0];
  std::vector<std::string_view> pieces;
  std::string whole;
  for (std::size_t at = 1; at < size;) {
    const std::size_t length = data[at++];
    const std::string_view piece = bytes.substr(at, length);
    at += piece.size();
    pieces.push_back(piece);
    whole.append(piece);
  }

  const std::size_t end = whole.find('\n');
  LineIntake::State expected = LineIntake::State::Partial;
  if (end != std::string::npos)
    expected = end <= limit ? LineIntake::State::Line : LineIntake::State::TooLong;
  else if (whole.size() > limit)
    expected = LineIntake::State::TooLong;

  LineIntake split(limit);
  for (const std::string_view piece : pieces) {
    const LineIntake::State state = split.take(piece);
    check(state == split.state() && split.line().size() <= limit);
    if (state != LineIntake::State::Partial) break;
  }
  LineIntake at_once(limit);
  at_once.take(whole);
  for (const LineIntake* intake : {&split, &at_once}) {
    check(intake->state() == expected);
    if (expected == LineIntake::State::Line) check(intake->line() == std::string_view(whole).substr(0, end));
    if (expected == LineIntake::State::Partial) check(intake->line() == whole);
  }
  if (expected != LineIntake::State::Partial) {
    const std::string line = split.line();
    check(split.take("more\n") == expected && split.line() == line);
  }
  return 0;
}
