// The built program killed with SIGKILL while it runs a write action over 1,000 rows: after a
// restart, every row whose change the dataset's commits hold has its audit line, but for at most
// the one row in flight, and no audit line names a row that did not commit.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "program_process.hpp"
#include "tabrix-core/text/base64url.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/datasets/writeback_audit.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/http_client.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "two_programs.hpp"

namespace tabrix::server::writeback_run_program_test {
namespace {

namespace fs = std::filesystem;
using test::ProgramProcess;

constexpr std::uint64_t kComputer = 9'000'000'000'000;  // the desktop person's own workspace
// The same id is used three times: in the saved action, in the claim of the run and in the receipt
// names searched for after the kill. It holds only hex digits, so it can go into that regex
// unescaped.
constexpr std::string_view kAction = "0123456789abcdef0123456789abcdef";
constexpr int kRows = 1000;

// Opens a new connection for each call. A failed exchange is recorded without ending the test and
// comes back as a default answer, so callers still check the status or body they need.
core::test::HttpAnswer exchange(std::uint16_t port, core::test::HttpRequest request) {
  core::test::HttpClient client(port, std::chrono::seconds(60));
  auto answer = client.exchange(request);
  EXPECT_TRUE(answer) << request.method << " " << request.target;
  return answer ? std::move(*answer) : core::test::HttpAnswer{};
}

/// An engine of this test over the program's documents.
std::shared_ptr<engine::Engine> folder_engine(const fs::path& data) {
  auto pool = std::make_shared<qvr::platform::BlockingPool>(1);
  auto files = store::SharedFileStore::open(data / "documents");
  EXPECT_TRUE(files);
  // EXPECT_TRUE does not leave the function, and the fatal ASSERT forms cannot be used in one that
  // returns a value. The null return lets the caller's own ASSERT_TRUE stop the test.
  if (!files) return nullptr;
  return engine::new_engine(store::DocumentStore::routed(std::make_shared<store::TenantRouter>(*files), pool),
                            engine::EngineSettings(), qvr::platform::real_clock());
}

TEST(WritebackRunProgram, AKillMidRunLeavesEveryCommittedRowAuditedButTheOneInFlight) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  core::test::TempFolder folder;
  const fs::path data = folder.path() / "data";
  const std::string owner = "?owner=" + std::to_string(kComputer);

  // Declared outside the block because the id is needed long after the seeding server is gone.
  std::string dataset;
  {
    ProgramProcess server({data.string()}, folder.path() / "seed.err");
    const auto started = server.started();
    ASSERT_TRUE(started) << server.errors();
    const std::pair<std::string, std::string> key{"authorization", "Bearer " + started->key};
    const auto created = exchange(started->port, {"PUT", "/v1/datasets/0" + owner,
                                                  {key, {"content-type", "application/json"}},
                                                  R"({"name":"Sales","fields":[{"name":"Region","type":"text"},)"
                                                  R"({"name":"Amount","type":"number"}]})"});
    std::smatch id;
    // The match points into `created.body`, which therefore has to outlive it; the digits are
    // copied out on the next line.
    ASSERT_TRUE(std::regex_search(created.body, id, std::regex(R"("datasetId":(\d+))"))) << created.body;
    dataset = id[1].str();
    std::string rows;
    // One JSON object per line, such as {"Region":"r7","Amount":0}. Region is unique and serves as
    // the key; the run later writes i + 1, never 0, so each update really changes its row.
    for (int i = 0; i < kRows; ++i) rows += R"({"Region":"r)" + std::to_string(i) + R"(","Amount":0})" "\n";
    const auto imported = exchange(started->port, {"POST", "/v1/datasets/" + dataset + "/import" + owner + "&importId=seed",
                                                   {key, {"content-type", "application/x-ndjson"}}, rows});
    ASSERT_EQ(imported.status, 200) << imported.body;
    // An orderly stop, unlike the later SIGKILL: exit code 0 is required before this process opens
    // the same documents through its own engine.
    server.send(SIGTERM);
    ASSERT_EQ(server.exit_within(test::kShutdownBound), 0) << server.errors();
  }
  const std::uint64_t dataset_id = std::stoull(dataset);
  boost::asio::io_context io;
  {
    // The action is saved while no server runs. The block drops this engine before the next
    // program starts on the folder.
    auto engine = folder_engine(data);
    ASSERT_TRUE(engine);
    core::WriteAction action;
    action.action_id = std::string(kAction);
    action.name = "Set";
    action.target = core::QvqlTarget{"UPDATE Sales SET Amount = @amount WHERE Region = @region"};
    // The WHERE parameter comes from the row's key and the SET parameter from its new values, so
    // each request row updates the one dataset row with that Region.
    action.bindings = {core::Binding{"@region", core::BindingValueSource::Key, "Region", {}, {}, {}, {}},
                       core::Binding{"@amount", core::BindingValueSource::New, "Amount", {}, {}, {}, {}}};
    action.keys = {"Region"};
    action.author_user_id = 1;
    auto saved = store::test::run_on(
        io, engine::update_dataset_schema(*engine, kComputer, dataset_id,
                                          [&](core::DatasetSchema& schema) -> std::expected<void, engine::EngineError> {
                                            schema.writeback = core::WritebackSettings{{"Region"}, {action}};
                                            return {};
                                          }));
    ASSERT_TRUE(saved) << saved.error().to_string();
  }

