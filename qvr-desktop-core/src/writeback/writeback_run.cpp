/*
 * Carries out a planned write-back step by step and settles one progress record for the whole run.
 * `run_writeback` walks the steps, `run_step` sends each to the coroutine for its kind, and each
 * comes back as a `StepResult` holding receipts and perhaps an error or a passed dry run. Receipts
 * other than Ok become rejected rows, while an error or a passed dry run ends the loop. The
 * context is shared by reference through all of them, so it must outlive the run;
 * `run_writeback_task` sees to that by holding it in its own frame.
 */
#include "writeback/writeback_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "qvr-connect/api/api_paths.hpp"
#include "writeback/local_api_send.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/base64url.hpp"
#include "tabrix-core/trace.hpp"

namespace qvr::desktop {

namespace asio = boost::asio;
namespace core = tabrix::core;
namespace json = tabrix::core::json;
namespace trace = tabrix::core::trace;
namespace connect = qvr::connect;

namespace {

// The names pair by position with the values given to `emit_if_enabled` in `run_writeback`, so
// both must change together.
constexpr std::string_view kRunFields[] = {"run", "dataset", "step", "message"};
constexpr trace::EventDef kRunFailed{trace::Level::Warn, "qvr_desktop_core::writeback", "a write-back run failed",
                                     kRunFields, __FILE__, __LINE__};

// An action handles a single kind of row, so an engine step sends, and on failure reports, only
// the rows of its action's operation.
std::vector<core::ChangeRow> rows_of(std::span<const core::ChangeRow> rows, core::WriteOperation operation) {
  std::vector<core::ChangeRow> out;
  for (const core::ChangeRow& row : rows) {
    if (row.kind == operation) out.push_back(row);
  }
  return out;
}

platform::HttpRequest json_post(const WritebackRunContext& context, const std::string& path, const json::Value& body) {
  platform::HttpRequest request = connect::local_api_request(context.local_api, "POST", path);
  request.header("content-type", "application/json");
  request.text_body(json::to_compact(body));
  return request;
}

// The answer's "receipts" when it is a list; nothing else counts.
const json::Array* answer_receipts(const json::Value& answer) {
  const json::Object* object = answer.if_object();
  const json::Value* receipts = object ? object->find("receipts") : nullptr;
  return receipts ? receipts->if_array() : nullptr;
}

asio::awaitable<StepResult> run_engine_step(const WritebackRunContext& context, const core::WriteAction& action) {
  const std::vector<core::ChangeRow> rows = rows_of(context.rows, action.operation);
  json::Array listed;
  listed.reserve(rows.size());
  for (const core::ChangeRow& row : rows) listed.push_back(json::write_json_value(row));
  platform::HttpRequest request =
      json_post(context, connect::api_paths::dataset_writeback_run(context.dataset_id, context.owner),
                json::Value(json::Object{{"rows", json::Value(std::move(listed))}}));
  // The claim names the action and who runs it; the body holds nothing but the rows.
  request.header(std::string(kWritebackClaimHeader), writeback_claim(context, action));
  auto sending = send_local_api_request(std::move(request), context.local_api);
  auto answer = co_await std::move(sending);
  StepResult result;
  if (!answer) {
    // This one code gets a message with the action's name in it; for other codes the local API's
    // own message is shown.
    result.error = answer.error().code == "authorNotYou"
                       ? fmt::format("'{}' was written by someone else, so it runs only where they are signed in.",
                                     action.name)
                       : answer.error().message;
    // No receipts came back, so each row that was sent gets a stopped receipt and counts as
    // rejected in the final tally.
    result.receipts = stopped_step_receipts(rows, kRunStoppedMessage, action.name);
    co_return result;
  }
  if (const json::Array* receipts = answer_receipts(*answer)) {
    const json::Value list(*receipts);
    if (auto read = json::read_json_value<std::vector<core::WritebackReceipt>>(list)) {
      for (core::WritebackReceipt& receipt : *read) result.receipts.push_back(StepReceipt{std::move(receipt), action.name});
    }
  }
  co_return result;
}

asio::awaitable<StepResult> run_direct_edit(const WritebackRunContext& context) {
  json::Array operations;
  for (json::Value& operation : direct_edit_operations(context.rows, context.run_id)) operations.push_back(std::move(operation));
  platform::HttpRequest request =
      json_post(context, connect::api_paths::dataset_commit(context.dataset_id, context.owner),
                json::Value(json::Object{{"operations", json::Value(std::move(operations))},
                                         {"writebackRunId", json::Value(context.run_id)}}));
  auto sending = send_local_api_request(std::move(request), context.local_api);
  auto answer = co_await std::move(sending);
  StepResult result;
  if (!answer) {
    result.error = answer.error().message;
    result.receipts = stopped_step_receipts(context.rows, kRunStoppedMessage, kDirectEditName);
    co_return result;
  }
  const json::Array* receipts = answer_receipts(*answer);
  for (std::size_t j = 0; j < context.rows.size(); ++j) {
    // Receipts are matched to rows by position, not by an index inside them. With three rows and
    // two receipts the third row gets null, which `direct_edit_receipt` turns into an error; an
    // answer without a list does so for every row.
    const json::Value* receipt = receipts != nullptr && j < receipts->size() ? &(*receipts)[j] : nullptr;
    result.receipts.push_back(
        StepReceipt{direct_edit_receipt(context.rows[j].row_index, receipt), std::string(kDirectEditName)});
  }
  co_return result;
}

// Only a connection step is given the progress record and the sink, so it can report while it
// works. The other two kinds make one request each, and `run_writeback` reports for them.
asio::awaitable<StepResult> run_step(const WritebackRunContext& context, const WriteStep& step,
                                     core::WritebackProgress& progress, const WritebackProgressSink& sink) {
  if (const auto* engine = std::get_if<EngineStep>(&step)) {
    auto running = run_engine_step(context, engine->action);
    auto ran = co_await std::move(running);
    co_return ran;
  }
  if (const auto* connection = std::get_if<ConnectionStep>(&step)) {
    // The plan is const and stays whole for the caller, so the id and actions are copied before
    // being moved into the step.
    std::string connection_id = connection->connection_id;
    std::vector<core::WriteAction> actions = connection->actions;
    auto running = run_connection_step(std::move(connection_id), std::move(actions), context, progress, sink);
    auto ran = co_await std::move(running);
    co_return ran;
  }
  auto running = run_direct_edit(context);
  auto ran = co_await std::move(running);
  co_return ran;
}

}  // namespace

// Takes the run, dataset and invoker from the context and only the action's id from `action`, so
// the claims of one run differ just in "actionId".
std::string writeback_claim(const WritebackRunContext& context, const core::WriteAction& action) {
  const json::Value claim(json::Object{{"runId", json::Value(context.run_id)},
                                       {"tenantId", json::Value(context.owner)},
                                       {"datasetId", json::Value(context.dataset_id)},
                                       {"actionId", json::Value(action.action_id)},
                                       {"invokerUserId", json::Value(context.invoker_user_id)},
                                       {"invokerEmail", json::Value(context.invoker_email)},
                                       {"invokerName", json::Value(context.invoker_name)}});
  return core::encode_base64url(json::to_compact(claim));
}

std::vector<json::Value> direct_edit_operations(std::span<const core::ChangeRow> rows, std::uint64_t run_id) {
  std::vector<json::Value> operations;
  operations.reserve(rows.size());
  for (const core::ChangeRow& row : rows) {
    json::Object operation;
    // Built from the run number and the row's own index, not its place in the list: run 7 and row
    // 2 give "writeback-7-direct-2". Row indexes must therefore be unique within a change set for
    // the ids to be.
    operation.push_back_unchecked("operationId", json::Value(fmt::format("writeback-{}-direct-{}", run_id, row.row_index)));
    switch (row.kind) {
      case core::WriteOperation::Update: {
        operation.push_back_unchecked("recordId", json::Value(row.row_id));
        operation.push_back_unchecked("editedFromVersion", json::Value(row.version));
        json::Object fields = row.new_;
        // Cleared fields go in after the new values are copied, each as an explicit null; a field
        // merely left out would not say that it was emptied.
        for (const std::string& cleared : row.cleared) fields.insert(cleared, json::Value());
        operation.push_back_unchecked("fields", json::Value(std::move(fields)));
        break;
      }
      case core::WriteOperation::Insert: operation.push_back_unchecked("fields", json::Value(row.new_)); break;
      case core::WriteOperation::Delete:
        operation.push_back_unchecked("recordId", json::Value(row.row_id));
        operation.push_back_unchecked("editedFromVersion", json::Value(row.version));
        operation.push_back_unchecked("delete", json::Value(true));
        break;
    }
    operations.emplace_back(std::move(operation));
  }
  return operations;
}

asio::awaitable<core::WritebackProgress> run_writeback(const WritebackRunContext& context,
                                                       const std::vector<WriteStep>& steps,
                                                       core::WritebackProgress progress,
                                                       const WritebackProgressSink& sink) {
  progress.status = "running";
  // Keyed by row index across all steps, since several actions can each reject the same row.
  std::unordered_map<std::uint32_t, core::RejectedRow> rejected;
  bool stopped = false;
  for (std::size_t i = 0; i < steps.size() && !stopped; ++i) {
    progress.step_index = i;
    progress.step_name = plan_step_name(steps[i]);
    // Sent before the step starts, so a watcher sees the name of the step that is about to run.
    sink(progress);
    auto running = run_step(context, steps[i], progress, sink);
    StepResult result = co_await std::move(running);
    for (StepReceipt& receipt : result.receipts) {
      if (receipt.receipt.outcome == core::WriteOutcome::Ok) continue;
      // `try_emplace` leaves an existing entry alone. If step 0 rejects row 4 and step 1 rejects
      // it again, the message and action name of step 0 remain.
      rejected.try_emplace(receipt.receipt.row_index,
                           core::RejectedRow{receipt.receipt.row_index, receipt.receipt.outcome,
                                             std::move(receipt.receipt.message), std::move(receipt.action_name)});
    }
    if (result.error) {
      progress.status = "failed";
      progress.failed_step = i;
      // A connection step holds the record by reference and may have put a single action's name
      // here already; that is kept, since the step name can be several names joined by ", ".
      if (progress.failed_action_name.empty()) progress.failed_action_name = progress.step_name;
      progress.message = std::move(*result.error);
      stopped = true;
    } else if (result.dry_run_passed) {
      // A passed dry run also ends as "failed", because its rows weren't written. `dry_run_passed`
      // is what tells it from a real failure, here and in the test before logging.
      progress.status = "failed";
      progress.dry_run = true;
      progress.dry_run_passed = true;
      progress.failed_step = i;
      progress.failed_action_name = progress.step_name;
      progress.message = fmt::format(
          "Dry run of {} passed and nothing was written. Its dry run is now off: save again to write.",
          progress.step_name);
      stopped = true;
    }
  }
  // The list is rebuilt from the map, replacing whatever the record held. The map has no order of
  // its own, so the sort by row index gives the same list for the same rejections.
  progress.rejected.clear();
  progress.rejected.reserve(rejected.size());
  for (auto& [row, entry] : rejected) progress.rejected.push_back(std::move(entry));
  std::ranges::sort(progress.rejected, {}, &core::RejectedRow::row_index);
  progress.rows_rejected = progress.rejected.size();
  // The counts are unsigned, so the comparison keeps more rejections than rows from wrapping round
  // to a huge number. Five rows with two rejected give 3.
  progress.rows_ok = progress.rows_in > progress.rows_rejected ? progress.rows_in - progress.rows_rejected : 0;
  if (stopped && !progress.dry_run_passed) {
    // `failed_step` can be read without a test because both branches that set `stopped` set it
    // first.
    trace::emit_if_enabled(kRunFailed, context.run_id, context.dataset_id, *progress.failed_step, progress.message);
  }
  if (!stopped) {
    progress.status = progress.rows_rejected > 0 ? "partial" : "succeeded";
    // The test for an empty plan keeps `size() - 1` from wrapping; three steps give 2.
    progress.step_index = steps.empty() ? 0 : steps.size() - 1;
  }
  sink(progress);
  co_return progress;
}

asio::awaitable<core::WritebackProgress> run_writeback_task(WritebackRunContext context, std::vector<WriteStep> steps,
                                                            core::WritebackProgress progress,
                                                            WritebackProgressSink sink) {
  // The context, steps and sink go by reference to this coroutine's parameters, which stay alive
  // in its frame until the awaited run ends. Only the progress record is handed over.
  auto running = run_writeback(context, steps, std::move(progress), sink);
  auto done = co_await std::move(running);
  co_return done;
}

}  // namespace qvr::desktop
