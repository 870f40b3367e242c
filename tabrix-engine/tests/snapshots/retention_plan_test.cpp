// Retention plans over a stored snapshot dataset: the kept and removed dates of the current
// version, and which saved versions still hold rows of removed dates — by the rows of the version
// each pins, not by what the current version holds.
#include "tabrix-engine/snapshots/retention_plan.hpp"

#include <gtest/gtest.h>

#include "generation_fixture.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-engine/snapshots/saved_versions.hpp"

namespace tabrix::engine {
namespace {

using core::CellValue;
using core::Record;
using enum core::SpanUnit;

constexpr const char* kJan = "2024-01-01";   // a Monday
constexpr const char* kFeb = "2024-02-01";   // a Thursday
constexpr const char* kJune = "2024-06-29";  // within a month of today
const core::NaiveDateTime kToday = core::NaiveDateTime::from_civil(2024, 6, 30).value();
// Everything of the last 30 days, then Sundays only.
const core::SnapshotRetention kSundays{core::Span{30, Days}, core::ThenKeep{std::vector<std::uint8_t>{0}, {}}, {}};

Record taken_row(std::uint64_t id, std::optional<std::string> taken, std::uint64_t version = 1, bool deleted = false) {
  Record r;
  r.record_id = id;
  r.version = version;
  if (taken) {
    r.fields.insert_or_assign(1, CellValue(*taken));
    r.field_versions.insert_or_assign(1, version);
  }
  r.fields.insert_or_assign(2, CellValue("item " + std::to_string(id)));
  r.field_versions.insert_or_assign(2, 1);
  r.deleted = deleted;
  return r;
}

class RetentionPlanTest : public ::testing::Test, protected test::GenerationFixture {
 protected:
  void SetUp() override {
    core::DatasetSchema s;
    s.dataset_id = kDataset;
    s.name = "Stock";
    s.fields = {{1, "Taken", core::FieldType::Date}, {2, "Item", core::FieldType::Text}};
    s.next_field_id = 3;
    s.rows.snapshot = core::SnapshotSettings{"Taken", false, false, {}};
    put_schema(kTenant, s);

    // Generation 1 is older: its January rows are out of the removal's reach.
    auto v1 = manifest(1, 1);
    v1.chunks = {put_chunk("gen1/chunks/a.bin", {taken_row(1, kJan)})};
    put_manifest(kTenant, kDataset, v1);
    // Generation 2: version 2 as imported, version 3 with the winter rows deleted, version 4 (the
    // current one) with one January row deleted and a June row added.
    const core::ChunkRef chunk =
        put_chunk("gen2/chunks/a.bin", {taken_row(1, kJan), taken_row(2, kJan), taken_row(3, kFeb), taken_row(4, kJune), taken_row(5, std::nullopt)});
    auto v2 = manifest(2, 2);
    v2.chunks = {chunk};
    put_manifest(kTenant, kDataset, v2);
    auto v3 = v2;
    v3.version = 3;
    v3.commit_id = "c3";
    v3.deltas = {put_deltas("gen2/deltas/3.bin", 1, {taken_row(1, kJan, 2, true), taken_row(2, kJan, 2, true), taken_row(3, kFeb, 2, true)})};
    put_manifest(kTenant, kDataset, v3);
    auto v4 = v2;
    v4.version = 4;
    v4.commit_id = "c4";
    v4.deltas = {put_deltas("gen2/deltas/4.bin", 1, {taken_row(1, kJan, 2, true), taken_row(6, kJune)})};
    put_manifest(kTenant, kDataset, v4);
    put_pins(kTenant, kDataset, pins(4, 10));
  }
  void put_saved(std::uint64_t id, std::vector<core::PinnedDataset> datasets) {
    core::SavedVersionDoc d;
    d.saved_version_id = id;
    d.report_id = 5;
    d.datasets = std::move(datasets);
    ASSERT_TRUE(run(store::put_json(store, saved_version_path(kTenant, id), d)));
  }
  std::expected<RetentionPlan, EngineError> plan(const core::SnapshotRetention& rule = kSundays) {
    const ReadScope scope;
    return run(plan_snapshot_retention(engine, scope, kTenant, kDataset, rule, kToday));
  }
};

TEST_F(RetentionPlanTest, CountsRemovedRowsAndTheSavedVersionsThatStillHoldThem) {
  put_saved(1, {{kDataset, 2, 2, {}}});                                         // holds January
  put_saved(2, {{kDataset, 1, 1, {}}});                                         // an older generation
  put_saved(3, {{kDataset, 2, 9, {}}});                                         // a version that is gone
  put_saved(4, {{8, 2, 2, {}}});                                                // another dataset
  put_saved(5, {{kDataset, 2, 3, {}}});                                         // winter rows deleted
  put_saved(6, {{kDataset, 2, 3, {}}, {kDataset, 2, 2, {}}, {kDataset, 2, 4, {}}});  // counted once
  put_saved(7, {{kDataset, 2, 4, {}}});                                         // the current version

  auto got = plan();
  ASSERT_TRUE(got) << got.error().to_string();
  const RetentionPlan expected{{kJune}, {{kJan, 1}, {kFeb, 1}}, 2, 3};
  EXPECT_EQ(*got, expected);
  EXPECT_EQ(core::json::write_json_text(*got),
            R"({"keep":["2024-06-29"],"remove":[{"key":"2024-01-01","count":1},{"key":"2024-02-01","count":1}],)"
            R"("removedRows":2,"savedVersionsHolding":3})");

  // A pinned version whose rows cannot be read fails the plan rather than being left out.
  auto v5 = manifest(5, 2);
  v5.chunks = {put_chunk("gen2/chunks/b.bin", {taken_row(7, kJan)})};
  put_manifest(kTenant, kDataset, v5);
  remove_file("gen2/chunks/b.bin");
  put_saved(8, {{kDataset, 2, 5, {}}});
  auto damaged = plan();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, EngineError::Kind::Corrupt) << damaged.error().to_string();
}

TEST_F(RetentionPlanTest, DamageOutsideThisDatasetsCurrentGenerationIsNotRead) {
  put_saved(1, {{8, 2, 3, {}}, {kDataset, 2, 2, {}}});  // dataset 8's version 3 does not read
  put_pins(kTenant, 8, pins(3, 4));
  ASSERT_TRUE(run(store.put_object(dataset_manifest_path(kTenant, 8, 3), "{")));
  put_saved(2, {{kDataset, 1, 1, {}}});
  remove_file("gen1/chunks/a.bin");  // an older generation is never opened
  auto got = plan();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->saved_versions_holding, 1u);
}

