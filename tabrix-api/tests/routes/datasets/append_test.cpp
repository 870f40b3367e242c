// The append mode of the import request over a real engine: the rule read from the query, and
// the collision exchange end to end (refused, answered "add" by repeating the id without rows,
// then another upload answered "overwrite"), with Python counting the published rows per date.
#include "routes/datasets/append.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "routes/datasets/fakes.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-testing/binding_samples.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::api {
namespace append_route_test {
namespace {

using testing::answer_text;
using testing::ChunkedBody;

// The expected answers below spell the dataset as 7, so a change here has to be made there too.
constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 7;

// Each case sets only the query members it is about, and the parsed options are flattened into one
// line of text so that a whole outcome, or a whole refusal, is compared at once.
TEST(AppendOptionsTest, TheRuleIsReadFromTheQueryAsSent) {
  struct Case {
    const char* name;
    std::function<void(ImportQuery&)> set;
    std::string want;  // the options as "discard|fill|snapshotField|existingFill|onCollision|answers", or the error
  };
  auto show = [](const std::expected<engine::AppendOptions, ApiError>& o) -> std::string {
    // A refusal is shown as its status and body, which cannot look like the options' text with its
    // bars.
    if (!o) return fmt::format("{} {}", o.error().status, o.error().body_text());
    std::string answers;
    for (const auto& a : o->collisions)
      answers += fmt::format("{}={};", a.key, a.action == core::CollisionMode::Add ? "add" : "overwrite");
    // The quotes make kept spaces visible, as in ' Day ', and the dash tells an unset text from an
    // empty one.
    auto text = [](const std::optional<std::string>& t) { return t ? "'" + *t + "'" : std::string("-"); };
    const char* mode = !o->on_collision                                ? "-"
                       : *o->on_collision == core::CollisionMode::Add ? "add"
                                                                       : "overwrite";
    return fmt::format("{}|{}|{}|{}|{}|{}", o->discard_blanks, text(o->fill), text(o->snapshot_field),
                       text(o->existing_fill), mode, answers);
  };
  // The value of blanks is matched exactly: another case or a leading space is refused, while an
  // empty value counts as not sent. The other texts count as unset when they hold nothing but
  // white space, including the wide space U+3000, but a text with content keeps its outer spaces.
  // With nothing set, the line is "false", four dashes and an empty list of answers.
  const Case cases[] = {
      {"nothing", [](ImportQuery&) {}, "false|-|-|-|-|"},
      {"discard", [](ImportQuery& q) { q.blanks = "discard"; }, "true|-|-|-|-|"},
      {"empty blanks", [](ImportQuery& q) { q.blanks = ""; }, "false|-|-|-|-|"},
      {"Discard", [](ImportQuery& q) { q.blanks = "Discard"; },
       "400 {\"error\":\"invalid\",\"message\":\"blanks must be 'discard', not 'Discard'\"}"},
      {"spaced discard", [](ImportQuery& q) { q.blanks = " discard"; },
       "400 {\"error\":\"invalid\",\"message\":\"blanks must be 'discard', not ' discard'\"}"},
      {"blank texts", [](ImportQuery& q) {
         q.collisions = " \t ";
         q.snapshot_field = "  ";
         q.fill = "\u3000";
       }, "false|-|-|-|-|"},
      {"texts kept untrimmed", [](ImportQuery& q) {
         q.snapshot_field = " Day ";
         q.fill = "2024-01-01";
         q.existing_fill = "2023-12-31 ";
       }, "false|'2024-01-01'|' Day '|'2023-12-31 '|-|"},
      {"answers", [](ImportQuery& q) {
         q.collisions = R"([{"key":"2024-01-01","action":"add"},{"key":"2024-02-01","action":"overwrite"}])";
         q.on_collision = "overwrite";
       }, "false|-|-|-|overwrite|2024-01-01=add;2024-02-01=overwrite;"},
      {"bad answers", [](ImportQuery& q) { q.collisions = R"({"key":"x"})"; },
       "400 {\"error\":\"invalid\",\"message\":\"collisions: invalid type: map, expected a sequence at line 1 "
       "column 0\"}"},
      {"bad onCollision", [](ImportQuery& q) { q.on_collision = "replace"; },
       "400 {\"error\":\"invalid\",\"message\":\"onCollision must be 'add' or 'overwrite', not 'replace'\"}"},
  };
  // A new query for each case, so nothing set by one reaches the next.
  for (const Case& c : cases) {
    ImportQuery q;
    c.set(q);
    EXPECT_EQ(show(append_options_from_query(q)), c.want) << c.name;
  }
}

/// The append mode as the server has it; no incremental mode here.
class AppendModes final : public ImportModes {
 public:
  boost::asio::awaitable<std::expected<core::json::Value, ApiError>> append_rows(ImportModeRequest r) override {
    // The request is moved on whole, so these tests run the real append code behind the mode
    // interface and only the incremental mode is left out.
    co_return co_await append_rows_from_request(std::move(r));
  }
  boost::asio::awaitable<std::expected<core::json::Value, ApiError>> incremental_import(ImportModeRequest) override {
    co_return std::unexpected(mode_not_available_error("incremental"));
  }
};

class AppendRouteTest : public testing::DatasetRouteTest {
 protected:
  AppendRouteTest() : DatasetRouteTest(kTenant) {}

