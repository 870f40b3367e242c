/*
 * Joins opening a dataset read and querying one page of it into a single step for a route. The
 * open read is handed on together with the rows.
 */
#include "routes/datasets/records_page.hpp"

#include <utility>

#include "engine_errors.hpp"
#include "tabrix-api/state/api_state.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

asio::awaitable<std::expected<RecordsPage, ApiError>> read_records_page(const ApiState& state,
                                                                       const RecordsReadTarget& target,
                                                                       const RecordsPageParams& params) {
  auto read = co_await open_dataset_for_route(target.scope, target.version, state.engine, target.share,
                                              target.workspace, target.dataset);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // The query borrows the view held by `read`, so the read may be moved into the result just after
  // this has finished.
  auto page = co_await engine::query_dataset_rows(*read->view, params.rows, params.cursor, params.limit, params.filter);
  // The read goes with this frame when the page failed.
  if (!page) co_return std::unexpected(api_error_from_engine(std::move(page.error())));
  co_return RecordsPage{std::move(*read), std::move(*page)};
}

}  // namespace tabrix::api
