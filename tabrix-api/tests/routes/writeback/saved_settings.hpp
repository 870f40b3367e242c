#pragma once
// What the write-back save tests read back and send: the settings as the dataset's stored schema
// document holds them, times as the documents write them, and the write-back service's headers.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "routes/route_world.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::api::test {

/// The write-back settings of the stored schema document of `dataset` in workspace 7; empty when
/// it has none.
inline core::WritebackSettings stored_writeback(const RouteWorld& world, std::uint64_t dataset) {
  const auto bytes = world.file(engine::dataset_subpath(7, dataset, "schema.json"));
  EXPECT_TRUE(bytes) << "no schema document";
  auto schema = core::json::read_json_text<core::DatasetSchema>(bytes.value_or("{}"));
  EXPECT_TRUE(schema) << bytes.value_or("");
  return schema && schema->writeback ? *schema->writeback : core::WritebackSettings{};
}

/// `at` as the documents write it; "" for none.
inline std::string time_text(const std::optional<core::UtcDateTime>& at) {
  std::string out;
  if (at) core::write_rfc3339(out, *at);
  return out;
}

/// The engine's now as the documents write it.
inline std::string engine_now_text(const RouteWorld& world) { return time_text(engine::utc_now(*world.state.engine)); }

/// The write-back service: the launch key with "x-requested-with: qzd".
inline Headers writeback_service() {
  Headers headers = RouteWorld::launch_key();
  headers.emplace_back("x-requested-with", "qzd");
  return headers;
}

}  // namespace tabrix::api::test
