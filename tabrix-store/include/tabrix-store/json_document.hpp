#pragma once
// Typed JSON documents: whole documents of any type with a JSON form (tabrix-core's json forms),
// read with their version and written back on the document store handle.
//
// Written form: the type's compact JSON, nothing around it (no indentation, no trailing newline).
// Reading is `core::parse_document`'s, with the type's own reading settings (`json_dialect` beside
// its form) unless the call gives a dialect of its own, so the store accepts and refuses exactly
// what the document parser does. A stored document that does not read as the type (empty bytes,
// trailing characters, a missing member) is Json "corrupt json at {path}: {reader message}",
// never taken for an absent one, and the object is left as it is.
//
// Optimistic read-modify-write: `get_json` gives the document with its version, the caller
// changes it, and `save_json` (or `update_json`) writes it back only when nobody wrote in between.
// A lost race reaches the caller of `save_json` as Conflict whichever branch ran, so callers retry
// on Conflict alone. The store itself never retries.
//
// The document is encoded before the first suspension, so it is only borrowed for the call's
// start; the handle must outlive the call.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

#include "tabrix-core/documents.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-store/document_store.hpp"

namespace tabrix::store {

template <class T>
struct VersionedDocument {
  T document;
  ObjectVersion version;
};

/// The bytes a document is stored as.
template <class T>
[[nodiscard]] std::string encode_json(const T& document) {
  return core::json::write_json_text(document);
}

/// The document stored as `bytes` at `path`, read with `dialect` (T's own settings unless given),
/// or Json naming `path`.
template <class T>
[[nodiscard]] StoreResult<T> decode_json(std::string_view path, std::string_view bytes,
                                         const core::json::Dialect& dialect = core::json::document_dialect<T>()) {
  auto read = core::parse_document<T>(bytes, dialect);
  if (!read) return std::unexpected(StoreError::json(std::string(path), std::move(read.error())));
  return std::move(*read);
}

/// The document at `path` with its version, read with `dialect` (T's own settings unless given);
/// nothing when no object is there.
template <class T>
[[nodiscard]] boost::asio::awaitable<StoreResult<std::optional<VersionedDocument<T>>>> get_json(
    const DocumentStore& store, std::string path, core::json::Dialect dialect = core::json::document_dialect<T>()) {
  auto got = co_await store.get_object(path);
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (!*got) co_return std::nullopt;
  auto decoded = decode_json<T>(path, (*got)->bytes, dialect);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return VersionedDocument<T>{std::move(*decoded), std::move((*got)->version)};
}

/// Writes `document` whatever is stored (last writer wins).
template <class T>
[[nodiscard]] boost::asio::awaitable<StoreResult<ObjectVersion>> put_json(const DocumentStore& store,
                                                                         std::string path, const T& document) {
  return store.put_object(std::move(path), encode_json(document));
}

/// Writes `document` only when nothing is at `path`; else AlreadyExists.
template <class T>
[[nodiscard]] boost::asio::awaitable<StoreResult<ObjectVersion>> create_json(const DocumentStore& store,
                                                                            std::string path, const T& document) {
  return store.create_object(std::move(path), encode_json(document));
}

/// Writes `document` only when the object still has `expected`; else Conflict (an absent object
/// included).
template <class T>
[[nodiscard]] boost::asio::awaitable<StoreResult<ObjectVersion>> update_json(const DocumentStore& store,
                                                                            std::string path, const T& document,
                                                                            const ObjectVersion& expected) {
  return store.update_object(std::move(path), encode_json(document), expected);
}

/// Without `expected`: writes only when nothing is at `path`, and answers a present object with
/// Conflict (not AlreadyExists). With it: `update_json`.
[[nodiscard]] boost::asio::awaitable<StoreResult<ObjectVersion>> save_encoded(const DocumentStore& store,
                                                                             std::string path, std::string bytes,
                                                                             std::optional<ObjectVersion> expected);

template <class T>
[[nodiscard]] boost::asio::awaitable<StoreResult<ObjectVersion>> save_json(
    const DocumentStore& store, std::string path, const T& document, const std::optional<ObjectVersion>& expected) {
  return save_encoded(store, std::move(path), encode_json(document), std::optional<ObjectVersion>(expected));
}

}  // namespace tabrix::store
