/*
 * Holds the JSON form of a run log record and the words for its three enums. The constant tables
 * at the top feed the json_form overloads at the end, which are picked by type.
 */
#include "tabrix-core/run_log.hpp"

#include "tabrix-core/json/date_time_form.hpp"

namespace tabrix::core {
namespace {

using json::field;

// The words here and in the two lists below carry no enumerator, so position alone links them to
// the enum. Reordering an enum or a list without the other changes the meaning of stored logs.
constexpr std::string_view kRunKindWords[] = {"refresh", "read", "delivery", "edit"};
constexpr std::string_view kRunOutcomeWords[] = {"ok", "failed", "refused"};
constexpr std::string_view kReloadModeWords[] = {"replace", "snapshot", "incremental"};
constexpr json::EnumForm kRunKind = json::enum_form<RunKind>(kRunKindWords);
constexpr json::EnumForm kRunOutcome = json::enum_form<RunOutcome>(kRunOutcomeWords);
constexpr json::EnumForm kReloadMode = json::enum_form<ReloadMode>(kReloadModeWords);

// Finish time, row count, mode and removed are left out while empty, so a log without them shows
// no key rather than a made-up zero. Kind, source start and outcome have no such allowance except
// for source, which may be missing when read.
constexpr json::FieldForm kRunLogFields[] = {
    field<&RunLog::run_log_id>("runLogId").defaulted(),
    field<&RunLog::workspace_id>("workspaceId").defaulted(),
    field<&RunLog::dataset_id>("datasetId").defaulted(),
    field<&RunLog::report_id>("reportId").defaulted(),
    field<&RunLog::kind>("kind"),
    field<&RunLog::source>("source").defaulted(),
    field<&RunLog::user_id>("userId").defaulted(),
    field<&RunLog::started_at>("startedAt"),
    field<&RunLog::finished_at>("finishedAt").skip_if_empty(),
    field<&RunLog::outcome>("outcome"),
    field<&RunLog::row_count>("rowCount").skip_if_empty(),
    field<&RunLog::message>("message").defaulted(),
    field<&RunLog::mode>("mode").skip_if_empty(),
    field<&RunLog::removed>("removed").skip_if_empty(),
};
constexpr json::RecordForm kRunLog{"struct RunLog", kRunLogFields};

}  // namespace

const json::EnumForm& json_form(std::type_identity<RunKind>) { return kRunKind; }
const json::EnumForm& json_form(std::type_identity<RunOutcome>) { return kRunOutcome; }
const json::EnumForm& json_form(std::type_identity<ReloadMode>) { return kReloadMode; }
const json::RecordForm& json_form(std::type_identity<RunLog>) { return kRunLog; }

}  // namespace tabrix::core
