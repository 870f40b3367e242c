#pragma once
// The checks every record test makes of a writer: the compact text, checked against the value
// form's text (one walk writes both, so a member that one form has and the other lacks is a
// fault), and read back equal where the record is read.

#include <gtest/gtest.h>

#include <string>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::api::records_test {

inline core::UtcDateTime at(std::int64_t seconds) { return *core::UtcDateTime::from_unix_seconds(seconds); }

template <class T>
std::string written(const T& record, bool reads_back = true) {
  const std::string text = core::json::write_json_text(record);
  EXPECT_EQ(core::json::to_compact(core::json::write_json_value(record)), text);
  if (reads_back) {
    auto back = core::json::read_json_text<T>(text);
    EXPECT_TRUE(back.has_value()) << text << ": " << (back ? "" : back.error().to_string());
    if (back) {
      EXPECT_TRUE(*back == record) << text;
    }
  }
  return text;
}

}  // namespace tabrix::api::records_test
