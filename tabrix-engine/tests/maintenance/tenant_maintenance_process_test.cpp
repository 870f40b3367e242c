// Maintenance passes in two processes on one library folder while a third process writes to it:
// commits to one dataset, imports into a snapshot dataset whose retention rule drops part of each
// import, and after each round the refresh of an on-change query dataset over both, as a refresh
// records the stamps of its sources in the jobs document that the passes write too; once, while
// one maintainer is frozen between its read of that document and its write. Every pass must
// record its jobs' outcomes, no write to the jobs document may be lost to another, the outside
// lineage checker must find every acknowledged operation, and the outside store checker must find
// both datasets whole.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "imports/import_fixture.hpp"
#include "maintenance/jobs_fixture.hpp"
#include "tabrix-core/time/date_time.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"
#include "tabrix-engine/maintenance/tenant_maintenance.hpp"
#include "tabrix-store/fault_injecting_store.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::engine::tenant_processes {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::uint64_t kTenant = import_test::kTenant;
constexpr std::uint64_t kImported = import_test::kDataset;  // a snapshot dataset, imported into
constexpr std::uint64_t kCommitted = 8;                     // committed to
constexpr std::uint64_t kGone = 9;                          // deleted two days ago
constexpr std::uint64_t kQuery = 20;                        // on-change query over 7 and 8
constexpr int kPasses = 50;
constexpr int kRounds = 32;
constexpr int kFrozenRound = 4;

// One process's engine on the shared folder, with hook points on its writes, on the machine's
// clock: the processes share leases and deletion times, which only the one clock they all read
// keeps in line.
struct FolderProcess {
  explicit FolderProcess(const std::filesystem::path& root, EngineSettings settings = {})
      : faults(std::make_shared<store::FaultInjectingStore>(store::SharedFileStore::open(root).value())),
        store(store::DocumentStore::routed(std::make_shared<store::TenantRouter>(faults), pool)),
        engine(std::make_shared<Engine>(store, settings, qvr::platform::real_clock())) {}
  template <class T>
  T run(asio::awaitable<T> a) {
    return store::test::run_on(io, std::move(a));
  }
  asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(2);
  std::shared_ptr<store::FaultInjectingStore> faults;
  store::DocumentStore store;
  std::shared_ptr<Engine> engine;
};

// What a child tells the test: one text, written whole to a file of its own.
void report(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }
std::string reported(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

core::UtcDateTime days_ago(const Engine& engine, int days) {
  return core::UtcDateTime::from_sys_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(engine.clock().wall_now()) - std::chrono::days(days));
}

std::string date_text(const core::UtcDateTime& at) {
  const auto day = core::NaiveDateTime::from_days(at.wall().days()).value();
  return fmt::format("{:04}-{:02}-{:02}", day.year(), day.month(), day.day());
}

// "Stock" (Taken, a date, and Item), a snapshot dataset on Taken that keeps its last 7 days.
core::DatasetSchema stock_schema() {
  core::DatasetSchema s;
  s.dataset_id = kImported;
  s.name = "Stock";
  s.fields = {{1, "Taken", core::FieldType::Date}, {2, "Item", core::FieldType::Text}};
  s.next_field_id = 3;
  s.rows.snapshot = core::SnapshotSettings{
      "Taken", false, false, core::SnapshotRetention{std::nullopt, std::nullopt, core::Span{7, core::SpanUnit::Days}}};
  return s;
}

