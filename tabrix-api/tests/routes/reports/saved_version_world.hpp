#pragma once
// The world of the saved version creation tests (POST "/v1/reports/{id}/saved-versions"): in
// workspace 7 a stored dataset "Sales", a read-through dataset "Live" whose latest version holds
// the stored live result of run "42" beside its current one (run "43" names a version long gone),
// a read-through "Unread" that report "Board" does not bind, and "Board" reading Sales and Live.
// Requests go over real HTTP; the time has a fraction so that answers show how it is written.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "routes/route_world.hpp"
#include "routes/stored_live_result.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/snapshots/saved_versions.hpp"

namespace tabrix::api::test::saved_version_create {

inline constexpr std::uint64_t kWorkspace = 7;

struct SavedVersionWorld {
  SavedVersionWorld() {
    Seed seed(world);
    sales = seed.dataset("Sales", {"Region"}, {R"({"Region":"North"})"});
    live = seed.dataset("Live", {"Region"}, {R"({"Region":"South"})"});
    unread = seed.dataset("Unread", {"Region"}, {R"({"Region":"West"})"});
    engine::Engine& engine = *world.state.engine;
    board = seed.report("Board", {sales, live});
    store_live_result(world, kWorkspace, live, 42);
    auto pinned = world.run(engine::update_dataset_pins(engine, kWorkspace, live, [&](core::Pins& p) {
      run_version = p.runs.at("42");
      p.runs["43"] = p.next_version + 50;
    }));
    EXPECT_TRUE(pinned) << pinned.error().to_string();
    EXPECT_NE(current_version(live), run_version);
    auto edited = world.run(engine::update_dataset_schema(
        engine, kWorkspace, unread, [](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
          s.binding.mode = core::BindingMode::ReadThrough;
          return {};
        }));
    EXPECT_TRUE(edited) << edited.error().to_string();
    world.engine_clock->advance(std::chrono::milliseconds(2250));
  }

  std::uint64_t current_version(std::uint64_t dataset) {
    auto current = world.run(engine::load_current_manifest(*world.state.engine, kWorkspace, dataset, std::nullopt));
    EXPECT_TRUE(current) << current.error().to_string();
    return current ? (*current)->version : 0;
  }
  /// POST ".../saved-versions?owner=7" of `report`; a JSON body when one is given.
  core::test::HttpAnswer post(std::uint64_t report, std::string body = "",
                              const Headers& headers = RouteWorld::launch_key()) {
    const Headers sent = body.empty() ? headers : with_json(headers);
    return world.http("POST", fmt::format("/v1/reports/{}/saved-versions?owner=7", report), sent, std::move(body));
  }
  /// The engine's now moved by `by`, as RFC 3339 text.
  std::string now_plus(std::chrono::nanoseconds by) {
    const core::UtcDateTime now = engine::utc_now(*world.state.engine);
    const auto moved = now.wall().add_seconds(std::chrono::floor<std::chrono::seconds>(by).count());
    EXPECT_TRUE(moved);
    auto shifted = core::UtcDateTime(moved.value_or(now.wall()));
    const auto rest = by - std::chrono::floor<std::chrono::seconds>(by);
    if (rest.count() != 0) {
      const auto sys = shifted.to_sys_time();
      EXPECT_TRUE(sys);
      if (sys) shifted = core::UtcDateTime::from_sys_time(*sys + rest);
    }
    std::string out;
    core::write_rfc3339(out, shifted);
    return out;
  }
  /// How many saved version documents the workspace holds.
  std::size_t saved_versions_stored() const {
    const auto folder = world.folder.path() / "u7" / "saved-versions";
    if (!std::filesystem::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
  }
  /// The stored saved version `id`, as written; none when absent.
  std::optional<std::string> stored(std::uint64_t id) { return world.file(engine::saved_version_path(kWorkspace, id)); }

  RouteWorld world;
  std::uint64_t sales = 0, live = 0, unread = 0, board = 0;
  std::uint64_t run_version = 0;  ///< the version that holds run "42"'s live result
};

}  // namespace tabrix::api::test::saved_version_create
