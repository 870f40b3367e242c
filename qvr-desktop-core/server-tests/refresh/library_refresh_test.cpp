// Refreshing a kept copy of a PostgreSQL table through the local API running in this process: the
// read's summaries by reload rule, a failed read that leaves the binding alone, and the refresh on
// request with its refusals, its claims and its record in the refresh state and the run log.
#include "qvr-desktop-core/refresh/library_refresh.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/host_resolver.hpp"
#include "platform/random.hpp"
#include "qvr-connect/api/api_client.hpp"
#include "qvr-desktop-core/refresh/refresh_runner.hpp"
#include "qvr-desktop-core/connections/connection_secrets.hpp"
#include "qvr-desktop-core/refresh/refresh_read.hpp"
#include "qvr-local-api/local_api.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-engine/catalog/desktop_connections.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/live/runs.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::desktop {
namespace library_refresh_test {
namespace {

namespace core = tabrix::core;
namespace engine = tabrix::engine;
using tabrix::core::test::PostgreSqlServer;
using tabrix::core::test::TestCertificates;
using tabrix::store::test::run_on;

// The computer's own tenant. The tests hand it to the engine as the owner of datasets and
// connections, and the run log writes it as workspaceId 9000000000000, which the record test
// compares literally.
constexpr std::uint64_t kTenant = tabrix::core::kComputerTenant;
constexpr std::string_view kOrigin = "http://localhost:1420";

// GTEST_SKIP returns from the function it stands in, so this has to be expanded in the test body
// itself, before the world is built: inside a helper it would leave the helper and the test would
// run on without a server.
#define LIBRARY_REFRESH_NEEDS_POSTGRES()                                                   \
  do {                                                                                     \
    if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message(); \
  } while (false)

/// A table `name` of `rows` rows (id, region, amount) in the process's PostgreSQL.
void library_refresh_table(PostgreSqlServer& pg, const std::string& name, int rows) {
  // The drop comes first so that a table left on the shared server under this name can't make the
  // CREATE fail. The name goes in unquoted and PostgreSQL folds it to lower case, so pass
  // lower-case names, as sales_read names the same table. Row 4 of any such table is (4, 'r1',
  // 40).
  pg.sql_or_throw("DROP TABLE IF EXISTS public." + name + ";\nCREATE TABLE public." + name +
                  " (id integer PRIMARY KEY, region text NOT NULL, amount integer NOT NULL);\nINSERT INTO public." +
                  name + " SELECT i, 'r' || (i % 3), i * 10 FROM generate_series(1, " + std::to_string(rows) +
                  ") AS i;");
}

/// The local API on a fresh data folder in this process, the desktop state over it, and a
/// connection "pg" of the computer tenant to `pg` with its password kept.
struct LibraryRefreshWorld {
  // The clock is set first because the API, the desktop state and the import services all share
  // it. The connection is saved last, as that needs the running engine. A fatal gtest assertion
  // can't stand in a constructor, so a failed start throws instead.
  explicit LibraryRefreshWorld(PostgreSqlServer& server) : pg(server) {
    clock->set_wall(std::chrono::system_clock::time_point{} + std::chrono::seconds(1'772'618'400));  // 2026-03-04T10:00Z
    local_api::LocalApiConfig config;
    config.server.data_folder = folder.path() / "data";
    config.server.allowed_origins = std::vector<std::string>{std::string(kOrigin)};
    // Stands in for the sync: it starts nothing and only hands back the sender that the API
    // expects, so no sync work touches the data folder during a test.
    config.start_sync = [this](local_api::LocalApi&, std::uint64_t, std::filesystem::path)
        -> std::expected<platform::WatchSender<bool>, std::string> {
      return platform::WatchSender<bool>(false);
    };
    // Ends at once, so maintenance can't write between a test's steps or keep the io_context busy
    // when the world is torn down.
    config.run_maintenance = [](std::chrono::nanoseconds, platform::WatchReceiver<bool>,
                                std::weak_ptr<local_api::LocalApi>) -> boost::asio::awaitable<void> { co_return; };
    auto started = run_on(io, local_api::start_local_api(
                                  std::move(config), tabrix::api::ServerRuntime{io.get_executor(), pool, clock, clock}));
    if (!started) throw std::runtime_error(started.error().to_string());
    api = std::move(*started);
    state = DesktopState::open(DesktopStateOptions{folder.path() / "data", std::string(kOrigin), api, clock});
    // The connection names its host "localhost", and the import services resolve names through
    // this map, so the entry has to exist before the first import.
    resolver->set("localhost", {boost::asio::ip::make_address("127.0.0.1")});
    services.credentials = credentials;
    services.import =
        qvr::connect::ImportRunServices{clock, platform::secure_token_source(), qvr::connect::ConnectOptions{resolver, {}}};
    // The connection itself carries only the user name. The password lies in the credential store
    // under an entry derived from "pg", so this id must stay the same as the connection_id set in
    // connection().
    EXPECT_TRUE(credentials->write(kCredentialService, connection_secret_entry("pg", 0),
                                   platform::SecretBytes(pg.password())));
    save_connection(connection());
  }
  // The API is shut down while the folder, pool and clock still exist, since members are destroyed
  // only after this body.
  ~LibraryRefreshWorld() {
    (void)run_on(io, local_api::shutdown_local_api(api));
    // An io_context that has stopped returns from run() at once until it is restarted. Restarting
    // and running it again lets handlers left over from the shutdown finish before the objects
    // they use go away.
    io.restart();
    io.run();
  }

  // Builds the same value on each call, so the first import, the direct read and the stored copy
  // all describe one connection.
  [[nodiscard]] core::Connection connection() const {
    core::Connection c;
    c.connection_id = "pg";
    c.name = "Sales database";
    c.owner = core::LibraryOwner{kTenant};
    c.settings.source_type = core::SourceType::PostgreSql;
    c.settings.host = "localhost";
    c.settings.port = pg.port();
    c.settings.database = pg.database();
    c.settings.tls.mode = "strict";
    // The test server's certificate comes from a test authority, so the strict TLS mode needs that
    // authority's certificate given here.
    c.settings.tls.ca_pem = TestCertificates::get().ca().cert_pem;
    c.credential = core::PasswordCredential{pg.superuser()};
    return c;
  }
  void save_connection(core::Connection c) {
    // The save takes the version of the stored copy it replaces, or none when nothing is stored
    // yet. Reading it first lets the same method create the connection and overwrite it later.
    auto stored = run_on(io, engine::load_desktop_connection(api->engine()->store(), kTenant, "pg"));
    std::optional<tabrix::store::ObjectVersion> version;
    if (stored && *stored) version = (*stored)->version;
    ASSERT_TRUE(run_on(io, engine::save_desktop_connection(*api->engine(), kTenant, "pg", std::move(c), version)));
  }

  /// A dataset imported from `table` and then bound to it as a kept copy with `reload`.
  std::uint64_t kept_dataset(const std::string& table, core::ReloadRule reload, bool kept = true) {
    // Imports the table as a new dataset, then rewrites the dataset's binding to point back at the
    // same query. The import leaves neither refresh state nor refresh runs, which the tests rely
    // on when they expect none, or exactly one after a single refresh.
    qvr::connect::ImportRunRequest first{.client = state->local_api_client(),
                                         .owner = kTenant,
                                         .connection = connection(),
                                         .secret = std::span(reinterpret_cast<const std::uint8_t*>(pg.password().data()),
                                                             pg.password().size()),
                                         .read = sales_read(table),
                                         .limits = kRefreshReadLimits,
                                         .target = connect::import_target::New{table, false}};
    auto imported = run_on(io, qvr::connect::run_import(services.import, std::move(first)));
    if (!imported) throw std::runtime_error(imported.error().message);
    // Starts from the binding the import wrote and changes only mode, source and reload, so its
    // other parts reach the API as they were.
    core::DatasetBinding binding = schema(imported->dataset_id).binding;
    binding.mode = kept ? core::BindingMode::Kept : core::BindingMode::ReadThrough;
    core::QuerySource source;
    source.connection = core::LocalConnection{"pg", std::nullopt};
    // The same query as the import, so a later refresh reads the same three columns from the same
    // table.
    source.query = sales_read(table);
    binding.source = std::move(source);
    binding.reload = std::move(reload);
    // The binding goes in through the local API client as JSON. The parse result is dereferenced
    // unchecked because its text was encoded on this very line.
    auto put = run_on(io, qvr::connect::put_dataset_binding(
                              state->local_api_client(), imported->dataset_id, kTenant,
                              *core::json::parse_value(tabrix::store::encode_json(binding))));
    // The method returns an id, so a fatal assertion can't be used here. Throwing ends the test
    // before it works with a half-bound dataset.
    if (!put) throw std::runtime_error("the binding was refused: " + put.error().message);
    return imported->dataset_id;
  }
  static core::Query sales_read(const std::string& table) {
    core::Query read;
    read.object = core::ObjectRef{"public." + table, core::ObjectKind::Table};
    read.columns = {"id", "region", "amount"};
    return read;
  }
  core::DatasetSchema schema(std::uint64_t dataset) {
    return run_on(io, engine::load_dataset_schema(*api->engine(), kTenant, dataset)).value();
  }
  // Gives the stored bytes as they are, so a test can compare the exact JSON. An empty result
  // means that no refresh state was ever written for the dataset, which is how the tests show that
  // nothing claimed it.
  std::optional<std::string> refresh_json(std::uint64_t dataset) {
    auto got = run_on(io, api->engine()->store().get_object(engine::dataset_refresh_path(kTenant, dataset))).value();
    if (!got) return std::nullopt;
    return got->bytes;
  }
  /// The dataset's refresh entries of the run log, newest first.
  std::vector<core::RunLog> refresh_runs(std::uint64_t dataset) {
    auto listed = run_on(io, engine::list_runs(*api->engine(), kTenant, engine::RunFilter{dataset, std::nullopt, 50}));
    std::vector<core::RunLog> runs;
    // Runs of other kinds are dropped, so the counts in the tests are of refreshes alone. The loop
    // takes entries by non-const reference so that they can be moved out of the list.
    for (core::RunLog& r : listed.value())
      if (r.kind == core::RunKind::Refresh) runs.push_back(std::move(r));
    return runs;
  }
  // Calls the read step by itself, with the schema and connection given by hand, whereas refresh()
  // goes through the whole request with its lookups, claim and record.
  RefreshOutcome read(const core::DatasetSchema& schema, std::string prefix, bool everything) {
    return run_on(io, read_dataset_for_refresh(services, connection(), *state, schema, std::move(prefix), kTenant,
                                               everything));
  }
  // By default the marks of running refreshes are those shared by the whole process. A test that
  // sets marks itself passes its own tables, so that it can't hold back another test's datasets.
  std::expected<RefreshReadOutcome, connect::CmdError> refresh(std::uint64_t dataset, bool everything,
                                                               RefreshTables& tables = process_refresh_tables()) {
    return run_on(io, refresh_library_dataset(*state, services, kTenant, dataset, everything, tables));
  }
  /// The rows the dataset holds, and the version holding them.
  std::string rows_of(std::uint64_t dataset) {
    // The text joins row count and version, so comparing it before and after also catches a
    // rewrite that stores the same number of rows under a new version.
    auto manifest = run_on(io, engine::current_manifest(*api->engine(), kTenant, dataset, std::nullopt)).value();
    return std::to_string(manifest.record_count) + " rows in version " + std::to_string(manifest.version);
  }
  // Gives the holder as stored, without looking at the claim's end, so a lapsed claim that nobody
  // removed would still show here.
  std::optional<std::string> run_on_claim(std::uint64_t dataset) {
    auto state = run_on(io, engine::read_refresh_doc(*api->engine(), kTenant, dataset)).value();
    if (!state.claim) return std::nullopt;
    return state.claim->claimed_by;
  }
  // Writes a claim straight into the refresh state, in place of any claim already there. Its end
  // is counted from the engine's clock: ten minutes at 10:00 gives 10:10, and zero seconds gives
  // an end equal to now, which the claims test treats as lapsed.
  void claim_as(std::uint64_t dataset, const std::string& holder, std::chrono::seconds for_) {
    const core::UtcDateTime now = engine::utc_now(*api->engine());
    const core::UtcDateTime until = core::UtcDateTime::from_sys_time(now.to_sys_time().value() + for_);
    auto put = run_on(io, engine::update_refresh_state(*api->engine(), kTenant, dataset, [&](core::RefreshState& s) {
      s.claim = core::RefreshClaim{holder, until};
    }));
    ASSERT_TRUE(put) << put.error().to_string();
  }

  // Members are destroyed in reverse order, so services, state and api are released before the
  // folder, clock, pool and io_context they were built on. Keep that order when adding a member.
  PostgreSqlServer& pg;
  boost::asio::io_context io;
  std::shared_ptr<platform::BlockingPool> pool = std::make_shared<platform::BlockingPool>(2);
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  tabrix::core::test::TempFolder folder;
  std::shared_ptr<local_api::LocalApi> api;
  std::shared_ptr<DesktopState> state;
  std::shared_ptr<platform::CredentialStore> credentials = platform::make_memory_credential_store();
  std::shared_ptr<platform::MapHostResolver> resolver = std::make_shared<platform::MapHostResolver>();
  RefreshServices services;
};

// Reloads by the key column "id" and leaves the rule's other two settings empty. The tests use it
// with `everything` set, to show that a full reload overrides it and reports Replace.
core::ReloadRule incremental_by_id() { return core::IncrementalRule{std::nullopt, core::ReloadKeys{{"id"}}, std::nullopt}; }

// Runs the read step once per reload rule and compares the whole outcome: the summary built on the
// caller's prefix, the row count and the mode. Each case gets its own dataset of the same 20-row
// table, so no case sees what another has stored.
TEST(RefreshRead, TheSummarySaysHowTheReadMetTheRowsTheDatasetKept) {
  LIBRARY_REFRESH_NEEDS_POSTGRES();
  LibraryRefreshWorld world(PostgreSqlServer::tls());
  library_refresh_table(world.pg, "refresh_read_rules", 20);
  struct Case {
    const char* label;
    core::ReloadRule rule;
    bool everything;
    std::string prefix;
    RefreshReadOutcome expected;
  };
  // The prefix is the caller's and the read adds the rest: "Refreshed" stays as it is for a
  // replace and becomes "Refreshed as the next snapshot" for a snapshot. In the last case the rule
  // is incremental, but `everything` turns the mode into Replace.
  const std::vector<Case> cases = {
      {"replace", core::ReplaceRule{}, false, "Refreshed", {"Refreshed", 20, 0, core::ReloadMode::Replace}},
      {"snapshot", core::SnapshotOptions{"2026-03-04", std::nullopt, std::nullopt, "2026-03-03", std::nullopt}, false,
       "Refreshed", {"Refreshed as the next snapshot", 20, 0, core::ReloadMode::Snapshot}},
      {"incremental read whole", incremental_by_id(), true, "Reloaded everything",
       {"Reloaded everything: every row read again", 20, 0, core::ReloadMode::Replace}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::uint64_t dataset = world.kept_dataset("refresh_read_rules", c.rule);
    const core::DatasetSchema before = world.schema(dataset);
    const RefreshOutcome outcome = world.read(before, c.prefix, c.everything);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, c.expected);
    // After a successful read only the source and the reload rule are held equal. The failed read
    // in the next test must leave the whole binding equal.
    EXPECT_EQ(world.schema(dataset).binding.source, before.binding.source);
    EXPECT_EQ(world.schema(dataset).binding.reload, before.binding.reload);
  }
}

// The table is dropped after the import and after the schema was loaded, so the read starts from a
// valid binding and fails only at the source. Binding, fields, row count and version must all be
// as before.
TEST(RefreshRead, AFailedReadGivesItsMessageAndLeavesTheDatasetAsItWas) {
  LIBRARY_REFRESH_NEEDS_POSTGRES();
  LibraryRefreshWorld world(PostgreSqlServer::tls());
  library_refresh_table(world.pg, "refresh_read_gone", 5);
  const std::uint64_t dataset = world.kept_dataset("refresh_read_gone", core::ReplaceRule{});
  const core::DatasetSchema before = world.schema(dataset);
  const std::string rows_before = world.rows_of(dataset);
  world.pg.sql_or_throw("DROP TABLE public.refresh_read_gone;");
  const RefreshOutcome outcome = world.read(before, "Refreshed", false);
  ASSERT_FALSE(outcome);
  // Only the table's name is looked for, so the rest of the message may change without breaking
  // the test.
  EXPECT_NE(outcome.error().find("refresh_read_gone"), std::string::npos) << outcome.error();
  const core::DatasetSchema after = world.schema(dataset);
  EXPECT_EQ(after.binding, before.binding);
  EXPECT_EQ(after.fields, before.fields);
  EXPECT_EQ(world.rows_of(dataset), rows_before);
}

// Covers the three refusals that depend on the dataset itself. Each must come before any claim or
// log entry is made, so the refresh state stays absent and the run log holds no refresh.
TEST(LibraryRefresh, WhatCannotBeRefreshedHereIsRefusedAndNothingIsWritten) {
  LIBRARY_REFRESH_NEEDS_POSTGRES();
  LibraryRefreshWorld world(PostgreSqlServer::tls());
  library_refresh_table(world.pg, "refresh_refused", 5);
  const std::uint64_t read_through = world.kept_dataset("refresh_refused", core::ReplaceRule{}, false);
  const std::uint64_t orphan = world.kept_dataset("refresh_refused", core::ReplaceRule{});
  auto binding = world.schema(orphan).binding;
  // kept_dataset always binds a query source on a local connection, so both std::get calls find
  // their alternative. Only the id changes, which leaves a kept copy whose connection can't be
  // found.
  std::get<core::LocalConnection>(std::get<core::QuerySource>(*binding.source).connection).connection_id = "gone";
  ASSERT_TRUE(run_on(world.io, engine::update_dataset_schema(*world.api->engine(), kTenant, orphan,
                                                             [&](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
                                                               s.binding = binding;
                                                               return {};
                                                             })));
  struct Case {
    const char* label;
    std::uint64_t dataset;
    connect::CmdError error;
  };
  const std::vector<Case> cases = {
      {"read-through", read_through,
       {"notRefreshable", "This dataset isn't a kept copy of a database read on this computer.", std::nullopt,
        std::nullopt, std::nullopt}},
      {"its connection is gone", orphan,
       {"connectionNotFound", "That connection isn't on this computer.", std::nullopt, std::nullopt, std::nullopt}},
      {"no such dataset", 999, {"notFound", "dataset 999", std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The whole error is compared, so its unused optional fields must be empty too. The extra
    // parentheses keep the comma between the template arguments from splitting the macro's
    // arguments.
    EXPECT_EQ(world.refresh(c.dataset, false), (std::expected<RefreshReadOutcome, connect::CmdError>(std::unexpected(c.error))));
    EXPECT_EQ(world.refresh_json(c.dataset), std::nullopt);
    EXPECT_EQ(world.refresh_runs(c.dataset).size(), 0u);
  }
}

// Follows one request from end to end: 1000 rows are imported, 500 are added at the source, and a
// full reload must store 1500 and leave matching entries in the refresh state and the run log.
TEST(LibraryRefresh, ARequestReadsTheSourceAgainAndRecordsTheRunUnderTheAccount) {
  LIBRARY_REFRESH_NEEDS_POSTGRES();
  LibraryRefreshWorld world(PostgreSqlServer::tls());
  library_refresh_table(world.pg, "refresh_request", 1000);
  const std::uint64_t dataset = world.kept_dataset("refresh_request", incremental_by_id());
  // Makes sure that the request works on a dataset without a schedule, and that the state compared
  // below belongs to such a dataset.
  ASSERT_FALSE(world.schema(dataset).binding.refresh_schedule);
  world.pg.sql_or_throw("INSERT INTO public.refresh_request SELECT i, 'r9', i FROM generate_series(1001, 1500) AS i;");

  // Moves the clock from 10:00:00 to 10:00:30, so the times below can only come from the refresh
  // and not from the import.
  world.clock->advance(std::chrono::seconds(30));
  auto refreshed = world.refresh(dataset, true);
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  EXPECT_EQ(refreshed->summary, "Reloaded everything: every row read again");
  EXPECT_EQ(refreshed->rows, 1500u);
  EXPECT_EQ(refreshed->mode, core::ReloadMode::Replace);
  EXPECT_TRUE(world.rows_of(dataset).starts_with("1500 rows in version ")) << world.rows_of(dataset);
  // The exact text also shows that no claim is left behind, as a claim would appear in this JSON.
  EXPECT_EQ(world.refresh_json(dataset),
            R"({"lastRunAt":"2026-03-04T10:00:30Z","lastStatus":"ok","lastRows":1500,"reloadSinceAt":"2026-03-04T10:00:30Z"})");
  const auto runs = world.refresh_runs(dataset);
  ASSERT_EQ(runs.size(), 1u);
  core::RunLog entry = runs[0];
  // The id is given out by the log, so it is zeroed before the comparison. Start and finish are
  // equal because the manual clock stands still during the run.
  entry.run_log_id = 0;
  EXPECT_EQ(tabrix::store::encode_json(entry),
            R"({"runLogId":0,"workspaceId":9000000000000,"datasetId":)" + std::to_string(dataset) +
                R"(,"reportId":0,"kind":"refresh","source":"query","userId":0,"startedAt":"2026-03-04T10:00:30Z",)"
                R"("finishedAt":"2026-03-04T10:00:30Z","outcome":"ok","rowCount":1500,)"
                R"("message":"Reloaded everything: every row read again","mode":"replace","removed":0})");
}

// Each case writes a claim and then asks for a refresh. A live claim of another computer refuses
// it, while a claim of this computer or a lapsed one is taken over and gone afterwards.
TEST(LibraryRefresh, AnotherComputersLiveClaimHoldsItBackAndThisComputersDoesNot) {
  LIBRARY_REFRESH_NEEDS_POSTGRES();
  LibraryRefreshWorld world(PostgreSqlServer::tls());
  library_refresh_table(world.pg, "refresh_claims", 10);
  const std::uint64_t dataset = world.kept_dataset("refresh_claims", core::ReplaceRule{});
  const std::string here = world.state->desktop_computer_id();
  struct Case {
    const char* label;
    std::string holder;
    std::chrono::seconds left;
    std::optional<std::string> refused;  // the message of "refreshRunning"
  };
  // The message names the holder by the part before the slash, so "OFFICE-PC/0123456789ab" reads
  // as OFFICE-PC. For "/x" that part is empty and the message says "Another computer".
  const std::vector<Case> cases = {
      {"a computer's name before its slash", "OFFICE-PC/0123456789ab", std::chrono::minutes(10),
       "OFFICE-PC is refreshing it now; try again when it has finished."},
      {"no name before the slash", "/x", std::chrono::minutes(10),
       "Another computer is refreshing it now; try again when it has finished."},
      {"this computer's own claim", here, std::chrono::minutes(10), std::nullopt},
      {"a claim that has lapsed", "OFFICE-PC/0123456789ab", std::chrono::seconds(0), std::nullopt},
  };
  // Counts the refreshes that should be in the log. The cases share one dataset, so the expected
  // totals run 0, 0, 1, 2: a refusal adds no entry.
  std::size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    world.claim_as(dataset, c.holder, c.left);
    auto refreshed = world.refresh(dataset, false);
    if (c.refused) {
      ASSERT_FALSE(refreshed);
      EXPECT_EQ(refreshed.error().code, "refreshRunning");
      EXPECT_EQ(refreshed.error().message, *c.refused);
      // A refused request must leave the other computer's claim in place, since that computer is
      // still working under it.
      EXPECT_EQ(world.run_on_claim(dataset), c.holder);
    } else {
      ASSERT_TRUE(refreshed) << refreshed.error().message;
      EXPECT_EQ(refreshed->summary, "Refreshed");
      EXPECT_EQ(world.run_on_claim(dataset), std::nullopt);
      ++runs;
    }
    EXPECT_EQ(world.refresh_runs(dataset).size(), runs);
  }
}

// Covers the mark held within this process, which is separate from the stored claim: while it
// exists, both a request and a scheduled pass leave the dataset alone.
TEST(LibraryRefresh, ADatasetThisProcessIsRefreshingIsNeitherAskedForNorScheduledAgainUntilItEnds) {
  LIBRARY_REFRESH_NEEDS_POSTGRES();
  LibraryRefreshWorld world(PostgreSqlServer::tls());
  library_refresh_table(world.pg, "refresh_running", 6);
  const std::uint64_t dataset = world.kept_dataset("refresh_running", core::ReplaceRule{});
  ASSERT_TRUE(run_on(world.io, engine::update_dataset_schema(*world.api->engine(), kTenant, dataset,
                                                             [](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
                                                               s.binding.refresh_schedule = core::refresh::Interval{15};
                                                               return {};
                                                             })));
  const std::string here = world.state->desktop_computer_id();
  // Sixteen minutes are more than the interval of 15, so the pass below skips the dataset because
  // of the mark and not because it isn't due.
  world.clock->advance(std::chrono::minutes(16));  // due since its import
  RefreshTables tables;
  // Runs one scheduled pass at the clock's current time, with the same tables as the requests, so
  // both see the same marks.
  auto pass = [&] {
    const RefreshPassContext context{*world.state, world.services, tables};
    return run_on(world.io, run_due_refreshes(context, kTenant, here, "UTC", engine::utc_now(*world.api->engine())));
  };
  {
    // The mark lasts as long as this object, and the enclosing block ends it. A second start for
    // the same dataset gives nothing, while the one for dataset + 1 is a temporary that is
    // released within its own statement.
    const std::optional<RefreshTables::Running> running = tables.start_running({kTenant, dataset});
    ASSERT_TRUE(running);
    EXPECT_FALSE(tables.start_running({kTenant, dataset}));
    EXPECT_TRUE(tables.start_running({kTenant, dataset + 1})) << "another dataset is not held back";

    auto refused = world.refresh(dataset, false, tables);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "refreshRunning");
    EXPECT_EQ(refused.error().message,
              here.substr(0, here.find('/')) + " is refreshing it now; try again when it has finished.");
    // True here says that the dataset has a schedule, not that it was refreshed: the checks after
    // it find no state and no run.
    EXPECT_TRUE(pass()) << "the dataset is scheduled";
    EXPECT_EQ(world.refresh_json(dataset), std::nullopt) << "neither claimed it";
    EXPECT_EQ(world.refresh_runs(dataset).size(), 0u);
  }
  auto refreshed = world.refresh(dataset, false, tables);
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  EXPECT_EQ(refreshed->rows, 6u);
  // This mark is a temporary too, so it is gone again before the pass below.
  EXPECT_TRUE(tables.start_running({kTenant, dataset})) << "the run's own mark ended with it";
  // The request has just refreshed the dataset, so the clock moves past another interval to make
  // it due again. The two runs counted below are that request and this pass.
  world.clock->advance(std::chrono::minutes(16));
  EXPECT_TRUE(pass());
  EXPECT_EQ(world.refresh_runs(dataset).size(), 2u) << "the pass refreshes it once the mark is gone";
}

// The source goes away after the import, so the request gets as far as its claim and then fails to
// read. The same message must reach the caller, the refresh state and the run log.
TEST(LibraryRefresh, AReadThatFailsIsRecordedFailedReleasesTheClaimAndAnswersImport) {
  LIBRARY_REFRESH_NEEDS_POSTGRES();
  // The test stops its server, so it can't use the one shared with the other tests. It is declared
  // before the world, which keeps a reference to it, and so outlives it.
  PostgreSqlServer own(true);
  LibraryRefreshWorld world(own);
  library_refresh_table(own, "refresh_stopped", 10);
  const std::uint64_t dataset = world.kept_dataset("refresh_stopped", core::ReplaceRule{});
  const std::string rows_before = world.rows_of(dataset);
  own.stop();
  world.clock->advance(std::chrono::seconds(5));
  auto refreshed = world.refresh(dataset, false);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().code, "import");
  EXPECT_FALSE(refreshed.error().message.empty());
  const auto state = run_on(world.io, engine::read_refresh_doc(*world.api->engine(), kTenant, dataset)).value();
  EXPECT_EQ(state.last_status, core::RefreshStatus::Failed);
  EXPECT_EQ(state.last_message, refreshed.error().message);
  // A claim left after a failure would keep other computers from refreshing until it lapsed.
  EXPECT_EQ(state.claim, std::nullopt);
  const auto runs = world.refresh_runs(dataset);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].outcome, core::RunOutcome::Failed);
  EXPECT_EQ(runs[0].message, refreshed.error().message);
  EXPECT_EQ(runs[0].row_count, std::nullopt);
  EXPECT_EQ(world.rows_of(dataset), rows_before);
}

}  // namespace
}  // namespace library_refresh_test
}  // namespace qvr::desktop
