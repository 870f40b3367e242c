/*
 * Walks JSON text with one forward cursor, pos_, and turns malformed input into errors that carry
 * a line and column. A container is read as enter, then the first_ call, then the next_ call after
 * each item. These answer true while an item is due and false once the closing bracket is
 * consumed. Strings without escapes come back as views of the text itself, while decoded ones live
 * in the shared scratch_ buffer. Number reading tries a cheap path for short decimals before the
 * full grammar and conversion. skip_value checks a whole value with the same scanning steps but
 * keeps nothing of it.
 */
#include "tabrix-core/json/scanner.hpp"
#include "json/string_bytes.hpp"
#include "tabrix-core/text/utf8.hpp"
#include "text/ascii.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "tabrix-core/text/utf8.hpp"

namespace tabrix::core::json {
namespace {

// Also used when the text stops inside a number or a literal, or right after a comma.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kInvalidUnicode = "invalid unicode code point";
// Covers both a trailing surrogate that comes first and a leading one whose second escape is not a
// trailing surrogate.
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";

// A byte that ends a string's plain run: a quote, a backslash, a control byte or a byte of a
// multi-byte UTF-8 sequence (checked on its own).
constexpr bool special_byte(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// The decimal order of magnitude of a number that the float conversion found out of range, enough
// to tell an overflow (positive) from an underflow to zero (not positive). `text` follows the
// grammar and has a non-zero digit.
std::int64_t decimal_magnitude(std::string_view text) {
  // The result is the power of ten m for which the number is 0.d… × 10^m with d non-zero: 123.4e5
  // gives 3 + 5 = 8, and 0.001e-400 gives -2 - 400 = -402.
  std::size_t i = text[0] == '-' ? 1 : 0;
  std::int64_t magnitude = 0;
  if (text[i] != '0') {
    while (i < text.size() && is_ascii_digit(text[i])) {
      ++magnitude;
      ++i;
    }
  } else {
    ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    // Zeros after the point lower the magnitude only when the whole part is 0; in 10.05 they say
    // nothing about the size.
    if (magnitude == 0) {
      while (i < text.size() && text[i] == '0') {
        --magnitude;
        ++i;
      }
    }
    while (i < text.size() && is_ascii_digit(text[i])) ++i;
  }
  if (i < text.size()) {  // the exponent; anything beyond a billion decides the sign alone
    ++i;
    const bool negative = text[i] == '-';
    if (text[i] == '-' || text[i] == '+') ++i;
    std::int64_t exponent = 0;
    // The cap is applied at every digit, so the intermediate value stays near ten billion at most
    // and cannot overflow, however long the exponent is.
    for (; i < text.size(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude;
}

}  // namespace

TextPosition text_position(std::string_view text, std::size_t point) noexcept {
  const std::string_view before = text.substr(0, point);
  const auto lines = static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_lf = before.rfind('\n');
  const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  return TextPosition{lines + 1, point - line_start};
}

// --- Errors

Error Scanner::error_at(std::size_t point, Error::Category category, std::string message) const {
  const TextPosition p = text_position(text_, point);
  return Error{category, std::move(message), p.line, p.column, {}};
}

// The point is one past the offending byte, which makes the column of that byte count from 1. The
// cursor must still be on the byte, so callers report before they advance.
Error Scanner::error_at_byte(std::string message) const {
  return error_at(std::min(pos_ + 1, text_.size()), Error::Category::Syntax, std::move(message));
}

// Reports the end of the whole text wherever the cursor is, under the Eof category, which keeps
// input that stops too early apart from input that is wrong.
Error Scanner::error_at_end(std::string message) const {
  return error_at(text_.size(), Error::Category::Eof, std::move(message));
}

Error Scanner::error_at_cursor(Error::Category category, std::string message) const {
  return error_at(pos_, category, std::move(message));
}

Error Scanner::error_expected_value() const {
  return at_end() ? error_at_end(kEofValue) : error_at_byte("expected value");
}

// --- Whitespace

void Scanner::skip_whitespace() noexcept {
  const char* data = text_.data();
  const std::size_t n = text_.size();
  while (pos_ < n) {
    const char c = data[pos_];
    // These four are the only whitespace JSON allows; a form feed or a no-break space stops the
    // loop and is left for the caller to refuse.
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
    ++pos_;
  }
}

// --- Strings

std::string_view Scanner::scan_string(bool decode) {
  const char* data = text_.data();
  const std::size_t n = text_.size();
  // The cursor must be on the opening quote. Failure is signalled by a view with null data, the
  // error being held for take_fault; an empty string is still a success, because its view points
  // into the text. Without `decode` the view holds the escapes as written.
  ++pos_;  // the opening quote
  const std::size_t start = pos_;
  // Bytes from `run` to the cursor are pending. For a\nb written with an escape, "a" is copied at
  // the backslash, the line feed is appended by scan_escape, and "b" is copied at the closing
  // quote.
  std::size_t run = start;  // first byte not yet copied to the scratch buffer
  bool escaped = false;
  for (;;) {
    pos_ = first_marked<special_bytes>(data, pos_, n, special_byte);
    if (pos_ == n) return fault(error_at_end(kEofString));
    const auto c = static_cast<unsigned char>(data[pos_]);
    // Most strings end at the first byte found: the quote is tested first, on its own.
    if (c == '"') {
      std::string_view out = text_.substr(start, pos_ - start);
      if (escaped) {
        // The tail after the last escape is still pending here. The view returned then refers to
        // scratch_ and lasts only until another string with an escape is decoded.
        scratch_.append(data + run, pos_ - run);
        out = scratch_;
      }
      ++pos_;
      return out;
    }
    if (c == '\\') {
      std::string* out = nullptr;
      if (decode) {
        // Cleared at the first escape only, so a string without escapes never touches the buffer.
        if (!escaped) scratch_.clear();
        escaped = true;
        // Pending bytes must go in before scan_escape appends its character, or the text would
        // come out in the wrong order.
        scratch_.append(data + run, pos_ - run);
        out = &scratch_;
      }
      if (auto r = scan_escape(out); !r) return fault(std::move(r.error()));
      run = pos_;
    } else if (c >= 0x80) {
      // Only the check is called here, so that the path of well-formed text stays short.
      const utf8::Unit unit = utf8::decode_multibyte(std::string_view(data + pos_, n - pos_));
      if (!unit.well_formed) return fault(malformed_utf8(unit.fault, unit.truncated));
      // `run` stays where it is: a well-formed sequence is part of the plain run and is copied
      // with it later.
      pos_ += unit.size;
    } else {
      return fault(error_at_byte("control character (\\u0000-\\u001F) found while parsing a string"));
    }
  }
}

// A null `out` means the escape is checked but not stored; the cursor moves the same way in both
// cases.
std::expected<void, Error> Scanner::scan_escape(std::string* out) {
  ++pos_;  // the backslash
  if (pos_ == text_.size()) return std::unexpected(error_at_end(kEofString));
  char decoded;
  switch (text_[pos_]) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    // Returns directly because that method moves the cursor past its own digits; the step below is
    // for one-letter escapes.
    case 'u': return scan_unicode_escape(out);
    default: return std::unexpected(error_at_byte("invalid escape"));
  }
  ++pos_;
  if (out) *out += decoded;
  return {};
}

// The cursor is on the 'u'. A UTF-16 surrogate pair written as two escapes is one character; a
// surrogate that is not part of such a pair has no UTF-8 form and is refused.
std::expected<void, Error> Scanner::scan_unicode_escape(std::string* out) {
  ++pos_;
  auto first = scan_hex4();
  if (!first) return std::unexpected(std::move(first.error()));
  unsigned cp = *first;
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    // The cursor is already past the four digits, so the column is that of the last one.
    return std::unexpected(error_at(pos_, Error::Category::Syntax, kLoneSurrogate));
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (const char expected : {'\\', 'u'}) {
      if (pos_ == text_.size()) return std::unexpected(error_at_end(kEofString));
      if (text_[pos_] != expected) return std::unexpected(error_at_byte(kEndOfHexEscape));
      ++pos_;
    }
    auto second = scan_hex4();
    if (!second) return std::unexpected(std::move(second.error()));
    if (*second < 0xDC00 || *second > 0xDFFF) {
      return std::unexpected(error_at(pos_, Error::Category::Syntax, kLoneSurrogate));
    }
    // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
  }
  if (out) utf8::append(*out, cp);
  return {};
}

std::expected<unsigned, Error> Scanner::scan_hex4() {
  unsigned value = 0;
  // The cursor advances together with k, so on failure it rests on the byte that is not a hex
  // digit and the error points there.
  for (int k = 0; k < 4; ++k, ++pos_) {
    if (pos_ == text_.size()) return std::unexpected(error_at_end(kEofString));
    const char c = text_[pos_];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::unexpected(error_at_byte("invalid escape"));
    }
    value = value << 4 | digit;
  }
  return value;
}

// The error points at the first byte that cannot continue the sequence.
Error Scanner::malformed_utf8(std::size_t fault, bool truncated) {
  pos_ += fault;
  return truncated ? error_at_end(kEofString) : error_at_byte(kInvalidUnicode);
}

// --- Numbers

std::expected<void, Error> Scanner::scan_digits() {
  if (pos_ == text_.size()) return std::unexpected(error_at_end(kEofValue));
  if (!is_ascii_digit(text_[pos_])) {
    return std::unexpected(error_at_byte(kInvalidNumber));
  }
  do ++pos_;
  while (pos_ < text_.size() && is_ascii_digit(text_[pos_]));
  return {};
}

// Moves past one number of the JSON grammar; true when it is written as a plain integer.
std::expected<bool, Error> Scanner::scan_number_text() {
  const std::size_t n = text_.size();
  if (text_[pos_] == '-') ++pos_;
  // A leading zero must stand alone: "0" and "0.5" pass, while "01" is refused at the 1.
  if (pos_ < n && text_[pos_] == '0') {
    ++pos_;
    if (pos_ < n && is_ascii_digit(text_[pos_])) {
      return std::unexpected(error_at_byte(kInvalidNumber));
    }
  } else if (auto r = scan_digits(); !r) {
    return std::unexpected(std::move(r.error()));
  }
  bool integer = true;
  if (pos_ < n && text_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (auto r = scan_digits(); !r) return std::unexpected(std::move(r.error()));
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    // An exponent makes the number a float even if its value is whole, so 1e2 is not reported as
    // an integer.
    integer = false;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (auto r = scan_digits(); !r) return std::unexpected(std::move(r.error()));
  }
  return integer;
}

// Handles plain decimals of at most 15 digits, such as 12.5, read as 125 / 10. Returning false
// leaves the cursor untouched, so that read_other_number can start over with the full grammar,
// which also produces any error.
bool Scanner::read_short_decimal(Number& number) noexcept {
  // Powers of ten that a double holds exactly: a quotient of two exact doubles is rounded once,
  // to the double nearest the text, as the full conversion rounds it.
  static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15};
  const char* const data = text_.data();
  const std::size_t n = text_.size();
  // Asking for one digit more than the 15 accepted lets a longer run show itself. Up to 15 digits
  // stay below 2^53, so the mantissa converts to a double exactly.
  auto [negative, first, at, mantissa] = leading_digits(16);
  const std::size_t whole = at - first;
  if (whole == 0 || whole > 15 || (data[first] == '0' && whole > 1) || at == n || data[at] != '.') return false;
  const std::size_t point = at++;
  at = add_digits(at, 16 - whole, mantissa);
  const std::size_t fraction = at - point - 1;
  if (fraction == 0 || whole + fraction > 15) return false;
  // An exponent would change the value, and a further digit would be cut off, so both are left to
  // the full path.
  if (at < n && (is_ascii_digit(data[at]) || data[at] == 'e' || data[at] == 'E')) return false;
  const double magnitude = static_cast<double>(mantissa) / kPowers[fraction];
  number.kind = Number::Kind::Float;
  number.f = negative ? -magnitude : magnitude;
  // Taken before the cursor moves, since pos_ still marks the number's start.
  number.text = text_.substr(pos_, at - pos_);
  pos_ = at;
  return true;
}

std::expected<Number, Error> Scanner::read_other_number() {
  if (Number number; read_short_decimal(number)) return number;
  const std::size_t start = pos_;
  auto integer = scan_number_text();
  if (!integer) return std::unexpected(std::move(integer.error()));
  Number number;
  number.text = text_.substr(start, pos_ - start);
  const bool negative = number.text[0] == '-';

  if (*integer) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t magnitude = 0;
    bool fits = true;
    for (const char c : number.text.substr(negative ? 1 : 0)) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow before multiplying. With magnitude 1844674407370955161, the digit 5
      // just reaches the maximum and is accepted, while 6 is not and the number becomes a float.
      if (magnitude > (kMax - digit) / 10) {
        fits = false;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    constexpr std::uint64_t kMinSignedMagnitude = std::uint64_t{1} << 63;
    if (fits && !negative) {
      number.kind = Number::Kind::Unsigned;
      number.u = magnitude;
      return number;
    }
    // Minus zero is no integer: only a float keeps its sign.
    if (fits && magnitude != 0 && magnitude <= kMinSignedMagnitude) {
      number.kind = Number::Kind::Signed;
      // The magnitude 2^63 has no positive int64 counterpart to negate, so the minimum is given
      // directly.
      number.i = magnitude == kMinSignedMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(magnitude);
      return number;
    }
  }

  // Reached by fractions, exponents, minus zero and integers too wide for 64 bits, which lose
  // precision here rather than fail.
  number.kind = Number::Kind::Float;
  const auto [end, ec] = std::from_chars(number.text.data(), number.text.data() + number.text.size(),
                                         number.f, std::chars_format::general);
  (void)end;
  // from_chars reports overflow and underflow with the same code and leaves number.f unset. The
  // magnitude separates them: 1e400 is an error, 1e-400 becomes zero and keeps its sign.
  if (ec == std::errc::result_out_of_range) {
    if (decimal_magnitude(number.text) > 0) {
      return std::unexpected(error_at_cursor(Error::Category::Syntax, "number out of range"));
    }
    number.f = negative ? -0.0 : 0.0;  // below the smallest subnormal: the nearest double is zero
  }
  return number;
}

// --- Literals

std::expected<void, Error> Scanner::read_literal(std::string_view word) {
  // What follows the word is not looked at: "truex" matches here, and the x is refused by
  // whichever call comes next.
  for (const char expected : word) {
    if (pos_ == text_.size()) return std::unexpected(error_at_end(kEofValue));
    if (text_[pos_] != expected) return std::unexpected(error_at_byte("expected ident"));
    ++pos_;
  }
  return {};
}

// --- Containers

std::expected<void, Error> Scanner::enter() {
  // depth_ counts the levels left and never drops below 1 here, so a depth of 3 allows two
  // containers open at once. The cursor is still on the bracket when the error is made.
  if (depth_ <= 1) return std::unexpected(error_at_byte("recursion limit exceeded"));
  --depth_;
  ++pos_;
  return {};
}

std::expected<bool, Error> Scanner::first_element() {
  const int c = peek();
  if (c == kEnd) return std::unexpected(error_at_end("EOF while parsing a list"));
  if (c != ']') return true;
  // Consuming the bracket here means that an answer of false leaves the array fully read, and the
  // caller must not look for a closing bracket itself.
  ++pos_;
  return false;
}

std::expected<bool, Error> Scanner::next_element() {
  const int c = peek();
  if (c == ',') {
    ++pos_;
    // Looks past the comma so that "[1,]" is reported as a trailing comma at the bracket, not as a
    // missing value.
    const int next = peek();
    if (next == kEnd) return std::unexpected(error_at_end(kEofValue));
    if (next == ']') return std::unexpected(error_at_byte("trailing comma"));
    return true;
  }
  if (c == ']') {
    ++pos_;
    return false;
  }
  if (c == kEnd) return std::unexpected(error_at_end("EOF while parsing a list"));
  return std::unexpected(error_at_byte("expected `,` or `]`"));
}

std::expected<bool, Error> Scanner::first_member() {
  const int c = peek();
  // The quote is not consumed, because reading the key starts by stepping over it.
  if (c == '"') return true;
  if (c == '}') {
    ++pos_;
    return false;
  }
  if (c == kEnd) return std::unexpected(error_at_end("EOF while parsing an object"));
  return std::unexpected(error_at_byte("key must be a string"));
}

std::expected<bool, Error> Scanner::next_member() {
  const int c = peek();
  if (c == ',') {
    ++pos_;
    const int next = peek();
    // A comma promises another key, so anything but a quote is an error, with its own message for
    // the end of the text and for a closing brace.
    if (next == '"') return true;
    if (next == kEnd) return std::unexpected(error_at_end(kEofValue));
    if (next == '}') return std::unexpected(error_at_byte("trailing comma"));
    return std::unexpected(error_at_byte("key must be a string"));
  }
  if (c == '}') {
    ++pos_;
    return false;
  }
  if (c == kEnd) return std::unexpected(error_at_end("EOF while parsing an object"));
  return std::unexpected(error_at_byte("expected `,` or `}`"));
}

Error Scanner::colon_error() const {
  return at_end() ? error_at_end("EOF while parsing an object") : error_at_byte("expected `:`");
}

// --- Skipping

std::expected<void, Error> Scanner::skip_value() {
  // One byte per open container, '[' or '{'; the short-string buffer covers shallow values.
  std::string open;
  // Reads a key and its colon, leaving the cursor before the member's value.
  auto skip_key = [this]() -> std::expected<void, Error> {
    // Null data is the only sign of failure; testing for an empty view would refuse the valid key
    // "".
    if (scan_string(false).data() == nullptr) return std::unexpected(take_fault());
    return member_colon();
  };
  for (;;) {
    // A value is due at the cursor.
    const int c = peek();
    // Starts out as success, and only the literal cases and skip_key assign it; the other cases
    // return their errors at once.
    std::expected<void, Error> done;
    switch (c) {
      case '"':
        if (scan_string(false).data() == nullptr) return std::unexpected(take_fault());
        break;
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (auto r = scan_number_text(); !r) return std::unexpected(std::move(r.error()));
        break;
      case 't': done = read_literal("true"); break;
      case 'f': done = read_literal("false"); break;
      case 'n': done = read_literal("null"); break;
      case '[': {
        // Nesting is tracked in `open` rather than by recursion, so the call stack does not grow
        // with depth.
        ++pos_;
        auto more = first_element();
        if (!more) return std::unexpected(std::move(more.error()));
        // Only a container with something in it is pushed. An empty one was closed by
        // first_element and counts as a complete value below.
        if (*more) {
          open += '[';
          continue;
        }
        break;
      }
      case '{': {
        ++pos_;
        auto more = first_member();
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) {
          open += '{';
          done = skip_key();
          if (!done) return done;
          continue;
        }
        break;
      }
      default:
        return std::unexpected(error_expected_value());
    }
    if (!done) return done;
    // The value is complete: close every container that ends here, up to one that goes on.
    for (;;) {
      // For [1,{"a":2}], the 2 ends the object, which is popped, then the array, which is popped
      // too; with nothing left open the whole value has been passed.
      if (open.empty()) return {};
      if (open.back() == '[') {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        // Leaves only the inner loop, so the outer one reads the next element.
        if (*more) break;
      } else {
        auto more = next_member();
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) {
          done = skip_key();
          if (!done) return done;
          break;
        }
      }
      // Reached only after next_element or next_member consumed the closing bracket; the container
      // is now itself a finished value in the one around it.
      open.pop_back();
    }
  }
}

std::expected<void, Error> Scanner::finish() {
  // Reading a value stops right after it, so a text such as "[]]" is refused only by this call.
  if (peek() != kEnd) return std::unexpected(error_at_byte("trailing characters"));
  return {};
}

}  // namespace tabrix::core::json
