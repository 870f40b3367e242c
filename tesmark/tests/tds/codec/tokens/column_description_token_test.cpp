// Bodies of the tokens that name a result's sort columns, source columns and source tables.

#include "tesmark/tds/codec/tokens/column_description.hpp"

#include <gtest/gtest.h>

#include "tds/codec/tokens/token_body_cases.hpp"

namespace tesmark {
namespace {

using DescBytes = std::vector<std::uint8_t>;

// The two-byte length is computed from the parts, so the refusals below come from entries that
// overrun a body which is itself complete.
DescBytes desc_counted(std::initializer_list<DescBytes> parts) { return test::token_counted(2, parts); }
// A part of a table name: a u16 count of units, then the units of ASCII `text`.
DescBytes desc_part(std::string_view text) {
  return test::token_bytes_cat({test::token_bytes_le(text.size(), 2), test::token_ascii_units(text)});
}
std::unexpected<TdsError> desc_protocol(std::string text) { return std::unexpected(TdsError::protocol(std::move(text))); }

TEST(OrderTokenBody, ColumnNumbersOfAnEvenLength) {
  // 8,192 indexes of 2 bytes make 16,384, or 0x4000, which goes out low byte first.
  DescBytes many{0x00, 0x40};  // 8,192 columns
  TokenOrder all;
  for (std::uint16_t i = 1; i <= 8192; ++i) {
    many.insert(many.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)});
    all.column_indexes.push_back(i);
  }
  // The length counts bytes: 4 gives the two indexes 2 and 0x0101. Length 3 must be refused from
  // the length field alone, since no body follows it and reading on would report the stream's end
  // instead.
  const std::vector<test::TokenBodyCase<TokenOrder>> cases = {
      {"none", {0x00, 0x00}, TokenOrder{}},
      {"two", {0x04, 0x00, 0x02, 0x00, 0x01, 0x01}, TokenOrder{{2, 0x0101}}},
      {"8192", many, all},
      {"length 3", {0x03, 0x00}, desc_protocol("ORDER token length 3 is not a multiple of 2")},
      {"the stream ends inside", {0x04, 0x00, 0x02},
       std::unexpected(TdsError::io(IoErrorKind::UnexpectedEof, "No more packets in the wire"))},
  };
  test::check_token_bodies<TokenOrder>(cases, decode_order, read_order);
}

TEST(ColInfoTokenBody, EntriesHeldToTheLength) {
  // An entry is three bytes, and bit 0x20 of the third says that a count byte and that many UTF-16
  // units follow. So 0x24 brings the name "id" while 0x08 ends the entry. Entries run to the
  // body's end, so 2 leftover bytes are the start of a header that does not fit. 00 D8 is the unit
  // 0xD800, a high surrogate with no partner.
  const std::vector<test::TokenBodyCase<TokenColInfo>> cases = {
      {"empty", desc_counted({}), TokenColInfo{}},
      {"one without a name", desc_counted({{1, 1, 0x00}}), TokenColInfo{{ColInfo{1, 1, 0x00, {}}}}},
      {"a named one after an unnamed one", desc_counted({{1, 1, 0x08}, {2, 1, 0x24, 2, 'i', 0, 'd', 0}}),
       TokenColInfo{{ColInfo{1, 1, 0x08, {}}, ColInfo{2, 1, 0x24, "id"}}}},
      {"a named one with an empty name", desc_counted({{3, 0, 0x20, 0}}), TokenColInfo{{ColInfo{3, 0, 0x20, ""}}}},
      {"no room for the name length", desc_counted({{1, 1, 0x20}}),
       desc_protocol("COLINFO ColName length byte extends past the token length")},
      {"no room for the name", desc_counted({{1, 1, 0x20, 1}}),
       desc_protocol("COLINFO ColName extends past the token length")},
      {"2 bytes after an entry", desc_counted({{1, 1, 0x00, 2, 1}}),
       desc_protocol("COLINFO entry header extends past the token length")},
      {"a lone surrogate", desc_counted({{1, 1, 0x20, 1, 0x00, 0xD8}}), desc_protocol("COLINFO ColName is not valid UTF-16")},
  };
  test::check_token_bodies<TokenColInfo>(cases, decode_col_info, read_col_info);
}

TEST(TabNameTokenBody, TableNamesToTheBodysEnd) {
  // A table is a count byte and then that many parts, so a count of 0 is a whole table and two
  // such bytes give two empty ones. In the short name, 2 units need 4 bytes and 3 are left. 00 DC
  // is a low surrogate with no high one before it.
  const std::vector<test::TokenBodyCase<TokenTabName>> cases = {
      {"empty", desc_counted({}), TokenTabName{}},
      {"dbo.t", desc_counted({{2}, desc_part("dbo"), desc_part("t")}), TokenTabName{{TableName{{"dbo", "t"}}}}},
      {"one and three parts", desc_counted({{1}, desc_part("a"), {3}, desc_part("db"), desc_part("dbo"), desc_part("")}),
       TokenTabName{{TableName{{"a"}}, TableName{{"db", "dbo", ""}}}}},
      {"no parts", desc_counted({{0}, {0}}), TokenTabName{{TableName{}, TableName{}}}},
      {"a part length cut", desc_counted({{2}, desc_part("dbo"), {1}}),
       desc_protocol("TABNAME token truncated while reading part length")},
      {"a part name one byte short", desc_counted({{1}, {2, 0, 't', 0, 'x'}}),
       desc_protocol("TABNAME token truncated while reading part name")},
      {"a lone surrogate", desc_counted({{1}, {1, 0, 0x00, 0xDC}}), desc_protocol("TABNAME token part is not valid UTF-16")},
  };
  test::check_token_bodies<TokenTabName>(cases, decode_tab_name, read_tab_name);
}

}  // namespace
}  // namespace tesmark
