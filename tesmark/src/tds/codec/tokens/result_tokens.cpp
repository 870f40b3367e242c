#include "tesmark/tds/codec/tokens/result_tokens.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "tds/codec/little_endian.hpp"
#include "tds/codec/column_data/var_len.hpp"
#include "tds/codec/time.hpp"
#include "tds/codec/utf16.hpp"
#include "tesmark/tds/codec/packet_reader.hpp"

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


using Plan = ColumnDecodePlan;
using Step = ColumnDecodePlan::Step;
using VK = ColumnValue::Kind;

// The Intn NULL's kind follows the declared width, as the value decoder's does.
VK intn_null_kind(std::uint64_t declared) noexcept {
  switch (declared) {
    case 1: return VK::U8;
    case 2: return VK::I16;
    case 4: return VK::I32;
    default: return VK::I64;
  }
}

// A planned step answers the bytes its value took, or 0 when the generic decoder is to answer
// (every value takes at least one byte); a plain count keeps the step's answer in a register.
template <class T>
[[gnu::always_inline]] inline std::size_t put_planned(ColumnValue& into, T value, std::size_t consumed) {
  into.reuse_as<T>() = std::move(value);
  return consumed;
}

template <class T>
[[gnu::always_inline]] inline std::size_t put_planned_null(ColumnValue& into, std::size_t consumed) {
  into.reuse_as<T>().reset();
  return consumed;
}

[[gnu::always_inline]] inline std::size_t put_intn_null(ColumnValue& into, VK kind) {
  switch (kind) {
    case VK::U8: return put_planned_null<std::uint8_t>(into, 1);
    case VK::I16: return put_planned_null<std::int16_t>(into, 1);
    case VK::I32: return put_planned_null<std::int32_t>(into, 1);
    default: return put_planned_null<std::int64_t>(into, 1);
  }
}

// Records are written field by field into the value's own room: a record built aside and copied
// in is read back wider than it was written, which stalls the loads.
//
// A decimal's magnitude in `width` bytes (4, 8, 12 or 16), as two words kept in registers: a
// 128-bit integer is built on the stack and read back as one, which stalls the same way.
[[gnu::always_inline]] inline std::size_t put_decimal(ColumnValue& into, const std::uint8_t* m, std::size_t width,
                                                      bool positive,
                        std::uint8_t scale, std::size_t consumed) {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  switch (width) {
    case 4: low = detail::load_le_n<4>(m); break;
    case 8: low = detail::load_le_n<8>(m); break;
    case 12: low = detail::load_le_n<8>(m), high = detail::load_le_n<4>(m + 8); break;
    default: low = detail::load_le_n<8>(m), high = detail::load_le_n<8>(m + 8); break;
  }
  if (high >> 63 != 0) return 0;
  if (!positive) {
    high = ~high + (low == 0 ? 1 : 0);
    low = ~low + 1;
  }
  std::optional<Numeric>& n = into.reuse_as<Numeric>();
  if (!n) n.emplace();
  if constexpr (std::endian::native == std::endian::little) {
    auto* value = reinterpret_cast<unsigned char*>(&n->value);
    std::memcpy(value, &low, sizeof low);
    std::memcpy(value + sizeof low, &high, sizeof high);
  } else {
    n->value = static_cast<__int128>(static_cast<unsigned __int128>(high) << 64 | low);
  }
  n->scale = scale;
  return consumed;
}

[[gnu::always_inline]] inline std::size_t put_datetime2(ColumnValue& into, std::uint64_t increments,
                                                        std::uint8_t scale, std::uint32_t days, std::size_t consumed) {
  std::optional<DateTime2>& d = into.reuse_as<DateTime2>();
  if (!d) d.emplace();
  d->time.increments = increments;
  d->time.scale = scale;
  d->date.days = days;
  return consumed;
}

