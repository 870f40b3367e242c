// PUT /v1/datasets/{id}/rows-policy over real HTTP, on a stored snapshot dataset whose dates lie
// around the engine clock's today (2030-03-17, a Sunday): what a retention rule keeps and removes
// for spans of each unit and for the weekdays and month days kept after them, with blank rows in
// neither list and labels that are no dates kept; how many saved versions still hold removed rows;
// the preview's refusals and that it writes nothing and takes no permit; and the change's answer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "routes/datasets/state_services.hpp"
#include "routes/route_world.hpp"
#include "access/caches.hpp"
#include "tabrix-api/state/limits.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/report/saved_version.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/snapshots/saved_versions.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/stored_datasets.hpp"

namespace tabrix::api::rows_policy_route_test {
namespace {

using namespace std::chrono_literals;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

constexpr std::uint64_t kWorkspace = 7;

/// The snapshot dates of "Stock" with their rows.
struct StockDate {
  const char* taken;
  int rows;
};
constexpr StockDate kStockDates[] = {
    {"2028-02-29", 1},  // Tuesday, the last day of a leap February
    {"2029-03-16", 3},  // Friday
    {"2029-03-17", 1},  // Saturday, a year before today
    {"2030-01-31", 1},  // Thursday, the last day of January
    {"2030-02-15", 1},  // Friday
    {"2030-02-17", 1},  // Sunday, a month before today
    {"2030-02-28", 1},  // Thursday, the last day of February
    {"2030-03-03", 2},  // Sunday
    {"2030-03-10", 1},  // Sunday, a week before today
    {"2030-03-11", 1},  // Monday
    {"2030-03-17", 1},  // today
};

/// Workspace 7 with "Stock" (Taken a date, Item a text) of the dates above, two rows without a
/// date and one whose Taken is "soon" (stored while Taken was a text field, which it no longer
/// is); its snapshot column is set through the route, and one report reads it.
struct RowsPolicyWorld {
  RowsPolicyWorld() {
    std::vector<std::string> rows;
    for (const StockDate& d : kStockDates)
      for (int i = 0; i < d.rows; ++i) rows.push_back(fmt::format(R"({{"Taken":"{}","Item":"i{}"}})", d.taken, rows.size()));
    rows.push_back(R"({"Item":"undated"})");
    rows.push_back(R"({"Taken":null,"Item":"undated too"})");
    rows.push_back(R"({"Taken":"soon","Item":"planned"})");
    Seed seed(world);
    stock = seed.dataset("Stock", {"Taken:text", "Item"}, rows);
    auto retyped = world.run(engine::update_dataset_schema(
        *world.state.engine, kWorkspace, stock, [](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
          s.fields.front().type = core::FieldType::Date;
          return {};
        }));
    EXPECT_TRUE(retyped) << retyped.error().to_string();
    report = seed.report("Shelf", {stock});
    const core::test::HttpAnswer set = put(R"({"snapshot":{"field":"Taken"}})");
    EXPECT_EQ(set.status, 200) << set.body;
  }
  [[nodiscard]] std::string target(bool preview) const {
    return fmt::format("/v1/datasets/{}/rows-policy?owner=7{}", stock, preview ? "&preview=true" : "");
  }
  core::test::HttpAnswer put(std::string body, bool preview = false, const Headers& who = RouteWorld::launch_key()) {
    return world.http("PUT", target(preview), test::with_json(who), std::move(body));
  }
  /// The preview of `retention` (a JSON object text) over the stored column.
  std::string preview(std::string_view retention) {
    return shown(put(fmt::format(R"({{"snapshot":{{"field":"Taken","retention":{}}}}})", retention), true));
  }
  core::DatasetSchema schema() {
    auto read = world.run(engine::load_dataset_schema(*world.state.engine, kWorkspace, stock));
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? *read : core::DatasetSchema{};
  }
  /// The current version and its generation.
  core::PinnedDataset current_pin() {
    auto manifest = world.run(engine::current_manifest(*world.state.engine, kWorkspace, stock, std::nullopt));
    EXPECT_TRUE(manifest) << manifest.error().to_string();
    return manifest ? core::PinnedDataset{stock, manifest->generation, manifest->version, {}} : core::PinnedDataset{};
  }
  void save_version(std::uint64_t id, std::vector<core::PinnedDataset> pins) {
    core::SavedVersionDoc doc;
    doc.saved_version_id = id;
    doc.report_id = report;
    doc.name = fmt::format("v{}", id);
    doc.datasets = std::move(pins);
    doc.created_by = 1;
    auto put = world.run(store::put_json(world.state.engine->store(), engine::saved_version_path(kWorkspace, id), doc));
    ASSERT_TRUE(put) << put.error().to_string();
  }

