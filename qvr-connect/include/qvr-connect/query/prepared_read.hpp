#pragma once
// A read made ready for a driver: the statement text with its values beside it as named
// parameters, the columns the caller chose and those the result will have, the filters still to
// be applied to result rows, and how the rows are capped and shaped.
//
// No value is ever written into a statement's text: a value travels as a `SqlParam` and the text
// names it by a sign and the parameter's name ("@p0", or ":p0" on Oracle). The drivers rewrite
// those names into their own placeholders just before they run the statement.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "qvr-connect/query/filter_binding.hpp"
#include "qvr-connect/values/source_value.hpp"
#include "qvr-connect/desktop/connector_description.hpp"

namespace qvr::connect {

/// A NULL bound as a value of one column kind, so that a driver can declare its type.
struct TypedNull {
  qvr::connect::ColumnKind kind = qvr::connect::ColumnKind::Text;
  friend bool operator==(const TypedNull&, const TypedNull&) = default;
};

/// A list bound as one parameter (PostgreSQL's arrays): its elements and their column kind.
struct ValueList {
  std::vector<SourceValue> values;
  qvr::connect::ColumnKind kind = qvr::connect::ColumnKind::Text;
  friend bool operator==(const ValueList&, const ValueList&) = default;
};

/// A decimal with more digits than `Decimal` holds, as its plain or exponent notation text: bound
/// as a number, so that the database reads every digit at its column's precision.
struct DecimalText {
  std::string text;
  friend bool operator==(const DecimalText&, const DecimalText&) = default;
};

/// What one statement parameter carries: a single value, a typed NULL, a typed list, or a decimal
/// too wide for `Decimal`.
using ParamValue = std::variant<SourceValue, TypedNull, ValueList, DecimalText>;

/// One named parameter of a statement; `name` is written without its sign.
struct SqlParam {
  std::string name;
  ParamValue value;
  friend bool operator==(const SqlParam&, const SqlParam&) = default;
};

/// How the result's columns relate to the chosen ones, as the row projection reads them.
enum class ResultShape : std::uint8_t {
  ChosenColumns = 0,  ///< the result's columns are the chosen columns, in their order
  ResultColumns = 2,  ///< the result's columns are `result_columns`; chosen ones are found by name
};

struct PreparedRead {
  std::string statement;
  /// In the order the statement names them: filter values first, then the row cap.
  std::vector<SqlParam> params;
  /// The columns chosen for the dataset, in the order of the select list.
  std::vector<qvr::connect::ColumnDescription> columns;
  /// The columns the statement's result has, in its order, when `result_shape` is
  /// `ResultColumns`; empty otherwise.
  std::vector<qvr::connect::ColumnDescription> result_columns;
  /// Filters tested on result rows; empty when the statement itself filters.
  std::vector<BoundFilter> filters;
  std::uint64_t row_cap = 0;  ///< as the caller gave it
  /// Run inside a transaction that is rolled back, so that nothing the text changes remains.
  bool roll_back = false;
  ResultShape result_shape = ResultShape::ChosenColumns;
  friend bool operator==(const PreparedRead&, const PreparedRead&) = default;
};

}  // namespace qvr::connect
