// Changing a dataset's rows policy: the refusals, the snapshot column's filter mark, the lease around
// a changed date-time mode, the connections' snapshot pairs and the catalog note.
#include "tabrix-engine/datasets/rows_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/connection_fixture.hpp"
#include "generation_fixture.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"
#include "tabrix-engine/maintenance/tenant_jobs.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine::test {
namespace {

using namespace std::chrono_literals;
using core::FieldType;
using core::FilterDef;
using core::FilterSource;
using Sources = std::vector<FilterSource>;

// The source that ties a filter to the snapshot column. It is one source among others: taking it
// away may leave a filter that something else still needs.
constexpr FilterSource kMark = FilterSource::SnapshotField;

// Sales: Region (text), Amount (number), Day and Taken (dates); Day is the snapshot column, stamped,
// and its filter also serves a report.
core::DatasetSchema policy_sales() {
  core::DatasetSchema s = schema_of(7, "Sales",
                                    {{1, "Region", FieldType::Text},
                                     {2, "Amount", FieldType::Number},
                                     {3, "Day", FieldType::Date},
                                     {4, "Taken", FieldType::Date}},
                                    "Day");
  // Stamped is set on the stored policy alone; the requests built below leave it false, so the
  // tests can tell which side it was taken from.
  s.rows.snapshot->stamped = true;
  s.filters = {{1, 1, FieldType::Text, true, {}, {FilterSource::Report}},
               {2, 3, FieldType::Date, false, {}, {FilterSource::Report, kMark}}};
  s.next_filter_id = 3;
  return s;
}

// A request with its other settings off. Without a column it asks for no snapshot column at all,
// and the default mode is the one the sample dataset is stored with.
core::RowsPolicyInput ask(std::optional<std::string> column, core::DateTimeMode mode = core::DateTimeMode::WallClock) {
  core::RowsPolicyInput in;
  if (column) in.policy.snapshot = core::SnapshotSettings{*column, false, false, std::nullopt};
  in.policy.date_time_mode = mode;
  return in;
}

TEST(CheckRowsPolicy, RefusalsInOrder) {
  core::DatasetSchema input_dataset = policy_sales();
  // An input dataset has keys and a source name where a source dataset may have a snapshot column.
  input_dataset.rows.snapshot.reset();
  input_dataset.rows.input = core::InputKeys{{"Region", "Amount"}, "Orders"};
  auto keyed = [](std::vector<std::string> keys, std::string source = "Orders") {
    core::RowsPolicyInput in;
    in.policy.input = core::InputKeys{std::move(keys), std::move(source)};
    return in;
  };
  // The keys here are the stored ones, so the check of the keys passes and the mode is the only
  // thing left to refuse. The snapshot request below is built the same way.
  core::RowsPolicyInput zoned_input = keyed({"Region", "Amount"});
  zoned_input.policy.date_time_mode = core::DateTimeMode::Zoned;
  core::RowsPolicyInput snapshot_input = keyed({"Region", "Amount"});
  snapshot_input.policy.snapshot = core::SnapshotSettings{"Day", false, false, std::nullopt};
  core::RowsPolicyInput bad_rule = ask("Taken");
  // Four weeks and 28 days are the same length, 4 times 7, so the rule fails on equality: the
  // longer span must be strictly longer, whatever units the two are given in.
  bad_rule.policy.snapshot->retention =
      core::SnapshotRetention{core::Span{4, core::SpanUnit::Weeks}, std::nullopt, core::Span{28, core::SpanUnit::Days}};

  const char* const kFixed = "invalid: an input dataset's keys are fixed when it is created";
  const char* const kSource = "invalid: the snapshot column and date-time settings are for source datasets";
  struct Case {
    const core::DatasetSchema* stored;
    core::RowsPolicyInput input;
    std::string expected;  // the error, or the snapshot column the policy keeps ("-" for none)
  };
  const core::DatasetSchema sales = policy_sales();
  // The spaces around a column's name are trimmed, the wide U+3000 and the tab included, but its
  // case counts. Refusals quote the trimmed name.
  const std::vector<Case> cases = {
      {&sales, ask(" \u3000Taken\t"), "Taken"},
      {&sales, ask(std::nullopt), "-"},
      {&sales, ask("taken"), "invalid: 'taken' is not a field of Sales"},
      {&sales, ask("Amount"), "invalid: the snapshot column must be a date field; 'Amount' is Number"},
      {&sales, ask(" Region "), "invalid: the snapshot column must be a date field; 'Region' is Text"},
      {&sales, bad_rule, "invalid: dropOlderThan must be longer than keepAll"},
      {&sales, keyed({"Region"}), kFixed},
      {&input_dataset, keyed({"Region", "Amount"}), "-"},
      {&input_dataset, keyed({"Amount", "Region"}), kFixed},
      {&input_dataset, keyed({"Region", "Amount"}, "orders"), kFixed},
      {&input_dataset, ask(std::nullopt), kFixed},
      {&input_dataset, zoned_input, kSource},
      {&input_dataset, snapshot_input, kSource},
  };
  for (const Case& c : cases) {
    auto checked = check_rows_policy(*c.stored, c.input);
    // Folds refusal, kept column and no column into one string, so each case needs a single
    // expected text.
    const std::string got = !checked ? checked.error().to_string()
                            : checked->snapshot ? checked->snapshot->field
                                                : "-";
    EXPECT_EQ(got, c.expected) << c.expected;
  }
}

// Each case swaps in its own filters, applies a checked policy and compares the whole list, the
// order and the filter counter. The counter goes from 3 to 4 just where a filter had to be made.
TEST(ApplyRowsPolicy, TheMarkMovesAndEveryOtherSourceKeepsItsFilter) {
  struct Case {
    const char* label;
    std::vector<FilterDef> filters;
    std::optional<std::string> column;
    std::vector<FilterDef> expected;
    std::uint32_t next_filter_id;
  };
  const FilterDef region{1, 1, FieldType::Text, true, {}, {FilterSource::Report}};
  // A combination that has Day as its second field and also carries the mark. Removing the
  // snapshot column must take the mark off it too, and its Link source then keeps it alive.
  const FilterDef region_day{5, 1, FieldType::Text, true, {{1, FieldType::Text, true}, {3, FieldType::Date, false}},
                             {kMark, FilterSource::Link}};
  auto day = [](Sources sources) { return FilterDef{2, 3, FieldType::Date, false, {}, std::move(sources)}; };
  // The id is a parameter because the same filter appears both as one already there and as one
  // newly made from the counter.
  auto taken = [](std::uint32_t id, Sources sources) { return FilterDef{id, 4, FieldType::Date, false, {}, std::move(sources)}; };
  // Filter 2 on Day loses the mark and stays if another source remains, or goes if the mark was
  // its last. A filter that had no sources to begin with stays without: given the mark alone, it
  // would be deleted at the next move, as in the second case.
  const std::vector<Case> cases = {
      {"moved: the report keeps Day's filter", {region, day({FilterSource::Report, kMark})}, "Taken",
       {region, day({FilterSource::Report}), taken(3, {kMark})}, 4},
      {"moved: a filter only the mark kept goes", {region, day({kMark})}, "Taken", {region, taken(3, {kMark})}, 4},
      {"moved onto a filter of its own", {day({kMark}), taken(3, {FilterSource::Manual})}, "Taken",
       {taken(3, {FilterSource::Manual, kMark})}, 3},
      {"a filter without sources is left alone", {day({kMark}), taken(3, {})}, "Taken", {taken(3, {})}, 3},
      {"removed: row access and links keep theirs",
       {day({kMark, FilterSource::RowAccess, FilterSource::Link}), region_day}, std::nullopt,
       {day({FilterSource::RowAccess, FilterSource::Link}),
        FilterDef{5, 1, FieldType::Text, true, region_day.fields, {FilterSource::Link}}},
       3},
      {"kept: nothing moves", {region, day({FilterSource::Report, kMark})}, "Day",
       {region, day({FilterSource::Report, kMark})}, 3},
      {"kept: a column without its filter gets one", {region}, "Day",
       {region, FilterDef{3, 3, FieldType::Date, false, {}, {kMark}}}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    core::DatasetSchema s = policy_sales();
    s.filters = c.filters;
    // Applying takes the checked policy, not the raw request, so the column name is already
    // trimmed and known to be a date field.
    auto wanted = check_rows_policy(s, ask(c.column));
    ASSERT_TRUE(wanted);
    apply_rows_policy(s, *wanted);
    EXPECT_EQ(s.filters, c.expected);
    EXPECT_EQ(s.next_filter_id, c.next_filter_id);
    ASSERT_EQ(s.rows.snapshot.has_value(), c.column.has_value());
    if (c.column) {
      EXPECT_EQ(s.rows.snapshot->stamped, *c.column == "Day");  // only the same column stays stamped
    }
    // Applying the same policy twice must change nothing more, neither add a second filter nor use
    // up another id, since a policy may be applied again to a schema that already has it.
    core::DatasetSchema again = s;
    apply_rows_policy(again, *wanted);
    EXPECT_EQ(again, s);
  }
}

// Sales as dataset 7 of tenant 3 with a catalog entry, and an engine that does not wait for a held
// lease.
struct PolicyFixture : GenerationFixture {
  // Replaces the fixture's engine by one with its own settings over the same store and clock, then
  // lays down schema, pins, manifest and catalog. The manifest has no rows; a test that needs some
  // adds them.
  PolicyFixture() {
    EngineSettings settings;
    // With no waiting time a held lease gives the busy error at once, which the tests use to learn
    // whether a call asked for the lease.
    settings.lease_wait = 0s;
    engine = std::make_shared<Engine>(store, settings, clock);
    put_schema(kTenant, policy_sales());
    // Version 11 is the current one and 12 the next to be given out, so a rewrite shows up as a
    // current version of 12.
    core::Pins p = pins(11, 12);
    put_pins(kTenant, kDataset, p);
    put_manifest(kTenant, kDataset, manifest(11, 2));
    core::Catalog catalog;
    // Stock and People are there for the connections made further down; their schemas are not
    // stored yet at this point.
    for (const auto& [id, name] : {std::pair<std::uint64_t, const char*>{7, "Sales"}, {8, "Stock"}, {9, "People"}}) {
      core::DatasetSummary entry;
      entry.dataset_id = id;
      entry.name = name;
      catalog.datasets.insert_or_assign(id, entry);
    }
    put_catalog(catalog);
  }

  void put_catalog(const core::Catalog& catalog) {
    ASSERT_TRUE(run(store::put_json(store, catalog_path(kTenant), catalog)));
  }
  core::Catalog catalog() { return run(load_catalog(*engine, kTenant)).value(); }
  store::VersionedDocument<core::DatasetSchema> stored_schema() {
    return run(store::get_json<core::DatasetSchema>(store, dataset_schema_path(kTenant, kDataset))).value().value();
  }
  // Version 11 holds five rows, so a changed mode needs a zone.
  void put_rows() {
    core::DatasetManifest m = manifest(11, 2);
    std::vector<core::Record> rows;
    for (std::uint64_t id = 1; id <= 5; ++id) rows.push_back(rec(id, "North"));
    m.chunks = {put_chunk("gen2/chunks/a.bin", rows)};
    m.record_count = 5;
    // The next id must lie above the highest one in the chunk, which is 5. The manifest replaces
    // the one of version 11, so the pins need no change.
    m.next_record_id = 6;
    put_manifest(kTenant, kDataset, m);
  }
  std::expected<RowsPolicyChange, EngineError> set(core::RowsPolicyInput input) {
    // Hands over no job sync; the test about refresh jobs calls set_rows_policy itself for that
    // reason.
    return run(set_rows_policy(engine, kTenant, kDataset, std::move(input), 42));
  }
  // Another writer's hold on the dataset's lease, kept until it is released.
  store::Lease hold_lease() {
    // Works on the engine's own clock, so the holder and the engine judge the lease by the same
    // time.
    auto held = run(store::acquire_lease(store, dataset_lease_path(kTenant, kDataset), 30s, 0s,
                                         store::LeaseOptions{engine->shared_clock()}));
    EXPECT_TRUE(held);
    // The lease is moved out to the caller, who must give it to release_lease before a later step
    // can take it.
    return std::move(*held);
  }
};

TEST(SetRowsPolicyTest, AnUnchangedModeTakesNoLeaseAndOnlyTheSchemaChanges) {
  PolicyFixture f;
  // Held throughout the test: had the call asked for the lease, it would have failed as busy.
  store::Lease held = f.hold_lease();
  core::RowsPolicyInput in = ask("Day");
  in.policy.snapshot->lock_older = true;
  in.policy.snapshot->stamped = false;  // never taken from a request
  in.time_zone = "Nowhere/Unknown";     // not looked at while the mode stays
  auto changed = f.set(in);
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_FALSE(changed->rewritten);
  EXPECT_TRUE(changed->schema.rows.snapshot->lock_older);
  // The request said false, yet the stored true stays, because the column is the same one.
  EXPECT_TRUE(changed->schema.rows.snapshot->stamped);
  EXPECT_EQ(f.stored_schema().document, changed->schema);
  // The change is noted in the catalog too, as the time on the dataset's entry.
  EXPECT_EQ(f.catalog().datasets.at(7).updated_at, utc_now(*f.engine));
  f.run(store::release_lease(std::move(held)));
}

TEST(SetRowsPolicyTest, AnEqualPolicyWritesNothingButIsStillNoted) {
  PolicyFixture f;
  const auto before = f.stored_schema();
  // The request differs from the stored policy in stamped alone, which is not taken from it, so
  // the two count as equal.
  auto changed = f.set(ask("Day"));
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_EQ(changed->schema, before.document);
  // An equal version shows that the schema was not written again, while the catalog entry still
  // gets the current time.
  EXPECT_EQ(f.stored_schema().version, before.version);
  EXPECT_EQ(f.catalog().datasets.at(7).updated_at, utc_now(*f.engine));
}

// The mode is decided under the lease even without rows: a commit that lands meanwhile must find
// the dataset in the mode its rows are stored in.
TEST(SetRowsPolicyTest, AModeChangeWithoutRowsIsStoredUnderTheLease) {
  PolicyFixture f;
  core::RowsPolicyInput in = ask("Day", core::DateTimeMode::Zoned);
  in.time_zone = "Nowhere/Unknown";  // no rows: the zone is not looked at
  {
    // While another writer holds the lease, the mode change is refused and the stored mode stays,
    // even though there is nothing to convert.
    store::Lease held = f.hold_lease();
    auto refused = f.set(in);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "busy: u3/datasets/7/lease");
    EXPECT_EQ(f.stored_schema().document.rows.date_time_mode, core::DateTimeMode::WallClock);
    // Must come before the second try, which would be refused as busy as well.
    f.run(store::release_lease(std::move(held)));
  }
  auto changed = f.set(in);
  ASSERT_TRUE(changed) << changed.error().to_string();
  // Nothing was rewritten, for the dataset has no rows; the new mode went into the schema alone.
  EXPECT_FALSE(changed->rewritten);
  EXPECT_EQ(f.stored_schema().document.rows.date_time_mode, core::DateTimeMode::Zoned);
  EXPECT_TRUE(f.lease_is_free());
}

TEST(SetRowsPolicyTest, ZoneRefusalsWithRowsWriteNothingAndHoldNoLease) {
  PolicyFixture f;
  f.put_rows();
  // Taken after the rows are put, so any write by a refused call would show as another version.
  const auto before = f.stored_schema();
  struct Case {
    std::optional<std::string> zone;
    const char* expected;
  };
  // A missing zone and an unknown one have their own texts. Zone names are matched with their
  // case: Asia/Irkutsk is the IANA spelling, and the lower-case form is refused.
  const Case cases[] = {
      {std::nullopt,
       "invalid: timeZone (an IANA name) is required to change the date-time mode of a dataset with rows"},
      {"asia/irkutsk", "invalid: unknown time zone 'asia/irkutsk'"},
  };
  for (const Case& c : cases) {
    core::RowsPolicyInput in = ask("Day", core::DateTimeMode::Zoned);
    in.time_zone = c.zone;
    auto refused = f.set(in);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), c.expected);
    EXPECT_EQ(f.stored_schema().version, before.version);
    // Each refusal must leave the lease free, or the next case would end in busy and not in its
    // own error.
    EXPECT_TRUE(f.lease_is_free());
  }
}

