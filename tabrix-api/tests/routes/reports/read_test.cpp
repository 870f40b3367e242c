// The two report read routes through every layer of the application: who may open which report
// (links disabled, expired, blocked by a dataset or over a connected dataset, a link or an embed
// asking for another report, the embeds' own refusals, a bad `owner` before any permit, a
// workspace named in the path), the workspace a request acts in, and a guest's openings counted
// on the catalog at most once a minute, by a person or an embed only, with lost races logged.
#include "routes/reports/read.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "routes/reports/view.hpp"
#include "tabrix-api/state/limits.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::api::report_read_test {
namespace {

using namespace std::chrono_literals;
using core::AccessLevel;
using core::AccountRole;
using core::json::Object;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

constexpr std::uint64_t kWorkspace = 7;
constexpr std::uint64_t kGuest = 30, kViewer = 31, kEmbedGuest = 32;
/// The viewers that embeds act as: the tests' own, and `RouteWorld::mint_embed`'s.
constexpr std::uint64_t kEmbedViewer = 40, kEmbedder = 42;

constexpr std::string_view kLinkShut = R"(403 {"error":"forbidden","message":"this link isn't available"})";
constexpr std::string_view kNotMember = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";

/// An embed token presented as embeds present theirs.
Headers bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }

core::UtcDateTime now_of(const RouteWorld& world) {
  return core::UtcDateTime::from_sys_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(world.engine_clock->wall_now()));
}

std::string text_of(const core::UtcDateTime& time) {
  std::string out;
  core::write_rfc3339(out, time);
  return out;
}

/// Datasets 1 "Sales", 2 "Closed" (its source forbids public reports), 3 and 4 joined by a
/// connection. Reports, each with a public link: 1 "Open" (Sales; link open; embedding shown to
/// signed-in people; the guests' and others' grants with guest shares), 2 "Off" (link disabled), 3
/// "Expired" (its link expires now), 4 "Closed" (reads Closed), 5 "Joined" (reads dataset 3), 6
/// "Gone" (deleted). Every grant on "Open" is view with a guest share.
struct ReadWorld {
  ReadWorld() {
    Seed seed(world);
    const std::uint64_t sales = seed.dataset("Sales", {"Region:text"}, {R"({"Region":"North"})"});
    const std::uint64_t closed = seed.dataset("Closed", {"Region:text"});
    const std::uint64_t joined = seed.dataset("Joined", {"Region:text"});
    const std::uint64_t partner = seed.dataset("Partner", {"Region:text"});
    EXPECT_EQ(seed.report("Open", {sales}), 1u);
    EXPECT_EQ(seed.report("Off", {sales}), 2u);
    EXPECT_EQ(seed.report("Expired", {sales}), 3u);
    EXPECT_EQ(seed.report("Closed", {closed}), 4u);
    EXPECT_EQ(seed.report("Joined", {joined}), 5u);
    EXPECT_EQ(seed.report("Gone", {sales}), 6u);
    EXPECT_TRUE(world.run(engine::delete_report(*world.state.engine, kWorkspace, 6, 1)));
    const core::UtcDateTime now = now_of(world);
    seed.catalog([&](core::Catalog& c) {
      for (auto& [id, report] : c.reports) {
        core::PublicLink link;
        link.enabled = id != 2;
        link.set_by = 1;
        link.set_at = now;
        if (id == 3) link.expires_at = now;
        report.public_link = link;
      }
      c.reports.at(1).embed = core::EmbedSetting{true, {}, 1, now};
      const core::Grant shared{AccessLevel::View, 1, std::nullopt, core::GuestShare{now, false, std::nullopt, std::nullopt, 0}};
      for (const std::uint64_t user : {kGuest, kViewer, kEmbedGuest, kEmbedViewer, kEmbedder, std::uint64_t{1}, std::uint64_t{0}})
        c.reports.at(1).grants.insert_or_assign(user, shared);
      c.datasets.at(closed).binding.allow_public_reports = false;
      c.connections[1] = core::DatasetConnectionSummary{};
      c.connections[1].connection_id = 1;
      c.connections[1].from_dataset_id = joined;
      c.connections[1].to_dataset_id = partner;
    });
  }

  /// An embed of `report` as user `user` with `role` in the workspace; shown by client "c" unless
  /// `client` is false.
  std::string embed(std::uint64_t report, std::uint64_t user, AccountRole role, bool client = true) {
    Object scope{{"tenantId", kWorkspace}, {"reportId", report}};
    if (client) scope.insert("clientId", "c");
    return world.mint(Object{{"typ", "embed"},
                             {"exp", test::route_world_detail::kIssued + 900},
                             {"sub", std::to_string(user)},
                             {"name", "User " + std::to_string(user)},
                             {"memberships", core::json::Array{core::json::write_json_value(test::member_of(kWorkspace, role))}},
                             {"embed", std::move(scope)}});
  }

  /// The request through the application on the world's runtime, then whatever it left running
  /// there (the guest-opening task) to its end.
  http::Response open(const std::string& target, const Headers& headers) {
    http::Request request{"GET", target, 11, {}};
    for (const auto& [name, value] : headers) request.fields.add(name, value);
    http::MemoryBody body{std::string()};
    http::Response answer = world.run(world.app->serve(request, body));
    world.io.restart();
    world.io.run();
    return answer;
  }

