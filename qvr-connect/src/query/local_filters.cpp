/*
 * Decides whether a cell passes a filter by turning both sides into keys and comparing those.
 * `local_filter_of` makes the value keys once; for each cell, `local_filter_matches` settles blank
 * and pattern tests first, then makes the cell's key by the column's kind and orders it against
 * the value keys. Keys that cannot be compared come out as `Incomparable`, which passes no
 * operator.
 */
#include "query/local_filters.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "values/source_cells.hpp"
#include "values/type_words.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace qvr::connect {
namespace {

namespace core = tabrix::core;
using connect::ColumnKind;
using core::FilterOperator;

constexpr __int128 kLocalFilterTicksPerSecond = 10'000'000;

bool local_filter_all_digits(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// 26 digits of days, in ticks of 100 ns, stay below 2^127; more would wrap the sum.
constexpr std::size_t kLocalFilterMostDigits = 26;

// Takes no sign: an empty text, any other character or more than 26 digits gives nothing.
std::optional<__int128> local_filter_digits(std::string_view text) noexcept {
  if (!local_filter_all_digits(text) || text.size() > kLocalFilterMostDigits) return std::nullopt;
  __int128 v = 0;
  for (const char c : text) v = v * 10 + (c - '0');
  return v;
}

// Reads the one duration form "[-][d.]hh:mm:ss[.fffffff]" that `normalize_duration_text` writes.
std::optional<DurationTicks> local_filter_normal_duration(std::string_view t) {
  const bool negative = !t.empty() && t[0] == '-';
  if (negative) t.remove_prefix(1);
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view head = t.substr(0, colon);
  __int128 days = 0;
  if (const std::size_t dot = head.find('.'); dot != std::string_view::npos) {
    const auto d = local_filter_digits(head.substr(0, dot));
    if (!d) return std::nullopt;
    days = *d;
    head = head.substr(dot + 1);
  }
  const std::string_view rest = t.substr(colon + 1);
  // What follows the first colon must begin "mm:ss", so five characters with the second colon at
  // index 2. The check also keeps the `substr` calls below in range.
  if (rest.size() < 5 || rest[2] != ':') return std::nullopt;
  const auto hours = local_filter_digits(head);
  const auto minutes = local_filter_digits(rest.substr(0, 2));
  const auto seconds = local_filter_digits(rest.substr(3, 2));
  // Hours need two digits and stay below 24, because whole days belong before the dot: "26:00:00"
  // is refused, "1.02:00:00" is read.
  if (head.size() != 2 || !hours || *hours >= 24 || !minutes || *minutes >= 60 || !seconds || *seconds >= 60)
    return std::nullopt;
  __int128 fraction = 0;
  // Exactly seven digits make the fraction a count of 100 ns ticks with no scaling: ".5000000" is
  // 5,000,000 ticks. A dot with nothing after it is refused, since `local_filter_digits` gives
  // nothing for an empty text.
  if (rest.size() > 5) {
    const std::string_view digits = rest.substr(6);
    const auto f = local_filter_digits(digits);
    if (rest[5] != '.' || !f || digits.size() != 7) return std::nullopt;
    fraction = *f;
  }
  // "1.02:00:00" gives 26 hours, then 93,600 seconds, then 936,000,000,000 ticks.
  const __int128 ticks = (((days * 24 + *hours) * 60 + *minutes) * 60 + *seconds) * kLocalFilterTicksPerSecond + fraction;
  // The sign covers the whole sum, days and time alike, so "-1.02:00:00" is minus 26 hours.
  return DurationTicks{negative ? -ticks : ticks};
}

// A time cell already holds the normal form, which `normalize_duration_text` does not read back
// when it has days ("1.02:00:00"); any other interval text is normalized first.
std::optional<DurationTicks> local_filter_duration(std::string_view text) {
  if (auto ticks = local_filter_normal_duration(text)) return ticks;
  const std::optional<std::string> normal = normalize_duration_text(text);
  if (!normal) return std::nullopt;
  return local_filter_normal_duration(*normal);
}

std::optional<double> local_filter_float(std::string_view text) noexcept {
  double out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The number must use up the whole text, so "1.5x" gives nothing instead of 1.5. `from_chars`
  // does not depend on the locale.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// The key of a cell by its column's kind; a text that does not read as that kind keeps its text
// key.
FilterKey local_filter_cell_key(ColumnKind kind, std::string_view text) {
  switch (kind) {
    case ColumnKind::Integer:
    case ColumnKind::Decimal:
      if (auto decimal = parse_decimal_text(text)) return *decimal;
      break;
    case ColumnKind::Float:
      if (auto value = local_filter_float(text)) return *value;
      break;
    case ColumnKind::Boolean:
      // Gives the same numbers as `filter_key_of_value` gives a bool, so the two sides compare and
      // FALSE orders below TRUE.
      if (text == "TRUE") return Decimal::from_int(1);
      if (text == "FALSE") return Decimal::from_int(0);
      break;
    case ColumnKind::Date:
    case ColumnKind::DateTime:
      if (auto instant = parse_date_time_text(text)) return *instant;
      break;
    case ColumnKind::DateTimeOffset:
      // Reduced to UTC like a filter value with an offset: 10:00 at +02:00 and 08:00 at +00:00 get
      // the same key. A text without an offset is taken as it reads.
      if (auto offset = parse_offset_date_time(text)) return offset->to_utc().wall();
      if (auto instant = parse_date_time_text(text)) return *instant;
      break;
    case ColumnKind::Time:
      if (auto duration = local_filter_duration(text)) return *duration;
      break;
    // These go straight to the text key, so a GUID matches whatever the case of its letters.
    case ColumnKind::Text:
    case ColumnKind::Guid:
    case ColumnKind::Unsupported: break;
  }
  return text_filter_key(text);
}

template <class T>
FilterOrder local_filter_order(const T& a, const T& b) {
  const auto order = a <=> b;
  if (order < 0) return FilterOrder::Less;
  if (order > 0) return FilterOrder::Greater;
  return FilterOrder::Equal;
}

// NaN is tested first because every comparison with it is false, and the chain below would then
// end in `Equal`.
FilterOrder local_filter_float_order(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return FilterOrder::Incomparable;
  return a < b ? FilterOrder::Less : a > b ? FilterOrder::Greater : FilterOrder::Equal;
}

bool local_filter_equal(FilterOrder o) { return o == FilterOrder::Equal; }
// `Incomparable` fails both this and `local_filter_at_most`, so neither may be rewritten as "not
// less" or "not greater".
bool local_filter_at_least(FilterOrder o) { return o == FilterOrder::Equal || o == FilterOrder::Greater; }
bool local_filter_at_most(FilterOrder o) { return o == FilterOrder::Equal || o == FilterOrder::Less; }

}  // namespace

std::u16string text_filter_key(std::string_view text) { return core::simple_upper_case_utf16(text); }

FilterKey filter_key_of_value(const SourceValue& value) {
  struct Visitor {
    FilterKey operator()(const std::string& v) const { return text_filter_key(v); }
    FilterKey operator()(std::int64_t v) const { return Decimal::from_int(v); }
    FilterKey operator()(const Decimal& v) const { return v; }
    FilterKey operator()(double v) const { return v; }
    FilterKey operator()(bool v) const { return Decimal::from_int(v ? 1 : 0); }
    FilterKey operator()(const SourceDate& v) const { return v.midnight; }
    FilterKey operator()(const core::NaiveDateTime& v) const { return v; }
    FilterKey operator()(const SourceDateTimeOffset& v) const { return v.utc.wall(); }
    FilterKey operator()(const SourceTime& v) const {
      // The division drops what is finer than a tick: second 1 with 250 ns becomes 10,000,002
      // ticks.
      return DurationTicks{static_cast<__int128>(v.second_of_day) * kLocalFilterTicksPerSecond + v.nanosecond / 100};
    }
    // Needs the whole variant, not just the GUID in it, which is why the visitor holds a reference
    // to `value`.
    FilterKey operator()(const SourceGuid&) const { return text_filter_key(value_type_and_text(value).text); }
    const SourceValue& value;
  };
  return std::visit(Visitor{value}, value);
}

FilterOrder compare_filter_keys(const FilterKey& cell, const FilterKey& value) {
  // Equal indexes mean both sides hold the same alternative, so the `std::get` inside cannot
  // throw.
  if (cell.index() == value.index()) {
    return std::visit(
        [&](const auto& a) {
          using T = std::decay_t<decltype(a)>;
          const T& b = std::get<T>(value);
          if constexpr (std::is_same_v<T, double>)
            return local_filter_float_order(a, b);
          else
            return local_filter_order(a, b);
        },
        cell);
  }
  const auto* cell_decimal = std::get_if<Decimal>(&cell);
  const auto* cell_float = std::get_if<double>(&cell);
  const auto* value_decimal = std::get_if<Decimal>(&value);
  const auto* value_float = std::get_if<double>(&value);
  // Mixed pairs meet as doubles, so decimals that differ only beyond a double's precision can
  // compare equal to the same float.
  if (cell_decimal != nullptr && value_float != nullptr) return local_filter_float_order(cell_decimal->to_double(), *value_float);
  if (cell_float != nullptr && value_decimal != nullptr) return local_filter_float_order(*cell_float, value_decimal->to_double());
  return FilterOrder::Incomparable;
}

LocalFilter local_filter_of(const BoundFilter& filter) {
  LocalFilter out{filter.column.kind, filter.op, {}};
  out.value_keys.reserve(filter.values.size());
  // The order is kept because `Between` reads the low end at index 0 and the high end at index 1.
  for (const SourceValue& value : filter.values) out.value_keys.push_back(filter_key_of_value(value));
  return out;
}

bool local_filter_matches(const LocalFilter& filter, const core::CellValue& cell) {
  const std::optional<std::string_view> cell_string = cell.if_text();
  // Must come before the null test below, which fails a null for every other operator. A text of
  // spaces is not empty and so not blank here.
  if (filter.op == FilterOperator::IsBlank) return cell.is_null() || (cell_string && cell_string->empty());
  const std::vector<FilterKey>& values = filter.value_keys;
  // With no values there is nothing to compare, and `front` and `order(0)` below rely on at least
  // one key.
  if (cell.is_null() || values.empty()) return false;

  if (filter.op == FilterOperator::StartsWith || filter.op == FilterOperator::Contains) {
    const auto* pattern = std::get_if<std::u16string>(&values.front());
    if (!cell_string || pattern == nullptr) return false;
    // The cell goes through the same upper-casing as the pattern, so "ab" is found in "xAbc". An
    // empty pattern matches every text cell.
    const std::u16string cell_units = text_filter_key(*cell_string);
    if (filter.op == FilterOperator::StartsWith) return cell_units.starts_with(*pattern);
    return cell_units.find(*pattern) != std::u16string::npos;
  }

  // Declared out here because the view passed to `local_filter_cell_key` may point into it. A cell
  // that is not text is written as JSON and read back, so the number 5 takes the same path as the
  // text "5".
  std::string compact;
  if (!cell_string) compact = core::json::to_compact(cell);
  const FilterKey key = local_filter_cell_key(filter.kind, cell_string ? *cell_string : std::string_view(compact));
  const auto order = [&](std::size_t i) { return compare_filter_keys(key, values[i]); };
  switch (filter.op) {
    case FilterOperator::Eq: return local_filter_equal(order(0));
    case FilterOperator::Ne: {
      const FilterOrder o = order(0);
      // Not the negation of `Eq`: in an integer column the cell "n/a" keeps a text key, is
      // incomparable with 5, and passes neither operator.
      return o == FilterOrder::Less || o == FilterOrder::Greater;
    }
    case FilterOperator::Gt: return order(0) == FilterOrder::Greater;
    case FilterOperator::Ge: return local_filter_at_least(order(0));
    case FilterOperator::Lt: return order(0) == FilterOrder::Less;
    case FilterOperator::Le: return local_filter_at_most(order(0));
    case FilterOperator::Between:
      // Both ends count: for 3 and 7, a cell of 3 or 7 passes and 8 does not. The size test guards
      // `order(1)`.
      return values.size() >= 2 && local_filter_at_least(order(0)) && local_filter_at_most(order(1));
    case FilterOperator::In:
      // A value the cell cannot be compared with is passed over, and a later one may still match.
      for (std::size_t i = 0; i < values.size(); ++i)
        if (local_filter_equal(order(i))) return true;
      return false;
    case FilterOperator::IsBlank:
    case FilterOperator::StartsWith:
    case FilterOperator::Contains: break;
  }
  return false;
}

bool bound_filter_matches(const BoundFilter& filter, const core::CellValue& cell) {
  return local_filter_matches(local_filter_of(filter), cell);
}

}  // namespace qvr::connect
