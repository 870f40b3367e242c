// Any bytes as the values the MySQL and ODBC client libraries hand the drivers, the first byte
// picking which: MySQL cells of bytes, integers, floats, dates and times, turned into their texts;
// blocks of ODBC text cells with any lengths and indicators; ODBC catalog fields; texts in and
// out of UTF-16. Cell texts are well-formed UTF-8 and say what the value was: valid bytes come
// back unchanged, numbers read back as themselves, a date has its fixed form, a time its hours in
// full; an ODBC cell is a prefix of its buffer within the cell's width, and UTF-16 round-trips.

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "drivers/mysql/mysql_values.hpp"
#include "drivers/odbc/odbc_values.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace fuzz = tabrix::fuzz;

namespace {

namespace qvr_connect = qvr::connect;
namespace utf8 = tabrix::core::utf8;
using fuzz::check;

// Reads fixed-size numbers off the front of the input; zeros past its end.
struct CellInput {
  std::string_view rest;
  template <class T>
  T take() {
    T out{};
    const std::size_t n = std::min(sizeof(T), rest.size());
    std::memcpy(&out, rest.data(), n);
    rest.remove_prefix(n);
    return out;
  }
};

std::string text_of(qvr_connect::MySqlValue value) {
  const std::optional<std::string> text = qvr_connect::mysql_value_text(std::move(value));
  check(text.has_value() && utf8::is_well_formed(*text));
  return *text;
}

template <class F>
void check_float(F v) {
  const std::string text = text_of(v);
  check(text.find_first_of("eE") == std::string::npos);
  if (v != v) {
    check(text == "NaN");
    return;
  }
  F back{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
  if (text == "inf" || text == "-inf") return;
  check(ec == std::errc() && end == text.data() + text.size() && std::bit_cast<std::uint64_t>(double(back)) ==
                                                                      std::bit_cast<std::uint64_t>(double(v)));
}

void mysql_cells(CellInput in) {
  const std::string_view rest = in.rest;
  const std::string bytes = text_of(std::string(rest));
  if (utf8::is_well_formed(rest)) check(bytes == rest);

  const auto i = in.take<std::int64_t>();
  check(text_of(i) == fmt::format("{}", i));
  const auto u = in.take<std::uint64_t>();
  check(text_of(u) == fmt::format("{}", u));
  check_float(in.take<float>());
  check_float(in.take<double>());
  check(!qvr_connect::mysql_value_text(qvr_connect::MySqlNull{}).has_value());
}

void mysql_dates(CellInput in) {
  qvr_connect::MySqlDate d;
  d.year = in.take<std::uint16_t>();
  d.month = in.take<std::uint8_t>();
  d.day = in.take<std::uint8_t>();
  d.hour = in.take<std::uint8_t>();
  d.minute = in.take<std::uint8_t>();
  d.second = in.take<std::uint8_t>();
  d.microsecond = in.take<std::uint32_t>();
  const std::string text = text_of(d);
  if (d.year <= 9999 && d.month < 100 && d.day < 100 && d.hour < 100 && d.minute < 100 && d.second < 100 &&
      d.microsecond < 1'000'000)
    check(text == fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", d.year, d.month, d.day, d.hour, d.minute,
                              d.second, d.microsecond));

  const bool negative = (in.take<std::uint8_t>() & 1) != 0;
  const auto days = in.take<std::uint32_t>();
  const auto hours = in.take<std::uint32_t>();
  const auto minutes = in.take<std::uint8_t>();
  const auto seconds = in.take<std::uint8_t>();
  const auto micros = in.take<std::uint32_t>() % 1'000'000;
  const qvr_connect::MySqlTime t = qvr_connect::mysql_time_cell(negative, days, hours, minutes, seconds, micros);
  const std::string time = text_of(t);
  std::string_view digits = time;
  if (negative) {
    check(digits.starts_with('-'));
    digits.remove_prefix(1);
  }
  const std::size_t colon = digits.find(':');
  check(colon != std::string_view::npos && colon >= 2);
  std::uint64_t all_hours = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + colon, all_hours);
  check(ec == std::errc() && end == digits.data() + colon);
  check(all_hours == std::uint64_t{days} * 24 + hours);
  if (minutes < 100 && seconds < 100)
    check(digits.substr(colon) == fmt::format(":{:02}:{:02}", minutes, seconds) +
                                      (micros == 0 ? std::string() : fmt::format(".{:06}", micros)));
}

