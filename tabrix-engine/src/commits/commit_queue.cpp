#include "tabrix-engine/commits/commit_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "tabrix-engine/commits/commit_drain.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/row_access/connected_datasets.hpp"
#include "tabrix-engine/views/row_scopes.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/events.hpp"
#include "log_events.hpp"
#include "tabrix-store/lease.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

using Reply = qvr::platform::OneShotSender<CommitReply>;

std::shared_ptr<CommitSlot> commit_slot(Engine& engine, std::uint64_t tenant, std::uint64_t dataset) {
  std::shared_ptr<CommitSlot> slot;
  engine.commit_slots.update({tenant, dataset}, [&slot](std::optional<std::shared_ptr<CommitSlot>> held) {
    slot = held ? std::move(*held) : std::make_shared<CommitSlot>();
    return std::optional<std::shared_ptr<CommitSlot>>(slot);
  });
  return slot;
}

// The head of the queue up to `most` operations, stopping before the first one queued under
// another storage scope than the head's: one batch publishes under one scope. A request kept
// whole is taken all at once or left for the next batch, and at the head it is taken past `most`.
std::vector<QueuedOperation> take_batch(CommitSlot& slot, std::size_t most) {
  std::lock_guard lock(slot.queue_mutex);
  std::size_t n = 0;
  while (n < slot.queue.size() && slot.queue[n].storage == slot.queue.front().storage) {
    const std::size_t span = std::max<std::size_t>(slot.queue[n].whole, 1);
    if (n > 0 && n + span > most) break;
    // A request is queued under one lock, so all of it is there.
    n = std::min(n + span, slot.queue.size());
  }
  std::vector<QueuedOperation> batch(std::make_move_iterator(slot.queue.begin()),
                                     std::make_move_iterator(slot.queue.begin() + static_cast<std::ptrdiff_t>(n)));
  slot.queue.erase(slot.queue.begin(), slot.queue.begin() + static_cast<std::ptrdiff_t>(n));
  return batch;
}

// One batch under the dataset's commit lease, given back whatever the drain's outcome.
asio::awaitable<std::expected<DrainedBatch, EngineError>> run_batch(std::shared_ptr<Engine> engine,
                                                                    std::uint64_t tenant, std::uint64_t dataset,
                                                                    std::vector<CommitEntry> entries,
                                                                    std::optional<StorageLimitScope> storage) {
  auto schema = co_await read_dataset_schema_doc(*engine, tenant, dataset);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  auto lease = co_await acquire_dataset_lease(*engine, tenant, dataset);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto shared_schema = std::make_shared<const core::DatasetSchema>(std::move(schema->value));
  auto drained = co_await drain_commit_batch(engine, tenant, dataset, std::move(entries), std::move(shared_schema),
                                             *lease, storage);
  co_await store::release_lease(std::move(*lease));
  co_return drained;
}

asio::awaitable<void> answer_batch(std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset,
                                   std::vector<QueuedOperation> batch) {
  const std::optional<StorageLimitScope> storage = batch.empty() ? std::nullopt : batch.front().storage;
  std::vector<CommitEntry> entries;
  std::vector<Reply> replies;
  entries.reserve(batch.size());
  replies.reserve(batch.size());
  for (QueuedOperation& queued : batch) {
    entries.push_back(std::move(queued.entry));
    replies.push_back(std::move(queued.reply));
  }
  auto drained = co_await run_batch(engine, tenant, dataset, std::move(entries), storage);
  if (!drained) {
    log_events::commit_drain_failed(tenant, dataset, drained.error().to_string());
    for (Reply& reply : replies) reply.send(std::unexpected(copy_commit_error(drained.error())));
    co_return;
  }
  if (drained->change) {
    broadcast_engine_event(engine->events(), std::move(*drained->change));
    // The commit is stored whatever happens here; readers of connected datasets only miss a notice.
    auto told = co_await propagate_to_connected_datasets(*engine, tenant, dataset);
    if (!told) log_events::telling_connected_about_commit_failed(tenant, dataset, told.error().to_string());
  }
  // Pairs by position; a reply without a receipt is dropped, and its request reads that.
  const std::size_t answered = std::min(replies.size(), drained->receipts.size());
  for (std::size_t i = 0; i < answered; ++i) replies[i].send(std::move(drained->receipts[i]));
}

