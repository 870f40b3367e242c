/*
 * Publishes new versions of a dataset through conditional writes of its pins document. A writer
 * holding the dataset lease first reserves a version number, which also puts tombstones on numbers
 * left behind by failed writers, and later creates its manifest and moves the pins to it. That
 * last write of the pins is what makes the version current; a writer that fails on the way can
 * close its reserved version with a tombstone. Lost races are noticed by comparing the pins
 * members that a reservation or publication changes, so unrelated changes to the pins do not stop
 * a writer.
 */
#include "tabrix-engine/dataset_store/publication.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <variant>

#include "platform/bounded.hpp"
#include "tabrix-core/storage/index_frame.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/updates/document_update.hpp"
#include "tabrix-engine/dataset_store/dataset_leases.hpp"
#include "tabrix-engine/facade.hpp"
#include "log_events.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

/// Index file names a writer tries in a row before it takes the clashes for a fault.
constexpr int kIndexNameClashes = 64;
/// Writes of one tombstone: another closer or the stale owner can win a race only once each.
constexpr int kTombstoneAttempts = 4;

using PinsDecision = std::function<std::expected<DocumentChange, EngineError>(core::Pins&)>;

EngineError published_by_another(std::uint64_t dataset) {
  return EngineError::concurrent_update(fmt::format("dataset {} was published by another writer", dataset));
}

// The members whose change means somebody reserved or published; the rest (shares, saved
// versions, runs) others change freely and a writer rebases over them.
bool same_published_members(const core::Pins& a, const core::Pins& b) noexcept {
  // A reservation that took the pins from `next_version` 8 to 9 makes this false for a writer
  // still holding 8, while a changed entry in `runs` leaves it true.
  return a.current == b.current && a.next_version == b.next_version && a.next_generation == b.next_generation;
}

// Whether the pins make `version` readable by other means than `current`: such a version was not
// left by a writer that failed.
bool pins_name(const core::Pins& pins, std::uint64_t version) noexcept {
  if (core::is_pinned(pins, version)) return true;
  return std::ranges::any_of(pins.runs, [&](const auto& run) { return run.second == version; });
}

// The one conditional write of the pins every writer uses. The first attempt starts from `start`
// when given (pins the caller holds with their version), later ones from a fresh read. Gives the
// pins as stored with their version.
asio::awaitable<std::expected<WithVersion<core::Pins>, EngineError>> change_pins(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::optional<WithVersion<core::Pins>> start,
    PinsDecision decide) {
  // Lives in the coroutine frame because the hooks below fill it by reference. It starts as the
  // version of the pins read, and a write replaces it; when the decision is to keep the pins, the
  // version read is the one returned.
  std::optional<store::ObjectVersion> version;
  DocumentHooks<core::Pins> hooks;
  hooks.read = [&]() -> asio::awaitable<std::expected<std::optional<store::VersionedDocument<core::Pins>>, EngineError>> {
    // Used up by the first read: if the conditional write then fails because the seed was out of
    // date, the next attempt must see the store's pins, not the same seed again.
    if (start) {
      WithVersion<core::Pins> seed = std::move(*start);
      start.reset();
      version = seed.version;
      co_return store::VersionedDocument<core::Pins>{std::move(seed.value), std::move(seed.version)};
    }
    auto read = co_await read_dataset_pins(engine, tenant, dataset);
    if (!read) co_return std::unexpected(std::move(read.error()));
    version = read->version;
    co_return store::VersionedDocument<core::Pins>{std::move(read->value), std::move(read->version)};
  };
  hooks.after_write = [&engine, tenant, dataset](const core::Pins& written) {
    ttl_cache_put_if_newer(engine, tenant, dataset, std::make_shared<const core::Pins>(written));
  };
  hooks.written_version = [&version](const store::ObjectVersion& written) { version = written; };
  UpdateRetries retries(kPinsUpdateAttempts, fmt::format("the pins of dataset {} kept changing", dataset));
  auto updated = co_await update_json_document<core::Pins>(engine.store(), dataset_pins_path(tenant, dataset),
                                                           std::move(retries), std::move(decide), std::move(hooks));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return WithVersion<core::Pins>{std::move(*updated), std::move(*version)};
}

// Two random values, each padded to 16 hex digits, put 32 digits after the prefix. The prefix is
// the mark; the digits keep one tombstone's id from matching another's.
std::string tombstone_commit_id(Engine& engine) {
  return fmt::format("{}{:016x}{:016x}", core::kTombstoneCommitPrefix, engine.random().bits(), engine.random().bits());
}

