#pragma once
// Reading a dataset's stored documents: its schema ("schema.json"), its pins ("pins.json") and the
// manifest of each of its versions ("manifests/{version:020}.json"), in the dataset's folder.
//
// Fresh reads go to the store and refresh the engine's caches; cached reads serve a copy up to one
// cache lifetime old (a schema or pins written by another process shows here at the latest when the
// local entry goes stale). A schema marked deleted reads exactly like an absent one, and so does a
// manifest that is a tombstone (a version a writer reserved and never published): no reader
// serves one, and none is ever cached.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/object_version.hpp"

namespace tabrix::engine {

template <class T>
struct WithVersion {
  T value;
  store::ObjectVersion version;
};

/// The schema read fresh, with its store version, for a read-modify-write. Absent or deleted:
/// NotFound "dataset {dataset}" and the cached copy is dropped; otherwise the cache takes a copy.
[[nodiscard]] boost::asio::awaitable<std::expected<WithVersion<core::DatasetSchema>, EngineError>>
read_dataset_schema_doc(Engine& engine, std::uint64_t tenant, std::uint64_t dataset);
/// `read_dataset_schema_doc` without the version.
[[nodiscard]] boost::asio::awaitable<std::expected<core::DatasetSchema, EngineError>> load_dataset_schema(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset);
/// The cached schema while fresh, else a fresh read.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<const core::DatasetSchema>, EngineError>>
dataset_schema(Engine& engine, std::uint64_t tenant, std::uint64_t dataset);
/// Whether the two schemas are equal in every member, lists in order.
[[nodiscard]] bool dataset_schema_eq(const core::DatasetSchema& a, const core::DatasetSchema& b);

/// The pins read fresh with their version, offered to the cache. Absent: NotFound "dataset {dataset}"
/// and the cached pins are dropped.
[[nodiscard]] boost::asio::awaitable<std::expected<WithVersion<core::Pins>, EngineError>> read_dataset_pins(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset);
/// `read_dataset_pins` without the version.
[[nodiscard]] boost::asio::awaitable<std::expected<core::Pins, EngineError>> load_dataset_pins(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset);
/// The cached pins while fresh, else a fresh read.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<const core::Pins>, EngineError>> dataset_pins(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset);
/// The manifest of `version` read fresh (and cached), for a writer about to build on it. Absent:
/// Corrupt "dataset {dataset} current names missing manifest {version}"; a tombstone (a version
/// closed unpublished, `core::is_tombstone`): Corrupt "dataset {dataset} current names manifest
/// {version}, which is the tombstone of a version never published", and it is not cached.
[[nodiscard]] boost::asio::awaitable<std::expected<core::DatasetManifest, EngineError>> read_manifest(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::uint64_t version);
/// What a writer starts from: the pins read from the store with their version, and the current
/// manifest they name (`read_manifest`, so a tombstone is Corrupt). Errors are the two reads'.
struct CurrentState {
  WithVersion<core::Pins> pins;
  core::DatasetManifest manifest;
};
[[nodiscard]] boost::asio::awaitable<std::expected<CurrentState, EngineError>> read_current_state(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset);
/// The manifest of `version` from the cache, else the store; nothing when it is not stored or is a
/// tombstone (which is never cached). A manifest above `current` that holds no live result is not
/// cached: it may belong to a publish that has not moved the pins yet.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<const core::DatasetManifest>, EngineError>>
cached_manifest(Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::uint64_t version,
                std::uint64_t current);
/// The manifest a reader gets: the current one, or `wanted`. The pins come from the cache, and are
/// read afresh when `wanted` is at or past their `nextVersion`. A wanted version is Gone "dataset
/// {d} version {v} is no longer available" when its manifest is not stored or is a tombstone, when
/// it holds stored rows and the current manifest belongs to a newer storage generation (a
/// tombstone there counts as absent), or when it holds a live result, has expired (at or after its
/// `expiresAt`) and the pins no longer keep it (`core::is_pinned`). A missing current manifest is
/// Corrupt "dataset {d} current names missing manifest {v}"; a current manifest that is a
/// tombstone is Corrupt with `read_manifest`'s text, whether named or not.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<const core::DatasetManifest>, EngineError>>
load_current_manifest(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                      std::optional<std::uint64_t> wanted);
/// `load_current_manifest` as an owned copy.
[[nodiscard]] boost::asio::awaitable<std::expected<core::DatasetManifest, EngineError>> current_manifest(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::optional<std::uint64_t> wanted);

}  // namespace tabrix::engine
