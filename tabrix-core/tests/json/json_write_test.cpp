/*
 * Pins down the exact text of the compact writers with literal expectations, and the behaviour of
 * Object that this text depends on. write_float and write_escaped append to a string and are
 * tested directly, while to_compact and append_json_line are tested on whole values. Object writes
 * its members in order of insertion but ignores that order when comparing, so tests of order
 * compare text.
 */
#include "tabrix-core/json/write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tabrix::core::json {
namespace {

TEST(JsonWrite, FloatForm) {
  struct Case {
    double value;
    const char* text;
  };
  // Fixed notation runs from 0.00001 to below 1e16 and exponents take over outside; whole values
  // in that range keep ".0".
  const Case cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {100.0, "100.0"},
      {0.5, "0.5"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    std::string out;
    write_float(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(JsonWrite, WholeNumbersOfEitherKind) {
  EXPECT_EQ(to_compact(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(to_compact(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(to_compact(Value(0)), "0");
  // A non-negative signed integer is held as unsigned, so both spellings are one value.
  EXPECT_EQ(Value(std::int64_t{7}), Value(std::uint64_t{7}));
  EXPECT_EQ(Value(std::int64_t{7}).kind(), Value::Kind::Unsigned);
}

TEST(JsonWrite, Escaping) {
  std::string out;
  write_escaped(out, "\"\\\t\x01\x7f/\xc3\xa9\x1f\n\r\b\f");
  EXPECT_EQ(out, "\\\"\\\\\\t\\u0001\x7f/\xc3\xa9\\u001f\\n\\r\\b\\f");
  EXPECT_EQ(to_compact(Object{{"a\nb", "x"}}), R"({"a\nb":"x"})");
}

TEST(JsonWrite, CompactNestingKeepsMemberOrder) {
  Value v = Object{{"z", 1}, {"a", Array{true, nullptr, Object{}}}, {"c", Array{}}, {"f", 1.0}};
  EXPECT_EQ(to_compact(v), R"({"z":1,"a":[true,null,{}],"c":[],"f":1.0})");
  std::string lines;
  append_json_line(lines, v);
  append_json_line(lines, Value("x"));
  EXPECT_EQ(lines, to_compact(v) + "\n\"x\"\n");
}

TEST(JsonObject, InsertReplacesInPlaceAndEqualityIgnoresOrder) {
  Object o{{"a", 1}, {"b", 2}};
  o.insert("a", 3);
  o.insert("c", 4);
  // Replacing "a" keeps its first place, while the new "c" goes to the end.
  EXPECT_EQ(to_compact(o), R"({"a":3,"b":2,"c":4})");
  EXPECT_TRUE(o.erase("b"));
  EXPECT_FALSE(o.erase("b"));
  EXPECT_EQ(o, (Object{{"c", 4}, {"a", 3}}));
  EXPECT_NE(o, (Object{{"c", 4}, {"a", 3}, {"b", 2}}));
  EXPECT_NE(o, (Object{{"c", 4}, {"a", 5}}));
}

}  // namespace
}  // namespace tabrix::core::json
