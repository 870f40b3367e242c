#include "tabrix-api/routes/query/query_datasets.hpp"

#include "tabrix-api/routes/api_route.hpp"
#include "tabrix-api/routes/query/refresh.hpp"

namespace tabrix::api {

void add_query_dataset_routes(RouteHandlers& handlers, const ApiState& state) {
  static constexpr ApiRoute kQueryDatasetRoutes[] = {
      {Method::Post, "/query-datasets/{id}/refresh", &post_query_dataset_refresh},
  };
  add_api_routes(handlers, state, kQueryDatasetRoutes);
}

}  // namespace tabrix::api
