/*
 * Builds the local API's base address and the paths that follow it. The paths have no leading
 * slash because the base ends in one, and each carries the owner in its query, mostly through
 * dataset_route.
 */
#include "qvr-connect/api/api_paths.hpp"

#include <fmt/format.h>

namespace qvr::connect::api_paths {

namespace {

using Id = std::uint64_t;

// "datasets/{dataset}{tail}?owner={owner}{query}", `tail` empty or beginning with "/".
std::string dataset_route(std::uint64_t dataset, std::string_view tail, std::uint64_t owner,
                          std::string_view query = {}) {
  return fmt::format("datasets/{}{}?owner={}{}", dataset, tail, owner, query);
}

}  // namespace

std::string local_api_base(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/v1/", port); }

// Dataset id 0 stands for one that does not exist yet, giving "datasets/0?owner=3" for owner 3.
std::string new_dataset(Id owner) { return dataset_route(0, {}, owner); }
std::string dataset(Id dataset, Id owner) { return dataset_route(dataset, {}, owner); }
// The extra query text must begin with "&", since the owner has already opened the query.
std::string dataset_fields_replace(Id id, Id owner) { return dataset_route(id, {}, owner, "&fields=replace"); }
std::string dataset_manifest(Id dataset, Id owner) { return dataset_route(dataset, "/manifest", owner); }
std::string dataset_refresh(Id dataset, Id owner) { return dataset_route(dataset, "/refresh", owner); }
std::string dataset_binding(Id dataset, Id owner) { return dataset_route(dataset, "/binding", owner); }

// Import id and options are inserted unescaped, so they must be ready for a URL: 7, "a1", 3 and
// "&x=1" give "datasets/7/import?importId=a1&owner=3&x=1".
std::string dataset_import(std::uint64_t dataset, std::string_view import_id, std::uint64_t owner,
                           std::string_view options) {
  // The import id comes before the owner here, as the upload has always sent it.
  return fmt::format("datasets/{}/import?importId={}&owner={}{}", dataset, import_id, owner, options);
}

std::string dataset_commit(Id dataset, Id owner) { return dataset_route(dataset, "/commit", owner); }
std::string dataset_writeback(Id dataset, Id owner) { return dataset_route(dataset, "/writeback", owner); }
std::string dataset_writeback_run(Id dataset, Id owner) { return dataset_route(dataset, "/writeback/run", owner); }
std::string dataset_writeback_audit(Id dataset, Id owner) { return dataset_route(dataset, "/writeback/audit", owner); }

}  // namespace qvr::connect::api_paths