  /// The guest share of `user` on report 1 as the catalog holds it: "{openCount} {openedAt}".
  std::string share_of(std::uint64_t user) {
    auto catalog = world.run(engine::load_catalog(*world.state.engine, kWorkspace));
    EXPECT_TRUE(catalog);
    if (!catalog) return "";
    const core::GuestShare& share = *catalog->reports.at(1).grants.at(user).share;
    return std::to_string(share.open_count) + " " + (share.opened_at ? text_of(*share.opened_at) : "-");
  }

  RouteWorld world;
};

TEST(ReportRead, WhoMayOpenWhichReport) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ReadWorld w;
  RouteWorld& world = w.world;
  const auto link = [&](std::uint64_t report) { return test::session_cookie(world.mint_link(kWorkspace, report)); };
  const auto embed = [&](std::uint64_t report, bool client = true) {
    return bearer(w.embed(report, kEmbedViewer, AccountRole::Viewer, client));
  };
  const Headers member_of_7 = world.person(21, {test::member_of(kWorkspace, AccountRole::Owner)});
  struct Case {
    const char* what;
    std::string target;
    Headers headers;
    std::string answer;  // the whole answer, or "200" for a view
  };
  const Case cases[] = {
      {"an open link", "/v1/reports/1", link(1), "200"},
      {"a disabled link", "/v1/reports/2", link(2), std::string(kLinkShut)},
      {"a link expiring now", "/v1/reports/3", link(3), std::string(kLinkShut)},
      {"a link over a dataset that forbids public reports", "/v1/reports/4", link(4), std::string(kLinkShut)},
      {"a link over a connected dataset", "/v1/reports/5", link(5), std::string(kLinkShut)},
      {"a link for report 1 asking for 2", "/v1/reports/2", link(1),
       R"(403 {"error":"forbidden","message":"no permission on this item"})"},
      {"an embed", "/v1/reports/1", embed(1), "200"},
      {"an embed without a client where the setting shows it", "/v1/reports/1", embed(1, false), "200"},
      {"an embed of a deleted report", "/v1/reports/6", embed(6),
       R"(403 {"error":"forbidden","message":"this report isn't available"})"},
      {"an embed without a client and no setting", "/v1/reports/2", embed(2, false),
       R"(403 {"error":"forbidden","message":"this report isn't shown embedded to signed-in people: its Embedding setting is off"})"},
      {"an embed of report 1 asking for 2", "/v1/reports/2", embed(1),
       R"(403 {"error":"forbidden","message":"no permission on this item"})"},
      {"a deleted report to its owner", "/v1/reports/6?owner=7", RouteWorld::launch_key(),
       R"(404 {"error":"notFound","message":"not found: report 6"})"},
      {"the workspace in the path", "/v1/reports/7/1", member_of_7, "200"},
      {"a query string, which the path's workspace route never reads", "/v1/reports/7/1?owner=x", member_of_7, "200"},
      {"a link in the path's workspace", "/v1/reports/7/1", link(1), "200"},
      {"an embed by policy", "/v1/reports/7/1", embed(1),
       R"(403 {"error":"forbidden","message":"an embedded report can only read itself and its rows"})"},
      {"a workspace the caller is not in", "/v1/reports/8/1", member_of_7, std::string(kNotMember)},
      {"a report the path's workspace lacks", "/v1/reports/7/99", RouteWorld::launch_key(),
       R"(404 {"error":"notFound","message":"not found: report 99"})"},
      {"a path that is not a number", "/v1/reports/7/x", RouteWorld::launch_key(),
       "400 Failed to deserialize the path: `report`: invalid digit found in string"},
  };
  for (const Case& c : cases) {
    const std::string answer = shown(world.http("GET", c.target, c.headers));
    if (c.answer == "200")
      EXPECT_EQ(answer.substr(0, 4), "200 ") << c.what << ": " << answer;
    else
      EXPECT_EQ(answer, c.answer) << c.what;
  }
}

TEST(ReportRead, ABadOwnerIsRefusedBeforeAnyPermitIsAwaited) {
  ServerSettings settings = test::route_world_settings();
  settings.tenant_request_permits = 1;
  settings.tenant_permit_wait = std::chrono::seconds(0);
  RouteWorld world(settings);
  Seed(world).report("Open");
  auto held = world.run(world.state.limits->take_tenant_request_permit(kWorkspace));
  ASSERT_TRUE(held);
  EXPECT_EQ(shown(world.http("GET", "/v1/reports/1?owner=abc", RouteWorld::launch_key())),
            "400 Failed to deserialize query string: owner: invalid digit found in string");
  EXPECT_EQ(shown(world.http("GET", "/v1/reports/1?owner=7", RouteWorld::launch_key())),
            R"(429 {"error":"limit","message":"too many concurrent requests for this tenant"})");
}

TEST(ReportRead, TheWorkspaceIsOwnerTheLinksTheEmbedsOrTheFirstOwnedOne) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ReadWorld w;
  RouteWorld& world = w.world;
  const auto owner_of = [](const std::string& body) {
    const auto at = body.find(R"("ownerId":)");
    return at == std::string::npos ? body : body.substr(at, body.find(',', at) - at);
  };
  const Headers owns_9_7_4 = world.person(
      21, {test::member_of(9, AccountRole::Admin), test::member_of(kWorkspace, AccountRole::Owner),
           test::member_of(4, AccountRole::Owner)});
  const Headers owns_4_7 =
      world.person(22, {test::member_of(4, AccountRole::Owner), test::member_of(kWorkspace, AccountRole::Owner)});
  const Headers owns_none = world.person(23, {test::member_of(kWorkspace, AccountRole::Editor)}, {kWorkspace});
  const struct {
    const char* what;
    std::string target;
    Headers headers;
    std::string answer;
  } cases[] = {
      {"owner", "/v1/reports/1?owner=7", owns_4_7, R"("ownerId":7)"},
      {"the link's workspace", "/v1/reports/1", test::session_cookie(world.mint_link(kWorkspace, 1)), R"("ownerId":7)"},
      {"the embed's workspace", "/v1/reports/1", bearer(world.mint_embed(kWorkspace, 1)), R"("ownerId":7)"},
      {"the first owned membership", "/v1/reports/1", owns_9_7_4, R"("ownerId":7)"},
      {"the first owned membership is another workspace", "/v1/reports/1", owns_4_7,
       R"(404 {"error":"notFound","message":"not found: report 1"})"},
      {"none owned", "/v1/reports/1", owns_none, std::string(kNotMember)},
  };
  for (const auto& c : cases) EXPECT_EQ(owner_of(shown(world.http("GET", c.target, c.headers))), c.answer) << c.what;
}

