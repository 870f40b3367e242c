/*
 * Reads a dataset's schema through the engine and derives from it the stored query and the storage
 * mode that the routes branch on.
 */
#include "routes/query/definition.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "engine_errors.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"

namespace tabrix::api {

CopyMode query_storage_mode(const core::DatasetSchema& schema) noexcept {
  // Tested before the source, so a read-through binding is live whatever its source says.
  if (schema.binding.mode == core::BindingMode::ReadThrough) return CopyMode::Live;
  if (schema.binding.source) {
    // Null for any other kind of source, such as a replay, which then falls through to Copy.
    const auto* qvql = std::get_if<core::QvqlSource>(&*schema.binding.source);
    if (qvql != nullptr && qvql->frozen) return CopyMode::Selection;
  }
  return CopyMode::Copy;
}

boost::asio::awaitable<std::expected<QueryDatasetDefinition, ApiError>> load_query_dataset_schema(
    const ApiState& state, std::uint64_t workspace, std::uint64_t dataset) {
  auto schema = co_await engine::dataset_schema(*state.engine, workspace, dataset);
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  const core::DatasetSchema& read = **schema;
  if (!read.query_definition)
    co_return std::unexpected(invalid_error(fmt::format("dataset {} is not a query dataset", dataset)));
  // Copies the definition out, because `read` refers into a schema held only by this coroutine's
  // local.
  co_return QueryDatasetDefinition{*read.query_definition, query_storage_mode(read)};
}

}  // namespace tabrix::api
