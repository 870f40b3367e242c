/*
 * Checks the two readers of counted UTF-16LE text: read_b_varchar, whose count is one byte, and
 * read_us_varchar, whose count is two. Tables of ShortTextCase go through check_short_texts, which
 * takes the reader as a function pointer so that both meet the same checks. A case compares the
 * UTF-8 text or the failure, and then the position the reader leaves behind, on success and on
 * failure alike.
 */
#include "tds/codec/short_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesmark {
namespace {

struct ShortTextCase {
  std::vector<std::uint8_t> data;
  std::size_t start;
  std::optional<std::string> text;  ///< none: the read fails
  // Must be set whenever text is not, because the checker dereferences it without looking.
  std::optional<ShortTextFailure> failure;
  // A read cut short ends at the size of the data, even from a start beyond it: two bytes read
  // from 3 leave 2.
  std::size_t end;
};

using ShortTextReader = std::expected<std::string, ShortTextFailure> (*)(std::span<const std::uint8_t>, std::size_t&);

// A failed ASSERT leaves only this function, so the rest of the table is not run while the calling
// test goes on.
void check_short_texts(std::span<const ShortTextCase> cases, ShortTextReader reader) {
  for (const ShortTextCase& c : cases) {
    std::size_t position = c.start;
    const auto read = reader(c.data, position);
    SCOPED_TRACE(testing::Message() << "case of " << c.data.size() << " bytes from " << c.start);
    if (c.text) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, *c.text);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), *c.failure);
    }
    EXPECT_EQ(position, c.end);
  }
}

TEST(ReadBVarchar, ReadsUnitsAsUtf8AndStopsWhereTheFormSays) {
  using F = ShortTextFailure;
  const ShortTextCase cases[] = {
      {{0x00}, 0, "", {}, 1},
      {{0x02, 'd', 0, 'b', 0, 0x07}, 0, "db", {}, 5},
      {{0x07, 0x02, 'x', 0, 'y', 0}, 1, "xy", {}, 6},
      // é, €, and a pair of surrogates for one character above FFFF.
      {{0x04, 0xE9, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE}, 0, "\u00e9\u20ac\U0001F600", {}, 9},
      // The data ends before the count, or before the units it announces.
      {{}, 0, {}, F::EndOfData, 0},
      {{0x02, 'a'}, 3, {}, F::EndOfData, 2},
      {{0x02, 'a', 0, 'b'}, 0, {}, F::EndOfData, 4},
      // A low surrogate alone, a high one last, a high one before a plain unit: the position
      // still moves past the announced units.
      {{0x01, 0x00, 0xDC, 0x41}, 0, {}, F::InvalidUtf16, 3},
      {{0x02, 'a', 0, 0x00, 0xD8}, 0, {}, F::InvalidUtf16, 5},
      {{0x02, 0x00, 0xD8, 'a', 0}, 0, {}, F::InvalidUtf16, 5},
  };
  check_short_texts(cases, read_b_varchar);
}

TEST(ReadBVarchar, TheLongestTextTakes511Bytes) {
  std::vector<std::uint8_t> data{0xFF};
  for (int i = 0; i < 255; ++i) {
    data.push_back(static_cast<std::uint8_t>('a' + i % 26));
    data.push_back(0);
  }
  // The text ends at 1 + 255 * 2 = 511, so this extra byte must stay unread.
  data.push_back(0x09);
  std::size_t position = 0;
  const auto read = read_b_varchar(data, position);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), 255u);
  EXPECT_EQ(position, 511u);
}

TEST(ReadBVarchar, EnvironmentChangesReportFailuresAsTheClientsErrors) {
  EXPECT_EQ(short_text_error(ShortTextFailure::EndOfData).display(),
            "An error occurred during the attempt of performing I/O: failed to fill whole buffer");
  EXPECT_EQ(short_text_error(ShortTextFailure::InvalidUtf16).display(), "UTF-16 error");
}

TEST(ReadUsVarchar, CountTakesTwoBytes) {
  using F = ShortTextFailure;
  // The low byte of the count comes first: 0x2C + 0x01 * 256 = 300, and the read ends at 2 + 300 *
  // 2 = 602.
  std::vector<std::uint8_t> long_text{0x2C, 0x01};  // 300 units, more than one count byte holds
  for (int i = 0; i < 300; ++i) long_text.insert(long_text.end(), {'z', 0});
  // A lone 0x02 is half a count and fails at 1. The count 01 01 announces 257 units where only one
  // follows, so that read fails at the end of the data, 4.
  const ShortTextCase cases[] = {
      {{0x00, 0x00}, 0, "", {}, 2},
      {{0x02, 0x00, 'd', 0, 'b', 0, 0x07}, 0, "db", {}, 6},
      {long_text, 0, std::string(300, 'z'), {}, 602},
      {{0x02}, 0, {}, F::EndOfData, 1},
      {{0x01, 0x01, 'a', 0}, 0, {}, F::EndOfData, 4},
      {{0x01, 0x00, 0x00, 0xDC}, 0, {}, F::InvalidUtf16, 4},
  };
  check_short_texts(cases, read_us_varchar);
}

}  // namespace
}  // namespace tesmark