// The value by its plan when it is all there and sound; 0 leaves it to the generic decoder, so
// needs and refusals are that decoder's, word for word. `p` holds `size` bytes. `type_of()` gives
// the column's description, which only narrow text reads, so a row's loop need not keep it.
// A 0 because the value's bytes are not all there also sets `cut`: the generic decoder cannot
// finish such a value either (its length is read as the plan reads it), so a reader of whole rows
// stops at its row without asking that decoder what it needs.
template <Step kStep, class TypeOf>
[[gnu::always_inline]] inline std::size_t put_planned_step(const std::uint8_t* p, std::size_t size,
                                                           const ColumnDecodePlan& plan, const TypeOf& type_of,
                                                           const ValueOptions& options, ColumnValue& into,
                                                           bool& cut) {
  const auto short_of_bytes = [&cut] {
    cut = true;
    return std::size_t{0};
  };
  if constexpr (kStep == Step::U8) {
    return size >= 1 ? put_planned(into, p[0], 1) : short_of_bytes();
  } else if constexpr (kStep == Step::Bit) {
    return size >= 1 ? put_planned(into, p[0] != 0, 1) : short_of_bytes();
  } else if constexpr (kStep == Step::I16) {
    return size >= 2 ? put_planned(into, static_cast<std::int16_t>(detail::load_le_n<2>(p)), 2) : short_of_bytes();
  } else if constexpr (kStep == Step::I32) {
    return size >= 4 ? put_planned(into, static_cast<std::int32_t>(detail::load_le_n<4>(p)), 4) : short_of_bytes();
  } else if constexpr (kStep == Step::I64) {
    return size >= 8 ? put_planned(into, static_cast<std::int64_t>(detail::load_le_n<8>(p)), 8) : short_of_bytes();
  } else if constexpr (kStep == Step::F32) {
    return size >= 4 ? put_planned(into, std::bit_cast<float>(static_cast<std::uint32_t>(detail::load_le_n<4>(p))), 4)
                     : short_of_bytes();
  } else if constexpr (kStep == Step::F64) {
    return size >= 8 ? put_planned(into, std::bit_cast<double>(detail::load_le_n<8>(p)), 8) : short_of_bytes();
  } else if constexpr (kStep == Step::Intn) {
    if (size == 0) return short_of_bytes();
    const std::uint8_t length = p[0];
    if (length == 0) return put_intn_null(into, plan.kind);
    if (size < 1u + length) {
      return length == 1 || length == 2 || length == 4 || length == 8 ? short_of_bytes() : std::size_t{0};
    }
    switch (length) {
      case 1: return put_planned(into, p[1], 2);
      case 2: return put_planned(into, static_cast<std::int16_t>(detail::load_le_n<2>(p + 1)), 3);
      case 4: return put_planned(into, static_cast<std::int32_t>(detail::load_le_n<4>(p + 1)), 5);
      case 8: return put_planned(into, static_cast<std::int64_t>(detail::load_le_n<8>(p + 1)), 9);
      default: return 0;
    }
  } else if constexpr (kStep == Step::WideText) {
    if (size < 2) return short_of_bytes();
    const std::size_t count = detail::load_le_n<2>(p);
    std::optional<std::string>& text = into.reuse_as<std::string>();
    if (count == 0xFFFF) {
      text.reset();
      return 2;
    }
    // UTF-16 text needs no collation: it is turned to UTF-8 here, without the narrow kinds' checks.
    if (count % 2 != 0) return 0;
    if (size < 2 + count) return short_of_bytes();
    if (!text) text.emplace();
    return assign_utf16le_as_utf8(std::span<const std::uint8_t>(p + 2, count), *text, options.lenient_utf16)
               ? 2 + count
               : 0;
  } else if constexpr (kStep == Step::NarrowText) {
    if (size < 2) return short_of_bytes();
    const std::size_t count = detail::load_le_n<2>(p);
    std::optional<std::string>& text = into.reuse_as<std::string>();
    if (count == 0xFFFF) {
      text.reset();
      return 2;
    }
    if (size < 2 + count) return short_of_bytes();
    if (!text) text.emplace();
    const auto& context = *std::get_if<VarLenContext>(&type_of());
    return assign_string_from_span(context.type, context.collation, std::span<const std::uint8_t>(p + 2, count),
                                   options.lenient_utf16, *text)
               ? 2 + count
               : 0;
  } else if constexpr (kStep == Step::Numeric) {
    if (size == 0) return short_of_bytes();
    const std::uint8_t length = p[0];
    if (length == 0) return put_planned_null<Numeric>(into, 1);
    if (length != 5 && length != 9 && length != 13 && length != 17) return 0;
    if (size < 1u + length) return short_of_bytes();
    if (p[1] > 1) return 0;
    return put_decimal(into, p + 2, length - 1u, p[1] == 1, plan.scale, 1u + length);
  } else if constexpr (kStep == Step::Datetime2) {
    if (size == 0) return short_of_bytes();
    const std::uint8_t length = p[0];
    if (length == 0) return put_planned_null<DateTime2>(into, 1);
    if (length != plan.width + 3u) return 0;
    if (size < 1u + length) return short_of_bytes();
    const std::uint8_t* at = p + 1;
    std::uint64_t increments = 0;
    std::uint32_t days = 0;
    switch (plan.width) {
      case 5: {
        // Time and date fill one word exactly.
        const std::uint64_t word = detail::load_le_n<8>(at);
        increments = word & 0xFF'FFFF'FFFF;
        days = static_cast<std::uint32_t>(word >> 40);
        break;
      }
      case 4:
        increments = detail::load_le_n<4>(at);
        days = static_cast<std::uint32_t>(detail::load_le_n<3>(at + 4));
        break;
      default:
        increments = detail::load_le_n<3>(at);
        days = static_cast<std::uint32_t>(detail::load_le_n<3>(at + 3));
        break;
    }
    return put_datetime2(into, increments, plan.scale, days, 1u + length);
  } else {
    // Generic, and End, which a lone column's plan never holds.
    return 0;
  }
}

