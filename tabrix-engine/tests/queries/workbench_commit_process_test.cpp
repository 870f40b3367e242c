// Query Workbench changes from two real processes on one library folder while a third publishes a
// replacing import into the same dataset. Each committer learns from the receipts the commit path
// stored which of its changes applied, and checks them against the counts it was answered with; an
// outside checker then finds every acknowledged change exactly once in the lineage of the
// generation that holds it, nothing there that nobody was told of, and no refused change, above all
// none of a batch that the import's new generation caught.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/queries/sql_changes.hpp"
#include "tabrix-engine/live/read_scope.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-query/script_error.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/engine_test_support.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::engine::workbench_process_test {
namespace {

namespace asio = boost::asio;
using formula::FormulaValue;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 7;
// Each committer runs several tabs at once, so that the commit path collapses their batches into
// few commits; 200 changes a process.
constexpr int kTabsPerProcess = 8;
constexpr int kChangesPerTab = 25;
// The dataset begins in generation 1 (`create_sales_dataset`); the import makes generation 2.
constexpr std::uint32_t kImportGeneration = 2;

// What one committer was told, in the files the checker reads.
struct CommitterLog {
  std::vector<std::string> acks;     // "operationId\trecordId\tmanifestVersion\tcommitId" per applied change
  std::vector<std::string> refused;  // "operationId\tbatch\tcaught" or "…\trejected" per refused change
  int disagreements = 0;             // answered counts that the stored receipts do not bear out
  int failed_batches = 0;            // errors other than a lease the other writers kept for the whole wait
};

// A record a tab wrote and may change again, as its last receipt left it.
struct OwnRecord {
  std::uint64_t version = 0;
  std::uint32_t generation = 0;
};

// The receipt the commit path stored for `operation_id` in `generation`'s folder.
asio::awaitable<std::optional<core::Receipt>> receipt_in(const Engine& engine, std::uint32_t generation,
                                                         const std::string& id) {
  auto got = co_await store::get_json<core::Receipt>(engine.store(),
                                                     dataset_subpath(kTenant, kDataset, receipt_path(generation, id)));
  if (!got || !*got) co_return std::nullopt;
  co_return std::move((*got)->document);
}

// The receipt the commit path stored for `operation_id`, and the generation whose folder holds it.
asio::awaitable<std::optional<std::pair<core::Receipt, std::uint32_t>>> stored_receipt(const Engine& engine,
                                                                                        const std::string& id) {
  for (std::uint32_t generation = kImportGeneration; generation >= 1; --generation) {
    if (auto receipt = co_await receipt_in(engine, generation, id)) co_return std::pair{std::move(*receipt), generation};
  }
  co_return std::nullopt;
}

// One Workbench tab: batches of one to four changes, each an insert or, of a record the tab holds,
// an update or a delete, under the batch id "wb{process}-t{tab}-b{n}".
struct Tab {
  Tab(int process, int number) : process(process), number(number), random(20260412 + 10 * process + number) {}

  asio::awaitable<void> commit_until(std::shared_ptr<Engine> engine, int total, CommitterLog& log);

