#include "tesmark/tds/codec/tokens/result_tokens.hpp"

#include <algorithm>

#include "tesmark/tds/codec/column_data/var_len.hpp"
#include "tesmark/tds/stream/packet_reader.hpp"

namespace tesmark {

namespace asio = boost::asio;

namespace {

// Lists sized from a count on the wire are reserved no further than this ahead of their entries.
constexpr std::size_t kResultTokensReserveCap = 8192;

ColumnValue null_of_var_len(const VarLenContext& v) noexcept {
  switch (v.type) {
    case VarLenCode::Image:
    case VarLenCode::BigVarBin:
    case VarLenCode::BigBinary:
    case VarLenCode::Udt: return ColumnValue::null<std::vector<std::uint8_t>>();
    case VarLenCode::Text:
    case VarLenCode::SSVariant:
    case VarLenCode::NText:
    case VarLenCode::BigVarChar:
    case VarLenCode::BigChar:
    case VarLenCode::NVarchar:
    case VarLenCode::NChar: return ColumnValue::null<std::string>();
    case VarLenCode::Guid: return ColumnValue::null<Guid>();
    case VarLenCode::Intn:
      switch (v.len) {
        case 1: return ColumnValue::null<std::uint8_t>();
        case 2: return ColumnValue::null<std::int16_t>();
        case 4: return ColumnValue::null<std::int32_t>();
        default: return ColumnValue::null<std::int64_t>();
      }
    case VarLenCode::Floatn: return v.len == 4 ? ColumnValue::null<float>() : ColumnValue::null<double>();
    case VarLenCode::Money: return ColumnValue::null<double>();
    case VarLenCode::Bitn: return ColumnValue::null<bool>();
    case VarLenCode::Decimaln:
    case VarLenCode::Numericn: return ColumnValue::null<Numeric>();
    // The decoder tells a datetimen's NULL by its declared length; every other length is
    // malformed metadata, which the rule for a NULL sent in full never reaches.
    case VarLenCode::Datetimen: return v.len == 4 ? ColumnValue::null<SmallDateTime>() : ColumnValue::null<DateTime>();
    case VarLenCode::Daten: return ColumnValue::null<Date>();
    case VarLenCode::Timen: return ColumnValue::null<Time>();
    case VarLenCode::Datetime2: return ColumnValue::null<DateTime2>();
    case VarLenCode::DatetimeOffsetn: return ColumnValue::null<DateTimeOffset>();
    case VarLenCode::Xml: return ColumnValue::null<XmlData>();
  }
  return ColumnValue::null<std::int32_t>();
}

ColumnValue null_of_fixed_len(FixedLenCode code) noexcept {
  switch (code) {
    case FixedLenCode::Null:
    case FixedLenCode::Int4: return ColumnValue::null<std::int32_t>();
    case FixedLenCode::Int1: return ColumnValue::null<std::uint8_t>();
    case FixedLenCode::Bit: return ColumnValue::null<bool>();
    case FixedLenCode::Int2: return ColumnValue::null<std::int16_t>();
    case FixedLenCode::Int8: return ColumnValue::null<std::int64_t>();
    case FixedLenCode::Float4: return ColumnValue::null<float>();
    // Money of both widths decodes to `F64`, so its NULL does too.
    case FixedLenCode::Float8:
    case FixedLenCode::Money:
    case FixedLenCode::Money4: return ColumnValue::null<double>();
    case FixedLenCode::Datetime4: return ColumnValue::null<SmallDateTime>();
    case FixedLenCode::Datetime: return ColumnValue::null<DateTime>();
  }
  return ColumnValue::null<std::int32_t>();
}

[[gnu::cold, gnu::noinline]] std::unexpected<TdsError> refused_column(const TdsError& error) {
  return std::unexpected(error);
}

bool row_column_is_null(std::span<const std::uint8_t> bitmap, std::size_t i) noexcept {
  return !bitmap.empty() && (bitmap[i / 8] >> (i % 8) & 1) != 0;
}

std::size_t null_bitmap_size(std::size_t columns, bool with_null_bitmap) noexcept {
  return with_null_bitmap ? (columns + 7) / 8 : 0;
}

// The values of a row from column `decoded` on over `bytes` (the bitmap already taken), written
// over `out` (one per column) and counted in `decoded`, stopping at the first column whose bytes
// are not all there. Answers the bytes taken; a column that is not all there leaves `need` set to
// its total counted from `bytes`' start.
template <class Column>
std::expected<std::size_t, TdsError> decode_row_columns(std::span<const std::uint8_t> bytes,
                                                        std::span<const Column> columns,
                                                        std::span<const std::uint8_t> bitmap,
                                                        const ValueOptions& options, std::span<ColumnValue> out,
                                                        std::size_t& decoded, std::optional<NeedBytes>& need) {
  std::size_t at = 0;
  for (; decoded < columns.size(); ++decoded) {
    const ColumnType& type = columns[decoded].base.ty;
    if (row_column_is_null(bitmap, decoded)) {
      out[decoded] = null_value_for_type(type);
      continue;
    }
    DecodeStep<std::monostate> step = decode_column_value_into(bytes.subspan(at), type, options, out[decoded]);
    if (step.done()) {
      at += step.consumed();
      continue;
    }
    if (const TdsError* error = step.error()) return refused_column(*error);
    need = NeedBytes{at + step.need()->total};
    break;
  }
  return at;
}

// The row over `bytes` written over `values`, which takes one value per column.
template <class Column>
DecodeStep<std::monostate> decode_row_into(std::span<const std::uint8_t> bytes, std::span<const Column> columns,
                                           bool with_null_bitmap, const ValueOptions& options,
                                           std::vector<ColumnValue>& values) {
  const std::size_t bitmap_size = null_bitmap_size(columns.size(), with_null_bitmap);
  if (bytes.size() < bitmap_size) return NeedBytes{bitmap_size};
  values.resize(columns.size());
  std::size_t decoded = 0;
  std::optional<NeedBytes> need;
  auto taken =
      decode_row_columns(bytes.subspan(bitmap_size), columns, bytes.first(bitmap_size), options, values, decoded, need);
  if (!taken) return std::move(taken.error());
  if (need) return NeedBytes{bitmap_size + need->total};
  return {std::monostate{}, bitmap_size + *taken};
}

template <class Column>
DecodeStep<std::vector<ColumnValue>> decode_row(std::span<const std::uint8_t> bytes, std::span<const Column> columns,
                                                bool with_null_bitmap, const ValueOptions& options) {
  std::vector<ColumnValue> values;
  DecodeStep<std::monostate> step = decode_row_into(bytes, columns, with_null_bitmap, options, values);
  return std::move(step).map<std::vector<ColumnValue>>([&](std::monostate) { return std::move(values); });
}

// Buffered columns are decoded without a wait; only a column not all there is awaited, and the
// columns after it are tried over the buffer again.
template <class Column>
asio::awaitable<std::expected<std::vector<ColumnValue>, TdsError>> read_row(PacketReader& reader,
                                                                          std::span<const Column> columns,
                                                                          bool with_null_bitmap, ValueOptions options) {
  std::vector<std::uint8_t> bitmap(null_bitmap_size(columns.size(), with_null_bitmap));
  if (!bitmap.empty()) {
    auto read = co_await read_exact(reader, bitmap);
    if (!read) co_return std::unexpected(std::move(read.error()));
  }
  std::vector<ColumnValue> values(columns.size());
  std::size_t decoded = 0;
  while (decoded < columns.size()) {
    std::optional<NeedBytes> need;
    auto taken = decode_row_columns(reader.buffered(), columns, bitmap, options, values, decoded, need);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    reader.consume(*taken);
    if (!need) break;
    const ColumnType& type = columns[decoded].base.ty;
    auto value = co_await read_column_value(reader, type, options);
    if (!value) co_return std::unexpected(std::move(value.error()));
    values[decoded++] = std::move(*value);
  }
  co_return values;
}

}  // namespace

ColumnValue null_value_for_type(const ColumnType& type) noexcept {
  if (const auto* fixed = std::get_if<FixedLenCode>(&type)) return null_of_fixed_len(*fixed);
  if (const auto* v = std::get_if<VarLenContext>(&type)) return null_of_var_len(*v);
  if (std::holds_alternative<VarLenSizedPrecision>(type)) return ColumnValue::null<Numeric>();
  if (std::holds_alternative<XmlType>(type)) return ColumnValue::null<XmlData>();
  return ColumnValue::null<std::vector<std::uint8_t>>();
}

asio::awaitable<std::expected<TokenColMetaData, TdsError>> read_col_metadata(PacketReader& reader) {
  auto count = co_await read_uint_le(reader, 2);
  if (!count) co_return std::unexpected(std::move(count.error()));
  TokenColMetaData meta;
  // 0xFFFF is the marker of a result without metadata.
  if (*count == 0 || *count == 0xFFFF) co_return meta;
  meta.columns.reserve(std::min<std::size_t>(*count, kResultTokensReserveCap));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto base = co_await read_base_column(reader);
    if (!base) co_return std::unexpected(std::move(base.error()));
    auto name = co_await read_counted_text(reader, 1);
    if (!name) co_return std::unexpected(std::move(name.error()));
    meta.columns.push_back(MetaDataColumn{std::move(*base), std::move(*name)});
  }
  co_return meta;
}

