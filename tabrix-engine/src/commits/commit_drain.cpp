#include "tabrix-engine/commits/commit_drain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "platform/bounded.hpp"
#include "platform/random.hpp"
#include "commits/commit.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "dataset_store/commit_files.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/snapshots/snapshot_dates.hpp"
#include "views/view_loading.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

template <class T>
using Result = std::expected<T, EngineError>;

// The stored manifest of `version` as it is, tombstones included: a receipt of a closed version
// must not count, and the reading helpers hide tombstones as absent.
asio::awaitable<Result<std::optional<core::DatasetManifest>>> stored_manifest(std::shared_ptr<Engine> engine,
                                                                              std::uint64_t tenant,
                                                                              std::uint64_t dataset,
                                                                              std::uint64_t version) {
  if (auto hit = engine->caches().manifest_cache.get({tenant, dataset, version}, engine->clock().now()))
    co_return std::optional<core::DatasetManifest>(*hit);
  auto got = co_await store::get_json<core::DatasetManifest>(engine->store(),
                                                             dataset_manifest_path(tenant, dataset, version));
  if (!got) co_return std::unexpected(EngineError::from_store(std::move(got.error())));
  if (!*got) co_return std::optional<core::DatasetManifest>();
  co_return std::optional<core::DatasetManifest>(std::move((*got)->document));
}

// The stored receipts of the batch's operation ids, each with the manifest it names when it names
// one the pins have passed. The receipts are read in one many-object read, since most are absent and
// a job of the pool per id would cost more than the reads. Bytes that do not read as a receipt
// answer for nothing, as for the receipt writer.
asio::awaitable<Result<std::map<std::string, StoredReceipt>>> read_stored_receipts(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset, std::uint32_t generation,
    std::uint64_t current, const std::vector<CommitEntry>& entries) {
  std::set<std::string> ids;
  for (const CommitEntry& entry : entries)
    if (valid_operation_id(entry.operation.operation_id)) ids.insert(entry.operation.operation_id);
  std::vector<std::string> wanted(ids.begin(), ids.end());
  std::vector<std::string> paths;
  paths.reserve(wanted.size());
  for (const std::string& id : wanted) paths.push_back(dataset_subpath(tenant, dataset, receipt_path(generation, id)));
  auto got = co_await engine->store().get_objects_bytes(std::move(paths));
  std::map<std::string, StoredReceipt> out;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (!got[i]) co_return std::unexpected(EngineError::from_store(std::move(got[i].error())));
    if (!*got[i]) continue;
    auto receipt = store::decode_json<core::Receipt>(wanted[i], **got[i]);
    if (!receipt) continue;
    StoredReceipt stored{std::move(*receipt), std::nullopt};
    if (stored.receipt.manifest_version && *stored.receipt.manifest_version <= current) {
      auto published = co_await stored_manifest(engine, tenant, dataset, *stored.receipt.manifest_version);
      if (!published) co_return std::unexpected(std::move(published.error()));
      stored.published = std::move(*published);
    }
    out.emplace(std::move(wanted[i]), std::move(stored));
  }
  co_return out;
}

// The live keyed records of the generation by key: from the key-map cache when it holds this
// version, else one walk over the generation.
asio::awaitable<Result<std::map<std::string, std::uint64_t>>> load_key_index(Engine& engine,
                                                                             const GenerationView& view) {
  const GenerationKey key{view.tenant_id, view.dataset_id, view.manifest->version, view.manifest->commit_id};
  if (auto hit = engine.caches().key_map_cache.get(key, engine.clock().now()))
    co_return std::map<std::string, std::uint64_t>(hit->begin(), hit->end());
  std::map<std::string, std::uint64_t> keys;
  auto walked = co_await for_each_record_batch(view, false, [&keys](std::vector<core::Record> records) {
    for (const core::Record& record : records)
      if (record.key) keys.insert_or_assign(*record.key, record.record_id);
    return std::expected<void, EngineError>();
  });
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  co_return keys;
}

