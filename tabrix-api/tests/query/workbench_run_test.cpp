// A Workbench run as its client reads it: the real runner over the real engine's library
// (host_library.hpp), its events through the real sink, line for line. The run's own parts (the
// table filters, the four entry points, the closing "done" and the order it lets go of its slots)
// are what the cases look at; the runner's statements have suites of their own.
#include "query/workbench_run.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "query/host_library.hpp"
#include "query/library_state.hpp"
#include "tabrix-api/query/heap_release.hpp"
#include "query/store.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::api::workbench_run_test {

using namespace host_library;  // NOLINT(google-build-using-namespace): the fixture's names
namespace asio = boost::asio;
using query::ScriptError;

// A clock that moves on by 1.5 ms each time it is read: the run reads it once at its start and
// once for "done", so "elapsedMs" is 1 exactly when both reads are the run's own.
class SteppingClock final : public qvr::platform::Clock {
 public:
  [[nodiscard]] time_point now() const override {
    reads_ += 1;
    return time_point{} + std::chrono::microseconds(1500) * reads_;
  }
  [[nodiscard]] wall_time_point wall_now() const override { return {}; }
  void sleep_for(std::chrono::nanoseconds) const override {}
  [[nodiscard]] asio::awaitable<bool> wait_until(time_point, std::stop_token) const override { co_return true; }

 private:
  mutable std::int64_t reads_ = 0;
};

struct RunInput {
  std::optional<std::string> text;
  std::optional<std::string> structured;  ///< parsed into statements
  std::map<std::uint64_t, std::string> table_filters;
  bool include_plan = false;
  bool bind_only = false;
  std::uint64_t line_offset = 0;
  bool cancelled = false;
};

class WorkbenchRunTest : public HostLibraryTest {
 protected:
  static ApiState state() { return library_state(lib()); }

  // The lines of one run of `in` by an admin of the library's workspace whose read check lets
  // them read sales and Costs only (the server's check refuses a dataset that does not exist as
  // one the caller may not read).
  std::vector<std::string> lines(const RunInput& in) {
    auto [sender, receiver] = http::make_download_channel(lib().io.get_executor());
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(in.cancelled);
    auto script = std::make_shared<const std::string>(in.text.value_or(""));
    WorkbenchRun run;
    run.sink = std::make_unique<EventSink>(std::move(sender), script, cancel, in.line_offset);
    run.context = new_query_context(state(), person({member(core::AccountRole::Admin)}), kTenant, "tab-1", cancel, {},
                                    query::ClockTexts{"2024-03-05T00:00:00", "2024-03-05T14:07:09"});
    const std::uint64_t sales = lib().sales, costs = lib().costs;
    run.context->caller().may_read =
        [this, sales, costs](std::uint64_t dataset) -> asio::awaitable<std::expected<void, ScriptError>> {
      read_checks[dataset] += 1;
      if (dataset != sales && dataset != costs) co_return std::unexpected(ScriptError::make("no", query::kScriptAskRefused));
      co_return std::expected<void, ScriptError>{};
    };
    if (in.structured) {
      auto parsed = query::parse_script(*in.structured);
      EXPECT_EQ(parsed.size(), 1u);
      run.structured = std::move(*parsed.at(0).result);
    }
    run.text = script;
    run.table_filters = in.table_filters;
    run.include_plan = in.include_plan;
    run.bind_only = in.bind_only;
    run.clock = std::make_shared<SteppingClock>();
    lib().run(workbench_run(std::move(run)));

    std::string all;
    while (auto item = receiver.try_recv()) all += item->chunk;
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t at; (at = all.find('\n', from)) != std::string::npos; from = at + 1)
      out.push_back(all.substr(from, at - from));
    EXPECT_EQ(from, all.size()) << "a chunk ends inside a line";
    return out;
  }

  std::uint64_t version_of(std::uint64_t dataset) {
    auto manifest = run(engine::current_manifest(*lib().engine, kTenant, dataset, std::nullopt));
    EXPECT_TRUE(manifest);
    return manifest ? manifest->version : 0;
  }

  /// The read checks asked so far, by dataset: describing a dataset asks one of its own.
  std::map<std::uint64_t, int> read_checks;
};