// Stores a tombstone at `version`: a copy of the current manifest, so that a reader that looks at
// it sees a well-formed manifest, marked by its commit id. A manifest already there that is no
// tombstone was left by a writer whose reservation can no longer publish; it is replaced only if
// it is still what was read.
asio::awaitable<std::expected<void, EngineError>> close_version(Engine& engine, std::uint64_t tenant,
                                                                std::uint64_t dataset, std::uint64_t version,
                                                                const core::DatasetManifest& current) {
  core::DatasetManifest tombstone = current;
  tombstone.version = version;
  tombstone.commit_id = tombstone_commit_id(engine);
  tombstone.import_id.reset();
  tombstone.created_at = utc_now(engine);
  // A tombstone already in place does the job whoever wrote it, so losing the race to another
  // closer counts as success.
  auto close = [&tombstone](core::DatasetManifest& stored) {
    if (core::is_tombstone(stored)) return DocumentChange::Keep;
    stored = tombstone;
    return DocumentChange::Write;
  };
  std::string path = dataset_manifest_path(tenant, dataset, version);
  // Whatever a failed writer left is replaced, bytes that do not read as a manifest included: a
  // version that could not be closed would stop every later writer.
  DocumentHooks<core::DatasetManifest> hooks;
  hooks.read = [&engine, &path]()
      -> asio::awaitable<std::expected<std::optional<store::VersionedDocument<core::DatasetManifest>>, EngineError>> {
    auto got = co_await engine.store().get_object(path);
    if (!got) co_return std::unexpected(EngineError::from_store(std::move(got.error())));
    if (!*got) co_return std::nullopt;
    auto decoded = store::decode_json<core::DatasetManifest>(path, (*got)->bytes);
    // Bytes that do not decode become a default manifest, so that `close` has something to
    // overwrite. The object's own version goes along, which keeps the replacement tied to the
    // object that was read.
    core::DatasetManifest stored = decoded ? std::move(*decoded) : core::DatasetManifest{};
    co_return store::VersionedDocument<core::DatasetManifest>{std::move(stored), std::move((*got)->version)};
  };
  UpdateRetries retries(kTombstoneAttempts, fmt::format("manifest {} of dataset {}", version, dataset));
  auto closed = co_await update_json_document<core::DatasetManifest>(engine.store(), path, std::move(retries),
                                                                     close, std::move(hooks));
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  co_return std::expected<void, EngineError>{};
}

// Gets the current manifest as the pattern for a tombstone. `current` is passed both as the
// version and as the current version, so a null result, absent or tombstone, means that the
// dataset is damaged.
asio::awaitable<std::expected<std::shared_ptr<const core::DatasetManifest>, EngineError>> manifest_to_copy(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::uint64_t current) {
  auto found = co_await cached_manifest(engine, tenant, dataset, current, current);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found)
    co_return std::unexpected(
        EngineError::corrupt(fmt::format("dataset {} current names missing manifest {}", dataset, current)));
  co_return std::move(*found);
}

// Owns everything it touches: when a sibling write fails, this one runs on unawaited.
asio::awaitable<std::expected<std::pair<std::size_t, WrittenIndexFile>, EngineError>> write_index_file(
    store::DocumentStore store, std::uint64_t tenant, std::uint64_t dataset, std::size_t position,
    EncodedIndexToWrite encoded) {
  // The first number to try. With 5 asked for and files 5 and 6 already present, creation fails
  // twice and the third try writes 7, which the returned record names. The caller must therefore
  // take the path and number from the result, not from its request.
  std::uint32_t index_generation = encoded.index_generation;
  for (int clash = 0; clash < kIndexNameClashes; ++clash) {
    std::string relative = index_file_path(encoded.generation, encoded.filter_id, index_generation);
    auto created = co_await store.create_object(dataset_subpath(tenant, dataset, relative), encoded.frame.bytes);
    if (created) {
      WrittenIndexFile written{std::move(relative), index_generation, encoded.frame.checksum,
                               encoded.frame.bytes.size()};
      co_return std::pair<std::size_t, WrittenIndexFile>{position, std::move(written)};
    }
    if (!created.error().is_already_exists()) co_return std::unexpected(EngineError::from_store(std::move(created.error())));
    // Stops at the largest number, as the increment would wrap to 0 and start trying names from
    // the bottom.
    if (index_generation == std::numeric_limits<std::uint32_t>::max()) break;
    ++index_generation;
  }
  co_return std::unexpected(
      EngineError::concurrent_update(fmt::format("index files of dataset {} kept clashing", dataset)));
}

}  // namespace

