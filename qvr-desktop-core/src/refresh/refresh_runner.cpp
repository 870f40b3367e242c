/*
 * Refreshes the datasets of one tenant that are due by their schedules, and reports the refresh
 * status of a dataset. run_due_refreshes goes through them one after another: due time,
 * connection, password, in-process guard, stored claim, read, record. Checking connection and
 * password before the claim keeps a computer without the password from taking the run away from
 * one that has it. RefreshTables carries what this process remembers between passes: claims,
 * logged refusals and the runs now going on. The due time is worked out before the claim and again
 * inside it, because the stored state may change in between.
 */
#include "qvr-desktop-core/refresh/refresh_runner.hpp"

#include <algorithm>
#include <expected>
#include <memory>
#include <variant>
#include <vector>

#include "qvr-desktop-core/connections/connection_secrets.hpp"
#include "connections/library_connections.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/refresh/refresh_record.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/live/runs.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"

namespace qvr::desktop {
namespace {

namespace asio = boost::asio;
namespace core = tabrix::core;
namespace engine = tabrix::engine;
namespace json = tabrix::core::json;
using json::field;

// Ties each member to its JSON name, so a member can be renamed without changing the written form.
constexpr json::FieldForm kDatasetRefreshStatusFields[] = {
    field<&DatasetRefreshStatus::last_run_at>("lastRunAt"),
    field<&DatasetRefreshStatus::last_status>("lastStatus"),
    field<&DatasetRefreshStatus::last_message>("lastMessage"),
    field<&DatasetRefreshStatus::last_rows>("lastRows"),
    field<&DatasetRefreshStatus::next_due_at>("nextDueAt"),
    field<&DatasetRefreshStatus::reload_since_at>("reloadSinceAt"),
    field<&DatasetRefreshStatus::claim>("claim"),
};
constexpr json::RecordForm kDatasetRefreshStatus{"struct DatasetRefreshStatus", kDatasetRefreshStatusFields};

namespace trace = tabrix::core::trace;

constexpr std::string_view kRefusalLogFailedFields[] = {"tenant", "dataset", "error"};
constexpr trace::EventDef kRefusalLogFailed{trace::Level::Warn, "qvr_desktop_core::background",
                                            "the refused run couldn't be logged", kRefusalLogFailedFields, __FILE__,
                                            __LINE__};

/// The instant `seconds` before `now`, or the earliest instant when that lies before the years
/// supported (nothing is older).
core::UtcDateTime seconds_before(const core::UtcDateTime& now, std::int64_t seconds) {
  const std::uint32_t nanosecond = std::min<std::uint32_t>(now.wall().nanosecond(), 999'999'999);
  return core::UtcDateTime::from_unix_seconds(now.unix_seconds() - seconds, nanosecond).value_or(core::UtcDateTime{});
}

bool refused_within_a_day(const std::optional<core::UtcDateTime>& at, const core::UtcDateTime& now) {
  // The bound is strict: a refusal exactly kRefusalLogSeconds old no longer counts. One lying
  // after `now` does count, so a clock set back does not bring extra entries.
  return at && *at > seconds_before(now, kRefusalLogSeconds);
}

/// Whether `run` is a refused run of this pass's own: for want of a password, or held back as a
/// report file's connection.
bool is_pass_refusal(const core::RunLog& run) {
  // Recognised by the text of the message, so refused_run_message and
  // carried_connection_refused_message must go on containing these reasons. If a reason is
  // reworded, entries already logged are no longer found.
  return run.outcome == core::RunOutcome::Refused && (run.message.find(kNoCredentialReason) != std::string::npos ||
                                                      run.message.find(kCarriedConnectionReason) != std::string::npos);
}

/// The latest start of a refused run of the pass's own among `runs`.
std::optional<core::UtcDateTime> latest_refusal(const std::vector<core::RunLog>& runs) {
  std::optional<core::UtcDateTime> latest;
  for (const core::RunLog& run : runs) {
    if (!is_pass_refusal(run)) continue;
    if (!latest || run.started_at > *latest) latest = run.started_at;
  }
  return latest;
}

core::ReloadMode reload_mode_of(const core::ReloadRule& rule) {
  if (std::holds_alternative<core::SnapshotOptions>(rule)) return core::ReloadMode::Snapshot;
  if (std::holds_alternative<core::IncrementalRule>(rule)) return core::ReloadMode::Incremental;
  return core::ReloadMode::Replace;
}

/// Logs at most one refused run a day for the dataset, remembering in `tables` what it found.
asio::awaitable<void> refuse_run(engine::Engine& engine, RefreshTables& tables, std::uint64_t tenant,
                                 const core::DatasetSchema& schema, const core::UtcDateTime& now,
                                 std::string message) {
  const RefreshTables::Key key{tenant, schema.dataset_id};
  // Memory is asked first, which spares a look at the run log on each pass.
  if (refused_within_a_day(tables.last_refusal(key), now)) co_return;
  engine::RunFilter filter;
  filter.dataset = schema.dataset_id;
  filter.top = kRefusalLookback;
  auto listing = engine::list_runs(engine, tenant, filter);
  auto runs = co_await std::move(listing);
  // The log also knows refusals from before this process started. If it can't be listed, the
  // refusal is logged anyway.
  if (runs) {
    const std::optional<core::UtcDateTime> found = latest_refusal(*runs);
    if (refused_within_a_day(found, now)) {
      // Noted with its own time, not `now`: with a window of a day, a refusal logged 20 hours ago
      // holds back the next for 4 more hours, not for 24.
      tables.note_refusal(key, *found);
      co_return;
    }
  }
  core::RunLog entry;
  entry.workspace_id = tenant;
  entry.dataset_id = schema.dataset_id;
  entry.kind = core::RunKind::Refresh;
  entry.source = "query";
  entry.started_at = now;
  entry.finished_at = now;
  entry.outcome = core::RunOutcome::Refused;
  entry.message = std::move(message);
  entry.mode = reload_mode_of(schema.binding.reload);
  auto appending = engine::create_run_record(engine, tenant, std::move(entry));
  auto appended = co_await std::move(appending);
  if (!appended)
    trace::emit_values(kRefusalLogFailed, tenant, schema.dataset_id, std::string_view(appended.error().to_string()));
  // Noted even if the append failed, so a log that can't be written is not tried again on every
  // pass.
  tables.note_refusal(key, now);
}

/// Whether the credential store holds the connection's password for the account signed in now;
/// the password itself is wiped as soon as it has been seen.
asio::awaitable<bool> has_connection_secret(engine::Engine& engine, const RefreshServices& services,
                                            std::string connection_id, std::uint64_t account) {
  if (!services.credentials) co_return false;
  // The call on the pool shares ownership of the store, as it may outlast this coroutine.
  std::shared_ptr<const platform::CredentialStore> store = services.credentials;
  auto looking = engine.blocking_pool().run([store, connection_id = std::move(connection_id), account] {
    return read_connection_secret(*store, connection_id, account).has_value();
  });
  auto looked = co_await std::move(looking);
  co_return looked && *looked;
}

/// Whether the schedule has a time of day that reads and, weekly, a day it names: one that can
/// never fire is never due, not even for a dataset that never ran (which is otherwise due at once).
bool can_fire(const core::RefreshSchedule& schedule) {
  // Schedules other than daily and weekly are taken as able to fire. One readable weekday is
  // enough for a weekly one, while an empty list of days means it can't fire.
  if (const auto* daily = std::get_if<core::refresh::Daily>(&schedule))
    return core::parse_time_of_day(daily->at).has_value();
  if (const auto* weekly = std::get_if<core::refresh::Weekly>(&schedule))
    return core::parse_time_of_day(weekly->at).has_value() &&
           std::any_of(weekly->days.begin(), weekly->days.end(),
                       [](const std::string& day) { return core::parse_weekday(day).has_value(); });
  return true;
}

/// The scheduled read of the dataset through `connection`, or the failure of a connection gone.
asio::awaitable<RefreshOutcome> scheduled_read(const RefreshPassContext& context,
                                               std::optional<core::Connection> connection,
                                               const core::DatasetSchema& schema, std::uint64_t tenant) {
  // An ordinary failed outcome, so the caller records it like a failed read and the schedule
  // counts on from there.
  if (!connection) co_return std::unexpected(std::string(kConnectionGoneMessage));
  // Named first: g++ 12 destroys a temporary handed to a coroutine's parameter twice.
  std::string prefix(kScheduledRefreshPrefix);
  auto reading = read_dataset_for_refresh(context.services, std::move(*connection), context.desktop, schema,
                                          std::move(prefix), tenant, false);
  RefreshOutcome outcome = co_await std::move(reading);
  co_return outcome;
}

}  // namespace

asio::awaitable<void> log_carried_connection_refusal(engine::Engine& engine, RefreshTables& tables,
                                                     std::uint64_t tenant, const core::DatasetSchema& schema,
                                                     core::UtcDateTime now) {
  // Named first: g++ 12 destroys a temporary handed to a coroutine's parameter twice.
  std::string message = carried_connection_refused_message();
  auto refusing = refuse_run(engine, tables, tenant, schema, now, std::move(message));
  co_await std::move(refusing);
}

std::string carried_connection_refused_message() {
  return "Not refreshed on its schedule: " + std::string(kCarriedConnectionReason) +
         "; open the connection and test it on this computer first.";
}

std::string refused_run_message() {
  return "Not refreshed on its schedule: " + std::string(kNoCredentialReason) +
         ". Enter the connection's password on a computer that runs the schedule.";
}

bool is_scheduled_dataset(const core::DatasetBinding& binding) {
  // A schedule alone is not enough; without a kept read there is nothing a pass could run.
  return binding.refresh_schedule.has_value() && kept_database_read(binding).has_value();
}

std::optional<core::UtcDateTime> refresh_due_at(const core::DatasetSchema& schema, const core::RefreshState& state,
                                                const std::optional<core::UtcDateTime>& last_claim,
                                                std::string_view zone, const core::UtcDateTime& now) {
  // No value means the dataset is not due at any time, which callers must tell apart from a due
  // time already past.
  if (!is_scheduled_dataset(schema.binding) || !can_fire(*schema.binding.refresh_schedule)) return std::nullopt;
  std::optional<core::UtcDateTime> base;
  // The latest of the three is the base. With a last run at 08:00 and an import at 09:30 the
  // schedule counts from 09:30. `last_claim` comes from memory and moves the base on even when the
  // outcome of that run could not be written to the state.
  for (const auto* at : {&state.last_run_at, &schema.binding.imported_at, &last_claim})
    if (*at && (!base || **at > *base)) base = **at;
  return core::next_refresh_time(core::schedule_from_refresh(*schema.binding.refresh_schedule, zone), base, now);
}

ClaimOutcome claim_refresh(core::RefreshState& state, std::string_view computer_id, bool due,
                           const core::UtcDateTime& now) {
  // Asked even when not due, so a claim that can't be taken is reported as Busy before NotDue is
  // considered.
  auto taken = core::take_refresh_claim(state, computer_id, due, now);
  if (!taken) return ClaimOutcome{ClaimOutcome::Kind::Busy, std::move(taken.error().claimed_by)};
  return ClaimOutcome{due ? ClaimOutcome::Kind::Claimed : ClaimOutcome::Kind::NotDue, {}};
}

DatasetRefreshStatus refresh_status(const core::DatasetSchema& schema, const core::RefreshState& state,
                                          std::string_view zone, const core::UtcDateTime& now) {
  DatasetRefreshStatus status = dataset_refresh_status(state);
  // Worked out from the schema and stored state alone, without the claims this process remembers.
  status.next_due_at = refresh_due_at(schema, state, std::nullopt, zone, now);
  // Drops an expired claim from the returned copy; the stored state keeps it.
  if (status.claim && !core::refresh_claim_holds(*status.claim, now)) status.claim.reset();
  return status;
}

std::optional<core::UtcDateTime> RefreshTables::last_claim(Key key) const { return claims_.get(key); }

void RefreshTables::note_claim(Key key, const core::UtcDateTime& at) { claims_.put(key, at); }

std::optional<core::UtcDateTime> RefreshTables::last_refusal(Key key) const { return refusals_.get(key); }

void RefreshTables::note_refusal(Key key, const core::UtcDateTime& at) { refusals_.put(key, at); }

std::optional<RefreshTables::Running> RefreshTables::start_running(Key key) {
  // insert gives false for a key already there, so look-up and entry are one step under the lock
  // and two callers can't both get a Running for the same key.
  std::lock_guard lock(running_mutex_);
  if (!running_.insert(key).second) return std::nullopt;
  return Running(*this, key);
}

RefreshTables::Running::~Running() {
  // A null `tables_` marks a Running that holds no key, as one moved from must be. The test has to
  // come before the lock: start_running destroys its temporary while still holding the mutex,
  // which must not be locked twice on one thread.
  if (tables_ == nullptr) return;
  std::lock_guard lock(tables_->running_mutex_);
  tables_->running_.erase(key_);
}

RefreshTables& process_refresh_tables() {
  // One for the process, so that runs using it see each other's keys.
  static RefreshTables tables;
  return tables;
}

// Returns whether the tenant has a scheduled dataset, due or not; a catalog that can't be loaded
// gives false. The strings are taken by value so that they live in the coroutine's frame across
// its waits.
asio::awaitable<bool> run_due_refreshes(RefreshPassContext context, std::uint64_t tenant, std::string computer_id,
                                        std::string zone, core::UtcDateTime now) {
  // Keeps the engine alive across the waits below.
  const std::shared_ptr<engine::Engine> held = context.desktop.host().engine();
  engine::Engine& engine = *held;
  auto loading = engine::load_catalog(engine, tenant);
  auto catalog = co_await std::move(loading);
  if (!catalog) co_return false;
  std::vector<std::uint64_t> ids;
  ids.reserve(catalog->datasets.size());
  for (const auto& entry : catalog->datasets) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());

