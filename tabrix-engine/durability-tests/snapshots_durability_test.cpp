// Snapshot dates removed from a snapshot dataset, and a row of a new date committed between the
// removals, cut at every file operation: the current version's snapshot dates read as a state of
// the line, its history reads, the dataset's clean-up removes the files a cut removal left and
// finds nothing more on a second pass, and the next removal is taken, after which the dates and
// the history read back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "durability_support.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/queries/dataset_history.hpp"
#include "tabrix-engine/snapshots/snapshot_dates.hpp"
#include "tabrix-engine/snapshots/snapshot_removal.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine::test {
namespace {

// Sends one operation per day in a single commit and counts it as done only when the call succeeds
// and each receipt says Applied, because a successful call can still carry receipts with another
// status.
bool committed(CrashLibrary& library, const std::vector<std::string>& days, std::string_view name) {
  std::vector<core::Operation> ops;
  for (std::size_t i = 0; i < days.size(); ++i) {
    core::Operation op;
    // The batch name and the position make the id, such as "first-0" to "first-5" and then
    // "second-0", so ids of the two batches do not collide. The same text fills Region, which
    // makes the rows distinct.
    op.operation_id = fmt::format("{}-{}", name, i);
    op.dataset_id = kSalesDataset;
    op.fields = core::json::Object{{"Region", core::json::Value(op.operation_id)}, {"Day", core::json::Value(days[i])}};
    ops.push_back(std::move(op));
  }
  auto receipts = library.run(commit_dataset(library.engine, kTenant, kSalesDataset, std::move(ops), std::nullopt,
                                             kEditor, false));
  if (!receipts) return false;
  return std::ranges::all_of(*receipts, [](const core::Receipt& r) { return r.status == core::ReceiptStatus::Applied; });
}

// Sales with a date field Day as its snapshot column, two rows on each of three days.
void prepare_snapshots(CrashLibrary& library) {
  // The order matters: the dataset is created, its schema is given the snapshot column, and only
  // then are rows committed, so the first rows already arrive in a snapshot dataset.
  core::DatasetInput input;
  input.name = "Sales";
  input.fields = {{"Region", core::FieldType::Text}, {"Day", core::FieldType::Date}};
  auto made = library.run(create_dataset(*library.engine, kTenant, 0, kEditor, input));
  ASSERT_TRUE(made) << made.error().to_string();
  // The helpers address the dataset by this constant, so the preparation stops here if the new
  // dataset got another id.
  ASSERT_EQ(made->dataset_id, kSalesDataset);
  core::DatasetSchema schema = *made;
  // The name must match the Day field declared above, since the observation looks that field up to
  // collect the dates.
  schema.rows.snapshot = core::SnapshotSettings{"Day", false, false, std::nullopt};
  // The changed schema is written straight to its document in the store, replacing the one that
  // creation left.
  ASSERT_TRUE(library.run(store::put_json(library.store, dataset_schema_path(kTenant, kSalesDataset), schema)));
  ASSERT_TRUE(committed(library, {"2024-03-01", "2024-03-01", "2024-03-02", "2024-03-02", "2024-03-03", "2024-03-03"},
                        "first"));
}

// Each read feeds the next: schema and current manifest give the view, and the view gives the
// dates and the history. The first failure returns an error naming the part that failed, so a
// damaged version never yields a state.
std::expected<std::string, std::string> observe_snapshots(CrashLibrary& library) {
  auto schema = library.run(dataset_schema(*library.engine, kTenant, kSalesDataset));
  if (!schema) return std::unexpected("the schema fails: " + schema.error().to_string());
  auto current = library.run(read_current_state(*library.engine, kTenant, kSalesDataset));
  if (!current) return std::unexpected("the current version fails: " + current.error().to_string());
  // The view gets its own shared copy of the manifest, so the current state stays usable for the
  // row count at the end.
  auto view = library.run(build_generation_view(library.engine, kTenant, kSalesDataset, *schema,
                                                std::make_shared<const core::DatasetManifest>(current->manifest)));
  if (!view) return std::unexpected("the version's view fails: " + view.error().to_string());
  // The iterator is dereferenced below without a check, which relies on the prepared schema having
  // Day and on no step changing the fields.
  const auto column = std::ranges::find(schema.value()->fields, std::string("Day"), &core::FieldDef::name);
  auto dates = library.run(collect_snapshot_dates(**view, *column));
  if (!dates) return std::unexpected("the snapshot dates fail: " + dates.error().to_string());
  std::uint64_t entries = 0;
  // The callback always asks to go on, so the walk runs through the whole history and a part that
  // cannot be read surfaces as a failure. Nothing about the entries goes into the state.
  auto walked = library.run(walk_history(**view, std::nullopt, [&](std::uint64_t, const core::HistoryEntry&) {
    ++entries;
    return HistoryWalk::GoOn;
  }));
  if (!walked) return std::unexpected("the history fails: " + walked.error().to_string());
  std::string state = "dates";
  // The counts per date come from the collected dates and the total from the manifest, so the line
  // ties the two together: after the first removal 2 + 2 rows by date stand beside 4 rows in all.
  for (const auto& [key, info] : *dates) state += fmt::format(" {}:{}", key, info.row_count);
  return state + fmt::format(", {} rows", current->manifest.record_count);
}

// Removes a single date as one request; any error becomes false, which tells the step or next
// write that it was not taken.
bool removed(CrashLibrary& library, std::string day) {
  return library.run(remove_snapshot_dates(library.engine, kTenant, kSalesDataset, SnapshotKeys{std::move(day)},
                                           "request", kEditor))
      .has_value();
}

// The totals follow the steps: 6 rows less 2 is 4, the new date makes 5, and the second removal
// leaves 3. The commit between the removals checks that a removal also works on a version that
// gained rows after an earlier one.
TEST(DurabilitySnapshots, DatesRemovedAndAdded) {
  expect_durable(stepped_crash_path(SteppedPath{
      .name = "snapshots",
      .prepare = prepare_snapshots,
      .prepared_state = "dates 2024-03-01:2 2024-03-02:2 2024-03-03:2, 6 rows",
      .steps =
          {
              {"remove 2024-03-01", [](CrashLibrary& l) { return removed(l, "2024-03-01"); },
               "dates 2024-03-02:2 2024-03-03:2, 4 rows"},
              {"add a row of 2024-03-04", [](CrashLibrary& l) { return committed(l, {"2024-03-04"}, "second"); },
               "dates 2024-03-02:2 2024-03-03:2 2024-03-04:1, 5 rows"},
              {"remove 2024-03-02", [](CrashLibrary& l) { return removed(l, "2024-03-02"); },
               "dates 2024-03-03:2 2024-03-04:1, 3 rows"},
          },
      .observe = observe_snapshots,
      .next_write = [](CrashLibrary& library, const CrashLedger&) -> std::string {
        // No step removes this date, so it is present in each state a cut can leave and the
        // removal always has rows to take.
        return removed(library, "2024-03-03") ? std::string() : "the next removal fails";
      },
      .read_back = [](CrashLibrary&, const CrashLedger&, const std::string& state) -> std::string {
        // Only the absence of the date is checked, because the other dates depend on where the cut
        // fell. After all the steps, for example, just 2024-03-04 with its one row would remain.
        if (state.find("2024-03-03") != std::string::npos) return "the next removal does not read back: " + state;
        return {};
      },
      .sweep = clean_up_sales,
  }));
}

}  // namespace
}  // namespace tabrix::engine::test
