/*
 * Records each run as a JSON document of its own and lists a workspace's runs from the latest
 * start backwards. The path carries the order: a month folder, then a name that opens with the
 * start in milliseconds, so sorting paths as text sorts runs by time without opening them.
 * create_run_record fills in what the path and record need and tries fresh names on a clash, and
 * record_source_edit_run builds on it for edits. list_runs reads the sorted paths in batches and
 * stops as soon as enough runs pass the filter.
 */
#include "tabrix-engine/live/runs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "platform/bounded.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-core/desktop/run_log_bounds.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/updates/free_name.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

// Matched by position with the values given to emit_if_enabled, so both must change together.
constexpr std::string_view kTenantDatasetError[] = {"tenant", "dataset", "error"};
constexpr core::trace::EventDef kSourceEditNotLogged{core::trace::Level::Warn, "tabrix_engine::runs",
                                                     "the source edit's run log entry was not written",
                                                     kTenantDatasetError, __FILE__, __LINE__};

// One read of a batch, kept as a value whatever it gives: the batch is consumed in path order,
// and a failed read past the point where the limit is met must not fail the listing.
struct RunRead {
  // Index within the batch, not within the whole listing; list_runs sorts by it to get path order
  // back.
  std::size_t position = 0;
  store::StoreResult<std::optional<core::RunLog>> read;
};

// A store failure goes inside the RunRead, so the outer expected holds a value even then and the
// batch runs on. Store and path are taken by value, so the coroutine frame owns them while it is
// suspended.
asio::awaitable<std::expected<RunRead, EngineError>> read_run_at(store::DocumentStore store, std::size_t position,
                                                                 std::string path) {
  auto read = co_await read_run_record(store, std::move(path));
  co_return RunRead{position, std::move(read)};
}

// An unset filter lets every run through; when both are set, both must match.
bool passes(const RunFilter& filter, const core::RunLog& log) {
  return (!filter.dataset || log.dataset_id == *filter.dataset) && (!filter.report || log.report_id == *filter.report);
}

}  // namespace

std::uint64_t run_start_millis(const core::RunLog& log) {
  const std::int64_t seconds = log.started_at.unix_seconds();
  // A leap second's fraction past 1 s stays inside second 59, so the start keeps its minute.
  const std::int64_t millis = std::min<std::int64_t>(log.started_at.wall().nanosecond() / 1'000'000, 999);
  // For example, 1700000000 s and 250000000 ns give 1700000000250. A start before 1970 would be
  // negative and becomes 0, which keeps the result unsigned.
  const std::int64_t total = seconds * 1000 + millis;
  return total < 0 ? 0 : static_cast<std::uint64_t>(total);
}

