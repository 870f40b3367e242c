#pragma once
// A dataset's row access (under "/v1"): which rows each reader of its reports sees.
// - GET "/datasets/{id}/row-access": the dataset's row-access document;
// - PUT "/datasets/{id}/row-access" (`engine::RowAccessInput`): new rules, refused when somebody
//   saved since the editor read the version the body names;
// - POST "/datasets/{id}/row-access/count" (`RowCountBody`): how many rows of the dataset's current
//   version one reader would see under a rule that is not saved, beside the version's row count.
//
// Each takes, in this order, the person, the path's id, `OwnerQuery` and the body (the steps'
// extraction); then `authorize_row_access_admin`, which only the workspace's owner and its admins
// pass (the three routes here and the added-values route share it).
//
// GET reads the schema fresh (a dataset that does not exist is the engine's "not found: dataset
// {id}", never the empty document), then the document (`engine::read_row_access_doc`; none stored
// is the empty document, version 0). PUT saves through `engine::save_row_access` as the acting
// person: its refusals pass through `api_error_from_engine` (409 "version" "version conflict: row
// access was saved from version {sent}, current is {stored}"; after 20 lost races 409
// "concurrent" "concurrent update: row access of dataset {id}"; 400 for unknown fields, 404 for an
// unknown group) and leave the document and the caches as they were. After a save the access
// caches drop the dataset's rules (`AccessCaches::forget_row_rules`), so a reader's next request
// is judged by the new document however fresh the old entry was. Both answer
// `row_access_response`.
//
// The count holds one of the workspace's request permits (429 "limit" when none comes in time),
// taken after the admin check, while it builds the trial document from the body alone
// (`engine::row_access_trial` over the schema read fresh: the stored document, its other readers
// and its added values play no part, and the rule's values are brought to the form a save stores,
// so that the count is what the saved rule would let by; its refusals are the save's, 400),
// resolves it for user 0 with no groups, opens the dataset's current version once (a live
// dataset runs its query) and counts the rows the rule lets by in that same version:
// {"count", "total"}, so `count` never exceeds `total`. It writes nothing.
//
// Plain functions; any number of requests at once (the document's conditional write decides
// races between saves).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string_view>

#include "bodies/dataset_bodies.hpp"
#include "tabrix-api/error.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

struct ApiState;

/// The sentence of the row-access routes' role gate.
inline constexpr std::string_view kRowAccessAdminsOnly = "only the owner or an admin manages row access";

/// The row-access routes' check of `person` on `dataset` of `workspace`, the first refusal
/// answering: dataset 0 is 404 "notFound" "dataset 0" before anything is read; membership of the
/// workspace (`authorize_dataset_access` with the workspace target; its refusal unchanged); a role
/// below admin, none included, 403 "forbidden" `kRowAccessAdminsOnly`. `state` and `person` are
/// borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ApiError>> authorize_row_access_admin(
    const ApiState& state, const core::Principal& person, std::uint64_t workspace, std::uint64_t dataset);

/// The answer of GET and PUT: `document`'s JSON form, its members in the document's order, then
/// "datasetId" last.
[[nodiscard]] core::json::Value row_access_response(std::uint64_t dataset, const core::RowAccessDoc& document);


}  // namespace tabrix::api