  /// Dataset 7 ("Sales": Region text, Day date, the snapshot column) kept on the web, with an
  /// empty first version.
  void put_dataset() {
    // The binding names the same workspace and dataset as the path the schema is stored under.
    core::DatasetBinding binding;
    binding.mode = core::BindingMode::Kept;
    binding.home = core::BindingHome::Web;
    binding.workspace_id = kTenant;
    binding.dataset_id = kDataset;
    core::DatasetSchema s = engine::test::sales_by_day(kDataset, binding);
    // The one filter uses id 1, so next_filter_id has to stand past it.
    s.filters = {core::FilterDef{1, 1, core::FieldType::Text, true, {}, {}}};
    s.next_filter_id = 2;
    // An ASSERT leaves only put_dataset when it fails; the calling test still runs on, with the
    // dataset incomplete.
    ASSERT_TRUE(run(store::put_json(store, engine::dataset_schema_path(kTenant, kDataset), s)));
    // The first manifest is version 1, which is why the first append in the tests below answers
    // manifestVersion 2. The pins are made from this same manifest.
    const core::DatasetManifest m = core::new_manifest(1, "first", engine::utc_now(*engine));
    put_manifest(kTenant, kDataset, m);
    put_pins(kTenant, kDataset, core::first_pins(m));
  }

  // Takes the query by value, so a test can keep its own copy, change one member and send it again
  // under the same import id. The mode is set here, and no test has to set it before calling.
  std::string append(ImportQuery q, std::vector<std::string> chunks) {
    q.mode = "append";
    // Each call gets its own body, handed over in the chunks given, so a test decides where the
    // upload is cut.
    ChunkedBody body(std::move(chunks));
    return answer_text(run(handle_import_request(engine, services, caller, std::move(q), kDataset, body, &modes)));
  }

  // Writes count lines for one day, numbering the regions: ndjson("2024-01-01", 2, "a") gives
  // regions a0 and a1. Every line ends in a newline, so results can be joined directly, and a bad
  // line can be added after them.
  static std::string ndjson(const std::string& day, int count, const std::string& region) {
    std::string out;
    for (int i = 0; i < count; ++i) out += fmt::format("{{\"Region\":\"{}{}\",\"Day\":\"{}\"}}\n", region, i, day);
    return out;
  }

  // An outside reading of the stored files, so that a mistake shared by the engine's writer and
  // reader would still show. Without python3 or zstd it returns nothing, and the caller skips only
  // this check.
  std::optional<std::string> python_dates() {
    if (!core::test::has_program("python3") || !core::test::has_program("zstd")) return std::nullopt;
    const std::filesystem::path checker =
        std::filesystem::path(TABRIX_TEST_DATA) / "../../../tabrix-engine/tests/data/store_check.py";
    // Errors are folded into the output and the exit status is forced to success, so a failing
    // checker shows up as a text that differs from the expected one.
    return core::test::run_program(fmt::format("python3 '{}' '{}' {} {} --dates 2 2>&1; true", checker.string(),
                                               folder.path().string(), kTenant, kDataset));
  }

