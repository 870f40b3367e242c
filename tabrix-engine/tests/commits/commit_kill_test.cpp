// A committing process killed with SIGKILL at arbitrary points of its commits, again and again,
// each time replaced by one that goes on where the acknowledgements stop: whatever a kill left
// behind (a held lease, a reserved version, a manifest without pins, receipts without an
// acknowledgement) must not lose an acknowledged operation nor publish one twice, and a re-sent
// operation must get the receipt of the commit that applied it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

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

constexpr std::uint64_t kKillTenant = 4;
constexpr std::uint64_t kKillDataset = 9;
constexpr int kOperations = 600;  // in batches of 1..3: about 300 commits
constexpr int kCommitsPerLife = 30;  // on average, before the kill: about 10 restarts
constexpr std::uint64_t kSeed = 20261218;

// A killed holder keeps its lease until it expires; a short one keeps the successor's wait short.
EngineSettings short_leases() {
  EngineSettings settings;
  settings.lease_ttl = std::chrono::milliseconds(400);
  settings.lease_wait = std::chrono::seconds(10);
  return settings;
}

struct Committer {
  explicit Committer(const std::filesystem::path& root)
      : store(store::DocumentStore::routed(
            std::make_shared<store::TenantRouter>(store::SharedFileStore::open(root).value()), pool)),
        engine(std::make_shared<Engine>(store, short_leases(), qvr::platform::real_clock())) {}
  asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(2);
  store::DocumentStore store;
  std::shared_ptr<Engine> engine;
};

std::string operation_id(int index) { return fmt::format("op-{}", index); }

core::Operation kill_insert(int index) {
  core::Operation op;
  op.operation_id = operation_id(index);
  op.dataset_id = kKillDataset;
  op.fields = core::json::Object{{"Region", core::json::Value(op.operation_id)}};
  return op;
}

// The batch that starts at `first` depends on `first` alone, so a successor that re-sends from
// the same place re-sends the same operations, though maybe not the same batch boundaries as the
// commit that died.
int batch_size(int first) {
  std::mt19937_64 random(kSeed ^ static_cast<std::uint64_t>(first));
  return std::min(kOperations - first, 1 + static_cast<int>(random() % 3));
}

// Where a successor starts: after the last fully written acknowledgement. A kill inside a write
// may leave a partial last line, which is cut off so that the next line starts clean.
int resume_point(const std::filesystem::path& acks) {
  std::ifstream in(acks);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind('\n');
  const std::size_t kept = end == std::string::npos ? 0 : end + 1;
  if (kept != text.size()) std::filesystem::resize_file(acks, kept);
  if (kept == 0) return 0;
  const std::size_t start = text.rfind('\n', kept - 2);
  const std::string last = text.substr(start == std::string::npos ? 0 : start + 1);
  return std::stoi(last.substr(3, last.find('\t') - 3)) + 1;
}

// Each acknowledgement reaches the disk before the next commit starts, so a line is lost only
// with the process that was about to write it.
bool append_durably(int fd, const std::string& line) {
  return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
}

// The child's body. Exit status: 0 all operations acknowledged, 1 a receipt other than Applied,
// 2 a receipt for another operation, 3 the acknowledgement file failed, 4 a request kept failing. One byte down `progress`
// per acknowledged commit lets the parent choose after which commit to strike.
int commit_until_killed(const std::filesystem::path& root, const std::filesystem::path& acks,
                        core::test::BytePipe& progress) {
  progress.close_reading();
  int next = resume_point(acks);
  const int fd = ::open(acks.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return 3;
  Committer c(root);
  // A fault that fails every request must end the child, not keep the parent waiting on the pipe.
  int failures_in_a_row = 0;
  while (next < kOperations) {
    std::vector<core::Operation> ops;
    for (int i = 0; i < batch_size(next); ++i) ops.push_back(kill_insert(next + i));
    // A failed request (a dead holder's lease outlasting the wait, a lost race) applied nothing
    // this process knows of; sending it again is what a client would do.
    auto answer = store::test::run_on(
        c.io, commit_dataset(c.engine, kKillTenant, kKillDataset, ops, std::nullopt, 1, false));
    if (!answer) {
      if (++failures_in_a_row == 50) return 4;
      continue;
    }
    failures_in_a_row = 0;
    for (std::size_t i = 0; i < answer->size(); ++i) {
      const core::Receipt& r = (*answer)[i];
      if (r.operation_id != ops[i].operation_id) return 2;
      if (r.status != core::ReceiptStatus::Applied) return 1;
      if (!append_durably(fd, fmt::format("{}\t{}\t{}\t{}\n", r.operation_id, r.record_id.value_or(0),
                                          r.manifest_version.value_or(0), r.commit_id.value_or(""))))
        return 3;
    }
    next += static_cast<int>(ops.size());
    (void)progress.send('c');
  }
  ::close(fd);
  return 0;
}

TEST(CommitKills, AcknowledgedOperationsSurviveKillsAtAnyPointOnce) {
  if (!core::test::has_program("python3") || !core::test::has_program("zstd"))
    GTEST_SKIP() << "python3 and zstd check the library";
  core::test::TempFolder library;
  {
    Committer setup(library.path());
    test::create_sales_dataset(setup.io, setup.store, kKillTenant, kKillDataset, utc_now(*setup.engine));
  }
  const std::filesystem::path acks = library.path() / "acks.tsv";
  std::mt19937_64 random(kSeed);
  int kills = 0;
  int status = -1;
  // Far more lives than the kills need: a child that makes no progress still ends the test.
  for (int life = 0; life < 100 && status == -1; ++life) {
    core::test::BytePipe progress;
    core::test::ChildProcess child([&] { return commit_until_killed(library.path(), acks, progress); });
    progress.close_writing();
    const int strike_after = 1 + static_cast<int>(random() % (2 * kCommitsPerLife));
    int commits = 0;
    while (commits < strike_after && progress.receive()) ++commits;
    if (commits < strike_after) {
      status = child.wait();  // the pipe closed: the child finished or failed
      break;
    }
    // Somewhere inside the next commit, or between two of them.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20'000));
    ::kill(child.pid(), SIGKILL);
    if (const int ended = child.wait(); ended != -SIGKILL) {
      status = ended;  // it ended before the signal came
      break;
    }
    ++kills;
  }
  ASSERT_EQ(status, 0) << "1: a receipt not Applied; 2: a receipt for another operation; 3: the ack file";
  EXPECT_GE(kills, 5);
  EXPECT_EQ(resume_point(acks), kOperations);

  const std::string command =
      fmt::format("python3 '{0}/commit_lineage_check.py' '{1}' {2} {3} '{4}' 2>&1; "
                  "python3 '{0}/store_check.py' '{1}' {2} {3} 2>&1; true",
                  TABRIX_TEST_DATA, library.path().string(), kKillTenant, kKillDataset, acks.string());
  EXPECT_EQ(core::test::run_program(command).value_or("could not run the checkers"), "ok\nok\n");
}

}  // namespace
}  // namespace tabrix::engine
