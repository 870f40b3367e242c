// PUT "/v1/reports/{id}/live-share/{dataset}" over HTTP, read back from the dataset's pins file: a
// run's version beating the body's, a blank run naming none, the refusals in their order with
// their texts, the same share twice written once and logged twice, other reports' shares kept,
// the pins' lost races (7 still 204, 8 answer 409), a public link refused before its body is read,
// and the edit gate. The route answers 204 without a body: its golden is the pins file it leaves.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "routes/route_handlers.hpp"
#include "routes/route_world.hpp"
#include "tabrix-api/credentials/credential.hpp"
#include "tabrix-api/credentials/credential_policy.hpp"
#include "tabrix-api/http/request_body.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::api::report_live_share_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::with_json;
using test::route_answers::shown;

// The path built by `put` spells this number out as `owner=7`, so the two have to change together.
constexpr std::uint64_t kWorkspace = 7;

// Four datasets, each set up for its own answers: `live` reads through and is read by both
// reports, `unread` reads through but belongs to no report, `stored` keeps its mode, and `dropped`
// is deleted while "Board" still lists it. The tests look at the pins of `live` alone.
class LiveShare : public ::testing::Test {
 protected:
  void SetUp() override {
    Seed seed(world);
    stored = seed.dataset("Sales", {"Region"}, {R"({"Region":"North"})"});
    live = seed.dataset("Live", {"Region"}, {R"({"Region":"South"})"});
    unread = seed.dataset("Unread", {"Region"}, {R"({"Region":"West"})"});
    dropped = seed.dataset("Dropped", {"Region"});
    engine::Engine& engine = *world.state.engine;
    live_version = current_version(live);
    // Stands for a version that is not stored. It only has to lie beyond the versions that the
    // setup makes.
    missing_version = live_version + 7;
    report = seed.report("Board", {stored, live, dropped});
    // Deleted only after "Board" has been saved with it. The report's list still names the
    // dataset, so the answer is that the dataset is not found, not that the report doesn't read
    // it.
    seed.delete_dataset(dropped);
    other = seed.report("Other", {live});
    // `stored` is left out on purpose: the refusal for a dataset that isn't read-through needs one
    // whose mode was not changed.
    for (const std::uint64_t d : {live, unread}) {
      auto edited = world.run(engine::update_dataset_schema(
          engine, kWorkspace, d, [](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
            s.binding.mode = core::BindingMode::ReadThrough;
            return {};
          }));
      ASSERT_TRUE(edited) << edited.error().to_string();
    }
    // Run 42 points at a version that exists, and run 43 at one that does not, which plays a run
    // whose result is gone. The share of "Other" is there beforehand so that the tests can see
    // whether sharing for "Board" disturbs it.
    auto pinned = world.run(engine::update_dataset_pins(engine, kWorkspace, live, [&](core::Pins& p) {
      p.runs["42"] = live_version;
      p.runs["43"] = live_version + 50;
      p.shares[other] = live_version;
    }));
    ASSERT_TRUE(pinned) << pinned.error().to_string();
  }

  // Returns a value, so it can't use a fatal assertion. A failed load is reported and gives
  // version 0, which the route treats as no version at all.
  std::uint64_t current_version(std::uint64_t dataset) {
    auto current = world.run(engine::load_current_manifest(*world.state.engine, kWorkspace, dataset, std::nullopt));
    EXPECT_TRUE(current) << current.error().to_string();
    return current ? (*current)->version : 0;
  }
  // Without headers the launch key asks. The body goes out as it is given, so a case can send JSON
  // that no serializer would write, such as a member given twice.
  core::test::HttpAnswer put(std::uint64_t on_report, std::uint64_t dataset, std::string body,
                             const Headers& headers = RouteWorld::launch_key()) {
    return world.http("PUT",
                      "/v1/reports/" + std::to_string(on_report) + "/live-share/" + std::to_string(dataset) + "?owner=7",
                      with_json(headers), std::move(body));
  }
  // The raw bytes, for checks that nothing was written. `pins` below reads the same file through
  // the engine, for checks of single shares.
  std::string pins_file() { return world.file(engine::dataset_pins_path(kWorkspace, live)).value_or(""); }
  core::Pins pins() {
    auto read = world.run(engine::load_dataset_pins(*world.state.engine, kWorkspace, live));
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? *read : core::Pins{};
  }

