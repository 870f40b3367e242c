// Appends of uploaded rows, cut at every file operation: the current version holds the prepared
// rows and then the rows of each append that landed, each append's rows whole and once; every
// acknowledged append answers for its id; the clean-up leaves no data file that no manifest
// names; and the append the cut took, repeated under its id as a client repeats it, lands once,
// after which the folder reads whole to Python.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "dataset_durability.hpp"
#include "tabrix-engine/imports/append_flow.hpp"

namespace tabrix::engine::test {
// Apart from the other paths' names: the durability programs are built in batches of one unit.
namespace append_durability {
namespace {

constexpr std::uint64_t kAppendedDataset = 33;
const std::vector<std::string> kPreparedMarks = {"prepared 1", "prepared 2"};

constexpr std::string_view kPreparedDay = "2026-12-01";

// Each append is the rows of a snapshot date of its own.
struct Append {
  const char* id;
  std::vector<std::string> marks;
  std::string day;
};

const std::vector<Append> kAppends = {
    {"app-1", {"app-1 a", "app-1 b"}, "2026-12-02"},
    {"app-2", {"app-2 a"}, "2026-12-03"},
};
const Append kNextAppend = {"app-3", {"app-3 a"}, "2026-12-04"};

// The whole append as a request runs it: begin; the rows unless the upload is stored; finish.
std::expected<core::AppendResult, std::string> run_append(CrashLibrary& library, const Append& append) {
  auto begun = library.run(begin_append(*library.engine, kTenant, kAppendedDataset, append.id, kEditor));
  if (!begun) return std::unexpected(begun.error().to_string());
  if (const auto* done = std::get_if<AlreadyAppended>(&*begun)) return done->result;
  AppendSession& session = std::get<AppendSession>(*begun);
  if (!session.rows_stored) {
    for (const std::string& mark : append.marks) {
      auto pushed = library.run(push_append_row(*library.engine, session, marked_row(mark, append.day)));
      if (!pushed) {
        library.run(close_append_session(session));
        return std::unexpected(pushed.error().to_string());
      }
    }
  }
  auto finished = library.run(finish_append(library.engine, session, AppendOptions{}));
  library.run(close_append_session(session));
  if (!finished) return std::unexpected(finished.error().to_string());
  return *finished;
}

void drive_appends(CrashLibrary& library, CrashLedger& ledger) {
  for (const Append& append : kAppends) {
    ledger.attempt(append.id);
    if (!run_append(library, append)) return;
    ledger.acknowledge(append.id);
  }
}

// How many times each append's rows follow the prepared rows, whole; an error when the rows are
// anything else (a part of an append, rows of nobody, the prepared rows changed).
std::expected<std::map<std::string, std::uint64_t>, std::string> appends_in(const std::vector<std::string>& marks) {
  if (marks.size() < kPreparedMarks.size() || !std::equal(kPreparedMarks.begin(), kPreparedMarks.end(), marks.begin()))
    return std::unexpected("the prepared rows changed: " + ::testing::PrintToString(marks));
  std::map<std::string, std::uint64_t> seen;
  std::size_t at = kPreparedMarks.size();
  while (at < marks.size()) {
    bool matched = false;
    for (const auto* append : {&kAppends[0], &kAppends[1], &kNextAppend}) {
      const auto& rows = append->marks;
      if (marks.size() - at >= rows.size() && std::equal(rows.begin(), rows.end(), marks.begin() + at)) {
        ++seen[append->id];
        at += rows.size();
        matched = true;
        break;
      }
    }
    if (!matched) return std::unexpected("the rows are no appends' whole: " + ::testing::PrintToString(marks));
  }
  return seen;
}

std::string answers_for(CrashLibrary& library, const Append& append) {
  auto record = recorded_result<core::AppendResult>(library, kAppendedDataset, append.id);
  return record ? std::string() : record.error();
}

void check_appends(CrashLibrary& library, const CrashLedger& ledger, CrashFindings& findings) {
  auto marks = current_marks(library, kAppendedDataset);
  if (!marks) return findings.torn(marks.error());
  auto seen = appends_in(*marks);
  if (!seen) return findings.torn(seen.error());
  for (const auto& [id, times] : *seen) findings.saw(id, times);
  // A publication whose record is not written yet is finished by the next begin with the id; an
  // acknowledged one has its record.
  for (const Append& append : kAppends)
    if (ledger.was_acknowledged(append.id))
      if (const std::string failed = answers_for(library, append); !failed.empty()) findings.lost(failed);
}

std::uint64_t python_calls = 0;

const Append& appended_again(const CrashLedger& ledger) {
  return request_to_repeat(kAppends, kNextAppend, ledger, [](const Append& a) { return a.id; });
}

std::string append_again(CrashLibrary& library, const CrashLedger& ledger) {
  const Append& again = appended_again(ledger);
  if (auto done = run_append(library, again); !done) return fmt::format("{} again fails: {}", again.id, done.error());
  return {};
}

// After the append repeated, with fresh objects: each append answered or repeated is there once,
// whole, the repeated one answers for its id, and every version the pins keep reads.
std::string read_appends_back(CrashLibrary& library, const CrashLedger& ledger) {
  const Append* again = &appended_again(ledger);
  auto marks = current_marks(library, kAppendedDataset);
  if (!marks) return marks.error();
  auto seen = appends_in(*marks);
  if (!seen) return seen.error();
  for (const auto* append : {&kAppends[0], &kAppends[1], &kNextAppend}) {
    const bool sent = append == again || ledger.was_acknowledged(append->id);
    const std::uint64_t times = seen->contains(append->id) ? seen->at(append->id) : 0;
    if (times != (sent ? 1u : 0u)) return fmt::format("{} is there {} times", append->id, times);
  }
  if (const std::string failed = answers_for(library, *again); !failed.empty()) return failed;
  if (const std::string python = python_store_check(library.root, kAppendedDataset, python_calls); python != "ok")
    return "Python finds: " + python;
  return kept_versions_read(library, kAppendedDataset);
}

TEST(DurabilityDatasets, Appends) {
  expect_durable(CrashPath{
      .name = "dataset-append",
      .prepare = [](CrashLibrary& library) { ASSERT_TRUE(prepare_marked_dataset(library, kAppendedDataset, kPreparedMarks, std::string(kPreparedDay))); },
      .drive = drive_appends,
      .check = check_appends,
      .next_write = append_again,
      .read_back = read_appends_back,
      .sweep = [](CrashLibrary& library) { return sweep_marked_dataset(library, kAppendedDataset); },
      .settings = row_path_settings(),
  });
}

}  // namespace
}  // namespace append_durability
}  // namespace tabrix::engine::test
