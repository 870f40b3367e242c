/*
 * Maps display settings to JSON through constant tables, one for each record, that json_form
 * returns by type. Display brings calculated fields and column formats together, while their own
 * tables say how a single one is read and written.
 */
#include "tabrix-core/dataset/display.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

constexpr FieldForm kCalculatedFieldFields[] = {
    field<&CalculatedField::name>("name"),
    field<&CalculatedField::formula>("formula"),
    field<&CalculatedField::type>("type"),
    field<&CalculatedField::description>("description").defaulted().skip_if_empty(),
};
constexpr RecordForm kCalculatedField{"struct CalculatedField", kCalculatedFieldFields};

// Each member is left out when empty, so a format with nothing set is written as an empty object.
constexpr FieldForm kColumnFormatFields[] = {
    field<&ColumnFormat::style>("style").skip_if_empty(),
    field<&ColumnFormat::decimals>("decimals").skip_if_empty(),
    field<&ColumnFormat::thousands>("thousands").skip_if_empty(),
    field<&ColumnFormat::symbol>("symbol").skip_if_empty(),
    field<&ColumnFormat::negative>("negative").skip_if_empty(),
    field<&ColumnFormat::date>("date").skip_if_empty(),
};
constexpr RecordForm kColumnFormat{"struct ColumnFormat", kColumnFormatFields};

// Both members may be missing on reading and are left out when empty, so settings without either
// need no special case.
constexpr FieldForm kDisplayFields[] = {
    field<&Display::calculated_fields>("calculatedFields").defaulted().skip_if_empty(),
    field<&Display::column_formats>("columnFormats").defaulted().skip_if_empty(),
};
constexpr RecordForm kDisplay{"struct Display", kDisplayFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<CalculatedField>) { return kCalculatedField; }
const json::RecordForm& json_form(std::type_identity<ColumnFormat>) { return kColumnFormat; }
const json::RecordForm& json_form(std::type_identity<Display>) { return kDisplay; }

}  // namespace tabrix::core