// The library before any child starts: "Stock" with its first, empty version; "Sales" to commit
// to; a dataset deleted long enough ago to be purged; the query dataset and its refresh job; the
// catalog listing the three.
void make_library(const std::filesystem::path& root) {
  FolderProcess setup(root);
  const core::UtcDateTime now = utc_now(*setup.engine);
  test::create_sales_dataset(setup.io, setup.store, kTenant, kCommitted, now);
  test::create_sales_dataset(setup.io, setup.store, kTenant, kGone, now);
  const core::DatasetManifest first = core::new_manifest(1, "first", now);
  auto put = [&](auto written) { ASSERT_TRUE(setup.run(std::move(written))); };
  put(store::put_json(setup.store, dataset_schema_path(kTenant, kImported), stock_schema()));
  put(store::create_json(setup.store, dataset_manifest_path(kTenant, kImported, 1), first));
  put(store::create_json(setup.store, dataset_pins_path(kTenant, kImported), core::first_pins(first)));
  put(store::put_json(setup.store, dataset_schema_path(kTenant, kQuery),
                      test::query_dataset_schema(kQuery, test::on_change(), {kImported, kCommitted})));
  setup.run(sync_dataset_jobs(*setup.engine, kTenant, kQuery));

  core::Catalog catalog;
  for (const std::uint64_t id : {kImported, kCommitted, kGone}) {
    core::DatasetSummary summary;
    summary.dataset_id = id;
    summary.name = fmt::format("Dataset {}", id);
    catalog.datasets.insert_or_assign(id, summary);
  }
  catalog.datasets.at(kGone).deleted = true;
  catalog.datasets.at(kGone).deleted_at = days_ago(*setup.engine, 2);
  put(store::put_json(setup.store, catalog_path(kTenant), catalog));
}

std::string stamps_text(const SourceStamps& stamps) {
  std::string text;
  for (const auto& [id, stamp] : stamps) text += fmt::format("{}={};", id, stamp);
  return text;
}

// A maintaining process: `kPasses` passes, every job forced, as the maintenance loop runs them;
// with `freeze`, the process stops itself (SIGSTOP) just before its fourth write of the jobs
// document, having read the document it is about to write over. Reports "{n} failed" and the
// first failure; exit 0 when every pass recorded its outcomes.
int maintain_from_process(const std::filesystem::path& root, const std::filesystem::path& out, bool freeze) {
  EngineSettings settings;
  // Compaction folds the delta files into chunks, and with them the lines the lineage checker
  // follows: it stays out of this test (it has tests of its own against writers).
  settings.compact_after_deltas = 1'000'000;
  FolderProcess p(root, settings);
  if (freeze)
    p.faults->add_hook({"freeze", "*jobs.json", store::HookPoint::When::Before, store::HookPoint::Action::Stop, 3});
  int failed = 0;
  std::string first;
  for (int pass = 0; pass < kPasses; ++pass) {
    auto done = p.run(maintain_tenant(p.engine, kTenant, 5s, true));
    if (done) continue;
    if (failed++ == 0) first = done.error().to_string();
  }
  report(out, fmt::format("{} failed {}", failed, first));
  return failed == 0 ? 0 : 1;
}

// One request of the writer: `count` inserts to "Sales", each applied one written to `acked` as
// the lineage checker reads it. False when the request failed.
asio::awaitable<bool> commit_batch(std::shared_ptr<Engine> engine, int& next, int count, std::ostream& acked) {
  std::vector<core::Operation> ops;
  for (int i = 0; i < count; ++i) {
    core::Operation op;
    op.operation_id = fmt::format("op-{}", next++);
    op.dataset_id = kCommitted;
    op.fields = core::json::Object{{"Region", core::json::Value(op.operation_id)}};
    ops.push_back(std::move(op));
  }
  auto answer = co_await commit_dataset(std::move(engine), kTenant, kCommitted, std::move(ops), std::nullopt, 1, false);
  if (!answer) co_return false;
  for (const core::Receipt& r : *answer)
    if (r.status == core::ReceiptStatus::Applied)
      acked << fmt::format("{}\t{}\t{}\t{}\n", r.operation_id, r.record_id.value_or(0), r.manifest_version.value_or(0),
                           r.commit_id.value_or(""));
  co_return true;
}

// The query dataset's refresh job as this writer left it: the sources it recorded, which no one
// else writes over, must still be there.
bool refresh_kept(FolderProcess& p, const std::string& recorded) {
  auto jobs = p.run(store::get_json<core::JobsDocument>(p.store, tenant_jobs_path(kTenant)));
  if (!jobs || !*jobs) return false;
  const auto found = (*jobs)->document.find(query_refresh_job_name(kQuery));
  return found != (*jobs)->document.end() && (recorded.empty() || stamps_text(found->second.sources) == recorded);
}

