#pragma once
// The pull scanner under every reading of JSON text: it walks the bytes of one document, hands out
// its tokens one at a time and produces the syntax errors, each placed at its line and column.
//
// The scanner knows JSON's syntax and nothing of the types read from it: the parse into a free-form
// value and the typed readers of stored documents both drive it, so all of them give the same
// messages at the same points for the same broken text.
//
// Where an error is placed. The line is 1 plus the number of line feeds before the point, the column
// the number of bytes between the start of the point's line and the point. The point is one of:
//   - just past an offending byte (an unexpected byte, a byte that breaks a number, string or
//     literal, the bracket that exceeds the nesting limit), so the column is that byte's own column
//     counted from 1;
//   - the end of the input, when the text ends inside a value;
//   - the cursor, for errors about a token already read whole (a number out of range, and the data
//     errors of typed readers).
//
// Errors are values: every operation that can fail returns std::expected and leaves the scanner in
// an unspecified but safe state; the first error ends a reading.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tabrix-core/json/error.hpp"

namespace tabrix::core::json {

/// A JSON number as written in the text, classified as the value type holds numbers.
struct Number {
  enum class Kind : std::uint8_t {
    Unsigned,  ///< no fraction, no exponent, no minus, within 0..2^64-1
    Signed,    ///< no fraction, no exponent, negative, within -2^63..-1
    Float,     ///< everything else, minus zero and integers beyond 64 bits included
  };

  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;    ///< the value when `kind` is Unsigned
  std::int64_t i = 0;     ///< the value when `kind` is Signed
  double f = 0;           ///< the value when `kind` is Float: the double nearest to the text
  std::string_view text;  ///< the number exactly as written, a view into the document
};

/// Line and column of a point in a text, as errors show them (see the top of this header).
struct TextPosition {
  std::uint64_t line = 1;
  std::uint64_t column = 0;
};

/// The position of the byte offset `point` (0 to text.size()) in `text`. Counts the line feeds before
/// the point, so it costs one pass over them: call it when an error is made, not per token.
[[nodiscard]] TextPosition text_position(std::string_view text, std::size_t point) noexcept;

/// A cursor over the bytes of one JSON document, with the document's nesting budget and a scratch
/// buffer for strings that hold escapes.
///
/// The document is not copied: it must outlive the scanner and every view the scanner returns. A
/// scanner is used by one thread at a time; scanners over the same text are independent.
///
/// Driving it: `peek` skips whitespace and shows the next byte; the caller dispatches on that byte
/// and calls the matching read with the cursor still on it. Containers go through `enter`, the
/// `first_*`/`next_*` pairs and `leave`:
///
///     enter();                                       // on '['
///     for (auto more = first_element(); ; more = next_element()) {
///       if (!more) return error;  if (!*more) break;
///       ... read one value ...
///     }
///     leave();
class Scanner {
 public:
  /// The nesting budget of a document: 127 arrays or objects may be open at once.
  static constexpr std::uint8_t kDepthLimit = 128;
  /// What `peek` gives at the end of the input.
  static constexpr int kEnd = -1;

  explicit Scanner(std::string_view text) noexcept : text_(text) {}

  /// Starts over on another document, as a new scanner would, but keeps the scratch buffer's
  /// memory: a reader of many small documents (JSON lines) allocates it once.
  void reset(std::string_view text) noexcept {
    text_ = text;
    pos_ = 0;
    depth_ = kDepthLimit;
  }

  [[nodiscard]] std::string_view text() const noexcept { return text_; }
  /// Byte index of the next unread byte.
  [[nodiscard]] std::size_t cursor() const noexcept { return pos_; }
  [[nodiscard]] std::uint8_t remaining_depth() const noexcept { return depth_; }
  [[nodiscard]] bool at_end() const noexcept { return pos_ == text_.size(); }

  /// Moves the cursor past space, tab, line feed and carriage return; nothing else is whitespace.
  void skip_whitespace() noexcept;

  /// Skips whitespace and returns the next byte (0 to 255) without consuming it, or kEnd.
  [[nodiscard]] int peek() noexcept {
    // Compact text has no whitespace between tokens: a byte above the space needs no skipping.
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') return static_cast<unsigned char>(text_[pos_]);
    skip_whitespace();
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : kEnd;
  }