TEST_F(WorkbenchRunTest, ARunEndsWithDoneCarryingItsElapsedTimeAndTheVersionsItReadAscending) {
  RunInput in;
  in.text = "SELECT COUNT(*) AS [n] FROM [Costs]\nSELECT COUNT(*) AS [n] FROM [sales]";
  const std::vector<std::string> got = lines(in);
  ASSERT_FALSE(got.empty());
  const std::uint64_t low = std::min(lib().sales, lib().costs), high = std::max(lib().sales, lib().costs);
  EXPECT_EQ(got.back(), fmt::format(R"({{"event":"done","elapsedMs":1,"versions":{{"{}":{},"{}":{}}}}})", low,
                                    version_of(low), high, version_of(high)));
  EXPECT_EQ(got.front(), R"({"event":"batchStart","batch":1,"line":1})");
}

TEST_F(WorkbenchRunTest, AScriptWithNoStatementsStillEndsWithDone) {
  RunInput in;
  in.text = "";
  EXPECT_EQ(lines(in), (std::vector<std::string>{R"({"event":"done","elapsedMs":1,"versions":{}})"}));
}

TEST_F(WorkbenchRunTest, ABadTableFilterIsTheRunsOnlyErrorAndTheScriptDoesNotRun) {
  struct Case {
    const char* what;
    std::uint64_t dataset;  ///< 0 for the library's sales
    const char* filter;
    const char* reason;
  };
  const std::uint64_t sales = lib().sales;
  const Case cases[] = {
      {"text after the formula", 0, "[Region] = 'North' )", nullptr},
      {"a dataset that does not exist", 987654, "[Region] = 'North'", "there is no such dataset that you can open"},
      {"dataset id 0", 1, "[Region] = 'North'", "there is no such dataset that you can open"},
      {"a dataset the caller may not read", 2, "[Region] = 'North'", "there is no such dataset that you can open"},
      {"a column the dataset does not have", 0, "[Nowhere] = 1", nullptr},
  };
  for (const Case& c : cases) {
    std::uint64_t dataset = c.dataset == 0 ? sales : c.dataset;
    if (c.dataset == 1) dataset = 0;
    if (c.dataset == 2) dataset = lib().archive;
    RunInput in;
    in.text = "SELECT 1 AS [x]";
    in.line_offset = 40;
    in.table_filters = {{dataset, c.filter}};
    const std::vector<std::string> got = lines(in);
    ASSERT_EQ(got.size(), 2u) << c.what;
    const std::string head = fmt::format(R"({{"event":"error","code":50006,"line":41,"start":0,"end":0,"text":"tableFilters[{}]: )", dataset);
    EXPECT_EQ(got[0].substr(0, head.size()), head) << c.what << ": " << got[0];
    if (c.reason != nullptr) {
      EXPECT_EQ(got[0], head + c.reason + "\"}") << c.what;
    }
    EXPECT_EQ(got[1], R"({"event":"done","elapsedMs":1,"versions":{}})") << c.what;
  }
}

TEST_F(WorkbenchRunTest, OfTwoBadTableFiltersOnlyTheSmallerDatasetIdIsReported) {
  RunInput in;
  in.text = "SELECT 1 AS [x]";
  in.table_filters = {{987655, "[Region] = 'North'"}, {lib().sales, "[Nowhere] = 1"}, {987654, "(("}};
  const std::vector<std::string> got = lines(in);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find(fmt::format("tableFilters[{}]: ", lib().sales)), std::string::npos) << got[0];
}

TEST_F(WorkbenchRunTest, ATableFilterNarrowsEveryReadOfItsDataset) {
  RunInput in;
  in.text = "SELECT COUNT(*) AS [n] FROM [sales]\nSELECT COUNT(*) AS [n] FROM [sales] WHERE [Amount] > 4";
  in.table_filters = {{lib().sales, "[Region] = 'North'"}};
  const std::vector<std::string> got = lines(in);
  std::vector<std::string> rows;
  for (const std::string& line : got)
    if (line.starts_with("[")) rows.push_back(line);
  // North is every fourth of the first 8,192 rows; the second count leaves out row 4.
  EXPECT_EQ(rows, (std::vector<std::string>{"[2048.0]", "[2047.0]"}));
}