std::string run_object_name(Engine& engine, const core::RunLog& log) {
  // Zero padding to 13 digits makes text order equal time order up to 9999999999999 ms. A start of
  // 1700000000250 with random bits 0x1a2b gives "1700000000250-00001a2b".
  return fmt::format("{:013}-{:08x}", run_start_millis(log), engine.random().bits() & 0xFFFF'FFFFu);
}


std::string run_doc_path(std::uint64_t tenant, std::string_view month, std::string_view name) {
  return fmt::format("{}/{}/{}.json", runs_prefix(tenant), month, name);
}

boost::asio::awaitable<store::StoreResult<core::RunLog>> create_run_record(Engine& engine, std::uint64_t tenant,
                                                                          core::RunLog log) {
  log = core::bound_run_log_texts(std::move(log));
  // The folder decides whose run it is; a record that named another workspace would be listed
  // here as that one's.
  log.workspace_id = tenant;
  // An id the caller has set is kept. Otherwise the start leaves room for three random digits:
  // 1700000000250 gives an id from 1700000000250000 to 1700000000250999. It is drawn once, before
  // the attempts, so a retry changes the name but not the id.
  if (log.run_log_id == 0) {
    // Unsigned arithmetic: a start far in the future wraps rather than overflowing.
    log.run_log_id = run_start_millis(log) * 1000u + qvr::platform::random_below(engine.random(), 1000);
  }
  const std::string month = core::format_month_key(log.started_at);
  // A name is taken only when another run started in the same millisecond and drew the same 32
  // bits: a fresh draw then almost surely finds a free name, and the run is recorded after all.
  auto attempt = [&]() -> boost::asio::awaitable<store::StoreResult<core::RunLog>> {
    // The name is drawn inside the attempt, so each retry tries a different path.
    const std::string path = run_doc_path(tenant, month, run_object_name(engine, log));
    auto created = co_await store::create_json(engine.store(), path, log);
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return log;
  };
  // Tells a name clash, which a new draw can cure, from other store errors.
  auto taken = [](const store::StoreError& error) { return error.is_already_exists(); };
  co_return co_await with_free_name<store::StoreResult<core::RunLog>>(static_cast<int>(kRunNameAttempts),
                                                                     std::move(attempt), taken);
}

boost::asio::awaitable<store::StoreResult<std::optional<core::RunLog>>> read_run_record(const store::DocumentStore& store,
                                                                                       std::string path) {
  auto read = co_await store::get_json<core::RunLog>(store, std::move(path));
  if (!read) co_return std::unexpected(std::move(read.error()));
  // No document at the path is an empty result, not an error; list_runs relies on this to skip
  // such runs.
  if (!*read) co_return std::nullopt;
  co_return std::move((*read)->document);
}

// An edit is logged as a run that starts and finishes at the same instant with outcome Ok. The
// function returns nothing, so a failed write shows up only as a warning and does not reach the
// caller as an error.
asio::awaitable<void> record_source_edit_run(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                                             std::uint64_t user, std::string source,
                                             std::optional<std::string> message) {
  const core::UtcDateTime now = utc_now(engine);
  core::RunLog log;
  log.workspace_id = tenant;
  log.dataset_id = dataset;
  log.kind = core::RunKind::Edit;
  log.source = std::move(source);
  log.user_id = user;
  log.started_at = now;
  log.finished_at = now;
  log.outcome = core::RunOutcome::Ok;
  log.message = std::move(message).value_or("");
  auto created = co_await create_run_record(engine, tenant, std::move(log));
  if (!created) {
    core::trace::emit_if_enabled(kSourceEditNotLogged, tenant, dataset, EngineError::from_store(created.error()).to_string());
  }
}

// A request for 0 runs becomes 1, and one above kRunListMax is cut to it.
std::uint64_t run_list_limit(std::uint64_t top) noexcept { return std::clamp<std::uint64_t>(top, 1, kRunListMax); }

asio::awaitable<std::expected<std::vector<core::RunLog>, EngineError>> list_runs(Engine& engine, std::uint64_t tenant,
                                                                                RunFilter filter) {
  const std::uint64_t limit = run_list_limit(filter.top);
  auto listed = co_await engine.store().list_objects(runs_prefix(tenant));
  if (!listed) co_return std::unexpected(EngineError::from_store(std::move(listed.error())));
  std::vector<std::string> paths;
  paths.reserve(listed->size());
  for (const store::ObjectEntry& entry : *listed) paths.push_back(entry.path);
  // Descending text order puts the latest month first and the latest start first within it,
  // whatever order the store listed the paths in.
  std::sort(paths.begin(), paths.end(), std::greater<>());

  std::vector<core::RunLog> out;
  for (std::size_t first = 0; first < paths.size(); first += kRunListBatch) {
    const std::size_t count = std::min(kRunListBatch, paths.size() - first);
    const store::DocumentStore& store = engine.store();
    // i counts from 0 in each batch, so first + i finds the path while i alone becomes the
    // position.
    auto reads = co_await qvr::platform::run_bounded<RunRead, EngineError>(
        count, kRunReadsInFlight, [&](std::size_t i) { return read_run_at(store, i, paths[first + i]); });
    if (!reads) co_return std::unexpected(std::move(reads.error()));
    std::sort(reads->begin(), reads->end(),
              [](const RunRead& a, const RunRead& b) { return a.position < b.position; });
    for (RunRead& done : *reads) {
      // Only a failure met before the limit ends the listing; later reads of the same batch are
      // dropped unseen.
      if (!done.read) co_return std::unexpected(EngineError::from_store(std::move(done.read.error())));
      // The filter needs the record's content, so the limit counts runs that pass, and a rare
      // match can take many batches to find.
      if (!*done.read || !passes(filter, **done.read)) continue;
      out.push_back(std::move(**done.read));
      if (out.size() >= limit) co_return out;
    }
  }
  co_return out;
}

}  // namespace tabrix::engine
