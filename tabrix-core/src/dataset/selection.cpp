/*
 * Ties ColumnType, ColumnSource and Column to their JSON shape: constant tables give the words and
 * members, and the json_form overloads return them by type.
 */
#include "tabrix-core/dataset/selection.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

// Position links each word to its ColumnType enumerator, so the order here must follow the enum.
constexpr std::string_view kColumnTypeWords[] = {"text", "number", "date", "boolean", "any"};
constexpr json::EnumForm kColumnType = json::enum_form<ColumnType>(kColumnTypeWords);

constexpr FieldForm kColumnSourceFields[] = {
    field<&ColumnSource::dataset_id>("datasetId"),
    field<&ColumnSource::field>("field"),
};
constexpr RecordForm kColumnSource{"struct ColumnSource", kColumnSourceFields};

// `source` is left out when a column has none; name and type are written regardless.
constexpr FieldForm kSelectedColumnFields[] = {
    field<&Column::name>("name"),
    field<&Column::type>("type"),
    field<&Column::source>("source").skip_if_empty(),
};
constexpr RecordForm kSelectedColumn{"struct Column", kSelectedColumnFields};

}  // namespace

const json::EnumForm& json_form(std::type_identity<ColumnType>) { return kColumnType; }
const json::RecordForm& json_form(std::type_identity<ColumnSource>) { return kColumnSource; }
const json::RecordForm& json_form(std::type_identity<Column>) { return kSelectedColumn; }

}  // namespace tabrix::core