  ProgramProcess running({data.string()}, folder.path() / "killed.err");
  const auto started = running.started();
  ASSERT_TRUE(started) << running.errors();
  // Row 7 becomes {"rowIndex":7,"kind":"update","key":{"Region":"r7"},"new":{"Amount":8}}. The
  // rowIndex is what receipts and audit entries are later compared by.
  std::string body = R"({"rows":[)";
  for (int i = 0; i < kRows; ++i)
    body += (i ? "," : "") + std::string(R"({"rowIndex":)") + std::to_string(i) +
            R"(,"kind":"update","key":{"Region":"r)" + std::to_string(i) + R"("},"new":{"Amount":)" +
            std::to_string(i + 1) + "}}";
  body += "]}";
  // Tenant, dataset and action repeat those of the request and the saved action. The runId 3
  // returns in the receipt names as "writeback-3-".
  const std::string claim = core::encode_base64url(
      R"({"runId":3,"tenantId":)" + std::to_string(kComputer) + R"(,"datasetId":)" + dataset + R"(,"actionId":")" +
      std::string(kAction) + R"(","invokerUserId":1,"invokerEmail":"you@example.test","invokerName":"You"})");
  // Only sends the request: waiting for the answer, as `exchange` does, would block until the run
  // ended and leave no moment to kill it. The client stays in scope, so its connection is not
  // closed under the run.
  core::test::HttpClient runner(started->port);
  ASSERT_TRUE(runner.send(core::test::HttpRequest{"POST", "/v1/datasets/" + dataset + "/writeback/run" + owner,
                                                  {{"authorization", "Bearer " + started->key},
                                                   {"x-requested-with", "qzd"},
                                                   {"x-qvr-writeback", claim},
                                                   {"content-type", "application/json"}},
                                                  body}));
  // Killed once a few dozen rows are audited: the run is well under way and far from its end.
  const fs::path audit = data / "documents" / ("u" + std::to_string(kComputer)) / "datasets" / dataset / "writeback-audit";
  // Recounts from the files on each call, because another process is writing them.
  const auto audited_lines = [&] {
    std::size_t lines = 0;
    // The folder may not exist before the first audit line, and iterating a missing directory
    // would throw.
    if (!fs::exists(audit)) return lines;
    for (const auto& month : fs::directory_iterator(audit)) {
      // Only the month files: a write in progress leaves a private copy beside them.
      if (month.path().extension() != ".ndjson") continue;
      std::ifstream in(month.path());
      for (std::string line; std::getline(in, line);) ++lines;
    }
    return lines;
  };
  // Bounds the wait if the run never gets going. The kill then still happens, and the check for at
  // least 30 audited rows fails further down.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (audited_lines() < 30 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  running.send(SIGKILL);
  // A negative signal number means the signal ended the process; a program that had exited by
  // itself would give another value.
  ASSERT_EQ(running.exit_within(std::chrono::seconds(60)), -SIGKILL) << running.errors();

  // A restart finds the dataset as the kill left it (and gives back the lease it may have held).
  ProgramProcess restarted({data.string()}, folder.path() / "restarted.err");
  ASSERT_TRUE(restarted.started()) << restarted.errors();
  // Stopped again before anything is compared, so the files no longer change while the test reads
  // them.
  restarted.send(SIGTERM);
  ASSERT_EQ(restarted.exit_within(test::kShutdownBound), 0) << restarted.errors();

  // The rows whose change a commit holds: the applied receipts stored under the run's labels.
  std::set<std::uint32_t> committed;
  // The captured group is the row index: a name ending in "-7.json" stands for row 7.
  const std::regex label("writeback-3-" + std::string(kAction) + R"(-(\d+)\.json)");
  for (const auto& file : fs::recursive_directory_iterator(audit.parent_path())) {
    std::smatch row;
    const std::string name = file.path().filename().string();
    // The match refers to `name`, hence the named copy of the file name instead of a temporary.
    if (file.path().parent_path().filename() == "receipts" && std::regex_match(name, row, label))
      committed.insert(static_cast<std::uint32_t>(std::stoul(row[1].str())));
  }
  auto engine = folder_engine(data);
  ASSERT_TRUE(engine);
  // 5000 is well above the 1,000 rows of the run, so one page is enough.
  auto page = store::test::run_on(io, engine::read_writeback_audit(*engine, kComputer, dataset_id, {}, std::nullopt, 5000));
  ASSERT_TRUE(page) << page.error().to_string();
  std::set<std::uint32_t> audited;
  for (const core::WritebackAuditEntry& entry : page->entries) {
    EXPECT_EQ(entry.outcome, core::WriteOutcome::Ok) << entry.row_index << ": " << entry.message;
    audited.insert(entry.row_index);
  }
  // Keeps the comparisons below from passing on an empty or barely started run.
  EXPECT_GE(audited.size(), 30U);
  // With all 1,000 receipts present the run would have finished before the kill, and the test
  // would show nothing about an interruption.
  EXPECT_LT(committed.size(), static_cast<std::size_t>(kRows)) << "the kill came mid-run";
  std::vector<std::uint32_t> unaudited;
  // With rows 0 to 40 committed and 0 to 39 audited, only row 40 is collected, which the limit of
  // one allows; a second such row would fail.
  for (const std::uint32_t row : committed)
    if (!audited.contains(row)) unaudited.push_back(row);
  EXPECT_LE(unaudited.size(), 1U) << testing::PrintToString(unaudited);
  // No exception in this direction: an audit line without its receipt would mean the line was
  // written ahead of the commit.
  for (const std::uint32_t row : audited) EXPECT_TRUE(committed.contains(row)) << "audited but not committed: " << row;
}

}  // namespace
}  // namespace tabrix::server::writeback_run_program_test