  int process;
  int number;
  std::mt19937_64 random;
  std::map<std::uint64_t, OwnRecord> own;
  std::uint32_t newest_generation = 1;
  int batches = 0;
  int sent = 0;
};

asio::awaitable<void> Tab::commit_until(std::shared_ptr<Engine> engine, int total, CommitterLog& log) {
  while (sent < total) {
    const std::string prefix = fmt::format("wb{}-t{}-b{}", process, number, batches++);
    const int n = std::min(total - sent, 1 + static_cast<int>(random() % 4));
    sent += n;
    std::vector<query::RecordEdit> changes;
    std::set<std::uint64_t> addressed;
    for (int i = 0; i < n; ++i) {
      const FormulaValue region = FormulaValue::text(fmt::format("{}:{}", prefix, i));
      const auto pick = random() % 4;
      auto target = own.begin();
      if (!own.empty()) std::advance(target, static_cast<long>(random() % own.size()));
      if (pick < 2 || own.empty() || !addressed.insert(target->first).second)
        changes.push_back(query::record_edit::Insert{{{"Region", region}}});
      else if (pick == 2)
        changes.push_back(query::record_edit::Update{{{"Region", region}}, target->first, target->second.version,
                                                     target->second.generation});
      else
        changes.push_back(query::record_edit::Delete{target->first, target->second.version, target->second.generation});
    }
    // The operations as the commit path gets them, for their ids and the records they address.
    const std::vector<core::Operation> ops = sql_change_operations(changes, kDataset, prefix, "");

    auto answer =
        co_await commit_sql_changes(engine, kTenant, kDataset, std::move(changes), prefix, CommitContext{{}, 1, false});
    const bool caught = answer ? std::ranges::any_of(answer->not_changed,
                                                     [](const auto& reason) { return reason.first == "generation"; })
                               : answer.error().number == query::kScriptSourceGone;
    if (!answer && !caught) {
      // Nothing of a batch that never got the lease was applied; the checker's --exact holds it to that.
      if (!answer.error().message.starts_with("busy: ")) ++log.failed_batches;
      continue;
    }
    std::uint64_t applied = 0;
    std::uint64_t newest_version = 0;
    for (const core::Operation& op : ops) {
      auto stored = co_await stored_receipt(*engine, op.operation_id);
      const bool took = stored && stored->first.status == core::ReceiptStatus::Applied;
      if (took) ++applied;
      // A caught batch is refused whole, whatever its receipts say: the checker finds any change of
      // it that got into the lineage.
      if (caught || !took) {
        log.refused.push_back(fmt::format("{}\t{}\t{}", op.operation_id, prefix, caught ? "caught" : "rejected"));
        if (op.record_id) own.erase(*op.record_id);
        continue;
      }
      const core::Receipt& r = stored->first;
      log.acks.push_back(fmt::format("{}\t{}\t{}\t{}", r.operation_id, r.record_id.value_or(0),
                                     r.manifest_version.value_or(0), r.commit_id.value_or("")));
      newest_generation = std::max(newest_generation, stored->second);
      newest_version = std::max(newest_version, r.manifest_version.value_or(0));
      if (op.delete_record)
        own.erase(r.record_id.value_or(0));
      else
        own[r.record_id.value_or(0)] = OwnRecord{r.version, stored->second};
    }
    // The answer's version is the one the batch's own commit published.
    if (answer &&
        (applied != answer->changed || answer->unchanged != 0 || (applied > 0 && answer->version != newest_version)))
      ++log.disagreements;
    // The records of a generation that another has replaced are gone.
    if (caught) newest_generation = kImportGeneration;
    std::erase_if(own, [&](const auto& entry) { return entry.second.generation < newest_generation; });
  }
}

bool write_lines(const std::filesystem::path& path, const std::vector<std::string>& lines) {
  std::ofstream out(path);
  for (const std::string& line : lines) out << line << '\n';
  return static_cast<bool>(out.flush());
}

// A committer's body: its tabs send half their changes, then it tells the importer (a byte down
// `halfway`) and waits until the import holds the dataset's lease (`begun` closed), and its tabs send
// the rest; their first batches then queue behind the import. Pins are cached for longer than the
// run, as the commit path only needs them fresh when it drains, so those batches are built on the
// old generation however quickly the import publishes. Exit status: 0 every answer held; 1 counts
// the stored receipts contradict; 2 a batch failed otherwise; 3 fewer than half its changes applied;
// 4 its files could not be written.
int commit_from_process(const std::filesystem::path& root, int process, core::test::BytePipe& halfway,
                        core::test::BytePipe& begun, const std::filesystem::path& acks,
                        const std::filesystem::path& refused) {
  halfway.close_reading();
  begun.close_writing();
  CacheSettings caches;
  caches.document_cache_ttl = std::chrono::minutes(10);
  asio::io_context io;
  auto engine = std::make_shared<Engine>(test::folder_document_store(root).value(), caches, qvr::platform::real_clock());
  CommitterLog log;
  std::vector<Tab> tabs;
  for (int t = 0; t < kTabsPerProcess; ++t) tabs.emplace_back(process, t);
  for (const int total : {kChangesPerTab / 2, kChangesPerTab}) {
    for (Tab& tab : tabs) asio::co_spawn(io, tab.commit_until(engine, total, log), asio::detached);
    io.restart();
    io.run();
    if (total < kChangesPerTab) {
      // Closed at once, so that a committer that died before it got here ends the importer's wait.
      (void)halfway.send('h');
      halfway.close_writing();
      (void)begun.receive();
    }
  }
  if (!write_lines(acks, log.acks) || !write_lines(refused, log.refused)) return 4;
  if (log.disagreements > 0) return 1;
  if (log.failed_batches > 0) return 2;
  if (log.acks.size() < kTabsPerProcess * kChangesPerTab / 2) return 3;
  return 0;
}

// A replacing import of the dataset under `id`, begun: it holds the dataset's lease.
std::optional<PendingImport> begin_import(asio::io_context& io, Engine& engine, const std::string& id) {
  auto start = store::test::run_on(io, import_into_dataset(engine, kTenant, kDataset, id, 0));
  if (!start || !std::holds_alternative<PendingImport>(*start)) return std::nullopt;
  return std::move(std::get<PendingImport>(*start));
}

// Writes one row a region, in order, and publishes the import: a new generation of those rows.
std::optional<core::ImportResult> finish_import(asio::io_context& io, Engine& engine, PendingImport pending,
                                                const std::vector<std::string>& regions) {
  for (const std::string& region : regions) {
    auto added = store::test::run_on(
        io, write_import_chunks(engine, pending, core::json::Object{{"Region", core::json::Value(region)}}, std::nullopt));
    if (!added) return std::nullopt;
  }
  auto result = store::test::run_on(io, publish_import(engine, std::move(pending)));
  if (!result) return std::nullopt;
  return std::move(*result);
}

// The importer's body: once both committers are half way, one whole import of three rows, whose
// version goes to `published`; `begun` is closed as soon as the import holds the lease. Exit
// status: 0 published; 1 the import failed; 2 a committer ended before it was half way.
int import_mid_run(const std::filesystem::path& root, core::test::BytePipe& halfway, core::test::BytePipe& begun,
                   const std::filesystem::path& published) {
  halfway.close_writing();
  begun.close_reading();
  if (!halfway.receive() || !halfway.receive()) return 2;
  asio::io_context io;
  Engine engine(test::folder_document_store(root).value(), EngineSettings{}, qvr::platform::real_clock());
  std::optional<PendingImport> pending = begin_import(io, engine, "mid-run");
  begun.close_writing();
  if (!pending) return 1;
  const auto result = finish_import(io, engine, std::move(*pending), {"North", "South", "East"});
  if (!result) return 1;
  std::ofstream(published) << result->manifest_version << '\n';
  return 0;
}

// The library the processes share, made before they start: the Sales dataset, empty or, with
// `rows`, of one import of them.
void set_up_library(const std::filesystem::path& root, const std::vector<std::string>& rows) {
  asio::io_context io;
  auto store = test::folder_document_store(root).value();
  Engine setup(store, EngineSettings{}, qvr::platform::real_clock());
  test::create_sales_dataset(io, store, kTenant, kDataset, utc_now(setup));
  if (rows.empty()) return;
  std::optional<PendingImport> pending = begin_import(io, setup, "first");
  ASSERT_TRUE(pending);
  ASSERT_TRUE(finish_import(io, setup, std::move(*pending), rows));
}

std::vector<std::vector<std::string>> tab_lines(const std::filesystem::path& path) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string>& cells = out.emplace_back();
    for (std::size_t at = 0;;) {
      const std::size_t tab = line.find('\t', at);
      cells.push_back(line.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
  }
  return out;
}

TEST(WorkbenchCommitProcesses, AcknowledgedChangesArePublishedOnceAndCaughtBatchesNotAtAll) {
  if (!core::test::has_program("python3") || !core::test::has_program("zstd"))
    GTEST_SKIP() << "python3 and zstd check the library";
  core::test::TempFolder library;
  ASSERT_NO_FATAL_FAILURE(set_up_library(library.path(), {}));
  const std::filesystem::path acks[2] = {library.path() / "acks-0.tsv", library.path() / "acks-1.tsv"};
  const std::filesystem::path refused[2] = {library.path() / "refused-0.tsv", library.path() / "refused-1.tsv"};
  const std::filesystem::path published = library.path() / "import.txt";
  core::test::BytePipe halfway;
  core::test::BytePipe begun;
  std::vector<core::test::ChildProcess> children;
  for (int process = 0; process < 2; ++process) {
    children.emplace_back([&, process] {
      return commit_from_process(library.path(), process, halfway, begun, acks[process], refused[process]);
    });
  }
  children.emplace_back([&] { return import_mid_run(library.path(), halfway, begun, published); });
  // Only the children hold the pipes' ends now, so either side ending is seen by the other.
  halfway.close_writing();
  halfway.close_reading();
  begun.close_writing();
  begun.close_reading();
  for (auto& child : children)
    EXPECT_EQ(child.wait(), 0) << "committer 1: counts against receipts, 2: a failed batch, 3: few applied, "
                                  "4: files; importer 1: the import, 2: a committer stopped early";

  // Mid-run: acknowledged changes published on both sides of the import's version, and in each
  // committer a batch built on the old generation that reached the commit path after the import.
  std::uint64_t import_version = 0;
  std::ifstream(published) >> import_version;
  ASSERT_GT(import_version, 0u);
  int before = 0, after = 0;
  for (int process = 0; process < 2; ++process) {
    std::set<std::string> caught;
    for (const auto& ack : tab_lines(acks[process])) ++(std::stoull(ack.at(2)) < import_version ? before : after);
    for (const auto& line : tab_lines(refused[process]))
      if (line.at(2) == "caught") caught.insert(line.at(1));
    EXPECT_FALSE(caught.empty()) << "committer " << process << " had no batch caught by the import's generation";
  }
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);