TEST_F(WorkbenchRunTest, TheEntryPointFollowsStructuredAndBindOnly) {
  struct Case {
    const char* what;
    bool structured;
    bool bind_only;
    bool include_plan;
    const char* first;      ///< the first line
    bool rows;              ///< whether a row line appears
    bool plans;             ///< whether a plan line appears
  };
  const Case cases[] = {
      {"run_script", false, false, true, R"({"event":"batchStart","batch":1,"line":1})", true, true},
      {"bind_script", false, true, true, R"({"event":"batchStart","batch":1,"line":1})", false, false},
      {"run_statements", true, false, false, R"({"event":"resultStart","set":1,)", true, false},
      {"bind_statements", true, true, true, R"({"statement":)", false, false},
  };
  for (const Case& c : cases) {
    RunInput in;
    in.text = "SELECT COUNT(*) AS [n] FROM [Costs]";
    // The structured statements read another dataset than the text, so the rows tell which ran.
    if (c.structured) in.structured = "SELECT COUNT(*) AS [n] FROM [sales]";
    in.bind_only = c.bind_only;
    in.include_plan = c.include_plan;
    const std::vector<std::string> got = lines(in);
    ASSERT_GE(got.size(), 2u) << c.what;
    EXPECT_TRUE(got.front().starts_with(c.first)) << c.what << ": " << got.front();
    bool rows = false, plans = false, bound = false;
    for (const std::string& line : got) {
      rows = rows || line.starts_with("[");
      plans = plans || line.starts_with(R"({"event":"plan")");
      bound = bound || line.find(R"("event":"bound")") != std::string::npos;
      if (line.starts_with("[")) {
        EXPECT_EQ(line, c.structured ? "[9000.0]" : "[2.0]") << c.what;
      }
    }
    EXPECT_EQ(rows, c.rows) << c.what;
    EXPECT_EQ(plans, c.plans) << c.what;
    EXPECT_EQ(bound, c.bind_only) << c.what;
    EXPECT_TRUE(got.back().starts_with(R"({"event":"done",)")) << c.what;
  }
}

TEST_F(WorkbenchRunTest, AClientThatReadsOnlyWhenTheQueueIsFullHoldsTheRunToTheChannelsCapacity) {
  auto [sender, receiver] = http::make_download_channel(lib().io.get_executor());
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  // Three times the 9,000 rows of sales: many times the chunks the channel holds.
  auto script = std::make_shared<const std::string>("SELECT * FROM [sales]; SELECT * FROM [sales]; SELECT * FROM [sales]");
  WorkbenchRun run;
  run.sink = std::make_unique<EventSink>(std::move(sender), script, cancel, 0);
  run.context = new_query_context(state(), person({member(core::AccountRole::Admin)}), kTenant, "tab-1", cancel, {},
                                  query::ClockTexts{"2024-03-05T00:00:00", "2024-03-05T14:07:09"});
  run.context->caller().may_read = [](std::uint64_t) -> asio::awaitable<std::expected<void, ScriptError>> {
    co_return std::expected<void, ScriptError>{};
  };
  run.text = script;
  bool ended = false;
  asio::co_spawn(lib().io, workbench_run(std::move(run)), [&](std::exception_ptr) { ended = true; });
  lib().io.restart();
  std::size_t most = 0;
  std::size_t chunks = 0;
  std::string all;
  while (!ended || receiver.size() > 0) {
    most = std::max(most, receiver.size());
    // The client takes a chunk only once the queue is full, or the run has ended.
    if (ended || receiver.size() >= http::kDownloadChannelCapacity) {
      auto item = receiver.try_recv();
      ASSERT_TRUE(item);
      all += item->chunk;
      ++chunks;
      continue;
    }
    ASSERT_NE(lib().io.run_one(), 0u) << "the run waits with room in the queue";
  }
  EXPECT_GT(chunks, 3 * http::kDownloadChannelCapacity) << "the result is many queues long";
  EXPECT_EQ(most, http::kDownloadChannelCapacity) << "the run waited for room instead of queueing past it";
  ASSERT_TRUE(all.ends_with('\n'));
  std::size_t rows = 0;
  for (std::size_t at = 0; at < all.size(); at = all.find('\n', at) + 1) rows += all[at] == '[' ? 1 : 0;
  EXPECT_EQ(rows, 3u * 9'000) << "every row arrived";
  EXPECT_NE(all.rfind("{\"event\":\"done\""), std::string::npos);
}

TEST_F(WorkbenchRunTest, ACancelledRunReportsTheCancelAndStillEndsWithDone) {
  RunInput in;
  in.text = "SELECT COUNT(*) AS [n] FROM [sales]";
  in.cancelled = true;
  const std::vector<std::string> got = lines(in);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], R"({"event":"error","code":50008,"line":1,"start":0,"end":0,"text":"Query was cancelled"})");
  EXPECT_EQ(got[2], R"({"event":"done","elapsedMs":1,"versions":{}})");
}