  RouteWorld world;
  std::uint64_t stored = 0, live = 0, unread = 0, dropped = 0, report = 0, other = 0;
  std::uint64_t missing_version = 0, live_version = 0;
};

TEST_F(LiveShare, ARunBeatsTheVersionAndABlankRunNamesNone) {
  const std::string v = std::to_string(live_version);
  // The spaces around the run id are trimmed before the lookup, so "  42 " finds run 42. The
  // body's version is one that is not stored and would be answered with 410 if it were used.
  EXPECT_EQ(shown(put(report, live, R"({"version":)" + std::to_string(missing_version) + R"(,"runId":"  42 "})")), "204 ")
      << "the run's version is shared; the body's, never stored, is not looked at";
  EXPECT_EQ(pins().shares.at(report), live_version);
  EXPECT_EQ(pins().shares.at(other), live_version) << "another report's share stays";

  // The escapes stand in a raw string, so it is the JSON parser that turns them into an em space
  // and a tab. Trimming only ASCII blanks would leave the em space as a run id and end in 410. The
  // unknown member `extra` is ignored.
  EXPECT_EQ(shown(put(report, live, R"({"version":)" + v + R"(,"runId":"\u2003 \t","extra":true})")), "204 ")
      << "a run of White_Space names none: the version is shared";
  EXPECT_EQ(shown(put(report, live, R"({"version":)" + v + R"(,"runId":null})")), "204 ");
  // No version is given, so the 204 can only come from the number having been matched with the run
  // kept under the text "42".
  EXPECT_EQ(shown(put(report, live, R"({"runId":42})")), "204 ") << "a number is a run id too";
  EXPECT_EQ(pins().shares.at(report), live_version);
}

TEST_F(LiveShare, EachRefusalComesInItsOrderWithItsText) {
  const std::string r = std::to_string(report), l = std::to_string(live);
  const std::string neither = R"(400 {"error":"invalid","message":"version or runId names the live result to share"})";
  // Several cases break two rules at once to fix the order. An empty body on report 99 gets the
  // 400 about the body, so that check comes before the report is looked up. Run 42 on `stored`
  // gets the read-through refusal before any run is looked up. Run 77 comes with a good version
  // and still expires, as a named run does not fall back to the version. In the last case column
  // 22 is the closing quote of the second `version` key.
  struct Case {
    const char* what;
    std::uint64_t report;
    std::uint64_t dataset;
    std::string body;
    std::string answer;
  } cases[] = {
      {"an empty body", report, live, "{}", neither},
      {"version 0 and no run", report, live, R"({"version":0,"runId":null})", neither},
      {"a blank run", report, live, R"({"runId":"   "})", neither},
      {"neither, on a report never made", 99, live, "{}", neither},
      {"a report never made", 99, live, R"({"version":1})",
       R"(404 {"error":"notFound","message":"not found: report 99"})"},
      {"a dataset the report does not read", report, unread, R"({"version":1})",
       R"(400 {"error":"invalid","message":"report )" + r + " doesn't read dataset " + std::to_string(unread) + "\"}"},
      {"a dataset deleted since the report was saved", report, dropped, R"({"version":1})",
       R"(404 {"error":"notFound","message":"not found: dataset )" + std::to_string(dropped) + "\"}"},
      {"a dataset that does not read through", report, stored, R"({"runId":"42"})",
       R"(400 {"error":"invalid","message":"dataset )" + std::to_string(stored) +
           " isn't read-through, so it has no live result to share\"}"},
      {"a run whose version is gone", report, live, R"({"runId":"43"})",
       R"(410 {"error":"liveResultExpired","message":"liveResultExpired: live result of run 43 has expired or does not exist"})"},
      {"a run the pins lack", report, live, R"({"runId":" 77 ","version":)" + std::to_string(live_version) + "}",
       R"(410 {"error":"liveResultExpired","message":"liveResultExpired: live result of run 77 has expired or does not exist"})"},
      {"a version no longer stored", report, live, R"({"version":)" + std::to_string(missing_version) + "}",
       R"(410 {"error":"unavailable","message":"gone: dataset )" + l + " version " + std::to_string(missing_version) +
           " is no longer available\"}"},
      {"a version given twice", report, live, R"({"version":1,"version":2})",
       "422 Failed to deserialize the JSON body into the target type: duplicate field `version` at line 1 column 22"},
  };
  // One snapshot serves for all the cases. A write by any of them would still show at the end,
  // because the file is compared byte for byte.
  const std::string before = pins_file();
  for (const Case& c : cases) EXPECT_EQ(shown(put(c.report, c.dataset, c.body)), c.answer) << c.what;
  EXPECT_EQ(pins_file(), before) << "nothing written";
}

