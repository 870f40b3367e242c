#pragma once

#include <cstring>

#include "tabrix-core/json/source.hpp"

namespace tabrix::core::json {

/// Reads JSON text. Errors carry the line and column of their point; a key given twice reaches the
/// reader twice. The text must outlive the source.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text, const Dialect& dialect = {}) noexcept
      : Source(Kind::Text, dialect), scanner_(text) {}

  [[nodiscard]] Scanner& scanner() noexcept { return scanner_; }
  /// Starts over on another document with the same dialect, as a new source would.
  void reset(std::string_view text) noexcept {
    scanner_.reset(text);
    fresh_ = false;
    quote_due_ = false;
  }
  /// Only whitespace may follow the value read: "trailing characters" otherwise.
  [[nodiscard]] std::expected<void, Error> finish() { return scanner_.finish(); }

  Token peek() override;
  std::expected<void, Error> read_null() override;
  std::expected<bool, Error> read_bool() override;
  std::expected<Number, Error> read_number() override;
  std::expected<std::string_view, Error> read_string() override;
  std::expected<void, Error> enter_array() override;
  std::expected<bool, Error> next_element() override;
  std::expected<void, Error> end_array(std::size_t taken) override;
  std::expected<void, Error> enter_object() override;
  std::expected<std::optional<std::string_view>, Error> next_key() override;
  std::expected<std::optional<Number>, Error> next_number_key() override;
  std::expected<void, Error> member_value() override;
  std::expected<void, Error> close_object() override;
  std::expected<void, Error> skip_value() override;
  std::expected<Value, Error> read_value() override;
  std::expected<Value, Error> read_buffered() override;
  std::expected<std::optional<std::string_view>, Error> check_value() override;
  Error error(Error::Category category, std::string message) const override;
  Error place(Error error) const override;
  Error key_error(std::string message) override;

  Error no_value_error() const override { return scanner_.error_expected_value(); }

  // Members as compact text writes them, taken in one step: each either takes exactly what the
  // general calls would have taken, leaving the same state, or takes nothing and leaves the member
  // to them. Any white space, escape or other form goes the general way, errors included.

  /// As `next_key`, when the next member's name is `key` written as it is (no white space before
  /// it, no escape in it): true, the cursor just past the name's closing quote. `key` must hold
  /// no byte that JSON text escapes.
  [[nodiscard]] bool take_plain_key(std::string_view key) noexcept;
  /// As `next_number_key` and then `member_value`, when the next member's name is a whole number
  /// of at most `max` in plain digits (no sign, no leading zero) followed at once by its colon:
  /// true, the number in `key`, the cursor just past the colon. (A flag and a place rather than
  /// an optional: the optional came back through memory, its flag stored narrow and read wide.)
  [[nodiscard]] bool take_whole_key(std::uint64_t max, std::uint64_t& key) noexcept;

 private:
  /// Just past '{' or a member: whether another member follows; the object is left when not.
  std::expected<bool, Error> member_follows();

  Scanner scanner_;
  bool fresh_ = false;  ///< just entered a container: its first element or key needs no comma
  bool quote_due_ = false;  ///< a number key was read up to its last digit
};

// The calls of every token, defined here so that readers holding a TextSource (final) inline them.

inline Token TextSource::peek() {
  switch (scanner_.peek()) {
    case '"': return Token::String;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return Token::Number;
    case 't': case 'f': return Token::Bool;
    case 'n': return Token::Null;
    case '[': return Token::Array;
    case '{': return Token::Object;
    default: return Token::Invalid;
  }
}

inline std::expected<Number, Error> TextSource::read_number() { return scanner_.read_number(); }

inline std::expected<std::string_view, Error> TextSource::read_string() { return scanner_.read_string(); }

inline std::expected<void, Error> TextSource::enter_object() {
  fresh_ = true;
  return scanner_.enter();
}

inline std::expected<bool, Error> TextSource::member_follows() {
  auto more = fresh_ ? scanner_.first_member() : scanner_.next_member();
  fresh_ = false;
  if (more && !*more) scanner_.leave();
  return more;
}