EngineError lost_dataset_lease(std::uint64_t dataset) {
  return EngineError::concurrent_update(fmt::format("lost the lease on dataset {}", dataset));
}

// Runs `change` on the pins and writes them if it altered something. A conflict makes it run again
// on newly read pins, so `change` must work out its result from the pins it is given and not count
// on running once.
asio::awaitable<std::expected<core::Pins, EngineError>> update_dataset_pins(Engine& engine, std::uint64_t tenant,
                                                                           std::uint64_t dataset, PinsChange change) {
  PinsDecision decide = [&change](core::Pins& pins) -> std::expected<DocumentChange, EngineError> {
    const core::Pins before = pins;
    change(pins);
    return pins == before ? DocumentChange::Keep : DocumentChange::Write;
  };
  auto changed = co_await change_pins(engine, tenant, dataset, std::nullopt, std::move(decide));
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  co_return std::move(changed->value);
}

// Claims the next version number by a conditional write of the pins, then closes unpublished
// numbers below it. With `current` 5 and `next_version` 8, the pins go to `next_version` 9, the
// caller gets 8, and 6 and 7 receive tombstones unless the pins name them. Reserving comes first
// because it shuts out the writers of 6 and 7: once `next_version` has moved, their publication
// finds the pins changed and is refused.
asio::awaitable<std::expected<Reservation, EngineError>> reserve_version(Engine& engine, std::uint64_t tenant,
                                                                        std::uint64_t dataset,
                                                                        const store::Lease& lease,
                                                                        WithVersion<core::Pins> base,
                                                                        NewGeneration new_generation) {
  if (!lease.is_valid()) co_return std::unexpected(lost_dataset_lease(dataset));
  const core::Pins from = base.value;
  // Tested before the increments below, which would otherwise wrap to 0 and hand out low numbers
  // again.
  if (from.next_version == std::numeric_limits<std::uint64_t>::max() ||
      (new_generation == NewGeneration::Yes && from.next_generation == std::numeric_limits<std::uint32_t>::max()))
    co_return std::unexpected(EngineError::invalid(fmt::format("dataset {} has no version numbers left", dataset)));
  // A retry gets here with fresh pins. Changes to shares or runs are carried along, while a moved
  // `current` or counter means that another writer got in first and ends the attempt.
  PinsDecision reserve = [&from, new_generation, dataset](core::Pins& pins) -> std::expected<DocumentChange, EngineError> {
    if (!same_published_members(pins, from)) return std::unexpected(published_by_another(dataset));
    pins.next_version = from.next_version + 1;
    // The generation is claimed like the version: from `next_generation` 4 the caller gets 4 and
    // the pins move to 5. Without a new generation the reservation carries none.
    if (new_generation == NewGeneration::Yes) pins.next_generation = from.next_generation + 1;
    return DocumentChange::Write;
  };
  std::optional<WithVersion<core::Pins>> start(std::move(base));
  auto reserved = co_await change_pins(engine, tenant, dataset, std::move(start), std::move(reserve));
  if (!reserved) co_return std::unexpected(std::move(reserved.error()));

  Reservation reservation{
      .tenant = tenant,
      .dataset = dataset,
      .base = from,
      .reserved = std::move(reserved->value),
      .reserved_version = std::move(reserved->version),
      .version = from.next_version,
      .generation = new_generation == NewGeneration::Yes ? std::optional(from.next_generation) : std::nullopt,
  };

  for (std::uint64_t version = from.current + 1; version < reservation.version; ++version) {
    // Asks the pins as written by the reservation, not the base, since a pin or run may have been
    // added in between.
    if (pins_name(reservation.reserved, version)) continue;
    auto current = co_await manifest_to_copy(engine, tenant, dataset, from.current);
    std::expected<void, EngineError> closed;
    if (current) {
      closed = co_await close_version(engine, tenant, dataset, version, **current);
    } else {
      closed = std::unexpected(std::move(current.error()));
    }
    if (!closed) {
      auto own = co_await abandon_reservation(engine, reservation);
      (void)own;  // the failure to close is the answer; the next writer closes this version too
      co_return std::unexpected(std::move(closed.error()));
    }
  }
  co_return reservation;
}

