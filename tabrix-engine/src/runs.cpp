#include "tabrix-engine/runs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <utility>

#include "tabrix-core/workspace/run_log_bounds.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-store/lease.hpp"

namespace tabrix::engine {
namespace {

std::uint32_t thread_random() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

}  // namespace

std::uint64_t run_start_millis(const core::RunLog& log) {
  const std::int64_t seconds = log.started_at.unix_seconds();
  // A leap second's fraction past 1 s stays inside second 59, so the start keeps its minute.
  const std::int64_t millis = std::min<std::int64_t>(log.started_at.wall().nanosecond() / 1'000'000, 999);
  const std::int64_t total = seconds * 1000 + millis;
  return total < 0 ? 0 : static_cast<std::uint64_t>(total);
}

std::string run_object_name(const core::RunLog& log) {
  // The first 8 hex digits of a v4 UUID are all random bits.
  return fmt::format("{:013}-{}", run_start_millis(log), store::new_holder_id().substr(0, 8));
}

std::string run_doc_path(std::uint64_t tenant, std::string_view month, std::string_view name) {
  return fmt::format("{}/{}/{}.json", fmt::format("u{}/runs", tenant), month, name);
}

boost::asio::awaitable<store::StoreResult<core::RunLog>> create_run_record(const store::DocumentStore& store,
                                                                          std::uint64_t tenant, core::RunLog log) {
  log = core::bound_run_log_texts(std::move(log));
  if (log.run_log_id == 0) {
    // Unsigned arithmetic: a start far in the future wraps rather than overflowing.
    log.run_log_id = run_start_millis(log) * 1000u + (thread_random() & 0xFFFFu) % 1000u;
  }
  const std::string path = run_doc_path(tenant, core::format_month_key(log.started_at), run_object_name(log));
  auto created = co_await store::create_json(store, path, log);
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return log;
}

}  // namespace tabrix::engine
