#include "tabrix-engine/imports/imports.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "platform/bounded.hpp"
#include "platform/started.hpp"
#include "tabrix-core/storage/operation.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "dataset_store/commit_files.hpp"
#include "tabrix-engine/facade.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

template <class T>
using Result = std::expected<T, EngineError>;

EngineError record_of_another_import(std::string_view import_id, std::string_view other) {
  return EngineError::invalid(fmt::format("import record of '{}' belongs to import '{}'", import_id, other));
}

EngineError recorded_by_another(std::string_view import_id) {
  return EngineError::concurrent_update(fmt::format("import '{}' was recorded by another writer", import_id));
}

const core::ImportResult& import_part(const core::ImportResult& result) { return result; }
const core::ImportResult& import_part(const core::AppendResult& result) { return result.import; }
const core::ImportResult& import_part(const core::ReloadResult& result) { return result.import; }

// A record as stored, with the store version that a replacement is conditional on.
template <class Recorded>
struct StoredRecord {
  Recorded result;
  store::ObjectVersion version;
};

// Ids differing only in case share a document on stores that fold case, so a record counts only
// when it names exactly this import.
template <class Recorded>
asio::awaitable<Result<std::optional<StoredRecord<Recorded>>>> read_stored_record(Engine& engine, std::uint64_t tenant,
                                                                                 std::uint64_t dataset,
                                                                                 std::string_view import_id) {
  auto got = co_await store::get_json<Recorded>(engine.store(), dataset_import_path(tenant, dataset, import_id));
  if (!got) co_return std::unexpected(EngineError::from_store(std::move(got.error())));
  if (!*got) co_return std::nullopt;
  const std::string& named = import_part((*got)->document).import_id;
  if (named != import_id) co_return std::unexpected(record_of_another_import(import_id, named));
  co_return StoredRecord<Recorded>{std::move((*got)->document), std::move((*got)->version)};
}

// When a record write may replace what it finds. Before the pins move, only the very record the
// begin judged under the lease: anything else there was written by another request with the id,
// which may be about to publish. Once the version is published, any record that does not answer.
enum class RecordMoment : bool { BeforePublication, AfterPublication };

template <class Recorded>
asio::awaitable<Result<void>> write_result_record(Engine& engine, std::uint64_t tenant, const Recorded& result,
                                                  std::optional<store::ObjectVersion> expected, RecordMoment moment) {
  const core::ImportResult& names = import_part(result);
  const std::string path = dataset_import_path(tenant, names.dataset_id, names.import_id);
  std::optional<EngineError> last;
  // A write that failed may still have put the record in place without making it durable (its
  // folder's sync failed): a later attempt that finds it must write it again, not count it done.
  bool unsure = false;
  for (int attempt = 0; attempt < kImportRecordAttempts; ++attempt) {
    // Two awaits in one conditional expression are destroyed twice by g++ 12.
    store::StoreResult<store::ObjectVersion> written = std::unexpected(store::StoreError::conflict(path));
    if (expected) {
      written = co_await store::update_json(engine.store(), path, result, *expected);
    } else {
      written = co_await store::create_json(engine.store(), path, result);
    }
    if (written) co_return Result<void>();
    if (!written.error().is_already_exists() && !written.error().is_conflict()) {
      last = EngineError::from_store(std::move(written.error()));
      unsure = true;
      continue;
    }
    auto there = co_await read_stored_record<Recorded>(engine, tenant, names.dataset_id, names.import_id);
    if (!there && there.error().kind == EngineError::Kind::Invalid) co_return std::unexpected(std::move(there.error()));
    if (!there) {
      last = std::move(there.error());
      continue;
    }
    // An earlier attempt of this call whose answer was lost: the version it names is this writer's.
    if (*there && (*there)->result == result) {
      if (!unsure) co_return Result<void>();
      unsure = false;
      expected = std::move((*there)->version);
      continue;
    }
    if (moment == RecordMoment::BeforePublication) co_return std::unexpected(recorded_by_another(names.import_id));
    if (!*there) {
      expected.reset();
      continue;
    }
    const std::uint64_t named = import_part((*there)->result).manifest_version;
    auto answers = co_await published_by_import(engine, tenant, names.dataset_id, names.import_id, named);
    if (!answers) co_return std::unexpected(std::move(answers.error()));
    if (*answers) co_return Result<void>();
    expected = std::move((*there)->version);
  }
  co_return std::unexpected(last ? std::move(*last)
                                 : EngineError::concurrent_update(fmt::format("the import record {} kept changing", path)));
}

