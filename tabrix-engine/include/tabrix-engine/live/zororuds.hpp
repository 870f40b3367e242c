#pragma once
// Question records ("u{tenant}/zororuds/{id}.json") and the Ask history indexes beside them:
// keeping an index in line with one record.

#include <boost/asio/awaitable.hpp>

#include <chrono>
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

namespace tabrix::engine {

class Engine;
class Random;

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

/// "u{tenant}/zororuds/{id}.json"
[[nodiscard]] std::string question_record_path(std::uint64_t tenant, std::uint64_t question);
/// "u{tenant}/zororuds/by-month/{month}.json"
[[nodiscard]] std::string questions_month_path(std::uint64_t tenant, std::string_view month);
/// The index document of `key`: by user "u{tenant}/zororuds/by-user/{user}.json", by month as
/// `questions_month_path`.
[[nodiscard]] std::string zororud_index_path(std::uint64_t tenant, const ZororudIndexKey& key);
/// The UTC month of `at`, "YYYY-MM".
[[nodiscard]] std::string month_log_path(const core::UtcDateTime& at);

/// The index entry of a question record: its `zororudId` and `userId` (unsigned integers) and
/// `createdAt` (an RFC 3339 date-time). Refused with "an zororud is a JSON object", "zororudId is
/// missing", "userId is missing" or "createdAt is missing or not a date-time".
[[nodiscard]] std::expected<core::IndexEntry, std::string> parse_question_record(const core::json::Value& record);

/// The question record as stored, read as a plain JSON value; nothing when none is stored.
[[nodiscard]] boost::asio::awaitable<store::StoreResult<std::optional<core::json::Value>>> read_question_record(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t question);

/// The pause after losing attempt `attempt` (from 0) of a question-record loop: 2 × min(attempt,
/// 10) ms, plus 0–6 ms drawn from `random` (one draw), so writers that lost together spread.
[[nodiscard]] std::chrono::milliseconds zororud_retry_delay(Random& random, unsigned attempt);

/// Waits `zororud_retry_delay` with the engine's randomness on the runtime's timer.
[[nodiscard]] boost::asio::awaitable<void> zororud_retry_pause(Engine& engine, unsigned attempt);

/// Brings the index of `key` in line with question `question`: afterwards it holds the record's
/// entry exactly once when the record exists, parses and belongs to the index, and no entry for it
/// otherwise. Writes only when the index changes (an absent index stays absent when nothing would
/// go in it): create-only when it was absent, else only over the version read. A lost race is
/// retried after `zororud_retry_pause`; after `kZororudIndexAttempts` lost races the answer is
/// ConcurrentUpdate "Ask history index {path}". Store failures are the Store kind.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> update_zororud_index(
    Engine& engine, std::uint64_t tenant, std::uint64_t question, ZororudIndexKey key);

}  // namespace tabrix::engine
