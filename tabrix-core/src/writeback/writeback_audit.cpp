/*
 * Defines the JSON forms of write receipts and audit entries, and reads stored entries back in two
 * ways. The list reader is strict: it keeps the order of its input and gives up at the first value
 * that fails. The month reader is lenient: it takes text with one entry on each line, passes over
 * what does not parse, and returns the last line's entry first.
 */
#include "tabrix-core/writeback/writeback_audit.hpp"

#include "tabrix-core/documents.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

// Words are matched to WriteOutcome by position, so a new outcome must take the same place here as
// in the enum.
constexpr std::string_view kWriteOutcomeWords[] = {
    "ok", "notFound", "multiple", "invalidValue", "rowAccess", "error", "skipped",
};
constexpr json::EnumForm kWriteOutcome = json::enum_form<WriteOutcome>(kWriteOutcomeWords);

// `message` is the only member that may be missing when a receipt is read.
constexpr FieldForm kWritebackReceiptFields[] = {
    field<&WritebackReceipt::row_index>("rowIndex"),
    field<&WritebackReceipt::outcome>("outcome"),
    field<&WritebackReceipt::affected>("affected"),
    field<&WritebackReceipt::message>("message").defaulted(),
};
constexpr RecordForm kWritebackReceipt{"struct WritebackReceipt", kWritebackReceiptFields};

// `key`, `old` and `new` are written as null when none, so every entry carries all three keys;
// `restricted` is written only when set, so entries of runs without restriction stay as they were.
constexpr FieldForm kAuditFields[] = {
    field<&WritebackAuditEntry::run_id>("runId"),
    field<&WritebackAuditEntry::at>("at"),
    field<&WritebackAuditEntry::invoker_user_id>("invokerUserId"),
    field<&WritebackAuditEntry::author_user_id>("authorUserId"),
    field<&WritebackAuditEntry::action_id>("actionId").defaulted(),
    field<&WritebackAuditEntry::action_name>("actionName").defaulted(),
    field<&WritebackAuditEntry::operation>("operation"),
    field<&WritebackAuditEntry::target>("target").defaulted(),
    field<&WritebackAuditEntry::row_index>("rowIndex").defaulted(),
    field<&WritebackAuditEntry::key>("key"),
    field<&WritebackAuditEntry::old>("old"),
    field<&WritebackAuditEntry::new_>("new"),
    field<&WritebackAuditEntry::cleared>("cleared").defaulted(),
    field<&WritebackAuditEntry::outcome>("outcome"),
    field<&WritebackAuditEntry::affected>("affected").defaulted(),
    field<&WritebackAuditEntry::message>("message").defaulted(),
    field<&WritebackAuditEntry::dry_run>("dryRun").defaulted(),
    field<&WritebackAuditEntry::restricted>("restricted").defaulted().skip_if_empty(),
};
constexpr RecordForm kAudit{"struct WritebackAuditEntry", kAuditFields};

}  // namespace

const json::EnumForm& json_form(std::type_identity<WriteOutcome>) { return kWriteOutcome; }
const json::RecordForm& json_form(std::type_identity<WritebackReceipt>) { return kWritebackReceipt; }
const json::RecordForm& json_form(std::type_identity<WritebackAuditEntry>) { return kAudit; }

std::expected<std::vector<WritebackAuditEntry>, json::Error> read_writeback_audit_entries(
    std::span<const json::Value> values) {
  std::vector<WritebackAuditEntry> entries;
  entries.reserve(values.size());
  for (const json::Value& v : values) {
    auto entry = json::read_json_value<WritebackAuditEntry>(v);
    // The first bad value ends the read: the entries gathered so far are dropped and the caller
    // gets only that value's error.
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::vector<WritebackAuditEntry> read_writeback_audit(std::string_view month_file) {
  std::vector<WritebackAuditEntry> entries;
  std::string_view rest = month_file;
  while (!rest.empty()) {
    // Lines are cut off from the end, which puts the newest first if the file is appended to. For
    // "a\nb\n" the passes take the empty text after the last newline, then "b", then "a"; with no
    // newline left, `rest` becomes empty and the loop ends.
    const std::size_t cut = rest.rfind('\n');
    const std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
    // A line that cannot be read, such as one cut short, is left out without a report, so it does
    // not cost the caller the rest of the month.
    if (auto entry = parse_document<WritebackAuditEntry>(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace tabrix::core
