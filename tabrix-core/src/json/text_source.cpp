/*
 * Reads JSON values from text by steering a scanner and adding the array and object steps and the
 * error wording. An array is entered, then stepped with `next_element` until it yields false, or
 * closed by `end_array` when the reader stops before that. `fresh_` tells the first step from the
 * later ones. The scanner's `enter` is paired with a `leave` once a closing bracket has been read.
 */
#include "tabrix-core/json/text_source.hpp"

#include "tabrix-core/json/parse.hpp"

namespace tabrix::core::json {

std::expected<void, Error> TextSource::read_null() { return scanner_.read_literal("null"); }

std::expected<bool, Error> TextSource::read_bool() {
  // Only the first letter is looked at: whatever does not start with `t` is read as `false`, and
  // `read_literal` reports a mismatch.
  const bool value = scanner_.peek() == 't';
  if (auto r = scanner_.read_literal(value ? "true" : "false"); !r) return std::unexpected(std::move(r.error()));
  return value;
}

std::expected<void, Error> TextSource::enter_array() {
  fresh_ = true;
  return scanner_.enter();
}

std::expected<bool, Error> TextSource::next_element() {
  auto more = fresh_ ? scanner_.first_element() : scanner_.next_element();
  fresh_ = false;
  // The end of the array was read, so its level is left here and `end_array` must not follow. A
  // failed step leaves no level.
  if (more && !*more) scanner_.leave();
  return more;
}

std::expected<void, Error> TextSource::end_array(std::size_t) {
  // An array closed without a single step would otherwise leave the flag set, and the enclosing
  // array would take its next step as a first one.
  fresh_ = false;
  switch (scanner_.peek()) {
    case ']':
      scanner_.bump();
      scanner_.leave();
      return {};
    case ',':
      scanner_.bump();
      // For a reader that wants two elements, `[1,2,]` is a trailing comma and `[1,2,3]` has
      // trailing characters.
      return std::unexpected(scanner_.error_at_byte(scanner_.peek() == ']' ? "trailing comma"
                                                                           : "trailing characters"));
    case Scanner::kEnd:
      return std::unexpected(scanner_.error_at_end("EOF while parsing a list"));
    default:
      return std::unexpected(scanner_.error_at_byte("trailing characters"));
  }
}

std::expected<void, Error> TextSource::close_object() {
  switch (scanner_.peek()) {
    case '}':
      scanner_.bump();
      scanner_.leave();
      return {};
    case Scanner::kEnd:
      return std::unexpected(scanner_.error_at_end("EOF while parsing an object"));
    default:
      return std::unexpected(scanner_.error_at_cursor(Error::Category::Syntax, "expected value"));
  }
}

std::expected<void, Error> TextSource::skip_value() {
  // Here the value is built in full and dropped, so it passes the checks of `read_value` and not
  // those of the scanner's skip.
  if (dialect().skipped_values_count_depth) {
    auto value = read_value();
    if (!value) return std::unexpected(std::move(value.error()));
    return {};
  }
  return scanner_.skip_value();
}

std::expected<Value, Error> TextSource::read_value() { return json::read_value(scanner_); }

std::expected<Value, Error> TextSource::read_buffered() { return read_buffered_value(scanner_); }

std::expected<std::optional<std::string_view>, Error> TextSource::check_value() {
  // Leading blanks are passed before `start` is taken, so the returned slice begins at the value
  // itself.
  scanner_.skip_whitespace();
  const std::size_t start = scanner_.cursor();
  if (auto checked = json::check_value(scanner_); !checked) return std::unexpected(std::move(checked.error()));
  return scanner_.text().substr(start, scanner_.cursor() - start);
}

Error TextSource::error(Error::Category category, std::string message) const {
  return scanner_.error_at_cursor(category, std::move(message));
}

Error TextSource::key_error(std::string message) {
  scanner_.skip_whitespace();
  return error(Error::Category::Data, std::move(message));
}

Error TextSource::place(Error error) const {
  if (error.line != 0) return error;
  const TextPosition p = text_position(scanner_.text(), scanner_.cursor());
  error.line = p.line;
  error.column = p.column;
  return error;
}

}  // namespace tabrix::core::json