TEST_F(LiveShare, TheSameShareTwiceIsWrittenOnceAndLoggedTwice) {
  core::trace::test::CaptureEvents capture;
  const std::string body = R"({"version":)" + std::to_string(live_version) + "}";
  // Counts of the store's writes, not the file's bytes, tell a skipped write from one that stores
  // the same content again.
  const std::uint64_t unwritten = world.faults->writes_seen();
  ASSERT_EQ(shown(put(report, live, body)), "204 ");
  const std::string written = pins_file();
  // The golden holds the report ids and versions which the setup produces, so adding a report or a
  // dataset there, or changing their order, can change the expected text.
  std::ifstream golden(std::string(TABRIX_TEST_DATA) + "/routes/report_live_share_pins.json", std::ios::binary);
  ASSERT_TRUE(golden) << "the golden";
  // The empty braces are the end-of-stream iterator, so the whole file is read. Newlines at its
  // end are then dropped, because the stored pins have none while a text file commonly does.
  std::string expected(std::istreambuf_iterator<char>(golden), {});
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(written, expected) << "the pins as the share left them: the report's entry beside the other's";
  const std::uint64_t writes = world.faults->writes_seen();
  EXPECT_GT(writes, unwritten) << "the first call writes the pins";
  ASSERT_EQ(shown(put(report, live, body)), "204 ");
  EXPECT_EQ(world.faults->writes_seen(), writes) << "the second call writes nothing";
  EXPECT_EQ(pins_file(), written);

  std::vector<core::trace::test::CapturedEvent> shares;
  // Other parts of the server may log during the calls as well, so only the events of this target
  // are counted.
  for (const auto& e : capture.events())
    if (e.target == "tabrix_engine::live_results") shares.push_back(e);
  ASSERT_EQ(shares.size(), 2u);
  for (const auto& e : shares) {
    EXPECT_EQ(e.level, core::trace::Level::Info);
    EXPECT_EQ(e.message, "live-share set");
    EXPECT_EQ(e.fields, (std::vector<std::string>{"tenant", "dataset", "report", "version", "by"}));
    // The values stand in the order of the field names above. The field called `tenant` carries
    // the workspace's id, and the last value is user 1, whom the launch key acts as.
    EXPECT_EQ(e.values, (std::vector<std::variant<std::uint64_t, std::string>>{kWorkspace, live, report, live_version, 1u}));
  }
}

TEST_F(LiveShare, SevenLostPinsRacesStillShareAndEightAre409WithNothingWritten) {
  const std::string body = R"({"version":)" + std::to_string(live_version) + "}";
  const std::string path = engine::dataset_pins_path(kWorkspace, live);
  // Seven rounds are lost and the eighth writes, so eight is the limit of tries for the pins.
  world.lose_races(path, 7);
  EXPECT_EQ(shown(put(report, live, body)), "204 ");
  EXPECT_EQ(pins().shares.at(report), live_version);

  // A fresh report is needed here. "Board" already shares this version, and repeating a share
  // writes nothing, so there would be no race to lose.
  const std::uint64_t third = Seed(world).report("Third", {live});
  world.lose_races(path, 8);
  EXPECT_EQ(shown(put(third, live, body)),
            R"(409 {"error":"concurrent","message":"concurrent update: the pins of dataset )" + std::to_string(live) +
                R"( kept changing"})");
  EXPECT_FALSE(pins().shares.contains(third));
}

