#pragma once
// GET "/datasets/{id}/manifest": what a dataset is before the front end shows it, for the reader
// asking. It takes the read options of the routes that read rows (a version, a run, replay
// arguments), so that it describes what those routes would return for the same query, and reads
// only.
//
// The answer's members, in this order: `lastOpenedAt` (from the workspace's activity record; null
// when it names no open of the dataset), `manifestVersion`, `generation`, `recordCount` (the
// records of that manifest the reader's row access lets by), `schema` (the write-action check of
// the dataset services), `mode` (the reader's level; "view" when the grant carries none),
// `rowAccess`, `rowAccessLinked`, `rowAccessScope` (as the dataset list shows them), `live` (null
// unless the described rows are a stored live result of a read-through dataset) and `editability`
// (what the reader may write to the rows, from the same check). Times by `core::write_rfc3339`.
//
// Plain functions over their arguments; any number of requests at once. Nothing is written.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "tabrix-api/error.hpp"
#include "tabrix-api/http/message.hpp"
#include "tabrix-api/routes/route_request.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-engine/live/live.hpp"
#include "tabrix-engine/live/read_scope.hpp"

namespace tabrix::api {

struct ApiState;

/// What a reader sees of a dataset at one read version.
struct ReaderManifest {
  /// The manifest described: the one the reader's view shows.
  std::shared_ptr<const core::DatasetManifest> manifest;
  /// The records of that manifest the reader's rows let by.
  std::uint64_t record_count = 0;
  /// Null for stored rows; for a stored live result {"version", "runId" (decimal text),
  /// "createdAt", "expiresAt" (null when it does not expire), "latest"}.
  core::json::Value live;
};

/// The live object of a reader's answer: null unless `live` holds a stored live result, else
/// {"version", "runId" (decimal text), "createdAt", "expiresAt" (null when it does not expire),
/// "latest"}.
[[nodiscard]] core::json::Value live_result_json(const std::optional<engine::LiveResultInfo>& live);

/// The dataset as `person` reads it at `version` within the request's `scope`: the view
/// `open_dataset_for_route` opens (in `scope` carrying `args`, through `read_share_of(person)`),
/// the reader's count of it (`reader_record_count` of `rows`' rule) and the live description of
/// `RouteRead::live`. Every refusal as the step gave it (a live result gone 410). Everything is
/// borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<ReaderManifest, ApiError>> load_reader_manifest(
    const ApiState& state, const engine::ReadScope& scope, const core::Principal& person, std::uint64_t workspace,
    std::uint64_t dataset, ReadVersion version, const ItemAccess& rows, const ReplayArgs& args);

// The handler of GET "/datasets/{id}/manifest": the route steps 1 to 7 (`resolve_dataset_read`
// without a manifestVersion), 9 and 10 (no permit), the schema read fresh, then the answer above
// or the first refusal.
// Its handler is `handler::get_dataset_manifest` (routes/route_handlers.hpp).

}  // namespace tabrix::api