// Everything of a begin that runs under the lease; the caller gives the lease back unless a
// pending import took it.
asio::awaitable<Result<ImportStart>> begin_under_lease(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                                                       std::string& import_id, std::uint64_t by,
                                                       core::DatasetSchema& schema, store::Lease& lease) {
  // A request with the same id may have published while this one waited for the lease. The record
  // is read before the pins and judged against them, the pins the reservation then starts from: a
  // publication of the id that lands after that read moves them, and the reservation fails.
  auto recorded = co_await read_stored_record<core::ImportResult>(engine, tenant, dataset, import_id);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  auto fresh = co_await read_current_state(engine, tenant, dataset);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  auto* pins = &fresh->pins;
  auto* current = &fresh->manifest;
  std::optional<store::ObjectVersion> replaces;
  if (*recorded) {
    const core::ImportResult& stored = (*recorded)->result;
    auto answers = co_await published_by_import(engine, tenant, dataset, pins->value, import_id, stored.manifest_version);
    if (!answers) co_return std::unexpected(std::move(answers.error()));
    if (*answers) co_return AlreadyImported{std::move((*recorded)->result)};
    replaces = std::move((*recorded)->version);
  }
  if (current->import_id == import_id) {
    core::ImportResult result = import_result_from_manifest(dataset, import_id, *current);
    auto stored = co_await store_result_record(engine, tenant, result);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return AlreadyImported{std::move(result)};
  }

  auto reserved = co_await reserve_version(engine, tenant, dataset, lease, std::move(*pins), NewGeneration::Yes);
  if (!reserved) co_return std::unexpected(std::move(reserved.error()));
  PendingImport pending{
      .tenant = tenant,
      .dataset = dataset,
      .by = by,
      .import_id = std::move(import_id),
      .schema = {},
      .reservation = std::move(*reserved),
      .lease = std::move(lease),
      .pending = {},
      .chunks = {},
      .filter_values = IndexBuilder(schema.filters),
      .next_record_id = 1,
      .replaces_record = std::move(replaces),
  };
  pending.schema = std::move(schema);
  pending.pending.reserve(kImportChunkRecords);
  co_return ImportStart(std::move(pending));
}

// Chunks' records added to one index's postings on the blocking pool, chunk after chunk. The works
// of one flight share the builder, each touching only its own index, and keep it alive while they
// run, so that nothing they touch belongs to a caller that may stop waiting.
using ChunkRecords = std::shared_ptr<const std::vector<core::Record>>;

struct ChunkPostings {
  std::shared_ptr<IndexBuilder> builder;
  std::shared_ptr<const std::vector<ChunkRecords>> chunks;
  std::size_t index = 0;

  std::expected<bool, core::FrameError> operator()() const {
    for (const ChunkRecords& records : *chunks) builder->add_to(index, *records);
    return true;
  }
};

asio::awaitable<Result<bool>> add_chunk_postings(Engine& engine, ChunkPostings add) {
  co_return co_await run_blocking(engine, std::move(add));
}

// Chunks' records added to every index of `builder`, an index per thread of the pool; the builder
// comes back once they all have ended.
asio::awaitable<Result<IndexBuilder>> chunk_postings(Engine& engine, IndexBuilder builder,
                                                     std::vector<ChunkRecords> chunks) {
  auto shared = std::make_shared<IndexBuilder>(std::move(builder));
  auto held = std::make_shared<const std::vector<ChunkRecords>>(std::move(chunks));
  const std::size_t indexes = shared->ready_indexes();
  // The last work takes this call's hold on the records, so that they are freed on the pool.
  auto start = [&](std::size_t i) {
    return add_chunk_postings(engine, ChunkPostings{shared, i + 1 == indexes ? std::move(held) : held, i});
  };
  auto done = co_await qvr::platform::run_bounded<bool, EngineError>(indexes, indexes, start);
  if (!done) co_return std::unexpected(std::move(done.error()));
  // Every work has ended (the wait outlives them), so the builder is this chunk's alone again.
  co_return std::move(*shared);
}