  const std::string command =
      fmt::format("python3 '{0}/commit_lineage_check.py' --exact --refused '{1}' --refused '{2}' '{3}' {4} {5} "
                  "'{6}' '{7}' 2>&1; python3 '{0}/store_check.py' '{3}' {4} {5} 2>&1; true",
                  TABRIX_TEST_DATA, refused[0].string(), refused[1].string(), library.path().string(), kTenant,
                  kDataset, acks[0].string(), acks[1].string());
  EXPECT_EQ(core::test::run_program(command).value_or("could not run the checkers"), "ok\nok\n");
}

// ---- UPDATE scripts read before a replacing import ----

// Every import writes this many rows, so that each generation has records 1 to kImportRows and a
// record id read in one generation names a record in the next as well.
constexpr int kImportRows = 12;
constexpr int kImportRounds = 3;
// Each tab of a round reads the dataset once and then updates two records of its own. Its number
// modulo 3 says when the update is committed: before the importer is asked to start, while the
// import runs, or after the import published.
constexpr int kUpdateTabs = 6;
enum class CommitPhase { Quiet, Racing, Late };

// What the updater was told, and what it read, in the files the checker reads.
struct UpdaterLog {
  std::vector<std::string> acks;     // as CommitterLog's
  std::vector<std::string> refused;  // operation ids of the batches refused whole
  std::vector<std::string> reads;    // "operationId\tgeneration" of every update sent
  int wrong = 0;  // answers the phase rules out: a quiet batch not applied, a late one not refused
};

