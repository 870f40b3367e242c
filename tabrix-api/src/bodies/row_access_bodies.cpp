/*
 * Describes the row-access and index request records to the JSON module, in two halves: records of
 * the engine namespace first, then those of the API. Each half has its own tables and overloads,
 * because a call without a namespace finds an overload through the namespace of the record type;
 * moving one to the other half would hide it from such calls. All five records are read with the
 * same dialect.
 */
#include "bodies/row_access_bodies.hpp"

#include "tabrix-core/json/body_dialect.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::engine {
namespace {

namespace json = core::json;
using json::field;
using json::FieldForm;
using json::RecordForm;

// Only `enabled` must be sent: {"enabled":false} reads, with the other members at their defaults.
// In an array the rows count by position, so `users` is the fourth element and `groups` the fifth.
constexpr FieldForm kRowAccessInputFields[] = {
    field<&RowAccessInput::enabled>("enabled"),
    field<&RowAccessInput::field_names>("fieldNames").defaulted(),
    field<&RowAccessInput::starting_access>("startingAccess").defaulted(),
    field<&RowAccessInput::users>("users").defaulted(),
    field<&RowAccessInput::groups>("groups").defaulted(),
    field<&RowAccessInput::added_values>("addedValues").defaulted(),
    field<&RowAccessInput::edited_from_version>("editedFromVersion").defaulted(),
};
constexpr RecordForm kRowAccessInput{"struct RowAccessInput", kRowAccessInputFields};

// `valueId` may be left out of an object, yet it comes first in the array form, where the field
// name is the second element and the value the third.
constexpr FieldForm kAddedValueInputFields[] = {
    field<&AddedValueInput::value_id>("valueId").defaulted(),
    field<&AddedValueInput::field_name>("fieldName"),
    field<&AddedValueInput::value>("value"),
};
constexpr RecordForm kAddedValueInput{"struct AddedValueInput", kAddedValueInputFields};

}  // namespace

const RecordForm& json_form(std::type_identity<RowAccessInput>) { return kRowAccessInput; }
const RecordForm& json_form(std::type_identity<AddedValueInput>) { return kAddedValueInput; }
json::Dialect body_dialect(std::type_identity<RowAccessInput>) { return json::kRecordBodyDialect; }
json::Dialect body_dialect(std::type_identity<AddedValueInput>) { return json::kRecordBodyDialect; }

}  // namespace tabrix::engine

namespace tabrix::api {
namespace {

namespace json = core::json;
using json::field;
using json::FieldForm;
using json::RecordForm;

constexpr FieldForm kAddedValuesInputFields[] = {
    field<&AddedValuesInput::values>("values").defaulted(),
    field<&AddedValuesInput::edited_from_version>("editedFromVersion").defaulted(),
};
// This name differs from `struct AddedValueInput` by one letter; it is what tells a refusal of the
// whole body from one of a single value.
constexpr RecordForm kAddedValuesInput{"struct AddedValuesInput", kAddedValuesInputFields};

// Neither row is marked `defaulted()`, so the member's type decides whether its key may be absent:
// an optional reads as none, any other type is refused as missing.
constexpr FieldForm kIndexInputFields[] = {
    field<&IndexInput::fields>("fields"),
    field<&IndexInput::row_access>("rowAccess"),
};
constexpr RecordForm kIndexInput{"struct IndexInput", kIndexInputFields};

// The version's key is longer than the `editedFromVersion` of the tables above, and unknown keys
// are skipped: a body using the short key would read with the default version and raise no error.
constexpr FieldForm kIndexesInputFields[] = {
    field<&IndexesInput::indexes>("indexes"),
    field<&IndexesInput::row_access_edited_from_version>("rowAccessEditedFromVersion").defaulted(),
};
constexpr RecordForm kIndexesInput{"struct IndexesInput", kIndexesInputFields};

}  // namespace

// The references stay valid for the whole program, since the tables are constants at namespace
// scope.
const RecordForm& json_form(std::type_identity<AddedValuesInput>) { return kAddedValuesInput; }
const RecordForm& json_form(std::type_identity<IndexInput>) { return kIndexInput; }
const RecordForm& json_form(std::type_identity<IndexesInput>) { return kIndexesInput; }
json::Dialect body_dialect(std::type_identity<AddedValuesInput>) { return json::kRecordBodyDialect; }
json::Dialect body_dialect(std::type_identity<IndexInput>) { return json::kRecordBodyDialect; }
json::Dialect body_dialect(std::type_identity<IndexesInput>) { return json::kRecordBodyDialect; }

}  // namespace tabrix::api
