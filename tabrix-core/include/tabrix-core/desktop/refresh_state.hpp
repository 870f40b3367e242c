#pragma once
// The refresh status of one dataset, as the desktop's refresh runner keeps it: when it last ran and
// how that ended, what changed since, when the next scheduled refresh is due, and which runner
// holds the refresh at the moment.
//
// JSON form of a `RefreshState`: {"lastStatus":"never","lastRows":0} for a dataset never
// refreshed; members in declaration order, `lastStatus` and `lastRows` always written, the others
// only when present (`lastMessage` when not empty). Every member may be missing on reading, so
// `{}` is a state that never ran; null is refused for `lastStatus`, `lastMessage` and `lastRows`
// and reads as absent for the others. Date-times are RFC 3339 and held in UTC, except
// `reloadSinceAt`, which keeps the offset it was given and is written back with it. A
// `RefreshClaim` is {"claimedBy":"…","claimedUntil":"…Z"}, both required. Both records are also
// read from an array of their members in order.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core {

namespace json {
struct EnumForm;
struct RecordForm;
}  // namespace json

/// How the last refresh ended: "never" (no refresh yet), "ok", "paused", "failed".
enum class RefreshStatus : std::uint8_t { Never, Ok, Paused, Failed };

/// One runner's claim on a dataset's refresh, so that one runner refreshes it at a time. The claim
/// lapses by itself at `claimed_until`.
struct RefreshClaim {
  std::string claimed_by;  ///< who holds it, as the runner names itself
  UtcDateTime claimed_until;
  friend bool operator==(const RefreshClaim&, const RefreshClaim&) = default;
};

struct RefreshState {
  std::optional<UtcDateTime> last_run_at;
  RefreshStatus last_status = RefreshStatus::Never;
  std::string last_message;  ///< the message of the last refresh; empty when it gave none
  std::uint64_t last_rows = 0;
  std::optional<UtcDateTime> source_changed_at;     ///< when the source was last seen to change
  std::optional<UtcDateTime> refresh_requested_at;  ///< when a refresh was last asked for
  std::optional<UtcDateTime> next_due_at;           ///< when the next scheduled refresh is due
  /// Where an incremental reload reads from next, in the offset the reload was given it in.
  std::optional<OffsetDateTime> reload_since_at;
  std::optional<RefreshClaim> claim;
  friend bool operator==(const RefreshState&, const RefreshState&) = default;
};

/// How long a claim holds once taken: longer than any refresh should run, so a runner that died
/// mid-refresh holds the dataset back for at most this long.
inline constexpr std::chrono::seconds kRefreshClaimLength{4200};

/// Another runner's claim that has not lapsed: whoever asked for the refresh is told who holds it.
struct RefreshClaimHeld {
  std::string claimed_by;
  friend bool operator==(const RefreshClaimHeld&, const RefreshClaimHeld&) = default;
};

/// "{claimed_by} is refreshing it now; try again when it has finished."
[[nodiscard]] std::string refresh_claim_held_text(const RefreshClaimHeld& held);

/// Whether `claim` still holds at `now`: until the instant `claimed_until`, which is itself lapsed.
[[nodiscard]] bool refresh_claim_holds(const RefreshClaim& claim, const UtcDateTime& now) noexcept;

/// The runner `computer_id`'s claim on the dataset whose refresh state is `state`. Refused with
/// the holder when a claim under another identity (exact text comparison) still holds; the
/// runner's own claim never holds it back. Otherwise, when `take` is set, `state` gets the claim
/// {`computer_id`, `now` + `kRefreshClaimLength`}, moving the runner's own claim on; without
/// `take` the state is left alone (the runner only asks whether it could refresh).
[[nodiscard]] std::expected<void, RefreshClaimHeld> take_refresh_claim(RefreshState& state,
                                                                       std::string_view computer_id, bool take,
                                                                       const UtcDateTime& now);

/// A runner's identity for `claimedBy`, made once per computer: the computer's name trimmed of
/// white space ("computer" when it is blank), "/" and the first twelve hexadecimal digits of
/// `uuid` (a hyphenated UUID text, whose hyphens are skipped).
[[nodiscard]] std::string make_computer_id(std::string_view computer_name, std::string_view uuid);

const json::EnumForm& json_form(std::type_identity<RefreshStatus>);
const json::RecordForm& json_form(std::type_identity<RefreshClaim>);
const json::RecordForm& json_form(std::type_identity<RefreshState>);

}  // namespace tabrix::core