// One tab's UPDATE as a script plans it: on the records of one read.
struct PlannedUpdate {
  std::string prefix;
  std::vector<query::RecordEdit> edits;
  std::uint32_t generation = 0;  // of the read
};

// Reads the current version, as the scan of a script's UPDATE does, and plans the tab's update of
// records `tab + 1` and `tab + 1 + kUpdateTabs` as that read found them; none when the read fails.
asio::awaitable<void> plan_update(std::shared_ptr<Engine> engine, int round, int tab,
                                  std::optional<PlannedUpdate>& plan) {
  auto view = co_await open_dataset_view(ReadScope::for_request(), std::nullopt, engine, kTenant, kDataset);
  if (!view) co_return;
  std::vector<core::Record> records;
  auto walked = co_await for_each_record_batch(**view, false, [&records](std::vector<core::Record> batch) {
    records.insert(records.end(), batch.begin(), batch.end());
    return std::expected<void, EngineError>();
  });
  if (!walked || records.size() != kImportRows) co_return;
  PlannedUpdate planned{fmt::format("up-r{}-t{}", round, tab), {}, (*view)->manifest->generation};
  for (const int at : {tab, tab + kUpdateTabs}) {
    const core::Record& record = records[static_cast<std::size_t>(at)];
    const FormulaValue region = FormulaValue::text(fmt::format("{}:{}", planned.prefix, at));
    planned.edits.push_back(
        query::record_edit::Update{{{"Region", region}}, record.record_id, record.version, planned.generation});
  }
  plan = std::move(planned);
}

