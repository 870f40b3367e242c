/*
 * Refreshes one library dataset at once, whatever its schedule, and returns what the read did or
 * why it was refused. It loads the schema, finds the connection, checks the query text, and then
 * takes two guards: an entry in the given tables and a claim stored with the dataset. Refusals up
 * to that point come back without a run being recorded here. Once the read has ended, its outcome
 * is recorded, good or bad, before it is returned.
 */
#include "qvr-desktop-core/refresh/library_refresh.hpp"

#include <optional>
#include <string>
#include <utility>

#include "qvr-desktop-core/typed/text_resolution.hpp"
#include "qvr-desktop-core/command_error.hpp"
#include "connections/library_connections.hpp"
#include "desktop/claim_holder.hpp"
#include "qvr-desktop-core/refresh/read_outcome.hpp"
#include "qvr-desktop-core/refresh/refresh_record.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/datasets/refresh_claims.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"

namespace qvr::desktop {

namespace core = tabrix::core;
namespace engine = tabrix::engine;
using Refreshed = std::expected<RefreshReadOutcome, connect::CmdError>;

namespace {

connect::CmdError refresh_error(std::string code, std::string message) {
  return connect::CmdError{std::move(code), std::move(message), std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace

boost::asio::awaitable<Refreshed> refresh_library_dataset(DesktopState& state, const RefreshServices& services,
                                                          std::uint64_t library, std::uint64_t dataset,
                                                          bool everything, RefreshTables& tables) {
  const std::shared_ptr<engine::Engine> engine = state.host().engine();
  auto loading = engine::load_dataset_schema(*engine, library, dataset);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(command_error_from_engine(std::move(loaded.error())));
  const core::DatasetSchema schema = std::move(*loaded);
  // Without a kept database read whose parameters are filled there is nothing to run again.
  const std::optional<KeptDatabaseRead> kept = kept_database_read(schema.binding);
  if (!kept) co_return std::unexpected(refresh_error("notRefreshable", std::string(kNotRefreshableMessage)));

  // The computer tenant is no workspace: its connections are found with no scope.
  const std::optional<std::uint64_t> scope =
      library == core::kComputerTenant ? std::nullopt : std::optional<std::uint64_t>(library);
  auto finding = find_library_connection(engine->store(), scope, kept->connection.connection_id);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found.error()));
  core::Connection connection = std::move(found->stored.connection);

  // Refused before the claim, so an unapproved text writes nothing.
  core::Query probe = kept->source.query;
  auto resolving = resolve_approved_query_text(state, connection, probe);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));

  // The first use makes the id and saves the settings, a disk write.
  auto identifying = engine->blocking_pool().run([&state] { return state.desktop_computer_id(); });
  auto identified = co_await std::move(identifying);
  if (!identified) co_return std::unexpected(command_error_failed(std::move(identified.error().message)));
  const std::string computer_id = std::move(*identified);

  // Held to the end: the stored claim of this computer does not keep a second run of it out.
  const std::optional<RefreshTables::Running> running = tables.start_running({library, dataset});
  // The other run shares these tables with this one, so the message names this computer as the
  // holder.
  if (!running)
    co_return std::unexpected(
        refresh_error("refreshRunning", core::refresh_claim_held_text({computer_of_holder(computer_id)})));

  auto claiming = engine::claim_dataset_refresh(*engine, library, dataset, computer_id, true, engine::sync_dataset_jobs);
  auto claimed = co_await std::move(claiming);
  if (!claimed) co_return std::unexpected(command_error_from_engine(std::move(claimed.error())));
  // A claim held by another run is a successful answer from the engine, hence this separate test;
  // the message names its holder.
  if (claimed->held)
    co_return std::unexpected(refresh_error(
        "refreshRunning", core::refresh_claim_held_text({computer_of_holder(claimed->held->claimed_by)})));

  // Taken after the claim, so the recorded run does not include the time spent on the checks
  // above.
  const core::UtcDateTime started_at = engine::utc_now(*engine);
  auto reading = read_dataset_for_refresh(services, std::move(connection), state, schema,
                                          everything ? "Reloaded everything" : "Refreshed", library, everything);
  RefreshOutcome outcome = co_await std::move(reading);
  // `outcome` is passed by value, as it is still needed below. Recording also drops this
  // computer's claim, so a failed read has to be recorded too or the claim would stay.
  auto recording = record_refresh(*engine, library, dataset, started_at, computer_id, outcome,
                                  state.current_account_number());
  co_await std::move(recording);
  if (!outcome) co_return std::unexpected(refresh_error("import", std::move(outcome.error())));
  co_return std::move(*outcome);
}

}  // namespace qvr::desktop
