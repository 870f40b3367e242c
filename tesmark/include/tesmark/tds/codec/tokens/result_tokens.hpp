#pragma once
// The tokens that describe and carry result rows: column metadata (COLMETADATA, and ALTMETADATA
// for the rows of a COMPUTE clause), the rows themselves (ROW, NBCROW, ALTROW) and the output
// parameters of a procedure (RETURNVALUE). Rows carry no types of their own, so each row is read
// with the metadata the connection kept from the token that described its columns.
//
// Metadata is shared: the token handed to the consumer and the connection hold one immutable
// record, whose reference count is atomic, so a consumer may move its handle to another thread.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tesmark/error.hpp"
#include "tesmark/tds/codec/column_data/plp.hpp"
#include "tesmark/tds/codec/column_value.hpp"
#include "tesmark/tds/codec/decode_step.hpp"
#include "tesmark/tds/codec/type_info.hpp"

namespace tesmark {

class PacketReader;

struct TokenColMetaData {
  std::vector<MetaDataColumn> columns;  ///< in wire order
  friend bool operator==(const TokenColMetaData&, const TokenColMetaData&) = default;
};

struct AltMetaDataColumn {
  std::uint8_t op = 0;        ///< the aggregate operator
  std::uint16_t operand = 0;  ///< the column the aggregate applies to
  BaseMetaDataColumn base;
  std::string col_name;
  friend bool operator==(const AltMetaDataColumn&, const AltMetaDataColumn&) = default;
};

struct TokenAltMetaData {
  std::uint16_t id = 0;  ///< the compute id its ALTROW tokens name
  std::vector<std::uint16_t> by_columns;
  std::vector<AltMetaDataColumn> columns;
  friend bool operator==(const TokenAltMetaData&, const TokenAltMetaData&) = default;
};

/// One value per column of the metadata it was read with, in column order.
struct TokenRow {
  std::vector<ColumnValue> data;
  friend bool operator==(const TokenRow&, const TokenRow&) = default;
};

struct TokenAltRow {
  std::uint16_t id = 0;
  std::vector<ColumnValue> data;
  friend bool operator==(const TokenAltRow&, const TokenAltRow&) = default;
};

struct TokenReturnValue {
  std::uint16_t param_ordinal = 0;
  std::string param_name;
  bool udf = false;  ///< a user-defined function's result rather than an output parameter
  BaseMetaDataColumn meta;
  ColumnValue value;
  friend bool operator==(const TokenReturnValue&, const TokenReturnValue&) = default;
};

/// The SQL NULL a column of `type` holds, of the kind its decoder gives for a NULL on the wire
/// (a money column's is `F64`, a four-byte datetimen's `SmallDateTime`), so that a NULL from a
/// null bitmap and one sent in full look the same. Reads nothing, never fails.
[[nodiscard]] ColumnValue null_value_for_type(const ColumnType& type) noexcept;

/// COLMETADATA's body (after the token byte): a u16 count (0 and 0xFFFF give no columns), then
/// per column its description and a B_VARCHAR name. At most 8,192 columns are reserved ahead of
/// their bytes. Errors are `read_base_column`'s and the name's.
boost::asio::awaitable<std::expected<TokenColMetaData, TdsError>> read_col_metadata(PacketReader& reader);

/// ALTMETADATA's body: u16 count, u16 compute id, u8 count of u16 BY columns, then per column the
/// operator, the operand, its description and name.
boost::asio::awaitable<std::expected<TokenAltMetaData, TdsError>> read_alt_metadata(PacketReader& reader);

/// The values of one ROW (no null bitmap) or NBCROW (`with_null_bitmap`: ceil(n / 8) bytes, bit i
/// mod 8 of byte i / 8 set for a NULL column, which then takes `null_value_for_type` and no
/// bytes), after the token byte: over buffered bytes (see decode_step.hpp), and from the packet
/// reader, which decodes the buffered columns without waiting and waits only at a column that is
/// not all there. `columns` must outlive the read.
[[nodiscard]] DecodeStep<TokenRow> decode_row_values(std::span<const std::uint8_t> bytes,
                                                    std::span<const MetaDataColumn> columns, bool with_null_bitmap,
                                                    const ValueOptions& options);
/// `decode_row_values` written over `row`, whose values keep what they own where a column's kind
/// stays the same (a text's buffer), so a row read into the one before costs no allocation. After
/// a need or an error `row` holds values of no meaning.
[[nodiscard]] DecodeStep<std::monostate> decode_row_values_into(std::span<const std::uint8_t> bytes,
                                                                std::span<const MetaDataColumn> columns,
                                                                bool with_null_bitmap, const ValueOptions& options,
                                                                TokenRow& row);
/// How one column's values are read, worked out once from its description so that a row of
/// many values chooses each decoder by one small switch: the kinds most results carry have a step
/// of their own, every other kind is `Generic` (`decode_column_value_into`).
struct ColumnDecodePlan {
  enum class Step : std::uint8_t {
    Generic,
    U8,
    Bit,
    I16,
    I32,
    I64,
    F32,
    F64,
    Intn,
    WideText,    ///< NVARCHAR and NCHAR of at most 8,000 bytes: UTF-16 whatever the collation
    NarrowText,  ///< VARCHAR and CHAR of at most 8,000 bytes, in their collation's code page
    Numeric,
    Datetime2,
    End,  ///< in a row's plan only, after its last column: the row is read
  };
  Step step = Step::Generic;
  /// Intn: the kind of its NULL.
  ColumnValue::Kind kind = ColumnValue::Kind::I32;
  std::uint8_t scale = 0;  ///< Numeric and Datetime2
  std::uint8_t width = 0;  ///< Datetime2: the time's bytes
  /// In a row's plan: the column's place, for its bit in a null bitmap and its description.
  std::uint32_t column = 0;
};
/// A row's column plans in column order, then one `End` step: a loop over a whole row runs until
/// it meets `End` and keeps neither a count nor the column list at hand.
struct RowDecodePlan {
  std::vector<ColumnDecodePlan> steps;
  /// The columns planned.
  [[nodiscard]] std::size_t size() const noexcept { return steps.empty() ? 0 : steps.size() - 1; }
  /// Made for `columns` columns, its `End` step included: a plan never made (no steps at all)
  /// plans no row, not even one of no columns.
  [[nodiscard]] bool plans(std::size_t columns) const noexcept { return steps.size() == columns + 1; }
  [[nodiscard]] const ColumnDecodePlan& operator[](std::size_t column) const noexcept { return steps[column]; }
};

[[nodiscard]] ColumnDecodePlan column_decode_plan(const ColumnType& type) noexcept;
[[nodiscard]] RowDecodePlan row_decode_plan(std::span<const MetaDataColumn> columns);

/// `decode_column_value_into` by a plan made from `type`: the same value, need, error and bytes
/// taken; a value not all there or refused is answered by `decode_column_value_into` itself.
[[nodiscard]] DecodeStep<std::monostate> decode_planned_value_into(std::span<const std::uint8_t> bytes,
                                                                   const ColumnDecodePlan& plan,
                                                                   const ColumnType& type,
                                                                   const ValueOptions& options, ColumnValue& into);

/// `decode_row_values_into` with `plan`, which `row_decode_plan(columns)` made.
[[nodiscard]] DecodeStep<std::monostate> decode_row_values_into(std::span<const std::uint8_t> bytes,
                                                                std::span<const MetaDataColumn> columns,
                                                                const RowDecodePlan& plan, bool with_null_bitmap,
                                                                const ValueOptions& options, TokenRow& row);
/// The same row for a reader that only wants a row all there and sound: the bytes it took, the
/// row written over `row` as above. 0 for a row that is not all there, holds a value refused, or
/// takes no bytes at all; `decode_row_values_into` then gives the need, the error or the row.
[[nodiscard]] std::size_t decode_whole_row_values_into(std::span<const std::uint8_t> bytes,
                                                       std::span<const MetaDataColumn> columns,
                                                       const RowDecodePlan& plan, bool with_null_bitmap,
                                                       const ValueOptions& options, TokenRow& row);
/// The ROW and NBCROW tokens (type byte included) that open `bytes` and are all there and sound,
/// each as `decode_whole_row_values_into` reads one, into `rows` in order until it is full:
/// the bytes they took, with their number in `count`. Stops before anything else (another
/// token, a row cut short or refused), which the exact path then reads; the rows after `count`
/// hold values of no meaning.
[[nodiscard]] std::size_t decode_whole_rows_into(std::span<const std::uint8_t> bytes,
                                                 std::span<const MetaDataColumn> columns, const RowDecodePlan& plan,
                                                 const ValueOptions& options, std::span<TokenRow> rows,
                                                 std::size_t& count);
boost::asio::awaitable<std::expected<TokenRow, TdsError>> read_row_values(PacketReader& reader,
                                                                          std::span<const MetaDataColumn> columns,
                                                                          bool with_null_bitmap,
                                                                          ValueOptions options);

/// ALTROW's values after its compute id, one per column of that id's metadata.
[[nodiscard]] DecodeStep<std::vector<ColumnValue>> decode_alt_row_values(std::span<const std::uint8_t> bytes,
                                                                         std::span<const AltMetaDataColumn> columns,
                                                                         const ValueOptions& options);
boost::asio::awaitable<std::expected<std::vector<ColumnValue>, TdsError>> read_alt_row_values(
    PacketReader& reader, std::span<const AltMetaDataColumn> columns, ValueOptions options);

/// RETURNVALUE's body: u16 ordinal, B_VARCHAR name, status (1 an output parameter, 2 a
/// function's result, anything else "ReturnValue: invalid status"), the description and the value.
boost::asio::awaitable<std::expected<TokenReturnValue, TdsError>> read_return_value(PacketReader& reader,
                                                                                   ValueOptions options);

}  // namespace tesmark
