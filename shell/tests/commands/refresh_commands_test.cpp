// The refresh commands through the dispatcher on datasets of the computer tenant whose stored
// refresh state the test writes: the status with its due time and live claim, and the refusals of
// a refresh that reach no database.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipc/shell_world.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-engine/catalog/desktop_connections.hpp"
#include "tabrix-engine/datasets/dataset_binding.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/engine.hpp"

namespace qvr::shell::refresh_commands_test {
namespace {

namespace core = tabrix::core;
namespace engine = tabrix::engine;
namespace json = tabrix::core::json;
using test::failure;
using test::ShellWorld;
using test::success;

// The workspace that the datasets and the connection here are stored under. ids() spells the same
// number out as a literal in its JSON, so the two have to agree or the commands would look in
// another workspace.
constexpr std::uint64_t kComputer = core::kComputerTenant;

// Runs an engine coroutine on the world's io context and blocks the test's thread until its result
// is there. Nothing here runs that context, so it has to be running on another thread already, or
// get() would wait for ever. An exception thrown in the coroutine comes out of get().
template <class T>
T wait_for(ShellWorld& world, boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(world.io(), std::move(work), boost::asio::use_future).get();
}

/// A dataset `name` of the computer tenant reading table "public.sales" through connection "pg" in
/// `mode`, with `schedule`, and `stored` (a refresh state's JSON) as its refresh state.
std::uint64_t refresh_dataset(ShellWorld& world, std::string name, core::BindingMode mode,
                              std::optional<core::RefreshSchedule> schedule, const std::optional<std::string>& stored) {
  engine::Engine& eng = *world.api().engine();
  core::DatasetInput input;
  input.name = std::move(name);
  input.fields = {{"id", core::FieldType::Number}, {"amount", core::FieldType::Number}};
  // Every later step needs the new dataset's id, so value() throws here when the creation failed
  // instead of letting the test go on with no dataset.
  const std::uint64_t id = wait_for(world, engine::create_dataset(eng, kComputer, 0, 1, std::move(input))).value().dataset_id;
  core::DatasetBinding binding;
  binding.mode = mode;
  binding.workspace_id = kComputer;
  binding.dataset_id = id;
  core::QuerySource source;
  // The id has to be the one save_pg_connection stores, which is why both tests call that helper
  // before they make a dataset.
  source.connection = core::LocalConnection{"pg", std::nullopt};
  source.query.object = core::ObjectRef{"public.sales", core::ObjectKind::Table};
  source.query.columns = {"id", "amount"};
  binding.source = std::move(source);
  EXPECT_TRUE(wait_for(world, engine::set_dataset_binding(eng, kComputer, id, std::move(binding))));
  // Stored as it is, past the checks a binding's change goes through.
  EXPECT_TRUE(wait_for(world, engine::update_dataset_schema(eng, kComputer, id,
                                                            [&](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
                                                              // The lambda can hold schedule by reference because
                                                              // wait_for returns only after the update is done. An
                                                              // empty optional is written too, which leaves the
                                                              // dataset unscheduled.
                                                              s.binding.refresh_schedule = schedule;
                                                              return {};
                                                            })));
  // With nothing stored the refresh state is left untouched, so the status has to answer from the
  // defaults of a dataset that never ran.
  if (stored) {
    // The state goes through the core's own JSON reader, so a case whose text is malformed throws
    // here during setup and is not mistaken for a wrong status.
    const core::RefreshState state = json::read_json_text<core::RefreshState>(*stored).value();
    EXPECT_TRUE(wait_for(world, engine::update_refresh_state(eng, kComputer, id,
                                                             engine::RefreshStateEdit([state](core::RefreshState& s) {
                                                               // The edit replaces the whole state, so nothing from
                                                               // before is mixed into what the case asked for.
                                                               s = state;
                                                             }))));
  }
  return id;
}

// Returns void because ASSERT_TRUE can only leave a void function. A failure ends this helper but
// not the test that called it, which then goes on without the connection.
void save_pg_connection(ShellWorld& world) {
  core::Connection c;
  c.connection_id = "pg";
  c.name = "Sales database";
  c.owner = core::LibraryOwner{kComputer};
  c.settings.source_type = core::SourceType::PostgreSql;
  c.settings.host = "localhost";
  c.settings.port = 5432;
  c.settings.database = "sales";
  c.credential = core::PasswordCredential{"ann"};
  ASSERT_TRUE(wait_for(world, engine::save_desktop_connection(*world.api().engine(), kComputer, "pg", std::move(c),
                                                              std::nullopt)));
}

// The arguments of a command on one dataset: the workspace as a literal and the dataset's id as a
// bare number, as in {"workspaceId":9000000000000,"datasetId":5}.
std::string ids(std::uint64_t dataset) {
  return R"({"workspaceId":9000000000000,"datasetId":)" + std::to_string(dataset) + "}";
}

// The cases share one world but each has a dataset of its own, so no stored state or claim reaches
// the next case.
TEST(RefreshCommands, TheStatusIsTheStoredStateWithItsDueTimeAndOnlyAClaimThatStillHolds) {
  ShellWorld world;
  save_pg_connection(world);
  // The claim's end is worked out from the engine's own time, one second back, so it is past by
  // the time the command runs. It is written with its quotes, ready to follow "claimedUntil": in
  // the JSON.
  const core::UtcDateTime now = engine::utc_now(*world.api().engine());
  std::string second_ago = "\"";
  core::write_rfc3339(second_ago, core::UtcDateTime::from_unix_seconds(now.unix_seconds() - 1, 0).value());
  second_ago += '"';
  // An open piece of JSON ending in a comma: each case adds its claim or reloadSinceAt and the
  // closing brace.
  const std::string ran = R"({"lastRunAt":"2030-01-01T00:00:00Z","lastStatus":"ok","lastMessage":"Refreshed","lastRows":12,)";
  // It stops right after "claimedUntil":, so a case appends a quoted time and two braces, one for
  // the claim and one for the state. The same piece builds the expected answer, which shows that a
  // live claim comes back as stored.
  const std::string office = R"({"claimedBy":"OFFICE-PC/0123456789ab","claimedUntil":)";
  struct Case {
    const char* label;
    core::BindingMode mode;
    std::optional<core::RefreshSchedule> schedule;
    std::optional<std::string> stored;
    std::string expected;
  };
  // The due time is the last run plus the interval: 00:00 and 60 minutes give 01:00. A
  // read-through dataset has no due time although it has the same interval. A claim whose end has
  // passed is answered as null while the rest of the state stays, and reloadSinceAt keeps the
  // +02:00 offset it was stored with.
  const std::vector<Case> cases = {
      {"Never refreshed and unscheduled", core::BindingMode::Kept, std::nullopt, std::nullopt,
       R"({"lastRunAt":null,"lastStatus":"never","lastMessage":"","lastRows":0,"nextDueAt":null,"reloadSinceAt":null,"claim":null})"},
      {"Claimed by another computer", core::BindingMode::Kept, core::refresh::Interval{60},
       ran + R"("claim":)" + office + R"("2099-01-01T00:00:00Z"}})",
       R"({"lastRunAt":"2030-01-01T00:00:00Z","lastStatus":"ok","lastMessage":"Refreshed","lastRows":12,)"
       R"("nextDueAt":"2030-01-01T01:00:00Z","reloadSinceAt":null,"claim":)" + office + R"("2099-01-01T00:00:00Z"}})"},
      {"Its claim ended a second ago", core::BindingMode::Kept, core::refresh::Interval{60},
       ran + R"("claim":)" + office + second_ago + "}}",
       R"({"lastRunAt":"2030-01-01T00:00:00Z","lastStatus":"ok","lastMessage":"Refreshed","lastRows":12,)"
       R"("nextDueAt":"2030-01-01T01:00:00Z","reloadSinceAt":null,"claim":null})"},
      {"Read through on a schedule", core::BindingMode::ReadThrough, core::refresh::Interval{60},
       ran + R"("reloadSinceAt":"2029-12-31T08:00:00+02:00"})",
       R"({"lastRunAt":"2030-01-01T00:00:00Z","lastStatus":"ok","lastMessage":"Refreshed","lastRows":12,)"
       R"("nextDueAt":null,"reloadSinceAt":"2029-12-31T08:00:00+02:00","claim":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::uint64_t dataset = refresh_dataset(world, c.label, c.mode, c.schedule, c.stored);
    EXPECT_EQ(world.call("library_refresh_status", ids(dataset)), success(c.expected));
  }
  // No dataset 999 was made, and the answer is a notFound error and not the empty status of a
  // dataset that never ran.
  EXPECT_EQ(world.call("library_refresh_status", ids(999)), failure(R"({"code":"notFound","message":"dataset 999"})"));
}

// The refusal depends on the binding's mode alone here: the connection exists and the dataset is
// bound to it, so neither of them can be the reason.
TEST(RefreshCommands, ADatasetReadThroughIsNotRefreshedAndNothingIsWritten) {
  ShellWorld world;
  save_pg_connection(world);
  const std::uint64_t dataset = refresh_dataset(world, "Read through", core::BindingMode::ReadThrough, std::nullopt, std::nullopt);
  EXPECT_EQ(world.call("library_refresh_run", R"({"workspaceId":9000000000000,"datasetId":)" + std::to_string(dataset) +
                                                  R"(,"everything":false})"),
            failure(R"({"code":"notRefreshable","message":"This dataset isn't a kept copy of a database read on this computer."})"));
  // The stored document is read straight from the engine, past the status command, which could
  // hide a claim that had been written and had ended.
  const auto state = wait_for(world, engine::read_refresh_doc(*world.api().engine(), kComputer, dataset));
  ASSERT_TRUE(state);
  // The dataset was made without a stored state, so equality with a default one shows that the
  // refused run left no time, message or claim behind.
  EXPECT_EQ(*state, core::RefreshState{});
}

}  // namespace
}  // namespace qvr::shell::refresh_commands_test