// Two stored snapshot dates an hour apart that read the same on New York's wall clock, where the
// clocks went back: the policy and the mode go in together or not at all, and a refused rewrite
// gives the lease back at once.
TEST(SetRowsPolicyTest, ARewriteStoresThePolicyWithItsModeAndARefusedOneFreesTheLease) {
  PolicyFixture f;
  core::DatasetSchema zoned = policy_sales();
  // The dataset starts out zoned and the request below asks for the wall clock, so the rows have
  // to lose their offsets.
  zoned.rows.date_time_mode = core::DateTimeMode::Zoned;
  f.put_schema(f.kTenant, zoned);
  core::DatasetManifest m = f.manifest(11, 2);
  std::vector<core::Record> rows;
  // The first two are 05:30 and 06:30 in UTC, yet both read 01:30 on 3 November once the offset is
  // gone. The third falls on another day and collides with neither.
  for (const char* day : {"2024-11-03T01:30-04:00", "2024-11-03T01:30-05:00", "2024-11-04T00:00-05:00"}) {
    core::Record r = f.rec(rows.size() + 1, "North");
    // Field 3 is Day, the snapshot column. Its value and its field version are set together, as
    // for a field written in version 1.
    r.fields.insert_or_assign(3, core::CellValue(std::string(day)));
    r.field_versions.insert_or_assign(3, 1);
    rows.push_back(std::move(r));
  }
  m.chunks = {f.put_chunk("gen2/chunks/a.bin", rows)};
  m.record_count = rows.size();
  m.next_record_id = rows.size() + 1;
  f.put_manifest(f.kTenant, f.kDataset, m);

  core::RowsPolicyInput in = ask("Day");
  in.policy.snapshot->lock_older = true;
  in.time_zone = "America/New_York";
  const auto before = f.stored_schema();
  // Without a choice for collisions the rewrite stops as soon as two snapshots would become one,
  // and the policy's lock_older must not be stored either.
  auto refused = f.set(in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineError::Kind::SnapshotExists);
  EXPECT_EQ(f.stored_schema().version, before.version);
  EXPECT_TRUE(f.lease_is_free());

  // Add accepts that the two snapshots fall together, so the same request now goes through.
  in.on_collision = core::CollisionMode::Add;
  auto changed = f.set(in);
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_EQ(changed->rewritten, std::optional<std::uint64_t>(3));
  const core::DatasetSchema stored = f.stored_schema().document;
  EXPECT_EQ(stored, changed->schema);
  EXPECT_EQ(stored.rows.date_time_mode, core::DateTimeMode::WallClock);
  EXPECT_TRUE(stored.rows.snapshot->lock_older);
  // The rewritten rows were published as version 12, the next number after 11.
  EXPECT_EQ(f.run(load_dataset_pins(*f.engine, f.kTenant, f.kDataset)).value().current, 12u);
  EXPECT_TRUE(f.lease_is_free());
}

