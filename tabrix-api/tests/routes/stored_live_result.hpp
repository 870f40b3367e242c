#pragma once
// A read-through dataset whose latest version holds a stored live result, as the route tests that
// describe live results seed it: written straight into the route world's store.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "routes/route_world.hpp"
#include "tabrix-core/source/binding_source.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/live_test_support.hpp"

namespace tabrix::api::test {

/// Turns `dataset` of `workspace` into a read-through dataset (a query source, no query
/// definition) whose next version, the latest, holds run `run`'s result over the current version's
/// files, made 250 ms past the engine's clock and not expiring.
inline void store_live_result(RouteWorld& world, std::uint64_t workspace, std::uint64_t dataset, std::uint64_t run) {
  using namespace std::chrono_literals;
  auto schema = world.run(store::get_json<core::DatasetSchema>(world.documents, engine::dataset_schema_path(workspace, dataset)));
  ASSERT_TRUE(schema && *schema);
  core::DatasetSchema bound = (*schema)->document;
  bound.binding.mode = core::BindingMode::ReadThrough;
  bound.binding.source = core::QuerySource{};
  ASSERT_TRUE(world.run(store::put_json(world.documents, engine::dataset_schema_path(workspace, dataset), bound)));
  auto pins = world.run(store::get_json<core::Pins>(world.documents, engine::dataset_pins_path(workspace, dataset)));
  ASSERT_TRUE(pins && *pins);
  core::Pins kept = (*pins)->document;
  auto stored = world.run(store::get_json<core::DatasetManifest>(
      world.documents, engine::dataset_manifest_path(workspace, dataset, kept.current)));
  ASSERT_TRUE(stored && *stored);
  core::DatasetManifest result = (*stored)->document;
  result.version = kept.next_version;
  result.created_at = core::UtcDateTime::from_sys_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(world.engine_clock->wall_now()) + 250ms);
  result.expires_at.reset();
  result.origin = engine::test::live_result_origin(run);
  ASSERT_TRUE(world.run(store::put_json(world.documents, engine::dataset_manifest_path(workspace, dataset, result.version), result)));
  kept.latest = result.version;
  kept.runs[std::to_string(run)] = result.version;
  kept.next_version = result.version + 1;
  ASSERT_TRUE(world.run(store::put_json(world.documents, engine::dataset_pins_path(workspace, dataset), kept)));
}

}  // namespace tabrix::api::test
