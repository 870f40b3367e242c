/*
 * Describes two engine request records to the JSON module as constant tables, one row per member
 * tying a C++ member to its key. The `json_form` overloads give out those tables and the
 * `body_dialect` overloads name the reading settings, both chosen by the record type alone.
 */
#include "bodies/catalog_bodies.hpp"

#include "tabrix-core/json/body_dialect.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::engine {
namespace {

namespace json = core::json;
using json::field;
using json::FieldForm;
using json::RecordForm;

// Row order is part of the wire format: the array form fills members by position, so a fourth
// element is always `datasetIds`. Reordering the rows breaks such bodies without a compile error.
constexpr FieldForm kSummaryCalcInputFields[] = {
    field<&SummaryCalcInput::name>("name"),
    field<&SummaryCalcInput::formula>("formula"),
    field<&SummaryCalcInput::primary_dataset_id>("primaryDatasetId"),
    field<&SummaryCalcInput::dataset_ids>("datasetIds").defaulted(),
    field<&SummaryCalcInput::format>("format").defaulted(),
    field<&SummaryCalcInput::higher_is_better>("higherIsBetter").defaulted(),
    field<&SummaryCalcInput::description>("description").defaulted(),
};
constexpr RecordForm kSummaryCalcInput{"struct SummaryCalcInput", kSummaryCalcInputFields};

constexpr FieldForm kSavedQueryInputFields[] = {
    field<&SavedQueryEdit::name>("name"),
    field<&SavedQueryEdit::folder>("folder").defaulted(),
    field<&SavedQueryEdit::text>("text").defaulted(),
    field<&SavedQueryEdit::edited_from_version>("editedFromVersion").defaulted(),
};
// The text shown in refusals is `SavedQueryInput`, not the C++ type's name, so renaming the type
// must leave this string alone.
constexpr RecordForm kSavedQueryInput{"struct SavedQueryInput", kSavedQueryInputFields};

}  // namespace

const RecordForm& json_form(std::type_identity<SummaryCalcInput>) { return kSummaryCalcInput; }
const RecordForm& json_form(std::type_identity<SavedQueryEdit>) { return kSavedQueryInput; }
json::Dialect body_dialect(std::type_identity<SummaryCalcInput>) { return json::kRecordBodyDialect; }
json::Dialect body_dialect(std::type_identity<SavedQueryEdit>) { return json::kRecordBodyDialect; }

}  // namespace tabrix::engine
