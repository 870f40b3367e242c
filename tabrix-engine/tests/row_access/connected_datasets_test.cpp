/*
 * Checks which datasets can be reached from one over a catalog's connections, and which of them
 * are told when row access or rows change. The walk itself is compared with lists written by hand,
 * and the notices of an announcement with an independent walk over random catalogs. The remaining
 * tests store catalogs and row-access documents, readable or broken, and look at both the result
 * and the notices. Engine, store and listener come from the shared fixture, and the stored data
 * belongs to workspace 3. Tests that run several catalogs rely on `told()` giving only the notices
 * since it was last read.
 */
#include "tabrix-engine/row_access/connected_datasets.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tabrix-core/dataset/row_access.hpp"

#include <sstream>

#include "tabrix-engine/paths.hpp"
#include "tabrix-testing/case_random.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "catalog_fixture.hpp"
#include "access/connection_fixture.hpp"

namespace tabrix::engine::connected_datasets_test {
namespace {

using core::ConnectionKind;
// The cases expect a one-to-one connection to be walked both ways, and a one-to-many one only from
// its `from` to its `to`.
constexpr auto kOne = ConnectionKind::OneToOne;
constexpr auto kMany = ConnectionKind::OneToMany;

struct Link {
  std::uint64_t id;
  std::uint64_t from;
  std::uint64_t to;
  ConnectionKind kind;
};

core::Catalog catalog_of(std::initializer_list<Link> links) {
  core::Catalog catalog;
  // A repeated id would replace the earlier link, so each id in a list must be distinct for all
  // its links to count.
  for (const Link& link : links)
    catalog.connections.insert_or_assign(link.id, test::connection(link.id, link.from, link.to, link.kind));
  return catalog;
}

TEST(CollectConnectedDatasets, FollowsEdgesDepthFirstInConnectionOrder) {
  struct Case {
    const char* what;
    core::Catalog catalog;
    std::uint64_t start;
    // In the order found, not the order walked, and without the start.
    std::vector<std::uint64_t> reached;
  };
  // Datasets A to E are 1 to 5.
  const core::Catalog abcde = catalog_of({{1, 1, 2, kMany}, {2, 1, 3, kOne}, {3, 3, 4, kMany}, {4, 2, 5, kOne}});
  // From A, connections 1 and 2 list 2 and 3; 3 is walked first and adds 4, then 2 adds 5, giving
  // 2, 3, 4, 5. From B only 5 is found, because the one-to-many connection from A does not lead
  // back.
  const Case cases[] = {
      {"one-to-many reaches its many side", catalog_of({{1, 1, 2, kMany}}), 1, {2}},
      {"nothing from the many side", catalog_of({{1, 1, 2, kMany}}), 2, {}},
      {"one-to-one both ways, start not repeated", catalog_of({{1, 1, 2, kOne}}), 2, {1}},
      {"chain then back over a one-to-one", catalog_of({{1, 1, 2, kMany}, {2, 2, 3, kMany}, {3, 3, 1, kOne}}), 2,
       {3, 1}},
      // The last pushed dataset is walked first: 3 goes on the stack after 2, so 4 (behind 3) is
      // reached before 5 (behind 2).
      {"explicit stack order", catalog_of({{1, 1, 2, kMany}, {2, 1, 3, kMany}, {3, 2, 5, kMany}, {4, 3, 4, kMany}}),
       1, {2, 3, 4, 5}},
      // Connection ids, not insertion or dataset order, decide.
      {"edges in connection id order", catalog_of({{9, 1, 2, kMany}, {4, 1, 3, kMany}}), 1, {3, 2}},
      {"a one-to-one's reverse edge after its forward one", catalog_of({{1, 2, 1, kOne}, {2, 1, 3, kMany}}), 1,
       {2, 3}},
      {"a dataset no connection names", catalog_of({{1, 1, 2, kOne}}), 7, {}},
      // C, found last from A, is walked before B.
      {"A->B many, A->C one, C->D many, B->E one, from A", abcde, 1, {2, 3, 4, 5}},
      {"the same from B", abcde, 2, {5}},
      {"the same from D", abcde, 4, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(collect_connected_datasets(c.catalog, c.start), c.reached) << c.what;
}

struct ConnectedNoticesTest : ::testing::Test, test::CatalogFixture {
  std::vector<std::uint64_t> told() { return test::row_access_told(listener); }
};

// Random workspaces: the order in which announce_connected_row_access tells datasets equals an
// independent walk written in Python.
TEST_F(ConnectedNoticesTest, NoticeOrderOfRandomGraphsMatchesPythonWalk) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  // The fixed seed gives the same graphs on each run, so a failure can be repeated.
  core::test::CaseRandom random(20261218);
  struct Graph {
    core::Catalog catalog;
    std::uint64_t start;
  };
  std::vector<Graph> graphs;
  std::vector<std::string> lines;
  for (int g = 0; g < 150; ++g) {
    const std::uint64_t datasets = 2 + random.below(9);
    // Up to twice as many links as datasets, so some graphs are sparse and others full of cycles.
    // `from` and `to` are drawn separately and may be equal, which puts connections from a dataset
    // to itself into the test as well.
    const std::uint64_t links = random.below(2 * datasets + 1);
    Graph graph;
    std::vector<std::string> listed;
    for (std::uint64_t i = 0; i < links; ++i) {
      const std::uint64_t id = 1 + random.below(1000);  // unordered ids; repeats replace
      const std::uint64_t from = 1 + random.below(datasets);
      const std::uint64_t to = 1 + random.below(datasets);
      graph.catalog.connections.insert_or_assign(id, test::connection(id, from, to, random.chance(2) ? kOne : kMany));
    }
    // Listed from the finished catalog rather than while drawing, so that a link replaced under a
    // repeated id does not reach the Python side.
    for (const auto& [id, c] : graph.catalog.connections)
      listed.push_back(fmt::format(R"({{"id":{},"from":{},"to":{},"kind":"{}"}})", id, c.from_dataset_id,
                                   c.to_dataset_id, c.kind == kOne ? "oneToOne" : "oneToMany"));
    graph.start = 1 + random.below(datasets);
    lines.push_back(fmt::format(R"({{"connections":[{}],"start":{}}})", fmt::join(listed, ","), graph.start));
    // Graph and line are added in the same round, so both lists keep the same order; the answers
    // are matched by position alone.
    graphs.push_back(std::move(graph));
  }
  const std::string script = std::string(TABRIX_TEST_DATA) + "/connected_walk.py";
  std::string text;
  // All graphs go into one file, one to a line, so Python is started once instead of 150 times.
  for (const std::string& line : lines) text += line + "\n";
  core::test::TempFolder input;
  const auto path = input.write("graphs", text);
  const auto said = core::test::run_program("python3 '" + script + "' '" + path.string() + "'");
  ASSERT_TRUE(said) << "the Python walk failed";
  std::istringstream expected(*said);

  for (const Graph& graph : graphs) {
    std::string line;
    // Each graph uses up one line of the answer, even when nothing is reached: the line is then
    // empty, as is the joined text below. A missing line ends the test.
    ASSERT_TRUE(std::getline(expected, line));
    put_catalog(graph.catalog);
    ASSERT_TRUE(run(announce_connected_row_access(*engine, 3, graph.start)));
    const std::vector<std::uint64_t> ids = told();
    // Must stop the test here, since `front()` and `begin() + 1` below need at least one id.
    ASSERT_FALSE(ids.empty());
    // The start is told first and is not part of Python's line, so it is checked apart and skipped
    // in the comparison.
    EXPECT_EQ(ids.front(), graph.start);
    EXPECT_EQ(fmt::format("{}", fmt::join(ids.begin() + 1, ids.end(), " ")), line)
        << "start " << graph.start << " of " << write_catalog(graph.catalog);
  }
}

TEST_F(ConnectedNoticesTest, AnnounceTellsTheStartEvenWhenTheCatalogCannotBeRead) {
  ASSERT_TRUE(run(store.put_object(catalog_path(3), "{not json")));
  const auto result = run(announce_connected_row_access(*engine, 3, 4));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, EngineError::Kind::Store);
  // The start's notice does not depend on the catalog: dataset 4 is told although the call returns
  // an error.
  EXPECT_EQ(told(), std::vector<std::uint64_t>{4});
}

// New rows tell the reachable datasets only when they feed a limit: an edge leads into the
// dataset, or its own row access is enabled.
TEST_F(ConnectedNoticesTest, NewRowsTellReachableDatasetsOnlyWhenTheyFeedALimit) {
  // The new rows are in dataset 2 each time, and `told` never lists 2 itself.
  struct Case {
    const char* what;
    core::Catalog catalog;
    std::optional<bool> row_access;  ///< none: no stored document
    std::vector<std::uint64_t> told;
  };
  // With connection 1 from 1 to 2, an edge leads into 2, so 3 is told without any document. A
  // one-to-one from 2 to 5 also leads back into 2, so 5 is told. Enabled row access alone does not
  // help when 2 has no edge going out.
  const Case cases[] = {
      {"no incoming edge, no row-access document", catalog_of({{1, 2, 3, kMany}, {2, 3, 4, kMany}}), std::nullopt,
       {}},
      {"no incoming edge, row access off", catalog_of({{1, 2, 3, kMany}}), false, {}},
      {"no incoming edge, row access on", catalog_of({{1, 2, 3, kMany}, {2, 3, 4, kMany}}), true, {3, 4}},
      {"many side of a connection", catalog_of({{1, 1, 2, kMany}, {2, 2, 3, kMany}}), std::nullopt, {3}},
      {"a one-to-one leads in as well", catalog_of({{1, 2, 5, kOne}}), std::nullopt, {5}},
      {"nothing reachable, row access on", catalog_of({{1, 1, 2, kMany}}), true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_catalog(c.catalog);
    (void)run(store.delete_object(dataset_row_access_path(3, 2)));
    // The store lasts over all cases, which is why the document is deleted first: a case without a
    // value would otherwise see the one stored before it.
    if (c.row_access) {
      core::RowAccessDoc doc;
      doc.enabled = *c.row_access;
      ASSERT_TRUE(run(store::put_json(store, dataset_row_access_path(3, 2), doc)));
    }
    ASSERT_TRUE(run(propagate_to_connected_datasets(*engine, 3, 2)));
    EXPECT_EQ(told(), c.told);
  }
}

TEST_F(ConnectedNoticesTest, NewRowsFailOnAnUnreadableRowAccessDocumentOnlyWhenTheyNeedIt) {
  // This broken document stays in place for the whole test; only the catalog changes, and with it
  // whether the document is needed.
  ASSERT_TRUE(run(store.put_object(dataset_row_access_path(3, 2), "[1,")));
  // No edge leads into 2 but 3 is reachable, so the document has to decide and its error comes
  // back.
  put_catalog(catalog_of({{1, 2, 3, kMany}}));
  const auto failed = run(propagate_to_connected_datasets(*engine, 3, 2));
  ASSERT_FALSE(failed);
  // Only the start of the message is compared, which leaves the rest of it free to change.
  EXPECT_TRUE(failed.error().to_string().starts_with("store: corrupt json at u3/datasets/2/row-access.json"))
      << failed.error().to_string();
  EXPECT_TRUE(told().empty());

  // The edge from 1 into 2 already settles that 2 feeds a limit, so the broken document does no
  // harm and 3 is told.
  put_catalog(catalog_of({{1, 1, 2, kMany}, {2, 2, 3, kMany}}));
  ASSERT_TRUE(run(propagate_to_connected_datasets(*engine, 3, 2)));
  EXPECT_EQ(told(), std::vector<std::uint64_t>{3});

  // Nothing downstream: a commit in a workspace whose connections pass the dataset by reads the
  // catalog alone.
  put_catalog(catalog_of({{1, 3, 4, kMany}}));
  ASSERT_TRUE(run(propagate_to_connected_datasets(*engine, 3, 2)));
  EXPECT_TRUE(told().empty());
}

TEST_F(ConnectedNoticesTest, NewRowsInAWorkspaceWithAnUnreadableCatalogFailAndTellNobody) {
  ASSERT_TRUE(run(store.put_object(catalog_path(3), "{not json")));
  const auto result = run(propagate_to_connected_datasets(*engine, 3, 2));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, EngineError::Kind::Store);
  // Unlike an announcement, which still tells its start, new rows tell no dataset when the catalog
  // cannot be read.
  EXPECT_TRUE(told().empty());
}

}  // namespace
}  // namespace tabrix::engine::connected_datasets_test