TEST(ReportRead, AGuestsOpeningsCountOnceAMinute) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ReadWorld w;
  const Headers guest = w.world.person(kGuest, {test::member_of(kWorkspace, AccountRole::Guest)});
  const std::string first = text_of(now_of(w.world));
  ASSERT_EQ(w.open("/v1/reports/1?owner=7", guest).status, 200);
  EXPECT_EQ(w.share_of(kGuest), "1 " + first);
  w.world.engine_clock->advance(59s);
  ASSERT_EQ(w.open("/v1/reports/1?owner=7", guest).status, 200);
  EXPECT_EQ(w.share_of(kGuest), "1 " + first) << "59 seconds later";
  w.world.engine_clock->advance(2s);
  ASSERT_EQ(w.open("/v1/reports/7/1", guest).status, 200);
  EXPECT_EQ(w.share_of(kGuest), "2 " + text_of(now_of(w.world))) << "61 seconds later, by the path";

  // A guest through an embed counts; a viewer, a link and the launch key never do, though each
  // holds a guest share.
  ASSERT_EQ(w.open("/v1/reports/1", bearer(w.embed(1, kEmbedGuest, AccountRole::Guest))).status, 200);
  EXPECT_EQ(w.share_of(kEmbedGuest), "1 " + text_of(now_of(w.world)));
  const std::string untouched = "0 -";
  ASSERT_EQ(w.open("/v1/reports/1?owner=7", w.world.person(kViewer, {test::member_of(kWorkspace, AccountRole::Viewer)})).status, 200);
  EXPECT_EQ(w.share_of(kViewer), untouched);
  ASSERT_EQ(w.open("/v1/reports/1", test::session_cookie(w.world.mint_link(kWorkspace, 1))).status, 200);
  ASSERT_EQ(w.open("/v1/reports/7/1", test::session_cookie(w.world.mint_link(kWorkspace, 1))).status, 200);
  EXPECT_EQ(w.share_of(0), untouched);
  ASSERT_EQ(w.open("/v1/reports/1?owner=7", RouteWorld::launch_key()).status, 200);
  EXPECT_EQ(w.share_of(1), untouched);
}

TEST(ReportRead, TwentyLostRacesEndTheCountWithTheDebugLineAndNoCount) {
  ReadWorld w;
  core::trace::test::CaptureEvents capture;
  // The first read is the look before any write; the twenty after it are the update's attempts.
  w.world.lose_races("u7/catalog.json", 21);
  w.world.run(count_guest_open_task(w.world.state.engine, kWorkspace, 1, kGuest));
  EXPECT_EQ(w.share_of(kGuest), "0 -");
  std::vector<std::string> lines;
  for (const auto& event : capture.events())
    if (event.target == "tabrix_api::routes::reports") {
      std::string line = std::string(core::trace::level_name(event.level)) + " " + event.message;
      for (std::size_t i = 0; i < event.fields.size(); ++i) {
        line += " " + event.fields[i] + "=";
        if (const auto* n = std::get_if<std::uint64_t>(&event.values[i]))
          line += std::to_string(*n);
        else
          line += std::get<std::string>(event.values[i]);
      }
      lines.push_back(line);
    }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "DEBUG counting a guest's open failed tenant=7 report=1 error=concurrent update: catalog for "
                       "tenant 7"}));
}

}  // namespace
}  // namespace tabrix::api::report_read_test
