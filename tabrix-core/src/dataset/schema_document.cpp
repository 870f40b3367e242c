// The stored form of a dataset's settings document, "schema.json".

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/dataset/schema.hpp"

namespace tabrix::core {
namespace {

using json::field;

// `rows` and `display` are always written as objects, even at their defaults, so a document
// shows every setting a dataset has; the optional sections stay out until a dataset has them.
constexpr json::FieldForm kDatasetSchemaFields[] = {
    field<&DatasetSchema::dataset_id>("datasetId"),
    field<&DatasetSchema::name>("name"),
    field<&DatasetSchema::deleted>("deleted").defaulted(),
    field<&DatasetSchema::fields>("fields"),
    field<&DatasetSchema::next_field_id>("nextFieldId"),
    field<&DatasetSchema::filters>("filters").defaulted(),
    field<&DatasetSchema::next_filter_id>("nextFilterId"),
    field<&DatasetSchema::binding>("binding"),
    field<&DatasetSchema::rows>("rows").defaulted(),
    field<&DatasetSchema::display>("display").defaulted(),
    field<&DatasetSchema::ask>("ask").skip_if_empty(),
    field<&DatasetSchema::writeback>("writeback").skip_if_empty(),
    field<&DatasetSchema::query_editors>("queryEditors").defaulted().skip_if_empty(),
    field<&DatasetSchema::query_definition>("queryDefinition").skip_if_empty(),
};
constexpr json::RecordForm kDatasetSchema{"struct DatasetSchema", kDatasetSchemaFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<DatasetSchema>) { return kDatasetSchema; }

}  // namespace tabrix::core