TEST_F(WorkbenchRunTest, ADatasetOfATableFilterIsDescribedOnceForTheWholeRun) {
  // Describing Costs asks the read check once (may the admin change it?). With a filter on Costs
  // the run asks one more, the filter's own open check, and describes it no second time when
  // the script reads it.
  RunInput in;
  in.text = "SELECT COUNT(*) AS [n] FROM [Costs]\nSELECT SUM([Cost]) AS [s] FROM [Costs]";
  const std::vector<std::string> unfiltered = lines(in);
  ASSERT_FALSE(unfiltered.empty());
  const int checks_unfiltered = read_checks[lib().costs];
  ASSERT_GE(checks_unfiltered, 1);
  read_checks.clear();
  in.table_filters = {{lib().costs, "[Region] = 'North'"}};
  const std::vector<std::string> filtered = lines(in);
  for (const std::string& line : filtered) EXPECT_FALSE(line.starts_with(R"({"event":"error")")) << line;
  EXPECT_EQ(read_checks[lib().costs], checks_unfiltered + 1);
}

// The pages of the process that are in memory, from the kernel's own count.
std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::int64_t>(sysconf(_SC_PAGESIZE));
}

// Freed heap that glibc keeps: small blocks freed below one that stays, on this thread's heap.
// Answers the block that stays.
char* leave_freed_heap(std::size_t blocks) {
  std::vector<std::unique_ptr<char[]>> held(blocks);
  for (auto& b : held) b = std::make_unique<char[]>(64);
  char* stays = new char[64];
  return stays;
}

TEST_F(WorkbenchRunTest, ALongScriptsRunGivesTheFreedHeapBackWhenItEnds) {
  constexpr std::size_t kBlocks = 1'000'000;  // some 80 MB of heap
  constexpr std::int64_t kFreed = 40 << 20;
  for (const bool long_script : {false, true}) {
    SCOPED_TRACE(long_script ? "a long script" : "a short script");
    char* stays = leave_freed_heap(kBlocks);
    const std::int64_t before = resident_bytes();
    RunInput in;
    in.text = "SELECT 1 AS [n]";
    // A comment makes the text as long as a long script without the time of parsing one.
    if (long_script) *in.text += "\n-- " + std::string(kReleaseHeapAfterScriptBytes, 'x');
    const std::vector<std::string> got = lines(in);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got.back().starts_with(R"({"event":"done")")) << got.back();
    const std::int64_t after = resident_bytes();
    delete[] stays;
    if (long_script) {
      EXPECT_LT(after, before - kFreed);
    } else {
      EXPECT_GT(after, before - kFreed);
    }
  }
}

TEST(WorkbenchRunElapsed, WholeMillisecondsRoundedDownAndNeverBelowZero) {
  using std::chrono::microseconds;
  const qvr::platform::Clock::time_point start{std::chrono::seconds(100)};
  EXPECT_EQ(elapsed_ms(start, start), 0u);
  EXPECT_EQ(elapsed_ms(start, start + microseconds(999)), 0u);
  EXPECT_EQ(elapsed_ms(start, start + microseconds(1000)), 1u);
  EXPECT_EQ(elapsed_ms(start, start + std::chrono::seconds(3) + microseconds(1999)), 3001u);
  EXPECT_EQ(elapsed_ms(start, start - microseconds(1)), 0u);
}

}  // namespace tabrix::api::workbench_run_test