// The rewrite stores the policy with the mode, so the write after it has nothing left to store:
// the mode's own write is the one that keeps a query dataset's refresh job in step.
TEST(SetRowsPolicyTest, AModeChangeOfAQueryDatasetBringsItsRefreshJobInStep) {
  PolicyFixture f;
  core::DatasetSchema query = policy_sales();
  // Source and definition together make it a query dataset, and the hourly refresh gives the job
  // sync something to schedule.
  query.binding.source = core::QvqlSource{};
  core::QueryDefinition definition;
  definition.text = "SELECT * FROM stock";
  definition.owner_user_id = 42;
  definition.refresh = {core::QueryRefreshMode::Hourly, std::nullopt, std::nullopt};
  query.query_definition = definition;
  f.put_schema(f.kTenant, query);
  const DatasetJobsSync sync = sync_dataset_jobs;
  // Passes the real job sync, not a counting one, so the job can be looked up in the tenant's
  // stored jobs.
  auto changed = f.run(set_rows_policy(f.engine, f.kTenant, f.kDataset, ask("Day", core::DateTimeMode::Zoned), 42, sync));
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_EQ(f.stored_schema().document.rows.date_time_mode, core::DateTimeMode::Zoned);
  const auto jobs = f.run(store::get_json<core::JobsDocument>(f.store, tenant_jobs_path(f.kTenant))).value();
  // No jobs were stored by the fixture, so the document's being there already shows that the sync
  // ran.
  ASSERT_TRUE(jobs);
  const auto job = jobs->document.find(query_refresh_job_name(f.kDataset));
  ASSERT_NE(job, jobs->document.end());
  // Hourly becomes a schedule of every 3600 seconds.
  EXPECT_EQ(job->second.schedule, core::Schedule(core::schedule::Every{3600}));
  EXPECT_EQ(job->second.next_due_at, utc_now(*f.engine));  // never refreshed: due at once
}