  AppendModes modes;
};

// Walks one dataset through three uploads, each building on the last: record ids run 1 to 10, then
// 11 to 25, then from 26, and the manifest goes from version 2 to 4. The steps cannot be reordered
// without changing those numbers.
TEST_F(AppendRouteTest, TheCollisionExchangeAppendsTheStoredRowsOnceAnswered) {
  put_dataset();
  ImportQuery first;
  first.import_id = "base";
  // Only this first import names the snapshot field. The later queries leave it out, and their
  // rows are still sorted by Day.
  first.snapshot_field = "Day";
  EXPECT_EQ(append(first, {ndjson("2024-01-01", 7, "a") + ndjson("2024-02-01", 3, "b")}),
            "{\"datasetId\":7,\"importId\":\"base\",\"generation\":1,\"manifestVersion\":2,\"firstRecordId\":1,"
            "\"recordCount\":10,\"snapshots\":[{\"key\":\"2024-01-01\",\"added\":7,\"overwritten\":0},"
            "{\"key\":\"2024-02-01\",\"added\":3,\"overwritten\":0}],\"discarded\":0,\"typeChanges\":[],"
            "\"newFields\":[]}");

  // The body is cut inside lines; the collision must be answered before anything is published.
  ImportQuery add;
  add.import_id = "more";
  // Each "c" line is 35 bytes. The first cut, at 13, falls inside the value "c0"; the second, at
  // 213, falls three bytes into the seventh line. Lines must therefore be put together across
  // chunks for the count of 10 incoming rows to come out.
  const std::string rows = ndjson("2024-01-01", 10, "c") + ndjson("2024-03-01", 5, "d");
  EXPECT_EQ(append(add, {rows.substr(0, 13), rows.substr(13, 200), rows.substr(213)}),
            "409 {\"error\":\"snapshotExists\",\"message\":\"snapshotExists: 1 snapshot dates are already stored\","
            "\"collisions\":[{\"key\":\"2024-01-01\",\"existing\":7,\"incoming\":10}]}");
  // Same query and same import id, now with the answer for the one date that collided. 2024-03-01
  // was not stored yet and needs none.
  add.collisions = R"([{"key":"2024-01-01","action":"add"}])";
  // The 99 rows sent along must not appear: the answer counts 15, the 10 and 5 rows kept from the
  // refused upload.
  const std::string added = append(add, {ndjson("2030-01-01", 99, "ignored")});
  EXPECT_EQ(added,
            "{\"datasetId\":7,\"importId\":\"more\",\"generation\":1,\"manifestVersion\":3,\"firstRecordId\":11,"
            "\"recordCount\":15,\"snapshots\":[{\"key\":\"2024-01-01\",\"added\":10,\"overwritten\":0},"
            "{\"key\":\"2024-03-01\",\"added\":5,\"overwritten\":0}],\"discarded\":0,\"typeChanges\":[],"
            "\"newFields\":[]}");
  // The 7 rows stored first and the 10 added make 17 for January, so "add" kept both sets.
  if (auto dates = python_dates()) {
    EXPECT_EQ(*dates, "dates {\"2024-01-01\": 17, \"2024-02-01\": 3, \"2024-03-01\": 5}\nok\n");
  }
  // Answered once, the id keeps its answer, whatever comes with it.
  EXPECT_EQ(append(add, {ndjson("2024-01-01", 1, "x")}), added);

  // The answer is given in advance for whatever date collides, so this upload is published in one
  // request with no 409 between.
  ImportQuery over;
  over.import_id = "redo-feb";
  over.on_collision = "overwrite";
  EXPECT_EQ(append(over, {ndjson("2024-02-01", 4, "e")}),
            "{\"datasetId\":7,\"importId\":\"redo-feb\",\"generation\":1,\"manifestVersion\":4,\"firstRecordId\":26,"
            "\"recordCount\":4,\"snapshots\":[{\"key\":\"2024-02-01\",\"added\":4,\"overwritten\":3}],"
            "\"discarded\":0,\"typeChanges\":[],\"newFields\":[]}");
  // February holds 4 and not 7: the 3 old rows are gone from what is read, and the other dates are
  // untouched.
  if (auto dates = python_dates()) {
    EXPECT_EQ(*dates, "dates {\"2024-01-01\": 17, \"2024-02-01\": 4, \"2024-03-01\": 5}\nok\n");
  }
}

// Each case breaks one member of a query that is otherwise acceptable, and the body offered is
// good, so the refusal can only come from the query.
TEST_F(AppendRouteTest, RefusalsBeforeTheRowsReadNoBodyAndStoreNothing) {
  put_dataset();
  struct Case {
    const char* name;
    std::function<void(ImportQuery&)> set;
    std::string want;
  };
  const Case cases[] = {
      {"blanks", [](ImportQuery& q) { q.blanks = "all"; },
       "400 {\"error\":\"invalid\",\"message\":\"blanks must be 'discard', not 'all'\"}"},
      {"id", [](ImportQuery& q) { q.import_id = "a.b"; },
       "400 {\"error\":\"invalid\",\"message\":\"invalid: importId must be 1-128 of [A-Za-z0-9_-]\"}"},
  };
  for (const Case& c : cases) {
    ImportQuery q;
    q.import_id = "ok";
    // Runs after the good id is set, so that the second case can replace it.
    c.set(q);
    q.mode = "append";
    ChunkedBody body({ndjson("2024-01-01", 1, "a")});
    EXPECT_EQ(answer_text(run(handle_import_request(engine, services, caller, q, kDataset, body, &modes))), c.want)
        << c.name;
    // The body counts how often it is read. Zero shows the refusal came before the upload was
    // touched, not merely before it was stored.
    EXPECT_EQ(body.reads, 0) << c.name;
  }
  // Checked once after both cases, since either of them would leave its objects under the same
  // appends path.
  EXPECT_TRUE(run(store.list_objects(engine::dataset_appends_path(kTenant, kDataset))).value().empty());
}

TEST_F(AppendRouteTest, ABadLineEndsTheRequestAndLetsTheSameIdTryAgainAtOnce) {
  put_dataset();
  ImportQuery q;
  q.import_id = "retry";
  q.snapshot_field = "Day";
  EXPECT_EQ(append(q, {ndjson("2024-01-01", 2, "a") + "[1]\n"}),
            "400 {\"error\":\"invalid\",\"message\":\"line 3: not a JSON object\"}");
  // The upload's folder lease was given back, so the retry is not kept waiting or refused.
  const std::string retried = append(q, {ndjson("2024-01-01", 2, "a")});
  // Only the start of the answer is compared: what matters is that the id was accepted, not the
  // counts.
  EXPECT_TRUE(retried.starts_with("{\"datasetId\":7,\"importId\":\"retry\",")) << retried;
}

// Failure and success are run one after the other with the same query, so the change in the sync
// count can be laid to publishing alone.
TEST_F(AppendRouteTest, AnAppendBringsTheWorkspacesJobsInStepOnceItPublished) {
  put_dataset();
  keep_jobs_with_a_stale_refresh_job(kTenant, kDataset);
  ImportQuery q;
  q.import_id = "jobs";
  q.snapshot_field = "Day";
  EXPECT_EQ(append(q, {ndjson("2024-01-01", 1, "a") + "[1]\n"}),
            "400 {\"error\":\"invalid\",\"message\":\"line 2: not a JSON object\"}");
  // A refused upload published nothing, so the jobs must not have been synced yet.
  EXPECT_EQ(services.jobs_syncs, 0);
  const std::string appended = append(q, {ndjson("2024-01-01", 2, "a")});
  EXPECT_TRUE(appended.starts_with("{\"datasetId\":7,\"importId\":\"jobs\",")) << appended;
  EXPECT_EQ(services.jobs_syncs, 1);
  // After the sync the list holds the one job "datasets", so the refresh job set up as stale is no
  // longer there.
  EXPECT_EQ(job_names(kTenant), std::vector<std::string>{"datasets"});
}

// The dataset is not made here directly: put_dataset is handed to the shared limit check, which
// decides when each step runs.
TEST_F(AppendRouteTest, TheRequestsStorageLimitRefusesAnAppendPastATenthMore) {
  ImportQuery q;
  q.import_id = "sized";
  q.snapshot_field = "Day";
  // The upload stays: the same id without a limit appends its rows, whatever the body brings.
  auto again = [&] {
    // The three rows in the answer are those of the earlier upload. A count of 99 would mean that
    // this body had been taken instead.
    const std::string appended = append(q, {ndjson("2030-01-01", 99, "ignored")});
    EXPECT_TRUE(appended.starts_with("{\"datasetId\":7,\"importId\":\"sized\",\"generation\":1,"
                                     "\"manifestVersion\":3,\"firstRecordId\":1,\"recordCount\":3,"))
        << appended;
  };
  // Both appends capture the same q, so they share one import id. That is what lets the last step
  // pick up the upload that the limit had refused.
  check_storage_limit_cases(
      kTenant, kDataset, [this] { put_dataset(); }, [&] { return append(q, {ndjson("2024-01-01", 3, "a")}); }, again);
}

}  // namespace
}  // namespace append_route_test
}  // namespace tabrix::api
