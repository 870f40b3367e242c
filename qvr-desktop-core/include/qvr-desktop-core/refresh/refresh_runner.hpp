#pragma once
// The pass that refreshes, without anybody at the screen, every dataset of one tenant that holds a
// kept copy of a database read and whose refresh schedule says it is due.
//
// Exclusion. A library may live in a folder that several computers (or several running copies)
// share; only one of them refreshes a dataset at a time. Each takes the claim in the dataset's
// "refresh.json" by a write conditional on the state it read (the engine's
// `update_refresh_state`), so of two runners racing for one dataset exactly one wins and the other
// finds a live claim by another computer id and passes the dataset over. A claim by this same
// computer id never holds a runner back (it may be left by a run that ended without releasing it),
// so within this process the tables' running marks keep a refresh asked for and a scheduled one of
// one dataset from reading it at once. A claim that is never released lapses
// `kRefreshClaimLength` after it was taken.
//
// Memory of the process (`RefreshTables`): when this process last claimed each dataset (that time
// counts as a run, so a dataset whose recording failed is not claimed again before its next
// scheduled time), when a refused run was last known for it (so a missing password is logged in
// the run log at most once a day), and which datasets it is refreshing now. After a restart the
// refresh state and the run log stand in for the first two. Each table has its own locks, held
// for one lookup or change, never across a wait.
//
// Gateway datasets are not scheduled here: this computer cannot read them, so claiming them would
// only record a failure every time they fall due.
//
// A dataset's refresh status as the web view shows it, compact, every member always and in
// declaration order: DatasetRefreshStatus {"lastRunAt","lastStatus","lastMessage","lastRows",
// "nextDueAt","reloadSinceAt","claim"}: unlike the stored RefreshState, all seven every time.
//
// Everything here but the pass is pure; the pass runs on the asynchronous runtime, one dataset
// after another, and blocks a pool thread only for the credential store.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "qvr-desktop-core/refresh/refresh_read.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/caches/sharded_map.hpp"

namespace tabrix::engine {
class Engine;
}  // namespace tabrix::engine

namespace tabrix::core::json {
struct RecordForm;
}  // namespace tabrix::core::json

namespace qvr::desktop {

/// The refresh status of one library dataset as the web view shows it.
struct DatasetRefreshStatus {
  std::optional<tabrix::core::UtcDateTime> last_run_at;
  tabrix::core::RefreshStatus last_status = tabrix::core::RefreshStatus::Never;
  std::string last_message;
  std::uint64_t last_rows = 0;
  std::optional<tabrix::core::UtcDateTime> next_due_at;
  std::optional<tabrix::core::OffsetDateTime> reload_since_at;  ///< written with the offset it was given in
  std::optional<tabrix::core::RefreshClaim> claim;
  friend bool operator==(const DatasetRefreshStatus&, const DatasetRefreshStatus&) = default;
};

/// The status shown for a dataset whose stored refresh state is `state`.
[[nodiscard]] DatasetRefreshStatus dataset_refresh_status(const tabrix::core::RefreshState& state);

const tabrix::core::json::RecordForm& json_form(std::type_identity<DatasetRefreshStatus>);

/// The start of the summary and of the run-log message of every scheduled refresh.
inline constexpr std::string_view kScheduledRefreshPrefix = "Refreshed on its schedule";
/// The failure recorded when the dataset's connection has left the library.
inline constexpr std::string_view kConnectionGoneMessage = "the connection it is read through is no longer in the library";
/// What a refused run's message holds, and what the refusal check looks for in the run log.
inline constexpr std::string_view kNoCredentialReason = "no credential on this computer";
/// What the refused run of a dataset whose connection came with a report file and has not been
/// used here holds, and what the refusal check looks for beside `kNoCredentialReason`.
inline constexpr std::string_view kCarriedConnectionReason = "its connection came with a report file";
/// How long one refused run keeps the next from being logged.
inline constexpr std::int64_t kRefusalLogSeconds = 86'400;
/// How many of a dataset's newest run-log entries the refusal check reads.
inline constexpr std::uint64_t kRefusalLookback = 50;

/// "Not refreshed on its schedule: no credential on this computer. Enter the connection's password
/// on a computer that runs the schedule."
[[nodiscard]] std::string refused_run_message();

/// "Not refreshed on its schedule: its connection came with a report file; open the connection and
/// test it on this computer first."
[[nodiscard]] std::string carried_connection_refused_message();

/// A kept copy of a database read (`kept_database_read`, refresh_read.hpp) with a refresh
/// schedule: what the pass refreshes.
[[nodiscard]] bool is_scheduled_dataset(const tabrix::core::DatasetBinding& binding);

/// When the dataset is next due, or none when it is not scheduled or its schedule can never fire
/// (an `at` that is not "%H:%M", a weekly list naming no day). The base is the latest of the
/// state's `lastRunAt`, the binding's `importedAt` and `last_claim`; with none at all the dataset
/// is due `now`. Daily and weekly times are read in `zone` (the computer's), never a zone of the
/// dataset's own.
[[nodiscard]] std::optional<tabrix::core::UtcDateTime> refresh_due_at(
    const tabrix::core::DatasetSchema& schema, const tabrix::core::RefreshState& state,
    const std::optional<tabrix::core::UtcDateTime>& last_claim, std::string_view zone,
    const tabrix::core::UtcDateTime& now);

/// What a claim came to.
struct ClaimOutcome {
  enum class Kind : std::uint8_t { Claimed, NotDue, Busy };
  Kind kind = Kind::NotDue;
  std::string claimed_by;  ///< the holder's computer id when busy; empty otherwise
  friend bool operator==(const ClaimOutcome&, const ClaimOutcome&) = default;
};

/// Another computer id's claim that still holds at `now` makes it busy and leaves `state` alone;
/// otherwise, when `due`, `state` gets this computer's claim until `now` + `kRefreshClaimLength`
/// (replacing its own or a lapsed one) and it is claimed; otherwise not due, `state` unchanged.
[[nodiscard]] ClaimOutcome claim_refresh(tabrix::core::RefreshState& state, std::string_view computer_id, bool due,
                                         const tabrix::core::UtcDateTime& now);

/// The status shown for the dataset: the state's run fields, `nextDueAt` as `refresh_due_at` gives
/// it without a last claim, and the claim only while it still holds at `now` (the stored document
/// keeps a lapsed one until its next write).
[[nodiscard]] DatasetRefreshStatus refresh_status(const tabrix::core::DatasetSchema& schema,
                                                                const tabrix::core::RefreshState& state,
                                                                std::string_view zone,
                                                                const tabrix::core::UtcDateTime& now);

/// The pass's memory of what this process did (see the header comment). Claim and refusal entries
/// are only added or overwritten. Safe from any thread.
class RefreshTables {
 public:
  using Key = std::pair<std::uint64_t, std::uint64_t>;  ///< (tenant, dataset)

