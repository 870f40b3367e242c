/*
 * Runs the sync that gives each schema the filters its connections need for passing row-access
 * limits on, and takes back those no longer needed. A test stores a workspace and the row-access
 * documents, runs the sync and compares the stored filters as text. The store and its write budget
 * are shared by all cases of a test, so every round of a loop has to set both up again. Other
 * tests cover the refresh job of a query dataset, deleted datasets, and runs that end on a failed
 * write or an unreadable document.
 */
#include "access/link_filters.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tabrix-engine/maintenance/tenant_jobs.hpp"
#include "tabrix-engine/paths.hpp"
#include "catalog_fixture.hpp"
#include "access/connection_fixture.hpp"

namespace tabrix::engine::link_filters_test {
namespace {

using test::schema_of;

using core::ConnectionKind;
using core::FieldType;
using core::FilterSource;
constexpr auto kOne = ConnectionKind::OneToOne;
constexpr auto kMany = ConnectionKind::OneToMany;

// Datasets 1 ("Orders") and 2 ("Customers") share field names so that pairs read naturally; 4 is
// listed in the catalog but has no schema; 9 has a schema but no catalog entry.
core::DatasetSchema orders() {
  return schema_of(
      1, "Orders", {{1, "Region", FieldType::Text}, {2, "CustomerId", FieldType::Number}, {3, "X", FieldType::Text}});
}
core::DatasetSchema customers() {
  // CustomerId is field 1 and Region field 3 here, against 2 and 1 in Orders. A sync that used the
  // ids of one side in the other's schema would produce the wrong names.
  return schema_of(
      2, "Customers", {{1, "CustomerId", FieldType::Number}, {2, "Y", FieldType::Text}, {3, "Region", FieldType::Text}});
}

// Builds a filter in the form a schema stores it. The first field is always held in field_id, and
// the list of fields is filled only when there are several, in which case it repeats the first. A
// filter over {2} therefore has an empty list, and one over {1, 2} lists both.
core::FilterDef filter(std::uint32_t id, std::vector<std::uint32_t> fields, std::vector<FilterSource> sources,
                       const core::DatasetSchema& in) {
  core::FilterDef f;
  f.filter_id = id;
  const auto field_of = [&in](std::uint32_t fid) {
    for (const core::FieldDef& d : in.fields)
      if (d.field_id == fid) return d;
    // An id the schema lacks yields an empty field definition and no failure, so the ids in a case
    // have to be checked against the schema by hand.
    return core::FieldDef{};
  };
  f.field_id = fields.front();
  f.value_type = field_of(fields.front()).type;
  f.case_fold = f.value_type == FieldType::Text;
  if (fields.size() > 1)
    for (std::uint32_t fid : fields) f.fields.push_back({fid, field_of(fid).type, field_of(fid).type == FieldType::Text});
  f.sources = std::move(sources);
  return f;
}

// "#id Name+Name source,source; ..." with the type checked against the first field.
std::string filters_text(const core::DatasetSchema& s) {
  std::vector<std::string> out;
  // A filter with id 3 over Region and CustomerId from two sources reads "#3 Region+CustomerId
  // manual,link". Without sources the text ends in a space, which the expected strings have to
  // include.
  for (const core::FilterDef& f : s.filters) {
    std::vector<std::string> names;
    // The filter's key drives the outer loop, so the names appear in the filter's order and not
    // the schema's. That order is part of what the tests compare.
    for (std::uint32_t fid : core::filter_key(f))
      for (const core::FieldDef& d : s.fields)
        if (d.field_id == fid) names.push_back(d.name);
    std::vector<std::string> sources;
    for (FilterSource src : f.sources) {
      // Indexed by the numeric value of the source, so the names have to follow the order of the
      // FilterSource enumerators. A value past the end of the list would read outside the array.
      static constexpr const char* kNames[] = {"report", "manual", "key", "rowAccess", "link", "snapshotField",
                                               "reload"};
      sources.push_back(kNames[static_cast<int>(src)]);
    }
    out.push_back(fmt::format("#{} {} {}", f.filter_id, fmt::join(names, "+"), fmt::join(sources, ",")));
  }
  return fmt::format("{}", fmt::join(out, "; "));
}

struct Link {
  std::uint64_t id;
  std::uint64_t from;
  std::uint64_t to;
  ConnectionKind kind;
  std::vector<core::ConnectionField> fields;
};

struct LinkFiltersTest : ::testing::Test, test::CatalogFixture {
  // Replaces the catalog and both schemas, which wipes out what an earlier case left in them. The
  // row-access documents are not touched, so a test that reuses the workspace has to write those
  // itself.
  void store_workspace(const std::vector<Link>& links, const std::vector<core::FilterDef>& orders_filters,
                       const std::vector<core::FilterDef>& customers_filters,
                       const std::set<std::uint64_t>& deleted = {}) {
    core::Catalog c;
    // Dataset 4 is listed without a schema, which lets a connection lead to it without there being
    // any filters to store at its end.
    for (std::uint64_t id : {1, 2, 4}) {
      core::DatasetSummary summary;
      summary.deleted = deleted.contains(id);
      c.datasets.emplace(id, summary);
    }
    for (const Link& link : links)
      c.connections.insert_or_assign(link.id, test::connection(link.id, link.from, link.to, link.kind, link.fields));
    put_catalog(c);
    core::DatasetSchema o = orders();
    o.filters = orders_filters;
    // Keeps the counter past every filter given, as a stored schema would have it. With filter 3
    // in place the next one made is 4, which the expected texts rely on.
    for (const auto& f : o.filters) o.next_filter_id = std::max(o.next_filter_id, f.filter_id + 1);
    core::DatasetSchema k = customers();
    k.filters = customers_filters;
    for (const auto& f : k.filters) k.next_filter_id = std::max(k.next_filter_id, f.filter_id + 1);
    ASSERT_TRUE(run(store::put_json(store, dataset_schema_path(3, 1), o)));
    ASSERT_TRUE(run(store::put_json(store, dataset_schema_path(3, 2), k)));
  }
  // A switched-off document is written as well and not left out, because it has to replace a
  // switched-on one from an earlier case.
  void row_access(std::uint64_t dataset, bool enabled, std::vector<std::string> fields) {
    core::RowAccessDoc doc;
    doc.enabled = enabled;
    doc.field_names = std::move(fields);
    ASSERT_TRUE(run(store::put_json(store, dataset_row_access_path(3, dataset), doc)));
  }
  std::string stored_filters(std::uint64_t dataset) {
    return filters_text(run(store::get_json<core::DatasetSchema>(store, dataset_schema_path(3, dataset)))
                            .value()
                            .value()
                            .document);
  }
};

TEST_F(LinkFiltersTest, BringsEverySchemaInStepAndASecondRunWritesNothing) {
  const core::DatasetSchema o = orders();
  const core::DatasetSchema k = customers();
  const std::vector<core::ConnectionField> by_customer = {{"CustomerId", "CustomerId"}};
  struct Case {
    const char* what;
    std::vector<Link> links;
    std::optional<std::vector<std::string>> orders_row_access;     ///< none: row access off
    std::optional<std::vector<std::string>> customers_row_access;  ///< none: row access off
    std::vector<core::FilterDef> orders_filters;
    std::vector<core::FilterDef> customers_filters;
    std::string orders_after;
    std::string customers_after;
  };
  // The starting side needs its row-access fields followed by the matched ones, and the receiving
  // side the matched ones alone. With row access on Region and a match on CustomerId, Orders gets
  // Region+CustomerId and Customers gets CustomerId. A filter that loses link stays if it has
  // another source and goes if link was its only one. In the case with the other field order,
  // filter 3 goes and its replacement takes id 4, since ids are not used twice.
  const Case cases[] = {
      {"no row access anywhere: link goes, other sources stay",
       {{1, 1, 2, kMany, by_customer}},
       std::nullopt,
       std::nullopt,
       {filter(1, {1, 2}, {FilterSource::Link}, o), filter(2, {2}, {FilterSource::Manual, FilterSource::Link}, o)},
       {filter(5, {1}, {FilterSource::Link, FilterSource::Report}, k)},
       "#2 CustomerId manual",
       "#5 CustomerId report"},
      {"one-to-many with the one side's row access",
       {{1, 1, 2, kMany, by_customer}},
       std::vector<std::string>{"Region"},
       std::nullopt,
       {},
       {},
       "#1 Region+CustomerId link",
       "#1 CustomerId link"},
      {"one-to-many with the many side's row access: limits do not flow back",
       {{1, 1, 2, kMany, by_customer}},
       std::nullopt,
       std::vector<std::string>{"Region"},
       {},
       {},
       "",
       ""},
      {"one-to-one: the reverse edge wants the matched field alone on the start",
       {{1, 1, 2, kOne, {{"X", "Y"}}}},
       std::vector<std::string>{"Region"},
       std::nullopt,
       {},
       {},
       "#1 Region+X link; #2 X link",
       "#1 Y link"},
      {"a manual filter over exactly the wanted fields gains link",
       {{1, 1, 2, kMany, by_customer}},
       std::vector<std::string>{"Region"},
       std::nullopt,
       {filter(3, {1, 2}, {FilterSource::Manual}, o)},
       {filter(1, {1}, {FilterSource::Key}, k)},
       "#3 Region+CustomerId manual,link",
       "#1 CustomerId key,link"},
      {"another order is another filter",
       {{1, 1, 2, kMany, by_customer}},
       std::vector<std::string>{"Region"},
       std::nullopt,
       {filter(3, {2, 1}, {FilterSource::Link}, o)},
       {},
       "#4 Region+CustomerId link",
       "#1 CustomerId link"},
      {"a row-access field also matched stays at its first place",
       {{1, 1, 2, kMany, {{"Region", "Region"}, {"CustomerId", "CustomerId"}}}},
       std::vector<std::string>{"CustomerId", "Region"},
       std::nullopt,
       {},
       {},
       "#1 CustomerId+Region link",
       "#1 Region+CustomerId link"},
      {"a pair naming a field the schema lacks wants nothing, and its old filter loses link",
       {{1, 1, 2, kMany, {{"Renamed", "CustomerId"}}}},
       std::vector<std::string>{"Region"},
       std::nullopt,
       {filter(1, {1, 2}, {FilterSource::Link, FilterSource::Manual}, o)},
       {},
       "#1 Region+CustomerId manual",
       "#1 CustomerId link"},
      {"two connections matching the same fields want one filter",
       {{1, 1, 2, kMany, by_customer}, {2, 1, 2, kMany, by_customer}},
       std::vector<std::string>{"Region"},
       std::nullopt,
       {},
       {},
       "#1 Region+CustomerId link",
       "#1 CustomerId link"},
      {"a filter over the wanted fields that lists no source stays as it is, and no second one is made",
       {{1, 1, 2, kMany, by_customer}},
       std::vector<std::string>{"Region"},
       std::nullopt,
       {filter(3, {1, 2}, {}, o)},
       {filter(2, {1}, {}, k)},
       "#3 Region+CustomerId ",
       "#2 CustomerId "},
      {"limits pass through a dataset without row access of its own",
       {{1, 1, 2, kOne, by_customer}, {2, 2, 4, kMany, {{"Y", "Y"}}}},
       std::vector<std::string>{"Region"},
       std::nullopt,
       {},
       {},
       "#1 CustomerId link; #2 Region+CustomerId link",
       "#1 CustomerId link; #2 Y link"},
      {"edges into datasets the catalog does not list are skipped",
       {{1, 1, 9, kMany, by_customer}},
       std::vector<std::string>{"Region"},
       std::nullopt,
       {filter(1, {1, 2}, {FilterSource::Link}, o)},
       {},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous round ended with a budget of no writes, under which the workspace of this round
    // could not be stored.
    faults->set_write_budget(std::nullopt);
    store_workspace(c.links, c.orders_filters, c.customers_filters);
    row_access(1, c.orders_row_access.has_value(), c.orders_row_access.value_or(std::vector<std::string>{}));
    row_access(2, c.customers_row_access.has_value(), c.customers_row_access.value_or(std::vector<std::string>{}));
    // Taken before the sync, because the expected count below depends on which of the two texts it
    // changes.
    const std::string orders_before = stored_filters(1);
    const std::string customers_before = stored_filters(2);
    const auto first = run(sync_link_filters(*engine, 3));
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(stored_filters(1), c.orders_after);
    EXPECT_EQ(stored_filters(2), c.customers_after);
    // The sync returns the number of schemas it wrote. Each comparison adds 1 when that schema's
    // filters changed, so the first case expects 2 and the one whose filters list no source
    // expects 0.
    EXPECT_EQ(*first, std::size_t{orders_before != c.orders_after} + std::size_t{customers_before != c.customers_after});

    // Every write now fails, so a second run that succeeds wrote nothing.
    const std::uint64_t seen = faults->writes_seen();
    faults->set_write_budget(0);
    const auto second = run(sync_link_filters(*engine, 3));
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(*second, 0u);
    EXPECT_EQ(faults->writes_seen(), seen);
  }
}

// A query dataset's refresh job is derived from its schema, so a schema written here brings the
// workspace's jobs document in step; a run that writes no schema leaves the document alone.
TEST_F(LinkFiltersTest, AWrittenQueryDatasetSchemaKeepsItsRefreshJob) {
  store_workspace({{1, 1, 2, kMany, {{"CustomerId", "CustomerId"}}}}, {}, {});
  // The plain Orders schema stored above is replaced by one with a query definition. This has to
  // come after store_workspace, which would overwrite it.
  core::DatasetSchema o = orders();
  o.binding.source = core::QvqlSource{};
  core::QueryDefinition definition;
  definition.text = "SELECT Region, CustomerId, X FROM sales";
  definition.owner_user_id = 42;
  definition.refresh = core::QueryRefresh{core::QueryRefreshMode::OnChange, std::nullopt, std::nullopt};
  o.query_definition = definition;
  ASSERT_TRUE(run(store::put_json(store, dataset_schema_path(3, 1), o)));
  // With row access off on both sides no filter is wanted and none is stored, so the first sync
  // writes no schema and must not create the jobs document.
  row_access(1, false, {});
  row_access(2, false, {});
  // Unwraps the store's result but keeps the optional inside it, so that the test can tell an
  // absent document from an empty one.
  const auto jobs = [&] { return run(store::get_json<core::JobsDocument>(store, tenant_jobs_path(3))).value(); };

  ASSERT_TRUE(run(sync_link_filters(*engine, 3)));
  EXPECT_FALSE(jobs().has_value());

  row_access(1, true, {"Region"});
  const auto synced = run(sync_link_filters(*engine, 3));
  ASSERT_TRUE(synced) << synced.error().to_string();
  // Both schemas gain a filter, which makes two writes. Only Orders has a query, so the jobs
  // document ends up with the single entry for dataset 1.
  EXPECT_EQ(*synced, 2u);
  const auto stored = jobs();
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->document.contains("query-refresh:1"));
  EXPECT_EQ(stored->document.size(), 1u);
}

// A deleted dataset keeps its catalog entry, and may keep a connection that was saved while it was
// being deleted: it neither passes limits on nor receives them, and its row-access document is
// not even read.
TEST_F(LinkFiltersTest, DatasetsMarkedDeletedInTheCatalogNeitherLimitNorAreLimited) {
  const core::DatasetSchema o = orders();
  const std::vector<core::ConnectionField> by_customer = {{"CustomerId", "CustomerId"}};
  struct Case {
    const char* what;
    Link link;
    bool orders_row_access;
    bool customers_row_access;
  };
  const Case cases[] = {
      {"into a deleted dataset", {1, 1, 2, kMany, by_customer}, true, false},
      {"out of a deleted dataset with row access", {1, 2, 1, kMany, by_customer}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each filter is the one a case would keep if the deletion were ignored. Region with
    // CustomerId would serve the limits going out to dataset 2, and CustomerId alone those coming
    // in from it. Both have to be gone in either case.
    store_workspace({c.link}, {filter(1, {1, 2}, {FilterSource::Link}, o), filter(2, {2}, {FilterSource::Link}, o)},
                    {}, {2});
    row_access(1, c.orders_row_access, {"Region"});
    row_access(2, c.customers_row_access, {"Region"});
    const auto synced = run(sync_link_filters(*engine, 3));
    ASSERT_TRUE(synced) << synced.error().to_string();
    EXPECT_EQ(stored_filters(1), "");
  }

  // The catalog of the last case is still stored, with dataset 2 marked deleted. The same broken
  // document on a live dataset ends the run with an error, as the last test shows.
  ASSERT_TRUE(run(store.put_object(dataset_row_access_path(3, 2), "{")));
  const auto unread = run(sync_link_filters(*engine, 3));
  EXPECT_TRUE(unread) << unread.error().to_string();
}

TEST_F(LinkFiltersTest, AFailedWriteEndsTheRunAndTheNextRunFinishes) {
  store_workspace({{1, 1, 2, kMany, {{"CustomerId", "CustomerId"}}}}, {}, {});
  row_access(1, true, {"Region"});
  row_access(2, false, {});
  faults->set_write_budget(1);  // the Orders schema, then nothing
  // Orders is written first and uses up the budget, so the write for Customers fails. The filter
  // already stored for Orders is not taken back.
  const auto failed = run(sync_link_filters(*engine, 3));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("injected fault on write to u3/datasets/2/schema.json"), std::string::npos)
      << failed.error().to_string();
  EXPECT_EQ(stored_filters(1), "#1 Region+CustomerId link");
  EXPECT_EQ(stored_filters(2), "");

  // Orders is already in step, so the next run has only the Customers schema left to write.
  faults->set_write_budget(std::nullopt);
  ASSERT_TRUE(run(sync_link_filters(*engine, 3)));
  EXPECT_EQ(stored_filters(2), "#1 CustomerId link");
}

TEST_F(LinkFiltersTest, AnUnreadableRowAccessDocumentEndsTheRunBeforeAnyWrite) {
  store_workspace({{1, 1, 2, kMany, {{"CustomerId", "CustomerId"}}}}, {}, {});
  ASSERT_TRUE(run(store.put_object(dataset_row_access_path(3, 2), "{")));
  // Counted after the workspace and the broken document are stored, so those writes are not held
  // against the sync. An unchanged count shows that it reads the row-access documents before it
  // writes a schema.
  const std::uint64_t seen = faults->writes_seen();
  const auto failed = run(sync_link_filters(*engine, 3));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("store: corrupt json at u3/datasets/2/row-access.json"))
      << failed.error().to_string();
  EXPECT_EQ(faults->writes_seen(), seen);
}

}  // namespace
}  // namespace tabrix::engine::link_filters_test
