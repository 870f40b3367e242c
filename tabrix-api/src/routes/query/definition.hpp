#pragma once
// A query dataset's stored query as the query-dataset routes read it before they run, refresh,
// change or take one over: a copy of its definition and how it keeps its rows. The storage mode
// comes from the binding, so the catalog's "storage" and these routes can never disagree: live
// when the binding reads through, else selection when its source is a frozen QVQL source, else
// copy (also with no source at all).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "tabrix-api/error.hpp"
#include "query/run_bodies.hpp"
#include "tabrix-core/dataset/query_definition.hpp"
#include "tabrix-core/dataset/schema.hpp"

namespace tabrix::api {

struct ApiState;

/// The storage mode of a dataset whose schema is `schema` (see the header comment).
[[nodiscard]] CopyMode query_storage_mode(const core::DatasetSchema& schema) noexcept;

/// What `load_query_dataset_schema` gives.
struct QueryDatasetDefinition {
  core::QueryDefinition definition;  ///< a copy; its `owner_user_id` is whom the dataset refreshes as
  CopyMode storage = CopyMode::Copy;
};

/// The query definition of dataset `dataset` of `workspace`, read through the engine's schema
/// cache: its read error through `api_error_from_engine` (a missing dataset 404 "notFound"), a
/// schema without a definition 400 "invalid" "dataset {id} is not a query dataset". `state` is
/// borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<QueryDatasetDefinition, ApiError>> load_query_dataset_schema(
    const ApiState& state, std::uint64_t workspace, std::uint64_t dataset);

}  // namespace tabrix::api
