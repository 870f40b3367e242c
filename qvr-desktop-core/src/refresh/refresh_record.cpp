/*
 * Writes down how a refresh ended, in two places: the dataset's refresh state and the run log.
 * record_refresh takes the finish time once and uses it for both, changing the state through
 * apply_refresh_recording and building the log entry with refresh_run_entry. The log is written
 * even when the state could not be. Errors from either write are traced and not returned, so the
 * caller gets no sign of them.
 */
#include "qvr-desktop-core/refresh/refresh_record.hpp"

#include <string_view>
#include <utility>

#include "tabrix-core/trace.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/live/runs.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"

namespace qvr::desktop {

namespace core = tabrix::core;
namespace trace = tabrix::core::trace;

namespace {

// The order matches the values handed to emit_values: library, dataset, error text.
constexpr std::string_view kRecordingFields[] = {"tenant", "dataset", "error"};
constexpr trace::EventDef kStateNotWritten{trace::Level::Warn, "qvr_desktop_core::background",
                                           "the refresh state couldn't be written", kRecordingFields, __FILE__,
                                           __LINE__};
constexpr trace::EventDef kRunLogNotWritten{trace::Level::Warn, "qvr_desktop_core::background",
                                            "the run log couldn't be written", kRecordingFields, __FILE__, __LINE__};

}  // namespace

void apply_refresh_recording(core::RefreshState& state, const core::UtcDateTime& finished_at,
                             std::string_view computer_id, const RefreshOutcome& outcome) {
  state.last_run_at = finished_at;
  if (outcome) {
    state.last_status = core::RefreshStatus::Ok;
    state.last_message.clear();
    state.last_rows = outcome->rows;
    // A good run settles the notes that the source changed or that a refresh was asked for. After
    // a failed one they stay, as does the last row count.
    state.source_changed_at.reset();
    state.refresh_requested_at.reset();
  } else {
    state.last_status = core::RefreshStatus::Failed;
    state.last_message = outcome.error();
  }
  // Another computer's claim is left alone, for example when this one's ran out during a long read
  // and was taken over.
  if (state.claim && state.claim->claimed_by == computer_id) state.claim.reset();
}

core::RunLog refresh_run_entry(std::uint64_t library, std::uint64_t dataset, const core::UtcDateTime& started_at,
                               const core::UtcDateTime& finished_at, const RefreshOutcome& outcome,
                               std::uint64_t user_id) {
  core::RunLog entry;
  entry.workspace_id = library;
  entry.dataset_id = dataset;
  entry.kind = core::RunKind::Refresh;
  entry.source = "query";
  entry.user_id = user_id;
  entry.started_at = started_at;
  entry.finished_at = finished_at;
  // A failed run leaves the counts and the mode at their defaults.
  if (outcome) {
    entry.outcome = core::RunOutcome::Ok;
    entry.row_count = outcome->rows;
    entry.removed = outcome->removed;
    entry.mode = outcome->mode;
    entry.message = outcome->summary;
  } else {
    entry.outcome = core::RunOutcome::Failed;
    entry.message = outcome.error();
  }
  return entry;
}

boost::asio::awaitable<void> record_refresh(tabrix::engine::Engine& engine, std::uint64_t library,
                                            std::uint64_t dataset, core::UtcDateTime started_at,
                                            std::string computer_id, RefreshOutcome outcome, std::uint64_t user_id) {
  const core::UtcDateTime finished_at = tabrix::engine::utc_now(engine);
  // Captures locals of this coroutine by reference, so the edit must not run after the coroutine
  // has ended; awaiting the update here sees to that.
  const tabrix::engine::RefreshStateEdit recording = [&](core::RefreshState& state) {
    apply_refresh_recording(state, finished_at, computer_id, outcome);
  };
  auto updating = tabrix::engine::update_refresh_state(engine, library, dataset, recording,
                                                       tabrix::engine::sync_dataset_jobs);
  auto updated = co_await std::move(updating);
  if (!updated) trace::emit_values(kStateNotWritten, library, dataset, std::string_view(updated.error().to_string()));

  core::RunLog entry = refresh_run_entry(library, dataset, started_at, finished_at, outcome, user_id);
  auto appending = tabrix::engine::create_run_record(engine, library, std::move(entry));
  auto appended = co_await std::move(appending);
  if (!appended) trace::emit_values(kRunLogNotWritten, library, dataset, std::string_view(appended.error().to_string()));
}

}  // namespace qvr::desktop
