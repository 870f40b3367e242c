// Any text as a source value of every column kind: a cell always comes out, texts and GUIDs come
// back as received, and whatever a date-time or offset reader accepts, the cell text it makes
// reads back as the same value (date-times to the millisecond the cell keeps); a duration under a
// day normalises to itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "values/source_cells.hpp"
#include "tabrix-core/json/value.hpp"

namespace {

using namespace tabrix;
using qvr::connect::ColumnKind;
using fuzz::check;

void check_date_time(std::string_view text) {
  const auto read = qvr::connect::parse_date_time_text(text);
  if (!read) return;
  const std::string written = qvr::connect::format_date_time_millis(*read);
  const auto again = qvr::connect::parse_date_time_text(written);
  check(again.has_value() && again->days() == read->days() &&
        again->second_of_day() == read->second_of_day() &&
        again->nanosecond() == read->nanosecond() / 1'000'000 * 1'000'000);
}

void check_offset(std::string_view text) {
  const auto read = qvr::connect::parse_offset_date_time(text);
  if (!read) return;
  const core::CellValue kept =
      qvr::connect::cell_from_source_text(text, ColumnKind::DateTimeOffset, true);
  check(kept.if_text().has_value());
  const auto again = qvr::connect::parse_offset_date_time(*kept.if_text());
  check(again.has_value() && again->offset_seconds() == read->offset_seconds() &&
        again->local().days() == read->local().days() &&
        again->local().second_of_day() == read->local().second_of_day());
}

void check_duration(std::string_view text) {
  const auto normal = qvr::connect::normalize_duration_text(text);
  if (!normal) return;
  // The form with whole days ("34.22:59:59") is written only, never read.
  if (normal->find('.') < normal->find(':')) return;
  const auto again = qvr::connect::normalize_duration_text(*normal);
  check(again.has_value() && *again == *normal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  for (int k = 0; k <= static_cast<int>(ColumnKind::Unsupported); ++k) {
    const auto kind = static_cast<ColumnKind>(k);
    const core::CellValue cell = qvr::connect::cell_from_source_text(text, kind, k % 2 == 0);
    if (kind == ColumnKind::Text || kind == ColumnKind::Guid) {
      check(cell.if_text() == text);
    }
    if (kind == ColumnKind::Unsupported) check(cell.is_null());
  }
  check_date_time(text);
  check_offset(text);
  check_duration(text);
  return 0;
}
