#include "tabrix-engine/imports/import_publish.hpp"

#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "platform/random.hpp"
#include "platform/started.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/row_access/connected_datasets.hpp"
#include "tabrix-engine/facade.hpp"
#include "tabrix-engine/views/index_rebuild.hpp"
#include "log_events.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

template <class T>
using Result = std::expected<T, EngineError>;

// The last chunk and the index files. A fresh generation holds no earlier index file, so index
// generations start at 1. The index files are made as soon as the last chunk's records are in
// the postings, while its file is still written; a failure of the chunk comes first.
asio::awaitable<Result<std::vector<core::IndexRef>>> write_last_files(Engine& engine, PendingImport& import) {
  using Refs = Result<std::vector<core::IndexRef>>;
  ImportChunkFlights flights(engine, import);
  // No await inside a conditional expression: g++ 12 destroys what such an await gives twice.
  auto started = co_await flights.flush();
  Result<void> postings = started;
  if (started) postings = co_await flights.settle_postings();
  std::optional<qvr::platform::Started<Refs>> indexes;
  if (postings) {
    const auto executor = co_await asio::this_coro::executor;
    IndexRebuildTarget target{import.tenant, import.dataset, import.generation(), 0, {}};
    indexes.emplace(
        qvr::platform::start_now(executor, write_rebuilt_indexes(engine, std::move(target), std::move(import.filter_values))));
  }
  auto settled = co_await flights.settle();
  std::optional<Refs> refs;
  if (indexes) refs.emplace(co_await indexes->wait());
  if (!started) co_return std::unexpected(std::move(started.error()));
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  if (!postings) co_return std::unexpected(std::move(postings.error()));
  co_return std::move(*refs);
}

// The files of the import, its manifest, its record and the publication. A failure closes the
// reserved version (`publish_manifest` closes it itself).
asio::awaitable<Result<core::ImportResult>> write_and_publish(Engine& engine, PendingImport& import,
                                                              std::optional<StorageLimitScope> storage) {
  auto indexes = co_await write_last_files(engine, import);
  if (!indexes) {
    auto closed = co_await abandon_reservation(engine, import.reservation);
    (void)closed;  // a version left open is closed by the next writer's reservation
    co_return std::unexpected(std::move(indexes.error()));
  }

  core::DatasetManifest manifest =
      core::new_manifest(import.generation(), qvr::platform::random_uuid_hex(engine.random()), utc_now(engine));
  manifest.version = import.reservation.version;
  manifest.chunks = std::move(import.chunks);
  manifest.indexes = std::move(*indexes);
  manifest.record_count = import.next_record_id - 1;
  manifest.next_record_id = import.next_record_id;
  manifest.next_seq = 1;
  manifest.import_id = import.import_id;
  manifest.last_import_at = utc_now(engine);
  const core::ImportResult result = import_result_from_manifest(import.dataset, import.import_id, manifest);
  // The record goes down before the pins move: an importer that dies once they moved has left its
  // result, and a repeat finds it whatever was published since.
  PublishStep record = [&engine, &import, &result]() {
    return store_import_record(engine, import.tenant, result, import.replaces_record);
  };
  auto published = co_await publish_manifest(engine, import.reservation, manifest, import.lease, storage, record);
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return result;
}

}  // namespace

asio::awaitable<Result<core::ImportResult>> publish_import(Engine& engine, PendingImport import,
                                                           std::optional<StorageLimitScope> storage) {
  const std::uint64_t tenant = import.tenant;
  const std::uint64_t dataset = import.dataset;
  auto published = co_await write_and_publish(engine, import, storage);
  co_await store::release_lease(std::move(import.lease));
  if (!published) co_return std::unexpected(std::move(published.error()));
  const core::ImportResult& result = *published;

  auto noted = co_await note_dataset_on_catalog(engine, tenant, dataset);
  if (!noted) log_events::noting_import_on_catalog_failed(tenant, dataset, noted.error().to_string());
  log_events::import_published(tenant, dataset, result.generation, result.record_count, import.by);
  co_await announce_dataset_replaced(engine, tenant, dataset, result.generation);
  // The rows are published whatever happens here; the datasets they limit only miss one notice.
  auto told = co_await propagate_to_connected_datasets(engine, tenant, dataset);
  if (!told) log_events::telling_connected_about_import_failed(tenant, dataset, told.error().to_string());
  co_return result;
}

}  // namespace tabrix::engine
