// The JSON forms of a dataset's write-back settings: its write actions, their targets and
// bindings, and the words they use.

#include "tabrix-core/writeback/write_action.hpp"

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

constexpr std::string_view kWriteOperationWords[] = {"update", "insert", "delete"};
constexpr std::string_view kBindingValueSourceWords[] = {
    "key", "new", "cleared", "old", "const", "user", "run", "operation", "now", "recordId",
};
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
constexpr FieldForm kTableFields[] = {
    field<&TableTarget::data_source_id>("dataSourceId").skip_if_empty(),
    field<&TableTarget::connection_id>("connectionId").skip_if_empty(),
    field<&TableTarget::object>("object"),
};
constexpr FieldForm kTextFields[] = {
    field<&TextTarget::data_source_id>("dataSourceId").skip_if_empty(),
    field<&TextTarget::connection_id>("connectionId").skip_if_empty(),
    field<&TextTarget::query_text_id>("queryTextId"),
    field<&TextTarget::text_hash>("textHash").defaulted(),
};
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
constexpr json::UnionForm kWriteTarget =
    json::union_form<WriteTarget>("WriteTarget", json::UnionStyle::Internal, "kind", kTargetVariants);

// Only `parameter` and `source` are always written: the others are written when set, so a
// binding of two keys reads back as it was.
constexpr FieldForm kBindingFields[] = {
    field<&Binding::parameter>("parameter"),
    field<&Binding::source>("source"),
    field<&Binding::field>("field").skip_if_empty(),
    field<&Binding::patch>("patch").skip_if_empty(),
    field<&Binding::list_mode>("listMode").skip_if_empty(),
    field<&Binding::delimiter>("delimiter").skip_if_empty(),
    field<&Binding::value>("value").skip_if_empty(),
};
constexpr RecordForm kBinding{"struct Binding", kBindingFields};

// `authorUserId` and `updatedBy` are plain numbers with 0 for nobody, never null; the marks of the
// last check (`authorOk`, `disabledReason`) and the times are left out when there are none.
constexpr FieldForm kWriteActionFields[] = {
    field<&WriteAction::action_id>("actionId").defaulted(),
    field<&WriteAction::name>("name"),
    field<&WriteAction::operation>("operation"),
    field<&WriteAction::order>("order").defaulted(),
    field<&WriteAction::enabled>("enabled").defaulted(),
    field<&WriteAction::dry_run>("dryRun").defaulted(),
    field<&WriteAction::notify_author_on_failure>("notifyAuthorOnFailure").defaulted(),
    field<&WriteAction::target>("target"),
    field<&WriteAction::keys>("keys").defaulted(),
    field<&WriteAction::bindings>("bindings").defaulted(),
    field<&WriteAction::author_user_id>("authorUserId").defaulted(),
    field<&WriteAction::created_at>("createdAt").skip_if_empty(),
    field<&WriteAction::updated_at>("updatedAt").skip_if_empty(),
    field<&WriteAction::updated_by>("updatedBy").defaulted(),
    field<&WriteAction::author_ok>("authorOk").skip_if_empty(),
    field<&WriteAction::disabled_reason>("disabledReason").skip_if_empty(),
};
constexpr RecordForm kWriteAction{"struct WriteAction", kWriteActionFields};

constexpr FieldForm kWritebackFields[] = {
    field<&WritebackSettings::key_fields>("keyFields").defaulted(),
    field<&WritebackSettings::actions>("actions").defaulted(),
};
constexpr RecordForm kWriteback{"struct Writeback", kWritebackFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<Binding>) { return kBinding; }
const json::RecordForm& json_form(std::type_identity<WriteAction>) { return kWriteAction; }
const json::RecordForm& json_form(std::type_identity<WritebackSettings>) { return kWriteback; }
const json::EnumForm& json_form(std::type_identity<WriteOperation>) { return kWriteOperation; }
const json::EnumForm& json_form(std::type_identity<BindingValueSource>) { return kBindingValueSource; }
const json::EnumForm& json_form(std::type_identity<ListMode>) { return kListMode; }
const json::RecordForm& json_form(std::type_identity<TargetObject>) { return kTargetObject; }
const json::UnionForm& json_form(std::type_identity<WriteTarget>) { return kWriteTarget; }

}  // namespace tabrix::core
