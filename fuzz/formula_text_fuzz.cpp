// Any text through the formula language's script-style readers: number reading, the date reader
// and UTF-16 cuts. Whatever the date reader accepts is a real date that reads back the same from
// its printed form, and the number read from a text prints and reads back to itself.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tabrix-core/text/utf8.hpp"
#include "tabrix-formula/dates.hpp"
#include "tabrix-formula/js.hpp"

namespace {

using namespace tabrix;
using fuzz::check;

bool same_number(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

void check_number(std::string_view text) {
  const double x = formula::js_string_to_number(text);
  const double again = formula::js_string_to_number(formula::js_number_to_text(x));
  check(same_number(again, x == 0 ? 0.0 : x));  // "0" is both zeros
  const std::string fixed = formula::js_to_fixed(x, text.size() % 101);
  if (std::isfinite(x) && std::fabs(x) < 1e21) check(std::fabs(formula::js_string_to_number(fixed) - x) <= 0.5);
  const std::size_t decimals = text.size() % 21;
  const std::string grouped = formula::js_grouped_fixed(x, decimals);
  if (std::isfinite(x)) {
    const std::size_t point = grouped.find('.');
    check(decimals == 0 ? point == std::string::npos : grouped.size() - point - 1 == decimals);
  }
  check(!formula::js_compact(x, text.size() % 4).empty());
}

void check_date(std::string_view text) {
  const formula::ParsedDate d = formula::parse_date_text(text);
  if (d.precision == formula::ParsedDate::kInvalid) return;
  check(d.month >= 1 && d.month <= 12 && d.day >= 1 && d.hour >= 0 && d.hour <= 23 && d.minute >= 0 &&
        d.minute <= 59 && d.second >= 0 && d.second <= 59);
  check(static_cast<double>(d.day) <=
        formula::days_in_month(static_cast<double>(d.year), static_cast<double>(d.month)));
  if (d.year < 1000 || d.year > 9999) return;  // only offsets move a year out of the window
  const formula::ParsedDate again = formula::parse_date_text(formula::format_parsed_date(d));
  check(again.precision == formula::ParsedDate::kFullDate && again.year == d.year && again.month == d.month &&
        again.day == d.day && again.hour == d.hour && again.minute == d.minute && again.second == d.second);
}

void check_slice(std::string_view text) {
  const std::size_t length = formula::js_text_length(text);
  const std::size_t cut = text.empty() ? 0 : static_cast<unsigned char>(text[0]) % (length + 1);
  const std::string head = formula::js_slice(text, 0, cut);
  const std::string tail = formula::js_slice(text, cut, length);
  check(core::utf8::is_well_formed(head) && core::utf8::is_well_formed(tail));
  check(formula::js_text_length(head) + formula::js_text_length(tail) == length);
  if (core::utf8::is_well_formed(text) && formula::js_slice(text, 0, length) != text) check(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_number(text);
  check_date(text);
  check_slice(text);
  return 0;
}
