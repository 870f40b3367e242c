/*
 * Stores a commit's receipts in two passes. The first offers every document to the store in one
 * create call; the second takes up the receipts whose path was already occupied, several at a
 * time. For each of those, the document found is read with its version, the stored pins are
 * compared with the commit's reservation, and the old bytes are judged before an update
 * conditional on that version. Reading in that order means a document changed after it was judged
 * makes the update fail instead of being overwritten.
 */
#include "commits/commit.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/bounded.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

using Written = std::expected<store::ObjectVersion, EngineError>;

// Answers both a found receipt that still counts and a conditional update lost to another writer.
EngineError taken(const std::string& operation_id, std::uint64_t dataset) {
  return EngineError::concurrent_update(
      fmt::format("the receipt of operation {} in dataset {} is taken", operation_id, dataset));
}

// Answers both pins that moved past the reservation and an occupying document that was gone when
// read.
EngineError published_elsewhere(std::uint64_t dataset) {
  return EngineError::concurrent_update(fmt::format("dataset {} was published by another writer", dataset));
}

// Whether the receipt stored as `bytes` still answers for an operation, judged against the pins
// as stored now.
asio::awaitable<std::expected<bool, EngineError>> leftover_counts(const store::DocumentStore& store,
                                                                 const ReceiptTarget& target,
                                                                 const std::string& path, const std::string& bytes,
                                                                 const std::string& operation_id,
                                                                 std::uint64_t current) {
  // Bytes that do not decode cannot answer a re-send, so they count as replaceable, not as an
  // error.
  auto stored = store::decode_json<core::Receipt>(path, bytes);
  if (!stored) co_return false;
  // Another operation's receipt is kept whatever its state, for instance one stored for "Op-1" and
  // found while writing "op-1" on a store that folds case.
  if (stored->operation_id != operation_id) co_return true;
  std::optional<core::DatasetManifest> published;
  // Only a version the pins have reached is loaded. With current at 7, a receipt naming version 8
  // is judged without a manifest.
  if (stored->manifest_version && *stored->manifest_version <= current) {
    auto manifest = co_await store::get_json<core::DatasetManifest>(
        store, dataset_manifest_path(target.tenant, target.dataset, *stored->manifest_version));
    if (!manifest) co_return std::unexpected(EngineError::from_store(std::move(manifest.error())));
    if (*manifest) published = std::move((*manifest)->document);
  }
  // A null manifest covers three cases: the receipt names no version, names one beyond current, or
  // names one whose manifest is absent.
  co_return receipt_counts(*stored, operation_id, current, published ? &*published : nullptr);
}

std::string receipt_document_path(const ReceiptTarget& target, const core::Receipt& receipt) {
  return dataset_subpath(target.tenant, target.dataset, receipt_path(target.generation, receipt.operation_id));
}

// The receipt whose create found a document at its path: that document is replaced only when it
// answers for nothing, and only while the reservation still stands.
asio::awaitable<Written> replace_leftover_receipt(store::DocumentStore store,
                                                  std::shared_ptr<const ReceiptTarget> target, core::Receipt receipt) {
  // The target arrives as a shared pointer and the receipt by value, so this coroutine refers to
  // nothing in its caller's frame while suspended.
  const std::string path = receipt_document_path(*target, receipt);
  auto found = co_await store.get_object(path);
  if (!found) co_return std::unexpected(EngineError::from_store(std::move(found.error())));
  if (!*found) co_return std::unexpected(published_elsewhere(target->dataset));
  auto pins = co_await store::get_json<core::Pins>(store, dataset_pins_path(target->tenant, target->dataset));
  if (!pins) co_return std::unexpected(EngineError::from_store(std::move(pins.error())));
  if (!*pins) co_return std::unexpected(EngineError::not_found(fmt::format("dataset {}", target->dataset)));
  const core::Pins& now = (*pins)->document;
  // Both numbers must match. A reservation stored with current 4 and next version 6 no longer
  // stands once the pins read 5 and 6, or 4 and 7.
  if (now.current != target->reserved.current || now.next_version != target->reserved.next_version)
    co_return std::unexpected(published_elsewhere(target->dataset));
  auto counts = co_await leftover_counts(store, *target, path, (*found)->bytes, receipt.operation_id, now.current);
  if (!counts) co_return std::unexpected(std::move(counts.error()));
  if (*counts) co_return std::unexpected(taken(receipt.operation_id, target->dataset));

  // The version is the one read with the judged bytes, so the judgement and the write concern the
  // same document.
  auto replaced = co_await store::update_json(store, path, receipt, (*found)->version);
  if (replaced) co_return std::move(*replaced);
  if (replaced.error().is_conflict()) co_return std::unexpected(taken(receipt.operation_id, target->dataset));
  co_return std::unexpected(EngineError::from_store(std::move(replaced.error())));
}

}  // namespace

asio::awaitable<std::expected<std::vector<store::ObjectVersion>, EngineError>> write_receipts(
    store::DocumentStore store, ReceiptTarget target, std::vector<core::Receipt> receipts) {
  auto shared = std::make_shared<const ReceiptTarget>(std::move(target));
  std::vector<store::NewDocument> documents;
  documents.reserve(receipts.size());
  // The receipts are encoded but kept, since one whose path is occupied is needed again for the
  // second pass.
  for (const core::Receipt& receipt : receipts)
    documents.push_back({receipt_document_path(*shared, receipt), store::encode_json(receipt)});
  // One call creates them all, so that the store can make them durable together.
  std::vector<store::StoreResult<store::ObjectVersion>> created = co_await store.create_objects(std::move(documents));
  std::vector<store::ObjectVersion> out;
  out.reserve(receipts.size());
  std::vector<core::Receipt> leftovers;
  // Result i belongs to receipt i, because the documents were built in the order of the receipts.
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    if (created[i]) {
      out.push_back(std::move(*created[i]));
    } else if (created[i].error().is_already_exists()) {
      leftovers.push_back(std::move(receipts[i]));
    } else {
      // Returning here skips the second pass, so no leftover is replaced after a failure of
      // another kind.
      co_return std::unexpected(EngineError::from_store(std::move(created[i].error())));
    }
  }
  // Each replacement takes its receipt out of the list as it starts, so the list is consumed in order.
  auto make = [&store, &shared, &leftovers](std::size_t i) {
    // The move empties the slot, so this relies on being called no more than once per index.
    return replace_leftover_receipt(store, shared, std::move(leftovers[i]));
  };
  auto replaced = co_await qvr::platform::run_bounded<store::ObjectVersion, EngineError>(
      leftovers.size(), kReceiptWritesInFlight, make);
  if (!replaced) co_return std::unexpected(std::move(replaced.error()));
  // The result does not line up with the input. For receipts A, B and C where B's path was
  // occupied, it holds the versions of A, C and B.
  for (store::ObjectVersion& version : *replaced) out.push_back(std::move(version));
  co_return out;
}

}  // namespace tabrix::engine
