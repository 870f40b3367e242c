// Recording a refresh run: what the recording change does to every field of the state, the one
// run-log entry of each run (also when the state cannot be written or keeps changing), and a
// recording that loses its race to another computer's claim.
#include "qvr-desktop-core/refresh/refresh_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabrix-engine/live/runs.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace qvr::desktop {
namespace refresh_record_test {
namespace {

namespace core = tabrix::core;
namespace engine = tabrix::engine;

constexpr std::uint64_t kLibrary = 7;
constexpr std::uint64_t kDataset = 7;
// The name under which this computer's claims are written. A claim is released only if its holder
// equals this text exactly, so the suffix counts as much as the computer name.
constexpr std::string_view kHere = "DESK-1/0123456789ab";
constexpr std::string_view kThere = "OFFICE-PC/ba9876543210";

// A text that doesn't parse makes `value()` throw, so a mistyped time ends the test instead of
// comparing against some default.
core::UtcDateTime at(std::string_view text) { return core::parse_rfc3339_utc(text).value(); }

// The message ends up in the run log only. A successful run leaves no message in the refresh
// state, and `removed` and `mode` likewise go to the log entry alone.
RefreshOutcome success(std::uint64_t rows, std::uint64_t removed, core::ReloadMode mode) {
  return RefreshReadOutcome{"Refreshed on its schedule", rows, removed, mode};
}

class RefreshRecordTest : public ::testing::Test, protected engine::test::EngineFixture {
 protected:
  RefreshRecordTest() {
    // The clock stands five seconds after the default start in `record`, so a run that doesn't
    // move it starts at 10:00:00 and finishes at 10:00:05. The expected texts rest on these two
    // times.
    clock->set_wall(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        at("2026-03-04T10:00:05Z").to_sys_time().value()));
  }
  const std::string refresh_path = engine::dataset_refresh_path(kLibrary, kDataset);

