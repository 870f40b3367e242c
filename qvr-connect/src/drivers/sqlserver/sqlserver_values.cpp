/*
 * Converts one parameter value into the client's typed value and appends it to the caller's list.
 * The alternative held by the variant selects the conversion, and since each call appends one
 * entry, the order of calls becomes the order of the parameters.
 */
#include "drivers/sqlserver/sqlserver_values.hpp"

#include <cassert>

#include "tesmark/tds/codec/calendar.hpp"

namespace qvr::connect {
namespace {

using tesmark::ColumnValue;

// Merges several lambdas into one callable whose call operators overload each other.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

void bind_param_value(std::vector<ColumnValue>& values, const SourceValue& value) {
  // An exact match beats a conversion, so a bool reaches its own lambda and not the integer one.
  values.push_back(std::visit(
      Overloaded{
          [](const std::string& text) { return ColumnValue::of(text); },
          [](std::int64_t n) { return ColumnValue::of(n); },
          [](const Decimal& d) {
            // A decimal's scale is at most 28, within the numeric record's 38.
            assert(d.scale() <= 38);
            // Widened to a signed type before the sign is applied: -12.50, magnitude 1250 at scale
            // 2, becomes -1250 at scale 2.
            const auto magnitude = static_cast<__int128>(d.magnitude());
            return ColumnValue::of(tesmark::Numeric{d.negative() ? -magnitude : magnitude,
                                                    static_cast<std::uint8_t>(d.scale())});
          },
          [](double f) { return ColumnValue::of(f); },
          [](bool b) { return ColumnValue::of(b); },
          [](const SourceDate& d) { return ColumnValue::of(tesmark::date_from_calendar(d.midnight)); },
          [](const tabrix::core::NaiveDateTime& dt) { return ColumnValue::of(tesmark::datetime2_from_date_time(dt)); },
          [](const SourceDateTimeOffset& dto) {
            // Minutes truncated toward zero; the offset is never applied to the UTC wall clock.
            return ColumnValue::of(tesmark::DateTimeOffset{tesmark::datetime2_from_date_time(dto.utc.wall()),
                                                           static_cast<std::int16_t>(dto.offset_seconds / 60)});
          },
          [](const SourceTime& t) {
            // Passed as seconds since midnight plus nanoseconds: 01:02:03.5 is 3723 and 500000000.
            return ColumnValue::of(tesmark::time_from_time_of_day({t.second_of_day, t.nanosecond}));
          },
          [](const SourceGuid& g) { return ColumnValue::of(tesmark::Guid{g.bytes}); },
      },
      value));
}

}  // namespace qvr::connect
