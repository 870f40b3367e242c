// The run's context as the script runner's host: scripts run through the real runner against a
// context over the real engine's library (host_library.hpp), and the context's own answers (the
// continue check, the editor pre-check, the per-run access cache).
#include "tabrix-api/query/context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "query/host_library.hpp"
#include "tabrix-api/query/run_caller.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"
#include "tabrix-query/run/runner.hpp"
#include "tabrix-testing/stored_datasets.hpp"

namespace tabrix::api::context_test {

using namespace host_library;  // NOLINT(google-build-using-namespace): the fixture's names
namespace asio = boost::asio;
using query::ScriptError;

constexpr std::uint64_t kViewer = 8;  // sees the North rows of sales only

/// What a run handed its sink: each result set as lines "a|b|c" (numbers without a fraction),
/// and each error as "number: message".
class RecordingSink final : public query::RunSink {
 public:
  std::vector<std::vector<std::string>> results;
  std::vector<std::string> errors;

  void result_start(std::span<const query::ResultColumn>) override { results.emplace_back(); }
  void result_row(std::span<const formula::FormulaValue> row) override {
    std::string line;
    for (const formula::FormulaValue& cell : row) {
      if (!line.empty()) line += "|";
      if (cell.is_number()) {
        line += fmt::format("{}", cell.as_number());
      } else if (cell.is_text()) {
        line += cell.as_text();
      }
    }
    results.back().push_back(std::move(line));
  }
  void result_end(std::uint64_t, bool) override {}
  void message(std::string_view) override {}
  void plan(const query::PlanNode&) override {}
  void temp_tables(const query::TempTableList&) override {}
  void batch_start(std::uint64_t, std::uint64_t) override {}
  void error(const query::QueryError& error) override {
    errors.push_back(fmt::format("{}: {}", error.number, error.message));
  }
  void statement_bound(const query::StatementBinding&) override {}
};

class QueryContextTest : public HostLibraryTest {
 protected:
  static void SetUpTestSuite() {
    HostLibraryTest::SetUpTestSuite();
    // The viewer's row access to sales: the North rows.
    core::RowAccessDoc rules;
    rules.enabled = true;
    rules.field_names = {"Region"};
    rules.users = {{kViewer, {{"Region", {"North"}}}}};
    auto stored = run(engine::test::store_row_access(*lib().engine, kTenant, lib().sales, rules));
    ASSERT_TRUE(stored) << stored.error().to_string();
  }

  /// The API state over the library's engine, with an in-process query store.
  ApiState state() {
    ApiState s = build_api_state(ApiStateInputs{.settings = {},
                                                .engine_store = lib().counted,
                                                .trust_store = store::DocumentStore::memory(lib().pool),
                                                .bus = bus::new_local_bus(),
                                                .executor = lib().io.get_executor(),
                                                .engine_clock = lib().clock,
                                                .hub = nullptr,
                                                .stop = {}});
    s.engine = lib().engine;
    return s;
  }

  std::unique_ptr<QueryContext> context(core::Principal who, query::QueryLimits limits = {}) {
    return new_query_context(state(), std::move(who), kTenant, "tab-1", nullptr, std::move(limits),
                             query::ClockTexts{"2024-03-05T00:00:00", "2024-03-05T14:07:09"}, monotonic);
  }
  std::unique_ptr<QueryContext> admin() { return context(person({member(core::AccountRole::Admin)})); }
  /// A viewer whom the read check lets read every dataset: the workspace's grants decide that in
  /// the server, the row access is what the cases look at.
  std::unique_ptr<QueryContext> viewer() {
    core::Principal who = person({member(core::AccountRole::Viewer)});
    who.user_id = kViewer;
    auto ctx = context(std::move(who));
    ctx->caller().may_read = [](std::uint64_t) -> asio::awaitable<std::expected<void, ScriptError>> {
      co_return std::expected<void, ScriptError>{};
    };
    return ctx;
  }

  RecordingSink script(QueryContext& ctx, const std::string& text) {
    RecordingSink sink;
    run(query::run_script(ctx, sink, text, false));
    return sink;
  }

