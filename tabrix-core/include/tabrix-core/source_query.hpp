#pragma once
// What a dataset reads from its source database: a table, view or procedure, or a query text, with
// the columns, filters and parameters of the read. A dataset whose rows come from a query keeps one
// `Query` in its binding's source; the connector turns it into the statement it runs.
//
// Member names follow the stored document's keys (`inline` is `inline_statement` here). The values
// inside filters and parameters are `InputValue`s, resolved when the read runs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/json/value.hpp"
#include "tabrix-core/reload.hpp"

namespace tabrix::core {

enum class ObjectKind : std::uint8_t { Table, View, Procedure };

/// A database object that a query reads.
struct ObjectRef {
  std::string name;  ///< as the database names it, possibly qualified and quoted ("[dbo].[Sales]")
  ObjectKind type = ObjectKind::Table;
  friend bool operator==(const ObjectRef&, const ObjectRef&) = default;
};

/// One declared parameter of a saved query text.
struct TextParameter {
  std::string name;
  ValueType type = ValueType::Text;
  bool list = false;                     ///< takes a list of values
  std::optional<std::string> delimiter;  ///< joins a list into one text
  bool required = false;
  std::optional<json::Value> default_value;  ///< "default"
  friend bool operator==(const TextParameter&, const TextParameter&) = default;
};

/// A query text run instead of reading an object: a saved text (by id, with the statement and hash
/// stored when it was chosen) or a statement typed inline.
struct QueryText {
  std::uint64_t query_text_id = 0;
  std::string name;
  std::optional<std::string> inline_statement;  ///< "inline"
  std::string statement;
  std::string text_hash;
  std::vector<TextParameter> parameters;
  friend bool operator==(const QueryText&, const QueryText&) = default;
};

enum class FilterOperator : std::uint8_t { Eq, Ne, Gt, Ge, Lt, Le, Between, In, IsBlank, StartsWith, Contains };

/// One condition of the read on a source column.
struct Filter {
  std::string column;
  FilterOperator op = FilterOperator::Eq;  ///< "operator"
  std::optional<InputValue> value;
  friend bool operator==(const Filter&, const Filter&) = default;
};

/// One parameter of the query read, with its value.
struct QueryParameter {
  std::string name;
  std::optional<ValueType> type;
  bool has_default = false;  ///< the parameter has a default of its own in the source database
  std::optional<InputValue> value;
  friend bool operator==(const QueryParameter&, const QueryParameter&) = default;
};

/// The source query of a dataset.
struct Query {
  std::optional<ObjectRef> object;
  std::optional<QueryText> text;
  std::vector<std::string> columns;
  std::vector<Filter> filters;
  std::vector<QueryParameter> parameters;
  std::optional<std::string> time_zone;  ///< the zone in which the source's date-times are read
  friend bool operator==(const Query&, const Query&) = default;
};

}  // namespace tabrix::core
