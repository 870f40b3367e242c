/*
 * Profiles the columns of a table in one pass over its rows, keeping running totals per column and
 * a bounded random sample of rows. observe_row and observe_rows both feed observe_with, which
 * counts a row's cells through count_cell and then may copy the row into the sample. Null counts,
 * sums, means, minima and maxima therefore cover every row seen, while distinct counts, top
 * values, uniqueness, medians and examples describe the sample alone. The query methods change
 * nothing and report on the rows observed so far, so the rows have to be fed in first.
 */
#include "profile/profile_builder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_map>
#include <utility>

#include "profile/column_profile.hpp"
#include "tabrix-core/dataset/pii.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace tabrix::api {
namespace {

using formula::FormulaValue;

constexpr std::size_t kTopValues = 20;
constexpr std::size_t kExamples = 10;
// Compared with the average length of a column's texts, and only a greater average counts as long.
constexpr double kLongTextChars = 80;
// The first count that is too many: 50 distinct values still make a category, 51 do not.
constexpr std::uint64_t kCategoryDistinct = 51;

// A text is blank when nothing but white space is left once trimmed; one that starts with a
// printable ASCII character never is, which spares most texts the Unicode trim.
bool blank_text(std::string_view text) noexcept {
  // A space or control character may be white space, and a byte of 0x80 or more may begin a
  // non-ASCII space, so those texts go on to the full trim.
  if (!text.empty() && static_cast<unsigned char>(text.front()) > 0x20 && static_cast<unsigned char>(text.front()) < 0x7f)
    return false;
  return core::trim_white_space(text).empty();
}

// NaN and infinity count as empty, so the code in count_cell after this test sees only finite
// numbers and they cannot spoil a sum or a minimum.
bool empty_cell(const FormulaValue& cell) noexcept {
  if (cell.is_blank()) return true;
  if (cell.is_number()) return !std::isfinite(cell.as_number());
  if (cell.is_text()) return blank_text(cell.as_text());
  return false;
}

// What `formula::to_date_text` makes of a text that starts "DDDD-DD-DD" and whose first 19 bytes
// are ASCII: those 19 bytes, as they stand. Empty for any other text, which goes through
// `to_date_text` itself; a date column's cells come in this form, so most need no copy.
std::string_view iso_date_time_prefix(std::string_view text) noexcept {
  // The length of "2024-03-05T14:30:00". A bare "2024-03-05" is shorter and takes the slower way.
  constexpr std::size_t kLength = 19;
  if (text.size() < kLength) return {};
  for (std::size_t i = 0; i < kLength; ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return {};
  // Only the shape is tested, with hyphens at offsets 4 and 7 and digits at the other eight;
  // whether the month or day exists is not looked at.
  for (std::size_t i = 0; i < 10; ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if ((i == 4 || i == 7) ? text[i] != '-' : !digit) return {};
  }
  return text.substr(0, kLength);
}

// Finite numbers as they are, texts that read as numbers, booleans as 1 or 0.
std::optional<double> numeric_reading(const FormulaValue& cell) {
  if (cell.is_number()) return std::isfinite(cell.as_number()) ? std::optional(cell.as_number()) : std::nullopt;
  if (cell.is_boolean()) return cell.as_boolean() ? 1.0 : 0.0;
  if (cell.is_text()) return formula::text_to_number(cell.as_text());
  return std::nullopt;
}

bool whole_number(const FormulaValue& value) {
  if (value.is_boolean()) return true;
  // A text counts by its reading: "12" is whole, "12.5" is not, and a text that is no number gives
  // false.
  const std::optional<double> number = numeric_reading(value);
  return number && *number == std::trunc(*number);
}

bool boolean_word(std::string_view key) {
  const std::string word = core::lower_case(core::trim_white_space(key));
  return word == "0" || word == "1" || word == "no" || word == "yes" || word == "true" || word == "false";
}

bool ends_with(std::string_view text, std::string_view end) noexcept {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// An id column is named like one: "id", or at least three characters ending in "id", " no",
// "key", "number" or "code".
bool id_like_name(std::string_view name) {
  // Only the ending is tested, so "order id" and "paid" both pass; column_profile also asks for
  // whole, unique values before it shows a number column as an id.
  const std::string lower = core::lower_case(core::trim_white_space(name));
  if (lower == "id") return true;
  if (lower.size() < 3) return false;
  return ends_with(lower, "id") || ends_with(lower, " no") || ends_with(lower, "key") || ends_with(lower, "number") ||
         ends_with(lower, "code");
}

// Percent of empty cells, to two decimals with halves away from zero.
core::json::Value null_percent(std::uint64_t nulls, std::uint64_t rows) {
  if (rows == 0) return core::json::Value(0.0);
  // For 1 empty cell in 3 rows this is 33.333..., which becomes 3333 after scaling and rounding,
  // and then 33.33.
  const double percent = static_cast<double>(nulls) * 100.0 / static_cast<double>(rows);
  const double rounded = std::round(percent * 100.0) / 100.0;
  return std::isfinite(rounded) ? core::json::Value(rounded) : core::json::Value();
}

// Also turns a sum that has overflowed to infinity into null, since JSON cannot hold it.
core::json::Value number_or_null(bool present, double value) {
  return present && std::isfinite(value) ? core::json::Value(value) : core::json::Value();
}

// The total order of doubles: -0 before +0.
bool total_less(double a, double b) noexcept {
  const auto key = [](double x) {
    // Read as integers, positive doubles already sort correctly but negative ones sort backwards.
    // The shift gives a mask of 63 ones for a negative number and zero otherwise, so the xor
    // reverses just the negatives. -0 becomes -1 and +0 stays 0, which puts -0 first.
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  return key(a) < key(b);
}

// Numbers and booleans keep their own type so that they appear as such in the JSON; anything else
// is given as its text key.
ProfileValueCount top_value(const FrequencyEntry& entry) {
  if (entry.value.is_number()) return {entry.value.as_number(), entry.count};
  if (entry.value.is_boolean()) return {entry.value.as_boolean(), entry.count};
  return {entry.key, entry.count};
}

}  // namespace

std::string_view profile_type_name(ProfileType type) noexcept {
  switch (type) {
    case ProfileType::Text: return "text";
    case ProfileType::Number: return "number";
    case ProfileType::Date: return "date";
    case ProfileType::Boolean: return "boolean";
    case ProfileType::Any: return "any";
  }
  // Reached only by a value outside the enumerators; with no default in the switch, a compiler can
  // warn when a new enumerator is left out.
  return "any";
}

ProfileType profile_type_of(formula::FormulaType type) noexcept {
  switch (type) {
    case formula::FormulaType::Text: return ProfileType::Text;
    case formula::FormulaType::Number: return ProfileType::Number;
    case formula::FormulaType::Date: return ProfileType::Date;
    case formula::FormulaType::Boolean: return ProfileType::Boolean;
    case formula::FormulaType::Blank: return ProfileType::Any;
  }
  return ProfileType::Any;
}

// positions_ lists the row positions the sample keeps, each once, and a position's place in that
// list is its slot in a sampled row. Columns at 0 and 2 with extras 2 and 5 give {0, 2, 5}. A
// withheld column adds no position, but extras are added without that test. stats_ is sized from
// columns_, since the parameter has been moved from, so columns_ must stay declared before stats_.
// The seed is fixed, so the same rows in the same order give the same sample.
ProfileBuilder::ProfileBuilder(std::vector<ProfileColumn> columns, std::span<const std::size_t> extra_positions)
    : random_(kSampleSeed), columns_(std::move(columns)), stats_(columns_.size()) {
  const auto add_position = [this](std::size_t position) {
    if (std::ranges::find(positions_, position) == positions_.end()) positions_.push_back(position);
  };
  for (const ProfileColumn& column : columns_)
    if (!column.withheld) add_position(column.index);
  for (const std::size_t position : extra_positions) add_position(position);
}

void ProfileBuilder::count_cell(const ProfileColumn& column, ColumnStats& stats, const FormulaValue& cell) {
  if (empty_cell(cell)) {
    ++stats.nulls;
    return;
  }
  switch (column.type) {
    case ProfileType::Number: {
      std::optional<double> reading;
      if (cell.is_number()) {
        reading = cell.as_number();
      } else if (cell.is_boolean()) {
        reading = cell.as_boolean() ? 1.0 : 0.0;
      } else {
        reading = formula::text_to_number(cell.as_text());
      }
      // A mismatch is counted and goes no further, so it affects neither the sum nor the mean, and
      // it is not a null either.
      if (!reading) {
        ++stats.type_mismatches;
        return;
      }
      ++stats.numeric_count;
      stats.numeric_sum += *reading;
      // min and max mean nothing until the first reading, so the flags decide and not the starting
      // values; a column of only negative numbers gets the right maximum.
      if (!stats.has_min || *reading < stats.min) stats.min = *reading;
      if (!stats.has_max || *reading > stats.max) stats.max = *reading;
      stats.has_min = stats.has_max = true;
      return;
    }
    case ProfileType::Date: {
      if (!cell.is_text()) {
        ++stats.type_mismatches;
        return;
      }
      // Declared outside the branch because `date` may point into it until the comparisons below
      // are done.
      std::optional<std::string> made;
      std::string_view date = iso_date_time_prefix(cell.as_text());
      if (date.empty()) {
        made = formula::to_date_text(cell.as_text());
        if (!made) {
          ++stats.type_mismatches;
          return;
        }
        date = *made;
      }
      // The texts start with the year and have fixed-width parts, so comparing them as text
      // compares them in time: "2024-03-05..." is before "2024-11-01...". A string is copied only
      // for a new extreme.
      if (!stats.date_min || date < *stats.date_min) stats.date_min = std::string(date);
      if (!stats.date_max || date > *stats.date_max) stats.date_max = std::string(date);
      return;
    }
    case ProfileType::Text:
    case ProfileType::Boolean:
    case ProfileType::Any:
      // These types never report a mismatch; the two totals only serve the average text length in
      // column_profile.
      if (cell.is_text()) {
        ++stats.text_count;
        stats.text_chars += core::char_count(cell.as_text());
      }
      return;
  }
}

template <class CellAt>
void ProfileBuilder::observe_with(const CellAt& cell_at) {
  // Counted before the random draw below, which needs the current row to be included in the total.
  ++rows_;
  const std::size_t count = std::min(columns_.size(), stats_.size());
  for (std::size_t i = 0; i < count; ++i) {
    const ProfileColumn& column = columns_[i];
    if (!column.withheld) count_cell(column, stats_[i], cell_at(column.index));
  }
  const std::size_t width = positions_.size();
  std::size_t at = 0;
  // Until the sample is full every row is kept. Rows lie one after another in a flat vector: with
  // a width of 3, the fifth row starts at 12.
  if (sampled_ < kSampleRows) {
    at = sampled_++ * width;
    sample_.resize(at + width);
  } else {
    // Reservoir sampling: row n draws a number below n and replaces the sampled row of that
    // number, or is dropped if there is none. With room for 10 rows, row 40 would get in with a
    // chance of 10 in 40, and this keeps every row seen so far equally likely to be in the sample.
    const std::uint64_t j = random_.below(rows_);
    if (j >= kSampleRows) return;
    at = static_cast<std::size_t>(j) * width;
  }
  for (std::size_t i = 0; i < width; ++i) sample_[at + i] = cell_at(positions_[i]);
}

void ProfileBuilder::observe_row(std::span<const FormulaValue> row) {
  // Stands in for cells past the end of a short row, which are thus counted as nulls. It is static
  // because the lambda returns a reference to it.
  static const FormulaValue kBlank{};
  observe_with([&](std::size_t position) -> const FormulaValue& {
    return position < row.size() ? row[position] : kBlank;
  });
}

void ProfileBuilder::observe_rows(const query::ColumnRun& run) {
  static const FormulaValue kBlank{};
  const query::ColumnRun::PositionColumns columns = run.position_columns();
  FormulaValue number = FormulaValue::number(0);
  for (std::size_t r = run.begin; r < run.end; ++r) {
    // A double is written into `number` and read from there before the next cell is asked for.
    observe_with([&](std::size_t position) -> const FormulaValue& {
      return position < run.width ? columns.at(r, position, number) : kBlank;
    });
  }
}

std::optional<std::size_t> ProfileBuilder::sample_slot(std::size_t position) const noexcept {
  const auto found = std::ranges::find(positions_, position);
  // A position that is not sampled has no slot, and callers then give an empty result instead of
  // reading another column's cells.
  if (found == positions_.end()) return std::nullopt;
  return static_cast<std::size_t>(found - positions_.begin());
}

ValueFrequencies ProfileBuilder::value_frequencies(std::size_t position) const {
  return ordered_frequencies(position, std::numeric_limits<std::size_t>::max());
}

// Counts the sampled values of one position by their text, so values of different kinds with the
// same text share an entry, which keeps the first one's value. All distinct values are returned,
// but only the first `ordered` are sure to be in order.
ValueFrequencies ProfileBuilder::ordered_frequencies(std::size_t position, std::size_t ordered) const {
  ValueFrequencies out;
  const std::optional<std::size_t> slot = sample_slot(position);
  if (!slot) return out;
  const std::size_t width = positions_.size();
  // Keys are looked up as views: a text's into the sample itself, another value's into its text
  // kept in `made` (a deque, so that the views stay put), so a repeated value costs no copy.
  std::unordered_map<std::string_view, std::size_t> by_key;
  by_key.reserve(std::min<std::size_t>(sampled_, 1024));
  std::deque<std::string> made;
  std::vector<std::pair<std::string_view, const FormulaValue*>> firsts;
  std::vector<std::uint64_t> counts;
  std::string text;
  // Steps down one column of the flat sample: slot 1 with a width of 3 visits 1, 4, 7 and so on.
  for (std::size_t at = *slot; at < sample_.size(); at += width) {
    const FormulaValue& value = sample_[at];
    if (empty_cell(value)) continue;
    ++out.non_blank;
    std::string_view key;
    if (value.is_text()) {
      key = value.as_text();
    } else {
      text = formula::formula_value_text(value);
      key = text;
    }
    const auto found = by_key.find(key);
    if (found != by_key.end()) {
      ++counts[found->second];
      continue;
    }
    // The key still points into `text`, which the next non-text value overwrites, so it must be
    // pointed at the stored copy before it enters the map.
    if (!value.is_text()) key = made.emplace_back(std::move(text));
    by_key.emplace(key, firsts.size());
    firsts.emplace_back(key, &value);
    counts.push_back(1);
  }
  out.entries.reserve(firsts.size());
  for (std::size_t i = 0; i < firsts.size(); ++i)
    out.entries.push_back({std::string(firsts[i].first), *firsts[i].second, counts[i]});
  // Most frequent first, equal counts by key. Keys are distinct, so no two entries tie, and the
  // partial sort gives the same leading entries as a full one.
  const auto before = [](const FrequencyEntry& a, const FrequencyEntry& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.key < b.key;
  };
  // Only the first entries are read in order by most callers: a column of 200,000 distinct values
  // need not be sorted whole for its top 20.
  if (ordered < out.entries.size()) {
    std::partial_sort(out.entries.begin(), out.entries.begin() + static_cast<std::ptrdiff_t>(ordered),
                      out.entries.end(), before);
  } else {
    std::ranges::sort(out.entries, before);
  }
  return out;
}

// `column_index` counts within columns_ and is not checked; column.index is the position in the
// row, and that is what the sample is searched by.
core::json::Value ProfileBuilder::column_profile(std::size_t column_index) const {
  const ProfileColumn& column = columns_[column_index];
  const ColumnStats& stats = stats_[column_index];
  core::json::Object out;
  out.insert("name", column.name);
  out.insert("type", profile_type_name(column.type));
  // Returns before any statistic is read, so a withheld column shows its name, type and flags and
  // nothing drawn from its cells.
  if (column.withheld) {
    out.insert("withheld", "pii");
    out.insert("pii", true);
    return core::json::Value(std::move(out));
  }

  // Only the top 20 need ordering, but all entries come back, so their number is the distinct
  // count and the all_of tests below cover each value.
  const ValueFrequencies frequencies = ordered_frequencies(column.index, kTopValues);
  const std::vector<FrequencyEntry>& entries = frequencies.entries;
  const std::uint64_t distinct = entries.size();
  const std::uint64_t sampled = sampled_rows();
  const bool unique = sampled > 0 && distinct == sampled && frequencies.non_blank == sampled;
  const bool texts = column.type == ProfileType::Text || column.type == ProfileType::Any;
  // Testing text_count first avoids dividing by zero. Three texts of 250 characters in total
  // average 83.3 and are long; 240 average exactly 80 and are not.
  const bool long_text = texts && stats.text_count > 0 &&
                         static_cast<double>(stats.text_chars) / static_cast<double>(stats.text_count) > kLongTextChars;
  // all_of is true for an empty list, so without the first test a column of blanks would be shown
  // as boolean.
  const bool boolean_words =
      !entries.empty() && std::ranges::all_of(entries, [](const FrequencyEntry& e) { return boolean_word(e.key); });

  std::string_view display;
  switch (column.type) {
    case ProfileType::Date: display = "date"; break;
    case ProfileType::Boolean: display = "boolean"; break;
    case ProfileType::Number: {
      const bool whole = std::ranges::all_of(entries, [](const FrequencyEntry& e) { return whole_number(e.value); });
      // A single row is trivially unique, so at least two are needed before uniqueness says
      // anything.
      display = !entries.empty() && whole && sampled >= 2 && unique && id_like_name(column.name) ? "id" : "number";
      break;
    }
    case ProfileType::Text:
    case ProfileType::Any:
      // The order of the tests matters: two rows "yes" and "no" are also unique and would become
      // an id if that were asked first, and a short list of long texts would pass for a category.
      if (boolean_words) {
        display = "boolean";
      } else if (long_text) {
        display = "long text";
      } else if (sampled >= 2 && unique) {
        display = "id";
      } else if (distinct < kCategoryDistinct) {
        display = "category";
      } else {
        display = "text";
      }
      break;
  }

  out.insert("display", display);
  out.insert("nullPct", null_percent(stats.nulls, rows_));
  out.insert("distinct", distinct);
  out.insert("pii", false);
  out.insert("longText", long_text);
  out.insert("unique", unique);
  out.insert("typeMismatch", stats.type_mismatches);
  // For long texts the "top" key is left out altogether, not written as an empty list.
  if (!long_text) {
    std::vector<ProfileValueCount> top;
    top.reserve(std::min(entries.size(), kTopValues));
    for (std::size_t i = 0; i < entries.size() && i < kTopValues; ++i) top.push_back(top_value(entries[i]));
    out.insert("top", top_value_pairs(top, kTopValues));
  }
  if (column.type == ProfileType::Number) {
    out.insert("min", number_or_null(stats.has_min, stats.min));
    out.insert("max", number_or_null(stats.has_max, stats.max));
    out.insert("sum", number_or_null(stats.numeric_count > 0, stats.numeric_sum));
    // The arguments are computed before number_or_null looks at the flag, so the divisor is kept
    // at 1 or more even when there are no numbers.
    out.insert("mean", number_or_null(stats.numeric_count > 0,
                                      stats.numeric_sum / static_cast<double>(std::max<std::uint64_t>(stats.numeric_count, 1))));
    // The median needs the single values, which only the sample holds, so on a large table it is
    // an estimate beside an exact mean.
    std::vector<double> readings;
    if (const std::optional<std::size_t> slot = sample_slot(column.index)) {
      for (std::size_t at = *slot; at < sample_.size(); at += positions_.size())
        if (const std::optional<double> reading = numeric_reading(sample_[at]); reading && !empty_cell(sample_[at]))
          readings.push_back(*reading);
    }
    std::optional<double> median;
    if (readings.size() == 1) {
      median = readings.front();
    } else if (!readings.empty()) {
      std::ranges::sort(readings, total_less);
      const std::size_t middle = readings.size() / 2;
      // An odd count has a middle value, so 1, 2, 10 gives 2; an even one averages the middle two,
      // so 1, 2, 4, 10 gives (2 + 4) * 0.5 = 3.
      median = readings.size() % 2 == 1 ? readings[middle] : (readings[middle - 1] + readings[middle]) * 0.5;
    }
    out.insert("p50", number_or_null(median.has_value(), median.value_or(0)));
  } else if (column.type == ProfileType::Date) {
    out.insert("min", stats.date_min ? core::json::Value(*stats.date_min) : core::json::Value());
    out.insert("max", stats.date_max ? core::json::Value(*stats.date_max) : core::json::Value());
  }
  return core::json::Value(std::move(out));
}

// Gives up to ten different masked values, most frequent first, and an empty list for a position
// that is not sampled.
std::vector<std::string> ProfileBuilder::column_examples(std::size_t position) const {
  // Masking may make many keys one ("***@***"), so a first ordered stretch may not hold ten
  // examples; then the whole list is ordered.
  constexpr std::size_t kFirstStretch = 256;
  std::vector<std::string> examples;
  const ValueFrequencies first = ordered_frequencies(position, kFirstStretch);
  // With at most 256 entries the first call has already ordered them all, so a second could find
  // nothing new.
  const bool whole = first.entries.size() <= kFirstStretch;
  const auto take = [&](const ValueFrequencies& frequencies, std::size_t count) {
    // The second pass starts from the top again, so the finds of the first must go; it meets the
    // same leading entries in the same order and then reads on.
    examples.clear();
    for (std::size_t i = 0; i < count && i < frequencies.entries.size(); ++i) {
      std::string masked = core::mask_personal_text(frequencies.entries[i].key);
      if (core::trim_white_space(masked).empty()) continue;
      // Compared after masking, since different keys can end up as the same masked text.
      if (std::ranges::find(examples, masked) != examples.end()) continue;
      examples.push_back(std::move(masked));
      if (examples.size() == kExamples) break;
    }
  };
  take(first, kFirstStretch);
  if (examples.size() < kExamples && !whole) take(value_frequencies(position), std::numeric_limits<std::size_t>::max());
  return examples;
}

}  // namespace tabrix::api
