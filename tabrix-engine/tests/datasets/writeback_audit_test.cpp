// The write-back audit: appends into month files, the newest-first read and its cursor against
// Python reading the same files from disk, and appends that meet other writers, in this process
// and in others.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/datasets/writeback_audit.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/lease.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/writeback_fixtures.hpp"

namespace tabrix::engine::writeback_audit_test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kTenant = 7;
constexpr std::uint64_t kDataset = 42;

core::UtcDateTime utc(std::string_view text) { return core::parse_rfc3339_utc(text).value(); }

core::WritebackAuditEntry audit_entry(std::uint64_t run, std::string_view at, std::uint64_t user = 1,
                                      std::string action = "a") {
  core::WritebackAuditEntry e = core::test::full_audit_entry();
  e.run_id = run;
  e.at = utc(at);
  e.invoker_user_id = user;
  e.action_id = std::move(action);
  return e;
}

// For each filter of the list read on standard input, prints one line per entry it keeps, newest
// first (its `runId` and the cursor that resumes at it), then "end". Month files and lines are
// found as the reader is meant to find them, by rules of its own.
constexpr std::string_view kReverseRead = R"(
import json, os, re, sys
from datetime import datetime
folder = sys.argv[1]
filters = json.loads(sys.stdin.read())
def instant(text): return datetime.fromisoformat(text.replace('Z', '+00:00'))
required = ('runId', 'at', 'invokerUserId', 'authorUserId', 'operation', 'outcome')
names = sorted((n for n in os.listdir(folder) if re.fullmatch(r'[0-9]{4}-(0[1-9]|1[0-2])\.ndjson', n)), reverse=True)
entries = []  # (entry, cursor), newest first
for name in names:
    with open(os.path.join(folder, name), 'rb') as f:
        lines = [line for line in f.read().split(b'\n') if line.strip(b' \t\n\f\r') != b'']
    for i in reversed(range(len(lines))):
        try:
            e = json.loads(lines[i])
        except ValueError:
            continue
        if isinstance(e, dict) and all(k in e for k in required):
            entries.append((e, name[:7] + ':' + str(i + 1)))
for keep in filters:
    for e, cursor in entries:
        if 'runId' in keep and e['runId'] != keep['runId']: continue
        if 'userId' in keep and e['invokerUserId'] != keep['userId']: continue
        if 'actionId' in keep and e['actionId'] != keep['actionId']: continue
        if 'from' in keep and instant(e['at']) < instant(keep['from']): continue
        if 'to' in keep and instant(e['at']) > instant(keep['to']): continue
        print(e['runId'], cursor)
    print('end')
)";

struct Expected {
  std::vector<std::uint64_t> runs;
  std::vector<std::string> cursors;  ///< the cursor that resumes at each of `runs`
};

class WritebackAuditTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  std::string month_path(std::string_view month) { return writeback_audit_month_path(kTenant, kDataset, month); }

  std::expected<void, EngineError> append(std::vector<core::WritebackAuditEntry> entries) {
    return run(append_writeback_audit(*engine, kTenant, kDataset, std::move(entries)));
  }
  std::expected<WritebackAuditPage, EngineError> read(const WritebackAuditFilter& filter,
                                                      std::optional<std::string> cursor, std::uint64_t limit) {
    return run(read_writeback_audit(*engine, kTenant, kDataset, filter, std::move(cursor), limit));
  }
  void put(const std::string& path, const std::string& bytes) { ASSERT_TRUE(run(store.put_object(path, bytes))); }

  /// What Python reads for each filter of `filters_json` (a JSON list), in order.
  std::vector<Expected> python_reads(const std::string& filters_json) {
    test::TempFolder scripts;
    const auto script = scripts.write("reverse_read.py", kReverseRead);
    const auto audit = folder.path() / dataset_writeback_audit_path(kTenant, kDataset);
    const auto printed =
        core::test::run_program("python3 '" + script.string() + "' '" + audit.string() + "'", filters_json);
    std::vector<Expected> out(1);
    std::istringstream words(printed.value_or(""));
    for (std::string word, cursor; words >> word;) {
      if (word == "end") {
        out.emplace_back();
      } else if (words >> cursor) {
        out.back().runs.push_back(std::stoull(word));
        out.back().cursors.push_back(cursor);
      }
    }
    out.pop_back();
    return out;
  }
};

