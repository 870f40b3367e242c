#pragma once
// Reading datasets' row-access documents ("row-access.json" in each dataset's folder): one
// dataset's with the store version a later conditional save presents, or the rules of every live
// dataset of a workspace. A dataset without one has row access off.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-store/object_version.hpp"

namespace tabrix::engine {

class Engine;

/// A dataset's row-access document as read.
struct RowAccessRead {
  /// The stored document, or the default `core::RowAccessDoc` (version 0, not enabled, everything
  /// empty) when none is stored.
  core::RowAccessDoc doc;
  /// The version to save on (`store::save_json`); none when no document is stored, so that the
  /// save creates it only if nobody did meanwhile.
  std::optional<store::ObjectVersion> store_version;
};

/// The dataset's row-access document with its store version. A document that does not decode is
/// the store's "corrupt json at {path}: {message}"; other store errors unchanged. Reads the store
/// on every call (no cache).
///
/// `store` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<store::StoreResult<RowAccessRead>> read_row_access_doc(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t dataset);

/// One stored row-access document of a workspace.
struct DatasetRowAccess {
  std::uint64_t dataset_id = 0;
  core::RowAccessDoc doc;
  store::ObjectVersion store_version;
};

/// The row-access documents of every dataset the tenant's catalog lists and does not mark deleted,
/// in ascending dataset id; datasets without one are left out. The catalog's read error
/// (`load_catalog`) or the first document's read error (the Store kind) ends the call, and nothing
/// read before it is returned.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<DatasetRowAccess>, EngineError>>
load_all_row_access_docs(const Engine& engine, std::uint64_t tenant);

}  // namespace tabrix::engine
