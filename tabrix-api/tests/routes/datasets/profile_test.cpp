// GET "/v1/datasets/{id}/profile" over real HTTP on a file store, whole answers compared: a
// golden profile that is the same byte for byte when asked again; the choice of columns and
// example columns; the sample's bound ("approximate" past 200,000 rows); the table filter and its
// refusals; the cache (no rows read again within 600 s, read again after an import, kept apart by
// row access); the deadline; and an Ask token's claim: a dataset outside it as if missing, its
// personal-data fields withheld, the fields it does not name left out.
#include "routes/datasets/profile.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "routes/datasets/board_world.hpp"
#include "routes/golden_text.hpp"
#include "routes/route_world.hpp"
#include "access/caches.hpp"
#include "profile/profile_cache.hpp"

namespace tabrix::api::dataset_profile_test {
namespace {

using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

constexpr std::uint64_t kWorkspace = 7;

// The third row has no Region, so Region holds North twice, South once and one null. The two North
// rows are the ones user 30 may see, which is where a record count of 2 comes from.
const std::vector<std::string> kSalesRows = {
    R"({"Region":"North","Email":"ann@b.io","Amount":1,"Day":"2024-01-05"})",
    R"({"Region":"South","Email":"bob@d.io","Amount":2.5,"Day":"2024-02-01"})",
    R"({"Email":"cid@f.io","Amount":1})",
    R"({"Region":"North","Email":"dee@h.io","Amount":3,"Day":"2023-12-31"})",
};

// The engine keeps no chunk columns, so every read of rows reaches the store and can be counted.
ServerSettings uncached_chunk_settings() {
  ServerSettings settings = test::route_world_settings();
  settings.engine_cache_settings.chunk_cache_bytes = 0;
  return settings;
}

/// Workspace 7's dataset Sales (Region, Email, Amount, Day; four rows) in report Board, whose row
/// access lets user 30 see North only.
class ProfileRoute : public ::testing::Test {
 protected:
  // The whole answers compared below spell out dataset id 1 and manifest version 2, which come
  // from this seeding. Seeding something ahead of Sales, or importing into it here, could shift
  // those numbers.
  void SetUp() override {
    Seed seed(world);
    sales = seed.dataset("Sales", {"Region:text", "Email:text", "Amount:number", "Day:date"}, kSalesRows);
    report = test::seed_board(world, sales, {sales});
  }

  // The query is appended straight after the owner parameter, so it must be empty or begin with an
  // ampersand, and its values must already be percent-encoded.
  core::test::HttpAnswer profile(std::uint64_t dataset, const std::string& query, const Headers& as) {
    return world.http("GET", "/v1/datasets/" + std::to_string(dataset) + "/profile?owner=7" + query, as);
  }
  core::test::HttpAnswer profile(const std::string& query) { return profile(sales, query, RouteWorld::launch_key()); }
  static Headers ask(const std::string& datasets) { return RouteWorld::local_ask(kWorkspace, 11, datasets); }
  // The fields are raw JSON and are pasted in unquoted: for dataset 1 and ["region"] the claim is
  // {"1":["region"]}.
  std::string claim(const std::string& fields) const {
    return "{\"" + std::to_string(sales) + "\":" + fields + "}";
  }