asio::awaitable<std::expected<TokenAltMetaData, TdsError>> read_alt_metadata(PacketReader& reader) {
  auto count = co_await read_uint_le(reader, 2);
  if (!count) co_return std::unexpected(std::move(count.error()));
  auto id = co_await read_uint_le(reader, 2);
  if (!id) co_return std::unexpected(std::move(id.error()));
  TokenAltMetaData meta;
  meta.id = static_cast<std::uint16_t>(*id);
  auto by_count = co_await read_uint_le(reader, 1);
  if (!by_count) co_return std::unexpected(std::move(by_count.error()));
  meta.by_columns.reserve(*by_count);
  for (std::uint64_t i = 0; i < *by_count; ++i) {
    auto column = co_await read_uint_le(reader, 2);
    if (!column) co_return std::unexpected(std::move(column.error()));
    meta.by_columns.push_back(static_cast<std::uint16_t>(*column));
  }
  meta.columns.reserve(std::min<std::size_t>(*count, kResultTokensReserveCap));
  for (std::uint64_t i = 0; i < *count; ++i) {
    AltMetaDataColumn column;
    auto op = co_await read_uint_le(reader, 1);
    if (!op) co_return std::unexpected(std::move(op.error()));
    column.op = static_cast<std::uint8_t>(*op);
    auto operand = co_await read_uint_le(reader, 2);
    if (!operand) co_return std::unexpected(std::move(operand.error()));
    column.operand = static_cast<std::uint16_t>(*operand);
    auto base = co_await read_base_column(reader);
    if (!base) co_return std::unexpected(std::move(base.error()));
    column.base = std::move(*base);
    auto name = co_await read_counted_text(reader, 1);
    if (!name) co_return std::unexpected(std::move(name.error()));
    column.col_name = std::move(*name);
    meta.columns.push_back(std::move(column));
  }
  co_return meta;
}

