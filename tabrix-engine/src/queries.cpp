/*
 * Loads, writes and deletes the saved query and replay query documents of a tenant, each a JSON
 * object of its own in the document store. The public functions are plain functions that work out
 * the path and hand it to one of three shared coroutines, which call the store and turn its errors
 * into EngineError. No state is kept between calls, and a failed call is not retried.
 */
#include "tabrix-engine/queries.hpp"

#include <fmt/format.h>

#include <utility>

#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

// The document at `path`, or NotFound `missing`.
template <class Doc>
boost::asio::awaitable<std::expected<Doc, EngineError>> load_query_doc(const store::DocumentStore& store,
                                                                        std::string path, std::string missing) {
  // Two layers to unpack: the outer one is a store failure, the inner one is empty when there is
  // no document, which becomes NotFound with the text in `missing`.
  auto read = co_await store::get_json<Doc>(store, std::move(path));
  if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
  if (!*read) co_return std::unexpected(EngineError::not_found(std::move(missing)));
  co_return std::move((*read)->document);
}

// The path is taken by value because the callers return before the coroutine runs, and a reference
// to their temporary would dangle. `store` and `doc` are references, so both must live until the
// coroutine ends.
template <class Doc>
boost::asio::awaitable<std::expected<void, EngineError>> put_query_doc(const store::DocumentStore& store,
                                                                        std::string path, const Doc& doc) {
  auto put = co_await store::put_json(store, std::move(path), doc);
  if (!put) co_return std::unexpected(EngineError::from_store(std::move(put.error())));
  co_return std::expected<void, EngineError>{};
}

boost::asio::awaitable<std::expected<void, EngineError>> delete_query_doc(const store::DocumentStore& store,
                                                                           std::string path) {
  // Only a failure is passed on; whether deleting an absent object counts as one is left to the
  // store.
  auto deleted = co_await store.delete_object(std::move(path));
  if (!deleted) co_return std::unexpected(EngineError::from_store(std::move(deleted.error())));
  co_return std::expected<void, EngineError>{};
}

}  // namespace

std::string saved_query_path(std::uint64_t tenant, std::uint64_t id) {
  return fmt::format("u{}/saved-queries/{}.json", tenant, id);
}

std::string replay_query_path(std::uint64_t tenant, std::uint64_t id) {
  return fmt::format("u{}/replays/{}.json", tenant, id);
}

boost::asio::awaitable<std::expected<core::SavedQueryDoc, EngineError>> load_saved_query(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t id) {
  // The path and the message are built at the call, before anything is awaited; for id 12 a
  // missing document reports "saved query 12".
  return load_query_doc<core::SavedQueryDoc>(store, saved_query_path(tenant, id), fmt::format("saved query {}", id));
}

boost::asio::awaitable<std::expected<core::ReplayQueryDoc, EngineError>> load_replay_query(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t id) {
  return load_query_doc<core::ReplayQueryDoc>(store, replay_query_path(tenant, id), fmt::format("replay query {}", id));
}

boost::asio::awaitable<std::expected<void, EngineError>> write_saved_query(const store::DocumentStore& store,
                                                                           std::uint64_t tenant,
                                                                           const core::SavedQueryDoc& doc) {
  // The document's own id decides where it is stored, so the two cannot disagree at the call. Keep
  // `doc` unchanged until the awaitable finishes: the path is fixed now, but the content is read
  // only when the coroutine runs.
  return put_query_doc(store, saved_query_path(tenant, doc.saved_query_id), doc);
}

boost::asio::awaitable<std::expected<void, EngineError>> write_replay_query(const store::DocumentStore& store,
                                                                            std::uint64_t tenant,
                                                                            const core::ReplayQueryDoc& doc) {
  // Keyed by replay_query_id in the same way, with the same demand on the lifetime of `doc`.
  return put_query_doc(store, replay_query_path(tenant, doc.replay_query_id), doc);
}

boost::asio::awaitable<std::expected<void, EngineError>> delete_saved_query(const store::DocumentStore& store,
                                                                            std::uint64_t tenant, std::uint64_t id) {
  return delete_query_doc(store, saved_query_path(tenant, id));
}

boost::asio::awaitable<std::expected<void, EngineError>> delete_replay_query(const store::DocumentStore& store,
                                                                             std::uint64_t tenant, std::uint64_t id) {
  return delete_query_doc(store, replay_query_path(tenant, id));
}

}  // namespace tabrix::engine
