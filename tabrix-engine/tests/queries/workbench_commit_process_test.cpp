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

#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/queries/sql_changes.hpp"
#include "tabrix-query/script_error.hpp"
#include "tabrix-store/clock.hpp"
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

// The receipt the commit path stored for `operation_id`, and the generation whose folder holds it.
asio::awaitable<std::optional<std::pair<core::Receipt, std::uint32_t>>> stored_receipt(const Engine& engine,
                                                                                        const std::string& id) {
  for (std::uint32_t generation = kImportGeneration; generation >= 1; --generation) {
    auto got = co_await store::get_json<core::Receipt>(
        engine.store(), dataset_subpath(kTenant, kDataset, receipt_path(generation, id)));
    if (got && *got) co_return std::pair{std::move((*got)->document), generation};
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
        changes.push_back(query::record_edit::Update{{{"Region", region}}, target->first, target->second.version});
      else
        changes.push_back(query::record_edit::Delete{target->first, target->second.version});
    }
    // The operations as the commit path gets them, for their ids and the records they address.
    const std::vector<core::Operation> ops = sql_change_operations(changes, kDataset, 0, prefix, "");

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
    // The answer's version is read after the commit, so it holds the changes.
    if (answer && (applied != answer->changed || answer->unchanged != 0 || answer->version < newest_version))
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
  auto engine = std::make_shared<Engine>(test::folder_document_store(root).value(), caches, store::real_clock());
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

// The importer's body: once both committers are half way, one whole import of three rows, whose
// version goes to `published`; `begun` is closed as soon as the import holds the lease. Exit
// status: 0 published; 1 the import failed; 2 a committer ended before it was half way.
int import_mid_run(const std::filesystem::path& root, core::test::BytePipe& halfway, core::test::BytePipe& begun,
                   const std::filesystem::path& published) {
  halfway.close_writing();
  begun.close_reading();
  if (!halfway.receive() || !halfway.receive()) return 2;
  asio::io_context io;
  Engine engine(test::folder_document_store(root).value(), EngineSettings{}, store::real_clock());
  auto start = store::test::run_on(io, import_into_dataset(engine, kTenant, kDataset, "mid-run", 0));
  begun.close_writing();
  if (!start || !std::holds_alternative<PendingImport>(*start)) return 1;
  PendingImport pending = std::move(std::get<PendingImport>(*start));
  for (const char* region : {"North", "South", "East"}) {
    auto added = store::test::run_on(
        io, write_import_chunks(engine, pending, core::json::Object{{"Region", core::json::Value(region)}}, std::nullopt));
    if (!added) return 1;
  }
  auto result = store::test::run_on(io, publish_import(engine, std::move(pending)));
  if (!result) return 1;
  std::ofstream(published) << result->manifest_version << '\n';
  return 0;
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
  {
    asio::io_context io;
    auto store = test::folder_document_store(library.path()).value();
    Engine setup(store, EngineSettings{}, store::real_clock());
    test::create_sales_dataset(io, store, kTenant, kDataset, utc_now(setup));
  }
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

}  // namespace
}  // namespace tabrix::engine::workbench_process_test
