// Commits from two real processes on one library folder, each with clients that re-send some
// operations: the published lineage, read by an outside checker, must hold every acknowledged
// operation exactly once, and every re-send must get the first receipt back.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "platform/clock.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

constexpr std::uint64_t kProcTenant = 3;
constexpr std::uint64_t kProcDataset = 7;
constexpr int kClientsPerProcess = 4;
constexpr int kOperationsPerClient = 500;

// One process's own store stack, runtime and engine on the shared folder.
struct Participant {
  explicit Participant(const std::filesystem::path& root)
      : store(store::DocumentStore::routed(
            std::make_shared<store::TenantRouter>(store::SharedFileStore::open(root).value()), pool)),
        engine(std::make_shared<Engine>(store, EngineSettings{}, qvr::platform::real_clock())) {}
  asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(2);
  store::DocumentStore store;
  std::shared_ptr<Engine> engine;
};

core::Operation insert(const std::string& id) {
  core::Operation op;
  op.operation_id = id;
  op.dataset_id = kProcDataset;
  op.fields = core::json::Object{{"Region", core::json::Value(id)}};
  return op;
}

struct ClientLog {
  std::vector<std::string> acks;  // one line per applied receipt
  int wrong_resends = 0;
};

asio::awaitable<void> client(std::shared_ptr<Engine> engine, int process, int number, ClientLog& log) {
  std::mt19937_64 random(static_cast<std::uint64_t>(process * 100 + number));
  std::map<std::string, core::Receipt> acknowledged;
  int next = 0;
  while (next < kOperationsPerClient) {
    std::vector<core::Operation> ops;
    const int n = std::min<int>(kOperationsPerClient - next, 1 + static_cast<int>(random() % 6));
    for (int i = 0; i < n; ++i) ops.push_back(insert(fmt::format("p{}-c{}-o{}", process, number, next++)));
    if (!acknowledged.empty() && random() % 3 == 0) {
      auto again = acknowledged.begin();
      std::advance(again, static_cast<long>(random() % acknowledged.size()));
      ops.insert(ops.begin() + static_cast<long>(random() % (ops.size() + 1)), insert(again->first));
    }
    auto answer = co_await commit_dataset(engine, kProcTenant, kProcDataset, ops, std::nullopt, 1, false);
    if (!answer) continue;
    for (const core::Receipt& r : *answer) {
      if (auto first = acknowledged.find(r.operation_id); first != acknowledged.end()) {
        if (r != first->second) ++log.wrong_resends;
        continue;
      }
      if (r.status != core::ReceiptStatus::Applied) continue;
      acknowledged.emplace(r.operation_id, r);
      log.acks.push_back(fmt::format("{}\t{}\t{}\t{}", r.operation_id, r.record_id.value_or(0),
                                     r.manifest_version.value_or(0), r.commit_id.value_or("")));
    }
  }
}

// The child's body: exit 0 when every re-send got its first receipt and most operations were
// acknowledged. A request may fail (busy, when the other process kept the lease past the wait);
// its operations are then not acknowledged.
int commit_from_process(const std::filesystem::path& root, int process, const std::filesystem::path& acks) {
  Participant p(root);
  std::vector<ClientLog> logs(kClientsPerProcess);
  for (int c = 0; c < kClientsPerProcess; ++c) asio::co_spawn(p.io, client(p.engine, process, c, logs[c]), asio::detached);
  p.io.run();
  std::ofstream out(acks);
  int status = 0;
  for (const ClientLog& log : logs) {
    for (const std::string& line : log.acks) out << line << '\n';
    if (log.wrong_resends > 0) status = 1;
    // Lease contention may refuse a few requests, never most of them.
    if (status == 0 && log.acks.size() < kOperationsPerClient / 2) status = 2;
  }
  return status;
}

TEST(CommitProcesses, EveryAcknowledgedOperationIsPublishedExactlyOnce) {
  if (!core::test::has_program("python3") || !core::test::has_program("zstd"))
    GTEST_SKIP() << "python3 and zstd check the library";
  core::test::TempFolder library;
  {
    Participant setup(library.path());
    test::create_sales_dataset(setup.io, setup.store, kProcTenant, kProcDataset, utc_now(*setup.engine));
  }
  const std::filesystem::path acks[2] = {library.path() / "acks-0.tsv", library.path() / "acks-1.tsv"};
  core::test::StartGate gate;
  std::vector<core::test::ChildProcess> children;
  for (int process = 0; process < 2; ++process) {
    children.emplace_back([&, process] {
      gate.wait_in_child();
      return commit_from_process(library.path(), process, acks[process]);
    });
  }
  gate.open();
  for (auto& child : children) EXPECT_EQ(child.wait(), 0) << "1: a re-send got another receipt; 2: most requests failed";

  const std::string command =
      fmt::format("python3 '{0}/commit_lineage_check.py' '{1}' {2} {3} '{4}' '{5}' 2>&1; "
                  "python3 '{0}/store_check.py' '{1}' {2} {3} 2>&1; true",
                  TABRIX_TEST_DATA, library.path().string(), kProcTenant, kProcDataset, acks[0].string(),
                  acks[1].string());
  EXPECT_EQ(core::test::run_program(command).value_or("could not run the checkers"), "ok\nok\n");
}

}  // namespace
}  // namespace tabrix::engine
