#pragma once
// Saving a dataset's write-back settings (under "/v1"):
// - PUT "/datasets/{id}/writeback" (a person; `WritebackBody`, the whole list each time): dataset
//   0 404; edit on the dataset; the schema read fresh; `core::validate_write_actions` (400
//   "invalid" with its sentence). Each action, in the checked list's order, against the stored
//   action with its `actionId`:
//   - `table`, `procedure`, `text`: the same content (`core::same_write_action`) keeps the stored
//     action, taking only `order`, `enabled`, `dryRun` and `notifyAuthorOnFailure` from the
//     request; anything else 403 "serviceOnly" "'{name}' writes to a data source: create or change
//     it from the data source's write-back settings" with the detail "code";
//   - `replay`, `qvql` of the same content keep the stored author and times. A `qvql` action sent
//     with a stored id and an empty text by someone neither its author nor an admin of the
//     workspace takes the stored text first (the listing blanks other people's texts, so sending
//     back what was read changes nothing);
//   - `replay`, `qvql`, new or changed: `require_workbench_member_of` (change), a new id when it has
//     none (`random_uuid_hex` of the engine's randomness), the saving person as author and
//     `updatedBy`, now as `updatedAt`, `createdAt` kept from the stored action or now,
//     `validate_write_action` (its refusal as it is), then `check_action_author`: 403 "forbidden"
//     "'{name}' can't be saved: {reason}".
//   Nothing is stored before every action passed. The settings are stored by the shared step, the
//   workspace's catalog entry dropped, and the answer is {"writeback": the settings as
//   `check_write_actions` marks them (null when none), "editability": what the person may write}.
// - PUT "/datasets/{id}/writeback/external" (routes/writeback/external.cpp): one `table`,
//   `procedure` or `text` action from the write-back service, added or replaced by `actionId`.
//
// The shared step (`store_writeback_settings`) is one `engine::update_dataset_schema` edit: the
// classification and the merge run inside every attempt on the schema just read, so a save that
// lands in between is merged with, never overwritten by, a stale list. Its settings are checked
// again against that schema (400 "invalid"); two empty lists remove the member; an equal schema is
// not written; 20 lost races are 409 "concurrent" "concurrent update: schema of dataset {id}".
// When an attempt finds an action that now needs the asynchronous checks, the edit stops, the
// checks run and the step starts again, at most as many times as the schema's attempts.
//
// Plain functions; any number of requests at once.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "tabrix-api/error.hpp"
#include "tabrix-api/http/message.hpp"
#include "tabrix-api/routes/route_request.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/writeback/write_action.hpp"

namespace tabrix::api {

struct ApiState;

/// The settings one attempt stores, built from the schema just read (it may run several times): a
/// refusal ends the save; none (or two empty lists) removes the member.
using WritebackMerge =
    std::function<std::expected<std::optional<core::WritebackSettings>, ApiError>(const core::DatasetSchema& read)>;

/// The shared step of the header: the schema as stored after it, or the refusal (the merge's, 400
/// "invalid" of the settings' check, or the engine's through `api_error_from_engine`). `state` is
/// borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::DatasetSchema, ApiError>> store_writeback_settings(
    const ApiState& state, std::uint64_t workspace, std::uint64_t dataset, WritebackMerge merge);

// The handler of PUT "/datasets/{id}/writeback/external" is
// `handler::put_dataset_writeback_external` (routes/route_handlers.hpp), defined in external.cpp.


}  // namespace tabrix::api
