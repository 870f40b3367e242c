#pragma once
// Moving a dataset into a folder, or back to the top level. A dataset's folder is only the label
// `folder` of its catalog entry: no folder record is looked up or made, and the dataset's own
// documents are not touched.
//
// `engine` is borrowed until the returned coroutine ends; any number of calls at once (the
// catalog's conditional write decides races).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// What a move stored: the entry's `name` and its `folder` (none at the top level).
struct DatasetFolderMove {
  std::string name;
  std::optional<std::string> folder;
  friend bool operator==(const DatasetFolderMove&, const DatasetFolderMove&) = default;
};

/// Puts dataset `dataset` of workspace `tenant` into `folder` (as `core::check_folder_name` gives
/// it; none is the top level) through `update_catalog`. Each attempt, on the catalog it read:
/// an entry missing or marked deleted is NotFound "dataset {dataset}"; `check_dataset_name_free`
/// with the entry's name in the target folder refuses a name another live dataset has there; then
/// the entry's `folder` and its `updatedAt` (the engine's clock) are set. A move to the folder the
/// dataset is in already is written and announced like any other. Errors as `update_catalog`
/// (20 lost races: ConcurrentUpdate "catalog for tenant {tenant}"); nothing is written on one.
[[nodiscard]] boost::asio::awaitable<std::expected<DatasetFolderMove, EngineError>> set_dataset_folder(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::optional<std::string> folder);

}  // namespace tabrix::engine