// The chunks holding the records that `entries` address by id, each decoded into the view's slot,
// several at once across the blocking pool: deciding the operations one by one would otherwise wait
// for each chunk's decode in turn, which for a change of rows spread over a large dataset is most
// of its time. A record that the change's read kept (`kept_chunk_records`) needs no chunk. Only a
// warming of the slots: the decisions still find every record themselves.
asio::awaitable<Result<void>> load_addressed_chunks(const GenerationView& view,
                                                    const std::vector<CommitEntry>& entries) {
  const std::vector<core::ChunkRef>& chunks = view.manifest->chunks;
  std::vector<bool> addressed(chunks.size(), false);
  std::vector<std::shared_ptr<const KeptRecords>> kept(chunks.size());
  std::vector<bool> looked_up(chunks.size(), false);
  for (const CommitEntry& entry : entries) {
    const std::optional<std::uint64_t>& id = entry.operation.record_id;
    if (!id || view.overlay->contains(*id)) continue;
    const std::optional<std::size_t> holder = chunk_holding(view, *id);
    if (!holder || addressed[*holder]) continue;
    if (!looked_up[*holder]) {
      kept[*holder] = kept_chunk_records(view, *holder);
      looked_up[*holder] = true;
    }
    if (kept[*holder] == nullptr || find_kept_record(*kept[*holder], *id) == nullptr) addressed[*holder] = true;
  }
  std::vector<std::size_t> wanted;
  for (std::size_t i = 0; i < addressed.size(); ++i)
    if (addressed[i]) wanted.push_back(i);
  if (wanted.size() < 2) co_return Result<void>();
  auto make = [&view, &wanted](std::size_t i) -> asio::awaitable<Result<bool>> {
    auto chunk = co_await load_chunk_rows(view, wanted[i]);
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    co_return true;
  };
  auto loaded = co_await qvr::platform::run_bounded<bool, EngineError>(wanted.size(), kAddressedChunkDecodesInFlight,
                                                                      make);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return Result<void>();
}

// The greatest snapshot date of the generation; rows without one do not make a date.
asio::awaitable<Result<std::optional<std::string>>> latest_snapshot_date(std::shared_ptr<const GenerationView> view,
                                                                         core::FieldDef column) {
  auto dates = co_await collect_snapshot_dates(*view, column);
  if (!dates) co_return std::unexpected(std::move(dates.error()));
  if (dates->empty() || dates->rbegin()->first.empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(dates->rbegin()->first);
}

// The receipts this commit stores: its applied ones, once per operation id (a repeat within the
// batch carries a copy of the same receipt).
std::vector<core::Receipt> own_receipts(const std::vector<core::Receipt>& receipts, const std::string& commit_id) {
  std::vector<core::Receipt> out;
  std::set<std::string> taken;
  for (const core::Receipt& receipt : receipts)
    if (receipt.commit_id == commit_id && taken.insert(receipt.operation_id).second) out.push_back(receipt);
  return out;
}

core::EngineEvent records_changed(std::uint64_t tenant, std::uint64_t dataset, const core::DatasetManifest& manifest,
                                  const std::vector<core::DeltaEntry>& deltas, const core::DatasetSchema& schema) {
  std::map<std::uint64_t, const core::Record*> last;
  for (const core::DeltaEntry& delta : deltas) last.insert_or_assign(delta.record.record_id, &delta.record);
  auto rows = std::make_shared<core::RowObjects>();
  rows->reserve(last.size());
  for (const auto& [id, record] : last) rows->push_back(core::row_object(*record, schema.fields));
  return core::events::RecordsChanged{tenant, dataset, manifest.generation, manifest.version, std::move(rows)};
}

void fill_caches(Engine& engine, std::uint64_t tenant, std::uint64_t dataset, const core::DatasetManifest& published,
                 const std::shared_ptr<const std::vector<core::DeltaEntry>>& deltas,
                 const std::optional<std::map<std::string, std::uint64_t>>& key_index) {
  const auto now = engine.clock().now();
  const core::FileRef& delta = published.deltas.back();
  engine.caches().delta_file_cache.insert(FrameKey{delta.path, tenant, dataset, delta.checksum}, deltas,
                                          delta_file_weight(*deltas), now);
  if (key_index) {
    auto keys = std::make_shared<const KeyMap>(key_index->begin(), key_index->end());
    const std::uint64_t weight = key_map_weight(*keys);
    engine.caches().key_map_cache.insert({tenant, dataset, published.version, published.commit_id}, std::move(keys),
                                         weight, now);
  }
}

// The batch's decisions against the dataset's current version: every entry decided in order, and
// nothing written.
struct DecidedBatch {
  WithVersion<core::Pins> pins;
  std::shared_ptr<const GenerationView> view;
  CommitBatchState state;
};

asio::awaitable<Result<DecidedBatch>> decide_batch(std::shared_ptr<Engine> engine, std::uint64_t tenant,
                                                   std::uint64_t dataset, const std::vector<CommitEntry>& entries,
                                                   std::shared_ptr<const core::DatasetSchema> schema) {
  auto fresh = co_await read_current_state(*engine, tenant, dataset);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  const std::uint64_t current = fresh->pins.value.current;
  auto view = co_await view_for_generation(engine, std::move(schema), tenant, dataset, std::move(fresh->manifest));
  if (!view) co_return std::unexpected(std::move(view.error()));
  const core::DatasetManifest& base = *(*view)->manifest;

  DecidedBatch out{std::move(fresh->pins), *view, new_commit_batch_state(*view, current, utc_now(*engine))};
  CommitBatchState& state = out.state;
  auto stored = co_await read_stored_receipts(engine, tenant, dataset, base.generation, current, entries);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  state.stored_receipts = std::move(*stored);
  if (state.key_index) {
    auto keys = co_await load_key_index(*engine, **view);
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    state.key_index = std::move(*keys);
  }
  if (state.snapshot_field && state.lock_older) {
    std::shared_ptr<const GenerationView> shared = *view;
    state.latest_snapshot_source = [shared, column = *state.snapshot_field]() {
      return latest_snapshot_date(shared, column);
    };
  }
  if (auto warmed = co_await load_addressed_chunks(**view, entries); !warmed)
    co_return std::unexpected(std::move(warmed.error()));
  for (const CommitEntry& entry : entries) {
    auto decided = co_await decide_operation(state, entry);
    if (!decided) co_return std::unexpected(std::move(decided.error()));
  }
  co_return out;
}

}  // namespace

