/*
 * Takes a change set for a dataset, checks and plans it, and starts the run in the background,
 * answering with the run's number and not its result. The manifest fetched from the local API
 * supplies both the editability the rows are checked against and the actions to plan. Each refusal
 * comes before a run number is taken, so a refused submit leaves no run behind. After that the
 * record is queued, the context filled, and both are moved into a detached task.
 */
#include "qvr-desktop-core/writeback/writeback_submit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "qvr-connect/api/api_paths.hpp"
#include "writeback/change_set_checks.hpp"
#include "writeback/local_api_send.hpp"
#include "writeback/writeback_plan.hpp"
#include "writeback/writeback_run.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/record_dialect.hpp"
#include "tabrix-core/writeback/editability.hpp"

namespace qvr::desktop {

namespace asio = boost::asio;
namespace core = tabrix::core;
namespace json = tabrix::core::json;
using connect::CmdError;

namespace {

CmdError submit_error(std::string code, std::string message) {
  return CmdError{std::move(code), std::move(message), std::nullopt, std::nullopt, std::nullopt};
}

// Gives null both for a value that is no object and for a missing name, so the caller has one case
// to test.
const json::Value* member(const json::Value& value, std::string_view name) {
  const json::Object* object = value.if_object();
  return object != nullptr ? object->find(name) : nullptr;
}

}  // namespace

asio::awaitable<std::expected<core::WritebackSubmitted, CmdError>> writeback_submit(std::shared_ptr<DesktopState> state,
                                                                                   WritebackServices services,
                                                                                   std::uint64_t owner_id,
                                                                                   std::uint64_t dataset_id,
                                                                                   core::ChangeSet change_set) {
  const qvr::connect::ApiClient client = state->local_api_client();
  auto reading = send_local_api_request(
      qvr::connect::local_api_request(client, "GET", qvr::connect::api_paths::dataset_manifest(dataset_id, owner_id)),
      client);
  auto manifest = co_await std::move(reading);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  const json::Value* editable = member(*manifest, "editability");
  std::optional<core::Editability> editability;
  if (editable != nullptr) {
    if (auto read = json::read_json_value<core::Editability>(*editable, json::kDesktopManifestDialect)) {
      editability = std::move(*read);
    }
  }
  // Covers a manifest without the member as well as one whose member can't be read; without it
  // neither the row check nor the direct-edit choice can be made.
  if (!editability) co_return std::unexpected(submit_error("failed", "The dataset's manifest has no editability."));
  if (auto checked = check_change_set(*editability, change_set.rows); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  core::WritebackSettings settings = manifest_writeback(*manifest);
  std::vector<WriteStep> steps = build_writeback_plan(settings.actions, editability->direct, change_set.rows);
  // Besides refusing a submit that would write nothing, this guarantees the `steps.front()` used
  // for the queued record.
  if (steps.empty()) co_return std::unexpected(submit_error("noActions", "Nothing on this dataset writes these rows."));

  const std::shared_ptr<WritebackRunRegistry>& registry = state->writeback_runs();
  const std::uint64_t run = registry->next_run_number();
  core::WritebackProgress queued;
  queued.writeback_run_id = run;
  queued.status = "queued";
  queued.step_count = steps.size();
  queued.step_name = plan_step_name(steps.front());
  queued.rows_in = change_set.rows.size();
  WritebackProgressSink sink(registry, services.windows);
  // Reported before the task is spawned, so "queued" reaches the sink ahead of the run's first
  // "running" record.
  sink(queued);

  const AccessState acting = state->desktop_access_state();
  WritebackRunContext context;
  context.local_api = client;
  context.engine = state->host().engine();
  context.credentials = std::move(services.credentials);
  context.connect = std::move(services.connect);
  context.clock = state->clock();
  context.step_time_limit = services.step_time_limit;
  context.invoker_name = acting.principal_name;
  // An account number of 0 goes into the claim as user 1; any other number is used as it is.
  context.invoker_user_id = acting.account_number == 0 ? 1 : acting.account_number;
  context.account_number = state->current_account_number();
  context.owner = owner_id;
  context.dataset_id = dataset_id;
  context.run_id = run;
  // Moved only now, since the check, the plan and `rows_in` all read the rows first. The actions
  // below are still whole, as the plan works on copies.
  context.rows = std::move(change_set.rows);
  context.actions = std::move(settings.actions);

  const auto executor = co_await asio::this_coro::executor;
  // Everything is moved in because this coroutine returns while the run may still be going. Nobody
  // awaits the task, so its outcome is seen only through the progress given to the sink.
  asio::co_spawn(executor, run_writeback_task(std::move(context), std::move(steps), std::move(queued), std::move(sink)),
                 asio::detached);
  co_return core::WritebackSubmitted{run};
}

}  // namespace qvr::desktop
