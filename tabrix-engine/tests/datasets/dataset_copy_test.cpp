// Copying a dataset inside its workspace: the refusals that come before anything is written, the
// row access upstream that makes a copy unsafe, what the copy keeps and drops of the source, its
// rows equal to the source's version, and a copy that fails at any write leaving nothing behind.
#include "tabrix-engine/datasets/dataset_copy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "datasets/copy_fixture.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-testing/binding_samples.hpp"
#include "tabrix-testing/dataset_fixtures.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine {
namespace dataset_copy_test {
namespace {

using core::FilterSource;
using store::HookPoint;

// Every test works in this one workspace, so the ids below need to be unique only within a single
// test.
constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kSales = 5;
// Serves twice: as the user who asks for every copy, checked in the entry's created_by and in the
// trace event, and as the one user whom rules() limits to North.
constexpr std::uint64_t kUser = 21;

// Only `enabled` varies; version, author and time are fixed, so a stored document can be compared
// whole with a second call. The author, 8, differs from kUser, so a copy that stamped the rules
// with the copying user would not compare equal.
core::RowAccessDoc rules(bool enabled) {
  core::RowAccessDoc doc;
  doc.version = 4;
  doc.enabled = enabled;
  doc.field_names = {"Region"};
  doc.users[kUser] = {{"Region", {"North"}}};
  doc.updated_by = 8;
  doc.updated_at = core::UtcDateTime::from_unix_seconds(core::test::kMarch5).value();
  return doc;
}

// The kind decides which way a limit travels in the cases below: OneToMany carries it from `from`
// to `to`, OneToOne carries it both ways.
core::DatasetConnectionSummary connection(std::uint64_t id, std::uint64_t from, std::uint64_t to,
                                          core::ConnectionKind kind) {
  core::DatasetConnectionSummary c;
  c.connection_id = id;
  c.from_dataset_id = from;
  c.to_dataset_id = to;
  c.kind = kind;
  c.fields = {{"Region", "Region"}};
  return c;
}

// The fixture base is inherited as protected, which still lets the TEST_F bodies, themselves
// derived classes, call its helpers directly.
class DatasetCopyTest : public ::testing::Test, protected test::CopyFixture {
 protected:
  // Runs the copy to its end and hands back the result unchecked, so a test can look at a refusal
  // as well as at the new schema.
  std::expected<core::DatasetSchema, EngineError> copy(std::uint64_t source, std::string name) {
    return run(copy_dataset(engine, kTenant, source, std::move(name), kUser));
  }
  // Writes straight to the document's path, over whatever stands there, so that a loop can switch
  // one dataset's rules on and off between copies. A failed ASSERT in a void helper ends the
  // helper alone; the calling test runs on, marked as failed.
  void put_rules(std::uint64_t dataset, const core::RowAccessDoc& doc) {
    ASSERT_TRUE(run(store::put_json(store, dataset_row_access_path(kTenant, dataset), doc)));
  }
  void set_connections(std::vector<core::DatasetConnectionSummary> connections) {
    ASSERT_TRUE(run(update_catalog(*engine, kTenant, [&](core::Catalog& c) -> std::expected<void, EngineError> {
      // The given list replaces the old one. Without the clearing, an edge from an earlier case
      // would still lead to a limited dataset and change the outcome of a later one.
      c.connections.clear();
      for (const auto& each : connections) c.connections.insert_or_assign(each.connection_id, each);
      return {};
    })));
  }
};

TEST_F(DatasetCopyTest, RefusalsComeBeforeAnythingIsWritten) {
  put_dataset(kTenant, test::copy_sales_schema(kSales), "Finance");
  core::DatasetSchema read_through = test::copy_sales_schema(6);
  read_through.binding.mode = core::BindingMode::ReadThrough;
  put_dataset(kTenant, read_through);
  core::DatasetSchema taken = test::copy_sales_schema(7);
  taken.name = "Sales copy";
  // The clash message is built from the request, not from this entry: it reads 'Finance.sales
  // COPY', with the source's folder and the trimmed name asked for, although the name is held as
  // 'Sales copy' in 'FINANCE'.
  put_dataset(kTenant, taken, "FINANCE");
  const core::Catalog before = catalog();
  // Reading the notices also clears them, so the count after the loop holds none from the setup
  // above.
  catalog_notices();

  // Each request has one thing wrong with it. The blank name holds an ideographic space (U+3000)
  // beside ASCII ones, so trimming has to know Unicode spaces; id 99 was not put in the catalog.
  struct Case {
    std::uint64_t source;
    const char* name;
    const char* error;
  } cases[] = {
      {0, "Copy", "invalid: the permissions dataset cannot be copied"},
      {kSales, " \t\u3000", "invalid: a dataset needs a name"},
      {99, "Copy", "not found: dataset 99"},
      {6, "Copy", "invalid: a read-through dataset keeps no rows here to copy"},
      // Folders and names compare without ASCII case.
      {kSales, " sales COPY ", "invalid: there is already a dataset named 'Finance.sales COPY'"},
  };
  for (const Case& c : cases) {
    auto refused = copy(c.source, c.name);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().to_string(), c.error);
  }
  // The whole catalog is compared, its id counter included, so a refusal that came after an id was
  // drawn would show here.
  EXPECT_EQ(catalog(), before);
  EXPECT_EQ(catalog_notices(), 0u);
}

// Row access upstream of the source, over the connection edges, refuses the copy: it would show
// rows that the source hides. The source's own rules travel with the copy instead.
TEST_F(DatasetCopyTest, RowAccessUpstreamRefusesTheCopy) {
  constexpr std::uint64_t kA = 1, kB = 2, kZ = 3, kGone = 4;
  for (std::uint64_t id : {kA, kB, kZ, kGone}) put_dataset(kTenant, test::copy_sales_schema(id));
  ASSERT_TRUE(run(update_catalog(*engine, kTenant, [&](core::Catalog& c) -> std::expected<void, EngineError> {
    // Only the catalog entry is marked. The schema stays stored, and the loop below stores rules
    // for this dataset too, so the mark alone can keep it from counting.
    c.datasets.at(kGone).deleted = true;
    return {};
  })));
  using K = core::ConnectionKind;
  // One text for every refused case, whether the limiting dataset is a direct neighbour or further
  // up the chain.
  const std::string refusal =
      "invalid: row access on a connected dataset limits this dataset's rows; a copy has no connections, so it would "
      "not be limited";
  // `enabled` lists the datasets whose rules are switched on; the others get a stored document
  // that is switched off, which must not refuse anything. In the chain kZ to kA to kB with kZ
  // enabled, a copy of kB is refused across kA, while a copy of kZ has nothing upstream and
  // succeeds. The cycle has no enabled rules: it checks that the walk over the edges ends.
  struct Case {
    const char* what;
    std::vector<core::DatasetConnectionSummary> connections;
    std::vector<std::uint64_t> enabled;
    std::uint64_t source;
    bool refused;
  } cases[] = {
      {"one-to-many from a limited dataset", {connection(1, kA, kB, K::OneToMany)}, {kA}, kB, true},
      {"the source's own rules", {connection(1, kA, kB, K::OneToMany)}, {kB}, kB, false},
      {"downstream rules", {connection(1, kA, kB, K::OneToMany)}, {kB}, kA, false},
      {"one-to-one's reverse edge", {connection(1, kA, kB, K::OneToOne)}, {kB}, kA, true},
      {"through a dataset without rules", {connection(1, kZ, kA, K::OneToMany), connection(2, kA, kB, K::OneToMany)},
       {kZ}, kB, true},
      {"the head of the chain", {connection(1, kZ, kA, K::OneToMany), connection(2, kA, kB, K::OneToMany)}, {kZ}, kZ,
       false},
      {"a deleted dataset and what lies behind it",
       {connection(1, kZ, kGone, K::OneToMany), connection(2, kGone, kB, K::OneToMany)}, {kZ, kGone}, kB, false},
      {"a cycle", {connection(1, kA, kB, K::OneToMany), connection(2, kB, kA, K::OneToMany)}, {}, kB, false},
  };
  // Copies that succeed stay in the catalog, so each needs a name of its own or the next would be
  // refused for the name instead of the reason under test.
  int copies = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_connections(c.connections);
    for (std::uint64_t id : {kA, kB, kZ, kGone}) {
      // All four documents are rewritten for each case, on or off, so no rules stay enabled from
      // the case before.
      const bool on = std::ranges::find(c.enabled, id) != c.enabled.end();
      put_rules(id, rules(on));
    }
    auto made = copy(c.source, fmt::format("copy {}", ++copies));
    if (c.refused) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().to_string(), refusal);
      continue;
    }
    ASSERT_TRUE(made) << made.error().to_string();
    // The copy carries the source's rules as stored, enabled or not.
    EXPECT_EQ(run(store::get_json<core::RowAccessDoc>(store, dataset_row_access_path(kTenant, made->dataset_id)))
                  .value()
                  ->document,
              rules(std::ranges::find(c.enabled, c.source) != c.enabled.end()));
    EXPECT_TRUE(catalog().connections.size() == c.connections.size()) << "a copy makes no connections";
  }
}

