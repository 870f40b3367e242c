#pragma once
// A table-valued parameter: a whole table of rows as one procedure-call parameter, under the name
// of a table type the server knows. The columns are described with the records the result-set
// metadata is read into; each row's values are written in their column's form.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tesmark/error.hpp"
#include "tesmark/tds/codec/column_value.hpp"
#include "tesmark/tds/codec/type_info.hpp"

namespace tesmark {

struct TableValuedParameter {
  std::string owning_schema;
  std::string type_name;
  /// Absent: the parameter has no metadata, and values go self-described.
  std::optional<std::vector<MetaDataColumn>> columns;
  /// Value i of a row belongs to column i; a row may hold fewer values than there are columns.
  std::vector<std::vector<ColumnValue>> rows;

  /// Type byte 0xF3, the names, the column descriptions (names never sent), the rows. A row with
  /// more values than columns is `BulkInput` "table-valued parameter row {row} has {n} values for
  /// {columns} columns" (both counted from 0 and 1 as written), before any of its values.
  [[nodiscard]] std::expected<void, TdsError> encode(std::vector<std::uint8_t>& out) const;

  friend bool operator==(const TableValuedParameter&, const TableValuedParameter&) = default;
};

/// Flags, type description, and for text, ntext and image columns the table name (the first
/// entry of `table_name`, or none).
[[nodiscard]] std::expected<void, TdsError> encode_base_column(const BaseMetaDataColumn& column,
                                                               std::vector<std::uint8_t>& out);
/// The type description as a column description carries it.
[[nodiscard]] std::expected<void, TdsError> encode_column_type(const ColumnType& type, std::vector<std::uint8_t>& out);
/// Type byte, length in the type's width, then the collation when there is one. A user type is
/// `Protocol` "encoding a Udt var-len context is not supported".
[[nodiscard]] std::expected<void, TdsError> encode_var_len_context(const VarLenContext& context,
                                                                   std::vector<std::uint8_t>& out);

}  // namespace tesmark
