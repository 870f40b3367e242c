#pragma once
// Saved and replay query documents: "u{tenant}/saved-queries/{id}.json" and
// "u{tenant}/replays/{id}.json", each one whole JSON document (core::SavedQueryDoc,
// core::ReplayQueryDoc) written unconditionally, last writer winning. Saves and deletes change
// the catalog's summary first and the document second, so a summary may name a document that is
// gone: its load is NotFound.
//
// `store` (and the document written) are borrowed until the returned coroutine ends.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "tabrix-core/dataset/saved_query.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-store/document_store.hpp"

namespace tabrix::engine {

/// "u{tenant}/saved-queries/{id}.json"
[[nodiscard]] std::string saved_query_path(std::uint64_t tenant, std::uint64_t id);
/// "u{tenant}/replays/{id}.json"
[[nodiscard]] std::string replay_query_path(std::uint64_t tenant, std::uint64_t id);

/// The stored saved query `id`, or NotFound "saved query {id}". A stored document that does not
/// read is the Store kind, its text naming the path and the reader's message; it is left as it is.
[[nodiscard]] boost::asio::awaitable<std::expected<core::SavedQueryDoc, EngineError>> load_saved_query(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t id);
/// The stored replay query `id`, or NotFound "replay query {id}"; otherwise as `load_saved_query`.
[[nodiscard]] boost::asio::awaitable<std::expected<core::ReplayQueryDoc, EngineError>> load_replay_query(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t id);

/// Writes `doc` at the path of its `saved_query_id`, replacing whatever is there.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> write_saved_query(
    const store::DocumentStore& store, std::uint64_t tenant, const core::SavedQueryDoc& doc);
/// Writes `doc` at the path of its `replay_query_id`, replacing whatever is there.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> write_replay_query(
    const store::DocumentStore& store, std::uint64_t tenant, const core::ReplayQueryDoc& doc);

/// Removes the document; an absent one counts as removed. The caller takes the summary out of the
/// catalog first.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> delete_saved_query(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t id);
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> delete_replay_query(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t id);

}  // namespace tabrix::engine
