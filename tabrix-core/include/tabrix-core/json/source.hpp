#pragma once
// Where a JSON form reads from. One reader serves every form, and it reads through this interface
// from one of three sources: JSON text (errors placed at their line and column), an already parsed
// value (errors without a position), or buffered content taken aside during a text read (the
// members of a tagged union, an untagged union's value). Where the forms say the sources answer
// differently (a key given twice, an array longer than a record, an enumeration given as a number,
// where an error points), the difference lives in the source, never in a type's reader.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/scanner.hpp"
#include "tabrix-core/json/value.hpp"

namespace tabrix::core::json {

/// How refusals name a found value where the readers of different documents differ.
enum class FoundWords : std::uint8_t {
  Current,    ///< a null is "null"; a float is written shortest, with an exponent when large or small
  UnitValue,  ///< a null is "unit value"; a float is written in plain decimals with a point
};

/// The choices in which the readers of different documents differ, made where the read happens.
/// Each default is the rule of most readers; a reader whose documents say otherwise sets it.
struct Dialect {
  /// How refusals name a found null or float: the store and engine records and the token claims
  /// use the older words.
  FoundWords found_words = FoundWords::Current;
  /// Whether a value skipped under an unknown key draws on the nesting limit. Stored documents
  /// skip without a limit (an unknown member nested deeper than the limit is passed over).
  bool skipped_values_count_depth = false;
  /// Whether a plain enumeration read from buffered content may be given as its index.
  bool enum_index_in_buffered = false;
  /// Whether `{}` stands for a unit word's null when an enumeration is read from a parsed value.
  bool empty_object_as_unit_in_value = false;
  /// Whether an optional member must still have its element in a record's array form (given as
  /// null for nothing), as some stored documents' readers require; otherwise the array may end
  /// before it.
  bool optional_elements_needed = false;
  /// Whether "invalid length N" of a short array form counts the elements present rather than
  /// giving the position of the first missing member that must be given (they differ only when a
  /// defaulted member comes before it).
  bool length_counts_present = false;
  /// Whether a JSON-lines line of white space only is skipped (the report file's line members)
  /// rather than read, and refused as "EOF while parsing a value" (stored frames).
  bool skip_blank_lines = false;
  /// Whether the date-times that a record marks as lenient (a run's start and finish) are read by
  /// `parse_iso_date_time` (strict RFC 3339, or a date-time without zone taken as UTC), as the
  /// run-log entry reader reads them, rather than as every other RFC 3339 date-time.
  bool iso_date_times = false;
  /// Whether an unknown word's refusal lists two accepted words as "one of `a`, `b`", as the
  /// engine's word reader of a row-access starting access does, rather than "`a` or `b`".
  bool two_words_as_one_of = false;
  /// Whether members a form marks `default_when_marked` take their default when absent, as the
  /// desktop's and the engine's own readers of a manifest origin do for a live result's hashes,
  /// where the stored documents' readers require them.
  bool marked_members_default = false;
  /// Whether this reader knows nothing of the members a form marks as keep members, as the engine's
  /// readers of the catalog and its summaries do: their keys are skipped like any unknown key, the
  /// array form holds no element for them, and a short array announces the members this reader
  /// reads rather than the stored readers' `announced_elements`.
  bool keep_members_unknown = false;
  /// Whether, in text, the object form of a word or an externally tagged value refuses a key
  /// written as another kind of JSON value (a number, true, false, null, a list, an object) as an
  /// invalid type expecting "variant identifier", as the socket's client messages are refused,
  /// rather than with the syntax error "key must be a string".
  bool typed_variant_keys = false;
};

/// What the next value is, judged by its first byte (text) or its kind (values).
enum class Token : std::uint8_t { Null, Bool, Number, String, Array, Object, Invalid };

class Source {
 public:
  enum class Kind : std::uint8_t {
    Text,      ///< JSON text; errors carry their position. A TextSource's alone: readers take a
               ///< source of this kind as the (final) TextSource to call it directly
    Value,     ///< a parsed value: objects hold each key once
    Buffered,  ///< content held aside during a read: objects keep repeated keys
  };

  Source(Kind kind, const Dialect& dialect) noexcept : kind_(kind), dialect_(dialect) {}
  virtual ~Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const Dialect& dialect() const noexcept { return dialect_; }

  /// The kind of the next value. On text, skips whitespace first; `Invalid` is a byte that starts no
  /// value, or the end of the input.
  [[nodiscard]] virtual Token peek() = 0;

  // Scalars: each requires `peek()` to have shown its token.
  [[nodiscard]] virtual std::expected<void, Error> read_null() = 0;
  [[nodiscard]] virtual std::expected<bool, Error> read_bool() = 0;
  [[nodiscard]] virtual std::expected<Number, Error> read_number() = 0;
  /// The text, escapes decoded; valid until the next read from this source.
  [[nodiscard]] virtual std::expected<std::string_view, Error> read_string() = 0;