// Closes the caller's own version and leaves the pins alone, so the number is spent and the next
// reservation starts above it. It must not be used once the version may be current, because the
// tombstone would take the place of a published manifest.
asio::awaitable<std::expected<void, EngineError>> abandon_reservation(Engine& engine, const Reservation& reservation) {
  auto current = co_await manifest_to_copy(engine, reservation.tenant, reservation.dataset, reservation.base.current);
  if (!current) co_return std::unexpected(std::move(current.error()));
  co_return co_await close_version(engine, reservation.tenant, reservation.dataset, reservation.version, **current);
}

// Encodes the whole batch through `run_blocking` before the first file is written, so an index
// that cannot be encoded leaves no file of the batch in the store.
asio::awaitable<std::expected<std::vector<WrittenIndexFile>, EngineError>> write_index_files(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::vector<IndexToWrite> indexes) {
  auto encode = [indexes = std::move(indexes)]() -> std::expected<std::vector<EncodedIndexToWrite>, core::FrameError> {
    std::vector<EncodedIndexToWrite> out;
    out.reserve(indexes.size());
    for (const IndexToWrite& item : indexes) {
      auto frame = core::encode_index_frame(item.index);
      if (!frame) return std::unexpected(std::move(frame.error()));
      out.push_back({item.generation, item.filter_id, item.index_generation, std::move(*frame)});
    }
    return out;
  };
  auto encoded = co_await run_blocking(engine, std::move(encode));
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  co_return co_await write_encoded_index_files(engine, tenant, dataset, std::move(*encoded));
}

// Writes the files concurrently with a limit equal to their count, raised to 1 for an empty list
// so that the limit is not 0. Results may arrive in another order, so they are put back by the
// position they carry.
asio::awaitable<std::expected<std::vector<WrittenIndexFile>, EngineError>> write_encoded_index_files(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::vector<EncodedIndexToWrite> indexes) {
  const std::size_t count = indexes.size();
  auto make = [&engine, tenant, dataset, &indexes](std::size_t i) {
    return write_index_file(engine.store(), tenant, dataset, i, std::move(indexes[i]));
  };
  auto written = co_await qvr::platform::run_bounded<std::pair<std::size_t, WrittenIndexFile>, EngineError>(
      count, std::max<std::size_t>(count, 1), make);
  if (!written) co_return std::unexpected(std::move(written.error()));
  std::vector<WrittenIndexFile> in_order(count);
  for (auto& [position, file] : *written) in_order[position] = std::move(file);
  co_return in_order;
}