inline std::expected<std::optional<std::string_view>, Error> TextSource::next_key() {
  auto more = member_follows();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::nullopt;
  const std::string_view key = scanner_.string_or_fault();
  if (key.data() == nullptr) [[unlikely]] return std::unexpected(scanner_.take_fault());
  return key;
}

inline std::expected<std::optional<Number>, Error> TextSource::next_number_key() {
  auto more = member_follows();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::nullopt;
  scanner_.bump();  // the opening quote
  const std::string_view text = scanner_.text();
  const std::size_t at = scanner_.cursor();
  if (at == text.size() || !(text[at] == '-' || (text[at] >= '0' && text[at] <= '9')))
    return std::unexpected(
        scanner_.error_at_cursor(Error::Category::Syntax, "invalid value: expected key to be a number in quotes"));
  // The common key is decoded here, its fields kept in registers up to the result: a copy of a
  // whole Number that a call has just stored stalls on those stores.
  Number number;
  if (!scanner_.read_short_integer(number)) {
    auto other = scanner_.read_number();
    if (!other) return std::unexpected(std::move(other.error()));
    number = *other;
  }
  // The caller judges the number first, so a key refused for its value points at its last digit;
  // the closing quote is taken with the colon.
  quote_due_ = true;
  return number;
}

namespace detail {
/// Whether the `n` bytes at `a` and at `b` are the same, for `sizeof(Word)` <= n <= 2 *
/// `sizeof(Word)`: the first and the last word of each side, which overlap when n is shorter.
template <class Word>
inline bool same_end_words(const char* a, const char* b, std::size_t n) noexcept {
  constexpr std::size_t w = sizeof(Word);
  Word x[2], y[2];
  std::memcpy(&x[0], a, w);
  std::memcpy(&y[0], b, w);
  std::memcpy(&x[1], a + n - w, w);
  std::memcpy(&y[1], b + n - w, w);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

/// Whether the `n` bytes at `a` and at `b` are the same. Member names are short: two overlapping
/// loads of a word (or half of one) from each side compare them, in place of a call to memcmp.
inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8) return same_end_words<std::uint64_t>(a, b, n);
  if (n >= 4) return same_end_words<std::uint32_t>(a, b, n);
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}
}  // namespace detail

inline bool TextSource::take_plain_key(std::string_view key) noexcept {
  const std::string_view text = scanner_.text();
  std::size_t at = scanner_.cursor();
  if (!fresh_) {
    if (at == text.size() || text[at] != ',') return false;
    ++at;
  }
  const std::size_t end = at + key.size() + 2;  // past the closing quote
  if (end > text.size() || text[at] != '"' || text[end - 1] != '"' ||
      !detail::same_bytes(text.data() + at + 1, key.data(), key.size()))
    return false;
  fresh_ = false;
  scanner_.skip(end - scanner_.cursor());
  return true;
}

inline bool TextSource::take_whole_key(std::uint64_t max, std::uint64_t& key) noexcept {
  const std::string_view text = scanner_.text();
  const std::size_t size = text.size();
  std::size_t at = scanner_.cursor();
  if (!fresh_) {
    if (at == size || text[at] != ',') return false;
    ++at;
  }
  if (at + 3 >= size || text[at] != '"') return false;  // room for a digit, a quote and the colon
  const std::size_t first = ++at;
  std::uint64_t value = 0;
  // Nineteen digits cannot overflow; a twentieth goes the general way.
  while (at < size && at - first < 19 && static_cast<unsigned char>(text[at] - '0') < 10)
    value = value * 10 + static_cast<std::uint64_t>(text[at++] - '0');
  const std::size_t digits = at - first;
  if (digits == 0 || (text[first] == '0' && digits > 1) || value > max) return false;
  if (at + 1 >= size || text[at] != '"' || text[at + 1] != ':') return false;
  fresh_ = false;
  scanner_.skip(at + 2 - scanner_.cursor());
  key = value;
  return true;
}

inline std::expected<void, Error> TextSource::member_value() {
  if (quote_due_) {
    quote_due_ = false;
    if (scanner_.at_end() || scanner_.text()[scanner_.cursor()] != '"')
      return std::unexpected(scanner_.error_at_byte("expected `\"`"));
    scanner_.bump();
  }
  return scanner_.member_colon();
}

}  // namespace tabrix::core::json