  /// Consumes one byte. Requires a byte at the cursor.
  void bump() noexcept { ++pos_; }
  /// Moves the cursor `n` bytes on, over bytes the caller has checked itself.
  void skip(std::size_t n) noexcept { pos_ += n; }

  // --- Tokens. Each requires the cursor on the token's first byte (as `peek` left it) and leaves it
  // just past the token's last byte.

  /// Reads a string, escapes decoded. The view points into the document when the string has no
  /// escapes, else into the scratch buffer, where it stays valid until the next string is read.
  /// Requires the cursor on the opening quote.
  [[nodiscard]] std::expected<std::string_view, Error> read_string() {
    const std::string_view text = string_or_fault();
    if (text.data() == nullptr) [[unlikely]] return std::unexpected(take_fault());
    return text;
  }
  /// As `read_string`, for the readers of every key and text: the view comes back in registers, and
  /// a view without data (`data()` null; a string read, even empty, always has data) says that the
  /// string failed, its error held until `take_fault()`. A result as wide as std::expected's goes
  /// through memory, and copying the view out of it stalled every key read.
  [[nodiscard]] std::string_view string_or_fault() { return scan_string(true); }
  /// The error of the last `string_or_fault` that failed.
  [[nodiscard]] Error take_fault() noexcept { return std::move(fault_); }

  /// Reads a number and converts it; fails with "number out of range" (at the cursor) for a number
  /// beyond the range of a double. Requires the cursor on '-' or a digit.
  [[nodiscard]] std::expected<Number, Error> read_number() {
    // Stored documents are mostly ids, counts and versions: those never leave this inline path.
    if (Number number; read_short_integer(number)) return number;
    return read_other_number();
  }

  /// Reads `word` ("null", "true" or "false"), whose first byte must be at the cursor.
  [[nodiscard]] std::expected<void, Error> read_literal(std::string_view word);

  // --- Containers.

  /// Consumes the '[' or '{' at the cursor and takes one level of the nesting budget; fails with
  /// "recursion limit exceeded" at that bracket when the level would be the 128th.
  [[nodiscard]] std::expected<void, Error> enter();
  /// Gives back the level taken by `enter`.
  void leave() noexcept { ++depth_; }

  /// Just past '[': true when an element follows (the cursor on its first byte); false when the
  /// array is empty, with its ']' consumed.
  [[nodiscard]] std::expected<bool, Error> first_element();
  /// Just past an element: consumes ',' and gives true when another element follows, or consumes
  /// ']' and gives false.
  [[nodiscard]] std::expected<bool, Error> next_element();
  /// Just past '{': true when a member follows (the cursor on its key's quote); false when the
  /// object is empty, with its '}' consumed.
  [[nodiscard]] std::expected<bool, Error> first_member();
  /// Just past a member's value: consumes ',' and gives true when another member follows (the
  /// cursor on its key's quote), or consumes '}' and gives false.
  [[nodiscard]] std::expected<bool, Error> next_member();
  /// Just past a key: consumes whitespace and the ':'.
  [[nodiscard]] std::expected<void, Error> member_colon() {
    if (peek() != ':') return std::unexpected(colon_error());
    ++pos_;
    return {};
  }

  /// Checks the syntax of one value and moves past it without building anything. Nesting uses a
  /// stack of its own and not the budget, so a skipped value may nest as deep as the text allows.
  /// Numbers are checked against the grammar only: a skipped 1e400 is no error.
  [[nodiscard]] std::expected<void, Error> skip_value();

  /// Just past the document's value: only whitespace may remain ("trailing characters").
  [[nodiscard]] std::expected<void, Error> finish();

  // --- Errors. All are placed; the message is taken as given.

  /// A Syntax error about the byte at the cursor.
  [[nodiscard]] Error error_at_byte(std::string message) const;
  /// An Eof error at the end of the input.
  [[nodiscard]] Error error_at_end(std::string message) const;
  /// An error at the cursor, for a token that was read whole.
  [[nodiscard]] Error error_at_cursor(Error::Category category, std::string message) const;
  /// "EOF while parsing a value" at the end, or "expected value" at the byte at the cursor: what a
  /// reader gives when `peek` shows no byte that starts a value it takes.
  [[nodiscard]] Error error_expected_value() const;

