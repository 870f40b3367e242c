/*
 * Stores run logs as one JSON document each, under a tenant's folder for the month of the start.
 * The start time in milliseconds feeds both the object name and, where none is given, the log's
 * id.
 */
#include "tabrix-engine/runs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "tabrix-core/workspace/run_log_bounds.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {

std::uint64_t run_start_millis(const core::RunLog& log) {
  const std::int64_t seconds = log.started_at.unix_seconds();
  // A leap second's fraction past 1 s stays inside second 59, so the start keeps its minute.
  const std::int64_t millis = std::min<std::int64_t>(log.started_at.wall().nanosecond() / 1'000'000, 999);
  const std::int64_t total = seconds * 1000 + millis;
  // Starts before 1970 become 0, since the result is unsigned.
  return total < 0 ? 0 : static_cast<std::uint64_t>(total);
}

// Zero padding to 13 digits makes names sort by start time as text, and the random half separates
// runs that start in the same millisecond. A start of 1000250 with random bits 42 gives
// "0000001000250-0000002a".
std::string run_object_name(Engine& engine, const core::RunLog& log) {
  return fmt::format("{:013}-{:08x}", run_start_millis(log), engine.random().bits() & 0xFFFF'FFFFu);
}

std::string run_doc_path(std::uint64_t tenant, std::string_view month, std::string_view name) {
  return fmt::format("{}/{}/{}.json", fmt::format("u{}/runs", tenant), month, name);
}

boost::asio::awaitable<store::StoreResult<core::RunLog>> create_run_record(Engine& engine, std::uint64_t tenant,
                                                                          core::RunLog log) {
  log = core::bound_run_log_texts(std::move(log));
  // An id of 0 asks for a new one: a start of 1000250 gives an id from 1000250000 to 1000250999.
  // The returned log carries the id.
  if (log.run_log_id == 0) {
    // Unsigned arithmetic: a start far in the future wraps rather than overflowing.
    log.run_log_id = run_start_millis(log) * 1000u + random_below(engine.random(), 1000);
  }
  const std::string path = run_doc_path(tenant, core::format_month_key(log.started_at), run_object_name(engine, log));
  auto created = co_await store::create_json(engine.store(), path, log);
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return log;
}

// A missing record is an empty optional, not an error.
boost::asio::awaitable<store::StoreResult<std::optional<core::RunLog>>> read_run_record(const store::DocumentStore& store,
                                                                                       std::string path) {
  auto read = co_await store::get_json<core::RunLog>(store, std::move(path));
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!*read) co_return std::nullopt;
  co_return std::move((*read)->document);
}

}  // namespace tabrix::engine
