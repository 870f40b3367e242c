// Imports that replace a dataset's rows, cut at every file operation: the current version holds
// the rows of exactly one import (the last acknowledged one or a later one), whole and in order,
// never a mix; every acknowledged import answers for its id; the maintenance leaves no data file
// that no manifest names; and the import the cut took, repeated under its id as a client repeats
// it, lands once (or answers with what had landed), after which the folder reads whole to Python.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "dataset_durability.hpp"

namespace tabrix::engine::test {
// Apart from the other paths' names: the durability programs are built in batches of one unit.
namespace import_durability {
namespace {

constexpr std::uint64_t kImportedDataset = 32;
const std::vector<std::string> kPreparedMarks = {"prepared 1", "prepared 2"};

struct Import {
  const char* id;
  std::vector<std::string> marks;
};

const std::vector<Import> kImports = {
    {"imp-1", {"imp-1 a", "imp-1 b", "imp-1 c"}},
    {"imp-2", {"imp-2 a", "imp-2 b"}},
};
const Import kNextImport = {"imp-3", {"imp-3 a"}};

std::expected<core::ImportResult, std::string> run_import(CrashLibrary& library, const Import& import) {
  auto begun = library.run(import_into_dataset(*library.engine, kTenant, kImportedDataset, import.id, kEditor));
  if (!begun) return std::unexpected(begun.error().to_string());
  if (const auto* done = std::get_if<AlreadyImported>(&*begun)) return done->result;
  PendingImport pending = std::move(std::get<PendingImport>(*begun));
  std::vector<core::json::Object> rows;
  for (const std::string& mark : import.marks) rows.push_back(marked_row(mark));
  if (auto written = library.run(write_import_rows(*library.engine, pending, rows)); !written) {
    library.run(abort_import(*library.engine, std::move(pending)));
    return std::unexpected(written.error().to_string());
  }
  auto published = library.run(publish_import(*library.engine, std::move(pending)));
  if (!published) return std::unexpected(published.error().to_string());
  return *published;
}

void drive_imports(CrashLibrary& library, CrashLedger& ledger) {
  for (const Import& import : kImports) {
    ledger.attempt(import.id);
    if (!run_import(library, import)) return;
    ledger.acknowledge(import.id);
  }
}

// Which import the current rows are, whole: -1 the prepared rows, else its place in `kImports`;
// none when they are no import's rows.
std::optional<int> current_import(const std::vector<std::string>& marks) {
  if (marks == kPreparedMarks) return -1;
  for (std::size_t i = 0; i < kImports.size(); ++i)
    if (marks == kImports[i].marks) return static_cast<int>(i);
  if (marks == kNextImport.marks) return static_cast<int>(kImports.size());
  return std::nullopt;
}

std::string answers_for(CrashLibrary& library, const Import& import) {
  auto record = recorded_result<core::ImportResult>(library, kImportedDataset, import.id);
  if (!record) return record.error();
  if (record->record_count != import.marks.size()) return fmt::format("the record of {} counts other rows", import.id);
  return {};
}

void check_imports(CrashLibrary& library, const CrashLedger& ledger, CrashFindings& findings) {
  auto marks = current_marks(library, kImportedDataset);
  if (!marks) return findings.torn(marks.error());
  const auto current = current_import(*marks);
  if (!current) return findings.torn(fmt::format("the rows are no import's: {}", ::testing::PrintToString(*marks)));
  // A later import replaces the rows of an earlier one: the earlier counts as seen.
  for (int i = 0; i <= *current && i < static_cast<int>(kImports.size()); ++i) findings.saw(kImports[i].id);
  for (const Import& import : kImports)
    if (ledger.was_acknowledged(import.id))
      if (const std::string failed = answers_for(library, import); !failed.empty()) findings.lost(failed);
}

std::uint64_t python_calls = 0;

const Import& imported_again(const CrashLedger& ledger) {
  return request_to_repeat(kImports, kNextImport, ledger, [](const Import& i) { return i.id; });
}

std::string import_again(CrashLibrary& library, const CrashLedger& ledger) {
  const Import& again = imported_again(ledger);
  auto done = run_import(library, again);
  return done ? std::string() : fmt::format("{} again fails: {}", again.id, done.error());
}

// After the import repeated, with fresh objects: the rows are its rows, it answers for its id, and
// every version the pins keep reads.
std::string read_imports_back(CrashLibrary& library, const CrashLedger& ledger) {
  const Import* again = &imported_again(ledger);
  auto marks = current_marks(library, kImportedDataset);
  if (!marks) return marks.error();
  if (*marks != again->marks) return fmt::format("after {} the rows are {}", again->id, ::testing::PrintToString(*marks));
  if (const std::string failed = answers_for(library, *again); !failed.empty()) return failed;
  if (const std::string python = python_store_check(library.root, kImportedDataset, python_calls); python != "ok")
    return "Python finds: " + python;
  return kept_versions_read(library, kImportedDataset);
}

CrashPath imports_path() {
  return CrashPath{
      .name = "dataset-import",
      .prepare = [](CrashLibrary& library) { ASSERT_TRUE(prepare_marked_dataset(library, kImportedDataset, kPreparedMarks)); },
      .drive = drive_imports,
      .check = check_imports,
      .next_write = import_again,
      .read_back = read_imports_back,
      .sweep = [](CrashLibrary& library) { return sweep_marked_dataset(library, kImportedDataset); },
      .settings = row_path_settings(),
  };
}

TEST(DurabilityDatasets, Imports) { expect_durable(imports_path()); }

// Every file operation of the imports failing alone, the drive going on, then a power loss: a
// record write whose folder sync failed leaves the record in place, and the import that finds it
// there on its next attempt must write it again rather than count it durable.
TEST(DurabilityDatasets, ImportsPastAWriteThatFailedAlone) { expect_durable_past_failures(imports_path()); }

}  // namespace
}  // namespace import_durability
}  // namespace tabrix::engine::test