  // The computer tenant's connections are the computer's own, outside any workspace.
  std::optional<std::uint64_t> scope;
  if (tenant != core::kComputerTenant) scope = tenant;
  bool scheduled = false;
  for (const std::uint64_t id : ids) {
    auto reading_schema = engine::load_dataset_schema(engine, tenant, id);
    auto schema = co_await std::move(reading_schema);
    if (!schema || !is_scheduled_dataset(schema->binding)) continue;
    scheduled = true;
    auto reading_state = engine::read_refresh_doc(engine, tenant, id);
    auto stored = co_await std::move(reading_state);
    // A state that can't be read counts as empty here, which may make the dataset look due. The
    // claim further down decides again on the state it is given.
    const core::RefreshState state = stored ? std::move(*stored) : core::RefreshState{};
    const RefreshTables::Key key{tenant, id};
    const std::optional<core::UtcDateTime> last_claim = context.tables.last_claim(key);
    const std::optional<core::UtcDateTime> due = refresh_due_at(*schema, state, last_claim, zone, now);
    if (!due || *due > now) continue;

    // is_scheduled_dataset above has already shown that a kept read exists, so the optional holds
    // a value.
    std::string connection_id = kept_database_read(schema->binding)->connection.connection_id;
    // Before the lookup: nothing of a server a report file chose is touched unattended.
    if (context.desktop.carried_connections().is_listed(tenant, connection_id)) {
      std::string message = carried_connection_refused_message();
      auto refusing = refuse_run(engine, context.tables, tenant, *schema, now, std::move(message));
      co_await std::move(refusing);
      continue;
    }
    auto finding = find_library_connection(engine.store(), scope, std::move(connection_id));
    auto found = co_await std::move(finding);
    // A connection that no longer exists goes on to the claim and is recorded as a failed run.
    // With other lookup errors nothing is recorded and the dataset waits for a later pass.
    const bool gone = !found && found.error().code == "connectionNotFound";
    if (!found && !gone) continue;
    if (found && std::holds_alternative<core::PasswordCredential>(found->stored.connection.credential)) {
      const std::uint64_t account = context.desktop.current_account_number();
      auto looking = has_connection_secret(engine, context.services, found->stored.connection.connection_id, account);
      const bool present = co_await std::move(looking);
      // Refused before the claim, which stays free for a computer that has the password.
      if (!present) {
        std::string message = refused_run_message();
        auto refusing = refuse_run(engine, context.tables, tenant, *schema, now, std::move(message));
        co_await std::move(refusing);
        continue;
      }
    }

    // Lives to the end of this turn of the loop, past the recording. A dataset whose run is
    // already going on in this process is passed over without an entry in the log.
    const std::optional<RefreshTables::Running> running = context.tables.start_running(key);
    if (!running) continue;
    const core::DatasetSchema& due_schema = *schema;
    // The claim runs from when it is taken, not from the pass's start: the reads before it in this
    // pass may have taken up to an hour each, and a claim ending early lets another computer in.
    const core::UtcDateTime claim_at = engine::utc_now(engine);
    auto claim_change = [&due_schema, &last_claim, &zone, &now, &claim_at, &computer_id](core::RefreshState& current) {
      // Decided again on the state as it now is: another computer may have refreshed it since.
      const auto again = refresh_due_at(due_schema, current, last_claim, zone, now);
      // Due is judged against the pass's `now`, as before, while the claim gets the later
      // `claim_at`.
      return claim_refresh(current, computer_id, again && *again <= now, claim_at);
    };
    engine::DatasetJobsSync sync_jobs = &engine::sync_dataset_jobs;
    auto claiming = engine::update_refresh_state(engine, tenant, id, std::move(claim_change), std::move(sync_jobs));
    auto claim = co_await std::move(claiming);
    // Busy, NotDue and a failed update all leave the dataset for a later pass.
    if (!claim || claim->kind != ClaimOutcome::Kind::Claimed) continue;
    // Noted only once the claim has been taken; otherwise a lost race would push the next due time
    // back.
    context.tables.note_claim(key, claim_at);

    const core::UtcDateTime started = engine::utc_now(engine);
    std::optional<core::Connection> connection;
    if (found) connection = std::move(found->stored.connection);
    auto reading = scheduled_read(context, std::move(connection), *schema, tenant);
    RefreshOutcome outcome = co_await std::move(reading);
    // The recording also clears this computer's claim. The user id is 0 here, where a refresh
    // outside the schedule passes the current account.
    auto recording = record_refresh(engine, tenant, id, started, computer_id, std::move(outcome), 0);
    co_await std::move(recording);
  }
  co_return scheduled;
}

const json::RecordForm& json_form(std::type_identity<DatasetRefreshStatus>) { return kDatasetRefreshStatus; }

// Copies the stored values as they are, including the next due time and the claim, which
// refresh_status then brings up to date.
DatasetRefreshStatus dataset_refresh_status(const core::RefreshState& state) {
  return DatasetRefreshStatus{state.last_run_at, state.last_status, state.last_message, state.last_rows,
                              state.next_due_at, state.reload_since_at, state.claim};
}

}  // namespace qvr::desktop
