/*
 * Checks how catalog records are reduced to short entries and how dataset connections become
 * directed edges. The `connection` helper builds a connection between fixed datasets;
 * `connection_edges` turns it into one or two edges, and `edges_into` and `edges_from` then pick
 * from a list of edges by the dataset at either end.
 */
#include "tabrix-core/workspace/catalog_entries.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tabrix::core {
namespace {

using Names = std::vector<std::string>;

// Connection 5 runs from dataset 1 to dataset 2; the expected edges below repeat these numbers.
DatasetConnectionSummary connection(ConnectionKind kind, std::vector<ConnectionField> fields) {
  DatasetConnectionSummary c;
  c.connection_id = 5;
  c.from_dataset_id = 1;
  c.to_dataset_id = 2;
  c.kind = kind;
  c.fields = std::move(fields);
  return c;
}

TEST(CatalogEntries, SummaryCalcEntryKeepsIdsInOrderAndLeavesTheRestOut) {
  SummaryCalcSummary calc;
  calc.summary_calc_id = 4;
  calc.name = "Margin";
  calc.formula = "SUM(a)";
  calc.primary_dataset_id = 7;
  // Out of order and with 9 twice, so sorting or dropping repeats would show.
  calc.dataset_ids = {9, 7, 9};
  calc.format = "0.0%";
  calc.higher_is_better = false;
  calc.description = "gross";
  calc.created_by = 3;
  calc.created_at = UtcDateTime::from_unix_seconds(100).value();
  // Differs from the creation time, so the entry's 200 can only be the time of the update.
  calc.updated_at = UtcDateTime::from_unix_seconds(200).value();
  EXPECT_EQ(
      summary_calc_ref(calc),
      (SummaryCalcRef{4, "Margin", 7, {9, 7, 9}, 3, UtcDateTime::from_unix_seconds(200).value()}));
}

TEST(CatalogEntries, ReportsWithoutAKindAreDashboards) {
  EXPECT_EQ(default_report_kind(), "dashboard");
  EXPECT_EQ(ReportSummary{}.kind, "dashboard");
}

TEST(ConnectionEdges, OneToOneGoesBothWaysOneToManyForwardOnly) {
  const auto one_to_one = connection(ConnectionKind::OneToOne, {{"A", "X"}, {"B", "Y"}});
  // Field pairs are split into two lists matched by position: A with X, B with Y. The second edge
  // swaps the lists and the datasets but keeps the connection's id.
  const std::vector<ConnectionEdge> both = connection_edges(one_to_one);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], (ConnectionEdge{Names{"A", "B"}, Names{"X", "Y"}, 5, 1, 2}));
  EXPECT_EQ(both[1], (ConnectionEdge{Names{"X", "Y"}, Names{"A", "B"}, 5, 2, 1}));

  const auto one_to_many = connection(ConnectionKind::OneToMany, {{"A", "X"}, {"B", "Y"}});
  EXPECT_EQ(connection_edges(one_to_many),
            (std::vector<ConnectionEdge>{{Names{"A", "B"}, Names{"X", "Y"}, 5, 1, 2}}));

  // The kind alone decides the number of edges; without fields both still exist, with empty lists.
  const auto empty = connection_edges(connection(ConnectionKind::OneToOne, {}));
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_TRUE(empty[0].source_fields.empty() && empty[0].target_fields.empty());
  EXPECT_TRUE(empty[1].source_fields.empty() && empty[1].target_fields.empty());
}

TEST(ConnectionEdges, SelectingByTargetAndBySource) {
  std::vector<ConnectionEdge> edges =
      connection_edges(connection(ConnectionKind::OneToOne, {{"A", "X"}}));
  auto other = connection(ConnectionKind::OneToMany, {{"K", "L"}});
  // A second connection, 3 to 2, meets the first at dataset 2. The list then holds 1 to 2, 2 to 1
  // and 3 to 2.
  other.connection_id = 6;
  other.from_dataset_id = 3;
  other.to_dataset_id = 2;
  edges.push_back(connection_edges(other).front());

  // Matches keep the order of the list.
  EXPECT_EQ(edges_into(edges, 2), (std::vector<ConnectionEdge>{edges[0], edges[2]}));
  EXPECT_EQ(edges_from(edges, 2), (std::vector<ConnectionEdge>{edges[1]}));
  EXPECT_EQ(edges_from(edges, 3), (std::vector<ConnectionEdge>{edges[2]}));
  // Dataset 3 is only a source, because its connection is one to many and has no edge back.
  EXPECT_TRUE(edges_into(edges, 3).empty());
}

}  // namespace
}  // namespace tabrix::core
