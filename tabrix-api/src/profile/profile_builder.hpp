#pragma once
// Column profiles: a description of the columns of a table of rows made in one pass, for
// GET "/datasets/{id}/profile". For every column: how many cells are empty, how many do not read
// as the declared type, the numeric minimum, maximum, sum and mean, the date range, and from a
// sample the distinct values, the most frequent ones, uniqueness, the median and a display kind
// ("number", "id", "date", "boolean", "text", "category" or "long text"); and example values for
// chosen columns, masked as personal data is.
//
// Memory is bounded whatever the size of the table: counts, sums, minima and maxima are exact over
// every row; everything that needs the values themselves comes from a uniform sample of at most
// `kSampleRows` rows kept by reservoir sampling with `SampleRandom` seeded `kSampleSeed`, so the
// profile of the same rows in the same order is the same every time.
//
// A cell is empty when it is blank, a number that is NaN or infinite, or a text that is empty after
// trimming Unicode white space. A value's key (what makes two values one) is its formula text
// (`formula::formula_value_text`): the number 1 and the text "1" are one value, the first one
// sampled standing for both.
//
// A builder is used by one thread at a time; the route that feeds it from a read on other threads
// holds it behind a mutex.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "profile/sample_random.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-formula/value.hpp"
#include "tabrix-query/select/rows/row_sink.hpp"

namespace tabrix::api {

/// The most rows the sample keeps.
inline constexpr std::size_t kSampleRows = 200'000;
/// The seed of every profile's sample.
inline constexpr std::uint64_t kSampleSeed = 24301;

/// A column's declared type; the codes are fixed, the names (`profile_type_name`) are the JSON's.
enum class ProfileType : std::uint8_t { Text = 0, Number = 1, Date = 2, Boolean = 3, Any = 4 };

/// "text", "number", "date", "boolean" or "any".
[[nodiscard]] std::string_view profile_type_name(ProfileType type) noexcept;

/// The profile type of a column a query reads as `type` (a blank type is any).
[[nodiscard]] ProfileType profile_type_of(formula::FormulaType type) noexcept;

/// One profiled column.
struct ProfileColumn {
  std::string name;
  std::size_t index = 0;   ///< its position in each row
  bool withheld = false;   ///< personal data withheld from the caller: no statistics
  ProfileType type = ProfileType::Text;
};

/// What is counted of one column over every row observed.
struct ColumnStats {
  bool has_min = false;
  double min = 0;
  bool has_max = false;
  double max = 0;
  std::optional<std::string> date_min;
  std::optional<std::string> date_max;
  std::uint64_t nulls = 0;            ///< empty cells
  std::uint64_t type_mismatches = 0;  ///< non-empty cells that do not read as the declared type
  std::uint64_t numeric_count = 0;
  double numeric_sum = 0;
  std::uint64_t text_count = 0;
  std::uint64_t text_chars = 0;  ///< Unicode scalar values of the counted texts
};

/// One distinct value of the sample.
struct FrequencyEntry {
  std::string key;              ///< the value's formula text
  formula::FormulaValue value;  ///< the first value sampled with that key
  std::uint64_t count = 0;
};

/// The frequencies of one sampled position: most frequent first, equal counts by key in byte
/// order; and how many sampled cells were not empty.
struct ValueFrequencies {
  std::vector<FrequencyEntry> entries;
  std::uint64_t non_blank = 0;
};

class ProfileBuilder {
 public:
  /// A builder for `columns`, sampling the position of every column not withheld (in column order)
  /// and then each of `extra_positions` not yet among them (the example columns'). Nothing
  /// observed yet.
  ProfileBuilder(std::vector<ProfileColumn> columns, std::span<const std::size_t> extra_positions);

  /// Counts one row (a position past its end reads as blank) and offers it to the sample. Never
  /// fails.
  void observe_row(std::span<const formula::FormulaValue> row);
  /// `observe_row` of each row of `run` in order, its values read where the run holds them.
  void observe_rows(const query::ColumnRun& run);

  [[nodiscard]] std::uint64_t rows() const noexcept { return rows_; }
  [[nodiscard]] const std::vector<ProfileColumn>& columns() const noexcept { return columns_; }
  [[nodiscard]] const std::vector<ColumnStats>& stats() const noexcept { return stats_; }
  /// The sampled rows held (at most `kSampleRows`).
  [[nodiscard]] std::size_t sampled_rows() const noexcept { return sampled_; }

  /// The frequencies of the sampled values at row position `position`; nothing for a position
  /// that is not sampled.
  [[nodiscard]] ValueFrequencies value_frequencies(std::size_t position) const;

  /// The profile of column `column` (an index into `columns()`): for a withheld column only
  /// "name", "type", "withheld" ("pii") and "pii" (true); else "name", "type", "display",
  /// "nullPct", "distinct", "pii", "longText", "unique", "typeMismatch", "top" (unless long text:
  /// the 20 most frequent values as [value, count]), then for a number column "min", "max", "sum",
  /// "mean", "p50" and for a date column "min" and "max".
  [[nodiscard]] core::json::Value column_profile(std::size_t column) const;

  /// At most 10 example texts of position `position`: the frequency keys in order, each masked
  /// (`core::mask_personal_text`), skipping those blank once masked and repeats.
  [[nodiscard]] std::vector<std::string> column_examples(std::size_t position) const;

 private:
  [[nodiscard]] std::optional<std::size_t> sample_slot(std::size_t position) const noexcept;
  /// `value_frequencies` with only the first `ordered` entries in their order (all entries kept).
  [[nodiscard]] ValueFrequencies ordered_frequencies(std::size_t position, std::size_t ordered) const;
  void count_cell(const ProfileColumn& column, ColumnStats& stats, const formula::FormulaValue& cell);
  /// Counts one row and offers it to the sample; `cell_at(position)` gives the row's value there.
  template <class CellAt>
  void observe_with(const CellAt& cell_at);

  SampleRandom random_;
  std::uint64_t rows_ = 0;
  std::vector<ProfileColumn> columns_;
  std::vector<std::size_t> positions_;  ///< the sampled row positions, without repeats
  std::vector<ColumnStats> stats_;
  /// The sample, row after row, `positions_.size()` values each.
  std::vector<formula::FormulaValue> sample_;
  std::size_t sampled_ = 0;
};

}  // namespace tabrix::api