TEST_F(DatasetCopyTest, TheCopyKeepsRowsAndRulesAndDropsWhatTiesItToItsSource) {
  core::DatasetSchema source = test::copy_sales_schema(kSales);
  // The three filters cover what dropping Link can mean: the first keeps Manual, the second has no
  // source left and goes altogether, the third keeps its other two in their order.
  source.filters[0].sources = {FilterSource::Link, FilterSource::Manual};
  source.filters[1].sources = {FilterSource::Link};
  source.filters[2].sources = {FilterSource::RowAccess, FilterSource::Link, FilterSource::Report};
  source.display.calculated_fields = {{"Double", "[Amount] * 2", core::FieldType::Number, ""}};
  source.rows.input = core::InputKeys{{"Region", "Day"}, "orders"};
  // All of this binding is given up by the copy, the gateway source and the refresh settings
  // alike; the expected schema gets a plain binding of its own.
  source.binding = core::DatasetBinding{};
  source.binding.workspace_id = kTenant;
  source.binding.dataset_id = kSales;
  source.binding.source = test::gateway_source(4);
  source.binding.overwrite_on_refresh = true;
  source.binding.refresh_on_open = true;
  source.binding.refresh_schedule = core::RefreshSchedule(core::refresh::Interval{30});
  source.binding.rows = 12001;
  source.writeback = core::WritebackSettings{{"Region"}, {}};
  source.query_editors = {7, 8};
  source.query_definition = core::QueryDefinition{};
  source.query_definition->text = "select 1";
  put_dataset(kTenant, source, "Finance");
  put_rules(kSales, rules(true));

  // Rows keyed as an input dataset keys them, three pages' worth, with three deleted.
  auto rows = test::copy_sales_rows(12004);
  auto begun = run(import_into_dataset(*engine, kTenant, kSales, "fill", 0));
  ASSERT_TRUE(begun);
  PendingImport pending = std::move(std::get<PendingImport>(*begun));
  for (std::size_t i = 0; i < rows.size(); ++i)
    ASSERT_TRUE(run(write_import_chunks(*engine, pending, rows[i], fmt::format("k{}", i))));
  ASSERT_TRUE(run(publish_import(*engine, std::move(pending))));
  std::vector<core::Operation> deletes;
  // The first, a middle and the last record. 12004 rows less these three leave the 12001 expected
  // below, and a copy that took deleted rows along would hold too many.
  for (std::uint64_t id : {1, 5000, 12004}) {
    core::Operation op;
    op.operation_id = fmt::format("d{}", id);
    op.dataset_id = kSales;
    op.record_id = id;
    op.delete_record = true;
    deletes.push_back(op);
  }
  ASSERT_TRUE(run(commit_dataset(engine, kTenant, kSales, deletes, std::nullopt, 1, false)));
  // Read after the deletes are committed, so it is the version with 12001 rows, not the one the
  // import published.
  const std::uint64_t version = run(current_manifest(*engine, kTenant, kSales, std::nullopt)).value().version;
  const std::vector<std::string> expected = rows_of(kTenant, kSales);
  ASSERT_EQ(expected.size(), 12001u);

  core::trace::test::CaptureEvents events;
  // Taken before the copy, which moves the counter on. No listed dataset reaches this value, so
  // the copy gets exactly this id.
  const std::uint64_t id = catalog().next_dataset_id;
  auto made = copy(kSales, "\u00a0 Sales copy \t");
  ASSERT_TRUE(made) << made.error().to_string();

  // Built from a fresh schema, not from `source`, so whatever is not set here, such as the
  // writeback settings, the query editors and the query definition, has to be absent from the
  // copy.
  core::DatasetSchema want = test::copy_sales_schema(id);
  want.name = "Sales copy";
  want.filters[0].sources = {FilterSource::Manual};
  want.filters[2].sources = {FilterSource::RowAccess, FilterSource::Report};
  // Comes after the two assignments because erasing shifts the later filters down. The third
  // filter ends at index 1 but keeps its own filter id: the copy does not renumber.
  want.filters.erase(want.filters.begin() + 1);
  want.display = source.display;
  want.rows = source.rows;
  want.binding = plain_dataset_binding(*engine, kTenant, id);
  EXPECT_EQ(*made, want);
  EXPECT_EQ(run(load_dataset_schema(*engine, kTenant, id)).value(), want);

  const core::DatasetSummary entry = catalog().datasets.at(id);
  EXPECT_EQ(entry.name, "Sales copy");
  EXPECT_EQ(entry.folder, "Finance");
  EXPECT_TRUE(entry.input);
  EXPECT_FALSE(entry.deleted);
  EXPECT_EQ(entry.created_by, kUser);
  // Exact equality works because the engine's clock stands still unless a test advances it.
  EXPECT_EQ(entry.created_at, utc_now(*engine));
  EXPECT_EQ(entry.binding, core::BindingSummary{});
  EXPECT_EQ(catalog().next_dataset_id, id + 1);
  EXPECT_EQ(run(store::get_json<core::RowAccessDoc>(store, dataset_row_access_path(kTenant, id))).value()->document,
            rules(true));

  EXPECT_EQ(rows_of(kTenant, id), expected);
  const core::DatasetManifest copied = run(current_manifest(*engine, kTenant, id, std::nullopt)).value();
  // The rows come in through an import under the copy's fixed id; the source's own import id,
  // "fill", is not carried over.
  EXPECT_EQ(copied.import_id, std::string(kDatasetCopyImportId));
  EXPECT_EQ(copied.record_count, 12001u);

  const auto captured = events.events();
  std::vector<std::string> logged;
  for (const auto& e : captured)
    if (e.target == "tabrix_engine::dataset_copies") logged.push_back(e.message);
  EXPECT_EQ(logged, std::vector<std::string>{"dataset copied"});
  // The last event captured has to be the copy's own; the capture began after the import and the
  // deletes, so theirs are not in it.
  const auto& done = captured.back();
  EXPECT_EQ(done.fields, (std::vector<std::string>{"tenant", "source", "dataset", "by", "version"}));
  using Field = std::variant<std::uint64_t, std::string>;
  // The version is the source's, not the new dataset's. The process test reads it by position, as
  // value 4, so the order of the fields matters as well as their names.
  EXPECT_EQ(done.values, (std::vector<Field>{kTenant, kSales, id, kUser, version}));

  // The name is now taken in the source's folder.
  auto again = copy(kSales, "SALES copy");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "invalid: there is already a dataset named 'Finance.SALES copy'");
}

