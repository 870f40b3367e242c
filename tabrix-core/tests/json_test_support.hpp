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
#include "tabrix-core/rfc3339.hpp"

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

template <class T>
void expect_reads(std::span<const ReadCase<T>> cases) {
  for (const ReadCase<T>& c : cases) {
    auto r = json::read_json_text<T>(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
  }
}

/// `text` parsed as a free JSON value (a failed test and null when it is no JSON).
inline json::Value parsed(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

inline UtcDateTime utc(std::int64_t unix_seconds) { return *UtcDateTime::from_unix_seconds(unix_seconds); }

}  // namespace tabrix::core::test
