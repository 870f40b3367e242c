#pragma once
// The value ordering of `compare_formula_values`, worked out once per value for sorting.
//
// Comparing two formula values directly reads numbers, dates and lower-cased texts out of both
// sides on every comparison; a sort makes that n log n times. A `FormulaSortKey` holds everything
// the comparison would read from one value, with the texts already turned into collation bytes,
// so that `compare_sort_keys` compares numbers, flags and bytes only and answers exactly what
// `compare_formula_values` answers for the two values (not comparable included).
//
// All functions are pure and safe to call from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "tabrix-formula/value.hpp"

namespace tabrix::formula {

/// Bytes whose byte order (as `memcmp` and `std::string` compare) is the order of `collate_texts`:
/// equal bytes exactly for texts that collate as equivalent. Primary weights come first (each
/// under a prefix-free code with no zero byte), then, after a zero byte, the accent weights and
/// the case weights; zero weights at the end of a level are left out.
[[nodiscard]] std::string collation_bytes(std::string_view text);

/// Whether every byte of `text` is an ASCII character with a primary weight of its own (TAB to CR
/// and the printable characters). Each such character weighs differently from every other one
/// but its other letter case, so two such texts, trimmed of script white space, collate as
/// equivalent with case ignored exactly when their `plain_text_fold`s are equal: an equality test
/// needs neither collation bytes nor a date or number reading of them. A text with any other
/// byte (an ignorable control, or anything outside ASCII) may collate equal to a plain one.
[[nodiscard]] bool is_plain_collation_text(std::string_view text) noexcept;

/// `text` trimmed of script white space with its ASCII letters in lower case; see
/// `is_plain_collation_text`.
[[nodiscard]] std::string plain_text_fold(std::string_view text);

/// What `compare_formula_values` reads from one value.
struct FormulaSortKey {
  ValueKind kind = ValueKind::Blank;
  /// Blank or the empty text.
  bool empty = true;
  /// `formula_truthy` of the value.
  bool truth = false;
  /// A finite number, or a text that `text_to_number` reads; `number` holds it.
  bool has_number = false;
  /// Texts only: the text has a `to_date_text`; `date_bytes` holds it.
  bool has_date = false;
  /// `plain_bytes` is set: the value is a number, or a text with white space at an end.
  bool plain_differs = false;
  double number = 0;
  /// `collation_bytes` of the date text.
  std::string date_bytes;
  /// `collation_bytes` of the text trimmed of script white space and lower-cased.
  std::string text_bytes;
  /// `collation_bytes` of `formula_value_text` lower-cased and untrimmed, when `plain_differs`;
  /// otherwise it would equal `text_bytes` and `plain()` reads that.
  std::string plain_bytes;

  [[nodiscard]] std::string_view plain() const noexcept { return plain_differs ? plain_bytes : text_bytes; }
};

/// The key of `value`; booleans and empty values keep no bytes.
[[nodiscard]] FormulaSortKey formula_sort_key(const FormulaValue& value);

/// `compare_formula_values(a, b)` of the values the keys were made from.
[[nodiscard]] ValueOrder compare_sort_keys(const FormulaSortKey& left, const FormulaSortKey& right) noexcept;

}  // namespace tabrix::formula