  RouteWorld world;
  std::uint64_t stock = 0;
  std::uint64_t report = 0;
};

/// The preview's answer for `keep` and `remove` (each "key:count").
std::string previewed(std::vector<std::string> keep, std::vector<std::pair<std::string, int>> remove, int holding = 0) {
  core::json::Array kept;
  for (std::string& k : keep) kept.push_back(std::move(k));
  core::json::Array removed;
  std::uint64_t rows = 0;
  for (auto& [key, count] : remove) {
    removed.push_back(core::json::Object{{"key", key}, {"count", static_cast<std::uint64_t>(count)}});
    rows += static_cast<std::uint64_t>(count);
  }
  return "200 " + core::json::to_compact(core::json::Object{{"keep", std::move(kept)},
                                                            {"remove", std::move(removed)},
                                                            {"removedRows", rows},
                                                            {"savedVersionsHolding", static_cast<std::uint64_t>(holding)}});
}

TEST(RowsPolicyRoute, ThePreviewKeepsAndRemovesByTheRuleForTheClocksToday) {
  RowsPolicyWorld w;
  struct Case {
    const char* rule;
    std::vector<std::string> keep;
    std::vector<std::pair<std::string, int>> remove;
  };
  const std::vector<Case> cases = {
      {R"({"dropOlderThan":{"count":10,"unit":"days"}})",
       {"2030-03-10", "2030-03-11", "2030-03-17", "soon"},
       {{"2028-02-29", 1}, {"2029-03-16", 3}, {"2029-03-17", 1}, {"2030-01-31", 1}, {"2030-02-15", 1},
        {"2030-02-17", 1}, {"2030-02-28", 1}, {"2030-03-03", 2}}},
      // A cut-off day itself is not older than the span.
      {R"({"dropOlderThan":{"count":1,"unit":"weeks"}})",
       {"2030-03-10", "2030-03-11", "2030-03-17", "soon"},
       {{"2028-02-29", 1}, {"2029-03-16", 3}, {"2029-03-17", 1}, {"2030-01-31", 1}, {"2030-02-15", 1},
        {"2030-02-17", 1}, {"2030-02-28", 1}, {"2030-03-03", 2}}},
      {R"({"dropOlderThan":{"count":1,"unit":"months"}})",
       {"2030-02-17", "2030-02-28", "2030-03-03", "2030-03-10", "2030-03-11", "2030-03-17", "soon"},
       {{"2028-02-29", 1}, {"2029-03-16", 3}, {"2029-03-17", 1}, {"2030-01-31", 1}, {"2030-02-15", 1}}},
      {R"({"dropOlderThan":{"count":1,"unit":"years"}})",
       {"2029-03-17", "2030-01-31", "2030-02-15", "2030-02-17", "2030-02-28", "2030-03-03", "2030-03-10",
        "2030-03-11", "2030-03-17", "soon"},
       {{"2028-02-29", 1}, {"2029-03-16", 3}}},
      // The last three days, then Mondays only.
      {R"({"keepAll":{"count":3,"unit":"days"},"thenKeep":{"weekdays":[1]}})",
       {"2030-03-11", "2030-03-17", "soon"},
       {{"2028-02-29", 1}, {"2029-03-16", 3}, {"2029-03-17", 1}, {"2030-01-31", 1}, {"2030-02-15", 1},
        {"2030-02-17", 1}, {"2030-02-28", 1}, {"2030-03-03", 2}, {"2030-03-10", 1}}},
      // The last week, then Sundays and Saturdays, none older than a year.
      {R"({"keepAll":{"count":1,"unit":"weeks"},"thenKeep":{"weekdays":[0,6]},)"
       R"("dropOlderThan":{"count":1,"unit":"years"}})",
       {"2029-03-17", "2030-02-17", "2030-03-03", "2030-03-10", "2030-03-11", "2030-03-17", "soon"},
       {{"2028-02-29", 1}, {"2029-03-16", 3}, {"2030-01-31", 1}, {"2030-02-15", 1}, {"2030-02-28", 1}}},
      // The last month, then the 15th and each month's last day.
      {R"({"keepAll":{"count":1,"unit":"months"},"thenKeep":{"monthDays":["last",15]}})",
       {"2028-02-29", "2030-01-31", "2030-02-15", "2030-02-17", "2030-02-28", "2030-03-03", "2030-03-10",
        "2030-03-11", "2030-03-17", "soon"},
       {{"2029-03-16", 3}, {"2029-03-17", 1}}},
      // The last two years: nothing removed.
      {R"({"keepAll":{"count":2,"unit":"years"}})",
       {"2028-02-29", "2029-03-16", "2029-03-17", "2030-01-31", "2030-02-15", "2030-02-17", "2030-02-28",
        "2030-03-03", "2030-03-10", "2030-03-11", "2030-03-17", "soon"},
       {}},
  };
  const std::string schema_before = w.world.file(fmt::format("u7/datasets/{}/schema.json", w.stock)).value_or("");
  for (const Case& c : cases) {
    EXPECT_EQ(w.preview(c.rule), previewed(c.keep, c.remove)) << c.rule;
  }
  EXPECT_EQ(w.world.file(fmt::format("u7/datasets/{}/schema.json", w.stock)).value_or(""), schema_before)
      << "a preview writes nothing";

  // Today is the engine clock's: a day later, the week-old Sunday is older than a week.
  w.world.engine_clock->advance(24h);
  EXPECT_EQ(w.preview(R"({"dropOlderThan":{"count":1,"unit":"weeks"}})"),
            previewed({"2030-03-11", "2030-03-17", "soon"},
                      {{"2028-02-29", 1}, {"2029-03-16", 3}, {"2029-03-17", 1}, {"2030-01-31", 1}, {"2030-02-15", 1},
                       {"2030-02-17", 1}, {"2030-02-28", 1}, {"2030-03-03", 2}, {"2030-03-10", 1}}));
}

TEST(RowsPolicyRoute, SavedVersionsHoldingRemovedRowsCountOnceAndUnreadablePinsHoldNothing) {
  RowsPolicyWorld w;
  const core::PinnedDataset current = w.current_pin();
  core::PinnedDataset gone = current;
  gone.manifest_version = current.manifest_version + 50;
  core::PinnedDataset older_generation = current;
  older_generation.generation = current.generation - 1;
  core::PinnedDataset other_dataset = current;
  other_dataset.dataset_id = w.stock + 1;
  w.save_version(1, {current, current});  // pins twice, counts once
  w.save_version(2, {gone});              // a version no longer there holds nothing
  w.save_version(3, {older_generation});  // the removal leaves an older generation's files
  w.save_version(4, {other_dataset});
  w.save_version(5, {other_dataset, current});
  const std::vector<std::pair<std::string, int>> before_2030 = {{"2028-02-29", 1}, {"2029-03-16", 3}, {"2029-03-17", 1}};
  const std::vector<std::string> since_2030 = {"2030-01-31", "2030-02-15", "2030-02-17", "2030-02-28", "2030-03-03",
                                               "2030-03-10", "2030-03-11", "2030-03-17", "soon"};
  EXPECT_EQ(w.preview(R"({"dropOlderThan":{"count":6,"unit":"months"}})"), previewed(since_2030, before_2030, 2));
  EXPECT_EQ(w.preview(R"({"dropOlderThan":{"count":3,"unit":"years"}})"),
            previewed({"2028-02-29", "2029-03-16", "2029-03-17", "2030-01-31", "2030-02-15", "2030-02-17",
                       "2030-02-28", "2030-03-03", "2030-03-10", "2030-03-11", "2030-03-17", "soon"},
                      {}, 0))
      << "nothing removed holds nothing";
}

TEST(RowsPolicyRoute, ThePreviewsRefusals) {
  RowsPolicyWorld w;
  const std::string no_rule =
      R"(400 {"error":"invalid","message":"preview needs a snapshot.retention rule"})";
  const std::string no_column = R"(400 {"error":"invalid","message":"a retention rule needs a snapshot column"})";
  EXPECT_EQ(shown(w.put("{}", true)), no_rule);
  EXPECT_EQ(shown(w.put(R"({"snapshot":{"field":"Taken"}})", true)), no_rule);
  EXPECT_EQ(shown(w.put(R"({"snapshot":null})", true)), no_rule);
  EXPECT_EQ(w.preview(R"({"keepAll":{"count":0,"unit":"days"}})"),
            R"(400 {"error":"invalid","message":"a retention period needs a count of at least 1"})");
  EXPECT_EQ(w.preview(R"({"keepAll":{"count":1,"unit":"months"},"dropOlderThan":{"count":4,"unit":"weeks"}})"),
            R"(400 {"error":"invalid","message":"dropOlderThan must be longer than keepAll"})");

  // A dataset without a snapshot column is refused even when the body names one.
  const std::uint64_t plain = Seed(w.world).dataset("Plain", {"Taken:date"}, {R"({"Taken":"2030-03-01"})"});
  EXPECT_EQ(shown(w.world.http("PUT", fmt::format("/v1/datasets/{}/rows-policy?owner=7&preview=true", plain),
                               test::with_json(RouteWorld::launch_key()),
                               R"({"snapshot":{"field":"Taken","retention":{"keepAll":{"count":1,"unit":"days"}}}})")),
            no_column);
  // Nor does a stored column that names no field pass.
  auto renamed = w.world.run(engine::update_dataset_schema(
      *w.world.state.engine, kWorkspace, w.stock, [](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
        s.rows.snapshot->field = "taken";
        return {};
      }));
  ASSERT_TRUE(renamed) << renamed.error().to_string();
  EXPECT_EQ(w.preview(R"({"keepAll":{"count":1,"unit":"days"}})"), no_column);
}

TEST(RowsPolicyRoute, APreviewTakesNoPermitAndAChangeDoes) {
  ServerSettings settings = test::route_world_settings();
  settings.tenant_request_permits = 1;
  settings.tenant_permit_wait = std::chrono::seconds(0);
  RouteWorld world(settings);
  const std::uint64_t stock =
      Seed(world).dataset("Stock", {"Taken:date"}, {R"({"Taken":"2030-03-01"})", R"({"Taken":"2030-03-16"})"});
  const std::string target = fmt::format("/v1/datasets/{}/rows-policy?owner=7", stock);
  const Headers json = test::with_json(RouteWorld::launch_key());
  ASSERT_EQ(world.http("PUT", target, json, R"({"snapshot":{"field":"Taken"}})").status, 200);

  auto held = world.run(world.state.limits->take_tenant_request_permit(kWorkspace));
  ASSERT_TRUE(held);
  const std::string rule = R"({"snapshot":{"field":"Taken","retention":{"keepAll":{"count":7,"unit":"days"},)"
                           R"("thenKeep":{"monthDays":[31]}}}})";
  EXPECT_EQ(shown(world.http("PUT", target + "&preview=true", json, rule)),
            previewed({"2030-03-16"}, {{"2030-03-01", 1}}));
  EXPECT_EQ(shown(world.http("PUT", target, json, rule)),
            R"(429 {"error":"limit","message":"too many concurrent requests for this tenant"})");
  auto schema = world.run(engine::load_dataset_schema(*world.state.engine, kWorkspace, stock));
  ASSERT_TRUE(schema);
  EXPECT_FALSE(schema->rows.snapshot->retention) << "a refused change writes nothing";
  held->release();
  EXPECT_EQ(world.http("PUT", target, json, rule).status, 200);
}

TEST(RowsPolicyRoute, ARowLimitedEditorIsRefusedBeforeTheDatasetIsRead) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  RowsPolicyWorld w;
  Seed(w.world).grant_report(w.report, 30, core::AccessLevel::Admin);
  Seed(w.world).grant_report(w.report, 31, core::AccessLevel::View);
  core::RowAccessDoc rules;
  rules.enabled = true;
  rules.field_names = {"Item"};
  rules.users[30] = {{"Item", {"i0"}}};
  rules.starting_access["Item"] = core::StartingAccess::AllValues;
  ASSERT_TRUE(w.world.run(engine::test::store_row_access(*w.world.state.engine, kWorkspace, w.stock, rules)));

