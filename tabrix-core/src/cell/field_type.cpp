/*
 * Gives FieldType its JSON words, which pair with the enumerators by position, so both must keep
 * the same order.
 */
#include "tabrix-core/cell/field_type.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

constexpr std::string_view kFieldTypeWords[] = {"text", "number", "date"};
constexpr json::EnumForm kFieldType = json::enum_form<FieldType>(kFieldTypeWords);

}  // namespace

const json::EnumForm& json_form(std::type_identity<FieldType>) { return kFieldType; }

}  // namespace tabrix::core