TEST_F(WritebackAuditTest, AnEntryGoesToTheFileOfItsUtcMonthAfterTheLinesThere) {
  ASSERT_TRUE(append({audit_entry(1, "2025-03-01T00:00:00Z"), audit_entry(2, "2025-02-28T23:59:59Z"),
                      audit_entry(3, "2025-03-01T00:30:00+01:00")}));
  ASSERT_TRUE(append({audit_entry(4, "2025-03-31T23:59:59.5Z")}));
  const auto line = [](std::uint64_t run, std::string_view at) {
    return core::json::write_json_text(audit_entry(run, at)) + "\n";
  };
  EXPECT_EQ(bytes(month_path("2025-02")),
            line(2, "2025-02-28T23:59:59Z") + line(3, "2025-03-01T00:30:00+01:00"));
  EXPECT_EQ(bytes(month_path("2025-03")), line(1, "2025-03-01T00:00:00Z") + line(4, "2025-03-31T23:59:59.5Z"));
}

// Month files with blank lines, lines that are not entries and other objects beside them, read
// page by page, for several filters, and compared with Python's reverse read of the same files.
TEST_F(WritebackAuditTest, PagesFollowAReverseReadAcrossMonths) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  std::map<std::uint64_t, core::WritebackAuditEntry> appended;
  std::vector<core::WritebackAuditEntry> batch;
  const char* const days[] = {"2025-01-05T10:00:00Z", "2025-02-03T08:00:00Z", "2025-02-17T12:00:00Z",
                              "2025-02-28T23:59:59Z", "2025-03-01T00:00:00Z", "2025-03-09T18:30:00Z"};
  for (std::uint64_t run = 1; run <= 30; ++run) {
    auto e = audit_entry(run, days[run % 6], 1 + run % 3, run % 4 == 0 ? "b" : "a");
    appended.emplace(run, e);
    batch.push_back(std::move(e));
  }
  ASSERT_TRUE(append(batch));
  // What other writers and damage leave: lines of ASCII white space (not counted), a vertical tab,
  // a no-break space, a torn line, a line with more after its entry and a line missing a required
  // member (all counted, none read), an entry whose line ends in a carriage return (read).
  std::string march = *bytes(month_path("2025-03"));
  const std::string cr_entry = core::json::write_json_text(audit_entry(31, "2025-03-20T00:00:00Z", 2, "b"));
  appended.emplace(31, audit_entry(31, "2025-03-20T00:00:00Z", 2, "b"));
  put(month_path("2025-03"), "\n \t\r\f\n" + march.substr(0, march.find('\n') / 2) + "\n" + march + "\v\n\xc2\xa0\n" + cr_entry +
                                 "\r\n" + cr_entry + " x\n" R"({"runId":99})" "\n\n");
  std::string february = *bytes(month_path("2025-02"));
  put(month_path("2025-02"), february + "   \n" + february);  // every February entry twice
  put(dataset_writeback_audit_path(kTenant, kDataset) + "/2025-04.json", *bytes(month_path("2025-03")));
  put(dataset_writeback_audit_path(kTenant, kDataset) + "/notes.ndjson", *bytes(month_path("2025-03")));
  put(dataset_writeback_audit_path(kTenant, kDataset) + "/2025-13.ndjson", *bytes(month_path("2025-03")));

  struct Case {
    const char* json;  ///< the filter as the oracle reads it
    WritebackAuditFilter filter;
  };
  const Case cases[] = {
      {"{}", {}},
      {R"({"userId":2})", {.user_id = 2}},
      {R"({"actionId":"b","runId":8})", {.run_id = 8, .action_id = "b"}},
      {R"({"from":"2025-02-17T12:00:00Z","to":"2025-03-01T00:00:00Z"})",
       {.from = utc("2025-02-17T12:00:00Z"), .to = utc("2025-03-01T00:00:00Z")}},
      {R"({"from":"2025-03-15T00:00:00Z"})", {.from = utc("2025-03-15T00:00:00Z")}},
      {R"({"runId":1000})", {.run_id = 1000}},
  };
  std::string filters = "[";
  for (const Case& c : cases) filters += std::string(filters.size() > 1 ? "," : "") + c.json;
  const std::vector<Expected> reads = python_reads(filters + "]");
  ASSERT_EQ(reads.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Expected* expected = &reads[i];
    const std::size_t total = expected->runs.size();
    std::vector<std::uint64_t> runs;
    std::optional<std::string> cursor;
    for (std::size_t page = 0;; ++page) {
      auto got = read(c.filter, cursor, 7);
      ASSERT_TRUE(got) << c.json << " " << got.error().to_string();
      for (const core::WritebackAuditEntry& e : got->entries) {
        runs.push_back(e.run_id);
        EXPECT_EQ(e, appended.at(e.run_id)) << c.json;
      }
      const std::size_t shown = 7 * (page + 1);
      EXPECT_EQ(got->next, shown < total ? std::optional(expected->cursors[shown]) : std::optional<std::string>())
          << c.json << " page " << page;
      if (!got->next) break;
      cursor = got->next;
    }
    EXPECT_EQ(runs, expected->runs) << c.json;
    // No entry shown: the cursor of the newest match. Every entry at once: nothing further.
    auto none = read(c.filter, std::nullopt, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->entries.empty());
    EXPECT_EQ(none->next, total > 0 ? std::optional(expected->cursors[0]) : std::optional<std::string>()) << c.json;
    auto all = read(c.filter, std::nullopt, total);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->entries.size(), total) << c.json;
    EXPECT_EQ(all->next, std::nullopt) << c.json;
  }

  // A read resumed after entries went into its cursor's month and a later one shows none of them.
  const Expected* expected = &reads[0];
  auto first = read({}, std::nullopt, 7);
  ASSERT_TRUE(first && first->next);
  ASSERT_TRUE(append({audit_entry(40, "2025-03-30T00:00:00Z"), audit_entry(41, "2025-04-01T00:00:00Z")}));
  auto rest = read({}, first->next, 1000);
  ASSERT_TRUE(rest);
  std::vector<std::uint64_t> runs;
  for (const auto& e : rest->entries) runs.push_back(e.run_id);
  EXPECT_EQ(runs, std::vector<std::uint64_t>(expected->runs.begin() + 7, expected->runs.end()));
}

