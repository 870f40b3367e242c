#pragma once
// Replay queries for the write-action check tests, stored and listed as the Workbench leaves them.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "access/caches.hpp"
#include "tabrix-engine/queries/queries.hpp"

namespace tabrix::api::test {

/// Replay query `id` named `name` (in `folder`) with `text` and `params`, owned by user 1 and listed in the
/// workspace's catalog; without `stored` only listed, as a drop caught half-way leaves it. The
/// access caches forget the workspace's catalog.
inline void seed_replay_query(RouteWorld& world, std::uint64_t workspace, std::uint64_t id, std::string name,
                              std::string text, bool stored = true,
                              std::optional<std::string> folder = std::nullopt,
                              std::vector<core::ReplayParamDoc> params = {}) {
  core::ReplayQueryDoc doc;
  doc.replay_query_id = id;
  doc.name = name;
  doc.folder = folder;
  doc.owner_user_id = 1;
  doc.text = std::move(text);
  doc.params = std::move(params);
  doc.version = 1;
  if (stored) {
    ASSERT_TRUE(world.run(engine::write_replay_query(world.state.engine->store(), workspace, doc)));
  }
  Seed(world, workspace).catalog([&](core::Catalog& catalog) {
    core::ReplayQuerySummary listed;
    listed.replay_query_id = id;
    listed.name = name;
    listed.folder = folder;
    listed.owner_user_id = 1;
    catalog.replay_queries.insert_or_assign(id, listed);
  });
  world.state.access->forget_catalog(workspace);
}

}  // namespace tabrix::api::test
