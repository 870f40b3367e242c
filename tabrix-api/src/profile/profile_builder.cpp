#include "tabrix-api/profile/profile_builder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "tabrix-api/routes/datasets/column_profile.hpp"
#include "tabrix-core/dataset/pii.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace tabrix::api {
namespace {

using formula::FormulaValue;

constexpr std::size_t kTopValues = 20;
constexpr std::size_t kExamples = 10;
constexpr double kLongTextChars = 80;
constexpr std::uint64_t kCategoryDistinct = 51;

bool empty_cell(const FormulaValue& cell) noexcept {
  if (cell.is_blank()) return true;
  if (cell.is_number()) return !std::isfinite(cell.as_number());
  if (cell.is_text()) return core::trim_white_space(cell.as_text()).empty();
  return false;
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
  const std::string lower = core::lower_case(core::trim_white_space(name));
  if (lower == "id") return true;
  if (lower.size() < 3) return false;
  return ends_with(lower, "id") || ends_with(lower, " no") || ends_with(lower, "key") || ends_with(lower, "number") ||
         ends_with(lower, "code");
}

// Percent of empty cells, to two decimals with halves away from zero.
core::json::Value null_percent(std::uint64_t nulls, std::uint64_t rows) {
  if (rows == 0) return core::json::Value(0.0);
  const double percent = static_cast<double>(nulls) * 100.0 / static_cast<double>(rows);
  const double rounded = std::round(percent * 100.0) / 100.0;
  return std::isfinite(rounded) ? core::json::Value(rounded) : core::json::Value();
}

core::json::Value number_or_null(bool present, double value) {
  return present && std::isfinite(value) ? core::json::Value(value) : core::json::Value();
}

// The total order of doubles: -0 before +0.
bool total_less(double a, double b) noexcept {
  const auto key = [](double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  return key(a) < key(b);
}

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
      if (!reading) {
        ++stats.type_mismatches;
        return;
      }
      ++stats.numeric_count;
      stats.numeric_sum += *reading;
      if (!stats.has_min || *reading < stats.min) stats.min = *reading;
      if (!stats.has_max || *reading > stats.max) stats.max = *reading;
      stats.has_min = stats.has_max = true;
      return;
    }
    case ProfileType::Date: {
      std::optional<std::string> date = cell.is_text() ? formula::to_date_text(cell.as_text()) : std::nullopt;
      if (!date) {
        ++stats.type_mismatches;
        return;
      }
      if (!stats.date_min || *date < *stats.date_min) stats.date_min = *date;
      if (!stats.date_max || *date > *stats.date_max) stats.date_max = std::move(*date);
      return;
    }
    case ProfileType::Text:
    case ProfileType::Boolean:
    case ProfileType::Any:
      if (cell.is_text()) {
        ++stats.text_count;
        stats.text_chars += core::char_count(cell.as_text());
      }
      return;
  }
}

void ProfileBuilder::offer_sample(std::span<const FormulaValue> row) {
  const std::size_t width = positions_.size();
  std::size_t at = 0;
  if (sampled_ < kSampleRows) {
    at = sampled_++ * width;
    sample_.resize(at + width);
  } else {
    const std::uint64_t j = random_.below(rows_);
    if (j >= kSampleRows) return;
    at = static_cast<std::size_t>(j) * width;
  }
  for (std::size_t i = 0; i < width; ++i) sample_[at + i] = positions_[i] < row.size() ? row[positions_[i]] : FormulaValue{};
}

void ProfileBuilder::observe_row(std::span<const FormulaValue> row) {
  ++rows_;
  static const FormulaValue kBlank{};
  const std::size_t count = std::min(columns_.size(), stats_.size());
  for (std::size_t i = 0; i < count; ++i) {
    const ProfileColumn& column = columns_[i];
    if (column.withheld) continue;
    count_cell(column, stats_[i], column.index < row.size() ? row[column.index] : kBlank);
  }
  offer_sample(row);
}