 private:
  /// The error of `member_colon` when no colon follows.
  [[nodiscard]] Error colon_error() const;
  /// A string's text, or a view without data with the error in `fault_`.
  std::string_view scan_string(bool decode);
  /// Holds `error` for `take_fault` and gives the failed view.
  std::string_view fault(Error error) {
    fault_ = std::move(error);
    return {};
  }
  std::expected<void, Error> scan_escape(std::string* out);
  std::expected<void, Error> scan_unicode_escape(std::string* out);
  std::expected<unsigned, Error> scan_hex4();
  /// The error of a string byte that starts no well-formed UTF-8 character (utf8.hpp's `Unit`).
  [[nodiscard]] Error malformed_utf8(std::size_t fault, bool truncated);
  /// A sign and the decimal digits after it at the cursor (at most `limit` of them), the cursor
  /// left where it is: the start of the short number paths.
  struct LeadingDigits {
    bool negative = false;
    std::size_t first = 0;  ///< offset of the first digit
    std::size_t end = 0;    ///< offset past the last digit taken
    std::uint64_t value = 0;
  };
  [[nodiscard]] LeadingDigits leading_digits(std::size_t limit) const noexcept {
    LeadingDigits d;
    d.negative = text_[pos_] == '-';
    d.first = d.negative ? pos_ + 1 : pos_;
    d.end = add_digits(d.first, limit, d.value);
    return d;
  }
  /// Takes the decimal digits from `at`, at most `limit` of them, into `value` (ten times it plus the
  /// digit, each); the offset past the last one taken.
  std::size_t add_digits(std::size_t at, std::size_t limit, std::uint64_t& value) const noexcept {
    const char* const data = text_.data();
    const std::size_t end = at + limit < text_.size() ? at + limit : text_.size();
    while (at < end && static_cast<unsigned char>(data[at] - '0') < 10)
      value = value * 10 + static_cast<std::uint64_t>(data[at++] - '0');
    return at;
  }

 public:
  /// The common number, a plain integer of at most 19 digits that fits its kind, decoded while its
  /// digits are scanned into `number` (written in place, so that no copy of a Number follows);
  /// false, with the cursor where it was, for anything else, which `read_number` takes.
  [[gnu::always_inline]] bool read_short_integer(Number& number) noexcept {
    const char* const data = text_.data();
    const std::size_t n = text_.size();
    const auto [negative, first, at, magnitude] = leading_digits(20);
    const std::size_t digits = at - first;
    // Fractions, exponents, leading zeros, 20 digits or more and the grammar's errors go the long way.
    if (digits == 0 || digits > 19 || (data[first] == '0' && digits > 1)) return false;
    if (at < n && (data[at] == '.' || data[at] == 'e' || data[at] == 'E')) return false;
    constexpr std::uint64_t kMinSignedMagnitude = std::uint64_t{1} << 63;
    if (negative) {
      // Minus zero is no integer: only a float keeps its sign.
      if (magnitude == 0 || magnitude > kMinSignedMagnitude) return false;
      number.kind = Number::Kind::Signed;
      number.i = static_cast<std::int64_t>(0 - magnitude);  // two's complement: -2^63 included
    } else {
      number.kind = Number::Kind::Unsigned;
      number.u = magnitude;
    }
    number.text = text_.substr(pos_, at - pos_);
    pos_ = at;
    return true;
  }

 private:
  /// Every number that `read_short_integer` leaves: fractions, exponents, long integers, errors.
  std::expected<Number, Error> read_other_number();
  /// A plain decimal fraction of at most 15 digits, which one division converts exactly rounded;
  /// false, with the cursor where it was, for anything else.
  bool read_short_decimal(Number& number) noexcept;
  std::expected<bool, Error> scan_number_text();
  std::expected<void, Error> scan_digits();
  [[nodiscard]] Error error_at(std::size_t point, Error::Category category, std::string message) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint8_t depth_ = kDepthLimit;
  std::string scratch_;  ///< decoded strings with escapes; reused so that reading allocates rarely
  Error fault_;          ///< the error of the last string that failed, until taken
};

}  // namespace tabrix::core::json
