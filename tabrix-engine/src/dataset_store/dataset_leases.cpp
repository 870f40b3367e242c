/*
 * Walks the store's tenant and dataset folders and gives back the leases that carry one run's tag.
 * Folder names are parsed to ids and the ids turned back into paths, so a folder counts only if
 * the layout would spell it the same way. Failures are logged, not returned: the result lists just
 * the leases that were given back.
 */
#include "tabrix-engine/dataset_store/dataset_leases.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "tabrix-engine/engine.hpp"
#include "log_events.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/tenant_router.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

// Only folders named as the layout names them: a lease the engine takes is at that path alone.
std::optional<std::uint64_t> tenant_of_folder(std::string_view name) {
  const auto tenant = store::TenantRouter::tenant_of(name);
  if (!tenant || tenant_path(*tenant) != name) return std::nullopt;
  return tenant;
}

std::optional<std::uint64_t> dataset_of_folder(std::uint64_t tenant, std::string_view name) {
  std::uint64_t dataset = 0;
  const char* end = name.data() + name.size();
  // A name that is no number can only be the folder of dataset 0.
  if (const auto read = std::from_chars(name.data(), end, dataset); read.ec != std::errc{} || read.ptr != end)
    dataset = 0;
  // A name like "12x" is not fully read, stands as 0, and passes only if the layout gives dataset
  // 0 that very name.
  if (dataset_dir_path(tenant, dataset) != fmt::format("{}/{}", tenant_datasets_path(tenant), name))
    return std::nullopt;
  return dataset;
}

}  // namespace

store::LeaseOptions engine_lease_options(const Engine& engine) {
  return store::LeaseOptions{engine.shared_clock(), std::chrono::nanoseconds(-1), engine.settings().run_tag};
}

asio::awaitable<std::vector<std::string>> release_leases_of_run(Engine& engine, std::string run_tag) {
  std::vector<std::string> released;
  // A malformed tag gives back nothing, before the store is touched.
  if (!store::is_run_tag(run_tag)) co_return released;
  auto tenants = co_await engine.store().list_subdirectories("");
  if (!tenants) {
    log_events::giving_back_lease_failed("", tenants.error().to_string());
    // Without the tenant list there is nothing to walk, whereas a failed listing further down
    // costs only that one tenant.
    co_return released;
  }
  for (const store::ObjectPath& tenant_path : *tenants) {
    const auto tenant = tenant_of_folder(tenant_path.filename());
    if (!tenant) continue;
    const std::string datasets = tenant_datasets_path(*tenant);
    auto folders = co_await engine.store().list_subdirectories(datasets);
    if (!folders) {
      log_events::giving_back_lease_failed(datasets, folders.error().to_string());
      continue;
    }
    for (const store::ObjectPath& folder : *folders) {
      const auto dataset = dataset_of_folder(*tenant, folder.filename());
      if (!dataset) continue;
      std::string path = dataset_lease_path(*tenant, *dataset);
      // Three outcomes: an error is logged and the walk goes on, false passes silently, and true
      // is logged and reported.
      auto given = co_await store::release_lease_of_run(engine.store(), path, run_tag, engine.clock());
      if (!given) {
        log_events::giving_back_lease_failed(path, given.error().to_string());
      } else if (*given) {
        log_events::gave_back_lease(*tenant, *dataset, path);
        released.push_back(std::move(path));
      }
    }
  }
  co_return released;
}

}  // namespace tabrix::engine
