#pragma once
// Saved versions of a report: its definition as saved, with one pinned manifest version of every
// dataset it reads, so that the copy keeps showing the same rows after the datasets move on. One
// document per saved version, "u{tenant}/saved-versions/{id}.json"; each pinned dataset's pins name
// the saved version under `saved` for as long as the document stands.
//
// No lock and no lease anywhere here: the number comes from an optimistic catalog update and each
// pin or unpin is an optimistic update of the dataset's pins, so concurrent creations never share a
// number and never erase each other's pins, and two deletions of one saved version (a route and
// the expiry job) agree: the second finds nothing left to change.
//
// Creation makes its effects visible in order — the catalog counter, each dataset's pins, then the
// document — and deletion in the reverse order of what it holds alive — the document, each
// dataset's pin, the download tokens of its delivered files, then the files. Nothing is undone on a
// later failure: a number stays used, pins written stay; after a deletion removed the document, a
// pin, token or file it could not remove stays behind, harmless (a pin keeps a version readable a
// little longer, a token opens nothing, the next expiry run removes the files again).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/report/saved_version.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::engine {

struct SavedVersionRequest {
  std::string name;
  std::optional<std::string> source;
  std::optional<core::UtcDateTime> expires_at;
  /// Dataset id → the manifest version to pin (its schema is then not read).
  std::map<std::uint64_t, std::uint64_t> chosen_versions;
  /// Datasets not pinned at all.
  std::set<std::uint64_t> left_out;
};

/// Creates the next saved version of `report` and gives the document as written. A dataset of the
/// report is pinned at its chosen version, else (when read-through) at the live result the report
/// sees, else at its current version. Lost races: ConcurrentUpdate "catalog for tenant {tenant}"
/// after 20, "the pins of dataset {id} kept changing" after 8 on one dataset. A document already at
/// the new number is the store's AlreadyExists.
[[nodiscard]] boost::asio::awaitable<std::expected<core::SavedVersionDoc, EngineError>> create_saved_version(
    Engine& engine, std::uint64_t tenant, std::uint64_t report, SavedVersionRequest request, std::uint64_t user);

/// A saved version as listed: the document, and the datasets it pins whose pinned version can no
/// longer be loaded (missing, closed, or of an older generation), in the order of `datasets`.
struct SavedVersionEntry {
  core::SavedVersionDoc doc;
  std::vector<std::uint64_t> unavailable_datasets;
  friend bool operator==(const SavedVersionEntry&, const SavedVersionEntry&) = default;
};

/// The saved version `id` of the tenant, whatever report it belongs to. Absent: NotFound "saved
/// version {id}"; store and decoding failures as the store gives them. Every read of a saved
/// version here (this one, `read_saved_versions` and the deletion's) uses
/// `json::kCatalogDocumentDialect`: a value under an unknown key counts toward the nesting limit.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::SavedVersionDoc, EngineError>> load_saved_version(
    Engine& engine, std::uint64_t tenant, std::uint64_t id);

/// Every saved version document of the tenant (only those of `report` when given), ascending by
/// id; a document that vanished after the listing is left out. The first other failure (the
/// listing, a document that does not read) fails the whole call. Reads every document, one after
/// another; no pinned manifest.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<core::SavedVersionDoc>, EngineError>>
read_saved_versions(Engine& engine, std::uint64_t tenant, std::optional<std::uint64_t> report);

/// `read_saved_versions`, each with its unavailable datasets (in the order of `datasets`): a pinned
/// version that `load_current_manifest` answers NotFound or Gone. A pinned manifest that fails
/// otherwise (damaged) fails the whole call. Reads one manifest per pinned dataset, one after
/// another.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<SavedVersionEntry>, EngineError>>
list_saved_versions(Engine& engine, std::uint64_t tenant, std::optional<std::uint64_t> report);

/// Deletes the saved version `id` of the tenant with what it holds alive: first its document (an
/// absent one counts as deleted; the only step whose failure is returned, and then nothing else is
/// touched), then its pin in each dataset it pinned, in the order of `datasets`, through
/// `update_dataset_pins` (a dataset without pins is passed over; any other failure, the eighth
/// lost race included, is the warning "unpinning failed; the worker drops the pin" and the next
/// dataset goes on), then, for a document with a delivery, the download-token documents of its
/// files in one batch ("removing download tokens failed; they open nothing") and everything under
/// "u{tenant}/delivery-files/{id}/" ("removing delivery files failed; the next expiry pass tries
/// again"). A document that cannot be read, or that names another saved version, is still deleted,
/// and nothing else is touched: what this saved version pinned is unknown. Checks no report: the
/// caller compares `reportId` first.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> delete_saved_version(Engine& engine,
                                                                                        std::uint64_t tenant,
                                                                                        std::uint64_t id);

/// What one run of the expiry job did.
struct SavedVersionExpiry {
  std::uint64_t expired = 0;  ///< saved versions deleted
  /// The earliest `expiresAt` among the saved versions kept; none when no kept one carries one.
  /// The maintenance pass makes the job due again then, when that comes before its regular turn.
  std::optional<core::UtcDateTime> next_expiry;
  friend bool operator==(const SavedVersionExpiry&, const SavedVersionExpiry&) = default;
};

/// The expiry job of one tenant: reads its saved versions (`read_saved_versions`: no pinned
/// manifest, so a damaged one holds up no expiry; a failure ends the run before anything is
/// deleted), then deletes, in ascending id, each whose `expiresAt` is at or before the engine
/// clock's now (`delete_saved_version`). The first deletion that fails ends the run with its error:
/// those deleted before it stay deleted, the rest wait for the next run. A run that deleted any
/// logs "expired saved versions deleted".
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<SavedVersionExpiry, EngineError>> run_saved_version_expiry(
    Engine& engine, std::uint64_t tenant);

}  // namespace tabrix::engine
