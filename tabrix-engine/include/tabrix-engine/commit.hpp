#pragma once
// The commit path's store writes that stand on their own: a commit's receipts.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tabrix-core/storage/reconcile.hpp"
#include "tabrix-store/document_store.hpp"

namespace tabrix::engine {

/// At most this many receipt writes are outstanding at once.
inline constexpr std::size_t kReceiptWritesInFlight = 32;

/// Writes each receipt at its path (compact JSON, last writer wins), at most
/// `kReceiptWritesInFlight` at once, and gives the version of each as stored, in the order the
/// writes finished. The first failure is the answer: receipts that finished before it stay
/// written, those in flight may or may not reach the store. Each write owns its path, its receipt
/// and its own copy of `store`, so abandoning the rest is safe.
[[nodiscard]] boost::asio::awaitable<store::StoreResult<std::vector<store::ObjectVersion>>> write_receipts(
    store::DocumentStore store, std::vector<std::pair<std::string, core::Receipt>> receipts);

}  // namespace tabrix::engine
