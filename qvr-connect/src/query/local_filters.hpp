#pragma once
// Filters tested on the rows of a read, for reads whose statement cannot filter: each cell, in the
// form the cell conversion gave it, against the bound filter's typed values, by one set of rules
// for every source. Numbers compare as numbers, dates and date-times as instants (a date at its
// midnight, a date-time with an offset at its UTC reading), times and intervals as durations, and
// texts without regard to letter case: by UTF-16 code units after each character is mapped to its
// one-character upper case ("abc" equals "ABC", "straße" is not "STRASSE").
//
// Pure functions, safe from any thread.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qvr-connect/query/filter_binding.hpp"
#include "qvr-connect/values/decimal.hpp"
#include "qvr-connect/values/source_value.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/time/date_time.hpp"

namespace qvr::connect {

/// A time of day or an interval in signed 100-nanosecond ticks.
struct DurationTicks {
  __int128 ticks = 0;
  friend auto operator<=>(const DurationTicks&, const DurationTicks&) = default;
};

/// The comparable form of a cell or a filter value: a number, a float, the UTF-16 units of an
/// upper-cased text, an instant without zone, or a duration.
using FilterKey = std::variant<Decimal, double, std::u16string, tabrix::core::NaiveDateTime, DurationTicks>;

/// How a cell's key compares with a value's key.
enum class FilterOrder : std::uint8_t { Less, Equal, Greater, Incomparable };

/// `text` in UTF-16 units, each character upper-cased where its upper case is one character.
[[nodiscard]] std::u16string text_filter_key(std::string_view text);

/// The key of a filter value: a text's `text_filter_key`; an int, a decimal or a bool (1 or 0) as
/// a number; a float; a date (at midnight), a date-time and the UTC reading of a date-time with
/// offset as instants; a time as a duration; a GUID as the key of its 36-character text.
[[nodiscard]] FilterKey filter_key_of_value(const SourceValue& value);

/// Numbers with numbers exactly; floats with floats or numbers as 64-bit floats (a NaN is
/// incomparable); texts unit by unit (a prefix is less); instants; durations. Any other pair is
/// incomparable.
[[nodiscard]] FilterOrder compare_filter_keys(const FilterKey& cell, const FilterKey& value);

/// A bound filter with its values' keys made once, for testing many rows.
struct LocalFilter {
  qvr::connect::ColumnKind kind = qvr::connect::ColumnKind::Text;
  tabrix::core::FilterOperator op = tabrix::core::FilterOperator::Eq;
  std::vector<FilterKey> value_keys;  ///< `filter_key_of_value` of each value, in order
};

[[nodiscard]] LocalFilter local_filter_of(const BoundFilter& filter);

/// `bound_filter_matches` with the keys made beforehand: a read's rows are tested through this.
[[nodiscard]] bool local_filter_matches(const LocalFilter& filter, const tabrix::core::CellValue& cell);

/// Whether a row whose cell in the filtered column is `cell` (null for NULL) passes `filter`.
/// `IsBlank` passes a null or an empty text only. Every other operator fails a null, and a cell
/// that reads as no key of its column's kind is compared by its text key (so that a date column's
/// word fails a date value). `Ne` passes only a cell that is less or greater; `StartsWith` and
/// `Contains` take a text cell and a text value only.
[[nodiscard]] bool bound_filter_matches(const BoundFilter& filter, const tabrix::core::CellValue& cell);

}  // namespace qvr::connect