void odbc_rows(CellInput in) {
  const std::size_t columns = 1 + in.take<std::uint8_t>() % 3;
  const std::size_t rows = 1 + in.take<std::uint8_t>() % 3;
  std::vector<std::size_t> widths;
  for (std::size_t c = 0; c < columns; ++c) widths.push_back(in.take<std::uint8_t>() % 24);
  qvr_connect::OdbcTextRows block(widths, rows);
  check(block.columns() == columns && block.capacity() == rows);
  for (std::size_t c = 0; c < columns; ++c) {
    for (std::size_t r = 0; r < rows; ++r) {
      // Lengths near the indicators and small ones, as drivers report them, and any other.
      const auto pick = in.take<std::uint8_t>();
      SQLLEN length = pick % 4 == 0 ? SQL_NULL_DATA : pick % 4 == 1 ? SQL_NO_TOTAL : static_cast<SQLLEN>(pick >> 2);
      if (pick == 0xFF) length = in.take<SQLLEN>();
      block.lengths(c)[r] = length;
    }
    const std::size_t room = (block.width(c) + 1) * rows;
    const std::size_t n = std::min(room, in.rest.size());
    std::memcpy(block.data(c), in.rest.data(), n);
    in.rest.remove_prefix(n);
  }
  for (std::size_t r = 0; r < rows; ++r) {
    const auto texts = qvr_connect::odbc_row_texts(block, r, 0, columns);
    check(texts.size() == columns);
    for (std::size_t c = 0; c < columns; ++c) {
      const SQLLEN length = block.lengths(c)[r];
      const std::string_view buffer(block.data(c) + r * (block.width(c) + 1), block.width(c));
      check(texts[c] == block.cell(r, c));
      if (length == SQL_NULL_DATA) {
        check(!texts[c]);
        continue;
      }
      if (!texts[c]) {
        check(!utf8::is_well_formed(buffer.substr(0, length >= 0 ? static_cast<std::size_t>(length) : buffer.size())));
        continue;
      }
      check(texts[c]->size() <= block.width(c) && buffer.starts_with(*texts[c]) && utf8::is_well_formed(*texts[c]));
      if (length >= 0) check(texts[c]->size() == std::min(static_cast<std::size_t>(length), block.width(c)));
    }
  }
}

void odbc_catalog(CellInput in) {
  const auto pick = in.take<std::uint8_t>();
  SQLLEN length = pick % 4 == 0 ? SQL_NULL_DATA : pick % 4 == 1 ? SQL_NO_TOTAL : static_cast<SQLLEN>(pick >> 2);
  if (pick == 0xFF) length = in.take<SQLLEN>();
  const std::string buffer(in.rest);
  const std::string text = qvr_connect::odbc_catalog_text(buffer.data(), buffer.size(), length);
  check(utf8::is_well_formed(text) && !text.ends_with('\0'));
  if (length == SQL_NULL_DATA) check(text.empty());
  // A driver that filled the buffer to its last byte left no terminating zero: all of it is the text.
  if (length != SQL_NULL_DATA && !buffer.empty() && buffer.back() != '\0' && utf8::is_well_formed(buffer))
    check(text == buffer);
}

void odbc_wide(CellInput in) {
  const std::string_view text = in.rest;
  const std::u16string wide = qvr_connect::odbc_wide_text(text);
  const std::optional<std::string> narrow = qvr_connect::odbc_narrow_text(wide);
  check(narrow && utf8::is_well_formed(*narrow));
  if (utf8::is_well_formed(text)) check(*narrow == text);
  std::u16string units(text.size() / 2, u'\0');
  std::memcpy(units.data(), text.data(), units.size() * 2);
  if (const auto back = qvr_connect::odbc_narrow_text(units)) {
    check(utf8::is_well_formed(*back) && qvr_connect::odbc_wide_text(*back) == units);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const CellInput in{fuzz::as_text(data + 1, size - 1)};
  switch (data[0] % 5) {
    case 0: mysql_cells(in); break;
    case 1: mysql_dates(in); break;
    case 2: odbc_rows(in); break;
    case 3: odbc_catalog(in); break;
    default: odbc_wide(in); break;
  }
  return 0;
}
