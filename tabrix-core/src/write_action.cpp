// The JSON forms of write targets and of the words of write actions and their bindings.

#include "tabrix-core/write_action.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

// The form gets only the enum type and this list, so a word belongs to the enumerator at the same
// position. Swapping two words would still compile but would change what stored actions mean.
constexpr std::string_view kWriteOperationWords[] = {"update", "insert", "delete"};
// A new word needs its enumerator at the same position and a case in source_value
// (writeback_value.cpp), where a source without one yields null.
constexpr std::string_view kBindingValueSourceWords[] = {
    "key", "new", "cleared", "old", "const", "user", "run", "operation", "now", "recordId",
};
// With `delimited`, resolve_binding_value joins a list into one text; otherwise the list is passed
// on as an array.
constexpr std::string_view kListModeWords[] = {"native", "delimited"};
constexpr json::EnumForm kWriteOperation = json::enum_form<WriteOperation>(kWriteOperationWords);
constexpr json::EnumForm kBindingValueSource = json::enum_form<BindingValueSource>(kBindingValueSourceWords);
constexpr json::EnumForm kListMode = json::enum_form<ListMode>(kListModeWords);

constexpr FieldForm kTargetObjectFields[] = {
    field<&TargetObject::name>("name"),
    field<&TargetObject::type>("type"),
};
constexpr RecordForm kTargetObject{"struct TargetObject", kTargetObjectFields};

// An absent data source or connection is left out, never written as null: a target names one of
// them, and the other stays out of the stored action. `name` and `textHash` are never absent, only
// empty.
constexpr FieldForm kReplayFields[] = {
    field<&ReplayTarget::replay_query_id>("replayQueryId"),
    field<&ReplayTarget::folder>("folder").skip_if_empty(),
    field<&ReplayTarget::name>("name").defaulted(),
};
constexpr FieldForm kQvqlFields[] = {field<&QvqlTarget::text>("text")};
constexpr FieldForm kProcedureFields[] = {
    field<&ProcedureTarget::data_source_id>("dataSourceId").skip_if_empty(),
    field<&ProcedureTarget::connection_id>("connectionId").skip_if_empty(),
    field<&ProcedureTarget::object>("object"),
};
// Field order counts as well as the names, since a target may also be read from an array.
// `["table"]` is refused with "invalid length 2": both ids may be absent, but `object`, at index
// 2, has no default.
constexpr FieldForm kTableFields[] = {
    field<&TableTarget::data_source_id>("dataSourceId").skip_if_empty(),
    field<&TableTarget::connection_id>("connectionId").skip_if_empty(),
    field<&TableTarget::object>("object"),
};
// `["text",null,null]` fails at index 2 for want of `queryTextId`; a missing `textHash` alone
// would be read as empty.
constexpr FieldForm kTextFields[] = {
    field<&TextTarget::data_source_id>("dataSourceId").skip_if_empty(),
    field<&TextTarget::connection_id>("connectionId").skip_if_empty(),
    field<&TextTarget::query_text_id>("queryTextId"),
    field<&TextTarget::text_hash>("textHash").defaulted(),
};
// These names show up in refusals, such as "expected struct variant WriteTarget::Table with 3
// elements", so changing one changes the message.
constexpr RecordForm kReplay{"struct variant WriteTarget::Replay", kReplayFields};
constexpr RecordForm kQvql{"struct variant WriteTarget::Qvql", kQvqlFields};
constexpr RecordForm kProcedure{"struct variant WriteTarget::Procedure", kProcedureFields};
constexpr RecordForm kTable{"struct variant WriteTarget::Table", kTableFields};
constexpr RecordForm kText{"struct variant WriteTarget::Text", kTextFields};

constexpr json::VariantForm kTargetVariants[] = {
    json::variant("replay", "Replay", kReplay),
    json::variant("qvql", "Qvql", kQvql),
    json::variant("procedure", "Procedure", kProcedure),
    json::variant("table", "Table", kTable),
    json::variant("text", "Text", kText),
};
// The tag sits among the variant's own members, as in
// `{"kind":"replay","replayQueryId":5,"name":""}`. In the array form it comes first:
// `["replay",5]`.
constexpr json::UnionForm kWriteTarget =
    json::union_form<WriteTarget>("WriteTarget", json::UnionStyle::Internal, "kind", kTargetVariants);

}  // namespace

// The type_identity argument carries no data and only selects the overload. The returned forms
// have static storage, so the references stay valid for the whole run.
const json::EnumForm& json_form(std::type_identity<WriteOperation>) { return kWriteOperation; }
const json::EnumForm& json_form(std::type_identity<BindingValueSource>) { return kBindingValueSource; }
const json::EnumForm& json_form(std::type_identity<ListMode>) { return kListMode; }
const json::RecordForm& json_form(std::type_identity<TargetObject>) { return kTargetObject; }
const json::UnionForm& json_form(std::type_identity<WriteTarget>) { return kWriteTarget; }

}  // namespace tabrix::core
