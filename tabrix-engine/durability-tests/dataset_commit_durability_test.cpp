// Commits of row edits cut at every file operation: each acknowledged request is in the current
// version, a request kept whole is all there or not at all, the rows, their count and their index
// read, the maintenance leaves no data file that no manifest names, and every request sent again
// after the reopen is answered once, as a client that lost its answer would send it: nothing
// applied twice, and the folder then reads whole to Python.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "dataset_durability.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"

namespace tabrix::engine::test {
// Apart from the other paths' names: the durability programs are built in batches of one unit.
namespace commit_durability {
namespace {

constexpr std::uint64_t kEditedDataset = 31;
const std::vector<std::string> kPreparedMarks = {"prepared 1", "prepared 2", "prepared 3"};

struct Edit {
  const char* id;
  std::optional<std::uint64_t> record;  ///< none: a new record
  bool remove = false;
};

// Two requests, each kept whole: two inserts, then an update of record 1, the removal of record 2
// and an insert. An edit's mark is its id.
const std::vector<std::vector<Edit>> kRequests = {
    {{"op-1", std::nullopt}, {"op-2", std::nullopt}},
    {{"op-3", 1}, {"op-4", 2, true}, {"op-5", std::nullopt}},
};
// What the next write sends when no request is left unanswered.
const std::vector<Edit> kNextRequest = {{"op-6", std::nullopt}};

std::vector<core::Operation> operations(const std::vector<Edit>& request) {
  std::vector<core::Operation> out;
  for (const Edit& edit : request) {
    core::Operation op;
    op.operation_id = edit.id;
    op.dataset_id = kEditedDataset;
    op.record_id = edit.record;
    op.edited_from_version = edit.record ? 1 : 0;
    op.delete_record = edit.remove;
    if (!edit.remove) op.fields = marked_row(edit.id);
    out.push_back(std::move(op));
  }
  return out;
}

std::expected<void, std::string> send(CrashLibrary& library, const std::vector<Edit>& request) {
  auto answer = library.run(commit_dataset(library.engine, kTenant, kEditedDataset, operations(request), std::nullopt,
                                           kEditor, false, std::nullopt, KeepWhole::Yes));
  if (!answer) return std::unexpected(answer.error().to_string());
  if (answer->size() != request.size()) return std::unexpected(std::string("a receipt is missing"));
  for (std::size_t i = 0; i < request.size(); ++i) {
    const core::Receipt& receipt = (*answer)[i];
    if (receipt.operation_id != request[i].id || receipt.status != core::ReceiptStatus::Applied)
      return std::unexpected(fmt::format("{} is not answered as applied", request[i].id));
  }
  return {};
}

void drive_commits(CrashLibrary& library, CrashLedger& ledger) {
  for (const auto& request : kRequests) {
    for (const Edit& edit : request) ledger.attempt(edit.id);
    if (!send(library, request)) return;
    for (const Edit& edit : request) ledger.acknowledge(edit.id);
  }
}

// What the marks say of each edit: an insert or update is seen by its mark, the removal by the
// removed record's mark being gone.
std::map<std::string, std::uint64_t> edits_seen(const std::vector<std::string>& marks) {
  std::map<std::string, std::uint64_t> seen;
  for (const std::string& mark : marks) ++seen[mark];
  if (!seen.contains("prepared 2")) seen["op-4"] = 1;
  return seen;
}

std::uint64_t python_calls = 0;

void check_commits(CrashLibrary& library, const CrashLedger&, CrashFindings& findings) {
  auto marks = current_marks(library, kEditedDataset);
  if (!marks) return findings.torn(marks.error());
  const auto seen = edits_seen(*marks);
  for (const auto& [mark, times] : seen) {
    if (mark.starts_with("op-")) findings.saw(mark, times);
  }
  const auto times = [&](const std::string& mark) { return seen.contains(mark) ? seen.at(mark) : 0; };
  if (times("prepared 3") != 1) findings.torn(fmt::format("the untouched row is there {} times", times("prepared 3")));
  if (times("prepared 1") + times("op-3") != 1) findings.torn("record 1 is not there once");
  for (const auto& request : kRequests) {
    std::size_t there = 0;
    for (const Edit& edit : request) there += times(edit.id) > 0 ? 1 : 0;
    if (there != 0 && there != request.size()) findings.torn(fmt::format("the request of {} is half there", request[0].id));
  }
}

// What the client sends again: the request whose answer the cut took, or a new one when it has
// every answer.
const std::vector<Edit>& sent_again(const CrashLedger& ledger) {
  return request_to_repeat(kRequests, kNextRequest, ledger, [](const std::vector<Edit>& r) { return r[0].id; });
}

std::string send_again(CrashLibrary& library, const CrashLedger& ledger) {
  if (auto sent = send(library, sent_again(ledger)); !sent) return "the request sent again fails: " + sent.error();
  return {};
}

// After the request sent again, with fresh objects: every edit the client was answered for or sent
// again is there once, and nothing else; every version the pins keep reads.
std::string read_commits_back(CrashLibrary& library, const CrashLedger& ledger) {
  const std::vector<Edit>* again = &sent_again(ledger);
  auto marks = current_marks(library, kEditedDataset);
  if (!marks) return marks.error();
  const auto seen = edits_seen(*marks);
  std::size_t rows = 3;
  for (const auto* request : {&kRequests[0], &kRequests[1], &kNextRequest}) {
    const bool sent = request == again || ledger.was_acknowledged((*request)[0].id);
    for (const Edit& edit : *request) {
      const std::uint64_t times = seen.contains(edit.id) ? seen.at(edit.id) : 0;
      if (times != (sent ? 1u : 0u)) return fmt::format("{} is there {} times", edit.id, times);
      if (sent && !edit.record) ++rows;
      if (sent && edit.remove) --rows;
    }
  }
  if (marks->size() != rows) return fmt::format("{} rows, not {}", marks->size(), rows);
  // Only now: a version a cut writer reserved and never published is closed by the next writer.
  if (const std::string python = python_store_check(library.root, kEditedDataset, python_calls); python != "ok")
    return "Python finds: " + python;
  return kept_versions_read(library, kEditedDataset);
}

// The reopened clock stands far past the files' dates, so that the sweep takes what a cut writer
// left; a client sends its request again within the receipts' retention, not decades later, so
// the receipts must outlive that jump (else the sweep takes them and the repeat is applied anew,
// as it rightly is once they have lapsed).
EngineSettings commit_path_settings() {
  EngineSettings settings = row_path_settings();
  settings.receipt_retention = std::chrono::hours(24 * 365 * 200);
  return settings;
}

CrashPath commits_path() {
  return CrashPath{
      .name = "dataset-commit",
      .prepare = [](CrashLibrary& library) { ASSERT_TRUE(prepare_marked_dataset(library, kEditedDataset, kPreparedMarks)); },
      .drive = drive_commits,
      .check = check_commits,
      .next_write = send_again,
      .read_back = read_commits_back,
      .sweep = [](CrashLibrary& library) { return sweep_marked_dataset(library, kEditedDataset); },
      .settings = commit_path_settings(),
  };
}

TEST(DurabilityDatasets, Commits) { expect_durable(commits_path()); }

// Every file operation of the commits failing alone, the drive going on, then a power loss: a
// publication whose pins were written before a later step failed is answered as failed, and the
// request sent again must then be answered from its receipts, not applied a second time.
TEST(DurabilityDatasets, CommitsPastAWriteThatFailedAlone) { expect_durable_past_failures(commits_path()); }

}  // namespace
}  // namespace commit_durability
}  // namespace tabrix::engine::test
