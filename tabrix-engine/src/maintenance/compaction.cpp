/*
 * Rewrites a dataset once its current manifest names enough delta files. compact_dataset drives
 * it: due_now loads the stored state and applies compaction_due, and compact_under_lease repeats
 * that test and hands the work to the row rewrite. An empty optional travels back as "not due",
 * apart from errors, and the lease is released before either is returned.
 */
#include "maintenance/compaction.hpp"

#include <string>
#include <utility>

#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "log_events.hpp"
#include "imports/row_rewrite.hpp"
#include "tabrix-store/lease.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

using Compacted = std::expected<std::optional<std::uint64_t>, EngineError>;

// Read from the store, not the caches: a version another process published is judged as it is.
asio::awaitable<std::expected<bool, EngineError>> due_now(Engine& engine, std::uint64_t tenant,
                                                          std::uint64_t dataset) {
  auto fresh = co_await read_current_state(engine, tenant, dataset);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  co_return compaction_due(fresh->manifest, engine.settings());
}

asio::awaitable<Compacted> compact_under_lease(std::shared_ptr<Engine> engine, std::uint64_t tenant,
                                               std::uint64_t dataset, const store::Lease& lease) {
  auto due = co_await due_now(*engine, tenant, dataset);
  if (!due) co_return std::unexpected(std::move(due.error()));
  if (!*due) co_return std::nullopt;
  // The inner nullopt is a successful answer that means "no replacement", so the row is written
  // again unchanged; a failure would be the unexpected side instead.
  const RecordTransform keep_every_row = [](const core::Record&) {
    return std::expected<std::optional<core::Record>, EngineError>(std::nullopt);
  };
  // Named rather than a temporary in the co_await: g++ 12 destroys such temporaries twice.
  RowRewrite purpose{"compaction", 0, false};
  auto rewritten =
      co_await rewrite_rows_under_lease(engine, tenant, dataset, lease, std::move(purpose), keep_every_row);
  if (!rewritten) co_return std::unexpected(std::move(rewritten.error()));
  co_return rewritten->version;
}

}  // namespace

// The threshold itself counts: with compact_after_deltas at 8, seven deltas are not due and eight
// are. A setting of 0 would make every manifest due, even one without deltas.
bool compaction_due(const core::DatasetManifest& manifest, const EngineSettings& settings) noexcept {
  return manifest.deltas.size() >= settings.compact_after_deltas;
}

asio::awaitable<Compacted> compact_dataset(std::shared_ptr<Engine> engine, std::uint64_t tenant,
                                           std::uint64_t dataset) {
  auto due = co_await due_now(*engine, tenant, dataset);
  if (!due) co_return std::unexpected(std::move(due.error()));
  if (!*due) co_return std::nullopt;

  auto lease = co_await acquire_dataset_lease(*engine, tenant, dataset);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto compacted = co_await compact_under_lease(engine, tenant, dataset, *lease);
  // Released before the result is looked at, so that a failed rewrite gives the lease back too.
  // The lease is moved from here and must not be used below.
  co_await store::release_lease(std::move(*lease));
  // Both tests are needed: the first rules out an error, the second the case where the repeated
  // check found nothing due.
  if (compacted && *compacted) log_events::compacted(tenant, dataset, std::to_string(**compacted));
  co_return compacted;
}

}  // namespace tabrix::engine
