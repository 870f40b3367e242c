#pragma once
// PUT "/datasets/{id}/binding": replaces a dataset's binding, or previews what the binding's
// reload rule would drop, for a caller in a workspace. A plain function over the engine and the
// dataset route services (route_services.hpp), so the server only registers it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "tabrix-api/routes/datasets/route_services.hpp"
#include "tabrix-api/error.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

/// The route's query parameters.
struct BindingQuery {
  std::optional<std::uint64_t> owner;  ///< the workspace to act in; none: the credential's
  bool preview = false;                ///< answer the reload preview and write nothing
};

/// The answer of PUT "/datasets/{id}/binding", in this order of checks:
/// 1. dataset 0: 404 "notFound" "dataset 0";
/// 2. a public-link credential: 403 "forbidden" "a public link can't change a dataset";
/// 3. the access check with `change_dataset_request`, then, for a kept binding with a source,
///    with `manage_datasets_request`; a refusal is the answer;
/// 4. the schema read fresh; its error through `api_error_from_engine`;
/// 5. a query source through the gateway passes only when the stored source is one too, with the
///    same data source and public-report flag: 403 "forbidden" "a data source is linked by the
///    connector service, not from the browser";
/// 6. `core::document_issue_code` as for a dashboard in the engine's home, asked again as for a
///    printable report when the dashboard refuses a read-through spreadsheet: a code is 409
///    "bindingProblem" with it;
/// 7. with `preview`: the `engine::ReloadPreview` as JSON, nothing written and no permit taken.
///    A binding whose reload rule is not incremental with a window that has dropOlderThan is 400
///    "invalid" "preview needs an incremental rule whose window has dropOlderThan". The window is
///    resolved for today where the query source's zone is (an exact IANA zone name; else UTC,
///    and then no zone is named); its refusal is 400 "invalid" with its sentence;
/// 8. a request permit of the workspace, held until the answer is built;
/// 9. `engine::set_dataset_binding`; its error through `api_error_from_engine`;
/// 10. a stored source replaced or removed (not one added where there was none, nor an equal one)
///     is written to the workspace's run records (kind "edit", source "binding", message
///     `binding_edit_message`); a failure there is only the warning `tabrix_engine::runs` "the
///     source edit's run log entry was not written";
/// 11. the dataset's settings (`dataset_settings_response`) from the schema as stored.
///
/// `engine`, `services` and `caller` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::json::Value, ApiError>> handle_put_binding(
    std::shared_ptr<engine::Engine> engine, DatasetRouteServices& services, const RequestCaller& caller,
    BindingQuery query, std::uint64_t dataset, core::DatasetBinding binding);

/// The run record's sentence for a source edit, from the schema as stored: "Source removed: the
/// rows are the dataset's own" without a source, else "Source changed: reads " and the source in
/// words (`core::describe_binding_source`).
[[nodiscard]] std::string binding_edit_message(const core::DatasetSchema& schema);

/// Writes the workspace's run record of a source edit of `dataset`: kind "edit", `source` naming
/// the route's change ("binding", "replay"), `user`, now by the engine's clock, outcome ok and
/// `message`. A failure is only the warning `tabrix_engine::runs` "the source edit's run log entry
/// was not written". `engine` is borrowed until the returned coroutine ends.
boost::asio::awaitable<void> record_source_edit(engine::Engine& engine, std::uint64_t user, std::uint64_t workspace,
                                                std::uint64_t dataset, std::string source, std::string message);

}  // namespace tabrix::api