// The record of a row numbered `id`, with `key` as an input dataset's key when given.
std::expected<core::Record, std::string> row_record(const core::DatasetSchema& schema, const core::json::Object& row,
                                                    std::uint64_t id, std::optional<std::string> key) {
  auto record = core::row_to_record(row, schema, id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (schema.rows.input) {
    if (!key) {
      auto built = core::input_row_key(schema, row);
      if (!built) return std::unexpected(std::move(built.error()));
      key = std::move(*built);
    }
    record->key = std::move(key);
  }
  return record;
}

Result<void> check_import_lease(const PendingImport& import) {
  if (!import.lease.is_valid()) return std::unexpected(EngineError::concurrent_update(std::string(kLostImportLeaseText)));
  return {};
}

EngineError refused_row(const PendingImport& import, std::string_view reason) {
  return EngineError::invalid(fmt::format("row {}: {}", import.next_record_id, reason));
}

/// One row checked and added to the pending records, without writing a chunk; a refusal changes
/// nothing. The one rule behind the per-row and the batch entry points.
Result<void> accept_import_row(PendingImport& import, const core::json::Object& row, std::optional<std::string> key) {
  if (auto lease = check_import_lease(import); !lease) return lease;
  auto record = row_record(import.schema, row, import.next_record_id, std::move(key));
  if (!record) return std::unexpected(refused_row(import, record.error()));
  import.pending.push_back(std::move(*record));
  ++import.next_record_id;
  return {};
}

}  // namespace

core::ImportResult import_result_from_manifest(std::uint64_t dataset, std::string_view import_id,
                                               const core::DatasetManifest& manifest) {
  return core::ImportResult{
      .dataset_id = dataset,
      .import_id = std::string(import_id),
      .generation = manifest.generation,
      .manifest_version = manifest.version,
      .first_record_id = 1,
      .record_count = manifest.next_record_id == 0 ? 0 : manifest.next_record_id - 1,
  };
}

asio::awaitable<Result<bool>> published_by_import(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                                                 const core::Pins& pins, std::string_view import_id,
                                                 std::uint64_t version) {
  if (version > pins.current) co_return false;
  auto manifest = co_await cached_manifest(engine, tenant, dataset, version, pins.current);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  co_return *manifest != nullptr && (*manifest)->import_id == import_id;
}

asio::awaitable<Result<bool>> published_by_import(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                                                 std::string_view import_id, std::uint64_t version) {
  auto pins = co_await read_dataset_pins(engine, tenant, dataset);
  if (!pins) co_return std::unexpected(std::move(pins.error()));
  co_return co_await published_by_import(engine, tenant, dataset, pins->value, import_id, version);
}