asio::awaitable<void> commit_update(std::shared_ptr<Engine> engine, PlannedUpdate plan, CommitPhase phase,
                                    UpdaterLog& log) {
  const std::vector<core::Operation> ops = sql_change_operations(plan.edits, kDataset, plan.prefix, "");
  for (const core::Operation& op : ops) log.reads.push_back(fmt::format("{}\t{}", op.operation_id, plan.generation));
  auto answer = co_await commit_sql_changes(engine, kTenant, kDataset, std::move(plan.edits), plan.prefix,
                                            CommitContext{{}, 1, false});
  if (!answer) {
    const bool moved = answer.error().number == query::kScriptSourceGone;
    // While the import runs the lease may stay taken for all of the wait: nothing is applied then.
    const bool busy = phase == CommitPhase::Racing && answer.error().message.starts_with("busy: ");
    if (phase == CommitPhase::Quiet || !(moved || busy)) ++log.wrong;
    for (const core::Operation& op : ops) log.refused.push_back(op.operation_id);
    co_return;
  }
  if (phase == CommitPhase::Late || answer->changed != ops.size()) ++log.wrong;
  for (const core::Operation& op : ops) {
    auto receipt = co_await receipt_in(*engine, plan.generation, op.operation_id);
    if (!receipt || receipt->status != core::ReceiptStatus::Applied) {
      ++log.wrong;
      continue;
    }
    log.acks.push_back(fmt::format("{}\t{}\t{}\t{}", receipt->operation_id, receipt->record_id.value_or(0),
                                   receipt->manifest_version.value_or(0), receipt->commit_id.value_or("")));
  }
}

void run_all(asio::io_context& io) {
  io.restart();
  io.run();
}

// The updater's body: per round, every tab reads, the quiet tabs commit, the importer is asked to
// start (a byte down `asked`), the racing tabs commit while it runs, and once it has published (a
// byte up `published`) the late tabs commit what they read before it. Pins are never cached, so
// each read and each commit sees the pins as they are. Exit status: 0 every answer as its phase
// requires; 1 otherwise; 2 a read failed; 3 the importer stopped; 4 its files could not be written.
int update_from_process(const std::filesystem::path& root, core::test::BytePipe& asked,
                        core::test::BytePipe& published, const std::filesystem::path& acks,
                        const std::filesystem::path& refused, const std::filesystem::path& reads) {
  asked.close_reading();
  published.close_writing();
  CacheSettings caches;
  caches.document_cache_ttl = std::chrono::nanoseconds::zero();
  asio::io_context io;
  auto engine = std::make_shared<Engine>(test::folder_document_store(root).value(), caches, qvr::platform::real_clock());
  UpdaterLog log;
  auto commit_phase = [&](const std::vector<std::optional<PlannedUpdate>>& plans, CommitPhase phase) {
    for (int tab = phase == CommitPhase::Quiet ? 0 : phase == CommitPhase::Racing ? 1 : 2; tab < kUpdateTabs; tab += 3)
      asio::co_spawn(io, commit_update(engine, *plans[static_cast<std::size_t>(tab)], phase, log), asio::detached);
    run_all(io);
  };
  for (int round = 0; round < kImportRounds; ++round) {
    std::vector<std::optional<PlannedUpdate>> plans(kUpdateTabs);
    for (int tab = 0; tab < kUpdateTabs; ++tab)
      asio::co_spawn(io, plan_update(engine, round, tab, plans[static_cast<std::size_t>(tab)]), asio::detached);
    run_all(io);
    if (!std::ranges::all_of(plans, [](const auto& plan) { return plan.has_value(); })) return 2;
    commit_phase(plans, CommitPhase::Quiet);
    if (!asked.send('a')) return 3;
    commit_phase(plans, CommitPhase::Racing);
    if (!published.receive()) return 3;
    commit_phase(plans, CommitPhase::Late);
  }
  if (!write_lines(acks, log.acks) || !write_lines(refused, log.refused) || !write_lines(reads, log.reads)) return 4;
  return log.wrong == 0 ? 0 : 1;
}

