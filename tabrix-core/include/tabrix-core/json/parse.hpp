#pragma once
// Reading JSON text into the free-form value: the reading of every member whose value is any JSON
// value, and of documents that have no typed form.

#include <expected>
#include <memory>
#include <string_view>
#include <utility>

#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/scanner.hpp"
#include "tabrix-core/json/value.hpp"

namespace tabrix::core::json {

/// Reads one whole document: whitespace, one value, whitespace, and nothing else ("trailing
/// characters" otherwise). On failure gives the first syntax error, placed at its line and column;
/// there is no partial value.
///
/// The value holds what the text holds: objects keep their keys in document order, and a key given
/// twice keeps its first place and takes the later value. A number written without fraction and
/// exponent is Unsigned when within 0..2^64-1 and Signed when negative and within -2^63..-1; every
/// other number (minus zero, larger integers, fractions, exponents) is the Float nearest to it, and
/// a number beyond the range of a double fails with "number out of range". 127 arrays and objects
/// may be open at once; the 128th fails with "recursion limit exceeded".
[[nodiscard]] std::expected<Value, Error> parse_value(std::string_view text);

/// As `parse_value`, but an object keeps every member as written, a repeated key included: a
/// document handed on to a typed reader (a command's arguments), so that the reader refuses a key
/// given twice as it does when it reads the text itself.
[[nodiscard]] std::expected<Value, Error> parse_buffered_value(std::string_view text);

/// The value that the reading of a document holds for `number`: Unsigned, Signed or Float as the
/// number's kind is.
[[nodiscard]] inline Value number_value(const Number& number) noexcept {
  switch (number.kind) {
    case Number::Kind::Unsigned: return Value(number.u);
    case Number::Kind::Signed: return Value(number.i);
    case Number::Kind::Float: return Value(number.f);
  }
  std::unreachable();
}

/// Reads one value at the scanner's cursor, whitespace before it included, and leaves the cursor
/// just past it. Nesting draws on the scanner's budget, so a value read inside a typed record counts
/// the levels of the records around it. The scanner's text need not end after the value.
[[nodiscard]] std::expected<Value, Error> read_value(Scanner& scanner);

/// Reads one value at the scanner's cursor into `out`, as `read_value` reads it: a text or a number
/// made in the old value's place (the common cell values, without setting up a parse for one
/// token), anything else by `read_value`.
[[nodiscard]] inline std::expected<void, Error> read_value_into(Scanner& s, Value& out) {
  // A move assignment, with its case for every kind, is more than the compiler will inline here.
  const auto replace = [&out](auto scalar) {
    std::destroy_at(&out);
    std::construct_at(&out, scalar);
  };
  switch (s.peek()) {
    case '"': {
      const std::string_view text = s.string_or_fault();
      if (text.data() == nullptr) return std::unexpected(s.take_fault());
      replace(text);
      return {};
    }
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number number;
      if (!s.read_short_integer(number)) {
        auto other = s.read_number();
        if (!other) return std::unexpected(std::move(other.error()));
        number = *other;
      }
      switch (number.kind) {
        case Number::Kind::Unsigned: replace(number.u); break;
        case Number::Kind::Signed: replace(number.i); break;
        case Number::Kind::Float: replace(number.f); break;
      }
      return {};
    }
    default: {
      auto value = read_value(s);
      if (!value) return std::unexpected(std::move(value.error()));
      out = std::move(*value);
      return {};
    }
  }
}

/// Checks one value as `read_value` reads it (the same errors, in the same places) without building
/// it, and leaves the cursor just past it. Allocates nothing that grows with the value, beyond the
/// scanner's buffer for a string with escapes.
[[nodiscard]] std::expected<void, Error> check_value(Scanner& scanner);

/// As `read_value`, but an object keeps every member as written, a repeated key included: the
/// content that a tagged or untagged union holds aside until it knows how to read it.
[[nodiscard]] std::expected<Value, Error> read_buffered_value(Scanner& scanner);

}  // namespace tabrix::core::json
