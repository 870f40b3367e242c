#pragma once
// Helpers of the JSON form tests: reading a text and telling the refusal, checking that a value is
// written as a text and read back from it (as text and as a parsed value), and instants from counts.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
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
  std::string_view error;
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

/// The record read from text and written back, or the refusal as printed.
template <class T>
std::string from_text(std::string_view text) {
  auto r = json::read_json_text<T>(text);
  return r ? json::write_json_text(*r) : r.error().to_string();
}

/// The same from a parsed value.
template <class T>
std::string from_value(const json::Value& value) {
  auto r = json::read_json_value<T>(value);
  return r ? json::write_json_text(*r) : r.error().to_string();
}

/// The same from `text` parsed first.
template <class T>
std::string from_parsed(std::string_view text) {
  return from_value<T>(parsed(text));
}

inline UtcDateTime utc(std::int64_t unix_seconds) { return *UtcDateTime::from_unix_seconds(unix_seconds); }

}  // namespace tabrix::core::test