template <class TypeOf>
[[gnu::always_inline]] inline std::size_t put_planned_value(const std::uint8_t* p, std::size_t size,
                                                            const ColumnDecodePlan& plan, const TypeOf& type_of,
                                                            const ValueOptions& options, ColumnValue& into) {
  // A lone value is left to the generic decoder however it fails, as that decoder tells the need.
  bool cut = false;
  switch (plan.step) {
#define TESMARK_PLANNED_STEP(kStep) \
  case Step::kStep: return put_planned_step<Step::kStep>(p, size, plan, type_of, options, into, cut);
    TESMARK_PLANNED_STEP(U8)
    TESMARK_PLANNED_STEP(Bit)
    TESMARK_PLANNED_STEP(I16)
    TESMARK_PLANNED_STEP(I32)
    TESMARK_PLANNED_STEP(I64)
    TESMARK_PLANNED_STEP(F32)
    TESMARK_PLANNED_STEP(F64)
    TESMARK_PLANNED_STEP(Intn)
    TESMARK_PLANNED_STEP(WideText)
    TESMARK_PLANNED_STEP(NarrowText)
    TESMARK_PLANNED_STEP(Numeric)
    TESMARK_PLANNED_STEP(Datetime2)
#undef TESMARK_PLANNED_STEP
    default: return 0;
  }
}

}  // namespace

ColumnDecodePlan column_decode_plan(const ColumnType& type) noexcept {
  if (const auto* fixed = std::get_if<FixedLenCode>(&type)) {
    switch (*fixed) {
      case FixedLenCode::Int1: return {Step::U8};
      case FixedLenCode::Bit: return {Step::Bit};
      case FixedLenCode::Int2: return {Step::I16};
      case FixedLenCode::Int4: return {Step::I32};
      case FixedLenCode::Int8: return {Step::I64};
      case FixedLenCode::Float4: return {Step::F32};
      case FixedLenCode::Float8: return {Step::F64};
      default: return {};
    }
  }
  if (const auto* p = std::get_if<VarLenSizedPrecision>(&type)) return {Step::Numeric, VK::Numeric, p->scale};
  const auto* v = std::get_if<VarLenContext>(&type);
  if (v == nullptr) return {};
  switch (v->type) {
    case VarLenCode::Intn: return {Step::Intn, intn_null_kind(v->len)};
    case VarLenCode::BigVarChar:
    case VarLenCode::BigChar:
      if (v->len < kPlpDeclaredLength) return {Step::NarrowText, VK::String};
      return {};
    case VarLenCode::NVarchar:
    case VarLenCode::NChar:
      if (v->len < kPlpDeclaredLength) return {Step::WideText, VK::String};
      return {};
    case VarLenCode::Datetime2: {
      const auto scale = static_cast<std::uint8_t>(v->len);
      // The time's length by its scale, as `Time::byte_len` has it; another scale is refused there.
      if (scale > 7) return {};
      return {Step::Datetime2, VK::DateTime2, scale, static_cast<std::uint8_t>(scale <= 2 ? 3 : scale <= 4 ? 4 : 5)};
    }
    default: return {};
  }
}

RowDecodePlan row_decode_plan(std::span<const MetaDataColumn> columns) {
  RowDecodePlan plan;
  plan.steps.reserve(columns.size() + 1);
  for (const MetaDataColumn& column : columns) {
    plan.steps.push_back(column_decode_plan(column.base.ty));
    plan.steps.back().column = static_cast<std::uint32_t>(plan.steps.size() - 1);
  }
  plan.steps.push_back({.step = Step::End, .column = static_cast<std::uint32_t>(columns.size())});
  return plan;
}

DecodeStep<std::monostate> decode_planned_value_into(std::span<const std::uint8_t> bytes, const ColumnDecodePlan& plan,
                                                     const ColumnType& type, const ValueOptions& options,
                                                     ColumnValue& into) {
  // A lone column's plan has no `End`.
  const auto type_of = [&type]() -> const ColumnType& { return type; };
  if (const std::size_t took = put_planned_value(bytes.data(), bytes.size(), plan, type_of, options, into)) {
    return {std::monostate{}, took};
  }
  return decode_column_value_into(bytes, type, options, into);
}

