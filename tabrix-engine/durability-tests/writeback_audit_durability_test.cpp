// Write-back audit appends cut at every file operation: each acknowledged entry is read back once
// and whole through the audit's paged read, an entry of a batch that did not return is there once
// or not at all, no month file holds a line that does not read as an entry, and the next append
// after the reopen reads back as the newest entry, with all the others.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "durability_support.hpp"
#include "tabrix-core/json/lines.hpp"
#include "tabrix-core/documents.hpp"
#include "tabrix-engine/datasets/writeback_audit.hpp"
#include "tabrix-testing/stored_datasets.hpp"

namespace tabrix::engine::test {
// Apart from the other paths' names: the durability programs are built in batches of one unit.
namespace writeback_audit_durability {
namespace {

constexpr std::uint64_t kAuditedDataset = 21;
// 2026-12-31T23:50:00Z and 2027-01-01T00:10:00Z: a batch that spans them writes two month files.
constexpr std::int64_t kDecember = 1'798'761'000;
constexpr std::int64_t kJanuary = 1'798'762'200;

struct AuditRow {
  std::uint64_t run;
  std::uint32_t row;
  std::int64_t at;
};

// The batches the drive appends in order: a new month file, an existing one, and one batch over
// both months.
const std::vector<std::vector<AuditRow>> kBatches = {
    {{1, 0, kJanuary}, {1, 1, kJanuary + 1}},
    {{2, 0, kDecember}},
    {{3, 0, kDecember + 5}, {3, 1, kJanuary + 5}, {3, 2, kJanuary + 6}},
};

std::string entry_name(std::uint64_t run, std::uint32_t row) { return fmt::format("run {} row {}", run, row); }

core::WritebackAuditEntry audit_entry(const AuditRow& row) {
  core::WritebackAuditEntry entry;
  entry.run_id = row.run;
  entry.at = core::UtcDateTime::from_unix_seconds(row.at).value();
  entry.invoker_user_id = kEditor;
  entry.author_user_id = kEditor;
  entry.action_id = "fix";
  entry.action_name = "Fix";
  entry.target = "qvql";
  entry.row_index = row.row;
  entry.key = core::json::Object{{"Region", core::json::Value(entry_name(row.run, row.row))}};
  entry.new_ = core::json::Object{{"Amount", core::json::Value(std::uint64_t{row.run * 10 + row.row})}};
  entry.affected = 1;
  return entry;
}

// The entry the prepared folder holds in January before any drive: it must come through untouched.
const AuditRow kPrepared{0, 0, kJanuary - 60};

void prepare_audit(CrashLibrary& library) {
  auto stored = library.run(store_text_dataset(*library.engine, kTenant, kAuditedDataset, {"Region"}, false,
                                               {core::json::Object{{"Region", core::json::Value("North")}}}));
  ASSERT_TRUE(stored) << stored.error().to_string();
  auto appended =
      library.run(append_writeback_audit(*library.engine, kTenant, kAuditedDataset, {audit_entry(kPrepared)}));
  ASSERT_TRUE(appended) << appended.error().to_string();
}

void drive_audit(CrashLibrary& library, CrashLedger& ledger) {
  for (const auto& batch : kBatches) {
    std::vector<core::WritebackAuditEntry> entries;
    for (const AuditRow& row : batch) {
      ledger.attempt(entry_name(row.run, row.row));
      entries.push_back(audit_entry(row));
    }
    if (!library.run(append_writeback_audit(*library.engine, kTenant, kAuditedDataset, std::move(entries)))) return;
    for (const AuditRow& row : batch) ledger.acknowledge(entry_name(row.run, row.row));
  }
}

// Every entry of the audit, newest first, read a page of two at a time so that the cursors are
// walked over what the cut left.
std::expected<std::vector<core::WritebackAuditEntry>, std::string> read_whole_audit(CrashLibrary& library) {
  std::vector<core::WritebackAuditEntry> all;
  std::optional<std::string> cursor;
  for (int page = 0; page < 100; ++page) {
    auto read = library.run(read_writeback_audit(*library.engine, kTenant, kAuditedDataset, {}, cursor, 2));
    if (!read) return std::unexpected(read.error().to_string());
    all.insert(all.end(), read->entries.begin(), read->entries.end());
    if (!read->next) return all;
    cursor = read->next;
  }
  return std::unexpected(std::string("the cursors never end"));
}

// The read passes over lines that do not read as entries without a word: a torn line would hide
// there, so each month file is read line by line here too.
void check_month_lines(CrashLibrary& library, CrashFindings& findings) {
  const std::string prefix = dataset_writeback_audit_path(kTenant, kAuditedDataset) + "/";
  auto listed = library.run(library.store.list_objects(prefix));
  if (!listed) return findings.torn("the audit folder does not list: " + listed.error().to_string());
  for (const store::ObjectEntry& object : *listed) {
    auto got = library.run(library.store.get_object(object.path));
    if (!got || !*got) return findings.torn(object.path + " does not read");
    const std::string& bytes = (*got)->bytes;
    if (!bytes.empty() && bytes.back() != '\n') findings.torn(object.path + " ends inside a line");
    (void)core::json::for_each_json_line(bytes, core::json::BlankLines::AsciiSpace, [&](std::string_view line) {
      if (!core::parse_document<core::WritebackAuditEntry>(line))
        findings.torn(fmt::format("{} holds a line that is no entry: {}", object.path, line));
      return std::expected<void, core::json::Error>{};
    });
  }
}

void check_audit(CrashLibrary& library, const CrashLedger&, CrashFindings& findings) {
  check_month_lines(library, findings);
  auto all = read_whole_audit(library);
  if (!all) return findings.torn("the audit does not read: " + all.error());
  std::map<std::string, core::WritebackAuditEntry> written;
  for (const auto& batch : kBatches)
    for (const AuditRow& row : batch) written.emplace(entry_name(row.run, row.row), audit_entry(row));
  std::uint64_t prepared = 0;
  for (const core::WritebackAuditEntry& entry : *all) {
    const std::string name = entry_name(entry.run_id, entry.row_index);
    if (entry.run_id == kPrepared.run) {
      ++prepared;
      if (entry != audit_entry(kPrepared)) findings.torn("the prepared entry changed");
      continue;
    }
    findings.saw(name);
    const auto found = written.find(name);
    if (found != written.end() && !(found->second == entry)) findings.torn(name + " reads back changed");
  }
  if (prepared == 0) findings.lost("the prepared entry");
  if (prepared > 1) findings.doubled("the prepared entry");
  for (std::size_t i = 1; i < all->size(); ++i)
    if ((*all)[i - 1].at < (*all)[i].at) return findings.torn("the read is not newest first");
}

const AuditRow kNext{9, 0, kJanuary + 600};

std::string append_next(CrashLibrary& library, const CrashLedger&) {
  auto appended = library.run(append_writeback_audit(*library.engine, kTenant, kAuditedDataset, {audit_entry(kNext)}));
  return appended ? std::string() : appended.error().to_string();
}

// After the next append, with fresh objects: every month file holds whole entries, and the paged
// read gives the next entry first, then each acknowledged entry once and unchanged (one the cut
// took at most once), the prepared one once, newest first.
std::string read_audit_back(CrashLibrary& library, const CrashLedger& ledger) {
  CrashFindings lines;
  check_month_lines(library, lines);
  if (!lines.torn_findings().empty()) return lines.torn_findings().front();
  auto all = read_whole_audit(library);
  if (!all) return "the audit does not read: " + all.error();
  if (all->empty() || !(all->front() == audit_entry(kNext))) return "the next entry is not the newest";
  std::map<std::string, core::WritebackAuditEntry> written;
  for (const auto& batch : kBatches)
    for (const AuditRow& row : batch) written.emplace(entry_name(row.run, row.row), audit_entry(row));
  for (const AuditRow& row : {kPrepared, kNext}) written.emplace(entry_name(row.run, row.row), audit_entry(row));
  std::map<std::string, std::uint64_t> times;
  for (std::size_t i = 0; i < all->size(); ++i) {
    const core::WritebackAuditEntry& entry = (*all)[i];
    const std::string name = entry_name(entry.run_id, entry.row_index);
    const auto found = written.find(name);
    if (found == written.end() || !(found->second == entry)) return name + " reads back as nobody wrote it";
    ++times[name];
    if (i > 0 && (*all)[i - 1].at < entry.at) return "the read is not newest first";
  }
  for (const auto& [name, entry] : written) {
    const std::uint64_t n = times[name];
    const bool once = ledger.was_acknowledged(name) || name == entry_name(kPrepared.run, kPrepared.row) ||
                      name == entry_name(kNext.run, kNext.row);
    if (once ? n != 1 : n > (ledger.was_attempted(name) ? 1u : 0u))
      return fmt::format("{} is read {} times", name, n);
  }
  return {};
}

TEST(DurabilityWriteback, AuditAppends) {
  expect_durable(CrashPath{
      .name = "writeback-audit",
      .prepare = prepare_audit,
      .drive = drive_audit,
      .check = check_audit,
      .next_write = append_next,
      .read_back = read_audit_back,
  });
}

}  // namespace
}  // namespace writeback_audit_durability
}  // namespace tabrix::engine::test
