/*
 * Ties the members of ConnectionInput to their JSON keys and gives the type its record form and
 * its body dialect, both looked up by overload on the type tag.
 */
#include "tabrix-core/desktop/connection_input.hpp"

#include "tabrix-core/json/body_dialect.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

constexpr json::FieldForm kConnectionInputFields[] = {
    json::field<&ConnectionInput::from_dataset_id>("fromDatasetId"),
    json::field<&ConnectionInput::to_dataset_id>("toDatasetId"),
    json::field<&ConnectionInput::kind>("kind"),
    json::field<&ConnectionInput::fields>("fields"),
};
constexpr json::RecordForm kConnectionInput{"struct ConnectionInput", kConnectionInputFields};

}  // namespace

// The parameter only selects the overload; the returned reference is to a constant with static
// lifetime.
const json::RecordForm& json_form(std::type_identity<ConnectionInput>) { return kConnectionInput; }
json::Dialect body_dialect(std::type_identity<ConnectionInput>) { return json::kRecordBodyDialect; }

}  // namespace tabrix::core
