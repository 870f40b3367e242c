#pragma once
// A workspace's catalog as the engine reads and changes it: one document per tenant,
// "u{tenant}/catalog.json", holding the id counters and a summary of every report, dataset,
// folder, group, connection, summary calculation and query of the workspace.
//
// The engine keeps no copy: every read goes to the store. Writers in this process and in every
// other process sharing the store are serialised only by the store's conditional write: an update
// that finds the catalog changed (or created) since it read it starts again from a fresh read,
// 20 attempts in all, after a short pause that grows with the attempts lost and is spread by the
// engine's randomness (the update's contention pause, `contention_delay`). Writers that lost
// together would otherwise read and write again together, and under a busy catalog lose again
// until one runs out of attempts.
// A catalog that does not read as one is never written over:
// reads and updates fail with the store's "corrupt json at u{tenant}/catalog.json: ..." until
// someone repairs it.
//
// Two readers, as the tabrix-core catalog header says: a load that only looks reads with the
// catalog documents' settings (`json::kCatalogDocumentDialect`: keep marks unknown, a value under
// an unknown key held to the 127 levels of nesting like any other), an update with the stored
// reader, which carries the keep marks through the rewrite and passes over unknown values of any
// depth. So a catalog that nests too deep only under an unknown key refuses loads ("recursion limit
// exceeded") but is still updated, and the update's write leaves that key out.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <iterator>
#include <string>

#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::core {
struct DatasetSchema;
}

namespace tabrix::engine {

class Engine;
struct UpdateRetries;
enum class DocumentChange : std::uint8_t;

/// How many times a catalog update reads and tries again after losing a race.
inline constexpr int kCatalogUpdateAttempts = 20;

/// The retries of a catalog update without a pause: `kCatalogUpdateAttempts`, then
/// ConcurrentUpdate "catalog for tenant {tenant}".
[[nodiscard]] UpdateRetries catalog_update_retries(std::uint64_t tenant);
/// The same with the contention pause drawn from `engine`'s randomness between lost attempts: what every catalog
/// writer retries with, `update_catalog` and those that go through `update_json_document`
/// themselves because they must not announce (stored sizes). `engine` is borrowed for as long as the retries are used.
[[nodiscard]] UpdateRetries catalog_update_retries(Engine& engine, std::uint64_t tenant);

/// A change of the catalog: it edits the catalog it is given, or refuses. It runs once per
/// attempt, each time on a freshly read catalog, so it must not rely on an earlier run.
using CatalogChange = std::function<std::expected<void, EngineError>(core::Catalog&)>;
/// A change that also decides whether the catalog is written at all: Keep leaves it as stored (or
/// absent). For changes that find nothing to do and must not rewrite and announce the catalog.
using CatalogDecision = std::function<std::expected<DocumentChange, EngineError>(core::Catalog&)>;

/// The tenant's catalog, owned by the caller; the empty `Catalog{}` (every counter 1) when there is
/// none, and then nothing is written. Read with `json::kCatalogDocumentDialect`, so it carries no
/// keep marks: change the catalog through `update_catalog`, never by writing this copy back. A
/// store failure or a document that does not read as a catalog is the Store kind, unchanged.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::Catalog, EngineError>> load_catalog(const Engine& engine,
                                                                                            std::uint64_t tenant);

/// The tenant's catalog as `load_catalog` reads it, but with its keep marks (a summary's `keep`,
/// `keptBy`, `keptAt`, the catalog's `keepSelection`): read with `json::kCatalogShownDialect`,
/// for readers that show the marks. Still a look: change the catalog through `update_catalog`.
/// Errors as `load_catalog`.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::Catalog, EngineError>> load_catalog_with_keep_marks(
    const Engine& engine, std::uint64_t tenant);

/// How many catalog writes of `tenant` this engine has made through `update_catalog`, counted
/// before their `catalogChanged` is sent. A copy of the catalog read after taking the count is at
/// least as new as the writes counted; a cache holding it is stale once the count moves, without
/// waiting for the event to come round. Writes of other processes are not counted here.
[[nodiscard]] std::uint64_t catalog_write_count(const Engine& engine, std::uint64_t tenant);

/// Reads the catalog with the stored reader (an absent one is the empty default), applies `change`
/// and writes it back under the version read (create-only when there was none). When another
/// writer changed or created the catalog in between, it pauses (the contention pause, on the
/// runtime's timer), reads again and runs `change` again, 20 attempts in all; then
/// ConcurrentUpdate "catalog for tenant {tenant}". A refusal of `change` ends the update with it;
/// a read failure (a damaged catalog included) or any other write failure is the Store kind.
/// Nothing is written on failure. Each successful write sends one `catalogChanged` event on the
/// engine's events, after the write.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> update_catalog(Engine& engine,
                                                                                     std::uint64_t tenant,
                                                                                     CatalogChange change);
/// The same with a change that may answer Keep: then the update ends there, with nothing written
/// and nothing announced, and a catalog that was absent stays absent.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> update_catalog(Engine& engine,
                                                                                     std::uint64_t tenant,
                                                                                     CatalogDecision change);

/// The id that a catalog counter (`nextDatasetId`, `nextConnectionId`, ...) hands out next: the
/// counter (1 for 0), raised above `largest_listed`, the largest id already listed under it
/// (deleted entries included). A counter that lags behind its entries (a restored or hand-edited
/// catalog) would otherwise hand out a listed id, and the new entry would replace the old one. 0
/// when the listed ids reach the largest 64-bit id: none is left.
[[nodiscard]] std::uint64_t next_catalog_id(std::uint64_t counter, std::uint64_t largest_listed) noexcept;

/// `next_catalog_id` over the map of entries that the counter numbers.
template <class Listed>
[[nodiscard]] std::uint64_t next_catalog_id(std::uint64_t counter, const Listed& listed) noexcept {
  return next_catalog_id(counter, listed.empty() ? 0 : std::prev(listed.end())->first);
}

/// Marks the dataset's catalog entry as changed now: its `updatedAt` becomes the engine's clock
/// (read on each attempt). The catalog is written back, and announced, even without an entry, so
/// a workspace without a catalog gets the empty one. Callers that only note a change of their
/// own treat a failure as a warning. Errors as `update_catalog`.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> note_dataset_on_catalog(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset);

/// Brings the dataset's catalog entry in step with `schema`, just stored: its `binding`
/// (`core::summarize_binding`) and `input` (the schema's rows have input keys). When a plain read
/// of the catalog shows an entry that already has both, nothing is written and nothing announced.
/// Otherwise `update_catalog` sets both and `updatedAt` (engine's clock) on the entry as freshly
/// read, or writes the catalog back unchanged when it has no entry. Errors as `load_catalog` and
/// `update_catalog`.
///
/// `engine` and `schema` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> note_dataset_binding_on_catalog(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, const core::DatasetSchema& schema);

}  // namespace tabrix::engine
