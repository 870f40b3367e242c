// Running an import into the local library and keeping its binding and refresh state.
//
// The connector's `run_import` reads the source and writes the rows through the local API; around
// it this command resolves the text, switches a read-through dataset to the job's binding for the
// read (and back when the read fails), stores the field list and the completed binding, moves an
// incremental reload's start and records the run of an existing dataset of a cloud workspace's
// library. Progress goes to the page's channel, which drops what a closed view cannot take, so a
// closed window never ends the import.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "commands/carried_lift.hpp"
#include "commands/command_bodies.hpp"
#include "commands/source_session.hpp"
#include "ipc/arg_read.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/secret_bytes.hpp"
#include "qvr-connect/api/api_client.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "qvr-connect/desktop/source_read.hpp"
#include "qvr-connect/import/import_run.hpp"
#include "qvr-desktop-core/typed/text_resolution.hpp"
#include "qvr-desktop-core/command_error.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/refresh/import_binding.hpp"
#include "qvr-desktop-core/refresh/read_outcome.hpp"
#include "qvr-desktop-core/refresh/refresh_read.hpp"
#include "qvr-desktop-core/refresh/refresh_record.hpp"
#include "ipc/channel.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"

namespace qvr::shell::detail {

namespace {

namespace asio = boost::asio;
namespace connect = qvr::connect;
namespace core = tabrix::core;
namespace engine = tabrix::engine;
namespace json = tabrix::core::json;
namespace trace = tabrix::core::trace;

using ImportRunResult = std::expected<connect::ImportSummary, connect::CmdError>;

constexpr std::string_view kImportRunPutBackFields[] = {"tenant", "dataset", "error"};
constexpr trace::EventDef kImportRunPutBackFailed{trace::Level::Warn, "qvr_shell::import_run",
                                                  "the old binding could not be put back after a failed read",
                                                  kImportRunPutBackFields, __FILE__, __LINE__};

/// Workspaces 1 to 8,999,999,999,999 keep a run log; the computer's library, a staging tenant
/// and 0 do not.
bool import_run_recorded_tenant(std::uint64_t tenant) noexcept {
  return tenant >= 1 && tenant < core::kComputerTenant;
}

bool import_run_columns_only(const connect::ImportTarget& target) noexcept {
  return std::visit([](const auto& t) { return t.columns_only; }, target);
}

connect::CmdError import_run_schema_error(const engine::EngineError& error) {
  return connect::CmdError{"import", error.to_string(), std::nullopt, std::nullopt, std::nullopt};
}

asio::awaitable<std::expected<void, connect::CmdError>> import_run_put_binding(const connect::ApiClient& client,
                                                                               std::uint64_t dataset,
                                                                               std::uint64_t tenant,
                                                                               const core::DatasetBinding& binding) {
  auto putting = connect::put_dataset_binding(client, dataset, tenant, json::write_json_value(binding));
  auto put = co_await std::move(putting);
  if (!put) co_return std::unexpected(desktop::with_kind_text(std::move(put.error())));
  co_return std::expected<void, connect::CmdError>();
}

/// Everything after the secret and before the recording: the text, the binding switch, the
/// import with its undo, the field list, the stored binding and the reload start. `job`'s query
/// takes the resolved text; `secret` is borrowed until the coroutine ends.
asio::awaitable<ImportRunResult> import_run_steps(const App& app, engine::Engine& engine, connect::ImportJob& job,
                                                  core::Connection connection,
                                                  const std::optional<platform::SecretBytes>& secret,
                                                  connect::ImportProgressSink sink) {
  auto resolving = desktop::resolve_approved_query_text(*app.desktop, connection, job.query);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));

  const connect::ApiClient client = app.desktop->local_api_client();
  const auto* existing = std::get_if<connect::import_target::Existing>(&job.target);
  const bool columns_only = import_run_columns_only(job.target);

  // The local API refuses rows for a read-through dataset, so it carries the job's kept binding
  // while it is read; `previous` is what a failed read puts back.
  std::optional<core::DatasetBinding> previous;
  if (existing != nullptr && job.binding && !columns_only && job.binding->mode == core::BindingMode::Kept) {
    auto loading = engine::load_dataset_schema(engine, job.tenant, existing->dataset_id);
    auto schema = co_await std::move(loading);
    if (!schema) co_return std::unexpected(import_run_schema_error(schema.error()));
    if (schema->binding.mode == core::BindingMode::ReadThrough) {
      auto switching = import_run_put_binding(client, existing->dataset_id, job.tenant, *job.binding);
      auto switched = co_await std::move(switching);
      if (!switched) co_return std::unexpected(std::move(switched.error()));
      previous = std::move(schema->binding);
    }
  }