template <class Recorded>
asio::awaitable<Result<std::optional<Recorded>>> read_result_record(Engine& engine, std::uint64_t tenant,
                                                                   std::uint64_t dataset, std::string_view import_id) {
  auto stored = co_await read_stored_record<Recorded>(engine, tenant, dataset, import_id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return std::nullopt;
  const std::uint64_t named = import_part((*stored)->result).manifest_version;
  auto answers = co_await published_by_import(engine, tenant, dataset, import_id, named);
  if (!answers) co_return std::unexpected(std::move(answers.error()));
  if (!*answers) co_return std::nullopt;
  co_return std::move((*stored)->result);
}

template <class Recorded>
asio::awaitable<Result<void>> store_result_record(Engine& engine, std::uint64_t tenant, const Recorded& result) {
  return write_result_record(engine, tenant, result, std::nullopt, RecordMoment::AfterPublication);
}

#define TABRIX_RESULT_RECORD(Recorded)                                                                               \
  template asio::awaitable<Result<std::optional<Recorded>>> read_result_record<Recorded>(                           \
      Engine&, std::uint64_t, std::uint64_t, std::string_view);                                                      \
  template asio::awaitable<Result<void>> store_result_record<Recorded>(Engine&, std::uint64_t, const Recorded&);
TABRIX_RESULT_RECORD(core::ImportResult)
TABRIX_RESULT_RECORD(core::AppendResult)
TABRIX_RESULT_RECORD(core::ReloadResult)
#undef TABRIX_RESULT_RECORD

asio::awaitable<Result<void>> store_import_record(Engine& engine, std::uint64_t tenant,
                                                  const core::ImportResult& result,
                                                  std::optional<store::ObjectVersion> replaces) {
  return write_result_record(engine, tenant, result, std::move(replaces), RecordMoment::BeforePublication);
}

asio::awaitable<Result<ImportStart>> import_into_dataset(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                                                         std::string import_id, std::uint64_t by) {
  if (!is_valid_import_id(import_id)) co_return std::unexpected(EngineError::invalid(std::string(kInvalidImportIdText)));
  auto schema = co_await load_dataset_schema(engine, tenant, dataset);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  // A finished import answers without a single write, the lease included.
  auto recorded = co_await read_result_record<core::ImportResult>(engine, tenant, dataset, import_id);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  if (*recorded) co_return AlreadyImported{std::move(**recorded)};

  auto lease = co_await acquire_dataset_lease(engine, tenant, dataset);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto started = co_await begin_under_lease(engine, tenant, dataset, import_id, by, *schema, *lease);
  // Only a pending import keeps the lease; every other outcome gives it back at once, so that the
  // dataset is not locked until the lease runs out.
  if (!started || !std::holds_alternative<PendingImport>(*started)) co_await store::release_lease(std::move(*lease));
  co_return started;
}

asio::awaitable<Result<ImportStart>> import_into_dataset_async(Engine& engine, std::uint64_t tenant,
                                                               std::uint64_t dataset, std::string import_id,
                                                               std::uint64_t by) {
  auto schema = co_await load_dataset_schema(engine, tenant, dataset);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  if (schema->rows.input)
    co_return std::unexpected(
        EngineError::invalid("only source datasets are imported; input rows are upserted by key"));
  co_return co_await import_into_dataset(engine, tenant, dataset, std::move(import_id), by);
}

asio::awaitable<Result<void>> write_import_chunks(Engine& engine, PendingImport& import,
                                                  const core::json::Object& row, std::optional<std::string> key) {
  if (auto accepted = accept_import_row(import, row, std::move(key)); !accepted) co_return accepted;
  if (import.pending.size() >= kImportChunkRecords) co_return co_await flush_import_chunk(engine, import);
  co_return Result<void>();
}

asio::awaitable<Result<void>> write_import_rows(Engine& engine, PendingImport& import,
                                                std::span<const core::json::Object> rows) {
  for (const core::json::Object& row : rows) {
    if (auto accepted = accept_import_row(import, row, std::nullopt); !accepted) co_return accepted;
    if (import.pending.size() < kImportChunkRecords) continue;
    if (auto flushed = co_await flush_import_chunk(engine, import); !flushed) co_return flushed;
  }
  co_return Result<void>();
}

std::expected<core::Record, std::string> import_row_record(const core::DatasetSchema& schema,
                                                           const core::json::Object& row) {
  return row_record(schema, row, 0, std::nullopt);
}

struct ImportChunkFlights::Flights {
  std::deque<qvr::platform::Started<Result<core::ChunkRef>>> writes;  ///< in chunk order
  std::optional<qvr::platform::Started<Result<IndexBuilder>>> postings;  ///< the import's builder, while away
  std::vector<ChunkRecords> postings_due;  ///< chunks started since, in order, for the next flight
  bool failed = false;  ///< a chunk's write failed
};

void ImportRecordBin::give(std::vector<core::Record> records) {
  if (records.empty()) return;
  const std::lock_guard lock(mutex_);
  kept_.push_back(std::move(records));
}

std::vector<core::Record> ImportRecordBin::take(std::size_t most) {
  std::vector<core::Record> out;
  out.reserve(most);
  const std::lock_guard lock(mutex_);
  while (out.size() < most && !kept_.empty()) {
    std::vector<core::Record>& last = kept_.back();
    const std::size_t n = std::min(most - out.size(), last.size());
    std::move(last.end() - static_cast<std::ptrdiff_t>(n), last.end(), std::back_inserter(out));
    last.resize(last.size() - n);
    if (last.empty()) kept_.pop_back();
  }
  return out;
}

ImportChunkFlights::ImportChunkFlights(Engine& engine, PendingImport& import, std::shared_ptr<ImportRecordBin> bin)
    : engine_(engine), import_(import), bin_(std::move(bin)), flights_(std::make_unique<Flights>()) {}

ImportChunkFlights::~ImportChunkFlights() = default;

asio::awaitable<Result<void>> ImportChunkFlights::take_oldest_chunk() {
  auto written = co_await flights_->writes.front().wait();
  flights_->writes.pop_front();
  if (!written) {
    flights_->failed = true;
    co_return std::unexpected(std::move(written.error()));
  }
  // Past a failure the chunks only end: a list with a gap would name rows that were never written.
  if (!flights_->failed) import_.chunks.push_back(std::move(*written));
  co_return Result<void>();
}

asio::awaitable<Result<void>> ImportChunkFlights::take_postings() {
  auto builder = co_await flights_->postings->wait();
  flights_->postings.reset();
  if (!builder) co_return std::unexpected(std::move(builder.error()));
  import_.filter_values = std::move(*builder);
  co_return Result<void>();
}

void ImportChunkFlights::start_postings(boost::asio::any_io_executor executor) {
  flights_->postings.emplace(qvr::platform::start_now(
      executor, chunk_postings(engine_, std::move(import_.filter_values), std::exchange(flights_->postings_due, {}))));
}

asio::awaitable<Result<void>> ImportChunkFlights::drain_postings() {
  const auto executor = co_await asio::this_coro::executor;
  while (flights_->postings) {
    if (auto taken = co_await take_postings(); !taken) {
      flights_->postings_due.clear();
      co_return taken;
    }
    if (!flights_->postings_due.empty()) start_postings(executor);
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> ImportChunkFlights::start_chunk() {
  // Whichever holder drops the records last, the chunk's file or its postings, hands them on.
  auto hand_on = [bin = bin_](std::vector<core::Record>* done) {
    if (bin) bin->give(std::move(*done));
    delete done;
  };
  std::shared_ptr<const std::vector<core::Record>> records(
      std::unique_ptr<std::vector<core::Record>, decltype(hand_on)>(
          new std::vector<core::Record>(std::exchange(import_.pending, {})), std::move(hand_on)));
  import_.pending.reserve(kImportChunkRecords);
  std::string path = new_chunk_path(engine_, import_.generation());
  if (flights_->writes.size() >= kImportChunksInFlight)
    if (auto taken = co_await take_oldest_chunk(); !taken) co_return taken;
  const auto executor = co_await asio::this_coro::executor;
  flights_->writes.push_back(qvr::platform::start_now(
      executor, write_chunk_file(engine_, import_.tenant, import_.dataset, std::move(path), records)));
  // The postings follow the chunks at their own pace: the first chunks meet every key afresh and
  // take several times longer than the later ones, and the chunk files must not wait for them.
  // They fall behind by a bounded number of chunks, whose records are held till then.
  flights_->postings_due.push_back(std::move(records));
  if (flights_->postings && flights_->postings_due.size() < kImportPostingsBehind) co_return Result<void>();
  if (flights_->postings)
    if (auto taken = co_await take_postings(); !taken) co_return taken;
  start_postings(executor);
  co_return Result<void>();
}

asio::awaitable<Result<void>> ImportChunkFlights::settle() {
  Result<void> first;
  while (!flights_->writes.empty())
    if (auto taken = co_await take_oldest_chunk(); !taken && first) first = std::move(taken);
  if (auto taken = co_await drain_postings(); !taken && first) first = std::move(taken);
  co_return first;
}

asio::awaitable<Result<void>> ImportChunkFlights::add(std::vector<core::Record> records,
                                                      std::optional<std::string> refusal) {
  // The lease is asked once for the run and again before each chunk starts rather than for every
  // record: nothing awaits in between, and a lease lost on the way still fails the call before
  // anything more is written.
  Result<void> outcome = records.empty() ? Result<void>() : check_import_lease(import_);
  for (core::Record& record : records) {
    if (!outcome) break;
    record.record_id = import_.next_record_id++;
    import_.pending.push_back(std::move(record));
    if (import_.pending.size() < kImportChunkRecords) continue;
    if (outcome = check_import_lease(import_); !outcome) break;
    outcome = co_await start_chunk();
  }
  if (outcome && refusal) {
    outcome = check_import_lease(import_);
    if (outcome) outcome = std::unexpected(refused_row(import_, *refusal));
  }
  if (outcome) co_return outcome;
  // What started before the failure comes before it in row order.
  auto settled = co_await settle();
  co_return settled ? outcome : settled;
}

asio::awaitable<Result<void>> ImportChunkFlights::flush() {
  if (import_.pending.empty()) co_return Result<void>();
  co_return co_await start_chunk();
}

asio::awaitable<Result<void>> ImportChunkFlights::settle_postings() { co_return co_await drain_postings(); }

asio::awaitable<Result<void>> flush_import_chunk(Engine& engine, PendingImport& import) {
  if (import.pending.empty()) co_return Result<void>();
  // The chunk is encoded and written while its records go into the postings.
  ImportChunkFlights flights(engine, import);
  auto started = co_await flights.flush();
  auto settled = co_await flights.settle();
  co_return started ? settled : started;
}

asio::awaitable<void> abort_import(Engine& engine, PendingImport import) {
  auto closed = co_await abandon_reservation(engine, import.reservation);
  (void)closed;  // a version left open is closed by the next writer's reservation
  co_await store::release_lease(std::move(import.lease));
}

}  // namespace tabrix::engine