  /// The mark of a dataset this process is refreshing; dropping it ends the mark. Must not
  /// outlive its tables.
  class Running {
   public:
    Running(Running&& other) noexcept
        : tables_(std::exchange(other.tables_, nullptr)), key_(other.key_) {}
    Running& operator=(Running&&) = delete;
    ~Running();

   private:
    friend class RefreshTables;
    Running(RefreshTables& tables, Key key) noexcept : tables_(&tables), key_(key) {}
    RefreshTables* tables_;
    Key key_;
  };

  [[nodiscard]] std::optional<tabrix::core::UtcDateTime> last_claim(Key key) const;
  void note_claim(Key key, const tabrix::core::UtcDateTime& at);
  [[nodiscard]] std::optional<tabrix::core::UtcDateTime> last_refusal(Key key) const;
  void note_refusal(Key key, const tabrix::core::UtcDateTime& at);
  /// Marks the dataset as refreshed by this process until the mark is dropped; none, and nothing
  /// changes, while it is marked already.
  [[nodiscard]] std::optional<Running> start_running(Key key);

 private:
  tabrix::engine::ShardedMap<tabrix::core::UtcDateTime> claims_;
  tabrix::engine::ShardedMap<tabrix::core::UtcDateTime> refusals_;
  std::mutex running_mutex_;
  std::set<Key> running_;
};

/// The one pair of tables of this process.
[[nodiscard]] RefreshTables& process_refresh_tables();

/// What a pass works with besides the tenant: the desktop state (its host's engine, its account
/// number, its client of the local API), what the reads draw on (the credential store among it),
/// and the tables it remembers by (a test that stands for a second process gives its own).
struct RefreshPassContext {
  DesktopState& desktop;
  const RefreshServices& services;
  RefreshTables& tables = process_refresh_tables();
};

/// Logs the refused run `carried_connection_refused_message` of dataset `schema` of `tenant` at
/// `now`, by the pass's rule of at most one refused run a day (remembered in `tables`, else looked
/// for in the dataset's newest run-log entries): for a refresh on request that holds back a
/// dataset whose connection came with a report file, as the pass does. Never fails; a failed
/// append is the pass's warning. `engine`, `tables` and `schema` are borrowed until it ends.
[[nodiscard]] boost::asio::awaitable<void> log_carried_connection_refusal(tabrix::engine::Engine& engine,
                                                                          RefreshTables& tables, std::uint64_t tenant,
                                                                          const tabrix::core::DatasetSchema& schema,
                                                                          tabrix::core::UtcDateTime now);

/// One scheduled pass over tenant `tenant` (a workspace's library or the computer tenant) at the
/// pass time `now`, as computer `computer_id` in zone `zone`: true when the tenant has at least one
/// scheduled dataset, due or not. Never fails. In ascending dataset order, each due dataset whose
/// connection can sign in here is claimed, read through the local API and recorded (refresh state
/// and run log, the claim released), marked running in `context.tables` from before the claim
/// until the record. A dataset whose connection is listed in the desktop's carried connections
/// (desktop/carried_connections.hpp) is a refused run (`carried_connection_refused_message`)
/// before its connection is even looked up, by the same rule of one a day as a missing password
/// (one refused run of either kind counts for both). Passed over silently for this pass: an unreadable catalog (then false),
/// schema, connection lookup or claim; a live claim of another computer; a dataset marked running
/// (a refresh asked for on this computer is reading it). A
/// connection gone from the library still claims and records the failure `kConnectionGoneMessage`
/// without a read. A password connection without its password here is a refused run in the run log
/// (`refused_run_message`), at most once in `kRefusalLogSeconds` per dataset, looking at the
/// dataset's `kRefusalLookback` newest entries when this process has no refusal in memory; it
/// claims nothing, so the dataset stays due. A failed refused-run append is WARN
/// `qvr_desktop_core::background` "the refused run couldn't be logged" {`tenant`, `dataset`,
/// `error`}. A password read for the check is wiped at once.
///
/// `context` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<bool> run_due_refreshes(RefreshPassContext context, std::uint64_t tenant,
                                                             std::string computer_id, std::string zone,
                                                             tabrix::core::UtcDateTime now);

}  // namespace qvr::desktop
