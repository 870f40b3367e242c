#pragma once
// Question records ("u{tenant}/zororuds/{id}.json") and the Ask history indexes beside them:
// keeping an index in line with one record.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "tabrix-core/json/value.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/zororud_index.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::engine {

class Engine;

/// Which index to keep: a user's, or a month's (month text "YYYY-MM").
struct ZororudIndexKey {
  struct ByUser {
    std::uint64_t user = 0;
  };
  struct ByMonth {
    std::string month;
  };
  std::variant<ByUser, ByMonth> key;
};

/// Attempts of `update_zororud_index` before it gives up.
inline constexpr unsigned kZororudIndexAttempts = 40;

/// The index document of `key`: by user "u{tenant}/zororuds/by-user/{user}.json", by month as
/// `questions_month_path`.
[[nodiscard]] std::string zororud_index_path(std::uint64_t tenant, const ZororudIndexKey& key);
/// The UTC month of `at`, "YYYY-MM".
[[nodiscard]] std::string month_log_path(const core::UtcDateTime& at);

/// A record id as question records write ids: a non-negative JSON integer, or a text that, trimmed
/// of White_Space, is decimal digits after an optional "+" and fits 64 bits. Nothing for anything
/// else: a negative number, 42.0 or 4e1, "-42", "4 2", "", "+", null, booleans, lists, objects.
[[nodiscard]] std::optional<std::uint64_t> read_record_id(const core::json::Value& value);

/// A source of a question record: an object with an `id` (`read_record_id`; 0 counts), its `kind`
/// when that is a text (else "dataset") and its `name` when a text (else empty). Nothing for an
/// element without an id or that is no object.
[[nodiscard]] std::optional<core::SourceRef> read_source_ref(const core::json::Value& value);

/// A filter of a question record as text: a text as it is; an object as "{field}: {values}" when
/// its `op` is empty, "=", "eq", "in", "is" or "equals", else "{field} {op} {values}" without white
/// space at its end, where `field` and `op` are texts (else empty) and `values` joins the elements
/// of its `values` list with ", " (texts unquoted, anything else as compact JSON). Nothing for
/// null, booleans, numbers and lists.
[[nodiscard]] std::optional<std::string> read_filter_text(const core::json::Value& value);

/// The index entry of a question record, read tolerantly: in this order, refused with "an zororud
/// is a JSON object", "zororudId is missing" and "userId is missing" (no record id, or 0), and
/// "createdAt is missing or not a date-time". `createdAt` is RFC 3339 (YYYY-MM-DD, "T", "t" or a
/// space, HH:MM:SS, an optional fraction, "Z", "z" or ±HH:MM) brought to UTC, or else a date-time
/// without offset taken as UTC (YYYY-M-D "T" H:M:S with an optional fraction, white space allowed
/// before each "-", the "T", each ":" and at the end). Every other member falls back to its
/// default: texts read only from JSON strings, ids by `read_record_id` (0 counts), `sources` and
/// `filters` element by element (`read_source_ref`, `read_filter_text`, dropping what gives
/// nothing), `pageTarget` only with a `reportId` other than 0, and `hasError` true for a JSON true
/// or, failing that, a `status` of exactly "failed".
[[nodiscard]] std::expected<core::IndexEntry, std::string> parse_question_record(const core::json::Value& record);

/// The question record as stored, read as a plain JSON value; nothing when none is stored.
[[nodiscard]] boost::asio::awaitable<store::StoreResult<std::optional<core::json::Value>>> read_question_record(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t question);

/// Brings the index of `key` in line with question `question`: afterwards it holds the record's
/// entry exactly once when the record exists, parses and belongs to the index, and no entry for it
/// otherwise. Writes only when the index changes (an absent index stays absent when nothing would
/// go in it): create-only when it was absent, else only over the version read. A lost race is
/// retried after the update's contention pause (`contention_delay`); after `kZororudIndexAttempts` lost races the answer is
/// ConcurrentUpdate "Ask history index {path}". Store failures are the Store kind.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> update_zororud_index(
    Engine& engine, std::uint64_t tenant, std::uint64_t question, ZororudIndexKey key);

}  // namespace tabrix::engine
