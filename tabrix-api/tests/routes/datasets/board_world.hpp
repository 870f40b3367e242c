#pragma once
// The report that the dataset read routes' tests open their datasets through: every kind of
// reader (a public link, two viewers) and a row rule that lets one of them see some rows only.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "routes/route_world.hpp"
#include "access/caches.hpp"
#include "tabrix-testing/stored_datasets.hpp"

namespace tabrix::api::test {

/// Report "Board" of workspace 7 over `datasets`, with its public link on and users 30 and 31
/// granted view; row access on `limited` lets user 30 see the rows whose Region is North and user
/// 31 none. Answers the report's id.
inline std::uint64_t seed_board(RouteWorld& world, std::uint64_t limited, std::vector<std::uint64_t> datasets) {
  constexpr std::uint64_t kBoardWorkspace = 7;
  Seed seed(world);
  const std::uint64_t report = seed.report("Board", std::move(datasets));
  seed.catalog([&](core::Catalog& c) {
    core::PublicLink link;
    link.enabled = true;
    c.reports.at(report).public_link = link;
  });
  seed.grant_report(report, 30, core::AccessLevel::View);
  seed.grant_report(report, 31, core::AccessLevel::View);
  core::RowAccessDoc rules;
  rules.enabled = true;
  rules.field_names = {"Region"};
  rules.users[30] = {{"Region", {"North"}}};
  EXPECT_TRUE(world.run(engine::test::store_row_access(*world.state.engine, kBoardWorkspace, limited, rules)));
  world.state.access->forget_workspace_caches(kBoardWorkspace);
  return report;
}

}  // namespace tabrix::api::test