TEST_F(RetentionPlanTest, NothingRemovedReadsNoSavedVersion) {
  // A saved version that does not read would fail any plan that lists them.
  ASSERT_TRUE(run(store.put_object(saved_version_path(kTenant, 1), "[]")));
  const core::SnapshotRetention keep_recent{core::Span{1, Years}, {}, {}};
  auto got = plan(keep_recent);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, (RetentionPlan{{kJan, kFeb, kJune}, {}, 0, 0}));
  EXPECT_FALSE(plan());
}

TEST_F(RetentionPlanTest, RefusesBadRulesAndDatasetsWithoutASnapshotColumn) {
  const core::SnapshotRetention zero{core::Span{0, Days}, {}, {}};
  EXPECT_EQ(plan(zero).error().to_string(), "invalid: a retention period needs a count of at least 1");

  core::DatasetSchema s = run(load_dataset_schema(*engine, kTenant, kDataset)).value();
  s.rows.snapshot->field = "taken";  // names no field: names compare byte for byte
  put_schema(kTenant, s);
  EXPECT_EQ(plan().error().to_string(), "invalid: a retention rule needs a snapshot column");
  s.rows.snapshot.reset();
  put_schema(kTenant, s);
  EXPECT_EQ(plan().error().to_string(), "invalid: a retention rule needs a snapshot column");
}

}  // namespace
}  // namespace tabrix::engine
