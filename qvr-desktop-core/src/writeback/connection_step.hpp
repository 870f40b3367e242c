#pragma once
// One step of a write-back run that writes through a source connection kept on this computer:
// every write action of the step checked against its approval here, the ones waiting recorded,
// the statements run in one transaction of the source within the step's limits, and an audit
// entry per row outcome posted to the dataset through the local API.
//
// Why the audit goes first: a change the dataset's audit does not name must never land on the
// source. So the entries are posted, in row order and in chunks that the audit route takes (at
// most 1,000 entries, under its 16 MiB body limit), after every statement ran and before the
// transaction commits; a refused or failed post rolls the transaction back and fails the step
// "{action} — The write-back audit could not be written. Nothing on {connection} was changed.".
// When the commit itself fails after that, one more entry per row follows with outcome "error"
// and the commit's text (a failure of that post is only logged). A dry run posts the same way and
// always rolls back. A write that failed or was abandoned before its commit posts what it had
// recorded after the rollback; failing to post those only logs. The audit may therefore name an
// attempt that was rolled back, never a change it does not name.
//
// Limits, checked before anything reaches the source: 20 statements, 1,000 rows, and the step's
// time limit (120 s unless the context says otherwise) from the start of the write to its end,
// the audit post before the commit included. A write past its time limit is abandoned and its
// session dropped, which ends the transaction without a commit; the row its statement was writing
// is reported with the time limit's sentence, not with the failure of the call it cut off.
//
// The connection's secret is held in wiping bytes from its read until the session is open, and
// wiped then, whatever the opening gave. The session is dropped as soon as the write ends.
//
// Progress: during the write the sink receives a copy of the run's record at each positive
// multiple of 50 rows a statement has handled, named "{step} ({n} rows)"; the run's own record
// keeps its plain name. The step sets the record's `dryRun` (a dry-run action in the step) and
// `failedActionName` (the action the write failed at).
//
// Warnings of side jobs go under `qvr_desktop_core::writeback` with the fields `run` and `error`.
//
// Who tests what end to end (agreed between the two files' authors): the tests of this file call
// `run_connection_step` directly (audit order and refusal through a proxy, limits, the lock
// timeout, progress copies, the dry run, large audits); the submit and run tests go through
// `writeback_submit`.
//
// A coroutine that borrows its context, record and sink until it ends; runs on the run's task,
// one step at a time per run, any number of runs at once.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/credential_store.hpp"
#include "qvr-connect/api/api_client.hpp"
#include "qvr-connect/drivers/connect_source.hpp"
#include "qvr-connect/write/progress_relay.hpp"
#include "desktop/writeback_lists.hpp"
#include "qvr-desktop-core/writeback/step_time_limit.hpp"
#include "tabrix-core/writeback/change_set.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-core/writeback/writeback_progress.hpp"

namespace tabrix::engine {
class Engine;
}  // namespace tabrix::engine

namespace qvr::desktop {

/// The most statements (one per action) one connection step writes.
inline constexpr std::size_t kMaxStepStatements = 20;
/// The most change rows one connection step writes.
inline constexpr std::size_t kMaxStepRows = 1000;
/// Progress copies go to the sink at every multiple of this many rows of a statement.
inline constexpr std::uint64_t kProgressCopyRows = 50;
/// The most audit entries of one post.
inline constexpr std::size_t kAuditChunkEntries = 1000;
/// The audit route's body limit; every post stays below it.
inline constexpr std::size_t kAuditPostMaxBytes = 16U << 20U;

/// What a write-back run knows for its whole life, built by the submit and only read after.
struct WritebackRunContext {
  /// The local API, through which datasets are read and written.
  qvr::connect::ApiClient local_api;
  /// The engine behind it, for connections and approvals, read and written in-process.
  std::shared_ptr<tabrix::engine::Engine> engine;
  /// Where the connections' passwords are kept.
  std::shared_ptr<const qvr::platform::CredentialStore> credentials;
  /// How sessions on sources are opened (the resolver, the drivers' options).
  qvr::connect::ConnectOptions connect;
  /// Where "now" comes from, and what the time limit is measured on.
  std::shared_ptr<const qvr::platform::Clock> clock = qvr::platform::real_clock();
  /// A connection step's time limit; tests give less. Below one second counts as one second.
  std::chrono::milliseconds step_time_limit = kStepTimeLimit;

  std::uint64_t invoker_user_id = 0;
  std::string invoker_email;
  std::string invoker_name;
  /// The account signed in now, for credential-store entries (0 when none).
  std::uint64_t account_number = 0;

  /// The dataset's owner workspace ("owner" in paths, "tenantId" in the engine's claim).
  std::uint64_t owner = 0;
  std::uint64_t dataset_id = 0;
  std::uint64_t run_id = 0;

  /// The change set's rows, in change-set order.
  std::vector<tabrix::core::ChangeRow> rows;
  /// The dataset's write actions as the submit read them.
  std::vector<tabrix::core::WriteAction> actions;
};

/// A row's receipt with the name of the action it belongs to; the stopped rows' form serves every
/// step.
using StepReceipt = StoppedStepReceipt;

/// What one step of a run hands back to the run.
struct StepResult {
  std::vector<StepReceipt> receipts;
  /// Present when the step failed: the run's message.
  std::optional<std::string> error;
  /// The step ran as a dry run and nothing failed.
  bool dry_run_passed = false;
  friend bool operator==(const StepResult&, const StepResult&) = default;
};

/// Where a run reports its progress: the relay that keeps the latest record and tells the windows.
using WritebackProgressSink = qvr::connect::WritebackProgressRelay;

/// Runs the actions of one connection step, in run order, through connection `connection_id` over
/// the change rows whose kind one of them writes. `progress` is the run's record, with this step's
/// index and name already set. Never fails on its own: every failure is the result's `error`, and
/// wherever the step stops before its write, its rows are `stopped_step_receipts` with the first
/// action's name. Messages, in the order they are checked:
/// - an empty id: "'{first action}' writes to a workspace data source, which runs on the website;
///   on this computer an action writes through a connection here.";
/// - the connection (`load_library_connection`), its write-back state, an action's statement: the
///   refusal's message;
/// - actions not approved here (recorded as pending, a failure to record only logged): "{'A' and
///   'B'} isn't approved on this computer for {connection}. Open the connection, approve it, and
///   save again.";
/// - the session cannot be opened: "{failure} ({connection})";
/// - the write, its limits, its time limit or its audit: "{action} — {failure} Nothing on
///   {connection} was changed.", with `failedActionName` that action.
/// A passed dry run turns `dryRun` off for the step's actions in the dataset's settings.
[[nodiscard]] boost::asio::awaitable<StepResult> run_connection_step(std::string connection_id,
                                                                    std::vector<tabrix::core::WriteAction> actions,
                                                                    const WritebackRunContext& context,
                                                                    tabrix::core::WritebackProgress& progress,
                                                                    const WritebackProgressSink& sink);

}  // namespace qvr::desktop