TEST_F(WritebackAuditTest, TheCursorNamesAMonthAndACountOfItsLines) {
  struct Case {
    std::string_view text;
    std::optional<AuditCursor> cursor;
  };
  const Case cases[] = {
      {"2025-03:17", AuditCursor{"2025-03", 17}},
      {"2025-03:+4", AuditCursor{"2025-03", 4}},
      {"2025-03:0", AuditCursor{"2025-03", 0}},
      {"2025-03:007", AuditCursor{"2025-03", 7}},
      {"0000-01:18446744073709551615", AuditCursor{"0000-01", 18446744073709551615u}},
      {"2025-03:18446744073709551616", std::nullopt},
      {"2025-3:4", std::nullopt},
      {"2025-13:4", std::nullopt},
      {"2025-00:4", std::nullopt},
      {"2025-03", std::nullopt},
      {"2025-03:", std::nullopt},
      {"2025-03:+", std::nullopt},
      {"2025-03:++4", std::nullopt},
      {"2025-03:-1", std::nullopt},
      {"2025-03:x", std::nullopt},
      {"2025-03:4:5", std::nullopt},
      {"2025-03: 4", std::nullopt},
      {" 2025-03:4", std::nullopt},
      {"2025-03:4\n", std::nullopt},
      {":4", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_audit_cursor(c.text);
    if (c.cursor) {
      EXPECT_EQ(got, *c.cursor) << c.text;
      EXPECT_EQ(parse_audit_cursor(format_audit_cursor(*c.cursor)), *c.cursor) << c.text;
    } else {
      EXPECT_EQ(got ? "read" : got.error().to_string(), "invalid: the audit cursor does not read") << c.text;
    }
  }

  ASSERT_TRUE(append({audit_entry(1, "2025-02-01T00:00:00Z"), audit_entry(2, "2025-03-01T00:00:00Z"),
                      audit_entry(3, "2025-03-02T00:00:00Z")}));
  auto skipped = read({}, "2025-03:0", 10);  // March passed over whole
  ASSERT_TRUE(skipped);
  ASSERT_EQ(skipped->entries.size(), 1u);
  EXPECT_EQ(skipped->entries[0].run_id, 1u);
  auto bad = read({}, "2025-3:4", 10);
  EXPECT_EQ(bad ? "read" : bad.error().to_string(), "invalid: the audit cursor does not read");
}

// The months a cursor, `from` or `to` exclude are never read.
TEST_F(WritebackAuditTest, ExcludedMonthsAreNotRead) {
  ASSERT_TRUE(append({audit_entry(1, "2025-01-10T00:00:00Z"), audit_entry(2, "2025-02-10T00:00:00Z"),
                      audit_entry(3, "2025-03-10T00:00:00Z"), audit_entry(4, "2025-03-20T00:00:00Z")}));
  auto counting = std::make_shared<test::ReadCountingStore>(store::SharedFileStore::open(folder.path()).value());
  Engine reader(store::DocumentStore::routed(std::make_shared<store::TenantRouter>(counting), pool), CacheSettings{},
                clock);
  struct Case {
    WritebackAuditFilter filter;
    std::optional<std::string> cursor;
    std::vector<std::uint64_t> runs;
    std::vector<int> reads;  ///< of January, February, March
  };
  const Case cases[] = {
      {{.from = utc("2025-03-15T00:00:00Z")}, std::nullopt, {4}, {0, 0, 1}},
      {{.to = utc("2025-01-31T23:59:59Z")}, std::nullopt, {1}, {1, 0, 0}},
      {{}, "2025-02:1", {2, 1}, {1, 1, 0}},
      {{.from = utc("2025-02-01T00:00:00Z")}, "2025-03:1", {3, 2}, {0, 1, 1}},
  };
  for (const Case& c : cases) {
    const auto reads = [&] {
      return std::vector<int>{counting->reads(month_path("2025-01")), counting->reads(month_path("2025-02")),
                              counting->reads(month_path("2025-03"))};
    };
    const std::vector<int> before = reads();
    auto got = run(read_writeback_audit(reader, kTenant, kDataset, c.filter, c.cursor, 10));
    ASSERT_TRUE(got);
    std::vector<std::uint64_t> runs;
    for (const auto& e : got->entries) runs.push_back(e.run_id);
    EXPECT_EQ(runs, c.runs);
    std::vector<int> after = reads();
    for (std::size_t i = 0; i < after.size(); ++i) after[i] -= before[i];
    EXPECT_EQ(after, c.reads);
  }
}

// Another writer that changes the month file between the read and the write of a store whose append
// reads and writes back: its lines stay and this append's follow them, while the attempts last.
TEST_F(WritebackAuditTest, AnAppendRacedByAnotherWriterKeepsItsLines) {
  ASSERT_TRUE(append({audit_entry(1, "2025-03-01T00:00:00Z")}));
  const std::string path = month_path("2025-03");
  const auto line = [](std::uint64_t run) {
    return core::json::write_json_text(audit_entry(run, "2025-03-02T00:00:00Z")) + "\n";
  };
  std::uint64_t next_run = 100;
  racing->watched = path;
  racing->after_read = [&](store::ObjectStore& inner) {
    const auto object = store::ObjectPath::parse(path).value();
    auto got = inner.get(object).value();
    ASSERT_TRUE(inner.put(object, got.bytes + line(next_run++), store::PutMode::overwrite()));
  };

  racing->races = 3;
  ASSERT_TRUE(append({audit_entry(2, "2025-03-02T00:00:00Z")}));
  EXPECT_EQ(racing->races, 0);
  const std::string first = core::json::write_json_text(audit_entry(1, "2025-03-01T00:00:00Z")) + "\n";
  EXPECT_EQ(bytes(path), first + line(100) + line(101) + line(102) + line(2));

  // A writer that comes between on every attempt: concurrent update once the store's attempts are
  // spent, with every line the other writer wrote in place and none of this append's.
  racing->races = 1'000;
  auto refused = append({audit_entry(3, "2025-03-02T00:00:00Z")});
  EXPECT_EQ(refused ? "appended" : refused.error().to_string(),
            "concurrent update: the write-back audit of dataset 42");
  EXPECT_EQ(racing->races, 1'000 - store::append_attempts);
  racing->races = 0;
  const std::string stored = *bytes(path);
  EXPECT_EQ(stored.find(line(3)), std::string::npos);
  EXPECT_EQ(stored.substr(stored.size() - line(next_run - 1).size()), line(next_run - 1));
}

TEST_F(WritebackAuditTest, TheLeaseIsTriedOnceAndGivenBack) {
  // An empty batch touches nothing, not even the lease.
  const std::uint64_t untouched = faults->writes_seen();
  ASSERT_TRUE(append({}));
  EXPECT_EQ(faults->writes_seen(), untouched);
  EXPECT_FALSE(bytes(dataset_lease_path(kTenant, kDataset)));

  // A free lease is taken, and free again afterwards.
  ASSERT_TRUE(append({audit_entry(1, "2025-03-01T00:00:00Z")}));
  EXPECT_TRUE(bytes(dataset_lease_path(kTenant, kDataset)));
  auto free_again = run(try_acquire_dataset_lease(*engine, kTenant, kDataset));
  ASSERT_TRUE(free_again);

  // Held by another writer: appended all the same, without waiting on the engine's clock.
  const auto before = clock->now();
  ASSERT_TRUE(append({audit_entry(2, "2025-03-02T00:00:00Z")}));
  EXPECT_EQ(clock->now(), before);
  run(store::release_lease(std::move(*free_again)));
  auto page = read({}, std::nullopt, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->entries.size(), 2u);
  EXPECT_EQ(page->entries[0].run_id, 2u);

  // An entry no month key can name is refused before anything is written.
  const std::uint64_t writes = faults->writes_seen();
  core::WritebackAuditEntry far = audit_entry(5, "2025-03-02T00:00:00Z");
  far.at = core::UtcDateTime(core::NaiveDateTime::from_civil(10000, 1, 1).value());
  auto refused = append({audit_entry(4, "2025-03-02T00:00:00Z"), far});
  EXPECT_EQ(refused ? "appended" : refused.error().to_string(),
            "invalid: the write-back audit entry of run 5 is dated +10000-01-01T00:00:00Z, outside the years 0000 to "
            "9999");
  EXPECT_EQ(faults->writes_seen(), writes);
}

// Appends from two real processes on one library folder while a third has taken the dataset's
// lease. Every process runs on a manual clock standing at the same instant, so the lease the holder
// took for 20 seconds stays held for the whole test however long the appends take, and no process
// waits on it for real.

constexpr std::uint64_t kEntriesPerProcess = 1'000;
constexpr std::uint64_t kEntriesPerAppend = 8;

// Entry `n` (from 1) of appender `which` (1 or 2): run id `which` × 10,000 + `n`, in one of three
// months, so that the two appenders meet on every file.
core::WritebackAuditEntry numbered_entry(std::size_t which, std::uint64_t n) {
  core::WritebackAuditEntry e;
  e.run_id = which * 10'000 + n;
  e.at = core::UtcDateTime(core::NaiveDateTime::from_civil(2025, 1 + static_cast<unsigned>(n % 3), 10).value());
  e.invoker_user_id = which;
  return e;
}

// The holder: takes the dataset lease for 20 seconds of the shared clock, tells its holder id, and
// leaves without giving it back, so the lease stays held for every process on that clock.
int hold_lease(const std::filesystem::path& root, int out) {
  ::alarm(60);
  boost::asio::io_context io;
  auto documents = test::folder_document_store(root);
  if (!documents) return 2;
  EngineSettings settings;
  settings.lease_ttl = 20s;
  Engine engine(*documents, settings, std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{}));
  auto lease = test::run_on(io, acquire_dataset_lease(engine, kTenant, kDataset));
  if (!lease) return 3;
  const std::string& holder = lease->holder();
  return ::write(out, holder.data(), holder.size()) == static_cast<ssize_t>(holder.size()) ? 0 : 4;
}

// Checks what the appenders left: each run id once, each appender's entries of a month in the
// order it appended them, and the lease document still the holder's, never taken over.
constexpr std::string_view kCount = R"(
import collections, json, os, sys
audit, lease, per_process = sys.argv[1], sys.argv[2], int(sys.argv[3])
runs = collections.Counter()
ordered = True
for name in sorted(os.listdir(audit)):
    last = {}
    with open(os.path.join(audit, name), 'rb') as f:
        for line in f.read().split(b'\n'):
            if not line:
                continue
            run = json.loads(line)['runId']
            runs[run] += 1
            who = run // 10000
            ordered = ordered and last.get(who, -1) < run
            last[who] = run
expected = {who * 10000 + n for who in (1, 2) for n in range(1, per_process + 1)}
doc = json.load(open(lease))
print(sum(runs.values()), 'lines;', sum(1 for r in expected if runs[r] == 1), 'once;',
      'ordered' if ordered else 'disordered;', doc['holder'], doc['expiresAt'])
)";