std::optional<std::size_t> ProfileBuilder::sample_slot(std::size_t position) const noexcept {
  const auto found = std::ranges::find(positions_, position);
  if (found == positions_.end()) return std::nullopt;
  return static_cast<std::size_t>(found - positions_.begin());
}

ValueFrequencies ProfileBuilder::value_frequencies(std::size_t position) const {
  ValueFrequencies out;
  const std::optional<std::size_t> slot = sample_slot(position);
  if (!slot) return out;
  const std::size_t width = positions_.size();
  std::unordered_map<std::string, std::size_t> by_key;
  for (std::size_t at = *slot; at < sample_.size(); at += width) {
    const FormulaValue& value = sample_[at];
    if (empty_cell(value)) continue;
    ++out.non_blank;
    std::string key = formula::formula_value_text(value);
    const auto [found, added] = by_key.try_emplace(key, out.entries.size());
    if (added) {
      out.entries.push_back({std::move(key), value, 1});
    } else {
      ++out.entries[found->second].count;
    }
  }
  std::ranges::sort(out.entries, [](const FrequencyEntry& a, const FrequencyEntry& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.key < b.key;
  });
  return out;
}

core::json::Value ProfileBuilder::column_profile(std::size_t column_index) const {
  const ProfileColumn& column = columns_[column_index];
  const ColumnStats& stats = stats_[column_index];
  core::json::Object out;
  out.insert("name", column.name);
  out.insert("type", profile_type_name(column.type));
  if (column.withheld) {
    out.insert("withheld", "pii");
    out.insert("pii", true);
    return core::json::Value(std::move(out));
  }

  const ValueFrequencies frequencies = value_frequencies(column.index);
  const std::vector<FrequencyEntry>& entries = frequencies.entries;
  const std::uint64_t distinct = entries.size();
  const std::uint64_t sampled = sampled_rows();
  const bool unique = sampled > 0 && distinct == sampled && frequencies.non_blank == sampled;
  const bool texts = column.type == ProfileType::Text || column.type == ProfileType::Any;
  const bool long_text = texts && stats.text_count > 0 &&
                         static_cast<double>(stats.text_chars) / static_cast<double>(stats.text_count) > kLongTextChars;
  const bool boolean_words =
      !entries.empty() && std::ranges::all_of(entries, [](const FrequencyEntry& e) { return boolean_word(e.key); });

  std::string_view display;
  switch (column.type) {
    case ProfileType::Date: display = "date"; break;
    case ProfileType::Boolean: display = "boolean"; break;
    case ProfileType::Number: {
      const bool whole = std::ranges::all_of(entries, [](const FrequencyEntry& e) { return whole_number(e.value); });
      display = !entries.empty() && whole && sampled >= 2 && unique && id_like_name(column.name) ? "id" : "number";
      break;
    }
    case ProfileType::Text:
    case ProfileType::Any:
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
    out.insert("mean", number_or_null(stats.numeric_count > 0,
                                      stats.numeric_sum / static_cast<double>(std::max<std::uint64_t>(stats.numeric_count, 1))));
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
      median = readings.size() % 2 == 1 ? readings[middle] : (readings[middle - 1] + readings[middle]) * 0.5;
    }
    out.insert("p50", number_or_null(median.has_value(), median.value_or(0)));
  } else if (column.type == ProfileType::Date) {
    out.insert("min", stats.date_min ? core::json::Value(*stats.date_min) : core::json::Value());
    out.insert("max", stats.date_max ? core::json::Value(*stats.date_max) : core::json::Value());
  }
  return core::json::Value(std::move(out));
}

std::vector<std::string> ProfileBuilder::column_examples(std::size_t position) const {
  std::vector<std::string> examples;
  for (const FrequencyEntry& entry : value_frequencies(position).entries) {
    std::string masked = core::mask_personal_text(entry.key);
    if (core::trim_white_space(masked).empty()) continue;
    if (std::ranges::find(examples, masked) != examples.end()) continue;
    examples.push_back(std::move(masked));
    if (examples.size() == kExamples) break;
  }
  return examples;
}

}  // namespace tabrix::api