  const std::string limited =
      R"(403 {"error":"forbidden","message":"row access filtering limits you to some of this dataset's rows, so you )"
      R"(cannot replace or delete it"})";
  struct Case {
    const char* who;
    Headers headers;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"an editor of the dataset whom row access limits", w.world.person(30, {test::member_of(kWorkspace, AccountRole::Editor)}),
       limited},
      {"a viewer of the dataset", w.world.person(31, {test::member_of(kWorkspace, AccountRole::Viewer)}),
       R"(403 {"error":"forbidden","message":"needs edit permission"})"},
      {"a member of another workspace", w.world.person(32, {test::member_of(8, AccountRole::Owner)}),
       R"(403 {"error":"forbidden","message":"not a member of this tenant"})"},
  };
  const std::string rule = R"({"snapshot":{"field":"Taken","retention":{"keepAll":{"count":1,"unit":"days"}}}})";
  const std::string schema_path = fmt::format("u7/datasets/{}/schema.json", w.stock);
  const std::string pins_path = fmt::format("u7/datasets/{}/pins.json", w.stock);
  for (const Case& c : cases) {
    for (const bool preview : {true, false}) {
      SCOPED_TRACE(std::string(c.who) + (preview ? " previewing" : " changing"));
      const int schema_reads = w.world.counting->reads(schema_path);
      const int pins_reads = w.world.counting->reads(pins_path);
      EXPECT_EQ(shown(w.put(rule, preview, c.headers)), c.answer);
      EXPECT_EQ(w.world.counting->reads(schema_path), schema_reads);
      EXPECT_EQ(w.world.counting->reads(pins_path), pins_reads);
    }
  }
  EXPECT_FALSE(w.schema().rows.snapshot->retention);
  // A workspace admin is limited by nothing.
  EXPECT_EQ(w.put(rule, false, w.world.person(33, {test::member_of(kWorkspace, AccountRole::Admin)})).status, 200);
  EXPECT_TRUE(w.schema().rows.snapshot->retention);
}