// Makes the reserved version current. The manifest goes in before the pins move, so readers do not
// follow `current` to an object not yet written. The caller's step and the storage limit come
// between the two, where a refusal can still be answered with a tombstone. After the pins have
// moved, nothing turns the result into a failure.
asio::awaitable<std::expected<void, EngineError>> publish_manifest(Engine& engine, const Reservation& reservation,
                                                                  const core::DatasetManifest& manifest,
                                                                  const store::Lease& lease,
                                                                  std::optional<StorageLimitScope> storage,
                                                                  PublishStep after_manifest) {
  const std::uint64_t tenant = reservation.tenant;
  const std::uint64_t dataset = reservation.dataset;
  if (manifest.version != reservation.version)
    co_return std::unexpected(EngineError::invalid(
        fmt::format("manifest version {} is not the reserved version {}", manifest.version, reservation.version)));

  // Failures before the pins move close the writer's own version; its error stays the answer.
  std::optional<EngineError> failed;
  if (!lease.is_valid()) failed = lost_dataset_lease(dataset);
  if (!failed) {
    // Creates without replacing. An object already here is taken for the tombstone of a later
    // reservation, so this writer returns at once and leaves it in place.
    auto created =
        co_await store::create_json(engine.store(), dataset_manifest_path(tenant, dataset, manifest.version), manifest);
    if (!created && created.error().is_already_exists())
      co_return std::unexpected(EngineError::concurrent_update(
          fmt::format("version {} of dataset {} was closed by a later writer", manifest.version, dataset)));
    if (!created) failed = EngineError::from_store(std::move(created.error()));
  }
  if (!failed && after_manifest) {
    auto step = co_await after_manifest();
    if (!step) failed = std::move(step.error());
  }
  if (!failed) {
    auto allowed = co_await check_storage_limit(engine, tenant, dataset, manifest, storage);
    if (!allowed) failed = std::move(allowed.error());
  }
  // Asked again because the awaits above may have outlasted the lease. This spares a pointless
  // write; a rival that slips in afterwards is caught by the conditional write of the pins.
  if (!failed && !lease.is_valid()) failed = lost_dataset_lease(dataset);
  if (!failed) {
    // The pins after the reservation, not before it: having reserved 8, this writer expects
    // `next_version` 9, and finding 10 means that somebody reserved after it.
    const core::Pins& from = reservation.reserved;
    PinsDecision publish = [&from, &manifest, dataset](core::Pins& pins) -> std::expected<DocumentChange, EngineError> {
      // Only this writer can publish its reserved version: finding it current means an earlier
      // attempt's write landed.
      if (pins.current == manifest.version) return DocumentChange::Keep;
      if (!same_published_members(pins, from)) return std::unexpected(published_by_another(dataset));
      core::publish_version(pins, manifest);
      return DocumentChange::Write;
    };
    std::optional<WithVersion<core::Pins>> start(WithVersion<core::Pins>{reservation.reserved, reservation.reserved_version});
    auto published = co_await change_pins(engine, tenant, dataset, std::move(start), std::move(publish));
    // A store failure may have come after the pins were written: the version may be current, so
    // it is not closed here.
    if (!published && published.error().kind == EngineError::Kind::Store)
      co_return std::unexpected(std::move(published.error()));
    if (!published) failed = std::move(published.error());
  }
  if (failed) {
    auto own = co_await abandon_reservation(engine, reservation);
    (void)own;  // the next writer closes the version if this could not
    co_return std::unexpected(std::move(*failed));
  }

  auto cached = std::make_shared<const core::DatasetManifest>(manifest);
  const std::uint64_t weight = manifest_weight(*cached);
  engine.caches().manifest_cache.insert({tenant, dataset, manifest.version}, std::move(cached), weight,
                                        engine.clock().now());
  const StoredBytesChange size{dataset, core::manifest_stored_bytes(manifest), std::nullopt};
  // The version is already current, so a failure to record its size is logged and success is still
  // returned.
  auto noted = co_await note_stored_bytes(engine, tenant, std::span<const StoredBytesChange>(&size, 1));
  if (!noted) log_events::noting_stored_bytes_failed(tenant, dataset, noted.error().to_string());
  co_return std::expected<void, EngineError>{};
}

// Tells whether a receipt shows that this operation was published. With `current` 7, a receipt for
// version 8 does not count, since a receipt can name a version the pins have not reached; one for
// 5 counts if its commit id matches that of `published`.
bool receipt_counts(const core::Receipt& receipt, std::string_view operation_id, std::uint64_t current,
                    const core::DatasetManifest* published) noexcept {
  if (receipt.operation_id != operation_id) return false;
  if (!receipt.manifest_version || !receipt.commit_id) return false;
  if (*receipt.manifest_version > current) return false;
  // Null means that the caller has no manifest to compare; a version at or below `current` is then
  // enough.
  if (published == nullptr) return true;
  // The version number alone does not settle it: a number below `current` may have been closed by
  // a tombstone while later ones were published.
  return !core::is_tombstone(*published) && published->commit_id == *receipt.commit_id;
}

namespace {

asio::awaitable<std::expected<store::Lease, EngineError>> take_dataset_lease(Engine& engine, std::uint64_t tenant,
                                                                          std::uint64_t dataset,
                                                                          std::chrono::nanoseconds wait) {
  auto taken = co_await store::acquire_lease(engine.store(), dataset_lease_path(tenant, dataset),
                                             engine.settings().lease_ttl, wait, engine_lease_options(engine));
  if (taken) co_return std::move(*taken);
  co_return std::unexpected(EngineError::from_lease(std::move(taken.error())));
}

}  // namespace

asio::awaitable<std::expected<store::Lease, EngineError>> acquire_dataset_lease(Engine& engine, std::uint64_t tenant,
                                                                             std::uint64_t dataset) {
  return take_dataset_lease(engine, tenant, dataset, engine.settings().lease_wait);
}

// With a zero wait, a lease held by someone else is reported as an error instead of being waited
// for.
asio::awaitable<std::expected<store::Lease, EngineError>> try_acquire_dataset_lease(Engine& engine,
                                                                                 std::uint64_t tenant,
                                                                                 std::uint64_t dataset) {
  return take_dataset_lease(engine, tenant, dataset, std::chrono::nanoseconds::zero());
}

}  // namespace tabrix::engine
