// PUT of a dataset's binding over a real engine and recording fakes of the route services: every
// refusal with its exact answer and what it leaves unasked and unwritten, the preview (today in
// the source's zone, nothing written, no permit), the permit held while the answer is built, and
// the run records of source edits.
#include "routes/datasets/binding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "routes/datasets/fakes.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/live/runs.hpp"
#include "tabrix-testing/binding_samples.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::api {
namespace binding_route_test {
namespace {

using core::BindingHome;
using core::BindingMode;
using testing::FakeDatasetRouteServices;
using namespace std::chrono;

// The tenant and the workspace are the same number here: it appears in store paths as u3 and in
// bindings as workspace_id.
constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 7;

using engine::test::gateway_source;
using engine::test::window_rule;

// Builds a binding that names the test's own workspace and dataset and has no reload rule, so a
// case differs from it just in the parts it sets.
core::DatasetBinding binding(BindingMode mode, std::optional<core::BindingSource> source = std::nullopt) {
  core::DatasetBinding b;
  b.mode = mode;
  b.home = BindingHome::Web;
  b.workspace_id = kTenant;
  b.dataset_id = kDataset;
  b.source = std::move(source);
  return b;
}


// Takes the binding by value, so the shared bindings that several cases start from keep having no
// rule.
core::DatasetBinding with_reload(core::DatasetBinding b, core::ReloadRule rule) {
  b.reload = std::move(rule);
  return b;
}

// Field 2 is the schema's Day. The day is stored as text in the form 2024-03-08, and the field
// gets a version of its own beside the record's.
core::Record day_row(std::uint64_t id, std::string day) {
  core::Record r;
  r.record_id = id;
  r.version = 1;
  r.fields.insert_or_assign(2, core::CellValue(day));
  r.field_versions.insert_or_assign(2, 1);
  return r;
}

class BindingRouteTest : public testing::DatasetRouteTest {
 protected:
  // The base fixture gets the tenant that the paths and bindings below use, so the caller and the
  // stored data belong together.
  BindingRouteTest() : DatasetRouteTest(kTenant) {}

  /// Dataset 7 bound by `stored`, with fields Region (text) and Day (date) and, with `rows`, rows
  /// dated 2024-03-08 (two), 2024-03-09 and 2024-03-10.
  void put_dataset(const core::DatasetBinding& stored, bool rows = false) {
    // The binding under test is part of the schema, so storing the schema is what gives the
    // dataset its "before" state.
    const core::DatasetSchema s = engine::test::sales_by_day(kDataset, stored);
    ASSERT_TRUE(run(store::put_json(store, engine::dataset_schema_path(kTenant, kDataset), s)));
    // The time comes from the engine's clock rather than the system's, which keeps the stored
    // dates in step with the day the preview tests expect.
    core::DatasetManifest m = core::new_manifest(1, "first", engine::utc_now(*engine));
    if (rows) {
      const std::vector<core::Record> records = {day_row(1, "2024-03-08"), day_row(2, "2024-03-09"),
                                                 day_row(3, "2024-03-08"), day_row(4, "2024-03-10")};
      auto frame = core::encode_chunk(records).value();
      // The reference repeats the encoded frame's checksum, row count and byte size, so it has to
      // be built from the same frame that is stored on the next line.
      core::ChunkRef ref{"gen1/chunks/a.bin", frame.checksum, records.size(), frame.bytes.size(), 1, 4};
      ASSERT_TRUE(run(store.put_object(engine::dataset_subpath(kTenant, kDataset, ref.path), frame.bytes)));
      m.chunks = {ref};
      m.record_count = records.size();
      // Ids run from 1 without gaps, so with four rows the next free id is 5.
      m.next_record_id = records.size() + 1;
    }
    put_manifest(kTenant, kDataset, m);
    put_pins(kTenant, kDataset, core::first_pins(m));
    // The files are written straight to the store, behind the engine's back. Tests that loop over
    // cases store dataset 7 again and again, and without this the engine could answer from the
    // schema or rows of the case before.
    engine::invalidate_dataset_caches(engine->caches(), kTenant, kDataset);
  }