TEST(RowsPolicyRoute, TheChangeAnswersTheSchemaThenTheRowsRewritten) {
  RowsPolicyWorld w;
  const core::test::HttpAnswer kept =
      w.put(R"({"snapshot":{"field":"Taken","retention":{"keepAll":{"count":1,"unit":"years"}}},"dateTimeMode":"wallClock"})");
  const core::DatasetSchema stored = w.schema();
  ASSERT_TRUE(stored.rows.snapshot && stored.rows.snapshot->retention);
  EXPECT_EQ(shown(kept), "200 {\"schema\":" + core::json::to_compact(held_back_schema_json(stored)) +
                             ",\"rewritten\":null}");

  // A new date-time mode runs the rewrite, which answers what it converted: no date of a day has
  // a time to convert; date-times do.
  const core::test::HttpAnswer zoned =
      w.put(R"({"snapshot":{"field":"Taken"},"dateTimeMode":"zoned","timeZone":"Europe/Paris"})");
  const core::DatasetSchema rewritten = w.schema();
  EXPECT_EQ(rewritten.rows.date_time_mode, core::DateTimeMode::Zoned);
  EXPECT_EQ(shown(zoned), "200 {\"schema\":" + core::json::to_compact(held_back_schema_json(rewritten)) +
                              ",\"rewritten\":0}");
  const std::uint64_t times = Seed(w.world).dataset(
      "Times", {"At:date"}, {R"({"At":"2030-03-17T10:00:00"})", R"({"At":"2030-03-16T23:30:00"})", R"({"At":"2030-03-16"})"});
  const core::test::HttpAnswer timed =
      w.world.http("PUT", fmt::format("/v1/datasets/{}/rows-policy?owner=7", times),
                   test::with_json(RouteWorld::launch_key()), R"({"dateTimeMode":"zoned","timeZone":"Europe/Paris"})");
  EXPECT_EQ(timed.status, 200) << timed.body;
  EXPECT_TRUE(timed.body.ends_with(R"(,"rewritten":2})")) << timed.body;

  EXPECT_EQ(shown(w.put(R"({"snapshot":{"field":"Item"}})")),
            R"(400 {"error":"invalid","message":"invalid: the snapshot column must be a date field; 'Item' is Text"})");
}

}  // namespace
}  // namespace tabrix::api::rows_policy_route_test
