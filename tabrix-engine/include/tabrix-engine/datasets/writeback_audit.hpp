#pragma once
// The write-back audit of a dataset: the audit entries of every write-back run on it
// (`core::WritebackAuditEntry`), kept as append-only month files in the document store,
// "{dataset_writeback_audit_path}/{YYYY-MM}.ndjson", one entry a line (its compact JSON and a line
// feed), each entry in the file of the UTC month of its `at`.
//
// An append only ever adds lines at the end of a month file: the lines already there keep their
// content and their position counted from the start of the file. The read's cursor counts on that:
// it names a month file and how many of its lines are still to be read, so it stays valid while
// appends go on, and what is appended after it was handed out is not read through it.
//
// Appending never loses a line and never waits for a lease. The audit is written after the
// write-back it records already ran, so a lease held by an import or a compaction for minutes must
// not cost the record of it: the dataset's lease is tried once, with zero wait, so that appends
// line up with the dataset's other writers when it is free; taken or not (held elsewhere, or a
// lease document that cannot be used), every month file grows by the store's append
// (`DocumentStore::append_lines`), which adds the new lines after the bytes there under the file's
// write lock without writing those bytes again: each append costs its own lines, whatever the
// month holds, and appends from any number of tasks and processes each land whole. The lease,
// when taken, is given back however the append ends.
//
// Blank lines are lines of ASCII white space only (`core::json::BlankLines::AsciiSpace`); any other
// line, one that does not read as an entry included, keeps its place in the count of its month.
//
// Every function here is safe to call from any thread; appends and reads of one audit may run at
// once in any number of tasks and processes.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/writeback/writeback_audit.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// "{dataset_writeback_audit_path}/{month}.ndjson": the month file of `month` (a "YYYY-MM" key).
[[nodiscard]] std::string writeback_audit_month_path(std::uint64_t tenant, std::uint64_t dataset,
                                                     std::string_view month);

/// Appends `entries` to the audit of (tenant, dataset), grouped by the UTC month of their `at`:
/// one month file after the other in month order, each month's entries in the order given, after
/// the lines already there. Returns once every month file the batch touches is written, or at the
/// first failure; months written before it stay written. An empty batch succeeds at once, with
/// nothing read or written.
///
/// Refusals: an entry dated outside the years 0000 to 9999 (whose month no read would ever find)
/// is Invalid "the write-back audit entry of run {run} is dated {at}, outside the years 0000 to
/// 9999", before anything is written; a month file that a store's read-and-write-back append found
/// changed on every attempt is ConcurrentUpdate "the write-back audit of dataset {dataset}"; any
/// other store failure of a month file is the Store kind.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> append_writeback_audit(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::vector<core::WritebackAuditEntry> entries);

/// Which entries a read keeps: each given member must hold, an absent one keeps everything.
struct WritebackAuditFilter {
  std::optional<std::uint64_t> run_id{};    ///< the entry's `runId` equals it
  std::optional<std::uint64_t> user_id{};   ///< the entry's `invokerUserId` equals it
  std::optional<std::string> action_id{};   ///< the entry's `actionId` equals it, byte for byte
  std::optional<core::UtcDateTime> from{};  ///< the entry's `at` is not earlier
  std::optional<core::UtcDateTime> to{};    ///< the entry's `at` is not later
};

/// Whether `entry` passes every member `filter` gives.
[[nodiscard]] bool passes(const WritebackAuditFilter& filter, const core::WritebackAuditEntry& entry);

/// Where a read goes on: the next entry is at line `lines` − 1 (from 0, over the lines that are
/// not blank) of the month file of `month`, and older ones come before it and in older months.
/// Written "{month}:{lines}", as in "2025-03:17"; callers treat the text as opaque.
struct AuditCursor {
  std::string month;  ///< a "YYYY-MM" key that `core::parse_year_month` accepts
  std::uint64_t lines = 0;
  friend bool operator==(const AuditCursor&, const AuditCursor&) = default;
};

/// "{month}:{lines}".
[[nodiscard]] std::string format_audit_cursor(const AuditCursor& cursor);

/// A cursor's text read back: cut at its first colon, a month key before it
/// (`core::parse_year_month`) and after it one or more ASCII digits, after a single "+" if any,
/// of at most 2^64 − 1. Anything else (no colon, no digits, a "-", any other byte) is Invalid "the
/// audit cursor does not read". Pure.
[[nodiscard]] std::expected<AuditCursor, EngineError> parse_audit_cursor(std::string_view text);

/// One page of a read, newest entry first.
struct WritebackAuditPage {
  std::vector<core::WritebackAuditEntry> entries;  ///< at most the page limit
  /// Where the next page starts: present only when one more entry that passes the filter exists,
  /// and that entry comes first in the next page.
  std::optional<std::string> next;
};

/// One page of the audit of (tenant, dataset): the entries that pass `filter`, newest first (the
/// last line of the newest month file first), starting at `cursor` when given, at most `limit`
/// (not bounded here: the callers bound it; 0 gives an empty page whose `next` points at the newest
/// match). The folder is listed once; month files are read one at a time, newest first, and never
/// the months that the cursor, `from` or `to` exclude. Blank lines are not counted; a line that does
/// not read as an entry is passed over without a word but still counted; other objects in the
/// folder and a month file removed since the listing are passed over.
///
/// Refusals: a cursor that `parse_audit_cursor` refuses; a listing or read failure, as the Store
/// kind.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<WritebackAuditPage, EngineError>> read_writeback_audit(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, WritebackAuditFilter filter,
    std::optional<std::string> cursor, std::uint64_t limit);

}  // namespace tabrix::engine
