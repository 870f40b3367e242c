// The JSON forms of typed input values and their words.

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/source/reload.hpp"

namespace tabrix::core {
namespace {

using json::field;

constexpr std::string_view kValueKindWords[] = {"fixed", "relative", "null", "lastRun"};
constexpr std::string_view kValueTypeWords[] = {"text", "int", "decimal", "date", "datetime", "bool"};
constexpr std::string_view kRelativeTokenWords[] = {
    "today", "yesterday", "startOfWeek", "startOfMonth", "startOfQuarter", "startOfYear", "startOfLastMonth", "daysAgo",
};
constexpr json::EnumForm kValueKind = json::enum_form<ValueKind>(kValueKindWords);
constexpr json::EnumForm kValueType = json::enum_form<ValueType>(kValueTypeWords);
constexpr json::EnumForm kRelativeToken = json::enum_form<RelativeToken>(kRelativeTokenWords);

// Every member but the kind is left out when absent, so a stored value holds only what it uses.
constexpr json::FieldForm kInputValueFields[] = {
    field<&InputValue::kind>("kind"),
    field<&InputValue::type>("type").skip_if_empty(),
    field<&InputValue::value>("value").skip_if_empty(),
    field<&InputValue::values>("values").skip_if_empty(),
    field<&InputValue::token>("token").skip_if_empty(),
    field<&InputValue::days>("days").skip_if_empty(),
};
constexpr json::RecordForm kInputValue{"struct InputValue", kInputValueFields};

}  // namespace

const json::EnumForm& json_form(std::type_identity<ValueKind>) { return kValueKind; }
const json::EnumForm& json_form(std::type_identity<ValueType>) { return kValueType; }
const json::EnumForm& json_form(std::type_identity<RelativeToken>) { return kRelativeToken; }
const json::RecordForm& json_form(std::type_identity<InputValue>) { return kInputValue; }

}  // namespace tabrix::core
