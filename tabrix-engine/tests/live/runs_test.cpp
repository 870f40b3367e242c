// Run records: where they are filed, what is bounded and assigned, and that the stored document
// is the record given back.
#include "tabrix-engine/live/runs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tabrix-core/desktop/run_log_bounds.hpp"
#include "tabrix-testing/bytes_test_support.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/engine_test_support.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/trace_capture.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

using core::test::repeat;

// `millis` may be negative, for starts before 1970, but must lie in the range `from_unix_millis`
// accepts, since the result is dereferenced unchecked. The run id stays unset, which makes
// `create_run_record` assign one.
core::RunLog run_at(std::int64_t millis) {
  core::RunLog log;
  log.started_at = *core::UtcDateTime::from_unix_millis(millis);
  log.source = "sales";
  log.message = "done";
  return log;
}

constexpr std::int64_t kMarch1 = 1'709'288'130'250;  // 2024-03-01T10:15:30.250Z

// Answers the same bits every time, so the random parts of a record are known.
class FixedRandom final : public qvr::platform::Random {
 public:
  explicit FixedRandom(std::uint64_t bits) : bits_(bits) {}
  std::uint64_t bits() override { return bits_; }

 private:
  std::uint64_t bits_;
};

// Answers its script in order, then 0s: a test writes down every draw a call makes.
class ScriptedRandom final : public qvr::platform::Random {
 public:
  explicit ScriptedRandom(std::vector<std::uint64_t> draws) : draws_(std::move(draws)) {}
  std::uint64_t bits() override { return next_ < draws_.size() ? draws_[next_++] : 0; }
  // Counts scripted draws only: once the script is used up `next_` stands still, so the zeros
  // answered afterwards don't show in this number.
  [[nodiscard]] std::size_t drawn() const { return next_; }

 private:
  std::vector<std::uint64_t> draws_;
  std::size_t next_ = 0;
};

class RunRecordTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  /// The one document under the month folder, after checking it holds `stored`.
  std::string stored_path(std::uint64_t tenant, std::string_view month, const core::RunLog& stored) {
    auto listed = run(store.list_objects(fmt::format("u{}/runs/{}", tenant, month))).value();
    EXPECT_EQ(listed.size(), 1u);
    // `EXPECT_EQ` lets the test run on after a failure, so this return keeps `front()` from being
    // called on an empty list.
    if (listed.empty()) return {};
    std::string path = listed.front().path;
    auto doc = run(store::get_json<core::RunLog>(store, path)).value();
    EXPECT_TRUE(doc);
    if (doc) {
      EXPECT_EQ(doc->document, stored);
    }
    return path;
  }
};

TEST_F(RunRecordTest, StartMillisAndObjectName) {
  EXPECT_EQ(run_start_millis(run_at(kMarch1)), 1'709'288'130'250u);
  // A start before the epoch counts as 0 instead of wrapping to a huge unsigned number, which
  // would sort such a run as the newest of all.
  EXPECT_EQ(run_start_millis(run_at(-1)), 0u);
  EXPECT_EQ(run_start_millis(run_at(-86'400'000)), 0u);
  const std::regex name_shape("1709288130250-[0-9a-f]{8}");
  const auto a = run_object_name(*engine, run_at(kMarch1));
  EXPECT_TRUE(std::regex_match(a, name_shape)) << a;
  EXPECT_TRUE(std::regex_match(run_object_name(*engine, run_at(-5)), std::regex("0000000000000-[0-9a-f]{8}")));
  // The path is put together from the month and the name exactly as given; neither is checked
  // against the other or against a start time.
  EXPECT_EQ(run_doc_path(5, "2024-03", "x-1"), "u5/runs/2024-03/x-1.json");
}

