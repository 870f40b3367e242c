#pragma once
// What a write-back run leaves behind: the outcome of each row it handled, the receipt that the
// run answers for each row, and the audit entry kept for each row.
//
// JSON forms (keys in declaration order, also the order of the array form; unknown keys skipped,
// a key given twice refused; null refused wherever a member is not optional):
//
// `WritebackReceipt` ("struct WritebackReceipt"): {"rowIndex":0,"outcome":"ok","affected":1,
// "message":""}, all four always written; `message` reads as empty when absent, the other three are
// required. Its array form may leave out `message` only.
//
// `WritebackAuditEntry` ("struct WritebackAuditEntry"): `runId`, `at`, `invokerUserId`,
// `authorUserId`, `actionId`, `actionName`, `operation`, `target`, `rowIndex`, `key`, `old`, `new`,
// `cleared`, `outcome`, `affected`, `message`, `dryRun`, then `restricted` only when true. `runId`,
// `at`, `invokerUserId`, `authorUserId`, `operation` and `outcome` are required; the texts read as
// empty, the numbers as 0, `cleared` as empty and the flags as false when absent. `key`, `old` and
// `new` are JSON objects (members in their stored order) or null for none, and are always written,
// as null when none; an array or a scalar there is refused. The same rules hold from JSON text and
// from a parsed value: the array form reads 14 to 18 values, a shorter one naming the first required
// member missing ("struct WritebackAuditEntry with 18 elements").
//
// Everything here is pure and safe to call from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/writeback/write_action.hpp"

namespace tabrix::core {

/// What became of one row of a write-back run: "ok", "notFound", "multiple", "invalidValue",
/// "rowAccess", "error", "skipped". Read as the word or {"word":null}; an unknown word is refused.
enum class WriteOutcome : std::uint8_t { Ok, NotFound, Multiple, InvalidValue, RowAccess, Error, Skipped };

/// The answer of a write-back run for one row.
struct WritebackReceipt {
  std::uint32_t row_index = 0;  ///< the row's number within the change set
  WriteOutcome outcome = WriteOutcome::Ok;
  std::uint64_t affected = 0;  ///< rows the write changed
  std::string message;         ///< empty when there is nothing to say
  friend bool operator==(const WritebackReceipt&, const WritebackReceipt&) = default;
};

/// The audit record of one row handled by a write-back run.
struct WritebackAuditEntry {
  std::uint64_t run_id = 0;
  UtcDateTime at;
  std::uint64_t invoker_user_id = 0;  ///< who ran the action
  std::uint64_t author_user_id = 0;   ///< who made the action
  std::string action_id;
  std::string action_name;
  WriteOperation operation = WriteOperation::Update;
  std::string target;           ///< the target as `write_target_kind_text` names it
  std::uint32_t row_index = 0;  ///< the row's position in the run
  std::optional<json::Object> key;      ///< the row's key values
  std::optional<json::Object> old;      ///< the values before the write
  std::optional<json::Object> new_;     ///< (JSON `new`) the values written
  std::vector<std::string> cleared;     ///< the fields emptied
  WriteOutcome outcome = WriteOutcome::Ok;
  std::uint64_t affected = 0;
  std::string message;  ///< empty when there is none
  bool dry_run = false;
  bool restricted = false;
  friend bool operator==(const WritebackAuditEntry&, const WritebackAuditEntry&) = default;
};

const json::EnumForm& json_form(std::type_identity<WriteOutcome>);
const json::RecordForm& json_form(std::type_identity<WritebackReceipt>);
const json::RecordForm& json_form(std::type_identity<WritebackAuditEntry>);

/// Reads each value as an audit entry, in order, as a report file's write-back audit brings them;
/// the first refusal is returned unchanged (without a position, and without naming the element).
[[nodiscard]] std::expected<std::vector<WritebackAuditEntry>, json::Error> read_writeback_audit_entries(
    std::span<const json::Value> values);

/// The entries of one audit month file (one entry a line, oldest first), newest first: each line is
/// read as a whole document, and a line that does not read (torn by a crash, hand-edited, blank)
/// is passed over without a word, so that one damaged line never hides the rest of its month.
[[nodiscard]] std::vector<WritebackAuditEntry> read_writeback_audit(std::string_view month_file);

}  // namespace tabrix::core