TEST_F(LiveShare, APublicLinkIsRefusedBeforeItsBodyIsRead) {
  // The router refuses a link on this route; the handler refuses one too, before the body.
  core::Principal linked;
  // The link is scoped to the very report and workspace in the request. The refusal thus comes
  // from its being a link, not from its pointing elsewhere.
  linked.link = core::LinkScope{kWorkspace, report, std::nullopt, std::nullopt};
  http::Request head{"PUT", "/v1/reports/" + std::to_string(report) + "/live-share/" + std::to_string(live), 11, {}};
  // Reading this body would end in a parse error, so a 403 shows that the caller was checked
  // first.
  http::MemoryBody body("not json at all");
  // Built by hand, with the path's parameters already split out, because the handler is called
  // directly and no router fills them in.
  RouteRequest request{head,
                       "/reports/x",
                       {{"id", std::to_string(report)}, {"dataset", std::to_string(live)}},
                       body,
                       1024,
                       DEFAULT_POLICY,
                       engine::ReadScope::for_request(),
                       RequestCredential(credential::PublicLink{linked})};
  const http::Response refused = world.run(handler::put_report_live_share(world.state, request));
  EXPECT_EQ(shown(refused), R"(403 {"error":"forbidden","message":"a public link can't change what a report shares"})");

  // Skipping only here lets the direct call above run where tokens can't be minted. The rest goes
  // through the router, whose text differs from the handler's, so each message shows which of the
  // two refused.
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  EXPECT_EQ(shown(put(report, live, "{}", test::session_cookie(world.mint_link(kWorkspace, report)))),
            R"(403 {"error":"forbidden","message":"a public link can only view its report"})");
}

TEST_F(LiveShare, TheRoleGateAdmitsEditorsOfTheReportOnly) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  // User 40 appears twice below with this one grant, as a viewer and as an editor. Only the editor
  // gets through, so both the role and the grant must allow editing. User 41 is the reverse: the
  // role would do, but the grant is too low.
  Seed(world).grant_report(report, 40, core::AccessLevel::Edit);
  Seed(world).grant_report(report, 41, core::AccessLevel::View);
  const std::string body = R"({"version":)" + std::to_string(live_version) + "}";
  struct Case {
    const char* who;
    Headers headers;
    std::string answer;  // empty: allowed
  } cases[] = {
      {"an editor granted view", world.person(41, {test::member_of(kWorkspace, AccountRole::Editor)}),
       R"(403 {"error":"forbidden","message":"needs edit permission"})"},
      {"a viewer granted edit", world.person(40, {test::member_of(kWorkspace, AccountRole::Viewer)}),
       R"(403 {"error":"forbidden","message":"needs edit permission"})"},
      {"an editor granted edit", world.person(40, {test::member_of(kWorkspace, AccountRole::Editor)}), ""},
      {"an admin", world.person(24, {test::member_of(kWorkspace, AccountRole::Admin)}), ""},
      {"a member of another workspace", world.person(27, {test::member_of(8, AccountRole::Owner)}),
       R"(403 {"error":"forbidden","message":"not a member of this tenant"})"},
      {"an embedded report", Headers{{"authorization", "Bearer " + world.mint_embed(kWorkspace, report)}},
       R"(403 {"error":"forbidden","message":"an embedded report can only read itself and its rows"})"},
  };
  // The first caller let through writes the share, and the later one finds it already set. Both
  // get 204, so the order of the cases does not matter.
  for (const Case& c : cases) {
    const core::test::HttpAnswer r = put(report, live, body, c.headers);
    if (c.answer.empty())
      EXPECT_EQ(r.status, 204) << c.who << ": " << r.body;
    else
      EXPECT_EQ(shown(r), c.answer) << c.who;
  }
}

}  // namespace
}  // namespace tabrix::api::report_live_share_test
