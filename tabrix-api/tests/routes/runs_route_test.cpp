// GET /v1/runs through every layer of the application over a real API state and engine: the
// bounds of `top`, the query strings the reader refuses with their exact answers, a public link
// asking for another report's runs, and a workspace without runs. The caller is the launch key's
// desktop person (owner of workspace 7); for the public link the desktop person is given a link
// claim, which reaches the handler the same way a link's token does.
#include "routes/runs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "credentials/credential_fixture.hpp"
#include "http/app_test_support.hpp"
#include "routes/api_routes_world.hpp"
#include "tabrix-api/routes/api_routes.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/desktop/run_log.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-engine/live/runs.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace tabrix::api::runs_route_test {
namespace {

using test::kLaunchKeyHeader;
using test::make_request;
using test::serve;

constexpr std::uint64_t kWorkspace = 7;

class RunsWorld : public test::ApiRoutesWorld {
 public:
  /// `count` runs of workspace 7, one a second apart, the last the newest; gives them as stored.
  std::vector<core::RunLog> add_runs(int count) {
    std::vector<core::RunLog> stored;
    for (int i = 0; i < count; ++i) {
      core::RunLog log;
      log.dataset_id = 3;
      log.report_id = 9;
      log.kind = core::RunKind::Read;
      log.source = "test";
      log.started_at = *core::UtcDateTime::from_unix_seconds(test::kTokenTime - 10'000 + i);
      log.message = "run " + std::to_string(i);
      auto made = store::test::run_on(io, engine::create_run_record(*state.engine, kWorkspace, std::move(log)));
      EXPECT_TRUE(made);
      if (made) stored.push_back(std::move(*made));
    }
    return stored;
  }

  http::Response get(const std::string& query) {
    return serve(*app, make_request("GET", "/v1/runs" + query, {kLaunchKeyHeader}));
  }
};

std::size_t listed_count(const http::Response& answer) {
  auto value = core::json::parse_value(answer.body);
  const core::json::Array* runs = value ? value->if_array() : nullptr;
  EXPECT_NE(runs, nullptr) << answer.body;
  return runs ? runs->size() : 0;
}

TEST(RunsRoute, TopIsBoundedToOneThroughFiveHundredAndTheNewestComeFirst) {
  RunsWorld world;
  const std::vector<core::RunLog> stored = world.add_runs(502);
  struct Case {
    const char* query;
    std::size_t listed;
  };
  const Case cases[] = {
      {"", 100},
      {"?owner=7", 100},
      {"?top=0", 1},
      {"?top=%2B20", 20},
      {"?top=500", 500},
      {"?top=501", 500},
      {"?top=99999999", 500},
      {"?Top=5&limit=5", 100},
  };
  for (const Case& c : cases) {
    const http::Response answer = world.get(c.query);
    ASSERT_EQ(answer.status, 200) << c.query << " " << answer.body;
    EXPECT_EQ(answer.fields.first("content-type"), "application/json");
    EXPECT_EQ(listed_count(answer), c.listed) << c.query;
  }
  // The answer is the records in their own form, the newest first.
  const std::vector<core::RunLog> newest{stored.rbegin(), stored.rbegin() + 2};
  EXPECT_EQ(world.get("?top=2").body, core::json::write_json_text(newest));
}

TEST(RunsRoute, AQueryStringThatDoesNotReadIsRefusedAsTheReaderWordsIt) {
  RunsWorld world;
  struct Case {
    const char* query;
    const char* failure;
  };
  const Case cases[] = {
      {"?top=+20", "top: invalid digit found in string"},
      {"?top=-1", "top: invalid digit found in string"},
      {"?top=", "top: cannot parse integer from empty string"},
      {"?top=18446744073709551616", "top: number too large to fit in target type"},
      {"?dataset=abc", "dataset: invalid digit found in string"},
      {"?report=1.5", "report: invalid digit found in string"},
      {"?dataset=3&dataset=4", "duplicate field `dataset`"},
      {"?owner=x", "owner: invalid digit found in string"},
  };
  for (const Case& c : cases) {
    const http::Response answer = world.get(c.query);
    EXPECT_EQ(answer.status, 400) << c.query;
    EXPECT_EQ(answer.body, std::string("Failed to deserialize query string: ") + c.failure) << c.query;
  }
}

TEST(RunsRoute, APublicLinkAskingForAnotherReportIsRefusedBeforeAnyCheck) {
  RunsWorld world;
  core::Principal linked = test::desktop_person();
  linked.link = core::LinkScope{kWorkspace, 9, std::nullopt, std::nullopt};
  world.desktop->set_desktop_principal(linked);
  const http::Response answer = world.get("?report=10");
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, R"({"error":"forbidden","message":"a public link sees only its report's runs"})");
}

TEST(RunsRoute, AWorkspaceWithoutRunsAnswersAnEmptyArray) {
  RunsWorld world;
  for (const char* query : {"", "?owner=7&top=5"}) {
    const http::Response answer = world.get(query);
    EXPECT_EQ(answer.status, 200) << query << " " << answer.body;
    EXPECT_EQ(answer.body, "[]") << query;
  }
}

TEST(RunsRoute, AWorkspaceTheCallerIsNoMemberOfIsRefused) {
  RunsWorld world;
  const http::Response answer = world.get("?owner=8");
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, R"({"error":"forbidden","message":"not a member of this tenant"})");
}

}  // namespace
}  // namespace tabrix::api::runs_route_test
