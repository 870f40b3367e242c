/*
 * Checks that relaying a write-back progress report both records it in a store and emits it to the
 * windows as a "writeback_progress" event with the report as JSON. Two fakes take the place of the
 * store and the windows and keep what they are given, so each test relays first and then reads
 * them. The tests go through the free function and through a callable relay that takes shared
 * pointers to both. A last test covers quote_each, which wraps strings in single quotes.
 */
#include "qvr-connect/write/progress_relay.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tabrix-core/json/write.hpp"

namespace qvr::connect {
namespace progress_relay_test {

namespace core = tabrix::core;

// Keeps one report per run but counts every call, so a test can tell a report that was overwritten
// from one that never arrived.
class RelayFakeStore final : public WritebackProgressStore {
 public:
  void record_writeback_progress(const core::WritebackProgress& progress) override {
    // Covers the map and the counter together. The tests read both without the lock, after the
    // relaying calls have returned.
    std::lock_guard lock(mutex_);
    latest_[progress.writeback_run_id] = progress;
    ++records_;
  }
  std::map<std::uint64_t, core::WritebackProgress> latest_;
  int records_ = 0;

 private:
  std::mutex mutex_;
};

// Answers every event with the fixed open_ value, false playing the part of no window taking it.
// The attempt is noted before the answer, so refused events are listed too.
class RelayFakeWindows final : public WindowEventEmitter {
 public:
  explicit RelayFakeWindows(bool open) : open_(open) {}
  bool emit_event(std::string_view name, const core::json::Value& payload) override {
    // Stored as text, so comparing events also pins the order of the JSON keys.
    attempts_.emplace_back(std::string(name), core::json::to_compact(payload));
    return open_;
  }
  bool open_;
  std::vector<std::pair<std::string, std::string>> attempts_;
};

// Members not set here keep their defaults, which show up in the expected JSON as zero rejected
// rows, a null failedStep and empty texts.
core::WritebackProgress running(std::uint64_t run, std::uint64_t step, std::string step_name, std::uint64_t rows_ok) {
  core::WritebackProgress progress;
  progress.writeback_run_id = run;
  progress.status = "running";
  progress.step_count = 2;
  progress.step_index = step;
  progress.step_name = std::move(step_name);
  progress.rows_in = 10;
  progress.rows_ok = rows_ok;
  return progress;
}

TEST(RelayWritebackProgress, KeepsTheLatestAndSendsEveryReportInOrder) {
  RelayFakeStore store;
  RelayFakeWindows windows(true);
  const core::WritebackProgress first = running(5, 0, "Save orders", 0);
  // The quotes in the step name must come out escaped in the JSON. The lines below fill the
  // members that running() leaves alone, so the two reports of run 5 cover both forms, such as
  // failedStep null and 1.
  core::WritebackProgress second = running(5, 1, "Log \"it\"", 10);
  second.rows_rejected = 1;
  second.failed_step = 1;
  second.failed_action_name = "Log";
  second.message = "Step 2, row 7: the key matched 2 rows.";
  second.rejected = {core::RejectedRow{7, core::WriteOutcome::Error, "The key matched 2 rows.", "Log"}};
  const core::WritebackProgress other = running(6, 0, "Other run", 0);

  relay_writeback_progress(store, windows, first);
  // Run 6 reports between the two reports of run 5. The store must end with two entries, run 5
  // holding its second report, while the windows see three events in call order, not grouped by
  // run.
  relay_writeback_progress(store, windows, other);
  relay_writeback_progress(store, windows, second);

  ASSERT_EQ(store.latest_.size(), 2U);
  EXPECT_EQ(store.latest_.at(5), second);
  EXPECT_EQ(store.latest_.at(6), other);
  // Adjacent raw strings join into one payload. Backslashes are literal in them, so \"it\" here is
  // the JSON escape itself.
  const std::vector<std::pair<std::string, std::string>> events{
      {"writeback_progress",
       R"({"writebackRunId":5,"status":"running","stepCount":2,"stepIndex":0,"stepName":"Save orders","rowsIn":10,)"
       R"("rowsOk":0,"rowsRejected":0,"failedStep":null,"failedActionName":"","message":"","rejected":[],)"
       R"("dryRun":false,"dryRunPassed":false})"},
      {"writeback_progress",
       R"({"writebackRunId":6,"status":"running","stepCount":2,"stepIndex":0,"stepName":"Other run","rowsIn":10,)"
       R"("rowsOk":0,"rowsRejected":0,"failedStep":null,"failedActionName":"","message":"","rejected":[],)"
       R"("dryRun":false,"dryRunPassed":false})"},
      {"writeback_progress",
       R"({"writebackRunId":5,"status":"running","stepCount":2,"stepIndex":1,"stepName":"Log \"it\"","rowsIn":10,)"
       R"("rowsOk":10,"rowsRejected":1,"failedStep":1,"failedActionName":"Log",)"
       R"("message":"Step 2, row 7: the key matched 2 rows.",)"
       R"("rejected":[{"rowIndex":7,"outcome":"error","message":"The key matched 2 rows.","actionName":"Log"}],)"
       R"("dryRun":false,"dryRunPassed":false})"},
  };
  EXPECT_EQ(windows.attempts_, events);
}

TEST(RelayWritebackProgress, StoresEvenWhenNoWindowTakesTheEvent) {
  RelayFakeStore store;
  RelayFakeWindows windows(false);
  const core::WritebackProgress first = running(9, 0, "A", 0);
  const core::WritebackProgress second = running(9, 0, "A", 4);
  relay_writeback_progress(store, windows, first);
  relay_writeback_progress(store, windows, second);
  // A refused event must neither undo the record nor stop the next report: both are stored and
  // both are offered to the windows.
  EXPECT_EQ(store.records_, 2);
  EXPECT_EQ(store.latest_.at(9), second);
  EXPECT_EQ(windows.attempts_.size(), 2U);
}

TEST(RelayWritebackProgress, CopiesOfTheCallbackReportToTheSameState) {
  const auto store = std::make_shared<RelayFakeStore>();
  const auto windows = std::make_shared<RelayFakeWindows>(true);
  const WritebackProgressRelay relay(store, windows);
  // std::function holds its own copy of the relay. One report goes through the original and one
  // through the copy, and both must reach the same store and windows.
  const std::function<void(const core::WritebackProgress&)> callback = relay;
  relay(running(3, 0, "A", 0));
  callback(running(3, 1, "B", 2));
  EXPECT_EQ(store->records_, 2);
  EXPECT_EQ(store->latest_.at(3), running(3, 1, "B", 2));
  ASSERT_EQ(windows->attempts_.size(), 2U);
  EXPECT_NE(windows->attempts_[1].second.find(R"("stepName":"B")"), std::string::npos);
}

TEST(QuoteEach, QuotesWithoutEscaping) {
  struct Case {
    std::vector<std::string> items;
    std::vector<std::string> quoted;
  };
  // An inner quote stays single, an empty string still becomes a pair of quotes, and an empty list
  // stays empty.
  const Case cases[] = {
      {{"O'Brien"}, {"'O'Brien'"}},
      {{}, {}},
      {{"a", "", "b c"}, {"'a'", "''", "'b c'"}},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_each(c.items), c.quoted);
}

}  // namespace progress_relay_test
}  // namespace qvr::connect
