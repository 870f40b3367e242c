/*
 * Sends hand-made batches of edits for one dataset to a fake host and checks the lines written
 * from its answer. The answer is set beforehand on the host, so counts, commit names, reasons and
 * errors can be varied without real changes. The row limit is checked through a separate function
 * that needs nothing but the run and a count.
 */
#include "run/dataset_changes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/run_fixture.hpp"

namespace tabrix::query {
namespace dataset_changes_test {

using test::RunFixture;

// The view is filled by hand with a folder, a name and a number, and it is not registered with the
// host. Applying edits therefore has to work from the view it is given.
struct BatchFixture : RunFixture {
  DatasetTableView sales;
  BatchFixture() {
    sales.folder = "Finance";
    sales.name = "Sales";
    sales.number = 7;
  }

  /// Applies `edits` to Finance.Sales for a statement at [10, 20); the transcript, ending with
  /// the error when there is one.
  std::string apply(std::vector<RecordEdit> edits) {
    sink.lines.clear();
    RunContext run(host, sink);
    auto done = store::test::run_on(io, apply_dataset_changes(run, std::move(edits), sales, 10, 20));
    if (!done) sink.error(done.error());
    return sink.text();
  }
};

std::vector<RecordEdit> deletes(std::uint64_t n) {
  std::vector<RecordEdit> out;
  // Records are numbered from 1 and share version 1. The host's answer is fixed by the tests, so
  // what counts here is the size of the batch.
  for (std::uint64_t i = 0; i < n; ++i) out.emplace_back(record_edit::Delete{i + 1, 1});
  return out;
}

TEST(DatasetChanges, EmptyBatchNeverReachesTheHost) {
  BatchFixture fx;
  EXPECT_EQ(fx.apply({}), "message (0 rows affected)\n");
  EXPECT_TRUE(fx.host.edit_batches.empty());
}

TEST(DatasetChanges, LinesFollowTheHostsAnswer) {
  struct Case {
    ChangeOutcome outcome;
    std::string lines;
  };
  // For a reason such as "notFound:record 4" the part after the colon is dropped and a fixed
  // sentence is shown, while an unknown one such as "later: something" is printed whole. One row
  // gives "row", any other count shown here, 0 included, gives "rows".
  const Case cases[] = {
      {{{}, "k1", 2, 0}, "message (2 rows affected) in Finance.Sales, commit k1\n"},
      {{{}, "k2", 1, 0}, "message (1 row affected) in Finance.Sales, commit k2\n"},
      {{{}, "k3", 0, 2},
       "message (0 rows affected) in Finance.Sales, commit k3\n"
       "message (2 rows already had those values)\n"},
      {{{{"notFound:record 4", 1}, {"rowAccess", 3}, {"Forbidden", 1}, {"later: something", 2}}, "k4", 0, 1},
       "message (0 rows affected) in Finance.Sales, commit k4\n"
       "message (1 row already had those values)\n"
       "message (1 row not changed: no longer there)\n"
       "message (3 rows not changed: outside the rows you can access)\n"
       "message (1 row not changed: Forbidden)\n"
       "message (2 rows not changed: later: something)\n"},
  };
  for (const Case& c : cases) {
    BatchFixture fx;
    fx.host.next_outcome = c.outcome;
    EXPECT_EQ(fx.apply(deletes(2)), c.lines);
    // The batch goes out once with both edits, whatever counts the answer contains.
    ASSERT_EQ(fx.host.edit_batches.size(), 1u);
    EXPECT_EQ(fx.host.edit_batches[0].first, 7u);
    EXPECT_EQ(fx.host.edit_batches[0].second.size(), 2u);
  }

  BatchFixture unfiled;
  // Without a folder the name stands alone, with no dot in front of it.
  unfiled.sales.folder.reset();
  unfiled.host.next_outcome = ChangeOutcome{{}, "k5", 3, 0};
  EXPECT_EQ(unfiled.apply(deletes(3)), "message (3 rows affected) in Sales, commit k5\n");
}

TEST(DatasetChanges, HostErrorTakesTheStatementsSpanOnlyWhenItHasNone) {
  BatchFixture fx;
  fx.host.next_outcome = std::unexpected(QueryError::make("Viewers can't change this", 50003));
  EXPECT_EQ(fx.apply(deletes(1)), "error 50003 [10,20] Viewers can't change this\n");
  // An error that already has a place, here [3,5], keeps it. The statement's own span [10,20] is a
  // fallback.
  fx.host.next_outcome = std::unexpected(QueryError::at("placed", 50007, 3, 5));
  EXPECT_EQ(fx.apply(deletes(1)), "error 50007 [3,5] placed\n");
}

TEST(DatasetChanges, RowCapLetsTheLimitItselfThrough) {
  RunFixture fx;
  RunContext run(fx.host, fx.sink);
  // The host's default limit is 10000: that many rows pass and 10001 are refused.
  EXPECT_TRUE(check_change_row_limit(run, 10'000, "Finance.Sales", 1, 2).has_value());
  EXPECT_TRUE(check_change_row_limit(run, 0, "Finance.Sales", 1, 2).has_value());
  EXPECT_EQ(check_change_row_limit(run, 10'001, "Finance.Sales", 1, 2).error(),
            QueryError::at("This would change 10001 rows of Finance.Sales; one statement changes 10000 at most. "
                           "Narrow the WHERE",
                           50004, 1, 2));
  // A limit of 0 permits no change at all; it does not mean unlimited.
  fx.host.query_limits.max_rows_changed = 0;
  EXPECT_FALSE(check_change_row_limit(run, 1, "Sales", 1, 2).has_value());
}

}  // namespace dataset_changes_test
}  // namespace tabrix::query