DecodeStep<TokenRow> decode_row_values(std::span<const std::uint8_t> bytes, std::span<const MetaDataColumn> columns,
                                       bool with_null_bitmap, const ValueOptions& options) {
  TokenRow row;
  DecodeStep<std::monostate> step = decode_row_values_into(bytes, columns, with_null_bitmap, options, row);
  return std::move(step).map<TokenRow>([&](std::monostate) { return std::move(row); });
}

DecodeStep<std::monostate> decode_row_values_into(std::span<const std::uint8_t> bytes,
                                                  std::span<const MetaDataColumn> columns, bool with_null_bitmap,
                                                  const ValueOptions& options, TokenRow& row) {
  return decode_row_into(bytes, columns, with_null_bitmap, options, row.data);
}

asio::awaitable<std::expected<TokenRow, TdsError>> read_row_values(PacketReader& reader,
                                                                   std::span<const MetaDataColumn> columns,
                                                                   bool with_null_bitmap, ValueOptions options) {
  auto values = co_await read_row(reader, columns, with_null_bitmap, options);
  if (!values) co_return std::unexpected(std::move(values.error()));
  co_return TokenRow{std::move(*values)};
}

DecodeStep<std::vector<ColumnValue>> decode_alt_row_values(std::span<const std::uint8_t> bytes,
                                                           std::span<const AltMetaDataColumn> columns,
                                                           const ValueOptions& options) {
  return decode_row(bytes, columns, false, options);
}

asio::awaitable<std::expected<std::vector<ColumnValue>, TdsError>> read_alt_row_values(
    PacketReader& reader, std::span<const AltMetaDataColumn> columns, ValueOptions options) {
  auto values = co_await read_row(reader, columns, false, options);
  co_return values;
}

asio::awaitable<std::expected<TokenReturnValue, TdsError>> read_return_value(PacketReader& reader,
                                                                            ValueOptions options) {
  TokenReturnValue out;
  auto ordinal = co_await read_uint_le(reader, 2);
  if (!ordinal) co_return std::unexpected(std::move(ordinal.error()));
  out.param_ordinal = static_cast<std::uint16_t>(*ordinal);
  auto name = co_await read_counted_text(reader, 1);
  if (!name) co_return std::unexpected(std::move(name.error()));
  out.param_name = std::move(*name);
  auto status = co_await read_uint_le(reader, 1);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (*status != 1 && *status != 2) co_return std::unexpected(TdsError::protocol("ReturnValue: invalid status"));
  out.udf = *status == 2;
  auto meta = co_await read_base_column(reader);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  out.meta = std::move(*meta);
  auto value = co_await read_column_value(reader, out.meta.ty, options);
  if (!value) co_return std::unexpected(std::move(value.error()));
  out.value = std::move(*value);
  co_return out;
}

}  // namespace tesmark
