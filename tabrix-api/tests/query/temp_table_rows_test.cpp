// Packed temp-table rows read back by outside programs: the zstd command line decompresses the
// frame and Python's json module reads the text, cell for cell.
#include "query/temp_table_rows.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tabrix-testing/outside_program.hpp"

namespace tabrix::api {
namespace {

using formula::FormulaValue;
using query::Row;

// Reads one JSON text a line (each a packed table's rows) and prints each row as one line: per
// cell "null", "true", "false", "s:" and the text's UTF-8 bytes in hexadecimal, or "n:" and the
// double's bits; then "end" after each table.
constexpr const char* kReadRows = R"(
import json, struct, sys
for text in sys.stdin.buffer.read().decode('utf-8').split('\n')[:-1]:
    rows = json.loads(text)
    assert isinstance(rows, list)
    for row in rows:
        cells = []
        for c in row:
            if c is None: cells.append('null')
            elif c is True: cells.append('true')
            elif c is False: cells.append('false')
            elif isinstance(c, str): cells.append('s:' + c.encode('utf-8').hex())
            elif isinstance(c, (int, float)): cells.append('n:' + struct.pack('>d', float(c)).hex())
            else: cells.append('other')
        print(' '.join(cells))
    print('end')
)";

// What the reader above prints for `rows`, with NaN and the infinities as null.
std::string expected_lines(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& row : rows) {
    std::string line;
    for (const FormulaValue& cell : row) {
      if (!line.empty()) line += ' ';
      if (cell.is_blank()) {
        line += "null";
      } else if (cell.is_boolean()) {
        line += cell.as_boolean() ? "true" : "false";
      } else if (cell.is_text()) {
        line += "s:" + core::test::hex_line(cell.as_text());
      } else if (!std::isfinite(cell.as_number())) {
        line += "null";
      } else {
        line += fmt::format("n:{:016x}", std::bit_cast<std::uint64_t>(cell.as_number()));
      }
    }
    out += line + '\n';
  }
  return out + "end\n";
}

TEST(PackTempRows, ReadBackByZstdAndPython) {
  if (!core::test::has_program("zstd") || !core::test::has_program("python3")) {
    GTEST_SKIP() << "needs the zstd command and python3";
  }
  core::test::TempFolder folder;
  const auto script = folder.write("read_rows.py", kReadRows);
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Row> many = [&] {
    std::vector<Row> rows;
    // Rows over several blocks of the table, and random numbers that compress so little that the
    // frame takes several of the compressor's output buffers.
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < 9000; ++i) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      const double random = static_cast<double>(state >> 11) / 9007199254740992.0;
      rows.push_back({FormulaValue::number(random), FormulaValue::text(fmt::format("row {} \"{}\"", i, i % 7)),
                      i % 3 == 0 ? FormulaValue::boolean(i % 2 == 0) : FormulaValue{}});
    }
    return rows;
  }();
  struct Case {
    const char* what;
    std::vector<Row> rows;
  };
  const Case cases[] = {
      {"no rows", {}},
      {"one row of no cells", {Row{}}},
      {"every kind of cell",
       {{FormulaValue{}, FormulaValue::text(""), FormulaValue::boolean(true), FormulaValue::boolean(false)},
        {FormulaValue::number(std::nan("")), FormulaValue::number(inf), FormulaValue::number(-inf)},
        {FormulaValue::number(0.1), FormulaValue::number(-0.0), FormulaValue::number(3), FormulaValue::number(1e21),
         FormulaValue::number(1e-7), FormulaValue::number(std::numeric_limits<double>::max()),
         FormulaValue::number(std::numeric_limits<double>::denorm_min()), FormulaValue::number(-123456789.125)},
        {FormulaValue::text("quote \" backslash \\ slash / tab \t line\n nul \x01 é 😀")},
        {FormulaValue::text("rows keep their lengths")}}},
      {"many rows", many},
  };
  // Python starts once for every case: its start costs more than all the rest.
  std::string texts;
  std::string expected;
  for (const Case& c : cases) {
    const std::string packed = pack_temp_rows(query::TempRows(c.rows));
    if (c.rows.size() > 1000) {
      EXPECT_GT(packed.size(), std::size_t{64} << 10) << c.what;
    }
    // A zstd frame starts with its magic number.
    ASSERT_GE(packed.size(), 4u) << c.what;
    EXPECT_EQ(packed.substr(0, 4), std::string("\x28\xb5\x2f\xfd", 4)) << c.what;
    const auto text = core::test::run_program("zstd -dc", packed);
    ASSERT_TRUE(text) << c.what << ": zstd could not decompress";
    ASSERT_EQ(text->find('\n'), std::string::npos) << c.what << ": the text is not compact";
    if (c.rows.empty()) {
      EXPECT_EQ(*text, "[]");
    }
    if (c.rows.size() == 1 && c.rows[0].empty()) {
      EXPECT_EQ(*text, "[[]]");
    }
    texts += *text + '\n';
    expected += expected_lines(c.rows);
  }
  const auto lines = core::test::run_program("python3 '" + script.string() + "'", texts);
  ASSERT_TRUE(lines) << "Python could not read the rows";
  EXPECT_EQ(*lines, expected);
}

TEST(PackTempRows, CompactTextWithoutNames) {
  if (!core::test::has_program("zstd")) GTEST_SKIP() << "needs the zstd command";
  const std::vector<Row> rows = {{FormulaValue::text("a"), FormulaValue::number(2.5), FormulaValue{}},
                                 {FormulaValue::boolean(true)}};
  const auto text = core::test::run_program("zstd -dc", pack_temp_rows(query::TempRows(rows)));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"([["a",2.5,null],[true]])");
}

}  // namespace
}  // namespace tabrix::api