// Drains the slot until its queue is empty. Runs detached, owning the engine and the slot, so no
// caller's departure can stop it between a batch's steps.
asio::awaitable<void> drain_queue(std::shared_ptr<Engine> engine, std::shared_ptr<CommitSlot> slot,
                                  std::uint64_t tenant, std::uint64_t dataset) {
  auto guard = co_await slot->drain_lock.lock();
  // One turn of the runtime first, so that requests arriving together queue before the first take
  // and share its batch.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  const std::size_t most = std::max<std::uint64_t>(engine->settings().max_commit_batch, 1);
  for (;;) {
    auto batch = take_batch(*slot, most);
    if (batch.empty()) break;
    co_await answer_batch(engine, tenant, dataset, std::move(batch));
  }
}

}  // namespace

asio::awaitable<std::expected<std::vector<core::Receipt>, EngineError>> commit_dataset(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset,
    std::vector<core::Operation> operations, std::optional<core::RowFilter> row_access, std::uint64_t actor,
    bool keys_fixed, std::optional<StorageLimitScope> storage, KeepWhole whole) {
  // A writer's ["*"] entry limits nothing, as it does for the same person reading.
  if (row_access) row_access = without_all_values_entries(*row_access);
  // Another workspace's limit never refuses this dataset; forgetting it lets the operations share
  // batches with requests that carry no limit.
  if (storage && storage->tenant != tenant) storage.reset();
  auto executor = co_await asio::this_coro::executor;
  auto slot = commit_slot(*engine, tenant, dataset);
  std::vector<QueuedOperation> queued;
  std::vector<qvr::platform::OneShotReceiver<CommitReply>> waits;
  queued.reserve(operations.size());
  waits.reserve(operations.size());
  for (core::Operation& operation : operations) {
    auto [reply, wait] = qvr::platform::make_oneshot<CommitReply>(executor);
    queued.push_back(
        QueuedOperation{CommitEntry{std::move(operation), row_access, actor, keys_fixed}, std::move(reply), storage, 0});
    waits.push_back(std::move(wait));
  }
  if (whole == KeepWhole::Yes && !queued.empty()) queued.front().whole = queued.size();
  {
    std::lock_guard lock(slot->queue_mutex);
    for (QueuedOperation& one : queued) slot->queue.push_back(std::move(one));
  }
  asio::co_spawn(executor, drain_queue(engine, slot, tenant, dataset), asio::detached);

  std::vector<core::Receipt> receipts;
  receipts.reserve(waits.size());
  for (auto& wait : waits) {
    auto reply = co_await wait.receive();
    if (!reply) co_return std::unexpected(EngineError::corrupt("commit drain dropped an operation"));
    if (!*reply) co_return std::unexpected(std::move(reply->error()));
    receipts.push_back(std::move(**reply));
  }
  co_return receipts;
}

asio::awaitable<std::expected<DecidedReceipts, EngineError>> decide_dataset_commit(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset,
    std::vector<core::Operation> operations, std::optional<core::RowFilter> row_access, std::uint64_t actor,
    bool keys_fixed) {
  if (row_access) row_access = without_all_values_entries(*row_access);
  auto schema = co_await read_dataset_schema_doc(*engine, tenant, dataset);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  std::vector<CommitEntry> entries;
  entries.reserve(operations.size());
  for (core::Operation& operation : operations)
    entries.push_back(CommitEntry{std::move(operation), row_access, actor, keys_fixed});
  co_return co_await decide_commit_batch(engine, tenant, dataset, std::move(entries),
                                         std::make_shared<const core::DatasetSchema>(std::move(schema->value)));
}

std::optional<std::uint64_t> newest_applied_version(std::span<const core::Receipt> receipts) noexcept {
  std::optional<std::uint64_t> newest;
  for (const core::Receipt& receipt : receipts) {
    if (receipt.status != core::ReceiptStatus::Applied || !receipt.manifest_version) continue;
    newest = std::max(newest.value_or(0), *receipt.manifest_version);
  }
  return newest;
}

}  // namespace tabrix::engine