TEST_F(RunRecordTest, AssignsAnIdFromTheStartAndFilesUnderTheMonth) {
  auto stored = run(create_run_record(*engine, 5, run_at(kMarch1))).value();
  // The id is the start in milliseconds times 1000 plus a random part from 0 to 999, so ids of
  // different milliseconds keep the order of their starts.
  EXPECT_GE(stored.run_log_id, 1'709'288'130'250'000u);
  EXPECT_LE(stored.run_log_id, 1'709'288'130'250'999u);
  const auto path = stored_path(5, "2024-03", stored);
  EXPECT_TRUE(std::regex_match(path, std::regex("u5/runs/2024-03/1709288130250-[0-9a-f]{8}\\.json"))) << path;

  auto kept = run_at(kMarch1);
  // An id that is already set is stored as it is, with no relation to the start required.
  kept.run_log_id = 42;
  EXPECT_EQ(run(create_run_record(*engine, 6, kept)).value().run_log_id, 42u);

  // One day before the epoch the start is clamped to 0, so only the random part of the id is left
  // and it stays below 1000. The month folder is taken from the true date, not from the clamped
  // one.
  auto early = run(create_run_record(*engine, 7, run_at(-86'400'000))).value();
  EXPECT_LT(early.run_log_id, 1000u);
  const auto early_path = stored_path(7, "1969-12", early);
  EXPECT_TRUE(early_path.starts_with("u7/runs/1969-12/0000000000000-")) << early_path;
}

TEST_F(RunRecordTest, RandomPartsComeFromTheEngine) {
  // With fixed bits both random parts can be worked out. The decimal value of the bits ends in
  // 895, so the id becomes 1709288130250895, and the low 32 bits written in hexadecimal give the
  // name's digits, 89abcdef.
  Engine fixed(store, CacheSettings{}, clock, std::make_shared<FixedRandom>(0x0123'4567'89ab'cdefu));
  auto stored = run(create_run_record(fixed, 5, run_at(kMarch1))).value();
  EXPECT_EQ(stored.run_log_id, 1'709'288'130'250'000u + 0x0123'4567'89ab'cdefu % 1000u);
  EXPECT_EQ(stored_path(5, "2024-03", stored), "u5/runs/2024-03/1709288130250-89abcdef.json");

  // Two engines drawing from generators with the same seed file the same records.
  Engine first(store, CacheSettings{}, clock, qvr::platform::seeded_random(11));
  Engine second(store, CacheSettings{}, clock, qvr::platform::seeded_random(11));
  // The second start makes both generators go past their first draws, so the test also shows that
  // the two engines take the same number of draws for a record.
  for (std::int64_t at : {kMarch1, kMarch1 + 1}) {
    core::RunLog in_6 = run(create_run_record(first, 6, run_at(at))).value();
    const core::RunLog in_7 = run(create_run_record(second, 7, run_at(at))).value();
    EXPECT_EQ(in_7.workspace_id, 7u);
    // The tenant is the one field in which the two records may differ; it is levelled before the
    // whole records are compared.
    in_6.workspace_id = 7;
    EXPECT_EQ(in_6, in_7);
  }
  auto names = [&](std::uint64_t tenant) {
    std::vector<std::string> out;
    const auto listed = run(store.list_objects(fmt::format("u{}/runs/2024-03", tenant))).value();
    // Cuts off the folder, which differs by tenant, and keeps the name from its slash on.
    for (const auto& meta : listed) out.push_back(meta.path.substr(meta.path.rfind('/')));
    return out;
  };
  EXPECT_EQ(names(6), names(7));
}

// Two runs of one millisecond that draw the same digits: the second is not lost but filed under its
// next draw, up to four names; a fourth taken name is the store's AlreadyExists.
TEST_F(RunRecordTest, ATakenNameIsGivenUpForAFreshDrawUpToFourNames) {
  // `kId` is spent on the run id, where 7000123 % 1000 gives 123. `kA` and `kB` fill the low 32
  // bits and so appear in full as the digits aaaaaaaa and bbbbbbbb.
  constexpr std::uint64_t kA = 0xAAAA'AAAA, kB = 0xBBBB'BBBB, kId = 7'000'123;
  struct Case {
    const char* label;
    std::vector<std::uint64_t> second_draws;  // the first record draws kId, then kA
    std::vector<std::string> names;           // the folder's names afterwards
    bool second_stored;
  };
  const std::string a = "1709288130250-aaaaaaaa", b = "1709288130250-bbbbbbbb";
  // In the second case the id takes one draw, three draws of `kA` meet the taken name, and `kB` is
  // the fourth and last name tried. In the third case the fourth name is `kA` as well, so the call
  // fails with `kB` still undrawn.
  const std::vector<Case> cases = {
      {"the next draw is free", {kId, kA, kB}, {a, b}, true},
      {"the fourth name is free", {kId, kA, kA, kA, kB}, {a, b}, true},
      {"four names taken", {kId, kA, kA, kA, kA, kB}, {a}, false},
  };
  std::uint64_t tenant = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // This first record occupies the name ending in aaaaaaaa, which the second engine's draws then
    // run into.
    auto first_random = std::make_shared<ScriptedRandom>(std::vector<std::uint64_t>{kId, kA});
    Engine first(store, CacheSettings{}, clock, first_random);
    ASSERT_TRUE(run(create_run_record(first, tenant, run_at(kMarch1))));
    auto second_random = std::make_shared<ScriptedRandom>(c.second_draws);
    Engine second(store, CacheSettings{}, clock, second_random);
    const auto stored = run(create_run_record(second, tenant, run_at(kMarch1)));
    std::vector<std::string> names;
    const auto listed = run(store.list_objects(fmt::format("u{}/runs/2024-03", tenant))).value();
    // 22 characters are the thirteen digits of the start, the hyphen and the eight random digits;
    // ".json" is cut off.
    for (const auto& entry : listed) names.push_back(entry.path.substr(entry.path.rfind('/') + 1, 22));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
    if (c.second_stored) {
      ASSERT_TRUE(stored) << stored.error().to_string();
      // The run id is drawn once, before any name.
      EXPECT_EQ(stored->run_log_id, 1'709'288'130'250'000u + kId % 1000);
      EXPECT_EQ(run(read_run_record(store, run_doc_path(tenant, "2024-03", b))).value(), *stored);
      // The whole script was used: three draws when the second name is free, five when only the
      // fourth is.
      EXPECT_EQ(second_random->drawn(), c.second_draws.size());
    } else {
      ASSERT_FALSE(stored);
      // The error names the path of the last attempt, and in this case that is again the name
      // ending in aaaaaaaa.
      EXPECT_EQ(stored.error(), store::StoreError::already_exists(run_doc_path(tenant, "2024-03", a)));
      // One draw for the id and one for each attempted name. The script holds one more, so a
      // further attempt would be counted and noticed.
      EXPECT_EQ(second_random->drawn(), 1 + kRunNameAttempts);
    }
    // A fresh tenant gives the next case an empty folder, so only its own first record can take a
    // name.
    ++tenant;
  }
}

TEST_F(RunRecordTest, RunsOfOneMonthShareAFolderAndNeighbouringMonthsDoNot) {
  // This is the last whole second of 2023. One second earlier is still December, one second later
  // is exactly midnight on 1 January, so two records share a folder and one lies alone.
  const std::int64_t dec31 = 1'704'067'199'000;  // 2023-12-31T23:59:59Z
  for (std::int64_t at : {dec31, dec31 - 1000, dec31 + 1000}) ASSERT_TRUE(run(create_run_record(*engine, 1, run_at(at))));
  EXPECT_EQ(run(store.list_objects(std::string("u1/runs/2023-12"))).value().size(), 2u);
  EXPECT_EQ(run(store.list_objects(std::string("u1/runs/2024-01"))).value().size(), 1u);
}

// The limits are 2000 characters for the message and 64 for the source, and longer texts are cut
// without an error. 2000 times "é" is 4000 bytes and stays whole. 65 times "𝄞" is cut to 64,
// although each takes four bytes in UTF-8 and two units in UTF-16, so neither of those is what is
// counted.
TEST_F(RunRecordTest, BoundsTextsByCharactersNotBytes) {
  struct Case {
    std::string message;
    std::string source;
    std::string stored_message;
    std::string stored_source;
  };
  const Case cases[] = {
      {repeat("m", 2001), repeat("s", 65), repeat("m", 2000), repeat("s", 64)},
      {repeat("m", 2000), repeat("s", 64), repeat("m", 2000), repeat("s", 64)},
      {repeat("é", 2000), repeat("€", 64), repeat("é", 2000), repeat("€", 64)},
      {repeat("€", 2001), repeat("𝄞", 65), repeat("€", 2000), repeat("𝄞", 64)},
  };
  std::uint64_t tenant = 10;
  for (const auto& c : cases) {
    auto log = run_at(kMarch1);
    log.message = c.message;
    log.source = c.source;
    auto stored = run(create_run_record(*engine, tenant, log)).value();
    EXPECT_EQ(stored.message, c.stored_message) << tenant;
    EXPECT_EQ(stored.source, c.stored_source) << tenant;
    // Called for its checks alone: the document on disk must hold the shortened texts too, not
    // just the record given back.
    stored_path(tenant, "2024-03", stored);
    ++tenant;
  }
}

TEST_F(RunRecordTest, StoreFailurePassesThroughUnchanged) {
  // With a budget of zero the first write fails, and that is the write of the record itself.
  faults->set_write_budget(0);
  auto failed = run(create_run_record(*engine, 5, run_at(kMarch1)));
  ASSERT_FALSE(failed);
  // The search stops at the hyphen because the digits after it are random. Finding the path in the
  // text shows that the store's own message came through.
  EXPECT_NE(failed.error().to_string().find("injected fault on write to u5/runs/2024-03/1709288130250-"),
            std::string::npos)
      << failed.error().to_string();
}

// The run listing reads back exactly what was stored, and tells a missing record from a damaged one.
TEST_F(RunRecordTest, ReadingARecordBack) {
  const auto stored = run(create_run_record(*engine, 3, run_at(kMarch1))).value();
  const std::string path = stored_path(3, "2024-03", stored);
  EXPECT_EQ(run(read_run_record(store, path)).value(), stored);

  // An absent record is a successful read with an empty optional, not an error; `list_runs`
  // depends on this difference to pass over records that have gone.
  EXPECT_EQ(run(read_run_record(store, "u3/runs/2024-03/absent.json")).value(), std::nullopt);

  // Written as raw text, past the JSON encoder, because the encoder couldn't produce a document
  // that breaks off in the middle.
  ASSERT_TRUE(run(store.put_object("u3/runs/2024-03/damaged.json", "{\"runLogId\":")));
  const auto damaged = run(read_run_record(store, "u3/runs/2024-03/damaged.json"));
  ASSERT_FALSE(damaged);
  // Only the start is compared, as the words after the path come from the JSON parser.
  EXPECT_TRUE(damaged.error().to_string().starts_with("corrupt json at u3/runs/2024-03/damaged.json: "))
      << damaged.error().to_string();
}

// --- Source edits -------------------------------------------------------------------------------

TEST_F(RunRecordTest, ASourceEditIsAnEditRunOfNoReportThatStartsAndEndsAtOnce) {
  // The start of an edit run is read from the engine's clock, so the clock is set to a known
  // moment before the call.
  clock->set_wall(std::chrono::system_clock::time_point{std::chrono::milliseconds(kMarch1)});
  run(record_source_edit_run(*engine, 4, 12, 77, "replay", "Source changed: reads replay Orders"));
  auto listed = run(list_runs(*engine, 4, RunFilter{})).value();
  ASSERT_EQ(listed.size(), 1u);
  // Fields not set below, the report among them, keep their defaults, so the comparison also shows
  // that an edit run leaves them alone.
  core::RunLog expected;
  // The id ends in a random part and is copied over; its other digits are checked separately at
  // the end of the test.
  expected.run_log_id = listed[0].run_log_id;
  expected.workspace_id = 4;
  expected.dataset_id = 12;
  expected.kind = core::RunKind::Edit;
  expected.source = "replay";
  expected.user_id = 77;
  expected.started_at = *core::UtcDateTime::from_unix_millis(kMarch1);
  expected.finished_at = expected.started_at;
  expected.message = "Source changed: reads replay Orders";
  EXPECT_EQ(listed[0], expected);
  // Dividing by 1000 drops the random part, 0 to 999, and leaves the start in milliseconds.
  EXPECT_EQ(listed[0].run_log_id / 1000, static_cast<std::uint64_t>(kMarch1));
}

TEST_F(RunRecordTest, ASourceEditWhoseRecordCannotBeWrittenIsOnlyAWarning) {
  // The capture has to exist before the call, or the warning would go unrecorded.
  core::trace::test::CaptureEvents capture;
  faults->set_write_budget(0);
  // The call hands back no result, so a failed write can be seen only in the empty listing and in
  // the captured event.
  run(record_source_edit_run(*engine, 4, 12, 77, "replay", std::nullopt));
  // Lifts the limit again, so that what follows runs against a store without the injected fault.
  faults->set_write_budget(std::nullopt);
  EXPECT_TRUE(run(list_runs(*engine, 4, RunFilter{})).value().empty());
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::trace::Level::Warn);
  EXPECT_EQ(events[0].target, "tabrix_engine::runs");
  EXPECT_EQ(events[0].message, "the source edit's run log entry was not written");
  EXPECT_EQ(events[0].fields, (std::vector<std::string>{"tenant", "dataset", "error"}));
  // The values stand in the order of the field names, so index 1 is the dataset passed in, 12.
  EXPECT_EQ(std::get<std::uint64_t>(events[0].values.at(1)), 12u);
}

// --- Listing runs ---------------------------------------------------------------------------------

// 700 runs over 14 months of datasets 0 to 3 and reports 0 to 2, a few started in the same
// millisecond (their random names then decide). Filed where `create_run_record` files them, but
// written to the folder directly: the store's synced writes would take most of the test's time.
class RunListTest : public RunRecordTest {
 protected:
  static constexpr std::uint64_t kTenant = 8;
  void SetUp() override {
    for (std::int64_t i = 0; i < 700; ++i) {
      // Two neighbouring records share a base time, and the remainder keeps every base within
      // 36,000,000,000 ms, about 416 days, of the first. Bases wrap around: for i = 60 the product
      // 30 * 1,234,567,891 is 37,037,036,730, which leaves 1,037,036,730, and 60 ms are added to
      // that. Writing order is therefore not time order, and a listing that merely kept it would
      // be caught.
      core::RunLog log = run_at(kMarch1 + (i / 2) * 1'234'567'891 % 36'000'000'000 + (i % 7 == 0 ? 0 : i));
      // The ids are unique and unrelated to the start, so a list of ids identifies the records and
      // their order without ambiguity.
      log.run_log_id = static_cast<std::uint64_t>(1000 + i);
      log.workspace_id = kTenant;
      // Remainders by 4 and by 3 give each pairing of dataset and report once in every twelve
      // records, so filters on both fields find matches.
      log.dataset_id = static_cast<std::uint64_t>(i % 4);
      log.report_id = static_cast<std::uint64_t>(i % 3);
      const std::filesystem::path file =
          folder.path() /
          run_doc_path(kTenant, core::format_month_key(log.started_at), run_object_name(*engine, log));
      std::filesystem::create_directories(file.parent_path());
      // The unnamed stream is closed at the end of the statement, so the file is complete before
      // anything reads it. The text comes from the same encoder the store's JSON documents use.
      std::ofstream(file, std::ios::binary) << store::encode_json(log);
    }
  }
  // The ids keep the order of the listing and are not sorted, so comparing two lists also compares
  // their order. A failed listing is reported and gives an empty list.
  std::vector<std::uint64_t> ids(const RunFilter& filter) {
    auto listed = run(list_runs(*engine, kTenant, filter));
    EXPECT_TRUE(listed) << listed.error().to_string();
    std::vector<std::uint64_t> out;
    if (listed)
      for (const auto& log : *listed) out.push_back(log.run_log_id);
    return out;
  }
  // The stored paths as the listing orders them, newest first.
  std::vector<std::string> sorted_paths() {
    std::vector<std::string> out;
    const auto listed = run(store.list_objects(runs_prefix(kTenant))).value();
    for (const auto& entry : listed) out.push_back(entry.path);
    // Descending text order is newest first because the month and the zero-padded start both sort
    // as text the way they sort in time. The random digits decide between equal starts.
    std::sort(out.begin(), out.end(), std::greater<>());
    return out;
  }
};

// Python walks the run folder itself, sorts the paths as bytes and filters the documents it reads.
TEST_F(RunListTest, OrderFiltersAndLimitsAgreeWithAPythonSortOfTheStoredPaths) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  // The limits lie around the edges: 0 is raised to 1, 64 and 65 fall on both sides of a batch,
  // and 1000 is lowered to 500. Dataset 9 does not occur, so that filter must list nothing.
  const std::vector<RunFilter> filters = {
      {std::nullopt, std::nullopt, 0},   {std::nullopt, std::nullopt, 1},   {std::nullopt, std::nullopt, 64},
      {std::nullopt, std::nullopt, 65},  {std::nullopt, std::nullopt, 100}, {std::nullopt, std::nullopt, 500},
      {std::nullopt, std::nullopt, 1000}, {2, std::nullopt, 100},           {std::nullopt, 1, 300},
      {3, 2, 1000},                      {1, 0, 7},                         {9, std::nullopt, 100},
  };
  // The script reads the store's folder and the tenant from the first two lines, then one filter
  // per line as dataset, report and limit, with "-" for a field that is not filtered.
  std::vector<std::string> lines = {folder.path().string(), std::to_string(kTenant)};
  auto word = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
  for (const RunFilter& f : filters) lines.push_back(fmt::format("{} {} {}", word(f.dataset), word(f.report), f.top));
  // The script applies the limit after filtering, so a limit of 7 means seven matching records and
  // not the matches among the newest seven. Lock and temporary files share the folders with the
  // records and are left out by name.
  const char* program = R"py(import json, os, sys
lines = open(sys.argv[1]).read().splitlines()
root, tenant = lines[0], lines[1]
base = os.path.join(root, f"u{tenant}", "runs")
paths = []
for folder, _, files in os.walk(base):
    for name in files:
        if name.endswith(".qvrlock") or ".qvrtmp-" in name:
            continue
        paths.append(f"u{tenant}/runs/" + os.path.relpath(os.path.join(folder, name), base))
paths.sort(key=lambda p: p.encode(), reverse=True)
docs = [json.load(open(os.path.join(root, p))) for p in paths]
for line in lines[2:]:
    dataset, report, top = line.split()
    chosen = [d["runLogId"] for d in docs
              if (dataset == "-" or d["datasetId"] == int(dataset)) and (report == "-" or d["reportId"] == int(report))]
    print(" ".join(str(i) for i in chosen[:min(max(int(top), 1), 500)]))
)py";
  auto out = core::test::python_output(program, lines);
  ASSERT_TRUE(out) << "the oracle failed";
  std::istringstream theirs(*out);
  for (const RunFilter& f : filters) {
    std::string line;
    // A filter without matches still prints an empty line. It is read like the others and leaves
    // `expected` empty, which keeps answers and filters in step.
    ASSERT_TRUE(std::getline(theirs, line));
    std::vector<std::uint64_t> expected;
    std::istringstream words(line);
    for (std::uint64_t id; words >> id;) expected.push_back(id);
    EXPECT_EQ(ids(f), expected) << word(f.dataset) << " " << word(f.report) << " top " << f.top;
  }
  // These two numbers are checked apart from Python, so a mistake made in both limits alike would
  // still show: 700 records are there, yet 500 is the most one listing gives.
  EXPECT_EQ(ids({std::nullopt, std::nullopt, 1000}).size(), 500u);
  EXPECT_EQ(ids({std::nullopt, std::nullopt, 0}).size(), 1u);
}

// A damaged record fails the listing only once the listing reaches it in path order: not when the
// limit is met before it in its batch, and not when it lies in a batch past the limit.
TEST_F(RunListTest, ADamagedRecordFailsTheListingOnlyWhenReachedInPathOrder) {
  const std::vector<std::string> paths = sorted_paths();
  struct Case {
    const char* label;
    std::size_t damaged;  // position in path order
    std::uint64_t top;
    bool fails;
  };
  // Positions count from zero. With a limit of 5 the records 0 to 4 are needed, so damage at 3 is
  // met and damage at 10 is not, though it lies in the same batch. Position 64 is the 65th record:
  // a limit of 64 ends just before it, a limit of 65 needs it.
  const std::vector<Case> cases = {
      {"in the first batch, after the limit", 10, 5, false},
      {"in the first batch, before the limit", 3, 5, true},
      {"first of the second batch, limit met by the first", 64, 64, false},
      {"first of the second batch, limit one more", 64, 65, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = paths.at(c.damaged);
    const std::string good = bytes(path).value();
    ASSERT_TRUE(run(store.put_object(path, "{\"runLogId\":")));
    auto listed = run(list_runs(*engine, kTenant, RunFilter{std::nullopt, std::nullopt, c.top}));
    // Put back before the result is looked at, since both outcomes go on to the next case. Damage
    // left at position 3, for instance, would make the third case fail for the wrong reason.
    ASSERT_TRUE(run(store.put_object(path, good)));
    if (!c.fails) {
      ASSERT_TRUE(listed) << listed.error().to_string();
      EXPECT_EQ(listed->size(), c.top);
      continue;
    }
    ASSERT_FALSE(listed);
    // The "store: " in front is added on the way through `list_runs`; the same damage reported by
    // `read_run_record` starts directly with "corrupt json".
    EXPECT_TRUE(listed.error().to_string().starts_with("store: corrupt json at " + path)) << listed.error().to_string();
  }
}

TEST_F(RunListTest, ARecordGoneBetweenTheListingAndItsReadIsPassedOver) {
  const std::vector<std::string> paths = sorted_paths();
  // Read before the race is set up, while all records are still there. Of the first 100 paths one
  // is left out, so 99 ids are expected, and the listing reaches that limit only by going on to
  // the hundredth record.
  std::vector<std::uint64_t> expected;
  for (std::size_t i = 0; i < 100; ++i) {
    if (i != 69) expected.push_back(run(read_run_record(store, paths.at(i))).value()->run_log_id);
  }
  // Once the first record is read, the 70th (in the second batch) goes.
  racing->watched = paths.at(0);
  racing->races = 1;
  const std::filesystem::path gone = folder.path() / paths.at(69);
  // Removes the file directly on disk. The path is captured by value, so the hook doesn't depend
  // on the test's local variables.
  racing->after_read = [gone](store::ObjectStore&) { std::filesystem::remove(gone); };
  EXPECT_EQ(ids({std::nullopt, std::nullopt, 99}), expected);
  // Zero shows that the hook did run, so the record went during the listing and not before or
  // after it.
  EXPECT_EQ(racing->races, 0);
}

// Tenant 99 has no run folder at all, and that counts as an empty list, not as an error.
TEST_F(RunRecordTest, AWorkspaceWithoutRunsListsNone) {
  EXPECT_TRUE(run(list_runs(*engine, 99, RunFilter{})).value().empty());
}

}  // namespace
}  // namespace tabrix::engine