  void put_state(const core::RefreshState& state) {
    ASSERT_TRUE(run(tabrix::store::put_json(store, refresh_path, state)));
  }
  // Only the start is passed in; the finish is taken from the engine's clock. The default user 0
  // is what the expected entry of a scheduled run shows.
  void record(RefreshOutcome outcome, std::uint64_t user = 0,
              core::UtcDateTime started_at = at("2026-03-04T10:00:00Z")) {
    run(record_refresh(*engine, kLibrary, kDataset, started_at, std::string(kHere), std::move(outcome), user));
  }
  /// The dataset's run-log entries, newest first, each as stored but for its random id.
  std::vector<std::string> entries() {
    // The limit of 50 is far above what a test here writes, so the list is complete and its size
    // can be used as a count of runs.
    auto listed = run(engine::list_runs(*engine, kLibrary, engine::RunFilter{kDataset, std::nullopt, 50}));
    EXPECT_TRUE(listed) << listed.error().to_string();
    std::vector<std::string> out;
    // Each entry is a copy, so its id can be blanked before encoding. If the listing failed, the
    // expectation above has reported it and the loop runs over an empty list.
    for (core::RunLog entry : listed.value_or(std::vector<core::RunLog>{})) {
      entry.run_log_id = 0;
      out.push_back(tabrix::store::encode_json(entry));
    }
    return out;
  }
};

TEST(RefreshRecording, TheChangeSetsTheRunFieldsAndReleasesOnlyThisComputersClaim) {
  // All the fields that a recording might touch are filled, so the encoded result shows the fate
  // of each. A success drops the message, the source's change and the request, while a failure
  // keeps the last two; the next due time and the reload start survive both.
  core::RefreshState failed;
  failed.last_run_at = at("2026-03-03T10:00:00Z");
  failed.last_status = core::RefreshStatus::Failed;
  failed.last_message = "the server is down";
  failed.last_rows = 1000;
  failed.source_changed_at = at("2026-03-03T11:00:00Z");
  failed.refresh_requested_at = at("2026-03-03T12:00:00Z");
  failed.next_due_at = at("2026-03-05T07:30:00Z");
  // The instant is midnight UTC with an offset of 3600 seconds, so it is written as
  // 01:00:00+01:00. The expected texts show that a recording keeps the offset as well as the
  // instant.
  failed.reload_since_at = core::OffsetDateTime::from_utc(at("2026-01-01T00:00:00Z"), 3600);
  const core::UtcDateTime finished = at("2026-03-04T10:00:05Z");
  const core::RefreshClaim mine{std::string(kHere), at("2026-03-04T11:10:00Z")};
  const core::RefreshClaim theirs{std::string(kThere), at("2026-03-04T11:10:00Z")};
  // One trailing space makes this a different holder. A comparison that trimmed its input would
  // release the claim and fail the last case.
  const core::RefreshClaim almost_mine{std::string(kHere) + " ", at("2026-03-04T11:10:00Z")};
  struct Case {
    const char* label;
    std::optional<core::RefreshClaim> claim;
    RefreshOutcome outcome;
    const char* after;
  };
  // The 3 removed rows of the first case appear nowhere in the state. The second case reports 0
  // rows, which is written as `"lastRows":0`: it replaces the earlier 1000 and is not taken for a
  // missing count.
  const std::vector<Case> cases = {
      {"a success after a failure, own claim", mine, success(1500, 3, core::ReloadMode::Replace),
       R"({"lastRunAt":"2026-03-04T10:00:05Z","lastStatus":"ok","lastRows":1500,)"
       R"("nextDueAt":"2026-03-05T07:30:00Z","reloadSinceAt":"2026-01-01T01:00:00+01:00"})"},
      {"a success, another computer's claim", theirs, success(0, 0, core::ReloadMode::Snapshot),
       R"({"lastRunAt":"2026-03-04T10:00:05Z","lastStatus":"ok","lastRows":0,)"
       R"("nextDueAt":"2026-03-05T07:30:00Z","reloadSinceAt":"2026-01-01T01:00:00+01:00",)"
       R"("claim":{"claimedBy":"OFFICE-PC/ba9876543210","claimedUntil":"2026-03-04T11:10:00Z"}})"},
      {"a failure keeps the last rows and the source's change", mine, std::unexpected(std::string("timed out")),
       R"({"lastRunAt":"2026-03-04T10:00:05Z","lastStatus":"failed","lastMessage":"timed out","lastRows":1000,)"
       R"("sourceChangedAt":"2026-03-03T11:00:00Z","refreshRequestedAt":"2026-03-03T12:00:00Z",)"
       R"("nextDueAt":"2026-03-05T07:30:00Z","reloadSinceAt":"2026-01-01T01:00:00+01:00"})"},
      {"a claim compared byte for byte", almost_mine, std::unexpected(std::string("x")),
       R"({"lastRunAt":"2026-03-04T10:00:05Z","lastStatus":"failed","lastMessage":"x","lastRows":1000,)"
       R"("sourceChangedAt":"2026-03-03T11:00:00Z","refreshRequestedAt":"2026-03-03T12:00:00Z",)"
       R"("nextDueAt":"2026-03-05T07:30:00Z","reloadSinceAt":"2026-01-01T01:00:00+01:00",)"
       R"("claim":{"claimedBy":"DESK-1/0123456789ab ","claimedUntil":"2026-03-04T11:10:00Z"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh copy for each case, because the recording changes the state in place.
    core::RefreshState state = failed;
    state.claim = c.claim;
    apply_refresh_recording(state, finished, kHere, c.outcome);
    EXPECT_EQ(tabrix::store::encode_json(state), c.after);
  }
}

TEST_F(RefreshRecordTest, EachRunLeavesOneEntryAndTheStateItsOutcome) {
  core::RefreshState claimed;
  claimed.claim = core::RefreshClaim{std::string(kHere), at("2026-03-04T11:10:00Z")};
  put_state(claimed);
  // The state held this computer's claim, and the expected bytes below have none: the write that
  // records the result is also the one that gives the claim up.
  record(success(1500, 1000, core::ReloadMode::Replace));
  EXPECT_EQ(bytes(refresh_path), R"({"lastRunAt":"2026-03-04T10:00:05Z","lastStatus":"ok","lastRows":1500})");

  // Moves the finish to 10:01:05, in step with the start of 10:01:00 passed below. The later time
  // also puts this run first in the list of entries.
  clock->advance(std::chrono::seconds(60));
  record(std::unexpected(std::string("'db' could not be found from this computer.")), 42,
         at("2026-03-04T10:01:00Z"));
  // The 1500 rows come from the run before. A failed run has no count of its own and must not wipe
  // out the last good one.
  EXPECT_EQ(bytes(refresh_path), R"({"lastRunAt":"2026-03-04T10:01:05Z","lastStatus":"failed",)"
                                 R"("lastMessage":"'db' could not be found from this computer.","lastRows":1500})");
  // The failed entry carries no row count, mode or removed count at all, where the successful one
  // has all three. The second run was given user 42 and the first kept the default, so the entry
  // shows who started each.
  EXPECT_EQ(entries(),
            (std::vector<std::string>{
                R"({"runLogId":0,"workspaceId":7,"datasetId":7,"reportId":0,"kind":"refresh","source":"query",)"
                R"("userId":42,"startedAt":"2026-03-04T10:01:00Z","finishedAt":"2026-03-04T10:01:05Z",)"
                R"("outcome":"failed","message":"'db' could not be found from this computer."})",
                R"({"runLogId":0,"workspaceId":7,"datasetId":7,"reportId":0,"kind":"refresh","source":"query",)"
                R"("userId":0,"startedAt":"2026-03-04T10:00:00Z","finishedAt":"2026-03-04T10:00:05Z",)"
                R"("outcome":"ok","rowCount":1500,"message":"Refreshed on its schedule","mode":"replace",)"
                R"("removed":1000})",
            }));
}

TEST_F(RefreshRecordTest, ARecordingThatLosesItsRaceKeepsTheClaimAnotherComputerTook) {
  core::RefreshState lapsed;
  // This computer's own claim, already past its end at 09:00, which is the situation in which
  // another computer may take the dataset over while the run is still going.
  lapsed.claim = core::RefreshClaim{std::string(kHere), at("2026-03-04T09:00:00Z")};
  put_state(lapsed);
  racing->watched = refresh_path;
  racing->races = 1;
  // Called between the recording's read of the state and its write, so that write meets a state
  // changed underneath it. The rival goes through the store it is handed, with a plain overwrite
  // that can't itself lose a race.
  racing->after_read = [this](tabrix::store::ObjectStore& inner) {
    core::RefreshState taken;
    taken.claim = core::RefreshClaim{std::string(kThere), at("2026-03-04T11:10:05Z")};
    ASSERT_TRUE(inner.put(tabrix::store::ObjectPath::parse(refresh_path).value(), tabrix::store::encode_json(taken),
                          tabrix::store::PutMode::overwrite()));
  };
  record(success(5, 0, core::ReloadMode::Replace));
  // Both sides survive: the run's 5 rows and the rival's claim. That is possible only if the
  // change was applied again to the state as read the second time; writing the first result would
  // have erased the claim.
  EXPECT_EQ(bytes(refresh_path), R"({"lastRunAt":"2026-03-04T10:00:05Z","lastStatus":"ok","lastRows":5,)"
                                 R"("claim":{"claimedBy":"OFFICE-PC/ba9876543210","claimedUntil":"2026-03-04T11:10:05Z"}})");
  // Repeating the state's write must not repeat the log entry.
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(RefreshRecordTest, AStateThatCannotBeWrittenIsAWarningAndTheRunIsLoggedAllTheSame) {
  struct Case {
    const char* label;
    int races;              // rivals rewriting the state after each of our reads
    bool refuse_write;      // the store refuses the state's write
    bool refuse_run_log;    // the store refuses the run record's write
    int reads;              // reads of the state
    const char* message;    // the warning, or none
    const char* error;
    std::size_t logged;     // entries in the run log afterwards
  };
  // The 100 rivals outlast the recording, which gives up after its eighth read. A refused write
  // isn't tried again, hence a single read. In the last case the state is written and the log
  // entry is lost, so the two writes fail independently of each other.
  const std::vector<Case> cases = {
      {"eight lost races", 100, false, false, 8, "the refresh state couldn't be written",
       "concurrent update: the refresh state of dataset 7 kept changing", 1},
      {"the state's write refused", 0, true, false, 1, "the refresh state couldn't be written",
       "store: injected fault on write to u7/datasets/7/refresh.json", 1},
      {"the run record refused", 0, false, true, 1, "the run log couldn't be written", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    (void)run(store.delete_prefix("u7/"));
    // Everything under the library's prefix was just deleted, run log included, so `logged` counts
    // the entries of this case only.
    put_state(core::RefreshState{});
    int reads = 0;
    racing->watched = refresh_path;
    // The callback is also what counts the reads, so it has to stay armed in the cases without
    // rivals; there it returns right after counting.
    racing->races = c.races > 0 ? c.races : 1'000;
    racing->after_read = [&](tabrix::store::ObjectStore& inner) {
      ++reads;
      if (c.races == 0) return;
      core::RefreshState rival;
      // The number differs on each read, so every rival write really changes the stored state.
      rival.last_rows = static_cast<std::uint64_t>(reads);
      ASSERT_TRUE(inner.put(tabrix::store::ObjectPath::parse(refresh_path).value(), tabrix::store::encode_json(rival),
                            tabrix::store::PutMode::overwrite()));
    };
    // The failures are set up after `put_state`, which writes to the same path and has to succeed.
    if (c.refuse_write)
      faults->add_hook({"state", "*/refresh.json", tabrix::store::HookPoint::When::Before,
                        tabrix::store::HookPoint::Action::Fail, 0});
    if (c.refuse_run_log)
      faults->add_hook({"runs", "u7/runs/*", tabrix::store::HookPoint::When::Before,
                        tabrix::store::HookPoint::Action::Fail, 0});
    tabrix::core::trace::test::CaptureEvents events;
    record(success(5, 0, core::ReloadMode::Replace));
    // The callback holds references to this turn's `reads` and `c`. With no races left it isn't
    // called again once they have gone out of scope.
    racing->races = 0;
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(entries().size(), c.logged);
    std::vector<tabrix::core::trace::test::CapturedEvent> warnings;
    for (const auto& e : events.events())
      if (e.target == "qvr_desktop_core::background") warnings.push_back(e);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, tabrix::core::trace::Level::Warn);
    EXPECT_EQ(warnings[0].message, c.message);
    // The values are read by position below, so the order of the names is part of the check: first
    // the tenant, then the dataset, then the error text.
    EXPECT_EQ(warnings[0].fields, (std::vector<std::string>{"tenant", "dataset", "error"}));
    ASSERT_EQ(warnings[0].values.size(), 3u);
    EXPECT_EQ(warnings[0].values[0], (std::variant<std::uint64_t, std::string>(std::uint64_t{7})));
    EXPECT_EQ(warnings[0].values[1], (std::variant<std::uint64_t, std::string>(std::uint64_t{7})));
    if (c.error != nullptr) {
      EXPECT_EQ(std::get<std::string>(warnings[0].values[2]), c.error);
    }
  }
}

}  // namespace
}  // namespace refresh_record_test
}  // namespace qvr::desktop