  // Calls the handler directly, with no HTTP in between. The default query names no workspace and
  // asks for no preview; {std::nullopt, true} turns the preview on. The binding is moved in, but
  // callers keep theirs because it arrives by value.
  std::expected<core::json::Value, ApiError> put(core::DatasetBinding b, BindingQuery query = {},
                                                 std::uint64_t dataset = kDataset) {
    return run(handle_put_binding(engine, services, caller, query, dataset, std::move(b)));
  }

  // Reads back each run record stored under the tenant's runs folder, in listing order. A failed
  // listing or read throws from value() and fails the test, so an empty result means that there
  // are no records.
  std::vector<core::RunLog> run_records() {
    std::vector<core::RunLog> out;
    const auto listed = run(store.list_objects(std::string("u3/runs"))).value();
    for (const auto& entry : listed)
      out.push_back(run(store::get_json<core::RunLog>(store, entry.path)).value()->document);
    return out;
  }

};

// Gives both outcomes as one text: a success is the bare JSON, a refusal starts with its status,
// as in "404 {...}". The two can't be confused in a comparison, and a failed assertion prints the
// reason.
std::string answer_text(const std::expected<core::json::Value, ApiError>& answer) {
  return answer ? core::json::to_compact(*answer) : std::to_string(answer.error().status) + " " +
                                                         answer.error().body_text();
}

// Each case stores one binding, sends another and compares the full answer. The counters of the
// fakes then show how far the request got before it was refused.
TEST_F(BindingRouteTest, RefusalsAnswerExactlyAndWriteNothing) {
  using Kind = DatasetAccessKind;
  struct Case {
    const char* name;
    core::DatasetBinding stored;
    core::DatasetBinding sent;
    std::string answer;
    // Tells where the request stopped: 0 is before any access question, 1 is after the question
    // about the dataset, and 2 is after the further question about the workspace, which is asked
    // when the sent binding has a source.
    std::size_t questions = 1;  ///< access questions asked
    BindingQuery query = {};
    std::uint64_t dataset = kDataset;
    bool public_link = false;
    // The kind of access question that the fake answers with a 403; the other kind still passes.
    std::optional<Kind> refused = std::nullopt;
    bool limit_full = false;
  };
  const auto kept = binding(BindingMode::Kept);
  const auto kept_a = binding(BindingMode::Kept, gateway_source(5));
  // A binding that names dataset 9 but is sent to dataset 7. The route's own checks let it
  // through, and the engine refuses it when it is to be stored.
  const auto other_dataset = [&] {
    auto b = kept;
    b.dataset_id = 9;
    return b;
  }();
  // The entries fill Case by position, so a later member needs the ones before it spelled out, as
  // with {}, kDataset, false. The two cases of refused access show the order: refusing
  // ChangeDataset ends after one question, refusing ManageDatasets after two. The gateway cases
  // differ from the stored link by one thing each: its presence, its data source number or its
  // public flag.
  const Case cases[] = {
      {"dataset 0", kept, kept, R"(404 {"error":"notFound","message":"dataset 0"})", 0, {}, 0},
      {"public link", kept, kept, R"(403 {"error":"forbidden","message":"a public link can't change a dataset"})", 0,
       {}, kDataset, true},
      {"dataset access refused", kept, kept_a, R"(403 {"error":"forbidden","message":"needs edit permission"})", 1,
       {}, kDataset, false, Kind::ChangeDataset},
      {"workspace access refused for a kept source", kept, kept_a,
       R"(403 {"error":"forbidden","message":"needs edit permission"})", 2, {}, kDataset, false,
       Kind::ManageDatasets},
      {"missing dataset", kept, kept, R"(404 {"error":"notFound","message":"not found: dataset 8"})", 1, {}, 8},
      {"gateway where there was none", kept, kept_a,
       R"(403 {"error":"forbidden","message":"a data source is linked by the connector service, not from the browser"})",
       2},
      {"another gateway data source", kept_a, binding(BindingMode::Kept, gateway_source(6)),
       R"(403 {"error":"forbidden","message":"a data source is linked by the connector service, not from the browser"})",
       2},
      {"the public flag flipped", kept_a, binding(BindingMode::Kept, gateway_source(5, true)),
       R"(403 {"error":"forbidden","message":"a data source is linked by the connector service, not from the browser"})",
       2},
      {"read through without source", kept, binding(BindingMode::ReadThrough),
       R"(409 {"error":"bindingProblem","message":"bindingProblem: readThroughWithoutSource","code":"readThroughWithoutSource"})"},
      {"preview without reload rule", kept_a, kept_a,
       R"(400 {"error":"invalid","message":"preview needs an incremental rule whose window has dropOlderThan"})", 2,
       {std::nullopt, true}},
      {"preview of a snapshot rule", kept_a, with_reload(kept_a, core::SnapshotOptions{}),
       R"(400 {"error":"invalid","message":"preview needs an incremental rule whose window has dropOlderThan"})", 2,
       {std::nullopt, true}},
      {"preview without window", kept_a,
       with_reload(kept_a, core::IncrementalRule{std::nullopt, core::ReloadKeys{{"Region"}}, std::nullopt}),
       R"(400 {"error":"invalid","message":"preview needs an incremental rule whose window has dropOlderThan"})", 2,
       {std::nullopt, true}},
      {"preview without dropOlderThan", kept_a, with_reload(kept_a, window_rule("Day", std::nullopt)),
       R"(400 {"error":"invalid","message":"preview needs an incremental rule whose window has dropOlderThan"})", 2,
       {std::nullopt, true}},
      {"preview over a text field", kept_a, with_reload(kept_a, window_rule("Region", 1)),
       R"(409 {"error":"bindingProblem","message":"bindingProblem: reloadField","code":"reloadField"})", 2,
       {std::nullopt, true}},
      {"request limit", kept_a, kept_a,
       R"(429 {"error":"limit","message":"too many concurrent requests for this tenant"})", 2, {}, kDataset, false,
       std::nullopt, true},
      {"engine refusal", kept, other_dataset,
       R"(400 {"error":"invalid","message":"invalid: the binding names workspace 3 dataset 9, not 3/7"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The gateway cases store the gateway source they are compared with.
    put_dataset(c.stored);
    // Fresh fakes for each case; otherwise recorded questions would add up and an earlier refusal
    // would still apply.
    services = FakeDatasetRouteServices{};
    if (c.refused) services.refuse_access.emplace(*c.refused, forbidden_error("needs edit permission"));
    services.limit_full = c.limit_full;
    // The caller outlives the case, unlike the fakes, so the flag is assigned every time and not
    // just set when true.
    caller.credential.public_link = c.public_link;
    // Read after put_dataset, whose own writes would otherwise count against the request.
    const std::uint64_t writes = faults->writes_seen();
    auto answer = put(c.sent, c.query, c.dataset);
    EXPECT_EQ(answer_text(answer), c.answer);
    EXPECT_EQ(services.access_questions.size(), c.questions);
    EXPECT_EQ(services.settings_calls, 0);
    // Zero also in the case where the engine refuses, so a permit taken for a request that then
    // fails must be given back.
    EXPECT_EQ(services.permits_held, 0);
    EXPECT_EQ(faults->writes_seen(), writes);
  }
}

TEST_F(BindingRouteTest, AsksForTheDatasetThenForTheWorkspaceInTheOwnersWorkspace) {
  // The caller's credential points at workspace 99 while the query names workspace 3. Both
  // questions must carry 3, so a route that used the credential's workspace would fail here.
  caller.credential.workspace = 99;
  put_dataset(binding(BindingMode::Kept));
  // The new spreadsheet source is what brings the second question; a binding without a source
  // would stop at the first.
  auto answer = put(binding(BindingMode::Kept, core::SpreadsheetSource{"a.xlsx"}), {kTenant, false});
  ASSERT_TRUE(answer) << answer_text(answer);
  using Q = FakeDatasetRouteServices::AccessQuestion;
  EXPECT_EQ(services.access_questions,
            (std::vector<Q>{{kTenant, {DatasetAccessKind::ChangeDataset, kDataset, kDataset, true}},
                            {kTenant, {DatasetAccessKind::ManageDatasets, std::nullopt, kDataset, false}}}));
  // The permit is held while the answer is built, and given back afterwards.
  EXPECT_EQ(services.permits_taken, 1);
  // Recorded by the fake at the moment the settings are asked for, as the count after the call
  // can't tell how long the permit was held.
  EXPECT_EQ(services.permits_held_at_settings, 1);
  EXPECT_EQ(services.permits_held, 0);
  EXPECT_EQ(answer_text(answer), R"({"dataset":7,"workspace":3,"name":"Sales"})");
}

TEST_F(BindingRouteTest, PassesWhatItsChecksAllow) {
  struct Case {
    const char* name;
    core::DatasetBinding stored;
    core::DatasetBinding sent;
  };
  // The first case sends back the gateway link that is already stored, which is allowed although a
  // browser may not add or alter one. The second moves to read-through together with a source, the
  // part whose absence gives the 409 in the refusals test.
  const Case cases[] = {
      {"the same gateway link", binding(BindingMode::Kept, gateway_source(5)), binding(BindingMode::Kept, gateway_source(5))},
      {"a read-through spreadsheet, printable", binding(BindingMode::Kept),
       binding(BindingMode::ReadThrough, core::SpreadsheetSource{"a.xlsx"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_dataset(c.stored);
    auto answer = put(c.sent);
    ASSERT_TRUE(answer) << answer_text(answer);
    // Loaded through the engine and compared whole, so a member lost or altered on the way to the
    // store is noticed.
    auto stored = run(engine::load_dataset_schema(*engine, kTenant, kDataset));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->binding, c.sent);
  }
}

TEST_F(BindingRouteTest, PreviewResolvesTodayWhereTheSourceIsAndWritesNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> zone;
    std::string answer;
  };
  // Noon UTC on March 10 is already March 11 at +14:00; a name that is not exactly a zone's
  // counts as UTC.
  const Case cases[] = {
      {"no zone", std::nullopt, R"({"dropBefore":"2024-03-09","remove":["2024-03-08"],"removedRows":2})"},
      {"a zone a day ahead", "Pacific/Kiritimati",
       R"({"dropBefore":"2024-03-10","remove":["2024-03-08","2024-03-09"],"removedRows":3})"},
      {"a zone name in the wrong case", "pacific/kiritimati",
       R"({"dropBefore":"2024-03-09","remove":["2024-03-08"],"removedRows":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The zone belongs to the source, and the sent binding is a copy with a rule added, so the
    // gateway link is unchanged and the request gets past that check.
    const auto stored = binding(BindingMode::Kept, gateway_source(5, false, c.zone));
    put_dataset(stored, true);
    services = FakeDatasetRouteServices{};
    const std::uint64_t writes = faults->writes_seen();
    auto answer = put(with_reload(stored, window_rule("Day", 1)), {std::nullopt, true});
    EXPECT_EQ(answer_text(answer), c.answer);
    EXPECT_EQ(faults->writes_seen(), writes);
    // A preview finishes without a permit, so it does not use up the tenant's limit of concurrent
    // requests.
    EXPECT_EQ(services.permits_taken, 0);
    EXPECT_EQ(services.settings_calls, 0);
  }
}

TEST_F(BindingRouteTest, PreviewOfAFieldTheSchemaLacksAndOfABindingTheEngineWouldRefuse) {
  const auto kept_a = binding(BindingMode::Kept, gateway_source(5));
  put_dataset(kept_a, true);
  // The cutoff depends on the clock and the rule alone, so it is still answered. No row has a
  // value for a field that does not exist, so nothing is listed for removal. A field of the wrong
  // type, such as Region, is refused instead.
  auto missing = put(with_reload(kept_a, window_rule("Gone", 1)), {std::nullopt, true});
  EXPECT_EQ(answer_text(missing), R"({"dropBefore":"2024-03-09","remove":[],"removedRows":0})");
  // Naming another dataset is refused when stored, never when only previewed.
  auto other = with_reload(kept_a, window_rule("Day", 1));
  // The same mismatch gives a 400 in the refusals test, where the binding is sent to be stored.
  other.dataset_id = 9;
  auto previewed = put(other, {std::nullopt, true});
  EXPECT_EQ(answer_text(previewed), R"({"dropBefore":"2024-03-09","remove":["2024-03-08"],"removedRows":2})");
}

// A record is expected just when a stored source is replaced or taken away. Adding the first
// source, or sending the same one again, must leave the runs folder empty.
TEST_F(BindingRouteTest, SourceEditsReplacedOrRemovedAreRecorded) {
  struct Case {
    const char* name;
    core::DatasetBinding stored;
    core::DatasetBinding sent;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"source removed", binding(BindingMode::Kept, core::SpreadsheetSource{"a.xlsx"}), binding(BindingMode::Kept),
       "Source removed: the rows are the dataset's own"},
      {"source replaced", binding(BindingMode::Kept, core::SpreadsheetSource{"a.xlsx"}),
       binding(BindingMode::Kept, core::SpreadsheetSource{"b.xlsx"}), "Source changed: reads b.xlsx"},
      {"source added", binding(BindingMode::Kept), binding(BindingMode::Kept, core::SpreadsheetSource{"a.xlsx"}),
       std::nullopt},
      {"the same source", binding(BindingMode::Kept, core::SpreadsheetSource{"a.xlsx"}),
       binding(BindingMode::Kept, core::SpreadsheetSource{"a.xlsx"}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the records of the case before, since the checks below count what is in the folder.
    ASSERT_TRUE(run(store.delete_prefix(std::string("u3/runs"))));
    put_dataset(c.stored);
    auto answer = put(c.sent);
    ASSERT_TRUE(answer) << answer_text(answer);
    const auto records = run_records();
    if (!c.message) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    const core::RunLog& r = records[0];
    EXPECT_EQ(r.kind, core::RunKind::Edit);
    EXPECT_EQ(r.outcome, core::RunOutcome::Ok);
    EXPECT_EQ(r.source, "binding");
    EXPECT_EQ(r.message, *c.message);
    EXPECT_EQ(r.workspace_id, kTenant);
    EXPECT_EQ(r.dataset_id, kDataset);
    EXPECT_EQ(r.user_id, 41u);
    // Exact equality works because the engine's clock gives the same time during the request and
    // here. An edit has no duration, so its start and finish are equal.
    EXPECT_EQ(r.started_at, engine::utc_now(*engine));
    EXPECT_EQ(r.finished_at, r.started_at);
    EXPECT_EQ(r.report_id, 0u);
    // These describe a reload of rows. An edit of the source moves none, so they must be unset
    // rather than zero.
    EXPECT_FALSE(r.row_count || r.mode || r.removed);
  }
}

TEST_F(BindingRouteTest, ARunRecordThatCannotBeWrittenIsOnlyAWarning) {
  put_dataset(binding(BindingMode::Kept, core::SpreadsheetSource{"a.xlsx"}));
  // A file where the runs folder belongs: no run record can be created under it.
  ASSERT_TRUE(run(store.put_object(std::string("u3/runs"), std::string("not a folder"))));
  // Capturing starts after the setup, so events from storing the dataset are not collected, and
  // before the request, so its warning is.
  core::trace::test::CaptureEvents capture;
  // Removing the source would normally write a record. The write fails here, yet the request must
  // succeed, because the binding itself is stored.
  auto answer = put(binding(BindingMode::Kept));
  ASSERT_TRUE(answer) << answer_text(answer);
  const auto events = capture.events();
  // Searches by message instead of expecting a single event, as the request may log other things
  // as well.
  const auto warning = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.message == "the source edit's run log entry was not written";
  });
  ASSERT_NE(warning, events.end());
  EXPECT_EQ(warning->target, "tabrix_engine::runs");
  // The names of the fields are compared in order, without their values, so the test does not
  // depend on the store's error text.
  EXPECT_EQ(warning->fields, (std::vector<std::string>{"tenant", "dataset", "error"}));
}

// The message is built from the schema after the edit alone. It can't tell what the source was
// before, so deciding whether an edit deserves a record is up to the caller.
TEST(BindingEditMessage, DescribesTheStoredSource) {
  core::DatasetSchema s;
  EXPECT_EQ(binding_edit_message(s), "Source removed: the rows are the dataset's own");
  // A default schema has no source, which gives the "removed" text above. With a source set, the
  // message names what is read now, here the replay query's number.
  s.binding.source = core::ReplaySource{12};
  EXPECT_EQ(binding_edit_message(s), "Source changed: reads replay query 12");
}

}  // namespace
}  // namespace binding_route_test
}  // namespace tabrix::api