TEST_F(DatasetCopyTest, ASourceWithoutRulesGivesACopyWithoutThem) {
  put_dataset(kTenant, test::copy_sales_schema(kSales));
  import_rows(kTenant, kSales, test::copy_sales_rows(30));
  auto made = copy(kSales, "Plain");
  ASSERT_TRUE(made) << made.error().to_string();
  // No rules document at the source means no document at the copy, rather than an empty or
  // disabled one.
  EXPECT_FALSE(bytes(dataset_row_access_path(kTenant, made->dataset_id)));
  EXPECT_FALSE(catalog().datasets.at(made->dataset_id).folder);
  EXPECT_EQ(rows_of(kTenant, made->dataset_id), rows_of(kTenant, kSales));
}

// A counter behind the listed datasets (a restored catalog) must not hand out the source's own id:
// the copy would take over its entry and its folder.
TEST_F(DatasetCopyTest, ALaggingCounterNeverHandsOutAListedId) {
  put_dataset(kTenant, test::copy_sales_schema(kSales));
  import_rows(kTenant, kSales, test::copy_sales_rows(20));
  ASSERT_TRUE(run(update_catalog(*engine, kTenant, [](core::Catalog& c) -> std::expected<void, EngineError> {
    // Puts the counter on the source's own id, 5. The copy must get 6, one above the highest
    // listed id, and leave the counter at 7.
    c.next_dataset_id = kSales;
    return {};
  })));
  const std::vector<std::string> rows = rows_of(kTenant, kSales);
  auto made = copy(kSales, "Copy");
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->dataset_id, kSales + 1);
  EXPECT_EQ(catalog().datasets.at(kSales).name, "Sales");
  EXPECT_EQ(catalog().next_dataset_id, kSales + 2);
  EXPECT_EQ(rows_of(kTenant, kSales), rows);
}