  RouteWorld world{uncached_chunk_settings()};
  std::uint64_t sales = 0;
  std::uint64_t report = 0;
};

TEST_F(ProfileRoute, TheProfileIsTheSameEveryTimeAndEqualsItsGolden) {
  const core::test::HttpAnswer first = profile("&examples=Email,region");
  test::expect_golden_answer("dataset_profile.json", first);
  // Emptying the workspace's profiles makes the second request compute its answer again. Without
  // this the test would compare a cached answer with itself and prove nothing about a stable order
  // or stable figures.
  world.state.profiles->forget_tenant_profiles(kWorkspace);
  const core::test::HttpAnswer again = profile("&examples=Email,region");
  EXPECT_EQ(again.body, first.body);
}

// Reads the column names in the order of the answer by searching its text for an object that opens
// with a name member. The dataset's own name is not picked up, because it follows a comma and not
// an opening brace. A name holding an escaped quote would be cut short at that quote.
std::vector<std::string> column_names_of(const std::string& body) {
  std::vector<std::string> names;
  for (std::size_t at = body.find(R"({"name":")"); at != std::string::npos; at = body.find(R"({"name":")", at + 1)) {
    // The searched text is nine characters long, so the name starts nine past the match and ends
    // before the next quote.
    const std::size_t start = at + 9;
    names.push_back(body.substr(start, body.find('"', start) - start));
  }
  return names;
}

TEST_F(ProfileRoute, FieldsAndExamplesChooseColumnsIgnoringCase) {
  // After decoding, the list holds amount, an empty item and REGION between spaces. The empty item
  // is dropped, the spaces are trimmed and case is ignored. The columns come back in the dataset's
  // order, Region before Amount, not in the order asked.
  const core::test::HttpAnswer chosen = profile("&fields=amount,,%20REGION%20");
  EXPECT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(column_names_of(chosen.body), (std::vector<std::string>{"Region", "Amount"}));
  EXPECT_EQ(chosen.body.find("\"examples\""), std::string::npos);
  // A list of nothing but blanks counts as no choice, so the answer has all four columns and not
  // none.
  EXPECT_EQ(column_names_of(profile("&fields=,%20,").body),
            (std::vector<std::string>{"Region", "Email", "Amount", "Day"}));

  // Example columns need not be among the chosen fields: Region gets examples although Amount is
  // the one profiled. Naming it twice in different case gives one entry.
  const core::test::HttpAnswer twice = profile("&fields=Amount&examples=region,REGION");
  EXPECT_EQ(twice.status, 200) << twice.body;
  // North stands in two rows but is listed once, and the row without a Region adds no example.
  EXPECT_NE(twice.body.find(R"(,"examples":{"Region":["North","South"]}})"), std::string::npos) << twice.body;

  // One unknown name refuses the whole request even though Amount exists, and the message repeats
  // the name as it was asked for.
  EXPECT_EQ(shown(profile("&fields=Amount,Colour")),
            R"(404 {"error":"notFound","message":"Sales has no field 'Colour' that you can read"})");
  // The name is trimmed before it is looked up, so the message shows it without the spaces but in
  // the caller's case.
  EXPECT_EQ(shown(profile("&examples=%20colour%20")),
            R"(404 {"error":"notFound","message":"Sales has no field 'colour' that you can read"})");
}

TEST_F(ProfileRoute, TheExtractorsRefuseABadIdAndARepeatedKey) {
  const core::test::HttpAnswer bad_id = world.http("GET", "/v1/datasets/x/profile?owner=7", RouteWorld::launch_key());
  EXPECT_EQ(bad_id.status, 400) << bad_id.body;
  // A find from the end limited to position 0 matches only at the start of the body, so this
  // checks a prefix and leaves the rest of the text open.
  EXPECT_EQ(bad_id.body.rfind("Failed to deserialize the path", 0), 0u) << bad_id.body;
  // A key given twice is refused; neither value silently wins over the other.
  const core::test::HttpAnswer repeated = profile("&fields=Region&fields=Amount");
  EXPECT_EQ(repeated.status, 400) << repeated.body;
  EXPECT_NE(repeated.body.find("fields"), std::string::npos) << repeated.body;
  EXPECT_EQ(profile("&colour=blue&fields=Region").status, 200) << "unknown keys are ignored";
}

TEST_F(ProfileRoute, TheTableFilterNarrowsTheRowsOrIsRefused) {
  // The filter decodes to [Region] = "North" and keeps two of the four rows. The row without a
  // Region is filtered out as well, so the share of nulls is 0.0 and the top list holds North
  // alone.
  const core::test::HttpAnswer north = profile("&fields=Region&tableFilter=%5BRegion%5D%20%3D%20%22North%22");
  EXPECT_EQ(shown(north),
            R"(200 {"datasetId":1,"folder":null,"name":"Sales","manifestVersion":2,"recordCount":2,)"
            R"("approximate":false,"columns":[{"name":"Region","type":"text","display":"category","nullPct":0.0,)"
            R"("distinct":1,"pii":false,"longText":false,"unique":false,"typeMismatch":0,"top":[["North",2]]}]})");
  // The largest Amount is 3, so this filter keeps no rows. That is still a 200: counts are 0, the
  // share of nulls is 0.0 despite the empty total, and min, max, sum, mean and p50 are null and
  // not 0.
  const core::test::HttpAnswer none = profile("&fields=Amount&tableFilter=Amount%20%3E%20100");
  EXPECT_EQ(shown(none),
            R"(200 {"datasetId":1,"folder":null,"name":"Sales","manifestVersion":2,"recordCount":0,)"
            R"("approximate":false,"columns":[{"name":"Amount","type":"number","display":"number","nullPct":0.0,)"
            R"("distinct":0,"pii":false,"longText":false,"unique":false,"typeMismatch":0,"top":[],"min":null,)"
            R"("max":null,"sum":null,"mean":null,"p50":null}]})");
  // Blank filters are none, and share the unfiltered answer's cache entry.
  const core::test::HttpAnswer all = profile("&fields=Region");
  EXPECT_EQ(profile("&fields=Region&tableFilter=%20%20").body, all.body);

  // This filter breaks off after its operator and cannot be parsed, while the next one parses but
  // names a field the dataset lacks. Both are answered with the same status, message prefix and
  // code.
  const core::test::HttpAnswer broken = profile("&tableFilter=Amount%20%3E");
  EXPECT_EQ(broken.status, 400) << broken.body;
  EXPECT_EQ(broken.body.rfind(R"({"error":"invalid","message":"tableFilter: )", 0), 0u) << broken.body;
  EXPECT_NE(broken.body.find(R"(,"code":50006})"), std::string::npos) << broken.body;
  const core::test::HttpAnswer unbound = profile("&tableFilter=Colour%20%3D%201");
  EXPECT_EQ(unbound.status, 400) << unbound.body;
  EXPECT_EQ(unbound.body.rfind(R"({"error":"invalid","message":"tableFilter: )", 0), 0u) << unbound.body;
  EXPECT_NE(unbound.body.find(R"(,"code":50006})"), std::string::npos) << unbound.body;
  // The three entries are the North filter, the filter without rows and the unfiltered request,
  // which the blank filter shares.
  EXPECT_EQ(world.state.profiles->size(), 3u) << "a refused request stores nothing";
}

// The reads of the dataset's stored rows (its chunk files) so far.
int chunk_reads(const RouteWorld& world, std::uint64_t dataset) {
  int reads = 0;
  const std::filesystem::path root = world.folder.path() / "documents";
  // The closing slash keeps dataset 1 from also matching the folders of datasets 10 to 19. The
  // workspace is written out as u7, so this must change together with kWorkspace.
  const std::string prefix = "u7/datasets/" + std::to_string(dataset) + "/";
  // The sum covers the files on disk at the time of the call. A chunk file that had been removed
  // would take its reads out of the total, so two totals compare well only while the earlier files
  // stay.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(world.folder.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    const std::size_t at = path.find(prefix);
    // JSON files are skipped, so reads of schemas or manifests do not count: a cached profile may
    // still need those while reading no rows.
    if (at == std::string::npos || path.ends_with(".json")) continue;
    // Cutting the path at the prefix turns the absolute path into the key under which the store
    // counts reads.
    reads += world.counting->reads(path.substr(at));
  }
  (void)root;
  return reads;
}

TEST_F(ProfileRoute, TheSameRequestWithinTenMinutesReadsNoRows) {
  // The count is taken before the first request because seeding may already have read chunks; the
  // test compares differences, never absolute numbers.
  const int before = chunk_reads(world, sales);
  const core::test::HttpAnswer first = profile("&fields=Amount");
  ASSERT_EQ(first.status, 200) << first.body;
  const int after_first = chunk_reads(world, sales);
  EXPECT_GT(after_first, before);

  // One second short of the limit the entry still answers, with the same body and no further chunk
  // read.
  world.platform_clock->advance(std::chrono::seconds(599));
  EXPECT_EQ(profile("&fields=Amount").body, first.body);
  EXPECT_EQ(chunk_reads(world, sales), after_first);

  // Another reader's rows are another entry.
  const core::test::HttpAnswer limited = profile(sales, "&fields=Amount", world.person(30, {test::member_of(kWorkspace, core::AccountRole::Viewer)}));
  // User 30 sees the two North rows. An answer taken from the first caller's entry would read no
  // chunks, which the next check would show.
  EXPECT_NE(limited.body.find(R"("recordCount":2)"), std::string::npos) << limited.body;
  const int after_limited = chunk_reads(world, sales);
  EXPECT_GT(after_limited, after_first);

  // A new version is another entry.
  const core::test::HttpAnswer imported =
      world.http("POST", "/v1/datasets/" + std::to_string(sales) + "/import?owner=7&importId=second",
                 test::with_json(RouteWorld::launch_key()), "{\"Amount\":9}\n");
  ASSERT_EQ(imported.status, 200) << imported.body;
  const core::test::HttpAnswer renewed = profile("&fields=Amount");
  EXPECT_NE(renewed.body, first.body);
  EXPECT_GT(chunk_reads(world, sales), after_limited);

  // Ten minutes on, the entry is stale and the rows are read again.
  const int before_stale = chunk_reads(world, sales);
  // An age of exactly 600 s is already stale, where 599 s was not. The rows have not changed, so
  // the body stays equal and the chunk count alone tells a new run from a cached answer.
  world.platform_clock->advance(std::chrono::seconds(600));
  EXPECT_EQ(profile("&fields=Amount").body, renewed.body);
  EXPECT_GT(chunk_reads(world, sales), before_stale);
}

TEST_F(ProfileRoute, AnAskTokenSeesOnlyItsClaimWithPersonalDataWithheld) {
  // A dataset outside the claim, and Sales under an empty claim, get the same 404 text as a
  // deleted dataset, so the answer does not tell whether the dataset exists.
  EXPECT_EQ(shown(profile(sales + 1, "", ask(claim(R"(["region"])")))),
            R"(404 {"error":"notFound","message":"dataset )" + std::to_string(sales + 1) + R"("})");
  EXPECT_EQ(shown(profile(sales, "", ask("{}"))),
            R"(404 {"error":"notFound","message":"dataset )" + std::to_string(sales) + R"("})");
  // The claim names its fields in lower case, and the answer gives them in the dataset's spelling.
  const core::test::HttpAnswer asked = profile(sales, "", ask(claim(R"(["region","email"])")));
  EXPECT_EQ(asked.status, 200) << asked.body;
  EXPECT_EQ(column_names_of(asked.body), (std::vector<std::string>{"Region", "Email"}));
  // The withheld column stays listed with its name and type, but its entry closes without any
  // figures.
  EXPECT_NE(asked.body.find(R"({"name":"Email","type":"text","withheld":"pii","pii":true})"), std::string::npos)
      << asked.body;
  // Asking for examples of a withheld field refuses the whole request with 403, because the claim
  // names that field. A field outside the claim, as below, is a 404 as if the dataset had no such
  // field.
  EXPECT_EQ(shown(profile(sales, "&examples=EMAIL", ask(claim(R"(["region","email"])")))),
            R"(403 {"error":"forbidden","message":"'Email' is withheld from Ask as personal data"})");
  EXPECT_EQ(shown(profile(sales, "&fields=Amount", ask(claim(R"(["region"])")))),
            R"(404 {"error":"notFound","message":"Sales has no field 'Amount' that you can read"})");
}

TEST_F(ProfileRoute, AWorkspaceDeletedOnTheBusTakesItsProfilesWithIt) {
  ASSERT_EQ(profile("&fields=Region").status, 200);
  ASSERT_EQ(world.state.profiles->size(), 1u);
  // A message about workspace 8 must leave the entry of workspace 7 in place, which shows that the
  // cache is cleared by workspace and not as a whole.
  const core::BusMsg other{core::bus::TenantDeleted{kWorkspace + 1}};
  world.run(world.state.hub->dispatch(world.state, other));
  EXPECT_EQ(world.state.profiles->size(), 1u);
  const core::BusMsg deleted{core::bus::TenantDeleted{kWorkspace}};
  world.run(world.state.hub->dispatch(world.state, deleted));
  EXPECT_EQ(world.state.profiles->size(), 0u);
}

TEST_F(ProfileRoute, ADeletedDatasetIsNotFound) {
  Seed(world).delete_dataset(sales);
  // Access answers cached before the deletion could still know the dataset, so they are dropped
  // before it is asked for.
  world.state.access->forget_workspace_caches(kWorkspace);
  EXPECT_EQ(shown(profile("")), R"(404 {"error":"notFound","message":"dataset )" + std::to_string(sales) + R"("})");
}

// A clock whose every reading is a second after the one before: a deadline is past soon after it
// is set.
class SteppingClock final : public qvr::platform::Clock {
 public:
  wall_time_point wall_now() const override { return wall_time_point(std::chrono::seconds(1'700'000'000)); }
  // The counter is raised before it is returned, so readings are 1 s, 2 s, 3 s and so on. Time
  // moves only by being read, which makes the outcome independent of the machine's speed.
  time_point now() const override { return time_point(std::chrono::seconds(++ticks_)); }
  void sleep_for(std::chrono::nanoseconds) const override {}
  // Waits end at once and report true, so nothing that waits on this clock holds up the test.
  boost::asio::awaitable<bool> wait_until(time_point, std::stop_token) const override { co_return true; }

 private:
  // Mutable because now is const, and atomic so that readings from several threads stay distinct.
  mutable std::atomic<std::int64_t> ticks_{0};
};

TEST(ProfileDeadline, ARunOutOfTimeAnswersTimeout) {
  ServerSettings settings = test::route_world_settings();
  // With a limit of zero the deadline equals the reading it was set from, and the next reading is
  // already past it.
  settings.query.query_text_time_limit = std::chrono::seconds(0);
  RouteWorld world(settings);
  std::vector<std::string> rows;
  for (int i = 0; i < 5000; ++i) rows.push_back(R"({"N":)" + std::to_string(i) + "}");
  const std::uint64_t dataset = Seed(world).dataset("Big", {"N:number"}, rows);

  // The stepping clock goes into a copy of the state, so the world keeps its own clock. The
  // operation is then called directly with a hand-filled call, to run on that copy.
  ApiState state = clone_api_state(world.state);
  state.clock = std::make_shared<SteppingClock>();
  ProfileCall call;
  call.person.user_id = 1;
  call.person.memberships = {test::member_of(kWorkspace, core::AccountRole::Owner)};
  call.id = dataset;
  call.workspace = kWorkspace;
  const OperationAnswer answer = world.run(profile_dataset(state, call));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().status, 503);
  EXPECT_EQ(answer.error().body_text(),
            R"({"error":"timeout","message":"The profile ran out of time. Narrow it with a table filter","code":50004})");
  // A run that timed out stores nothing, so the request below computes its profile afresh.
  EXPECT_EQ(state.profiles->size(), 0u);

  // With time enough the same rows are profiled.
  settings.query.query_text_time_limit = std::chrono::seconds(300);
  state.settings = std::make_shared<const ServerSettings>(settings);
  const OperationAnswer done = world.run(profile_dataset(state, call));
  ASSERT_TRUE(done.has_value()) << done.error().body_text();
}

TEST(ProfileSample, PastTwoHundredThousandRowsTheFiguresAreApproximate) {
  RouteWorld world;
  std::vector<std::string> rows;
  // The values run from 1 to 200,001, one row past the bound.
  for (int i = 1; i <= 200'001; ++i) rows.push_back(R"({"N":)" + std::to_string(i) + "}");
  const std::uint64_t dataset = Seed(world).dataset("Big", {"N:number"}, rows);
  const std::string path = "/v1/datasets/" + std::to_string(dataset) + "/profile?owner=7";
  const core::test::HttpAnswer all = world.http("GET", path, RouteWorld::launch_key());
  EXPECT_NE(all.body.find(R"("recordCount":200001,"approximate":true,)"), std::string::npos) << all.body;
  // The sum of 1 to 200,001 is 200,001 × 100,001 = 20,000,300,001. Count, min, max and sum are
  // therefore exact over all rows even when the answer is marked approximate.
  EXPECT_NE(all.body.find(R"("min":1.0,"max":200001.0,"sum":20000300001.0,)"), std::string::npos) << all.body;
  // The filter leaves exactly 200,000 rows, which is still within the bound. The bound thus
  // applies to the rows that pass the filter, not to the size of the dataset.
  const core::test::HttpAnswer exact = world.http("GET", path + "&tableFilter=N%20%3C%3D%20200000", RouteWorld::launch_key());
  EXPECT_NE(exact.body.find(R"("recordCount":200000,"approximate":false,)"), std::string::npos) << exact.body;
  EXPECT_NE(exact.body.find(R"("distinct":200000,)"), std::string::npos) << exact.body;
}

}  // namespace
}  // namespace tabrix::api::dataset_profile_test
