#pragma once
// Delivery lookups: what the delivery and saved-version routes ask of a delivery, the saved version
// made for a subscription (a `core::SavedVersionDoc` whose `delivery` is present; its id is the
// saved version's id). Each copy of a delivery may need live results of its datasets; the copy
// waits until those results have been read and pinned for the saved version, and has failed when
// they are still missing after the delivery's `waitUntil`.
//
// Nothing here writes. Whether a live result has been read is settled in memory on every load,
// from the datasets' pins as they stand, so a delivery moves from pending to ready without anyone
// rewriting its saved version. No lock and no lease: every answer is one look at the store, and a
// pin written while it looks may or may not be seen.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tabrix-core/report/delivery.hpp"
#include "tabrix-core/report/saved_version.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::core::json {
struct RecordForm;
}

namespace tabrix::engine {

/// A delivery as its routes describe it. JSON form, every member always, in this order:
/// `deliveryId`, `reportId`, `name`, `createdBy`, `createdAt`, `expiresAt` (null when none),
/// `subscriptionId`, `waitUntil`, `status` ("pending", "ready" or "failed") and `copies` (each as
/// `core::DeliveryCopyView` writes it).
struct DeliveryView {
  std::uint64_t delivery_id = 0;  ///< the saved version's id
  std::uint64_t report_id = 0;
  std::string name;
  std::uint64_t created_by = 0;
  core::UtcDateTime created_at;
  std::optional<core::UtcDateTime> expires_at;
  std::uint64_t subscription_id = 0;
  core::UtcDateTime wait_until;
  /// Failed when any copy failed, else ready when every copy is ready (so with no copies), else
  /// pending.
  core::DeliveryCopyStatus status = core::DeliveryCopyStatus::Pending;
  std::vector<core::DeliveryCopyView> copies;  ///< ascending by copy number
  friend bool operator==(const DeliveryView&, const DeliveryView&) = default;
};

const core::json::RecordForm& json_form(std::type_identity<DeliveryView>);

/// One rendered file of one copy, read whole.
struct DeliveryFileRead {
  /// The base name to download it under: the saved definition's `reportName` when the definition
  /// is an object holding it as a text, else the saved version's `name`.
  std::string name;
  std::string format;  ///< the key of the copy's `files` that was asked for
  std::string bytes;
  std::uint64_t tenant = 0;
  std::uint64_t report_id = 0;
  std::uint64_t delivery_id = 0;
  core::UtcDateTime created_at;  ///< the saved version's
  friend bool operator==(const DeliveryFileRead&, const DeliveryFileRead&) = default;
};

/// The saved version `id` (`load_saved_version`, whose errors are returned unchanged) with the live
/// results of its delivery settled in memory. A saved version without a delivery comes back as
/// stored. Otherwise, for each pinned dataset with `moreLive` entries, in `datasets` order:
/// - its pins are read fresh (`load_dataset_pins`); a failure, a missing dataset's NotFound
///   included, fails the whole call;
/// - an entry still at 0 takes the version that the pins' `runs` name for its run key (trimmed of
///   white space; the entry keeps its text as stored), but only
///   when the pins' `saved` lists that version for this saved version: a run's result that was
///   never pinned for it could be cleaned away under it;
/// - a dataset still at `manifestVersion` 0 takes the first non-zero entry's version, and the
///   generation of that version's manifest (`load_current_manifest`), or 0 when that manifest
///   cannot be loaded. Entries all 0 leave it at 0.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::SavedVersionDoc, EngineError>> load_settled_saved_version(
    Engine& engine, std::uint64_t tenant, std::uint64_t id);

/// The delivery `delivery` of `report`, each copy's status decided at `now` (given by the caller).
/// The saved version is loaded settled (`load_settled_saved_version`, its errors unchanged: an
/// absent one is NotFound "saved version {id}"); one without a delivery, or of another report, is
/// NotFound "delivery {delivery}". A copy is ready when every live result it needs (its
/// `liveResults`: dataset id, run key) is a settled `moreLive` entry of that dataset; otherwise
/// pending up to and including `waitUntil`, and failed once `waitUntil` is earlier than `now`, with
/// the error "The live data was not read in time: dataset 12 (run r-7), dataset 14 (run r-9)."
/// naming the missing results in ascending dataset id. `expiresAt` is not looked at.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<DeliveryView, EngineError>> describe_delivery(
    Engine& engine, std::uint64_t tenant, std::uint64_t report, std::uint64_t delivery, core::UtcDateTime now);

/// The `format` file of copy `copy` of delivery `delivery` of `report`, from
/// "u{tenant}/delivery-files/{delivery}/{copy}.{format}". The saved version is loaded as stored
/// (`load_saved_version`, its errors unchanged); then NotFound "the {format} file of copy {copy} of
/// delivery {delivery}", tested in this order: another report's saved version; expired (`expiresAt`
/// at or before the engine clock's now); no delivery; no such copy; no entry for `format` in the
/// copy's `files` (byte for byte: a file object alone is not enough); no object at the path. Any
/// other store failure of the read is the Store kind.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<DeliveryFileRead, EngineError>> read_delivery_file(
    Engine& engine, std::uint64_t tenant, std::uint64_t report, std::uint64_t delivery, std::uint32_t copy,
    std::string format);

}  // namespace tabrix::engine
