#pragma once
// Optimistic read-modify-write of one JSON document: the change runs on the document as read and
// is written back only if nobody wrote it meanwhile; a lost race runs the change again on the
// fresh document. Writers of the same document therefore never lose each other's changes, and a
// decision taken in the change (who holds a claim, whether an entry is new) is always taken on
// what is finally stored. Every read-modify-write loop of the engine is this one.
//
// Only reading and encoding the typed document live in this header; the loop itself (attempts,
// which write, what counts as a lost race, pauses) is compiled once, in document_update.cpp.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/random.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {

/// What a change decided about the document it was given.
enum class DocumentChange : std::uint8_t {
  Write,  ///< store the changed document
  Keep,   ///< leave the stored document (or its absence) as it is
};

/// How an update retries lost races.
struct UpdateRetries {
  using Pause = std::function<boost::asio::awaitable<void>(unsigned lost)>;
  UpdateRetries(int attempts_in_all, std::string what_text, Pause pause_between = {})
      : attempts(attempts_in_all), what(std::move(what_text)), pause(std::move(pause_between)) {}

  /// Reads and writes in all before giving up (at least one is made).
  int attempts;
  /// Names the document in the ConcurrentUpdate error that ends the last lost race.
  std::string what;
  /// Awaited after losing attempt `lost` (from 0) and before reading again; none when empty. Not
  /// awaited after the last attempt.
  Pause pause;
  /// When set, a lost race is followed by a wait of `contention_delay` drawn from this source on
  /// the runtime's timer (before `pause`, and likewise not after the last attempt): writers that
  /// lost together would otherwise read and write again together and lose again. The source is
  /// borrowed for as long as the retries are used.
  qvr::platform::Random* contention_pause = nullptr;
};

/// The contention pause after losing attempt `lost` (from 0): 2 × min(lost, 10) ms, plus 0–6 ms
/// drawn from `random` (one draw), so that writers that lost together spread.
[[nodiscard]] std::chrono::milliseconds contention_delay(qvr::platform::Random& random, unsigned lost);

/// The typed parts an update may replace or add, both optional.
template <class T>
struct DocumentHooks {
  /// Reads the document instead of `store::get_json`: nothing for an absent one (a default `T` is
  /// then changed, and created only if nobody created it meanwhile), or an error that ends the
  /// update at once (as a reader that takes absence for NotFound does).
  std::function<boost::asio::awaitable<std::expected<std::optional<store::VersionedDocument<T>>, EngineError>>()>
      read;
  /// Runs once with the document as written, after the write that succeeded; never when kept.
  std::function<void(const T&)> after_write;
  /// Runs once with the store version of that write, after `after_write`: what a caller that goes
  /// on to write the document again conditionally holds, without reading it back.
  std::function<void(const store::ObjectVersion&)> written_version;
};

namespace detail {

// The typed side of one update, as the loop sees it.
class DocumentSlot {
 public:
  // Reads the document into the slot; its version, or nothing when it was absent.
  virtual boost::asio::awaitable<std::expected<std::optional<store::ObjectVersion>, EngineError>> read() = 0;
  virtual boost::asio::awaitable<std::expected<DocumentChange, EngineError>> change() = 0;
  [[nodiscard]] virtual std::string encode() const = 0;
  virtual void written(const store::ObjectVersion& version) = 0;

 protected:
  ~DocumentSlot() = default;
};

[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> run_document_update(
    const store::DocumentStore& store, const std::string& path, const UpdateRetries& retries, DocumentSlot& slot);

template <class R>
struct IsAwaitable : std::false_type {};
template <class R>
struct IsAwaitable<boost::asio::awaitable<R>> : std::true_type {};

template <class T, class Change>
class TypedSlot final : public DocumentSlot {
 public:
  TypedSlot(const store::DocumentStore& store, const std::string& path, Change& change, DocumentHooks<T>& hooks)
      : store_(store), path_(path), change_(change), hooks_(hooks) {}

  boost::asio::awaitable<std::expected<std::optional<store::ObjectVersion>, EngineError>> read() override {
    std::expected<std::optional<store::VersionedDocument<T>>, EngineError> got;
    if (hooks_.read) {
      got = co_await hooks_.read();
    } else {
      auto stored = co_await store::get_json<T>(store_, path_);
      if (stored) {
        got = std::move(*stored);
      } else {
        got = std::unexpected(EngineError::from_store(std::move(stored.error())));
      }
    }
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (!*got) {
      document = T{};
      co_return std::nullopt;
    }
    document = std::move((*got)->document);
    co_return std::move((*got)->version);
  }

  boost::asio::awaitable<std::expected<DocumentChange, EngineError>> change() override {
    using Answer = std::invoke_result_t<Change&, T&>;
    if constexpr (IsAwaitable<Answer>::value) {
      co_return co_await change_(document);
    } else {
      co_return change_(document);
    }
  }

  [[nodiscard]] std::string encode() const override { return store::encode_json(document); }

  void written(const store::ObjectVersion& version) override {
    if (hooks_.after_write) hooks_.after_write(document);
    if (hooks_.written_version) hooks_.written_version(version);
  }

  T document{};

 private:
  const store::DocumentStore& store_;
  const std::string& path_;
  Change& change_;
  DocumentHooks<T>& hooks_;
};

}  // namespace detail

/// The document at `path`, or a default `T` when nothing is there (the document an update would
/// start from); a read failure or a document that does not read as `T` is the Store kind. Read
/// with `dialect`, T's own settings unless given: a load that only looks may read by other rules
/// than the update that rewrites the document.
///
/// `store` is borrowed until the returned coroutine ends.
template <class T>
[[nodiscard]] boost::asio::awaitable<std::expected<T, EngineError>> load_json_document(
    const store::DocumentStore& store, std::string path,
    core::json::Dialect dialect = core::json::document_dialect<T>()) {
  auto read = co_await store::get_json<T>(store, std::move(path), dialect);
  if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
  if (!*read) co_return T{};
  co_return std::move((*read)->document);
}

/// Reads the document at `path` (a default `T` when absent), runs `change(T&)` on it and, when it
/// answers Write, writes it back conditionally on the version read (on absence: only when nobody
/// created it meanwhile). `change` answers a DocumentChange, a std::expected of one (an error ends
/// the call with it, nothing written), or an awaitable of that expected (for a change that must
/// read something else after the document, on each attempt). A lost race pauses as `retries` says,
/// reads again and runs `change` again, `retries.attempts` times in all, then fails with
/// ConcurrentUpdate `retries.what`. A read or decode failure, or any other write failure, is the
/// Store kind at once. Gives the document as stored after the call (the changed one when written,
/// the one read when kept).
///
/// `store` is borrowed until the returned coroutine ends.
template <class T, class Change>
[[nodiscard]] boost::asio::awaitable<std::expected<T, EngineError>> update_json_document(
    const store::DocumentStore& store, std::string path, UpdateRetries retries, Change change,
    DocumentHooks<T> hooks = {}) {
  detail::TypedSlot<T, Change> slot(store, path, change, hooks);
  auto done = co_await detail::run_document_update(store, path, retries, slot);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(slot.document);
}

}  // namespace tabrix::engine
