#pragma once
// Helpers of the JSON form tests: reading a text and telling the refusal, checking that a value is
// written as a text and read back from it (as text and as a parsed value), and instants from counts.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/scanner.hpp"
#include "tabrix-core/json/value_source.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core::test {

/// "read" when `text` reads as T, else the refusal with its position.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::read_json_text<T>(text);
  return r ? "read" : r.error().to_string();
}

/// `value` is written exactly as `text`, and `text` reads back to it from text and as a parsed value.
template <class T>
void expect_form(const T& value, std::string_view text) {
  EXPECT_EQ(json::write_json_text(value), text);
  auto back = json::read_json_text<T>(text);
  ASSERT_TRUE(back) << text << ": " << back.error().to_string();
  EXPECT_EQ(*back, value) << text;
  auto parsed = json::parse_value(text);
  ASSERT_TRUE(parsed);
  auto from_value = json::read_json_value<T>(*parsed);
  ASSERT_TRUE(from_value) << text << ": " << from_value.error().to_string();
  EXPECT_EQ(*from_value, value) << text;
}

/// A text read as T: the value when `error` is null, else exactly that refusal with its position.
template <class T>
struct ReadCase {
  const char* text;
  const char* error;
  T value{};
};

/// Each case read by `read` (text in, expected value or reading error out).
template <class T, class Read>
void expect_reads_with(std::span<const ReadCase<T>> cases, Read read) {
  for (const ReadCase<T>& c : cases) {
    auto r = read(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
  }
}

template <class T>
void expect_reads(std::span<const ReadCase<T>> cases) {
  expect_reads_with(cases, [](std::string_view text) { return json::read_json_text<T>(text); });
}

/// One refusal (or "read") of a text by the reader of one record type, as `read_error` gives it.
struct Refusal {
  std::string (*read)(std::string_view);
  std::string text;
  std::string error;  ///< or, for a case that reads, what it reads as
};

inline void expect_refusals(std::span<const Refusal> cases) {
  for (const Refusal& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

/// `text` parsed as a free JSON value (a failed test and null when it is no JSON).
inline json::Value parsed(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

/// "read" when `text`, parsed first, reads as T, else the refusal (which has no position).
template <class T>
std::string value_error(std::string_view text) {
  auto r = json::read_json_value<T>(parsed(text));
  return r ? "read" : r.error().to_string();
}

/// The value written back as compact text, or the refusal as printed.
template <class T>
std::string shown(const std::expected<T, json::Error>& r) {
  return r ? json::write_json_text(*r) : r.error().to_string();
}

// Each reader below gives the value written back as compact text, or the refusal as printed. The
// overloads without a dialect have the plain `std::string (*)(std::string_view)` shape that tables
// of readers hold.

/// The record read from text.
template <class T>
std::string from_text(std::string_view text, const json::Dialect& dialect) {
  return shown(json::read_json_text<T>(text, dialect));
}
template <class T>
std::string from_text(std::string_view text) {
  return from_text<T>(text, {});
}

/// The record read from a parsed value.
template <class T>
std::string from_value(const json::Value& value, const json::Dialect& dialect) {
  return shown(json::read_json_value<T>(value, dialect));
}
template <class T>
std::string from_value(const json::Value& value) {
  return from_value<T>(value, {});
}

/// The record read from `text` parsed first.
template <class T>
std::string from_parsed(std::string_view text, const json::Dialect& dialect) {
  return from_value<T>(parsed(text), dialect);
}
template <class T>
std::string from_parsed(std::string_view text) {
  return from_parsed<T>(text, {});
}

/// The record read from content held aside during a text read, as a union or a flattened record
/// hands its members on: repeated keys kept, no positions.
template <class T>
std::string from_buffered(std::string_view text, const json::Dialect& dialect) {
  json::Scanner scanner(text);
  auto held = json::read_buffered_value(scanner);
  if (!held) return "unparsed: " + held.error().to_string();
  json::ValueSource source(*held, json::Source::Kind::Buffered, dialect);
  T out{};
  auto r = json::read_json(source, out);
  return r ? json::write_json_text(out) : r.error().to_string();
}
template <class T>
std::string from_buffered(std::string_view text) {
  return from_buffered<T>(text, {});
}

/// The member keys of a record's form, in the order of its array form: the indexes its reader
/// places member names at.
inline std::vector<std::string_view> member_keys(const json::RecordForm& form) {
  std::vector<std::string_view> keys;
  for (const json::FieldForm& f : form.fields) keys.push_back(f.key);
  return keys;
}

/// The instant `unix_seconds` (and `nanos`) after the epoch.
inline UtcDateTime utc(std::int64_t unix_seconds, std::uint32_t nanos = 0) {
  return UtcDateTime::from_unix_seconds(unix_seconds, nanos).value();
}

/// The instant of a UTC calendar date and time.
inline UtcDateTime utc(std::int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0,
                       std::uint32_t ns = 0) {
  return UtcDateTime(NaiveDateTime::from_civil(y, mo, d, h, mi, s, ns).value());
}

/// 2024-05-01 at `hour` o'clock UTC, the day of the write-back and approval examples.
inline UtcDateTime may_first(int hour) { return utc(2024, 5, 1, static_cast<unsigned>(hour)); }

}  // namespace tabrix::core::test
