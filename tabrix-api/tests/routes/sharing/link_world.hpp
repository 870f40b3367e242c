#pragma once
// The world of the report link routes' tests: a route world with one dataset "Sales" and one report
// "Board" reading it in workspace 7, requests over real HTTP, the stored link and the link index
// documents read back from the data folder.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "routes/route_world.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/reports/public_links.hpp"
#include "tabrix-engine/reports/sharing.hpp"

namespace tabrix::api::test::report_links {

inline constexpr std::uint64_t kWorkspace = 7;

inline std::string rfc(const core::UtcDateTime& at) {
  std::string out;
  core::write_rfc3339(out, at);
  return out;
}

/// The text of member `name` of a compact JSON answer; empty when it is absent or not a text.
inline std::string text_member(const std::string& body, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":\"";
  const auto at = body.find(key);
  if (at == std::string::npos) return {};
  const auto from = at + key.size();
  return body.substr(from, body.find('"', from) - from);
}

/// Whether `text` is `length` characters of the URL-safe alphabet.
inline bool url_safe(const std::string& text, std::size_t length) {
  return text.size() == length && text.find_first_not_of(engine::kUrlSafeAlphabet) == std::string::npos;
}

struct LinkWorld {
  LinkWorld() {
    sales = Seed(world).dataset("Sales", {"Region:text"}, {R"({"Region":"North"})"});
    board = Seed(world).report("Board", {sales});
    // A time with a fraction, so that the answers show how it is written.
    world.engine_clock->advance(std::chrono::milliseconds(1500));
  }

  /// `method` of "/v1/reports/{report}/link{rest}?owner=7" over HTTP, with a JSON body when one is
  /// given.
  core::test::HttpAnswer send(std::string method, std::uint64_t report, std::string rest = "", std::string body = "",
                              const Headers& headers = RouteWorld::launch_key()) {
    const std::string target = "/v1/reports/" + std::to_string(report) + "/link" + rest + "?owner=7";
    const Headers sent = body.empty() ? headers : with_json(headers);
    return world.http(std::move(method), target, sent, std::move(body));
  }

  std::optional<core::PublicLink> stored_link(std::uint64_t report) {
    auto catalog = world.run(engine::load_catalog(*world.state.engine, kWorkspace));
    EXPECT_TRUE(catalog) << catalog.error().to_string();
    return catalog ? catalog->reports.at(report).public_link : std::nullopt;
  }

  /// The stored catalog's version in the store.
  store::ObjectVersion catalog_version() {
    auto got = world.run(world.state.engine->store().get_object("u7/catalog.json"));
    EXPECT_TRUE(got && *got);
    return got && *got ? (*got)->version : store::ObjectVersion{};
  }

  /// The stored index of `token`; nothing when there is none.
  std::optional<std::string> index(const std::string& token) { return world.file(engine::link_index_path(token)); }

  std::string index_of_board() const {
    return R"({"tenantId":7,"reportId":)" + std::to_string(board) + "}";
  }

  core::UtcDateTime now() { return engine::utc_now(*world.state.engine); }
  /// The engine's now moved by `by`.
  core::UtcDateTime now_plus(std::chrono::nanoseconds by) {
    return core::UtcDateTime::from_sys_time(*now().to_sys_time() + by);
  }

  RouteWorld world;
  std::uint64_t sales = 0;
  std::uint64_t board = 0;
};

}  // namespace tabrix::api::test::report_links
