#pragma once
// Saved queries written as a finished save leaves them, without the save route: the document
// through the engine, then its summary into the workspace's catalog (the counter moved past it).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "routes/route_world.hpp"
#include "tabrix-core/dataset/saved_query.hpp"
#include "tabrix-engine/queries/queries.hpp"

namespace tabrix::api::test {

inline void seed_saved_query(RouteWorld& world, std::uint64_t workspace, const core::SavedQueryDoc& doc) {
  auto written = world.run(engine::write_saved_query(world.state.engine->store(), workspace, doc));
  ASSERT_TRUE(written) << written.error().to_string();
  Seed(world, workspace).catalog([&](core::Catalog& c) {
    c.saved_queries.insert_or_assign(doc.saved_query_id, core::saved_query_summary(doc));
    c.next_saved_query_id = std::max(c.next_saved_query_id, doc.saved_query_id + 1);
  });
}

}  // namespace tabrix::api::test
