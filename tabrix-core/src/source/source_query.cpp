// The JSON forms of what a dataset reads from its source: objects, query texts, filters and
// parameters.

#include "tabrix-core/source/source_query.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;

constexpr std::string_view kObjectKindWords[] = {"table", "view", "procedure"};
constexpr std::string_view kFilterOperatorWords[] = {
    "eq", "ne", "gt", "ge", "lt", "le", "between", "in", "isBlank", "startsWith", "contains",
};
constexpr json::EnumForm kObjectKind = json::enum_form<ObjectKind>(kObjectKindWords);
constexpr json::EnumForm kFilterOperator = json::enum_form<FilterOperator>(kFilterOperatorWords);

constexpr json::FieldForm kObjectRefFields[] = {
    field<&ObjectRef::name>("name"),
    field<&ObjectRef::type>("type"),
};
constexpr json::RecordForm kObjectRef{"struct ObjectRef", kObjectRefFields};

// The booleans refuse null even though they may be left out: a writer leaves them out instead.
constexpr json::FieldForm kTextParameterFields[] = {
    field<&TextParameter::name>("name"),
    field<&TextParameter::type>("type"),
    field<&TextParameter::list>("list").defaulted().skip_if_empty(),
    field<&TextParameter::delimiter>("delimiter").skip_if_empty(),
    field<&TextParameter::required>("required").defaulted().skip_if_empty(),
    field<&TextParameter::default_value>("default").skip_if_empty(),
};
constexpr json::RecordForm kTextParameter{"struct TextParameter", kTextParameterFields};

// `name` is written even when empty: the one member a default text still shows.
constexpr json::FieldForm kQueryTextFields[] = {
    field<&QueryText::query_text_id>("queryTextId").defaulted().skip_if_empty(),
    field<&QueryText::name>("name").defaulted(),
    field<&QueryText::inline_statement>("inline").skip_if_empty(),
    field<&QueryText::statement>("statement").defaulted().skip_if_empty(),
    field<&QueryText::text_hash>("textHash").defaulted().skip_if_empty(),
    field<&QueryText::parameters>("parameters").defaulted().skip_if_empty(),
};
constexpr json::RecordForm kQueryText{"struct QueryText", kQueryTextFields};

constexpr json::FieldForm kFilterFields[] = {
    field<&Filter::column>("column"),
    field<&Filter::op>("operator"),
    field<&Filter::value>("value").skip_if_empty(),
};
constexpr json::RecordForm kFilter{"struct Filter", kFilterFields};

// `value` is the one optional member written as null rather than left out: a stored parameter
// always shows whether it has a value.
constexpr json::FieldForm kQueryParameterFields[] = {
    field<&QueryParameter::name>("name"),
    field<&QueryParameter::type>("type").skip_if_empty(),
    field<&QueryParameter::has_default>("hasDefault").defaulted().skip_if_empty(),
    field<&QueryParameter::value>("value"),
};
constexpr json::RecordForm kQueryParameter{"struct QueryParameter", kQueryParameterFields};

}  // namespace

const json::EnumForm& json_form(std::type_identity<ObjectKind>) { return kObjectKind; }
const json::RecordForm& json_form(std::type_identity<ObjectRef>) { return kObjectRef; }
const json::RecordForm& json_form(std::type_identity<TextParameter>) { return kTextParameter; }
const json::RecordForm& json_form(std::type_identity<QueryText>) { return kQueryText; }
const json::EnumForm& json_form(std::type_identity<FilterOperator>) { return kFilterOperator; }
const json::RecordForm& json_form(std::type_identity<Filter>) { return kFilter; }
const json::RecordForm& json_form(std::type_identity<QueryParameter>) { return kQueryParameter; }

}  // namespace tabrix::core