// Whichever write of the copy fails, the copy is removed whole: no catalog entry, nothing stored
// under its folder, and the error is the one that stopped it.
TEST_F(DatasetCopyTest, AFailedCopyLeavesNoTrace) {
  // A small source, and one whose rows fill a chunk before the last.
  constexpr std::uint64_t kSmall = kSales, kLarge = 6;
  put_dataset(kTenant, test::copy_sales_schema(kSmall), "Finance");
  // Even switched-off rules are copied, which is what makes the row-access.json case below reach a
  // write.
  put_rules(kSmall, rules(false));
  import_rows(kTenant, kSmall, test::copy_sales_rows(50));
  put_dataset(kTenant, test::copy_sales_schema(kLarge));
  // Ten rows more than a chunk holds: the full chunk is written while rows still come in, and the
  // rest waits for the publication.
  import_rows(kTenant, kLarge, test::copy_sales_rows(kImportChunkRecords + 10));
  const std::vector<std::string> source_rows = rows_of(kTenant, kLarge);
  const std::vector<std::string> source_files = objects_of(kTenant, kLarge);
  // `skip` is how many matching writes pass before one fails. The copy writes pins.json three
  // times, so 0, 1 and 2 stop it at the creation, at the reserved version and at the publication.
  struct Case {
    const char* relative;  // under the copy's folder
    std::uint64_t skip;
    std::uint64_t source;
  } cases[] = {
      {"schema.json", 0, kSmall},
      {"manifests/00000000000000000001.json", 0, kSmall},
      {"pins.json", 0, kSmall},
      {"row-access.json", 0, kSmall},
      {"pins.json", 1, kSmall},             // the version the import reserves
      {"gen1/chunks/*", 0, kLarge},         // a chunk while rows are written
      {"gen1/chunks/*", 0, kSmall},         // the last chunk, at the publication
      {"gen1/index/*", 0, kSmall},
      {"manifests/00000000000000000002.json", 0, kSmall},
      {"pins.json", 2, kSmall},             // the import's publication
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    // A failed copy uses up its id, so the id, and with it the path to fail on, is worked out anew
    // for each case.
    const std::uint64_t id = catalog().next_dataset_id;
    faults->add_hook(HookPoint{"fail", dataset_subpath(kTenant, id, c.relative), HookPoint::When::Before,
                               HookPoint::Action::Fail, c.skip});
    auto failed = copy(c.source, fmt::format("copy {}", id));
    faults->release_hook("fail");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, EngineError::Kind::Store);
    EXPECT_NE(failed.error().to_string().find("injected fault"), std::string::npos) << failed.error().to_string();
    const core::Catalog after = catalog();
    // The entry is gone altogether, not just marked deleted, yet the counter stays moved on, so
    // the next copy gets a fresh id and folder.
    EXPECT_FALSE(after.datasets.contains(id));
    EXPECT_EQ(after.next_dataset_id, id + 1);
    EXPECT_EQ(objects_of(kTenant, id), std::vector<std::string>{});
  }
  // The removal must keep to the copy's folder: the source's rows and its list of files are as
  // they were before the first case.
  EXPECT_EQ(rows_of(kTenant, kLarge), source_rows);
  EXPECT_EQ(objects_of(kTenant, kLarge), source_files);
}

