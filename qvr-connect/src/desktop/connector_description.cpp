/*
 * Ties the descriptions of a source's objects, columns and parameters to their JSON keys. Each
 * field table pairs member pointers with keys, a record form wraps the table, and an overload of
 * json_form hands the form to whoever asks for that type. No function here reads or writes JSON
 * itself. A member added to one of the structs stays out of the JSON until it gets a row in its
 * table.
 */
#include "qvr-connect/desktop/connector_description.hpp"

#include "tabrix-core/json/form.hpp"

namespace qvr::connect {

namespace core = tabrix::core;
namespace json = tabrix::core::json;

namespace {

using json::field;

// The words carry no enumerator names, so position is what pairs them with ColumnKind: a word
// inserted in the middle would shift those after it.
constexpr std::string_view kColumnKindWords[] = {"text", "integer", "decimal",        "float", "boolean",    "date",
                                                 "dateTime", "dateTimeOffset", "time", "guid", "unsupported"};
constexpr json::EnumForm kColumnKind = json::enum_form<ColumnKind>(kColumnKindWords);

// What the source leaves out is written as null, never left out: the web view reads every key.
constexpr json::FieldForm kColumnFields[] = {
    field<&ColumnDescription::name>("name"),
    field<&ColumnDescription::ordinal>("ordinal"),
    field<&ColumnDescription::data_type>("dataType"),
    field<&ColumnDescription::max_length>("maxLength"),
    field<&ColumnDescription::precision>("precision"),
    field<&ColumnDescription::scale>("scale"),
    field<&ColumnDescription::is_nullable>("isNullable"),
    field<&ColumnDescription::kind>("kind"),
    field<&ColumnDescription::tabrix_type>("tabrixType"),
};
constexpr json::RecordForm kColumn{"struct ColumnDescription", kColumnFields};

// No row here uses skip_if_empty(), which would drop the key of an empty member instead of writing
// null.
constexpr json::FieldForm kParameterFields[] = {
    field<&ParameterDescription::name>("name"),
    field<&ParameterDescription::ordinal>("ordinal"),
    field<&ParameterDescription::data_type>("dataType"),
    field<&ParameterDescription::max_length>("maxLength"),
    field<&ParameterDescription::precision>("precision"),
    field<&ParameterDescription::scale>("scale"),
    field<&ParameterDescription::has_default>("hasDefault"),
    field<&ParameterDescription::is_output>("isOutput"),
    field<&ParameterDescription::is_table_valued>("isTableValued"),
    field<&ParameterDescription::kind>("kind"),
};
constexpr json::RecordForm kParameter{"struct ParameterDescription", kParameterFields};


constexpr json::FieldForm kObjectDescriptionFields[] = {
    field<&ObjectDescription::name>("name"),
    field<&ObjectDescription::type>("type"),
    field<&ObjectDescription::columns>("columns"),
    field<&ObjectDescription::parameters>("parameters"),
    field<&ObjectDescription::not_selectable_reason>("notSelectableReason"),
};
constexpr json::RecordForm kObjectDescription{"struct ObjectDescription", kObjectDescriptionFields};

}  // namespace

// The argument only picks the overload. The returned reference stays valid for the whole run,
// because the forms are constants at namespace scope.
const json::EnumForm& json_form(std::type_identity<ColumnKind>) { return kColumnKind; }
const json::RecordForm& json_form(std::type_identity<ColumnDescription>) { return kColumn; }
const json::RecordForm& json_form(std::type_identity<ParameterDescription>) { return kParameter; }
const json::RecordForm& json_form(std::type_identity<ObjectDescription>) { return kObjectDescription; }

}  // namespace qvr::connect
