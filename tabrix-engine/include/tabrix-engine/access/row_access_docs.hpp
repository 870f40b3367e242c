#pragma once
// Reading a dataset's row-access document ("row-access.json" in the dataset's folder) where the
// engine only needs to know what applies: a dataset without one has row access off.

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-store/document_store.hpp"

namespace tabrix::engine {

/// The dataset's row-access document, or the default `core::RowAccessDoc` (version 0, not enabled,
/// everything empty) when none is stored. A document that does not decode is the store's
/// "corrupt json at {path}: {message}"; other store errors unchanged. Reads the store on every
/// call (no cache).
///
/// `store` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<store::StoreResult<core::RowAccessDoc>> read_row_access_doc(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t dataset);

}  // namespace tabrix::engine