TEST_F(DatasetCopyTest, ARemovalThatFailsIsLoggedAndTheCopyErrorStands) {
  put_dataset(kTenant, test::copy_sales_schema(kSales));
  import_rows(kTenant, kSales, test::copy_sales_rows(10));
  const std::uint64_t id = catalog().next_dataset_id;
  // The chunk fails; then the removal's first step, marking the schema deleted, fails too.
  faults->add_hook(HookPoint{"chunk", dataset_subpath(kTenant, id, "gen1/chunks/*"), HookPoint::When::Before,
                             HookPoint::Action::Fail, 0});
  // The skip of 1 lets the copy create its schema; the next write to that path is the one that
  // marks it deleted.
  faults->add_hook(HookPoint{"mark", dataset_schema_path(kTenant, id), HookPoint::When::Before,
                             HookPoint::Action::Fail, 1});
  core::trace::test::CaptureEvents events;
  auto failed = copy(kSales, "Half");
  ASSERT_FALSE(failed);
  // The caller gets the chunk's error, the first one, although the removal failed later with an
  // error of its own.
  EXPECT_NE(failed.error().to_string().find(dataset_subpath(kTenant, id, "gen1/chunks/")), std::string::npos)
      << failed.error().to_string();
  const auto all = events.events();
  const auto warned = std::ranges::find_if(all, [](const auto& e) {
    return e.message == "a part-made dataset copy was not deleted";
  });
  ASSERT_NE(warned, all.end());
  EXPECT_EQ(warned->level, core::trace::Level::Warn);
  EXPECT_EQ(warned->target, "tabrix_engine::dataset_copies");
  EXPECT_EQ(warned->fields, (std::vector<std::string>{"tenant", "dataset", "error"}));
  EXPECT_EQ(std::get<std::uint64_t>(warned->values[1]), id);
  // The warning carries the other error, the removal's, which names the schema's path. Together
  // with the check above, this shows that neither failure hides the other.
  EXPECT_NE(std::get<std::string>(warned->values[2]).find(dataset_schema_path(kTenant, id)), std::string::npos);
  EXPECT_TRUE(catalog().datasets.contains(id)) << "what the removal did not reach stays";
}

}  // namespace
}  // namespace dataset_copy_test
}  // namespace tabrix::engine
