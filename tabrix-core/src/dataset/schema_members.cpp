// The JSON forms of a dataset schema's fields, filters and rows policy.

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/dataset/schema.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

// A field's three members carry no marks for defaults or for being left out, unlike the lists of a
// filter below.
constexpr FieldForm kFieldDefFields[] = {
    field<&FieldDef::field_id>("fieldId"),
    field<&FieldDef::name>("name"),
    field<&FieldDef::type>("type"),
};
constexpr RecordForm kFieldDef{"struct FieldDef", kFieldDefFields};

// The words are passed on without their enumerators, so position alone ties them to FilterSource.
// Inserting or reordering one must follow the enum, or stored documents would read back as a
// different source.
constexpr std::string_view kFilterSourceWords[] = {"report", "manual",        "key",   "rowAccess",
                                                   "link",   "snapshotField", "reload"};
constexpr json::EnumForm kFilterSource = json::enum_form<FilterSource>(kFilterSourceWords);

constexpr FieldForm kFilterFieldFields[] = {
    field<&FilterField::field_id>("fieldId"),
    field<&FilterField::value_type>("valueType"),
    field<&FilterField::case_fold>("caseFold"),
};
constexpr RecordForm kFilterField{"struct FilterField", kFilterFieldFields};

// The two lists carry both marks because they work as a pair: skip_if_empty leaves an empty list
// out when writing, and defaulted covers its absence when reading.
constexpr FieldForm kFilterDefFields[] = {
    field<&FilterDef::filter_id>("filterId"),
    field<&FilterDef::field_id>("fieldId"),
    field<&FilterDef::value_type>("valueType"),
    field<&FilterDef::case_fold>("caseFold"),
    field<&FilterDef::fields>("fields").defaulted().skip_if_empty(),
    field<&FilterDef::sources>("sources").defaulted().skip_if_empty(),
};
constexpr RecordForm kFilterDef{"struct FilterDef", kFilterDefFields};

constexpr FieldForm kInputKeysFields[] = {
    field<&InputKeys::key_fields>("keyFields"),
    field<&InputKeys::source_dataset_name>("sourceDatasetName"),
};
constexpr RecordForm kInputKeys{"struct InputKeys", kInputKeysFields};

// Matched to DateTimeMode by position, like the filter source words.
constexpr std::string_view kDateTimeModeWords[] = {"wallClock", "zoned"};
constexpr json::EnumForm kDateTimeMode = json::enum_form<DateTimeMode>(kDateTimeModeWords);

// `input` and `snapshot` stay out of the document until they are set. `dateTimeMode` has no
// skip_if_empty, so it is written even at its default.
constexpr FieldForm kRowsPolicyFields[] = {
    field<&RowsPolicy::input>("input").skip_if_empty(),
    field<&RowsPolicy::snapshot>("snapshot").skip_if_empty(),
    field<&RowsPolicy::date_time_mode>("dateTimeMode").defaulted(),
};
constexpr RecordForm kRowsPolicy{"struct RowsPolicy", kRowsPolicyFields};

}  // namespace

// The std::type_identity argument selects the overload, so a form can be asked for without an
// instance of the type. The references point to constants that last for the whole run.
const json::RecordForm& json_form(std::type_identity<FieldDef>) { return kFieldDef; }
const json::EnumForm& json_form(std::type_identity<FilterSource>) { return kFilterSource; }
const json::RecordForm& json_form(std::type_identity<FilterField>) { return kFilterField; }
const json::RecordForm& json_form(std::type_identity<FilterDef>) { return kFilterDef; }
const json::RecordForm& json_form(std::type_identity<InputKeys>) { return kInputKeys; }
const json::EnumForm& json_form(std::type_identity<DateTimeMode>) { return kDateTimeMode; }
const json::RecordForm& json_form(std::type_identity<RowsPolicy>) { return kRowsPolicy; }

}  // namespace tabrix::core
