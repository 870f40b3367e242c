#pragma once
// Rows taken by the batch, stored by column: each column keeps its values in one typed array
// (whole numbers, floats, texts as spans of one shared text buffer, decimals, datetime2 values),
// with one NULL flag per row, so a batch reader writes a value as a plain store instead of an
// 80-byte `ColumnValue` with its kind and its optional. A column of a kind that has no array of
// its own keeps `ColumnValue`s. Every value reads back as exactly the `ColumnValue` the row path
// gives for it (`value`), NULLs from a null bitmap included.
//
// The storage stays from one batch to the next, so taking batch after batch allocates nothing
// once the arrays have grown to the batch size. Safe to read from several threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tesmark/tds/codec/column_value.hpp"

namespace tesmark {

struct RowBatch {
  /// Where a column's values are kept.
  enum class Lane : std::uint8_t {
    Values,     ///< `values`: any kind
    Integers,   ///< `integers`: U8, I16, I32, I64 and Bit (0 or 1)
    Floats,     ///< `floats` for F64, `singles` for F32
    Texts,      ///< `texts`: String, UTF-8 in `text`
    Decimals,   ///< `decimals`: Numeric of the column's scale
    DateTimes,  ///< `date_times`: DateTime2 (its own scale inside)
  };
  struct TextSpan {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };
  /// A decimal's value as the two words of its 128-bit two's complement, lowest first.
  struct Decimal {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
  };
  /// Not a character type, so that a store of one is known to change no other array's pointers.
  enum class Null : std::uint8_t { No, Yes };
  struct Column {
    Lane lane = Lane::Values;
    /// The kind of each of the typed lane's values, NULLs included.
    ColumnValue::Kind kind = ColumnValue::Kind::I32;
    std::uint8_t scale = 0;  ///< Decimals
    /// Typed lanes: `Yes` for a NULL row, whose slot in the array holds nothing of meaning.
    std::vector<Null> nulls;
    std::vector<std::int64_t> integers;
    std::vector<double> floats;
    std::vector<float> singles;
    std::vector<TextSpan> texts;
    std::vector<Decimal> decimals;
    std::vector<DateTime2> date_times;
    std::vector<ColumnValue> values;
  };

  /// Rows held: the first `count` slots of every column.
  std::size_t count = 0;
  /// One per column of the metadata the rows were read with.
  std::vector<Column> columns;
  /// The texts of every text column, side by side.
  std::string text;
  /// A narrow text's UTF-8 on its way into `text`.
  std::string scratch;

  [[nodiscard]] bool is_null(std::size_t row, std::size_t column) const noexcept;
  /// A Texts column's text (empty for its NULL).
  [[nodiscard]] std::string_view text_at(std::size_t row, std::size_t column) const noexcept {
    const TextSpan span = columns[column].texts[row];
    return {text.data() + span.at, span.size};
  }
  /// The value as the row path decodes it.
  [[nodiscard]] ColumnValue value(std::size_t row, std::size_t column) const;
  /// Every value of `row`, in column order, written over `out` (kept buffers reused).
  void row_into(std::size_t row, std::vector<ColumnValue>& out) const;
  /// `column_value_text(value(row, column))`, without building the value for the typed lanes.
  [[nodiscard]] std::optional<std::string> value_text(std::size_t row, std::size_t column) const;
};

}  // namespace tesmark