namespace {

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
                                                        std::size_t& decoded, std::optional<NeedBytes>& need,
                                                        const RowDecodePlan* plan = nullptr) {
  std::size_t at = 0;
  for (; decoded < columns.size(); ++decoded) {
    const ColumnType& type = columns[decoded].base.ty;
    if (row_column_is_null(bitmap, decoded)) {
      out[decoded] = null_value_for_type(type);
      continue;
    }
    DecodeStep<std::monostate> step =
        plan ? decode_planned_value_into(bytes.subspan(at), (*plan)[decoded], type, options, out[decoded])
             : decode_column_value_into(bytes.subspan(at), type, options, out[decoded]);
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
                                           std::vector<ColumnValue>& values, const RowDecodePlan* plan = nullptr) {
  const std::size_t bitmap_size = null_bitmap_size(columns.size(), with_null_bitmap);
  if (bytes.size() < bitmap_size) return NeedBytes{bitmap_size};
  values.resize(columns.size());
  std::size_t decoded = 0;
  std::optional<NeedBytes> need;
  auto taken =
      decode_row_columns(bytes.subspan(bitmap_size), columns, bytes.first(bitmap_size), options, values, decoded, need,
                         plan);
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

namespace {

// Whole rows of one token type (ROW, or NBCROW with `kWithNullBitmap`) one after another, from
// `p` at the first one's values (after its type byte), each written over `*row` (its values kept
// where a column's kind stays), until `rows_end`, a token of another type, a row not all there,
// one holding a value refused (which the exact path then reads) or one taking no bytes. Answers
// the byte after the last row read, null when none was; `row` is left at the first not read.
//
// Each step's code ends in a jump of its own to the next step's code: as a column list repeats
// row after row, each of those jumps learns the one step that follows its own, where one jump
// shared by all steps would be guessed among them. The row's end is its `End` step, so the loop
// keeps no count, and a column's description is looked up only where a step reads it.
template <bool kWithNullBitmap>
[[gnu::noinline]] const std::uint8_t* whole_rows_of_type(const std::uint8_t* p, const std::uint8_t* const end,
                                                         const RowDecodePlan& plan,
                                                         const MetaDataColumn* const columns,
                                                         const ValueOptions& options, TokenRow*& rows_at,
                                                         TokenRow* const rows_end) {
  static const void* const kStepAt[] = {&&generic,  &&u8,        &&bit,         &&i16,     &&i32,
                                        &&i64,      &&f32,       &&f64,         &&intn,    &&wide_text,
                                        &&narrow_text, &&numeric, &&datetime2, &&row_end};
  static_assert(std::size(kStepAt) == static_cast<std::size_t>(Step::End) + 1);
  constexpr std::uint8_t kType = kWithNullBitmap ? 0xD2 : 0xD1;
  const std::size_t count = plan.size();
  const std::size_t bitmap_size = null_bitmap_size(count, kWithNullBitmap);
  const ColumnDecodePlan* const first = plan.steps.data();
  const std::uint8_t* last_end = nullptr;
  const std::uint8_t* row_start = p;
  // Kept here and handed back at the end, so that no row is counted through memory.
  TokenRow* row = rows_at;
  const auto done = [&rows_at, &row](const std::uint8_t* after) {
    rows_at = row;
    return after;
  };
  const ColumnDecodePlan* step = first;
  ColumnValue* into = nullptr;
  std::size_t took = 0;
  bool cut = false;
  const auto type_of = [columns, &step]() -> const ColumnType& { return columns[step->column].base.ty; };

#define TESMARK_NEXT_STEP()                                                                          \
  do {                                                                                               \
    if constexpr (kWithNullBitmap) {                                                                 \
      if (step->step != Step::End && (row_start[step->column / 8] >> (step->column % 8) & 1) != 0) { \
        goto null_column;                                                                            \
      }                                                                                              \
    }                                                                                                \
    goto* kStepAt[static_cast<std::size_t>(step->step)];                                             \
  } while (false)
#define TESMARK_ROW_STEP(label, kStep)                                                                        \
  label:                                                                                                      \
  took = put_planned_step<Step::kStep>(p, static_cast<std::size_t>(end - p), *step, type_of, options, *into, cut); \
  if (took == 0) goto generic;                                                                                \
  p += took;                                                                                                  \
  ++step;                                                                                                     \
  ++into;                                                                                                     \
  TESMARK_NEXT_STEP();

start_row:
  // By the ends' addresses, which needs no division by the value's size.
  if (std::to_address(row->data.end()) != row->data.data() + count) row->data.resize(count);
  into = row->data.data();
  row_start = p;
  if constexpr (kWithNullBitmap) {
    if (static_cast<std::size_t>(end - p) < bitmap_size) return done(last_end);
    p += bitmap_size;
  }
  step = first;
  TESMARK_NEXT_STEP();

  TESMARK_ROW_STEP(u8, U8)
  TESMARK_ROW_STEP(bit, Bit)
  TESMARK_ROW_STEP(i16, I16)
  TESMARK_ROW_STEP(i32, I32)
  TESMARK_ROW_STEP(i64, I64)
  TESMARK_ROW_STEP(f32, F32)
  TESMARK_ROW_STEP(f64, F64)
  TESMARK_ROW_STEP(intn, Intn)
  TESMARK_ROW_STEP(wide_text, WideText)
  TESMARK_ROW_STEP(narrow_text, NarrowText)
  TESMARK_ROW_STEP(numeric, Numeric)
  TESMARK_ROW_STEP(datetime2, Datetime2)

generic: {
  if (cut) return done(last_end);
  const DecodeStep<std::monostate> generic =
      decode_column_value_into(std::span<const std::uint8_t>(p, static_cast<std::size_t>(end - p)), type_of(), options,
                               *into);
  if (!generic.done()) return done(last_end);
  p += generic.consumed();
  ++step;
  ++into;
  TESMARK_NEXT_STEP();
}

// A ROW has no bitmap and never comes here.
null_column:
  __attribute__((unused));
  *into = null_value_for_type(type_of());
  ++step;
  ++into;
  TESMARK_NEXT_STEP();
#undef TESMARK_ROW_STEP
#undef TESMARK_NEXT_STEP

row_end:
  if (p == row_start) return done(last_end);
  last_end = p;
  ++row;
  if (row == rows_end || p == end || *p != kType) return done(p);
  ++p;
  goto start_row;
}

}  // namespace

// A row that is not whole is read again from its start by the exact path; that happens about
// once per packet, for the row the packet cuts.
std::size_t decode_whole_row_values_into(std::span<const std::uint8_t> bytes, std::span<const MetaDataColumn> columns,
                                         const RowDecodePlan& plan, bool with_null_bitmap,
                                         const ValueOptions& options, TokenRow& row) {
  if (!plan.plans(columns.size())) return 0;
  const std::uint8_t* const end = bytes.data() + bytes.size();
  TokenRow* at = &row;
  const std::uint8_t* const after =
      with_null_bitmap ? whole_rows_of_type<true>(bytes.data(), end, plan, columns.data(), options, at, at + 1)
                       : whole_rows_of_type<false>(bytes.data(), end, plan, columns.data(), options, at, at + 1);
  return after == nullptr ? 0 : static_cast<std::size_t>(after - bytes.data());
}

std::size_t decode_whole_rows_into(std::span<const std::uint8_t> bytes, std::span<const MetaDataColumn> columns,
                                   const RowDecodePlan& plan, const ValueOptions& options, std::span<TokenRow> rows,
                                   std::size_t& count) {
  count = 0;
  if (!plan.plans(columns.size())) return 0;
  const std::uint8_t* const start = bytes.data();
  const std::uint8_t* const end = start + bytes.size();
  const std::uint8_t* p = start;
  TokenRow* row = rows.data();
  TokenRow* const rows_end = row + rows.size();
  while (row != rows_end && p != end) {
    const std::uint8_t* after = nullptr;
    if (*p == 0xD1) {
      after = whole_rows_of_type<false>(p + 1, end, plan, columns.data(), options, row, rows_end);
    } else if (*p == 0xD2) {
      after = whole_rows_of_type<true>(p + 1, end, plan, columns.data(), options, row, rows_end);
    }
    if (after == nullptr) break;
    p = after;
  }
  count = static_cast<std::size_t>(row - rows.data());
  return static_cast<std::size_t>(p - start);
}

DecodeStep<std::monostate> decode_row_values_into(std::span<const std::uint8_t> bytes,
                                                  std::span<const MetaDataColumn> columns, const RowDecodePlan& plan,
                                                  bool with_null_bitmap, const ValueOptions& options, TokenRow& row) {
  if (const std::size_t took = decode_whole_row_values_into(bytes, columns, plan, with_null_bitmap, options, row)) {
    return {std::monostate{}, took};
  }
  return decode_row_into(bytes, columns, with_null_bitmap, options, row.data, &plan);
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