// The writing process, `kRounds` rounds of: a commit request to "Sales"; every fourth round an
// import into "Stock" (tried again under its id until it is published, as a client does); then the
// query dataset's refresh, which first finds the sources it recorded last time and records them
// anew. The refresh of round `kFrozenRound` waits for `go` and then says so on `done`: the test
// makes it come while a maintainer is frozen between its read of the jobs document and its write.
// Reports the generation of the last import and the stamps last recorded; exit 0 unless a recorded
// refresh was lost (1), an import never made it or a refresh was not recorded (2), more than a few
// commit requests failed (3) or the test never let the frozen round go (4).
int write_from_process(const std::filesystem::path& root, const std::filesystem::path& acks,
                       const std::filesystem::path& out, core::test::BytePipe& go, core::test::BytePipe& done) {
  FolderProcess p(root);
  std::ofstream acked(acks);
  const std::string today = date_text(utc_now(*p.engine));
  const std::string old = date_text(days_ago(*p.engine, 30));
  int next_op = 0;
  int commit_failures = 0;
  int lost = 0;
  int other_failures = 0;
  std::uint32_t generation = 0;
  std::string recorded;
  for (int round = 0; round < kRounds; ++round) {
    if (!p.run(commit_batch(p.engine, next_op, 1 + round % 4, acked))) ++commit_failures;
    if (round % 4 == 0) {
      std::vector<core::json::Object> rows;
      for (int r = 0; r < 6; ++r)
        rows.push_back(core::json::Object{{"Taken", core::json::Value(r % 2 == 0 ? today : old)},
                                          {"Item", core::json::Value(fmt::format("round {} row {}", round, r))}});
      std::optional<core::ImportResult> result;
      for (int attempt = 0; attempt < 20 && !result; ++attempt)
        if (auto r = import_test::run_whole_import(p.io, *p.engine, fmt::format("stock-{}", round), rows)) result = *r;
      if (result)
        generation = result->generation;
      else
        ++other_failures;
    }
    if (!refresh_kept(p, recorded)) ++lost;
    if (round == kFrozenRound && !go.receive()) return 4;
    const std::vector<std::uint64_t> sources = {kImported, kCommitted};
    auto stamps = p.run(query_refresh_job_entry(*p.engine, kTenant, sources));
    if (stamps && p.run(update_query_refresh_job(*p.engine, kTenant, kQuery, *stamps))) {
      recorded = stamps_text(*stamps);
    } else {
      ++other_failures;
    }
    if (round == kFrozenRound) (void)done.send('d');
  }
  report(out, fmt::format("{}\n{}", generation, recorded));
  return lost != 0 ? 1 : other_failures != 0 ? 2 : commit_failures > 4 ? 3 : 0;
}

std::string check_library(const std::filesystem::path& root, const std::filesystem::path& acks) {
  const std::string command = fmt::format(
      "python3 '{0}/commit_lineage_check.py' '{1}' {2} {3} '{4}' 2>&1; python3 '{0}/store_check.py' '{1}' {2} {3} "
      "2>&1; python3 '{0}/store_check.py' '{1}' {2} {5} 2>&1; true",
      TABRIX_TEST_DATA, root.string(), kTenant, kCommitted, acks.string(), kImported);
  return core::test::run_program(command).value_or("could not run the checkers");
}

