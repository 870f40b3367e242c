#pragma once
// The world of the report change routes' tests (PUT and DELETE "/v1/reports/{id}", PUT
// "/v1/reports/{id}/keep"): a route world with one dataset "Sales" and one report "Board" reading
// it, requests over real HTTP in workspace 7, the edit lock taken through the engine as the lock
// route takes it, the stored catalog read back with its keep marks, and the callers of the edit
// gate that every one of these routes asks.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "routes/route_world.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/reports/edit_locks.hpp"
#include "tabrix-engine/reports/reports.hpp"

namespace tabrix::api::test::report_changes {

inline constexpr std::uint64_t kWorkspace = 7;

struct ChangeWorld {
  ChangeWorld() {
    sales = Seed(world).dataset("Sales", {"Region:text"}, {R"({"Region":"North"})"});
    board = Seed(world).report("Board", {sales});
    // A time with a fraction, so that the answers show how it is written.
    world.engine_clock->advance(std::chrono::milliseconds(1500));
  }

  /// `method` of "/v1/reports/{report}{rest}?owner=7" over HTTP, with a JSON body when one is given.
  core::test::HttpAnswer send(std::string method, std::uint64_t report, std::string rest = "", std::string body = "",
                              const Headers& headers = RouteWorld::launch_key()) {
    const std::string target = "/v1/reports/" + std::to_string(report) + rest + "?owner=7";
    const Headers sent = body.empty() ? headers : with_json(headers);
    return world.http(std::move(method), target, sent, std::move(body));
  }

  /// `user`, named `name`, takes the edit lock of `report` as the lock route does ("http").
  void lock(std::uint64_t report, std::uint64_t user = 1, std::string name = "You") {
    const auto taken = world.run(
        engine::acquire_report_lock(*world.state.engine, kWorkspace, report, user, std::move(name), "http", false));
    ASSERT_TRUE(taken) << taken.error().to_string();
    ASSERT_TRUE(std::holds_alternative<engine::LockAttempt::Acquired>(taken->outcome));
  }

  /// The stored catalog, keep marks included.
  core::Catalog catalog() {
    auto read = world.run(engine::load_catalog_with_keep_marks(*world.state.engine, kWorkspace));
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? std::move(*read) : core::Catalog{};
  }

  /// The current version of `report` as the engine reads it; 0 when it does not load.
  std::uint64_t current_version(std::uint64_t report) {
    auto current = world.run(engine::load_current_report(world.state.engine->store(), kWorkspace, report));
    return current ? current->manifest.version : 0;
  }

  /// The access caches' catalog of the workspace, to tell whether a route dropped it.
  std::shared_ptr<const core::Catalog> cached_catalog() {
    auto cached = world.run(world.state.access->cached_catalog(kWorkspace));
    EXPECT_TRUE(cached) << cached.error().message;
    return cached ? *cached : nullptr;
  }

  RouteWorld world;
  std::uint64_t sales = 0;
  std::uint64_t board = 0;
};

/// One caller of the edit gate, and the gate's refusal (empty: admitted).
struct GateCase {
  const char* who;
  Headers headers;
  std::string refusal;
};

/// The callers of edit on a report of workspace 7: user 40 is granted edit on it and user 41 view,
/// as `grant` does for a report. Tokens are minted: call only when `RouteWorld::can_mint()`.
inline std::vector<GateCase> edit_gate_cases(RouteWorld& world) {
  using core::AccountRole;
  const std::string needs_edit = R"(403 {"error":"forbidden","message":"needs edit permission"})";
  const std::string no_permission = R"(403 {"error":"forbidden","message":"no permission on this item"})";
  const std::string not_member = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  return {
      {"a guest", world.person(20, {member_of(kWorkspace, AccountRole::Guest)}), no_permission},
      {"a guest granted edit", world.person(40, {member_of(kWorkspace, AccountRole::Guest)}), needs_edit},
      {"a viewer", world.person(21, {member_of(kWorkspace, AccountRole::Viewer)}), no_permission},
      {"a viewer granted view", world.person(41, {member_of(kWorkspace, AccountRole::Viewer)}), needs_edit},
      {"a viewer granted edit", world.person(40, {member_of(kWorkspace, AccountRole::Viewer)}), needs_edit},
      {"an editor", world.person(22, {member_of(kWorkspace, AccountRole::Editor)}), no_permission},
      {"an editor granted view", world.person(41, {member_of(kWorkspace, AccountRole::Editor)}), needs_edit},
      {"an editor granted edit", world.person(40, {member_of(kWorkspace, AccountRole::Editor)}), ""},
      {"a manager", world.person(23, {member_of(kWorkspace, AccountRole::Manager)}), no_permission},
      {"a manager granted edit", world.person(40, {member_of(kWorkspace, AccountRole::Manager)}), ""},
      {"an admin", world.person(24, {member_of(kWorkspace, AccountRole::Admin)}), ""},
      {"an owner", world.person(25, {member_of(kWorkspace, AccountRole::Owner)}), ""},
      {"a member through tenants only", world.person(26, {}, {kWorkspace}), no_permission},
      {"a member through tenants only granted edit", world.person(40, {}, {kWorkspace}), ""},
      {"a member of another workspace", world.person(27, {member_of(8, AccountRole::Owner)}), not_member},
      {"the launch key", RouteWorld::launch_key(), ""},
  };
}

/// The grants `edit_gate_cases` counts on, given on `report`.
inline void grant(RouteWorld& world, std::uint64_t report) {
  Seed(world).grant_report(report, 40, core::AccessLevel::Edit);
  Seed(world).grant_report(report, 41, core::AccessLevel::View);
}

}  // namespace tabrix::api::test::report_changes
