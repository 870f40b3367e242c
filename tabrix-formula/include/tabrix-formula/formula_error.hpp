#pragma once
// What the formula language reports when it refuses a formula: one message and the piece of the
// formula text it points at. The parser stops at its first error; the checker collects several.

#include <cstdint>
#include <string>

namespace tabrix::formula {

/// A piece of the formula text in UTF-16 code units from its start (a character above U+FFFF counts
/// two), so that the editor can mark it with its own string indices. `start` is inclusive, `end`
/// exclusive; an empty span (`start == end`) points between two units.
struct TextSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

struct FormulaError {
  std::string message;  ///< the sentence the user reads, complete
  TextSpan span;

  friend bool operator==(const FormulaError&, const FormulaError&) = default;
};

}  // namespace tabrix::formula
