#pragma once
// The fixture workspace of the access tests (tests/data/access: a catalog with reports, grants,
// groups, folders with a cycle, links, embeds and a connection; the row access of dataset 20),
// stored through the engine in a memory document store, under an API state whose clock stands
// at the instant the catalog's "ending now" dates name.
//
// Workspace 7 keeps the catalog's "nearest" grant rule, workspace 8 holds the same catalog under
// "highest". Report 14's catalog entry lists no dataset while counting one: its datasets come
// from its stored manifest (dataset 26).

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "platform/blocking_pool.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "tabrix-api/server/api_state_build.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/report/report_manifest.hpp"
#include "tabrix-core/workspace/membership.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/stored_datasets.hpp"

namespace tabrix::api::access_test {

inline constexpr std::uint64_t kNearest = 7;
inline constexpr std::uint64_t kHighest = 8;
/// 2024-03-05T14:07:09Z, the "ending now" of the fixture's link and grant.
inline constexpr std::chrono::seconds kNow{1'709'647'629};

inline std::string fixture_text(const std::string& name) {
  std::ifstream in(std::string(TABRIX_TEST_DATA) + "/access/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

template <class T>
T fixture_document(const std::string& name) {
  auto read = core::json::read_json_text<T>(fixture_text(name));
  EXPECT_TRUE(read) << name << ": " << (read ? "" : read.error().message);
  return read ? std::move(*read) : T{};
}

inline core::Principal person(std::uint64_t user, core::AccountRole role, std::uint64_t workspace = kNearest) {
  core::Principal p;
  p.user_id = user;
  core::Membership membership;
  membership.tenant_id = workspace;
  membership.role = role;
  p.memberships = {membership};
  return p;
}

/// Listed in `tenants` only: an editor there.
inline core::Principal tenant_only(std::uint64_t user) {
  core::Principal p;
  p.user_id = user;
  p.tenants = {kNearest};
  return p;
}

inline core::Principal link_to(std::uint64_t report, std::uint64_t workspace = kNearest) {
  core::Principal p;
  p.link = core::LinkScope{workspace, report, std::nullopt, std::nullopt};
  return p;
}

inline core::Principal embedding(core::Principal who, std::uint64_t report, std::optional<std::string> client = {}) {
  core::EmbedScope embed;
  embed.tenant_id = kNearest;
  embed.report_id = report;
  embed.client_id = std::move(client);
  who.embed = std::move(embed);
  return who;
}

class AccessFixture {
 public:
  AccessFixture() {
    core::Catalog catalog = fixture_document<core::Catalog>("catalog.json");
    const auto rows = fixture_document<core::RowAccessDoc>("row_access_20.json");
    for (const std::uint64_t workspace : {kNearest, kHighest}) {
      catalog.grant_rule = workspace == kNearest ? core::GrantRule::Nearest : core::GrantRule::Highest;
      must(engine::test::store_catalog(*state.engine, workspace, catalog));
      must(engine::test::store_row_access(*state.engine, workspace, 20, rows));
      core::ReportManifest manifest;
      manifest.version = 1;
      manifest.report_id = 14;
      manifest.dataset_ids = {26};
      auto committed = run(engine::commit_report_version(state.engine->store(), manifest,
                                                         core::json::Value(core::json::Object{}), workspace, 14,
                                                         std::nullopt));
      EXPECT_TRUE(committed) << committed.error().to_string();
    }
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return store::test::run_on(io, std::move(a));
  }
  void must(boost::asio::awaitable<std::expected<void, engine::EngineError>> a) {
    auto done = run(std::move(a));
    ASSERT_TRUE(done) << done.error().to_string();
  }

  AccessCaches& caches() { return *state.access; }

  boost::asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(2);
  std::shared_ptr<qvr::platform::ManualClock> clock =
      std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{kNow});
  ApiState state = build_api_state(ApiStateInputs{.settings = {},
                                                  .engine_store = store::DocumentStore::memory(pool),
                                                  .trust_store = store::DocumentStore::memory(pool),
                                                  .bus = bus::new_local_bus(),
                                                  .executor = io.get_executor(),
                                                  .engine_clock = clock,
                                                  .hub = nullptr,
                                                  .stop = {}});
};

/// "status code message" of a refusal.
inline std::string refusal_text(const ApiError& error) {
  return std::to_string(error.status) + " " + std::string(error.code) + " " + error.message;
}

}  // namespace tabrix::api::access_test
