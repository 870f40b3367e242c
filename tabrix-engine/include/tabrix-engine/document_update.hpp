#pragma once
// Optimistic read-modify-write of one JSON document: the change runs on the document as read and
// is written back only if nobody wrote it meanwhile; a lost race runs the change again on the
// fresh document. Writers of the same document therefore never lose each other's changes, and a
// decision taken in the change (who holds a claim, whether an entry is new) is always taken on
// what is finally stored.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "tabrix-engine/engine_error.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {

/// What a change decided about the document it was given.
enum class DocumentChange : std::uint8_t {
  Write,  ///< store the changed document
  Keep,   ///< leave the stored document (or its absence) as it is
};

/// Reads the document at `path` (a default `T` when absent), runs `change(T&)` on it and, when it
/// answers Write (`change` may also answer an error, which ends the call with it), writes it back conditionally on the version read (on absence: only when nobody
/// created it meanwhile). A lost race reads again and runs `change` again, `attempts` times in
/// all, then fails with ConcurrentUpdate `what`. A read or decode failure, or any other write
/// failure, is the Store kind at once. Gives the document as stored after the call (the changed
/// one when written, the one read when kept).
///
/// `store` is borrowed until the returned coroutine ends.
template <class T, class Change>
[[nodiscard]] boost::asio::awaitable<std::expected<T, EngineError>> update_json_document(
    const store::DocumentStore& store, std::string path, int attempts, std::string what, Change change) {
  for (int attempt = 1;; ++attempt) {
    auto read = co_await store::get_json<T>(store, path);
    if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
    T document{};
    std::optional<store::ObjectVersion> version;
    if (*read) {
      document = std::move((*read)->document);
      version = std::move((*read)->version);
    }
    if constexpr (std::is_same_v<std::invoke_result_t<Change&, T&>, DocumentChange>) {
      if (change(document) == DocumentChange::Keep) co_return document;
    } else {
      auto decided = change(document);
      if (!decided) co_return std::unexpected(std::move(decided.error()));
      if (*decided == DocumentChange::Keep) co_return document;
    }
    auto saved = co_await store::save_json(store, path, document, version);
    if (saved) co_return document;
    const bool lost_race = saved.error().is_conflict() ||
                           std::holds_alternative<store::StoreError::AlreadyExists>(saved.error().kind);
    if (!lost_race) co_return std::unexpected(EngineError::from_store(std::move(saved.error())));
    if (attempt >= attempts) co_return std::unexpected(EngineError::concurrent_update(std::move(what)));
  }
}

}  // namespace tabrix::engine