std::vector<std::string> import_regions(const std::string& id) {
  std::vector<std::string> regions;
  for (int row = 0; row < kImportRows; ++row) regions.push_back(fmt::format("{}:{}", id, row));
  return regions;
}

// The importer's body: a replacing import each time the updater asks, answered once published.
// Exit status: 0 every import published; 1 an import failed; 2 the updater stopped.
int import_when_asked(const std::filesystem::path& root, core::test::BytePipe& asked,
                      core::test::BytePipe& published) {
  asked.close_writing();
  published.close_reading();
  asio::io_context io;
  Engine engine(test::folder_document_store(root).value(), EngineSettings{}, qvr::platform::real_clock());
  for (int round = 0; round < kImportRounds; ++round) {
    if (!asked.receive()) return 2;
    const std::string id = fmt::format("round-{}", round);
    std::optional<PendingImport> pending = begin_import(io, engine, id);
    if (!pending || !finish_import(io, engine, std::move(*pending), import_regions(id))) return 1;
    if (!published.send('p')) return 2;
  }
  return 0;
}

TEST(WorkbenchCommitProcesses, UpdatesReadBeforeAReplacingImportNeverLandOnItsRecords) {
  if (!core::test::has_program("python3") || !core::test::has_program("zstd"))
    GTEST_SKIP() << "python3 and zstd check the library";
  core::test::TempFolder library;
  ASSERT_NO_FATAL_FAILURE(set_up_library(library.path(), import_regions("first")));
  const std::filesystem::path acks = library.path() / "acks.tsv";
  const std::filesystem::path refused = library.path() / "refused.tsv";
  const std::filesystem::path reads = library.path() / "reads.tsv";
  core::test::BytePipe asked;
  core::test::BytePipe published;
  std::vector<core::test::ChildProcess> children;
  children.emplace_back([&] { return update_from_process(library.path(), asked, published, acks, refused, reads); });
  children.emplace_back([&] { return import_when_asked(library.path(), asked, published); });
  asked.close_writing();
  asked.close_reading();
  published.close_writing();
  published.close_reading();
  EXPECT_EQ(children[0].wait(), 0) << "1: an answer its phase rules out, 2: a read, 3: the importer, 4: files";
  EXPECT_EQ(children[1].wait(), 0) << "1: an import, 2: the updater stopped";

  const std::string command =
      fmt::format("python3 '{0}/commit_lineage_check.py' --exact --refused '{1}' --read '{2}' '{3}' {4} {5} '{6}' "
                  "2>&1; python3 '{0}/store_check.py' '{3}' {4} {5} 2>&1; true",
                  TABRIX_TEST_DATA, refused.string(), reads.string(), library.path().string(), kTenant, kDataset,
                  acks.string());
  EXPECT_EQ(core::test::run_program(command).value_or("could not run the checkers"), "ok\nok\n");
}

}  // namespace
}  // namespace tabrix::engine::workbench_process_test
