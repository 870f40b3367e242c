/*
 * Builds the access requests for changing one dataset and for managing datasets, and supplies the
 * engine's job sync function to the dataset routes.
 */
#include "tabrix-api/routes/datasets/route_services.hpp"

#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"

namespace tabrix::api {

DatasetAccessRequest change_dataset_request(std::uint64_t dataset) {
  return {DatasetAccessKind::ChangeDataset, dataset, dataset, true};
}

DatasetAccessRequest manage_datasets_request(std::uint64_t dataset) {
  return {DatasetAccessKind::ManageDatasets, std::nullopt, dataset, false};
}

engine::DatasetJobsSync DatasetRouteServices::dataset_jobs_sync() { return engine::sync_dataset_jobs; }

}  // namespace tabrix::api
