#pragma once
// Constant values side by side (blanks, numbers, texts and booleans), sixteen bytes a value and a
// text's bytes, instead of a bound node each: what the candidates of an IN list of constants are
// bound to, however many there are.
//
// A list is made by appending and then only read; the bound expressions that copy it share it, and
// reading is safe from any number of threads at once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tabrix-formula/value.hpp"
#include "tabrix-query/syntax/chunked_list.hpp"

namespace tabrix::query {

class ValueList {
 public:
  void push_back(const formula::FormulaValue& v);

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }

  [[nodiscard]] formula::ValueKind kind(std::size_t i) const noexcept {
    return static_cast<formula::ValueKind>(entries_[i].length_and_kind >> kKindShift);
  }
  /// The payload of value `i`; the kind must match.
  [[nodiscard]] double number(std::size_t i) const noexcept;
  [[nodiscard]] std::string_view text(std::size_t i) const noexcept;
  [[nodiscard]] bool boolean(std::size_t i) const noexcept { return entries_[i].payload != 0; }

  /// Value `i` as a formula value.
  [[nodiscard]] formula::FormulaValue value(std::size_t i) const;
  /// Value `i` into `out`, reusing the room `out` already has for a text.
  void read(std::size_t i, formula::FormulaValue& out) const;

 private:
  static constexpr unsigned kKindShift = 56;

  struct Entry {
    std::uint64_t payload = 0;          ///< a number's bits, a boolean, or a text's offset in `texts_`
    std::uint64_t length_and_kind = 0;  ///< a text's length, and the kind in the top byte
  };

  ChunkedList<Entry> entries_;
  std::string texts_;
};

}  // namespace tabrix::query
