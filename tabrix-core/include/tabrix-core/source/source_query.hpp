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
#include <type_traits>
#include <vector>

#include "tabrix-core/json/value.hpp"
#include "tabrix-core/source/reload.hpp"

namespace tabrix::core {

namespace json {
struct EnumForm;
struct RecordForm;
}  // namespace json

// JSON forms. Records are written as objects with their members in declaration order; they are
// read from an object (members in any order, unknown ones skipped, a member given twice refused)
// or from an array of the values in declaration order that may stop once the required ones are
// given. Optional members read null as absent; booleans refuse null. Words are read as "word" or
// {"word":null}; also as {"word":{}} from content held aside by an enclosing union, and from a
// parsed value when the reader's dialect sets `empty_object_as_unit_in_value`, as the readers that
// take these records from parsed values do.

/// "table", "view", "procedure".
enum class ObjectKind : std::uint8_t { Table, View, Procedure };

/// A database object that a query reads. {"name":"dbo.Sales","type":"view"}; both required.
struct ObjectRef {
  std::string name;  ///< as the database names it, possibly qualified and quoted ("[dbo].[Sales]")
  ObjectKind type = ObjectKind::Table;
  friend bool operator==(const ObjectRef&, const ObjectRef&) = default;
};

/// One declared parameter of a saved query text: `name` and `type` required; `list` and `required`
/// written only when true, `delimiter` and `default` only when present (a `default` of null reads
/// as none).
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
/// stored when it was chosen) or a statement typed inline. Every member may be absent. Written:
/// `queryTextId` when not 0, `name` always (also empty), `inline` when present, `statement`,
/// `textHash` and `parameters` when not empty; so a default text is {"name":""}.
struct QueryText {
  std::uint64_t query_text_id = 0;
  std::string name;
  std::optional<std::string> inline_statement;  ///< "inline"
  std::string statement;
  std::string text_hash;
  std::vector<TextParameter> parameters;
  friend bool operator==(const QueryText&, const QueryText&) = default;
};

/// "eq", "ne", "gt", "ge", "lt", "le", "between", "in", "isBlank", "startsWith", "contains".
enum class FilterOperator : std::uint8_t { Eq, Ne, Gt, Ge, Lt, Le, Between, In, IsBlank, StartsWith, Contains };

/// One condition of the read on a source column: `column` and `operator` required, `value` written
/// only when present.
struct Filter {
  std::string column;
  FilterOperator op = FilterOperator::Eq;  ///< "operator"
  std::optional<InputValue> value;
  friend bool operator==(const Filter&, const Filter&) = default;
};

/// One parameter of the query read, with its value: `name` required; `type` written when present,
/// `hasDefault` only when true (null refused), `value` always (null when there is none).
struct QueryParameter {
  std::string name;
  std::optional<ValueType> type;
  bool has_default = false;  ///< the parameter has a default of its own in the source database
  std::optional<InputValue> value;
  friend bool operator==(const QueryParameter&, const QueryParameter&) = default;
};

const json::EnumForm& json_form(std::type_identity<ObjectKind>);
const json::RecordForm& json_form(std::type_identity<ObjectRef>);
const json::RecordForm& json_form(std::type_identity<TextParameter>);
const json::RecordForm& json_form(std::type_identity<QueryText>);
const json::EnumForm& json_form(std::type_identity<FilterOperator>);
const json::RecordForm& json_form(std::type_identity<Filter>);
const json::RecordForm& json_form(std::type_identity<QueryParameter>);

/// The source query of a dataset: the object read or the query text run, the columns read, and
/// the read's filters and parameters. Every member may be absent: `object`, `text` and `timeZone`
/// are written only when present (null reads as absent), the three lists always, also when empty
/// (null refused).
struct Query {
  std::optional<ObjectRef> object;
  std::optional<QueryText> text;
  std::vector<std::string> columns;
  std::vector<Filter> filters;
  std::vector<QueryParameter> parameters;
  std::optional<std::string> time_zone;  ///< the zone in which the source's date-times are read
  friend bool operator==(const Query&, const Query&) = default;
};

const json::RecordForm& json_form(std::type_identity<Query>);

}  // namespace tabrix::core
