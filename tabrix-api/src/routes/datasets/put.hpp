#pragma once
// PUT of a dataset's definition: one request creates a dataset (id 0), renames one and merges
// fields into it, or renames one and makes the given fields its whole field list
// (`fields=replace`, what the desktop's import sends when a source's columns changed). The route is
// a plain function over the dataset route services, so that the HTTP server only registers it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "tabrix-api/routes/datasets/route_services.hpp"
#include "tabrix-api/error.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

/// One PUT of a dataset, as the router read it.
struct PutDatasetRequest {
  std::uint64_t dataset = 0;             ///< the path's id; 0 creates a dataset
  std::optional<std::uint64_t> owner;    ///< query `owner`: the workspace to act in
  std::optional<std::string> fields;     ///< query `fields`, exactly as given
  core::DatasetInput body;
};

/// Handles the request, in this order; each refusal is the answer and ends it:
/// 1. `fields` absent, empty or "merge" merges, "replace" replaces (case counts); any other text:
///    400 "invalid" "fields must be 'replace' or 'merge', not '{text}'";
/// 2. the workspace (the request's `owner`, else the caller's) is checked with `manage_datasets_request`;
/// 3. replace with the body's `input` flag: 400 "invalid" "an input dataset is typed into; it has
///    no source to replace";
/// 4. replace of id 0: 400 "invalid" "fields=replace changes an existing dataset; id 0 creates
///    one"; otherwise the dataset is checked (`change_dataset_request`) and
///    `engine::replace_dataset_fields` runs with the body's name and fields;
/// 5. merge: id 0 runs `engine::create_dataset` for a new dataset; any other id is first checked as
///    in 4 and then runs `engine::create_dataset` with that id (rename and merge), acting as the
///    caller's person;
/// 6. the dataset's current manifest is read (for a creation, the new dataset's);
/// 7. the description comes from `services.check_write_actions` with the caller's credential.
/// Engine errors of 4 to 6 are answered through `api_error_from_engine`; an error at 6 or 7 comes
/// after the change is stored. The schema changes keep the jobs in step through
/// `services.dataset_jobs_sync()`.
///
/// The answer: {"schema": the description, "generation": the current manifest's generation,
/// "manifestVersion": its version, "recordCount": its record count}, in that order.
///
/// `engine`, `services` and `caller` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::json::Value, ApiError>> handle_put_dataset(
    engine::Engine& engine, DatasetRouteServices& services, const RequestCaller& caller, PutDatasetRequest request);

}  // namespace tabrix::api
