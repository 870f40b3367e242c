#pragma once
// The append mode of POST "/datasets/{id}/import": the rows of the body are added to the rows the
// dataset keeps, under the rule the query gives (snapshot column, fill dates, blanks, answers to
// collisions). The engine's append flow (append_flow.hpp) makes it safe to repeat under one import
// id: a repeat answers with the recorded result, and a request the rules refused is repeated with
// its answers and without rows.

#include <boost/asio/awaitable.hpp>

#include <expected>

#include "tabrix-api/error.hpp"
#include "tabrix-api/routes/datasets/import.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-engine/imports/append_rules.hpp"
#include "tabrix-engine/imports/append_uploads.hpp"

namespace tabrix::api {

/// The append rule of the query, in this order:
/// 1. `blanks`: absent or empty leaves the discard switch off, exactly "discard" turns it on; any
///    other text (as sent, untrimmed) is 400 "invalid" "blanks must be 'discard', not '{text}'";
/// 2. `collisions`: absent or only white space is no answers; otherwise a JSON array of
///    {"key", "action"}, else 400 "invalid" "collisions: " and the reader's message;
/// 3. `fill`, `snapshotField`, `existingFill`: as sent when they hold more than white space, else
///    absent;
/// 4. `onCollision`: absent or empty is none; "add" or "overwrite"; any other text is 400
///    "invalid" "onCollision must be 'add' or 'overwrite', not '{text}'".
[[nodiscard]] std::expected<engine::AppendOptions, ApiError> append_options_from_query(const ImportQuery& query);

/// Every row of `body` (`NdjsonRowReader`) into the session's upload through
/// `engine::push_append_row`, in body order; the first error of either is the answer (engine
/// errors through `api_error_from_engine`). The upload is not stored and the session not closed:
/// the caller does both. The arguments are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ApiError>> stage_rows(engine::Engine& engine,
                                                                              engine::AppendSession& session,
                                                                              ByteChunkSource& body);

/// The answer of an append request (the handler of `ImportModes::append_rows`):
/// 1. the rule (`append_options_from_query`); a refusal is the answer and nothing is read;
/// 2. `engine::begin_append` with the query's `importId` (absent reads as "") and the acting user;
///    an append already recorded answers its `AppendResult` without reading the body;
/// 3. while the upload's rows are not stored yet, every row of the body (`NdjsonRowReader`) goes
///    to `engine::push_append_row` in body order; the first error of either ends the request (the
///    upload's folder lease is given back, so the id can be retried at once). An upload stored by
///    an earlier request is used as it is: the body is not read and rows it carries are ignored;
/// 4. `engine::finish_append` under the request's storage limit; its refusals (a collision to
///    answer, a busy dataset, a version past the storage limit plus a tenth) leave the upload
///    stored for a repeat with answers and no rows; `request.sync_jobs` goes with it, to the
///    schema writes the append's rules make;
/// 5. the workspace's jobs brought in step with the dataset (`request.sync_jobs`);
/// 6. the `AppendResult` as JSON.
/// Engine errors go through `api_error_from_engine`; the body reader's errors are answered as they
/// are. `request`'s members are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::json::Value, ApiError>> append_rows_from_request(
    ImportModeRequest request);

}  // namespace tabrix::api
