// Any bytes as one row of the server's COPY text format, read into columns of which the first
// byte marks the text-typed ones: a row the reader takes has exactly one entry per column, none for
// every column not typed text, and reads the same into a row that held the cells of another line.
// Cells cut from the same bytes and written with COPY's escapes read back as themselves.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "drivers/postgres/postgres_copy_text.hpp"

namespace fuzz = tabrix::fuzz;

namespace {

using fuzz::check;
using qvr::connect::TextRow;

// A cell as COPY writes it: backslash, tab, newline and carriage return escaped, NULL as "\N".
void append_escaped(std::string& out, const std::optional<std::string>& cell) {
  if (!cell) {
    out += "\\N";
    return;
  }
  for (const char c : *cell) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  if (text.empty()) return 0;
  const auto mode = static_cast<std::uint8_t>(text[0]);
  text.remove_prefix(1);
  const std::size_t columns = 1 + (mode & 0x07);
  std::vector<bool> text_column(columns);
  for (std::size_t c = 0; c < columns; ++c) text_column[c] = c == 0 || ((mode >> (3 + c % 5)) & 1) != 0;

  TextRow fresh;
  const bool taken = qvr::connect::parse_postgres_copy_row(text, text_column, fresh);
  check(fresh.size() == columns);
  if (taken) {
    for (std::size_t c = 0; c < columns; ++c) {
      if (!text_column[c]) check(!fresh[c].has_value());
    }
    // A row reused from another line must read the same.
    TextRow reused(columns, std::string("\\stale\tcell"));
    check(qvr::connect::parse_postgres_copy_row(text, text_column, reused) && reused == fresh);
  }

  // The bytes cut into cells at every 0x01, and the cell "\N" standing for NULL, written as COPY
  // writes them: the row reads back as those cells.
  std::vector<bool> all_text(1, true);
  TextRow cells(1);
  cells[0].emplace();
  for (const char c : text) {
    if (c == '\x01') {
      cells.emplace_back(std::string());
      all_text.push_back(true);
    } else {
      cells.back()->push_back(c);
    }
  }
  for (auto& cell : cells) {
    if (cell == "\\N") cell.reset();
  }
  std::string line;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    if (c > 0) line += '\t';
    append_escaped(line, cells[c]);
  }
  line += '\n';
  TextRow back;
  check(qvr::connect::parse_postgres_copy_row(line, all_text, back));
  check(back == cells);
  return 0;
}
