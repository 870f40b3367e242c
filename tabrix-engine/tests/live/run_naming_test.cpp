// Where a run record is filed and whose it is: the zero-padded start in its name, the UTC month of
// its folder, and the tenant written into it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "tabrix-engine/live/runs.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

// The record names no workspace and no run id, so whatever the stored one holds there was set by
// `create_run_record`. `value()` takes for granted that the text parses.
core::RunLog started_log(std::string_view started_at) {
  core::RunLog log;
  log.started_at = core::parse_rfc3339_utc(started_at).value();
  log.source = "orders";
  return log;
}

class RunNamingTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  /// The paths under the tenant's run folder.
  std::vector<std::string> run_paths(std::uint64_t tenant) {
    std::vector<std::string> out;
    const auto listed = run(store.list_objects(runs_prefix(tenant))).value();
    for (const auto& entry : listed) out.push_back(entry.path);
    // Sorted here, so the tests don't depend on the order in which the store lists objects.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(RunNamingTest, TheNameStartsWithTheZeroPaddedStartAndTheFolderIsItsUtcMonth) {
  // The folder follows UTC, not the written offset: 2025-04-01T00:30 at +02:00 is 22:30 UTC on 31
  // March, so it goes to 2025-03. Thirteen digits are a minimum width, and the start after
  // 9999999999999 simply takes fourteen. A start before 1970 is clamped to zero in the name while
  // its folder keeps the real month, 1969-12.
  const struct {
    const char* started_at;
    const char* folder_and_prefix;
  } cases[] = {
      {"2001-09-09T01:46:39.999Z", "2001-09/0999999999999-"},
      {"2001-09-09T01:46:40Z", "2001-09/1000000000000-"},
      {"2025-03-31T23:30:00Z", "2025-03/1743463800000-"},
      {"2025-04-01T00:30:00+02:00", "2025-03/1743460200000-"},
      {"2286-11-20T17:46:39.999Z", "2286-11/9999999999999-"},
      {"2286-11-20T17:46:40Z", "2286-11/10000000000000-"},
      {"1969-12-31T23:59:59.999Z", "1969-12/0000000000000-"},
  };
  // Each case files under a tenant of its own, which is why exactly one path is expected in every
  // round.
  std::uint64_t tenant = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.started_at);
    auto stored = run(create_run_record(*engine, tenant, started_log(c.started_at)));
    ASSERT_TRUE(stored) << stored.error().to_string();
    const std::vector<std::string> paths = run_paths(tenant);
    ASSERT_EQ(paths.size(), 1u);
    const std::string prefix = fmt::format("u{}/runs/{}", tenant, c.folder_and_prefix);
    EXPECT_TRUE(std::regex_match(paths[0], std::regex(prefix + "[0-9a-f]{8}\\.json"))) << paths[0];
    ++tenant;
  }
}

TEST_F(RunNamingTest, TheTenantWinsOverTheWorkspaceTheRecordNamed) {
  core::RunLog log = started_log("2025-03-01T10:00:00Z");
  log.workspace_id = 99;
  auto stored = run(create_run_record(*engine, 7, log));
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(stored->workspace_id, 7u);
  const std::vector<std::string> paths = run_paths(7);
  ASSERT_EQ(paths.size(), 1u);
  // The first `value()` opens the result of the read, the second the optional that would be empty
  // for an absent record.
  EXPECT_EQ(run(read_run_record(store, paths[0])).value().value().workspace_id, 7u);
  EXPECT_TRUE(run_paths(99).empty());
}

TEST_F(RunNamingTest, ARecordGivenBackIsStoredAgainUnderAFreshNameWithItsRunId) {
  auto first = run(create_run_record(*engine, 8, started_log("2025-03-01T10:00:00.125Z")));
  ASSERT_TRUE(first) << first.error().to_string();
  // The record handed in already carries the run id assigned by the first call. That id is kept,
  // and only the digits in the file name are drawn anew.
  auto second = run(create_run_record(*engine, 8, *first));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->run_log_id, first->run_log_id);
  EXPECT_EQ(*second, *first);
  const std::vector<std::string> paths = run_paths(8);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_NE(paths[0], paths[1]);
  for (const std::string& path : paths) EXPECT_EQ(run(read_run_record(store, path)).value().value(), *first);
}

}  // namespace
}  // namespace tabrix::engine
