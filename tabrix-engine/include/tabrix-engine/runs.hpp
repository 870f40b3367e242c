#pragma once
// Run records: each run leaves one `RunLog` as a document of its own under the month it started
// in, "u{tenant}/runs/{YYYY-MM}/{13-digit ms}-{8 hex}.json", written create-only so that runs
// ending at the same moment never compete for one document and an accidental name collision never
// overwrites another run.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tabrix-core/desktop/run_log.hpp"
#include "tabrix-store/document_store.hpp"

namespace tabrix::engine {

class Engine;

/// The run's start as milliseconds since 1970-01-01T00:00:00Z; a start before that counts as 0.
[[nodiscard]] std::uint64_t run_start_millis(const core::RunLog& log);

/// The start in milliseconds zero-padded to 13 digits, "-", and 8 lowercase hex digits drawn from
/// the engine's randomness.
[[nodiscard]] std::string run_object_name(Engine& engine, const core::RunLog& log);

/// "u{tenant}/runs/{month}/{name}.json"
[[nodiscard]] std::string run_doc_path(std::uint64_t tenant, std::string_view month, std::string_view name);

/// Stores `log` as a new run record and gives it back as stored: texts bounded (message 2000,
/// source 64 characters), and a `runLogId` of 0 replaced by start-millis × 1000 + a random number
/// below 1000 drawn from the engine's randomness. The store's error is passed through unchanged
/// (AlreadyExists for a taken name); nothing is retried.
[[nodiscard]] boost::asio::awaitable<store::StoreResult<core::RunLog>> create_run_record(Engine& engine,
                                                                                        std::uint64_t tenant,
                                                                                        core::RunLog log);

/// The run record stored at `path`, for the run listing; none when nothing is stored there. A
/// document that does not decode is the store's "corrupt json at {path}: {message}"; other store
/// errors unchanged.
///
/// `store` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<store::StoreResult<std::optional<core::RunLog>>> read_run_record(
    const store::DocumentStore& store, std::string path);

}  // namespace tabrix::engine
