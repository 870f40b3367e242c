// The refresh commands of a library's datasets.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "commands/carried_lift.hpp"
#include "commands/command_bodies.hpp"
#include "ipc/arg_read.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "qvr-desktop-core/refresh/refresh_runner.hpp"
#include "qvr-desktop-core/command_error.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/desktop/local_time_zone.hpp"
#include "qvr-desktop-core/refresh/library_refresh.hpp"
#include "qvr-desktop-core/refresh/refresh_read.hpp"
#include "tabrix-core/desktop/run_log.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"

namespace qvr::shell::detail {

namespace {

namespace asio = boost::asio;
namespace core = tabrix::core;
namespace engine = tabrix::engine;
namespace json = tabrix::core::json;

/// What `library_refresh_run` answers, in the order the front end reads.
struct RefreshRunAnswer {
  std::uint64_t rows = 0;
  // Replace is only the starting value; library_refresh_run always sets the mode that the refresh
  // reports.
  core::ReloadMode mode = core::ReloadMode::Replace;
  std::uint64_t removed = 0;
  std::string message;
};

// Each entry ties one member to its JSON key. A member added to the struct also needs an entry
// here to be written.
constexpr json::FieldForm kRefreshRunAnswerFields[] = {
    json::field<&RefreshRunAnswer::rows>("rows"),
    json::field<&RefreshRunAnswer::mode>("mode"),
    json::field<&RefreshRunAnswer::removed>("removed"),
    json::field<&RefreshRunAnswer::message>("message"),
};
constexpr json::RecordForm kRefreshRunAnswer{"struct RefreshRunAnswer", kRefreshRunAnswerFields};

// Chosen by the type tag alone, without a value. Being in the struct's own namespace lets
// argument-dependent lookup find it.
const json::RecordForm& json_form(std::type_identity<RefreshRunAnswer>) { return kRefreshRunAnswer; }

}  // namespace

asio::awaitable<BodyResult> library_refresh_status(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_ARG(std::uint64_t, workspace, "workspaceId");
  QVR_SHELL_ASYNC_ARG(std::uint64_t, dataset, "datasetId");
  // This shared pointer keeps the engine alive across both waits below, even if the desktop lets
  // go of its own meanwhile.
  const std::shared_ptr<engine::Engine> held = app->desktop->host().engine();
  auto loading = engine::load_dataset_schema(*held, workspace, dataset);
  auto schema = co_await std::move(loading);
  if (!schema) co_return std::unexpected(desktop::command_error_from_engine(std::move(schema.error())));
  auto reading = engine::read_refresh_doc(*held, workspace, dataset);
  auto state = co_await std::move(reading);
  if (!state) co_return std::unexpected(desktop::command_error_from_engine(std::move(state.error())));
  const std::string zone = desktop::local_time_zone_name();
  // Taken after both reads, so the time spent waiting for them already counts in the status, and
  // from the engine, whose clock the status is judged by.
  const core::UtcDateTime now = engine::utc_now(*held);
  co_return json_answer(desktop::refresh_status(*schema, *state, zone, now));
}

asio::awaitable<BodyResult> library_refresh_run(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_ARG(std::uint64_t, workspace, "workspaceId");
  QVR_SHELL_ASYNC_ARG(std::uint64_t, dataset, "datasetId");
  QVR_SHELL_ASYNC_ARG(bool, everything, "everything");
  // Lives in the coroutine's frame, so it stays valid while the refresh is suspended. The
  // arguments are out of `call` by now, and `call` is not used after the first wait.
  desktop::RefreshServices services;
  services.credentials = app->credentials;
  services.import.clock = platform::real_clock();
  services.import.tokens = platform::secure_token_source();
  services.import.connect = app->runtime->connect;
  auto refreshing = desktop::refresh_library_dataset(*app->desktop, services, workspace, dataset, everything);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  // The dataset's connection as it was read: the refresh succeeded through it.
  const std::shared_ptr<engine::Engine> held = app->desktop->host().engine();
  // The refresh has already succeeded, so a schema that fails to load is not reported: the lift is
  // skipped and the answer stays a success.
  auto loading = engine::load_dataset_schema(*held, workspace, dataset);
  if (auto schema = co_await std::move(loading)) {
    // Only a binding that keeps a database read has a connection id to lift; for other bindings
    // the command goes straight to its answer.
    if (const auto kept = desktop::kept_database_read(schema->binding)) {
      std::string id = kept->connection.connection_id;
      auto lifting = lift_carried_connection(*app, workspace, std::move(id));
      co_await std::move(lifting);
    }
  }
  // The values follow the order of the struct's members. `rows` and `removed` have the same type,
  // so swapping them in the struct would still compile and silently exchange the two numbers.
  co_return json_answer(RefreshRunAnswer{refreshed->rows, refreshed->mode, refreshed->removed,
                                         std::move(refreshed->summary)});
}

}  // namespace qvr::shell::detail
