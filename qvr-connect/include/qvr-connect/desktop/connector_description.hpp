#pragma once
// How a source database describes what it offers: the result columns of a table, view, procedure
// or query, and the parameters of a procedure. The connector builds them from the driver's
// catalog; the desktop's describe, resolve and preview commands answer with them, and with
// `ObjectDescription`, one object of a source database with its columns and parameters.
//
// JSON forms, written only, every member always and in declaration order:
// ColumnDescription {"name":…,"ordinal":1,"dataType":"int","maxLength":null,"precision":10,
// "scale":0,"isNullable":true,"kind":"integer","tabrixType":"number"};
// ParameterDescription {"name":…,"ordinal":1,"dataType":…,"maxLength":…,"precision":…,"scale":…,
// "hasDefault":false,"isOutput":false,"isTableValued":false,"kind":…}. What the source does not
// give is written as null; `ordinal`, `maxLength`, `precision` and `scale` are signed.
// ObjectDescription {"name","type":"view","columns":[…],"parameters":[…],"notSelectableReason"}.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tabrix-core/cell/field_type.hpp"
#include "tabrix-core/source/source_query.hpp"

namespace tabrix::core::json {
struct EnumForm;
struct RecordForm;
}  // namespace tabrix::core::json

namespace qvr::connect {

/// A column's source type, normalised across the database products: "text", "integer",
/// "decimal", "float", "boolean", "date", "dateTime", "dateTimeOffset", "time", "guid", and
/// "unsupported" for a type no dataset value can hold.
enum class ColumnKind : std::uint8_t {
  Text,
  Integer,
  Decimal,
  Float,
  Boolean,
  Date,
  DateTime,
  DateTimeOffset,
  Time,
  Guid,
  Unsupported,
};

/// One result column of a source object or query.
struct ColumnDescription {
  std::string name;
  std::int32_t ordinal = 0;  ///< the column's position as the source reports it
  std::string data_type;     ///< the source's own name of the type
  std::optional<std::int32_t> max_length;
  std::optional<std::int32_t> precision;
  std::optional<std::int32_t> scale;
  bool is_nullable = false;
  ColumnKind kind = ColumnKind::Text;
  /// The value kind the column's values take in a dataset ("tabrixType"); none when the column
  /// maps to none.
  std::optional<tabrix::core::FieldType> tabrix_type;
  friend bool operator==(const ColumnDescription&, const ColumnDescription&) = default;
};

/// One parameter of a source procedure.
struct ParameterDescription {
  std::string name;
  std::int32_t ordinal = 0;
  std::string data_type;
  std::optional<std::int32_t> max_length;
  std::optional<std::int32_t> precision;
  std::optional<std::int32_t> scale;
  bool has_default = false;  ///< declared with a default value
  bool is_output = false;
  bool is_table_valued = false;
  ColumnKind kind = ColumnKind::Text;
  friend bool operator==(const ParameterDescription&, const ParameterDescription&) = default;
};

const tabrix::core::json::EnumForm& json_form(std::type_identity<ColumnKind>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<ColumnDescription>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<ParameterDescription>);

/// One object of a source database, as the resolve and describe commands answer.
struct ObjectDescription {
  std::string name;
  tabrix::core::ObjectKind type = tabrix::core::ObjectKind::Table;
  std::vector<ColumnDescription> columns;
  std::vector<ParameterDescription> parameters;
  /// Why the object cannot be read; none when it can.
  std::optional<std::string> not_selectable_reason;
  friend bool operator==(const ObjectDescription&, const ObjectDescription&) = default;
};

const tabrix::core::json::RecordForm& json_form(std::type_identity<ObjectDescription>);

}  // namespace qvr::connect