  std::shared_ptr<qvr::platform::ManualClock> monotonic = std::make_shared<qvr::platform::ManualClock>();
};

TEST_F(QueryContextTest, CheckRunningTellsTheCancelFirstAndLetsTheDeadlineItselfPass) {
  const ScriptError cancelled = ScriptError::make("Query was cancelled", query::kScriptCancelled);
  const ScriptError late = ScriptError::make(
      "The script ran out of time. Narrow it with WHERE or TOP, or split it into smaller steps", query::kScriptTimedOut);
  const auto deadline = monotonic->now() + std::chrono::seconds(30);
  struct Case {
    const char* what;
    bool with_deadline;
    std::chrono::nanoseconds after_start;
    bool cancel;
    std::optional<ScriptError> expected;
  };
  const Case cases[] = {
      {"no deadline, hours later", false, std::chrono::hours(5), false, std::nullopt},
      {"before the deadline", true, std::chrono::seconds(29), false, std::nullopt},
      {"at the deadline", true, std::chrono::seconds(30), false, std::nullopt},
      {"a nanosecond late", true, std::chrono::seconds(30) + std::chrono::nanoseconds(1), false, late},
      {"cancelled in time", true, std::chrono::seconds(1), true, cancelled},
      {"cancelled and late", true, std::chrono::hours(1), true, cancelled},
  };
  for (const Case& c : cases) {
    monotonic = std::make_shared<qvr::platform::ManualClock>();
    query::QueryLimits limits;
    if (c.with_deadline) limits.deadline = deadline;
    auto ctx = context(person({member(core::AccountRole::Admin)}), limits);
    monotonic->advance(c.after_start);
    if (c.cancel) ctx->cancel_flag()->store(true);
    const auto got = ctx->check_running();
    EXPECT_EQ(got ? std::nullopt : std::optional<ScriptError>(got.error()), c.expected) << c.what;
  }
}

TEST_F(QueryContextTest, AScriptReadsDatasetsByNameAndJoinsThem) {
  auto ctx = admin();
  RecordingSink sink = script(*ctx,
                              "SELECT [Region], COUNT(*) AS [N] FROM [Sales] GROUP BY [Region] ORDER BY [Region];\n"
                              "SELECT s.[Region], COUNT(*) AS [N], MAX(c.[Cost]) AS [Cost] FROM [Sales] s "
                              "JOIN [Costs] c ON c.[Region] = s.[Region] GROUP BY s.[Region] ORDER BY s.[Region]");
  EXPECT_TRUE(sink.errors.empty()) << sink.errors.front();
  ASSERT_EQ(sink.results.size(), 2u);
  EXPECT_EQ(sink.results[0],
            (std::vector<std::string>{"Coast|808", "East|2048", "North|2048", "South|2048", "West|2048"}));
  EXPECT_EQ(sink.results[1], (std::vector<std::string>{"North|2048|10", "South|2048|20"}));
  // The run reports the version it read of each dataset it read.
  const std::map<std::uint64_t, std::uint64_t> versions = ctx->versions().versions();
  EXPECT_EQ(versions.size(), 2u);
  EXPECT_TRUE(versions.contains(lib().sales) && versions.contains(lib().costs));
  EXPECT_EQ(read_or_pinned_version(*ctx, lib().sales), versions.at(lib().sales));
}

TEST_F(QueryContextTest, AViewerSeesOnlyTheRowsRowAccessLeavesAndAnUnreadableDatasetIsNoneToOpen) {
  auto seen = viewer();
  RecordingSink sink = script(*seen, "SELECT [Region], COUNT(*) AS [N] FROM [Sales] GROUP BY [Region]");
  EXPECT_TRUE(sink.errors.empty()) << sink.errors.front();
  ASSERT_EQ(sink.results.size(), 1u);
  EXPECT_EQ(sink.results[0], std::vector<std::string>{"North|2048"});

  // The real read check: a viewer is refused Archive's SALES, which then is no dataset to open.
  core::Principal who = person({member(core::AccountRole::Viewer)});
  who.user_id = kViewer;
  auto refused = context(std::move(who));
  RecordingSink none = script(*refused, "SELECT * FROM [Archive].[SALES]");
  EXPECT_EQ(none.errors,
            std::vector<std::string>{"208: There is no dataset named 'Archive.SALES' that you can open"});

  // A caller whom the row-access lookup refuses gets its message as 50003.
  auto outsider = context(person({}, {}));
  outsider->caller().may_read = [](std::uint64_t) -> asio::awaitable<std::expected<void, ScriptError>> {
    co_return std::expected<void, ScriptError>{};
  };
  RecordingSink out = script(*outsider, "SELECT COUNT(*) FROM [Costs]");
  EXPECT_EQ(out.errors, std::vector<std::string>{"50003: not a member of this tenant"});
  EXPECT_TRUE(outsider->versions().read_datasets().empty());
}

TEST_F(QueryContextTest, APinnedVersionIsReadAndTheRowAccessIsAskedOncePerRun) {
  const std::uint64_t costs = lib().costs;
  auto first = admin();
  RecordingSink before = script(*first, "SELECT [Cost] FROM [Costs] WHERE [Region] = 'North'");
  ASSERT_EQ(before.results.size(), 1u);
  ASSERT_EQ(before.results[0], std::vector<std::string>{"10"});
  const std::uint64_t old_version = first->versions().versions().at(costs);

  // Another writer raises North's cost.
  core::Operation op;
  op.operation_id = "raise-north";
  op.dataset_id = costs;
  op.record_id = 1;
  op.edited_from_version = 1;
  op.fields = core::json::Object{{"Cost", core::json::Value(11.0)}};
  auto receipts = run(engine::commit_dataset(lib().engine, kTenant, costs, {op}, std::nullopt, 42, false));
  ASSERT_TRUE(receipts) << receipts.error().to_string();

  auto pinned = admin();
  pinned->versions().pin(costs, old_version);
  auto now = admin();
  const std::string text = "SELECT [Cost] FROM [Costs] WHERE [Region] = 'North'";
  EXPECT_EQ(script(*pinned, text).results.at(0), std::vector<std::string>{"10"});
  EXPECT_EQ(script(*now, text).results.at(0), std::vector<std::string>{"11"});
  EXPECT_EQ(pinned->versions().versions().at(costs), old_version);
  EXPECT_GT(now->versions().versions().at(costs), old_version);

  // Row access changed during a run is not seen by it: the first lookup's answer is kept.
  auto seen = viewer();
  ASSERT_EQ(script(*seen, "SELECT COUNT(*) FROM [Sales]").results.at(0), std::vector<std::string>{"2048"});
  core::RowAccessDoc wider;
  wider.enabled = true;
  wider.field_names = {"Region"};
  wider.users = {{kViewer, {{"Region", {"North", "South"}}}}};
  ASSERT_TRUE(run(engine::test::store_row_access(*lib().engine, kTenant, lib().sales, wider)));
  EXPECT_EQ(script(*seen, "SELECT COUNT(*) FROM [Sales]").results.at(0), std::vector<std::string>{"2048"});
  EXPECT_EQ(script(*viewer(), "SELECT COUNT(*) FROM [Sales]").results.at(0), std::vector<std::string>{"4096"});
  core::RowAccessDoc north;
  north.enabled = true;
  north.field_names = {"Region"};
  north.users = {{kViewer, {{"Region", {"North"}}}}};
  ASSERT_TRUE(run(engine::test::store_row_access(*lib().engine, kTenant, lib().sales, north)));
}

TEST_F(QueryContextTest, TheEditorPreCheckAndTheAskRefusal) {
  using core::AccountRole;
  core::Principal link = person({member(AccountRole::Admin)});
  link.link = core::LinkScope{kTenant, 1, std::nullopt, std::nullopt};
  struct Case {
    const char* what;
    core::Principal who;
    bool writeback;
    bool passes;
  };
  const Case cases[] = {
      {"editor", person({member(AccountRole::Editor)}), false, true},
      {"owner", person({member(AccountRole::Owner)}), false, true},
      {"viewer", person({member(AccountRole::Viewer)}), false, false},
      {"guest", person({member(AccountRole::Guest)}), false, false},
      {"viewer also in tenants", person({member(AccountRole::Viewer)}, {kTenant}), false, false},
      {"tenants alone", person({}, {kTenant}), false, true},
      {"no standing", person({}, {kTenant + 1}), false, false},
      {"public link", link, false, false},
      {"public link in a write-back run", link, true, true},
  };
  for (const Case& c : cases) {
    auto ctx = context(c.who);
    if (c.writeback) ctx->set_writeback_label("wb-1");
    const auto got = ctx->require_workbench_editor("saving replay queries");
    if (c.passes) {
      EXPECT_TRUE(got) << c.what;
    } else {
      EXPECT_EQ(got.error(), ScriptError::make("Viewers can't use the Query Workbench for saving replay queries",
                                               query::kScriptAskRefused))
          << c.what;
    }
  }
  core::Principal asking = person({member(AccountRole::Admin)});
  asking.ask = core::AskScope{1, kTenant, {}, true, std::nullopt};
  EXPECT_EQ(context(asking)->refuse_if_ask("changing data").error(),
            ScriptError::make("Ask doesn't allow this: changing data", query::kScriptAskRefused));
  EXPECT_TRUE(admin()->refuse_if_ask("changing data"));
}

}  // namespace tabrix::api::context_test
