#pragma once
// The cells of decimal texts as a database sends them, judged by Python's decimal: a whole number
// in the 64-bit range is that integer, any other value within the double range is the double
// nearest to it, and a value past that range keeps the exact text the database sent.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "values/source_cells.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace qvr::connect::test {

inline constexpr std::string_view kNumberCellsOracle = R"(
import sys, struct
from decimal import Decimal
for line in open(sys.argv[1]).read().split('\n')[:-1]:
    d = Decimal(line)
    if line.lstrip('-').isdigit() and -2**63 <= int(d) < 2**63:
        print('int', int(d)); continue
    x = float(d)
    print('text' if x in (float('inf'), float('-inf')) else 'float ' + struct.pack('>d', x).hex())
)";

/// Expects the decimal cell of every text to be what Python makes of it; false without python3.
inline bool expect_number_cells_as_python(const std::vector<std::string>& texts) {
  if (!tabrix::core::test::has_program("python3")) return false;
  const auto printed = tabrix::core::test::python_output(kNumberCellsOracle, texts);
  EXPECT_TRUE(printed);
  if (!printed) return true;
  std::istringstream in(*printed);
  for (const std::string& text : texts) {
    std::string expected;
    EXPECT_TRUE(std::getline(in, expected));
    const tabrix::core::CellValue cell = cell_from_source_text(text, qvr::connect::ColumnKind::Decimal, false);
    std::string ours = "other";
    if (const auto whole = cell.if_signed()) {
      ours = fmt::format("int {}", *whole);
    } else if (const auto natural = cell.if_unsigned()) {
      ours = fmt::format("int {}", *natural);
    } else if (const auto real = cell.if_float()) {
      ours = fmt::format("float {:016x}", std::bit_cast<std::uint64_t>(*real));
    } else if (const auto kept = cell.if_text(); kept && *kept == text) {
      ours = "text";
    }
    EXPECT_EQ(ours, expected) << text.substr(0, 80) << " (" << text.size() << " characters)";
  }
  return true;
}

}  // namespace qvr::connect::test