  /// Enters the array shown by `peek()`, taking one nesting level.
  [[nodiscard]] virtual std::expected<void, Error> enter_array() = 0;
  /// True when another element follows (the next read takes it); false when the array has ended,
  /// which also leaves it.
  [[nodiscard]] virtual std::expected<bool, Error> next_element() = 0;
  /// Leaves an array of which `taken` elements were read, when no more are wanted. An array with
  /// more elements is refused as the source refuses it: "trailing characters" in text, "invalid
  /// length N, expected fewer elements in array" from a value, "invalid length N, expected
  /// `taken` elements in sequence" from buffered content.
  [[nodiscard]] virtual std::expected<void, Error> end_array(std::size_t taken) = 0;

  /// Enters the object shown by `peek()`, taking one nesting level.
  [[nodiscard]] virtual std::expected<void, Error> enter_object() = 0;
  /// The next member's key, or nothing when the object has ended (which also leaves it). The key is
  /// valid until the next read; its value is read (or skipped) after `member_value()`.
  [[nodiscard]] virtual std::expected<std::optional<std::string_view>, Error> next_key() = 0;
  /// As `next_key`, for a map keyed by whole numbers: the key read as a number. In text the digits
  /// must follow the opening quote at once ("invalid value: expected key to be a number in quotes")
  /// and the closing quote must follow the digits at once ("expected `"`").
  [[nodiscard]] virtual std::expected<std::optional<Number>, Error> next_number_key() = 0;
  /// Between a key and its value: the colon in text.
  [[nodiscard]] virtual std::expected<void, Error> member_value() = 0;
  /// The number of members of the object shown by `peek()`, where the source knows it without
  /// reading (parsed values and buffered content); nothing in text.
  [[nodiscard]] virtual std::optional<std::size_t> object_size() const { return std::nullopt; }
  /// Leaves an object after the one member that an enumeration's object form may hold: in text the
  /// closing brace must follow at once ("expected value" otherwise).
  [[nodiscard]] virtual std::expected<void, Error> close_object() = 0;

  /// Passes over the next value; in text it is still checked to be well-formed.
  [[nodiscard]] virtual std::expected<void, Error> skip_value() = 0;
  /// The next value whole: objects keep the first place and the last value of a repeated key.
  [[nodiscard]] virtual std::expected<Value, Error> read_value() = 0;
  /// The next value whole, held aside for a later buffered read: objects keep repeated keys.
  [[nodiscard]] virtual std::expected<Value, Error> read_buffered() = 0;
  /// Checks the next value as `read_value` would (the same errors) and passes over it without
  /// building it, giving the text it spans so that it can be read later from a TextSource over that
  /// text. Sources that hold their values built give nothing and do not move: read those now.
  [[nodiscard]] virtual std::expected<std::optional<std::string_view>, Error> check_value() {
    return std::nullopt;
  }

  /// An error about what was just read, placed where the source stands (text only).
  [[nodiscard]] virtual Error error(Error::Category category, std::string message) const = 0;
  /// An error about a key just read (given twice, unknown): in text it points past the whitespace
  /// that follows the key.
  [[nodiscard]] virtual Error key_error(std::string message) { return data_error(std::move(message)); }
  [[nodiscard]] Error data_error(std::string message) const {
    return error(Error::Category::Data, std::move(message));
  }
  /// Places an error that came from a buffered read at this source's position, if it has none.
  [[nodiscard]] virtual Error place(Error error) const { return error; }

  /// Consumes the next value and refuses it: "invalid type: <what was found>, expected
  /// <expected>". An array or object is not entered (text points just before its bracket); a byte
  /// that starts no value gives the syntax error instead.
  [[nodiscard]] Error invalid_type(std::string_view expected);
  /// "invalid value: <found>, expected <expected>", for a value already consumed.
  [[nodiscard]] Error invalid_value(std::string_view found, std::string_view expected) const;

  /// The syntax error for the byte at which a value was due: "expected value" (in text, pointing at
  /// that byte), or "EOF while parsing a value" at the end of the input.
  [[nodiscard]] virtual Error no_value_error() const = 0;

 private:
  Kind kind_;
  Dialect dialect_;
};

/// "integer `N`", "floating point `F`" (shortest digits, always with a point or an exponent, no
/// plus sign), "string \"…\"" (quotes, backslashes and control characters escaped): the found-value
/// words of refusals.
[[nodiscard]] std::string found_integer(std::uint64_t n);
[[nodiscard]] std::string found_integer(std::int64_t n);
[[nodiscard]] std::string found_float(double d, FoundWords words = FoundWords::Current);
[[nodiscard]] std::string found_string(std::string_view text);
[[nodiscard]] std::string found_number(const Number& n, FoundWords words = FoundWords::Current);

}  // namespace tabrix::core::json
