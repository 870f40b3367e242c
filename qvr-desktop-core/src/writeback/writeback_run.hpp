#pragma once
// A write-back run: its planned steps one after another, its progress reported to the sink as
// each step starts and once at the end, the rows no step wrote gathered, and its final status
// settled ("succeeded", "partial" or "failed"). Three kinds of step: a connection step writes
// through a connection on this computer (connection_step.hpp); an engine step asks the dataset's
// engine to run one replay or query-language action (POST …/writeback/run with the claim of who
// runs it in "x-qvr-writeback"); the direct edit commits the change set to the dataset's own rows
// (POST …/commit with the run's number). Both reach the dataset only through the local API.
//
// The run stops at the first step that fails or whose dry run passes; the steps after it are not
// started, and since the direct edit is last, a run that stops never commits the change set to the
// dataset itself. A row is rejected once, with its first rejection. A run that failed for any
// reason but a passed dry run is logged once: WARN `qvr_desktop_core::writeback` "a write-back run
// failed" with `run`, `dataset`, `step` and `message`.
//
// Coroutines on the run's own task: `run_writeback_task` owns everything it is given, so the
// submit can spawn it and let it go; `run_writeback` borrows its arguments until it ends.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "writeback/connection_step.hpp"
#include "writeback/writeback_plan.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/writeback/change_set.hpp"
#include "tabrix-core/writeback/writeback_progress.hpp"

namespace qvr::desktop {

/// The header that carries an engine step's claim.
inline constexpr std::string_view kWritebackClaimHeader = "x-qvr-writeback";

/// The value of "x-qvr-writeback" for `action`: the compact claim {"runId","tenantId",
/// "datasetId","actionId","invokerUserId","invokerEmail","invokerName"} in that order, in unpadded
/// URL-safe base64.
[[nodiscard]] std::string writeback_claim(const WritebackRunContext& context, const tabrix::core::WriteAction& action);

/// The commit operations of a direct edit, one per row in change-set order, each beginning with
/// "operationId" "writeback-{run}-direct-{rowIndex}": an update then "recordId",
/// "editedFromVersion" and "fields" (its `new` with each cleared field set to null), an insert
/// "fields" (its `new`), a delete "recordId", "editedFromVersion" and "delete": true.
[[nodiscard]] std::vector<tabrix::core::json::Value> direct_edit_operations(
    std::span<const tabrix::core::ChangeRow> rows, std::uint64_t run_id);

/// Runs `steps` from `progress` (the submit's "queued" record) and gives the final record, which
/// is also the last one the sink received.
[[nodiscard]] boost::asio::awaitable<tabrix::core::WritebackProgress> run_writeback(
    const WritebackRunContext& context, const std::vector<WriteStep>& steps, tabrix::core::WritebackProgress progress,
    const WritebackProgressSink& sink);

/// `run_writeback` over what it owns, for a task nobody awaits.
[[nodiscard]] boost::asio::awaitable<tabrix::core::WritebackProgress> run_writeback_task(
    WritebackRunContext context, std::vector<WriteStep> steps, tabrix::core::WritebackProgress progress,
    WritebackProgressSink sink);

}  // namespace qvr::desktop
