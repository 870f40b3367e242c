// The incremental import request over a real engine, reached through the import route: the plan
// read from the query string with its exact refusals; refusals that come before any row is read;
// and a request that stopped at each point an earlier one can stop (nothing stored, an upload cut
// off, an upload whose state was never saved, a busy dataset, a publication that failed after the
// upload's state named it, a finish that failed after the version was published, an upload that
// outlived its import record, a finished import) repeated with the same import id: it publishes
// the rows exactly once, reads its own body only when no rows are stored, and answers what the
// published version holds. A twin request that reloads and finishes while another waits for the
// dataset's lease is answered from its record, not reloaded again.
#include "routes/datasets/incremental.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "routes/datasets/fakes.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/live/read_scope.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-store/lease.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/binding_samples.hpp"
#include "tabrix-testing/storage_limit_cases.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::api {
namespace incremental_route_test {
namespace {

using core::json::Value;
using testing::ChunkedBody;
using testing::FakeDatasetRouteServices;
using testing::answer_text;
using namespace std::chrono;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 7;
constexpr std::string_view kId = "run-1";

/// The server's modes as far as this mode goes.
class IncrementalOnly final : public ImportModes {
 public:
  boost::asio::awaitable<std::expected<Value, ApiError>> append_rows(ImportModeRequest) override {
    co_return std::unexpected(mode_not_available_error("append"));
  }
  boost::asio::awaitable<std::expected<Value, ApiError>> incremental_import(ImportModeRequest request) override {
    co_return co_await handle_incremental_import(std::move(request));
  }
};

ImportQuery plan_query(std::string window, std::optional<std::string> keys = std::nullopt,
                       std::optional<std::string> deleted = std::nullopt,
                       std::optional<std::string> read_started_at = std::nullopt) {
  ImportQuery q;
  q.window = std::move(window);
  q.keys = std::move(keys);
  q.deleted = std::move(deleted);
  q.read_started_at = std::move(read_started_at);
  return q;
}

TEST(IncrementalPlanTest, ReadsTheQueryOrAnswersItsExactRefusal) {
  const core::UtcDateTime now = core::UtcDateTime::from_unix_seconds(1'710'072'000).value();  // 2024-03-10 12:00Z
  struct Case {
    ImportQuery query;
    std::string plan;  ///< window | keys joined by "," | deleted field | read start; or the refusal
  };
  auto text_of = [](const std::expected<engine::IncrementalPlan, ApiError>& plan) -> std::string {
    if (!plan) return std::to_string(plan.error().status) + " " + plan.error().body_text();
    const core::ResolvedIncrementalRule& rule = plan->rule;
    std::string keys = "-";
    if (rule.keys) {
      keys.clear();
      for (const std::string& k : *rule.keys) keys += "[" + k + "]";
    }
    std::string started;
    core::write_rfc3339(started, plan->read_started_at);
    return fmt::format("{}|{}|{}|{}", rule.window ? rule.window->field + ">=" + rule.window->from : "-", keys,
                       rule.deleted ? rule.deleted->field : "-", started);
  };
  const std::string bad = "400 {\"error\":\"invalid\",\"message\":\"";
  const Case cases[] = {
      // Keys as a list with spaces after the commas and as a JSON array give the same plan.
      {plan_query(" ", "Region, Day"), "-|[Region][Day]|-|2024-03-10T12:00:00Z"},
      {plan_query("", " [\"Region\",\"Day\"] "), "-|[Region][Day]|-|2024-03-10T12:00:00Z"},
      {plan_query(R"( {"field":"Day","from":"2024-03-01"} )", std::nullopt, R"({"field":"gone","when":"notBlank"})",
                  " 2024-03-09T08:30:00+02:00 "),
       "Day>=2024-03-01|-|gone|2024-03-09T08:30:00+02:00"},
      {plan_query("", "Region,,Day"), bad + "an incremental reload names 1 to 8 distinct key fields\"}"},
      {plan_query("", "a,b,c,d,e,f,g,h,i"), bad + "an incremental reload names 1 to 8 distinct key fields\"}"},
      {plan_query("", "Region, Region"), bad + "an incremental reload names 1 to 8 distinct key fields\"}"},
      {plan_query("  ", " "), bad + "an incremental reload needs a window, keys or both\"}"},
      {plan_query(R"({"field":"","from":"2024-03-01"})"), bad + "the window needs a field\"}"},
      {plan_query(R"({"field":"Day","from":"2024-03-05","to":"2024-03-05"})"),
       bad + "the window's end must be after its start\"}"},
      {plan_query("", "Region", R"({"field":" ","when":"true"})"), bad + "the deleted flag needs a field\"}"},
      {plan_query(R"({"field":"Day"})"), bad + "window: missing field `from` at line 1 column 15\"}"},
      {plan_query("", "[\"Region\",1]"), bad + "keys: invalid type: integer `1`, expected a string at line 1 column 11\"}"},
      {plan_query("", "Region", "{\"field\":\"x\",\"when\":\"yes\"}"),
       bad + "deleted: unknown variant `yes`, expected `true` or `notBlank` at line 1 column 25\"}"},
      {plan_query("", "Region", std::nullopt, "2024-03-09"), bad + "readStartedAt: "},
  };
  for (const Case& c : cases) {
    const std::string got = text_of(parse_incremental_plan(c.query, now));
    // The parsers' own wording after "readStartedAt: " is theirs.
    if (c.plan.ends_with("readStartedAt: "))
      EXPECT_TRUE(got.starts_with(c.plan)) << got;
    else
      EXPECT_EQ(got, c.plan) << c.query.keys.value_or("") << c.query.window.value_or("");
  }
}

/// Dataset 7 ("Sales": Region text, Day date), reloaded incrementally by its binding, with six
/// kept rows A..F dated 2024-03-01..06. The engine waits for no lease, so a held one answers at once.
class IncrementalRouteTest : public testing::DatasetRouteTest {
 protected:
  IncrementalRouteTest() : DatasetRouteTest(kTenant) {
    engine::EngineSettings settings(engine::CacheSettings{}, core::BindingHome::Web);
    settings.lease_wait = 0s;
    engine = std::make_shared<engine::Engine>(store, settings, clock);
  }

  void SetUp() override {
    core::DatasetBinding b;
    b.mode = core::BindingMode::Kept;
    b.home = core::BindingHome::Web;
    b.workspace_id = kTenant;
    b.dataset_id = kDataset;
    core::IncrementalRule rule;
    rule.window = core::ReloadWindow{"Day", core::InputValue{}, std::nullopt, std::nullopt, std::nullopt};
    b.reload = rule;
    put_first_version(engine::test::sales_by_day(kDataset, std::move(b)));
    ImportQuery replace;
    replace.import_id = "base";
    ChunkedBody rows({"{\"Region\":\"A\",\"Day\":\"2024-03-01\"}\n{\"Region\":\"B\",\"Day\":\"2024-03-02\"}\n"
                      "{\"Region\":\"C\",\"Day\":\"2024-03-03\"}\n{\"Region\":\"D\",\"Day\":\"2024-03-04\"}\n"
                      "{\"Region\":\"E\",\"Day\":\"2024-03-05\"}\n{\"Region\":\"F\",\"Day\":\"2024-03-06\"}\n"});
    ASSERT_TRUE(request(replace, rows)) << answer_text(request(replace, rows));
  }

  void put_first_version(const core::DatasetSchema& schema) {
    put_schema(kTenant, schema);
    const core::DatasetManifest m = core::new_manifest(1, "first", engine::utc_now(*engine));
    put_manifest(kTenant, kDataset, m);
    put_pins(kTenant, kDataset, core::first_pins(m));
    engine::invalidate_dataset_caches(engine->caches(), kTenant, kDataset);
  }

  std::expected<Value, ApiError> request(ImportQuery query, ByteChunkSource& body) {
    return run(handle_import_request(engine, services, caller, std::move(query), kDataset, body, &modes));
  }

  /// The reload of the days 2024-03-03 and 2024-03-04, as read from `read_started_at`.
  static ImportQuery reload(std::string read_started_at = "2024-03-10T11:00:00Z") {
    ImportQuery q;
    q.mode = "incremental";
    q.import_id = std::string(kId);
    q.window = R"({"field":"Day","from":"2024-03-03","to":"2024-03-05"})";
    q.read_started_at = std::move(read_started_at);
    return q;
  }

  /// The rows that stand for the window's days, cut inside a line.
  static std::vector<std::string> window_rows() {
    return {"{\"Region\":\"C2\",\"Day\":\"2024-03-03\"}\n{\"Region\":\"X\",\"Da",
            "y\":\"2024-03-04\"}\n{\"Region\":\"Y\",\"Day\":\"2024-03-04\"}\n"};
  }

  /// "Region Day" of every live row of the current version, sorted.
  std::vector<std::string> live_rows() {
    // Another engine may have published meanwhile.
    engine::invalidate_dataset_caches(engine->caches(), kTenant, kDataset);
    auto view = run(engine::open_dataset_view(engine::ReadScope::for_request(), std::nullopt, engine, kTenant, kDataset));
    EXPECT_TRUE(view);
    std::vector<std::string> out;
    if (!view) return out;
    auto walked = run(engine::for_each_record_batch(**view, false, [&out](std::vector<core::Record> batch) {
      for (const core::Record& r : batch) {
        std::string row;
        for (const auto& [field, value] : r.fields) row += (row.empty() ? "" : " ") + core::json::to_compact(value);
        out.push_back(row);
      }
      return std::expected<void, engine::EngineError>{};
    }));
    EXPECT_TRUE(walked);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::uint64_t current_version() {
    return run(store::get_json<core::Pins>(store, engine::dataset_pins_path(kTenant, kDataset))).value()->document.current;
  }

  /// Published (not abandoned) versions that carry the import id.
  int versions_published_by(std::string_view id) {
    int n = 0;
    for (std::uint64_t v = 1; v <= current_version(); ++v) {
      auto m = run(store::get_json<core::DatasetManifest>(store, engine::dataset_manifest_path(kTenant, kDataset, v)));
      if (m && *m && !core::is_tombstone((*m)->document) && (*m)->document.import_id == id) ++n;
    }
    return n;
  }

  std::string upload_path(std::string_view file) {
    return engine::dataset_append_dir_path(kTenant, kDataset, kId) + "/" + std::string(file);
  }

  IncrementalOnly modes;
};

const std::vector<std::string> kReloadedRows = {
    R"("A" "2024-03-01")", R"("B" "2024-03-02")", R"("C2" "2024-03-03")", R"("E" "2024-03-05")",
    R"("F" "2024-03-06")", R"("X" "2024-03-04")", R"("Y" "2024-03-04")"};

/// Where the first request with the import id stops.
enum class Stop {
  Never,             ///< there was no first request
  BodyCut,           ///< its body broke off
  StateNotSaved,     ///< its upload's chunks are stored, the state document is not
  DatasetBusy,       ///< its rows are stored; another writer held the dataset
  PublicationFailed, ///< the state names a publication the manifest write then failed
  FinishFailed,      ///< published; the import record was not written
  UploadLeft,        ///< finished, but the upload could not be removed
  Finished,          ///< answered 200
};

struct ResumeCase {
  const char* name;
  Stop stop;
  /// The repeat reads its own body; otherwise it sends a different one that must go unread.
  bool repeat_reads_body;
  /// The reload start the repeat leaves noted: the first request's (published by it) or its own.
  bool first_read_start_noted;
};

class IncrementalResumeTest : public IncrementalRouteTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(IncrementalResumeTest, TheRepeatPublishesTheRowsOnceAndAnswersWhatWasPublished) {
  const ResumeCase& c = GetParam();
  const std::string state_json = upload_path("state.json");
  std::optional<store::Lease> held;
  std::optional<std::string> breaks_with;
  switch (c.stop) {
    case Stop::Never:
    case Stop::Finished:
      break;
    case Stop::BodyCut:
      breaks_with = "connection reset";
      break;
    case Stop::StateNotSaved:
      faults->add_hook({"state", "*" + state_json, store::HookPoint::When::Before, store::HookPoint::Action::Fail});
      break;
    case Stop::DatasetBusy: {
      auto lease = run(engine::acquire_dataset_lease(*engine, kTenant, kDataset));
      ASSERT_TRUE(lease);
      held = std::move(*lease);
      break;
    }
    case Stop::PublicationFailed:
      faults->add_hook({"manifest", "*/manifests/*", store::HookPoint::When::Before, store::HookPoint::Action::Fail});
      break;
    case Stop::FinishFailed:
      // Every attempt at the record fails.
      for (std::uint64_t attempt = 0; attempt < engine::kImportRecordAttempts; ++attempt)
        faults->add_hook({fmt::format("record{}", attempt), "*/imports/" + std::string(kId) + ".json",
                          store::HookPoint::When::Before, store::HookPoint::Action::Fail, attempt});
      break;
    case Stop::UploadLeft:
      // The upload's chunk is written once, then deleted with the upload.
      faults->add_hook({"upload", "*" + upload_path("000000.bin"), store::HookPoint::When::Before,
                        store::HookPoint::Action::Fail, 1});
      break;
  }
  std::optional<std::string> first_answer;
  if (c.stop != Stop::Never) {
    ChunkedBody body(window_rows(), breaks_with);
    auto first = request(reload("2024-03-10T11:00:00Z"), body);
    first_answer = answer_text(first);
    EXPECT_EQ(first.has_value(), c.stop == Stop::Finished || c.stop == Stop::UploadLeft) << *first_answer;
  }
  if (held) run(store::release_lease(std::move(*held)));
  if (c.stop == Stop::StateNotSaved) {
    EXPECT_TRUE(bytes(upload_path("000000.bin"))) << "the cut-off upload left its chunk";
    EXPECT_FALSE(bytes(state_json));
  }

  ChunkedBody again(c.repeat_reads_body ? window_rows() : std::vector<std::string>{"{\"Region\":\"unread\"}\n"});
  const auto answer = request(reload("2024-03-10T11:30:00Z"), again);
  ASSERT_TRUE(answer) << answer_text(answer);
  EXPECT_EQ(again.reads > 0, c.repeat_reads_body);
  if (c.stop == Stop::Finished || c.stop == Stop::UploadLeft) {
    EXPECT_EQ(answer_text(answer), *first_answer);
  }

  EXPECT_EQ(live_rows(), kReloadedRows);
  EXPECT_EQ(versions_published_by(kId), 1);
  const core::json::Object* result = answer->if_object();
  ASSERT_NE(result, nullptr);
  auto count = [result](std::string_view name) -> std::uint64_t {
    const Value* v = result->find(name);
    return v != nullptr && v->if_unsigned() != nullptr ? *v->if_unsigned() : 999;
  };
  EXPECT_EQ(count("manifestVersion"), current_version());
  EXPECT_EQ(count("removed"), 2u);
  EXPECT_EQ(count("added"), 3u);
  EXPECT_EQ(count("recordCount"), 3u);
  EXPECT_EQ(count("firstRecordId"), 7u);
  EXPECT_EQ(count("dropped"), 0u);
  EXPECT_EQ(result->find("importId")->if_text(), kId);

  auto refresh = run(store::get_json<core::RefreshState>(store, engine::dataset_refresh_path(kTenant, kDataset)));
  ASSERT_TRUE(refresh && *refresh);
  std::string since;
  core::write_rfc3339(since, (*refresh)->document.reload_since_at.value());
  EXPECT_EQ(since, c.first_read_start_noted ? "2024-03-10T11:00:00Z" : "2024-03-10T11:30:00Z");

  // The id is done: its record answers, nothing of the upload is left, and a further repeat
  // answers the same without a single write.
  EXPECT_TRUE(bytes(engine::dataset_import_path(kTenant, kDataset, kId)));
  if (c.stop != Stop::UploadLeft) {
    EXPECT_FALSE(bytes(state_json));
    EXPECT_FALSE(bytes(upload_path("000000.bin")));
  }
  const std::uint64_t writes = faults->writes_seen();
  ChunkedBody third({"{\"Region\":\"unread\"}\n"});
  EXPECT_EQ(answer_text(request(reload(), third)), answer_text(answer));
  EXPECT_EQ(third.reads, 0);
  EXPECT_EQ(faults->writes_seen(), writes);
  EXPECT_EQ(services.permits_held, 0);
}

INSTANTIATE_TEST_SUITE_P(
    StoppedAt, IncrementalResumeTest,
    ::testing::Values(ResumeCase{"Never", Stop::Never, true, false},
                      ResumeCase{"BodyCut", Stop::BodyCut, true, false},
                      ResumeCase{"StateNotSaved", Stop::StateNotSaved, true, false},
                      ResumeCase{"DatasetBusy", Stop::DatasetBusy, false, false},
                      ResumeCase{"PublicationFailed", Stop::PublicationFailed, false, false},
                      ResumeCase{"FinishFailed", Stop::FinishFailed, false, true},
                      ResumeCase{"UploadLeft", Stop::UploadLeft, false, true},
                      ResumeCase{"Finished", Stop::Finished, false, true}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.name); });

TEST_F(IncrementalRouteTest, RefusalsBeforeAnyRowIsReadLeaveNothingStored) {
  struct Case {
    std::function<void(ImportQuery&)> edit;
    std::function<void(core::DatasetSchema&)> schema;
    std::string answer;
  };
  const Case cases[] = {
      {[](ImportQuery& q) { q.import_id.reset(); }, {},
       R"(400 {"error":"invalid","message":"invalid: importId must be 1-128 of [A-Za-z0-9_-]"})"},
      {[](ImportQuery& q) { q.import_id = "a/b"; }, {},
       R"(400 {"error":"invalid","message":"invalid: importId must be 1-128 of [A-Za-z0-9_-]"})"},
      {[](ImportQuery& q) { q.keys = "Region,,Day"; }, {},
       R"(400 {"error":"invalid","message":"an incremental reload names 1 to 8 distinct key fields"})"},
      {{}, [](core::DatasetSchema& s) { s.rows.snapshot = core::SnapshotSettings{};
         s.rows.snapshot->field = "Day"; },
       R"(409 {"error":"bindingProblem","message":"bindingProblem: reloadOnSnapshotDataset","code":"reloadOnSnapshotDataset"})"},
      {{}, [](core::DatasetSchema& s) { s.rows.input = core::InputKeys{{"Region"}, ""}; },
       R"(400 {"error":"invalid","message":"invalid: only source datasets are reloaded; input rows are upserted by key"})"},
  };
  for (const Case& c : cases) {
    if (c.schema) {
      auto schema = run(engine::load_dataset_schema(*engine, kTenant, kDataset)).value();
      c.schema(schema);
      ASSERT_TRUE(run(store::put_json(store, engine::dataset_schema_path(kTenant, kDataset), schema)));
      engine::invalidate_dataset_caches(engine->caches(), kTenant, kDataset);
    }
    ImportQuery q = reload();
    if (c.edit) c.edit(q);
    const std::uint64_t writes = faults->writes_seen();
    ChunkedBody body(window_rows());
    EXPECT_EQ(answer_text(request(q, body)), c.answer);
    EXPECT_EQ(body.reads, 0);
    EXPECT_EQ(faults->writes_seen(), writes);
  }
}

TEST_F(IncrementalRouteTest, ARefusedReloadKeepsTheStoredRowsForARepeatWithoutThem) {
  // A window over a field the dataset lacks is the reload's own refusal, after the rows are stored.
  ImportQuery wrong = reload();
  wrong.window = R"({"field":"When","from":"2024-03-03","to":"2024-03-05"})";
  ChunkedBody body(window_rows());
  EXPECT_EQ(answer_text(request(wrong, body)),
            R"(400 {"error":"invalid","message":"invalid: the reload names 'When', which is not a field of the dataset or of its rows"})");
  EXPECT_TRUE(bytes(upload_path("state.json")));

  ChunkedBody none({});
  ASSERT_TRUE(request(reload(), none));
  EXPECT_EQ(none.reads, 0);
  EXPECT_EQ(live_rows(), kReloadedRows);
}

TEST_F(IncrementalRouteTest, TheRequestsStorageLimitReachesTheReload) {
  // Another dataset fills the workspace, and the catalog notes nothing for this one, so any
  // version of it grows the workspace past the limit.
  ASSERT_TRUE(run(store::put_json(store, engine::catalog_path(kTenant),
                                  engine::test::storage_limit_catalog(kDataset, 1'000'000, 0))));
  services.storage = engine::StorageLimitScope{kTenant, engine::test::kStorageLimit};
  core::trace::test::CaptureEvents capture;
  ChunkedBody body(window_rows());
  const std::string refused = answer_text(request(reload(), body));
  EXPECT_TRUE(refused.starts_with(R"(403 {"error":"storage",)")) << refused;
  EXPECT_EQ(engine::test::refusal_events(capture.events()).size(), 1u);
  EXPECT_EQ(current_version(), 2u);

  // Without a limit the stored rows are reloaded, the body not read again.
  services.storage.reset();
  ChunkedBody none({});
  ASSERT_TRUE(request(reload(), none));
  EXPECT_EQ(none.reads, 0);
  EXPECT_EQ(live_rows(), kReloadedRows);
}

TEST_F(IncrementalRouteTest, AReloadBringsTheWorkspacesJobsInStepOnceItPublished) {
  keep_jobs_with_a_stale_refresh_job(kTenant, kDataset);
  ChunkedBody body(window_rows());
  const auto answer = request(reload(), body);
  ASSERT_TRUE(answer) << answer_text(answer);
  EXPECT_EQ(services.jobs_syncs, 1);
  EXPECT_EQ(job_names(kTenant), std::vector<std::string>{"datasets"});
}

TEST_F(IncrementalRouteTest, KeysAndTheDeletedFlagFromTheQueryReachTheReload) {
  // No window: the rows whose Region comes back are replaced, and a row marked gone only removes.
  ImportQuery q = reload();
  q.window.reset();
  q.keys = " Region ";
  q.deleted = R"({"field":"gone","when":"true"})";
  ChunkedBody body({"{\"Region\":\"B\",\"Day\":\"2024-04-01\"}\n{\"Region\":\"E\",\"gone\":\"TRUE\"}\n"});
  const auto answer = request(q, body);
  ASSERT_TRUE(answer) << answer_text(answer);
  const core::json::Object& result = *answer->if_object();
  EXPECT_EQ(*result.find("removed")->if_unsigned(), 2u);
  EXPECT_EQ(*result.find("added")->if_unsigned(), 1u);
  EXPECT_EQ(*result.find("deleted")->if_unsigned(), 1u);
  EXPECT_EQ(live_rows(), (std::vector<std::string>{R"("A" "2024-03-01")", R"("B" "2024-04-01")", R"("C" "2024-03-03")",
                                                   R"("D" "2024-03-04")", R"("F" "2024-03-06")"}));
}

TEST_F(IncrementalRouteTest, ATwinThatFinishedWhileThisOneWaitedIsAnsweredNotReloadedAgain) {
  // The rows are stored by a request that found the dataset busy.
  {
    auto lease = run(engine::acquire_dataset_lease(*engine, kTenant, kDataset));
    ASSERT_TRUE(lease);
    ChunkedBody body(window_rows());
    EXPECT_EQ(request(reload(), body).error().code, "busy");
    run(store::release_lease(std::move(*lease)));
  }
  // Two repeats: the second looks at the dataset's lease just as the first (another process with an
  // engine of its own) reloads and finishes, failing only to remove the stored upload. The second
  // then waits for the lease as writers do.
  engine = std::make_shared<engine::Engine>(store, engine::EngineSettings(engine::CacheSettings{}, core::BindingHome::Web),
                                            clock);
  std::optional<std::string> twin_answer;
  racing->watched = engine::dataset_lease_path(kTenant, kDataset);
  racing->races = 1;
  racing->after_read = [&](store::ObjectStore&) {
    faults->add_hook({"upload", "*" + upload_path("000000.bin"), store::HookPoint::When::Before,
                      store::HookPoint::Action::Fail});
    boost::asio::io_context twin_io;
    auto twin_store = store::DocumentStore::routed(std::make_shared<store::TenantRouter>(faults),
                                                   std::make_shared<qvr::platform::BlockingPool>(1));
    auto twin = std::make_shared<engine::Engine>(twin_store, engine::EngineSettings(engine::CacheSettings{}, core::BindingHome::Web), clock);
    FakeDatasetRouteServices twin_services;
    IncrementalOnly twin_modes;
    ChunkedBody none({});
    twin_answer = answer_text(engine::test::run_on(
        twin_io, handle_import_request(twin, twin_services, caller, reload(), kDataset, none, &twin_modes)));
  };
  ChunkedBody none({});
  const auto answer = request(reload(), none);
  ASSERT_TRUE(twin_answer) << "the race did not happen: " << racing->watched;
  EXPECT_EQ(answer_text(answer), *twin_answer);
  EXPECT_EQ(versions_published_by(kId), 1);
  EXPECT_EQ(live_rows(), kReloadedRows);
}

}  // namespace
}  // namespace incremental_route_test
}  // namespace tabrix::api
