#pragma once
// POST "/datasets/{id}/commit": typed edits of a dataset's rows (updates, inserts, deletes) made a
// new version of it through the engine's commit path, one receipt per operation.
//
// The steps, in order, the first refusal answering:
//  1. extraction (routes/steps.hpp) with the `CommitBody` read last: a malformed body is refused even for
//     dataset 0;
//  2. dataset 0 is 404 "dataset 0";
//  3. edit access to the dataset, without the every-row flag: a reader limited to some rows may
//     still edit those;
//  4. the schema (cached), then `check_rows_editable`;
//  5. one commit token of the workspace (`take_commit_token`), then a request permit,
//     held until the answer is built; a token is spent even when the commit later fails;
//  6. every operation's `datasetId` becomes the path's, so a batch never edits another dataset;
//  7. the caller's row access to the dataset, which the commit applies to every operation;
//  8. the caller's role in the workspace: below admin, an update may not change the write-back
//     key fields of an existing record;
//  9. `engine::commit_dataset`; its error is the answer, and nothing below happens then.
// After a commit: for a direct step of a write-back run (the wrapped body with a `writebackRunId`
// other than 0) one audit entry per operation (`direct_step_audit_entries`) is appended to the
// dataset's write-back audit; a failed append logs WARN `tabrix_api::routes::datasets` "the
// write-back audit of a direct step was not written" (fields `tenant`, `dataset`, `error`) and the
// answer stays. When something was applied, `datasetEdited` is queued for the engine event
// forwarder, never awaited: the applied counts by kind, the newest manifest version among the
// applied receipts and its generation (that manifest's, else the current one's, else 0).
// The answer is {"receipts":[…]}, the receipts in the operations' order.
//
// Operation ids name the stored receipts; the engine alone decides which ids may (a bad one gets a
// rejected receipt and no file), so the route adds no check of its own.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "tabrix-api/error.hpp"
#include "tabrix-api/http/message.hpp"
#include "tabrix-api/routes/route_request.hpp"
#include "tabrix-core/dataset/schema.hpp"

namespace tabrix::api {

struct ApiState;

/// Whether a dataset's rows come from a source a refresh reads again: a kept binding whose source
/// is a query, a dataset, a replay query or a QVQL script that is not frozen. A read-through
/// binding, no source, a spreadsheet and a frozen script are not.
[[nodiscard]] bool filled_from_source(const core::DatasetSchema& schema) noexcept;

/// Whether typed edits may change the rows of `dataset` (its `schema`). A kept dataset filled from
/// a source that a refresh overwrites anyway (`overwriteOnRefresh`) may be edited. Otherwise, in
/// this order: a query dataset is 400 "invalid" "a query dataset's rows come from its query; edit
/// the query instead"; a read-through one `live_dataset_error`; one filled from a source
/// `linked_dataset_error`. Anything else may be edited.
[[nodiscard]] std::expected<void, ApiError> check_rows_editable(const core::DatasetSchema& schema,
                                                                std::uint64_t dataset);

// The handler of POST "/datasets/{id}/commit" is `handler::post_dataset_commit`
// (routes/route_handlers.hpp).

}  // namespace tabrix::api
