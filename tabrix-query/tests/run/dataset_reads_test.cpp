/*
 * Binds query texts and checks what walking the resulting plan reports: which datasets are read,
 * with which columns and conditions, and their ids in ascending order. A dataset is listed once
 * among the reads however often the query names it, while conditions get one entry for each
 * dataset table in the query. Temp tables and queries without a FROM add nothing to either list.
 */
#include "tabrix-query/run/dataset_reads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "select/query_bind_support.hpp"

namespace tabrix::query {
namespace dataset_reads_test {

using test::BindFixture;

// The results of both ways of looking at one plan: the walk fills the first two lists, and the ids
// come from a separate function.
struct Walked {
  std::vector<DatasetRead> reads;
  std::vector<ReadConditions> conditions;
  std::vector<std::uint64_t> ids;
};

Walked walk(std::string_view text) {
  BindFixture fx;
  auto q = fx.query(text);
  EXPECT_TRUE(q.has_value()) << text << ": " << (q ? "" : q.error().message);
  Walked w;
  // A query that did not bind has already failed the test above; returning early keeps the plan
  // from being read.
  if (!q) return w;
  walk_query_plan(*q, w.reads, w.conditions);
  w.ids = collect_read_dataset_ids(*q);
  return w;
}

std::vector<std::uint64_t> read_ids(const Walked& w) {
  std::vector<std::uint64_t> out;
  for (const DatasetRead& r : w.reads) out.push_back(r.dataset);
  return out;
}

std::vector<std::uint64_t> condition_ids(const Walked& w) {
  std::vector<std::uint64_t> out;
  for (const ReadConditions& c : w.conditions) out.push_back(c.dataset);
  return out;
}

TEST(DatasetReads, DatasetsInWalkOrderAndIdsAscending) {
  struct Case {
    const char* text;
    std::vector<std::uint64_t> reads;       // walk order, each dataset once
    std::vector<std::uint64_t> conditions;  // one per dataset table
    std::vector<std::uint64_t> ids;
  };
  // In the first case Cities is 9 and Finance.Sales is 7. The walk meets 9, 7 and 9 again inside
  // the subquery, so the conditions have three entries, the reads keep 9, 7 in order of first
  // sight, and the ids are sorted to 7, 9.
  const Case cases[] = {
      {"SELECT City FROM Cities UNION SELECT Region FROM Finance.Sales UNION SELECT x.City FROM (SELECT City FROM "
       "Cities) x",
       {9, 7}, {9, 7, 9}, {7, 9}},
      {"SELECT x.Id FROM (SELECT Id FROM West.Orders) x JOIN Customers c ON c.Id = x.Id", {11, 8}, {11, 8}, {8, 11}},
      {"SELECT a.Amount FROM Finance.Sales a JOIN Finance.Sales b ON b.Day = a.Day", {7}, {7, 7}, {7}},
      {"SELECT City FROM #cities UNION SELECT Label FROM #steps", {}, {}, {}},
      {"SELECT 1", {}, {}, {}},
  };
  for (const Case& c : cases) {
    const Walked w = walk(c.text);
    EXPECT_EQ(read_ids(w), c.reads) << c.text;
    EXPECT_EQ(condition_ids(w), c.conditions) << c.text;
    EXPECT_EQ(w.ids, c.ids) << c.text;
  }
}

TEST(DatasetReads, SelfJoinReportsTheUnionOfUsedColumnsInColumnOrder) {
  const Walked w =
      walk("SELECT a.Amount, b.Region FROM Finance.Sales a JOIN Finance.Sales b ON b.Day = a.Day WHERE a.Amount > 1");
  ASSERT_EQ(w.reads.size(), 1U);
  EXPECT_EQ(w.reads[0].name, "Sales");
  EXPECT_EQ(w.reads[0].folder, std::optional<std::string>("Finance"));
  // The query names Amount first, then Region, and Day in the join. The result follows the
  // dataset's own column order and merges what both sides use.
  EXPECT_EQ(w.reads[0].columns, (std::vector<std::string>{"Region", "Amount", "Day"}));
  ASSERT_EQ(w.conditions.size(), 2U);
  EXPECT_EQ(w.conditions[0].conditions.size(), 1U);  // a.Amount > 1 went to a
  // The condition belongs to a alone. The entry for b exists but stays empty, so the two sides of
  // a self join are not mixed up.
  EXPECT_TRUE(w.conditions[1].conditions.empty());
}

TEST(DatasetReads, NewUsedColumnNames) {
  // The flags in the cases below run parallel to these columns: the first flag is for Region and
  // the third for Amount. The second name needs an explicit length because it starts with a NUL
  // character.
  const std::vector<ScopeColumn> columns = {
      {"Region", ValueKind::Text}, {std::string("\0id", 3), ValueKind::Number}, {"Amount", ValueKind::Number},
      {"Day", ValueKind::Date},    {"", ValueKind::Mixed}};
  struct Case {
    std::vector<std::uint8_t> flags;
    std::vector<std::string> recorded;
    std::vector<std::string> added;
  };
  // In the second case Region and Amount are both used, but Amount is already recorded, so Region
  // is the one name added. "Other" is recorded without being a column here and does no harm.
  const Case cases[] = {
      {{1, 1, 1, 1, 0}, {}, {"Region", "Amount", "Day"}},  // the hidden column is never reported
      {{1, 0, 1, 0, 0}, {"Amount", "Other"}, {"Region"}},
      {{0, 0, 1}, {}, {"Amount"}},          // flags shorter than the columns: the rest count as unset
      {{0, 0, 0, 0, 1, 1}, {}, {""}},       // flags past the last column are ignored
      {{0, 0, 0, 0, 0}, {"Region"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(new_used_column_names(columns, c.flags, c.recorded), c.added);
  }
}

TEST(DatasetReads, ReadsAlreadyListedGainOnlyColumns) {
  BindFixture fx;
  auto q = fx.query("SELECT Name FROM Customers");
  ASSERT_TRUE(q.has_value()) << q.error().message;
  // Customers, number 8, is listed beforehand with a column the query does not use. The walk has
  // to find this entry, keep Id and append Name after it.
  std::vector<DatasetRead> reads{{"Customers", {"Id"}, std::nullopt, 8}};
  std::vector<ReadConditions> conditions;
  walk_query_plan(*q, reads, conditions);
  ASSERT_EQ(reads.size(), 1U);
  EXPECT_EQ(reads[0].columns, (std::vector<std::string>{"Id", "Name"}));
  // Conditions are still added for a dataset that was already listed, since they belong to the
  // table in the query and not to the dataset.
  EXPECT_EQ(conditions.size(), 1U);
}

}  // namespace dataset_reads_test
}  // namespace tabrix::query
