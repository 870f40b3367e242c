/*
 * Keeps the dataset versions of one run, with versions and the read list under separate locks
 * taken one after the other. Versions read or changed to take precedence over pins.
 */
#include "query/run_caller.hpp"

#include <algorithm>

namespace tabrix::api {

std::optional<std::uint64_t> RunVersions::version_of(std::uint64_t dataset) const {
  const std::lock_guard lock(versions_mutex_);
  if (const auto read = run_.find(dataset); read != run_.end()) return read->second;
  if (const auto pinned = pinned_.find(dataset); pinned != pinned_.end()) return pinned->second;
  return std::nullopt;
}

void RunVersions::pin(std::uint64_t dataset, std::uint64_t version) {
  const std::lock_guard lock(versions_mutex_);
  pinned_.insert_or_assign(dataset, version);
}

void RunVersions::record_read(std::uint64_t dataset, std::uint64_t version) {
  {
    const std::lock_guard lock(versions_mutex_);
    // Keeps an existing entry: after a change to version 8, a late report of a read at 7 leaves 8
    // in place.
    run_.try_emplace(dataset, version);
  }
  const std::lock_guard lock(read_mutex_);
  if (std::find(read_.begin(), read_.end(), dataset) == read_.end()) read_.push_back(dataset);
}

void RunVersions::record_change(std::uint64_t dataset, std::uint64_t version) {
  const std::lock_guard lock(versions_mutex_);
  // Unlike a read, a change replaces the version.
  run_.insert_or_assign(dataset, version);
}

std::map<std::uint64_t, std::uint64_t> RunVersions::versions() const {
  const std::lock_guard lock(versions_mutex_);
  // Returns a copy made under the lock; pins that were never read are not in it.
  return run_;
}

std::vector<std::uint64_t> RunVersions::read_datasets() const {
  const std::lock_guard lock(read_mutex_);
  return read_;
}

}  // namespace tabrix::api
