#pragma once
// The columns of a selection: rows and columns that a client already holds and sends as the
// content of a new query dataset, each column with the dataset field its values came from, when
// they came from one.
//
// JSON forms (keys compared exactly; unknown keys skipped, a key given twice refused; each record
// also read from an array of its members in order):
// - `Column` ("struct Column"): {"name","type","source"}; `name` and `type` required, `source` may
//   be absent or null (nothing), and is written only when the column has one.
// - `ColumnType`: "text", "number", "date", "boolean" or "any".
// - `ColumnSource` ("struct ColumnSource"): {"datasetId","field"}, both required; `datasetId` a
//   whole number from 0 to 2^64 - 1 (no sign, fraction, exponent or quotes).
//
// Everything here is pure and safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

namespace tabrix::core {

namespace json {
struct EnumForm;
struct RecordForm;
}  // namespace json

/// The kind of the values of a selected column; `Any` when they are of mixed kinds.
enum class ColumnType : std::uint8_t { Text, Number, Date, Boolean, Any };

/// The dataset field a selected column was taken from.
struct ColumnSource {
  std::uint64_t dataset_id = 0;
  std::string field;
  friend bool operator==(const ColumnSource&, const ColumnSource&) = default;
};

/// One column of a selection.
struct Column {
  std::string name;
  ColumnType type = ColumnType::Text;
  std::optional<ColumnSource> source;  ///< nothing: not taken from a dataset field
  friend bool operator==(const Column&, const Column&) = default;
};

const json::EnumForm& json_form(std::type_identity<ColumnType>);
const json::RecordForm& json_form(std::type_identity<ColumnSource>);
const json::RecordForm& json_form(std::type_identity<Column>);

}  // namespace tabrix::core