TEST(WritebackAuditAcrossProcesses, TwoAppendersLoseNoLineToALeaseHeldElsewhere) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  test::TempFolder folder;
  const auto holder = core::test::run_reporting_children(
      1, [&](std::size_t, int out, core::test::StartGate& gate) {
        gate.wait_in_child();
        return hold_lease(folder.path(), out);
      });
  ASSERT_EQ(holder[0].exit, 0);

  const auto appenders = core::test::run_reporting_children(
      2, [&](std::size_t which, int out, core::test::StartGate& gate) {
        return test::engine_child(folder.path(), gate, [&](boost::asio::io_context& io, Engine& engine) {
          for (std::uint64_t n = 1; n <= kEntriesPerProcess; n += kEntriesPerAppend) {
            std::vector<core::WritebackAuditEntry> batch;
            for (std::uint64_t k = n; k < n + kEntriesPerAppend; ++k) batch.push_back(numbered_entry(which + 1, k));
            auto appended = test::run_on(io, append_writeback_audit(engine, kTenant, kDataset, std::move(batch)));
            if (!appended) {
              const std::string text = appended.error().to_string();
              (void)::write(out, text.data(), text.size());
              return 1;
            }
          }
          return 0;
        });
      });
  for (const auto& report : appenders) EXPECT_EQ(report.exit, 0) << report.output;

  const auto audit = folder.path() / dataset_writeback_audit_path(kTenant, kDataset);
  const auto lease = folder.path() / dataset_lease_path(kTenant, kDataset);
  test::TempFolder scripts;
  const auto script = scripts.write("count.py", kCount);
  const auto counted = core::test::run_program(fmt::format("python3 '{}' '{}' '{}' {}", script.string(),
                                                           audit.string(), lease.string(), kEntriesPerProcess));
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, fmt::format("2000 lines; 2000 once; ordered {} 1970-01-01T00:00:20Z\n", holder[0].output));
}

}  // namespace
}  // namespace tabrix::engine::writeback_audit_test
