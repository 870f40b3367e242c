#pragma once
// The commit path's store writes that stand on their own: a commit's receipts.
//
// A receipt answers every later re-send of its operation id, so a stored receipt must never be
// replaced by another writer's: receipts are written create-only, and a document already at a
// receipt's path is replaced only when it cannot answer for anything (a leftover of a commit that
// never became current) and only while this commit's reservation still stands.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "tabrix-core/storage/pins.hpp"
#include "tabrix-core/storage/reconcile.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-store/object_version.hpp"

namespace tabrix::engine {

/// At most this many receipt writes are outstanding at once.
inline constexpr std::size_t kReceiptWritesInFlight = 32;

/// Where a commit's receipts go, and the reservation they belong to.
struct ReceiptTarget {
  std::uint64_t tenant = 0;
  std::uint64_t dataset = 0;
  std::uint32_t generation = 0;  ///< receipts live in the generation's "receipts" folder (`receipt_path`)
  core::Pins reserved;           ///< P': the pins as the commit's reservation stored them
};

/// Writes each receipt create-only at its `receipt_path` (compact JSON), all in one call of the
/// store's many-object create (which may make them durable together), and gives the version of
/// each as stored: the created ones in input order, then the replaced ones (below) in the order
/// those writes finished. A document already at a path is then read with its version, at most
/// `kReceiptWritesInFlight` at once, and
/// - names another operation (a store that folds case joined two ids), or is a receipt that still
///   counts (`receipt_counts` under the pins stored now): ConcurrentUpdate "the receipt of operation
///   {id} in dataset {dataset} is taken";
/// - otherwise (a receipt of a commit that never became current, or bytes that do not read as a
///   receipt) is replaced conditionally on that version, while the stored pins still have the
///   `current` and `nextVersion` of `target.reserved`; else ConcurrentUpdate "dataset {dataset} was
///   published by another writer". Losing the conditional write is that error too.
/// Absent pins are NotFound "dataset {dataset}"; store failures the Store kind. The first failure
/// is the answer: receipts created or replaced before it stay written, those in flight may or may
/// not reach the store. Each replacement owns its receipt, the target and its own copy of `store`,
/// so abandoning the rest is safe.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<store::ObjectVersion>, EngineError>> write_receipts(
    store::DocumentStore store, ReceiptTarget target, std::vector<core::Receipt> receipts);

}  // namespace tabrix::engine
