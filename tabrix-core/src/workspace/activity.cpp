/*
 * Gives Activity its JSON form, a record with the keys reports and datasets, both marked
 * defaulted, and hands it out through json_form by type.
 */
#include "tabrix-core/workspace/activity.hpp"

#include "tabrix-core/json/date_time_form.hpp"

namespace tabrix::core {
namespace {

constexpr json::FieldForm kActivityFields[] = {
    json::field<&Activity::reports>("reports").defaulted(),
    json::field<&Activity::datasets>("datasets").defaulted(),
};
constexpr json::RecordForm kActivity{"struct Activity", kActivityFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<Activity>) { return kActivity; }

}  // namespace tabrix::core