asio::awaitable<std::expected<DecidedReceipts, EngineError>> decide_commit_batch(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset, std::vector<CommitEntry> entries,
    std::shared_ptr<const core::DatasetSchema> schema) {
  auto decided = co_await decide_batch(engine, tenant, dataset, entries, std::move(schema));
  if (!decided) co_return std::unexpected(std::move(decided.error()));
  co_return DecidedReceipts{std::move(decided->state.receipts), decided->view->manifest->version};
}

asio::awaitable<std::expected<DrainedBatch, EngineError>> drain_commit_batch(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset, std::vector<CommitEntry> entries,
    std::shared_ptr<const core::DatasetSchema> schema, const store::Lease& lease,
    std::optional<StorageLimitScope> storage) {
  auto decided = co_await decide_batch(engine, tenant, dataset, entries, schema);
  if (!decided) co_return std::unexpected(std::move(decided.error()));
  auto* pins = &decided->pins;
  const std::shared_ptr<const GenerationView> view = decided->view;
  const core::DatasetManifest& base = *view->manifest;
  CommitBatchState& state = decided->state;
  if (!state.changed()) co_return DrainedBatch{std::move(state.receipts), std::nullopt};

  auto reservation = co_await reserve_version(*engine, tenant, dataset, lease, *pins, NewGeneration::No);
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  const std::string commit_id = qvr::platform::random_uuid_hex(engine->random());
  auto deltas = std::make_shared<const std::vector<core::DeltaEntry>>(std::move(state.deltas));
  CommitFileNames names{tenant, dataset, base.generation, base.next_seq, commit_id};
  auto files = co_await write_commit_files(*engine, std::move(names), deltas, std::move(state.history),
                                           std::move(state.index_deltas));
  if (!files) {
    auto closed = co_await abandon_reservation(*engine, *reservation);
    (void)closed;  // a later writer closes the version if this could not
    co_return std::unexpected(std::move(files.error()));
  }

  core::DatasetManifest next = committed_manifest(base, reservation->version, *files, commit_id, state.now);
  next.record_count = static_cast<std::uint64_t>(std::max<std::int64_t>(state.record_count, 0));
  next.next_record_id = state.next_record_id;

  for (core::Receipt& receipt : state.receipts) {
    if (receipt.status != core::ReceiptStatus::Applied || receipt.manifest_version) continue;
    receipt.manifest_version = next.version;
    receipt.commit_id = commit_id;
  }
  // Receipts go after the manifest: a writer that finds its version closed stops before them.
  const Engine& reader = *engine;
  ReceiptTarget target{tenant, dataset, base.generation, reservation->reserved};
  PublishStep store_receipts = [&reader, &target, &state, &commit_id]() -> asio::awaitable<Result<void>> {
    auto written = co_await write_receipts(reader.store(), target, own_receipts(state.receipts, commit_id));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return Result<void>();
  };
  auto published = co_await publish_manifest(*engine, *reservation, next, lease, storage, store_receipts);
  if (!published) co_return std::unexpected(std::move(published.error()));

  fill_caches(*engine, tenant, dataset, next, deltas, state.key_index);
  core::EngineEvent change = records_changed(tenant, dataset, next, *deltas, *schema);
  co_return DrainedBatch{std::move(state.receipts), std::move(change)};
}

}  // namespace tabrix::engine
