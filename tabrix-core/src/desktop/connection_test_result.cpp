/*
 * Describes ConnectionTestResult to the JSON code as a record of three keys, none marked as
 * defaulted or skipped when empty; the table stays private and is reached through the json_form
 * overload.
 */
#include "tabrix-core/desktop/connection_test_result.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

constexpr FieldForm kConnectionTestResultFields[] = {
    field<&ConnectionTestResult::identity>("identity"),
    field<&ConnectionTestResult::databases>("databases"),
    field<&ConnectionTestResult::objects>("objects"),
};
constexpr RecordForm kConnectionTestResult{"struct ConnectionTestResult", kConnectionTestResultFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<ConnectionTestResult>) { return kConnectionTestResult; }

}  // namespace tabrix::core
