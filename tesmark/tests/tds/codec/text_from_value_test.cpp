/*
 * Checks that a text column value converts to its string, a null text value to an empty optional,
 * and a value of another type, null or not, to a conversion error that quotes it.
 */
#include "tds/codec/text_from_value.hpp"

#include <gtest/gtest.h>

namespace tesmark {
namespace {

TEST(TextFromValue, OnlyTextValuesGiveTextAndOthersAreQuotedInTheError) {
  const auto text = text_from_value(ColumnValue::of(std::string("a\"b")));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, std::optional<std::string>("a\"b"));
  // A null of the text type is a success holding nothing, whereas a null of another type is
  // refused in the cases below.
  const auto null = text_from_value(ColumnValue::null<std::string>());
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(*null, std::nullopt);
  struct Case {
    ColumnValue value;
    const char* error;
  };
  const Case cases[] = {
      {ColumnValue::of(std::int32_t{5}), "cannot interpret I32(Some(5)) as a String value"},
      {ColumnValue::null<std::int32_t>(), "cannot interpret I32(None) as a String value"},
      {ColumnValue::of(std::vector<std::uint8_t>{1, 2}), "cannot interpret Binary(Some([1, 2])) as a String value"},
      {ColumnValue(), "cannot interpret I32(None) as a String value"},
  };
  for (const Case& c : cases) {
    const auto text = text_from_value(c.value);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), TdsError::conversion(c.error));
    EXPECT_EQ(text.error().display(), std::string("Conversion error: ") + c.error);
  }
}

}  // namespace
}  // namespace tesmark
