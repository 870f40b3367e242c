#include "tabrix-core/dataset/dataset_input.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

constexpr FieldForm kFieldInputFields[] = {
    field<&FieldInput::name>("name"),
    field<&FieldInput::type>("type"),
};
constexpr RecordForm kFieldInput{"struct FieldInput", kFieldInputFields};

constexpr FieldForm kDatasetInputFields[] = {
    field<&DatasetInput::name>("name"),
    field<&DatasetInput::folder>("folder"),
    field<&DatasetInput::input>("input").defaulted(),
    field<&DatasetInput::fields>("fields"),
    field<&DatasetInput::key_fields>("keyFields").defaulted(),
    field<&DatasetInput::source_dataset_name>("sourceDatasetName").defaulted(),
    field<&DatasetInput::binding>("binding"),
    field<&DatasetInput::query_definition>("queryDefinition"),
};
constexpr RecordForm kDatasetInput{"struct DatasetInput", kDatasetInputFields};

// The policy's members share the object with the record's own; a record with a flattened member
// has no array form.
constexpr FieldForm kRowsPolicyInputFields[] = {
    field<&RowsPolicyInput::time_zone>("timeZone"),
    field<&RowsPolicyInput::on_collision>("onCollision"),
    json::flatten<&RowsPolicyInput::policy>(),
};
// The policy's members are read from where they were held aside, and only there may a date-time
// mode be its index; the stored schema reads its policy from the text and never takes one.
constexpr RecordForm kRowsPolicyInput{.expecting = "struct RowsPolicyInput",
                                      .fields = kRowsPolicyInputFields,
                                      .array_form = false,
                                      .flattened_words_by_index = true};

}  // namespace

const json::RecordForm& json_form(std::type_identity<FieldInput>) { return kFieldInput; }
const json::RecordForm& json_form(std::type_identity<DatasetInput>) { return kDatasetInput; }
const json::RecordForm& json_form(std::type_identity<RowsPolicyInput>) { return kRowsPolicyInput; }

}  // namespace tabrix::core
