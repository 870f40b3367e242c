/*
 * Describes how a refresh's state, its status word and the claim on it are laid out in JSON. The
 * constant tables pair members with keys, and the `json_form` overloads make them available by
 * type, so that the state's form can rest on those of its parts.
 */
#include "tabrix-core/refresh_state.hpp"

#include "tabrix-core/json/date_time_form.hpp"

namespace tabrix::core {
namespace {

using json::field;

// A word is read as its index here and that index is cast to the enum, so this order must follow
// the enumerators of `RefreshStatus`; "paused" stands for value 2.
constexpr std::string_view kRefreshStatusWords[] = {"never", "ok", "paused", "failed"};
constexpr json::EnumForm kRefreshStatus = json::enum_form<RefreshStatus>(kRefreshStatusWords);

constexpr json::FieldForm kRefreshClaimFields[] = {
    field<&RefreshClaim::claimed_by>("claimedBy"),
    field<&RefreshClaim::claimed_until>("claimedUntil"),
};
constexpr json::RecordForm kRefreshClaim{"struct RefreshClaim", kRefreshClaimFields};

// Members marked `skip_if_empty` are left out of the written object when they hold nothing, while
// "lastStatus" and "lastRows" are written regardless.
constexpr json::FieldForm kRefreshStateFields[] = {
    field<&RefreshState::last_run_at>("lastRunAt").skip_if_empty(),
    field<&RefreshState::last_status>("lastStatus").defaulted(),
    field<&RefreshState::last_message>("lastMessage").defaulted().skip_if_empty(),
    field<&RefreshState::last_rows>("lastRows").defaulted(),
    field<&RefreshState::source_changed_at>("sourceChangedAt").skip_if_empty(),
    field<&RefreshState::refresh_requested_at>("refreshRequestedAt").skip_if_empty(),
    field<&RefreshState::next_due_at>("nextDueAt").skip_if_empty(),
    field<&RefreshState::reload_since_at>("reloadSinceAt").skip_if_empty(),
    field<&RefreshState::claim>("claim").skip_if_empty(),
};
constexpr json::RecordForm kRefreshState{"struct RefreshState", kRefreshStateFields};

}  // namespace

const json::EnumForm& json_form(std::type_identity<RefreshStatus>) { return kRefreshStatus; }
const json::RecordForm& json_form(std::type_identity<RefreshClaim>) { return kRefreshClaim; }
const json::RecordForm& json_form(std::type_identity<RefreshState>) { return kRefreshState; }

}  // namespace tabrix::core