// Sales (7) connects to Stock (8, snapshot column "Date") and People (9, none) connects to Sales.
struct ConnectedPolicyFixture : PolicyFixture {
  ConnectedPolicyFixture() {
    put_schema(kTenant, schema_of(8, "Stock", {{1, "Region", FieldType::Text}, {2, "Date", FieldType::Date}}, "Date"));
    put_schema(kTenant, schema_of(9, "People", {{1, "Region", FieldType::Text}}));
    // Loads the catalog the base fixture stored and adds to it, so the three dataset entries stay.
    core::Catalog c = catalog();
    // Beside Region it pairs the two snapshot columns, Day on Sales and Date on Stock. That second
    // pair is the one a new snapshot column has to replace.
    c.connections.insert_or_assign(1, connection(1, 7, 8, core::ConnectionKind::OneToOne,
                                                 {{"Region", "Region"}, {"Day", "Date"}}));
    c.connections.insert_or_assign(2, connection(2, 9, 7, core::ConnectionKind::OneToMany, {{"Region", "Region"}}));
    put_catalog(c);
  }
};

TEST(SetRowsPolicyTest, AnotherSnapshotColumnReplacesItsPairInEveryConnection) {
  ConnectedPolicyFixture f;
  const core::Catalog before = f.catalog();
  // Subscribed before the change, or the events it sends would be missed.
  auto listener = f.engine->events().subscribe(f.io.get_executor());
  auto changed = f.set(ask("Taken"));
  ASSERT_TRUE(changed) << changed.error().to_string();
  const core::Catalog after = f.catalog();
  const auto& paired = after.connections.at(1);
  // The pair is replaced, not added to: Day gives way to Taken, still opposite Date, and the
  // Region pair keeps its place.
  EXPECT_EQ(paired.fields, (std::vector<core::ConnectionField>{{"Region", "Region"}, {"Taken", "Date"}}));
  EXPECT_EQ(paired.updated_at, utc_now(*f.engine));
  EXPECT_EQ(after.connections.at(2), before.connections.at(2));  // People has no snapshot column
  // Both ends of the changed connection are told, in ascending order.
  const std::vector<std::uint64_t> told = row_access_told(listener);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.front(), 7u);
  EXPECT_NE(std::find(told.begin(), told.end(), 8u), told.end());

  // Removing the column leaves the pair: there is nothing to pair it with any more.
  auto removed = f.set(ask(std::nullopt));
  ASSERT_TRUE(removed) << removed.error().to_string();
  // The connection still pairs Taken with Date, and its time of change has not moved either.
  EXPECT_EQ(f.catalog().connections.at(1), paired);
  EXPECT_TRUE(row_access_told(listener).empty());  // no connection changed
  // With no snapshot column left, no filter may still carry the mark; those with another source
  // may stay.
  EXPECT_TRUE(std::none_of(removed->schema.filters.begin(), removed->schema.filters.end(), [](const FilterDef& d) {
    return std::find(d.sources.begin(), d.sources.end(), kMark) != d.sources.end();
  }));
}

TEST(SetRowsPolicyTest, ACatalogNoteThatFailsOnlyWarns) {
  PolicyFixture f;
  // Cut-off JSON, so the catalog cannot be read when the change is to be noted on it.
  ASSERT_TRUE(f.run(f.store.put_object(catalog_path(f.kTenant), std::string("{\"reports\":"))));
  // Capturing starts after the setup, so the one event counted below comes from the change itself.
  core::trace::test::CaptureEvents events;
  core::RowsPolicyInput in = ask("Day");
  in.policy.snapshot->lock_older = true;
  auto changed = f.set(in);
  // By the time the note fails the schema is stored, so the call reports success; an error would
  // tell the caller that nothing had changed.
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_TRUE(f.stored_schema().document.rows.snapshot->lock_older);
  const auto seen = events.events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "noting the settings change on the catalog failed");
  EXPECT_EQ(seen[0].target, "tabrix_engine::snapshot_dates");
}

}  // namespace
}  // namespace tabrix::engine::test
