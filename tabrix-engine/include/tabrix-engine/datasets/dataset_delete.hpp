#pragma once
// Deleting a dataset: taking it out of use. Its schema and its catalog entry are marked deleted,
// the connections and summary calculations that name it leave the catalog, and the datasets it
// was connected to bring their connection state up to date. The dataset's stored documents and
// files stay where they are; removing them is not part of this.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

/// Deletes dataset `dataset` of `tenant`, in this order; a failing step ends the call with its
/// error, and the steps already done stay done:
/// 1. dataset 0 (the permissions dataset): Invalid "the permissions dataset cannot be deleted",
///    before anything is read;
/// 2. the schema is marked deleted through `update_dataset_schema` (absent or already deleted:
///    NotFound "dataset {dataset}"; `sync_jobs` as that function says);
/// 3. one `update_catalog`: the dataset's entry, when there is one, becomes deleted with
///    `deletedAt` (engine clock) and `storedBytes` 0, keeping its name; every connection with the
///    dataset at either end and every summary calculation whose dataset list holds it are taken
///    out;
/// 4. the documents of those summary calculations are deleted, in id order;
/// 5. when connections were taken out, the workspace's link filters are brought in step
///    (`sync_link_filters`), then each dataset at the other end of a removed connection, in
///    ascending id order and once each, is told (`announce_connected_row_access`).
///
/// A dataset left half deleted (schema marked deleted, but the catalog still listing it as live or
/// still holding connections or summary calculations that name it), as a failure of step 3 leaves
/// it, is finished by calling this again: step 2 then has nothing to write and steps 3 to 5 run.
/// A dataset deleted to the end is NotFound "dataset {dataset}" and nothing is written.
///
/// Holds no lock and no lease. `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> delete_dataset(Engine& engine,
                                                                                     std::uint64_t tenant,
                                                                                     std::uint64_t dataset,
                                                                                     DatasetJobsSync sync_jobs = {});

}  // namespace tabrix::engine
