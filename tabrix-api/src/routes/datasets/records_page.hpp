#pragma once
// One page of a dataset's rows for a reading route: the read opened as the route resolved it
// (`open_dataset_for_route`), then the page query over it (`engine::query_dataset_rows`). The
// route keeps the read while it writes the page; a failed page lets it go at once.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>

#include "routes/datasets/open.hpp"
#include "routes/steps.hpp"
#include "tabrix-api/error.hpp"
#include "tabrix-core/dataset/row_filter.hpp"
#include "tabrix-engine/queries/dataset_query.hpp"
#include "tabrix-engine/live/read_scope.hpp"

namespace tabrix::api {

struct ApiState;

/// What the route resolved for one read: the scope it runs in (the replay arguments' scope when it
/// has them), the version, the caller's share (`read_share_of`), the workspace and the dataset.
struct RecordsReadTarget {
  engine::ReadScope scope;
  ReadVersion version;
  std::optional<std::uint64_t> share;
  std::uint64_t workspace = 0;
  std::uint64_t dataset = 0;
};

/// The page the route parsed: the caller's row restriction, where it starts, its size (0 counts as
/// 1) and the caller's `filter`.
struct RecordsPageParams {
  core::RowFilter rows = core::AllRows{};
  std::uint64_t cursor = 0;
  std::uint64_t limit = 1000;
  std::optional<engine::FieldValues> filter;
};

/// One page with the read it came from, which the route keeps while it writes the page.
struct RecordsPage {
  RouteRead read;
  engine::DatasetRowPage page;
};

/// Opens the read (`open_dataset_for_route`; its refusal unchanged), then reads one page of it
/// (`engine::query_dataset_rows`; an engine error through `api_error_from_engine`, the read
/// released). `state`, `target` and `params` are borrowed until the coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<RecordsPage, ApiError>> read_records_page(
    const ApiState& state, const RecordsReadTarget& target, const RecordsPageParams& params);

}  // namespace tabrix::api