TEST(TenantMaintenanceProcesses, TwoMaintainersAndAWriterLoseNothingOfEachOther) {
  if (!core::test::has_program("python3") || !core::test::has_program("zstd"))
    GTEST_SKIP() << "python3 and zstd check the library";
  core::test::TempFolder library;
  make_library(library.path());
  const std::filesystem::path acks = library.path() / "acks.tsv";

  core::test::TempFolder scratch;
  const std::filesystem::path out[3] = {scratch.path() / "m0", scratch.path() / "m1", scratch.path() / "w"};
  core::test::StartGate gate;
  core::test::BytePipe go;
  core::test::BytePipe done;
  // Each child keeps only the pipe ends it uses, so that one that ends closes what it held.
  auto child = [&](auto body) {
    return core::test::ChildProcess([&, body] {
      ::alarm(60);
      go.close_writing();
      done.close_reading();
      gate.wait_in_child();
      return body();
    });
  };
  core::test::ChildProcess frozen = child([&] {
    go.close_reading();
    done.close_writing();
    return maintain_from_process(library.path(), out[0], true);
  });
  core::test::ChildProcess other = child([&] {
    go.close_reading();
    done.close_writing();
    return maintain_from_process(library.path(), out[1], false);
  });
  core::test::ChildProcess writer = child([&] { return write_from_process(library.path(), acks, out[2], go, done); });
  go.close_reading();
  done.close_writing();
  gate.open();
  int status = 0;
  ASSERT_EQ(::waitpid(frozen.pid(), &status, WUNTRACED), frozen.pid());
  ASSERT_TRUE(WIFSTOPPED(status)) << "the maintainer ended before its fourth write of the jobs document: " << status;
  ASSERT_TRUE(go.send('g'));
  ASSERT_TRUE(done.receive()) << "the writer ended before its refresh";
  ASSERT_EQ(::kill(frozen.pid(), SIGCONT), 0);
  EXPECT_EQ(frozen.wait(), 0) << reported(out[0]);
  EXPECT_EQ(other.wait(), 0) << reported(out[1]);
  ASSERT_EQ(writer.wait(), 0) << "1: a recorded refresh was lost, 2: an import or a refresh failed, "
                                 "3: commits failed, 4: the frozen round never went";
  const std::string written = reported(out[2]);
  const auto cut = written.find('\n');
  ASSERT_NE(cut, std::string::npos);
  const auto generation = static_cast<std::uint32_t>(std::stoul(written.substr(0, cut)));
  const std::string recorded = written.substr(cut + 1);

  FolderProcess reader(library.path());
  auto jobs = reader.run(store::get_json<core::JobsDocument>(reader.store, tenant_jobs_path(kTenant)));
  ASSERT_TRUE(jobs && *jobs);
  const core::JobsDocument& doc = (*jobs)->document;
  for (const TenantJob& job : default_tenant_jobs()) {
    const auto found = doc.find(std::string(job.name));
    ASSERT_NE(found, doc.end()) << job.name;
    EXPECT_TRUE(found->second.last_status == core::JobStatus::Ok ||
                found->second.last_status == core::JobStatus::Partial)
        << job.name << ": " << found->second.last_message;
    EXPECT_TRUE(found->second.last_run_at) << job.name;
  }
  // The refresh's record of its sources, which no pass writes over.
  const auto refresh = doc.find(query_refresh_job_name(kQuery));
  ASSERT_NE(refresh, doc.end());
  EXPECT_EQ(stamps_text(refresh->second.sources), recorded);

  // The last import is what "Stock" holds now (retention may have come after it), and the
  // long-deleted dataset went.
  auto pins = reader.run(store::get_json<core::Pins>(reader.store, dataset_pins_path(kTenant, kImported)));
  ASSERT_TRUE(pins && *pins);
  auto current = reader.run(store::get_json<core::DatasetManifest>(
      reader.store, dataset_manifest_path(kTenant, kImported, (*pins)->document.current)));
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->document.generation, generation);
  EXPECT_EQ(reader.run(reader.store.list_objects(dataset_dir_path(kTenant, kGone))).value().size(), 0u);
  auto catalog = reader.run(load_catalog(*reader.engine, kTenant));
  ASSERT_TRUE(catalog);
  EXPECT_FALSE(catalog->datasets.contains(kGone));

  EXPECT_EQ(check_library(library.path(), acks), "ok\nok\nok\n");
}

}  // namespace
}  // namespace tabrix::engine::tenant_processes
