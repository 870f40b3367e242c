/*
 * Keeps the state of a refresh and the claim that stops two computers from running it at once. A
 * computer calls take_refresh_claim with its id and the current time; it is either told who holds
 * the claim or, if it asked to, recorded as the holder until a later instant. The claim lives
 * inside RefreshState and lapses by time alone, so nothing has to release it for another computer
 * to go on.
 */
#include "tabrix-core/desktop/refresh_state.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/text/text.hpp"

namespace tabrix::core {
namespace {

using json::field;

// No enumerator stands beside its word, so the order here has to follow that of RefreshStatus.
constexpr std::string_view kRefreshStatusWords[] = {"never", "ok", "paused", "failed"};
constexpr json::EnumForm kRefreshStatus = json::enum_form<RefreshStatus>(kRefreshStatusWords);

constexpr json::FieldForm kRefreshClaimFields[] = {
    field<&RefreshClaim::claimed_by>("claimedBy"),
    field<&RefreshClaim::claimed_until>("claimedUntil"),
};
constexpr json::RecordForm kRefreshClaim{"struct RefreshClaim", kRefreshClaimFields};

// lastMessage carries both marks because a key left out when empty has to be readable when absent;
// lastStatus and lastRows are only defaulted and so are still written.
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

std::string refresh_claim_held_text(const RefreshClaimHeld& held) {
  return fmt::format("{} is refreshing it now; try again when it has finished.", held.claimed_by);
}

// The end is exclusive: at exactly claimed_until the claim no longer holds.
bool refresh_claim_holds(const RefreshClaim& claim, const UtcDateTime& now) noexcept {
  return now < claim.claimed_until;
}

// Refuses only while another computer's claim still holds, and then leaves the state untouched.
// The holder itself is let through, and taking again moves the end of its claim forward. With take
// false this is a check that changes nothing.
std::expected<void, RefreshClaimHeld> take_refresh_claim(RefreshState& state, std::string_view computer_id,
                                                         bool take, const UtcDateTime& now) {
  if (state.claim && state.claim->claimed_by != computer_id && refresh_claim_holds(*state.claim, now))
    return std::unexpected(RefreshClaimHeld{state.claim->claimed_by});
  if (!take) return {};
  // A leap second's fraction beyond the second is dropped rather than refused; at the end of the
  // supported years the claim cannot reach further than the last instant.
  const std::uint32_t nanosecond = std::min<std::uint32_t>(now.wall().nanosecond(), 999'999'999);
  const auto until = UtcDateTime::from_unix_seconds(now.unix_seconds() + kRefreshClaimLength.count(), nanosecond);
  state.claim = RefreshClaim{std::string(computer_id), until.value_or(now)};
  return {};
}

// Joins the trimmed name, or "computer" if it is blank, to the first twelve characters of the uuid
// other than hyphens: " Desk " with "123e4567-e89b-12d3-a456-426614174000" gives
// "Desk/123e4567e89b". A shorter uuid adds what it has.
std::string make_computer_id(std::string_view computer_name, std::string_view uuid) {
  std::string_view name = trim_white_space(computer_name);
  if (name.empty()) name = "computer";
  std::string id(name);
  id += '/';
  std::size_t digits = 0;
  for (const char c : uuid) {
    if (c == '-') continue;
    if (digits++ == 12) break;
    id += c;
  }
  return id;
}

const json::EnumForm& json_form(std::type_identity<RefreshStatus>) { return kRefreshStatus; }
const json::RecordForm& json_form(std::type_identity<RefreshClaim>) { return kRefreshClaim; }
const json::RecordForm& json_form(std::type_identity<RefreshState>) { return kRefreshState; }

}  // namespace tabrix::core
