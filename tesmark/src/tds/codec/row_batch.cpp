/*
 * Reads single cells back out of a column-wise batch, as a typed ColumnValue or as text. A
 * column's lane names the array its cells sit in, and its kind the type they are given back as.
 * The readers settle the Values lane first, whose cells carry their own null, and consult the
 * separate null marks only for the other lanes. Indexes are not checked, so row and column must
 * lie within the batch.
 */
#include "tesmark/tds/codec/row_batch.hpp"

#include <charconv>
#include <cstring>

#include "tabrix-core/text/float_digits.hpp"
#include "tesmark/tds/codec/value_text.hpp"

namespace tesmark {

namespace {

using VK = ColumnValue::Kind;

// Nulls are typed, so a null cell keeps its column's kind. The default covers I32 and also the
// kinds without a case here, which come back as a null int32.
ColumnValue null_of_kind(VK kind) {
  switch (kind) {
    case VK::U8: return ColumnValue::null<std::uint8_t>();
    case VK::I16: return ColumnValue::null<std::int16_t>();
    case VK::I64: return ColumnValue::null<std::int64_t>();
    case VK::F32: return ColumnValue::null<float>();
    case VK::F64: return ColumnValue::null<double>();
    case VK::Bit: return ColumnValue::null<bool>();
    case VK::String: return ColumnValue::null<std::string>();
    case VK::Numeric: return ColumnValue::null<Numeric>();
    case VK::DateTime2: return ColumnValue::null<DateTime2>();
    default: return ColumnValue::null<std::int32_t>();
  }
}

// The halves are joined unsigned and made signed last, which keeps two's complement intact: all
// ones in both give -1.
Numeric numeric_of(const RowBatch::Decimal& d, std::uint8_t scale) {
  Numeric n;
  n.value = static_cast<__int128>(static_cast<unsigned __int128>(d.high) << 64 | d.low);
  n.scale = scale;
  return n;
}

}  // namespace

bool RowBatch::is_null(std::size_t row, std::size_t column) const noexcept {
  const Column& c = columns[column];
  return c.lane == Lane::Values ? c.values[row].is_null() : c.nulls[row] == Null::Yes;
}

ColumnValue RowBatch::value(std::size_t row, std::size_t column) const {
  const Column& c = columns[column];
  if (c.lane == Lane::Values) return c.values[row];
  if (c.nulls[row] == Null::Yes) return null_of_kind(c.kind);
  switch (c.lane) {
    case Lane::Values: break;
    case Lane::Integers: {
      const std::int64_t v = c.integers[row];
      // One 64-bit array serves all integer kinds and bits, and the kind picks the width to narrow
      // to. I64 takes the default.
      switch (c.kind) {
        case VK::U8: return ColumnValue::of(static_cast<std::uint8_t>(v));
        case VK::I16: return ColumnValue::of(static_cast<std::int16_t>(v));
        case VK::I32: return ColumnValue::of(static_cast<std::int32_t>(v));
        case VK::Bit: return ColumnValue::of(v != 0);
        default: return ColumnValue::of(v);
      }
    }
    case Lane::Floats:
      if (c.kind == VK::F32) return ColumnValue::of(c.singles[row]);
      return ColumnValue::of(c.floats[row]);
    case Lane::Texts: return ColumnValue::of(std::string(text_at(row, column)));
    case Lane::Decimals: return ColumnValue::of(numeric_of(c.decimals[row], c.scale));
    case Lane::DateTimes: return ColumnValue::of(c.date_times[row]);
  }
  return c.values[row];
}

void RowBatch::row_into(std::size_t row, std::vector<ColumnValue>& out) const {
  out.resize(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) out[i] = value(row, i);
}

std::optional<std::string> RowBatch::value_text(std::size_t row, std::size_t column) const {
  const Column& c = columns[column];
  if (c.lane == Lane::Values) return column_value_text(c.values[row]);
  // From here on nulls are settled, so the lane arrays can be read directly.
  if (c.nulls[row] == Null::Yes) return std::nullopt;
  switch (c.lane) {
    case Lane::Integers: {
      if (c.kind == VK::Bit) return std::string(c.integers[row] != 0 ? "1" : "0");
      // The longest int64 text, -9223372036854775808, takes 20 characters, so to_chars cannot run
      // out of room.
      char digits[24];
      char* end = std::to_chars(digits, digits + sizeof digits, c.integers[row]).ptr;
      return std::string(digits, static_cast<std::size_t>(end - digits));
    }
    case Lane::Floats:
      if (c.kind == VK::F32) return tabrix::core::plain_float_text(c.singles[row]);
      return tabrix::core::plain_float_text(c.floats[row]);
    case Lane::Texts: return std::string(text_at(row, column));
    case Lane::Decimals: return numeric_of(c.decimals[row], c.scale).to_text();
    default: return column_value_text(value(row, column));
  }
}

}  // namespace tesmark