  std::optional<std::span<const std::uint8_t>> secret_bytes;
  if (secret) {
    const std::string_view bytes = secret->view();
    secret_bytes.emplace(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  const connect::ImportRunServices services{platform::real_clock(), platform::secure_token_source(),
                                            app.runtime->connect};
  connect::ImportRunRequest request{.client = client,
                                    .owner = job.tenant,
                                    .connection = std::move(connection),
                                    .secret = secret_bytes,
                                    .read = job.query,
                                    .limits = job.limits.value_or(desktop::kRefreshReadLimits),
                                    .target = job.target};
  auto importing = connect::run_import(services, std::move(request), std::move(sink));
  auto imported = co_await std::move(importing);
  if (!imported) {
    if (previous) {
      auto restoring = import_run_put_binding(client, existing->dataset_id, job.tenant, *previous);
      auto restored = co_await std::move(restoring);
      if (!restored)
        trace::emit_values(kImportRunPutBackFailed, job.tenant, existing->dataset_id,
                           std::string_view(restored.error().message));
    }
    co_return std::unexpected(desktop::with_kind_text(std::move(imported.error())));
  }
  const connect::ImportSummary& outcome = *imported;

  if (existing != nullptr && job.binding && !columns_only &&
      std::holds_alternative<core::ReplaceRule>(existing->reload)) {
    std::vector<connect::DatasetFieldSpec> fields;
    fields.reserve(outcome.fields.size());
    for (const auto& [name, kind] : outcome.fields) fields.push_back({name, kind});
    auto replacing = connect::put_dataset_fields(client, outcome.dataset_id, job.tenant, outcome.dataset_name,
                                                 std::move(fields));
    auto replaced = co_await std::move(replacing);
    if (!replaced) co_return std::unexpected(desktop::with_kind_text(std::move(replaced.error())));
  }
  if (!job.binding) co_return std::move(*imported);

  const core::DatasetBinding stored =
      desktop::finalize_import_binding(*job.binding, job.tenant, outcome, !columns_only, engine::utc_now(engine));
  auto storing = import_run_put_binding(client, outcome.dataset_id, job.tenant, stored);
  auto binding_stored = co_await std::move(storing);
  if (!binding_stored) co_return std::unexpected(std::move(binding_stored.error()));

  if (const std::optional<core::OffsetDateTime> since = desktop::reload_since_of_import(stored, outcome)) {
    const engine::RefreshStateEdit moving = [since](core::RefreshState& state) { state.reload_since_at = since; };
    auto updating = engine::update_refresh_state(engine, job.tenant, outcome.dataset_id, moving,
                                                 engine::sync_dataset_jobs);
    auto updated = co_await std::move(updating);
    if (!updated) co_return std::unexpected(desktop::command_error_from_engine(std::move(updated.error())));
  }
  co_return std::move(*imported);
}

}  // namespace

asio::awaitable<BodyResult> import_run(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_ARG(connect::ImportJob, job, "job");
  auto connection_read = read_whole_connection(call, "job");
  if (!connection_read) co_return text_failure(connection_read.error());
  core::Connection connection = std::move(*connection_read);
  const core::Connection used = connection;
  const std::optional<IpcChannel> channel = bind_channel(app->handle, call, "onProgress");
  connect::ImportProgressSink sink = [channel](const connect::ImportProgress& progress) {
    if (channel) channel->send(json::write_json_text(progress));
  };

  const auto* existing = std::get_if<connect::import_target::Existing>(&job.target);
  const bool recorded = existing != nullptr && !existing->columns_only && import_run_recorded_tenant(job.tenant);
  const std::uint64_t dataset = existing != nullptr ? existing->dataset_id : 0;
  const std::shared_ptr<engine::Engine> held = app->desktop->host().engine();
  const core::UtcDateTime started_at = engine::utc_now(*held);
  const std::uint64_t account = app->desktop->current_account_number();
  // Held in this frame to the answer, so it is wiped however the run ends.
  auto reading = connection_password(*app, connection);
  const std::optional<platform::SecretBytes> secret = co_await std::move(reading);

  auto running = import_run_steps(*app, *held, job, std::move(connection), secret, std::move(sink));
  ImportRunResult result = co_await std::move(running);

  if (recorded) {
    desktop::RefreshOutcome outcome =
        result ? desktop::RefreshOutcome(desktop::describe_read_outcome(*result, "Refreshed", false))
               : desktop::RefreshOutcome(std::unexpected(result.error().message));
    // No computer id: an import holds no refresh claim, and one that this computer's refresh
    // holds meanwhile must stay.
    auto recording = desktop::record_refresh(*held, job.tenant, dataset, started_at, std::string(),
                                             std::move(outcome), account);
    co_await std::move(recording);
  }
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto lifting = lift_carried_connection(*app, used);
  co_await std::move(lifting);
  co_return json_answer(*result);
}

}  // namespace qvr::shell::detail
