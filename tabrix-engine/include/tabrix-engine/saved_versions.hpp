#pragma once
// Creating a saved version of a report: its current definition, with one pinned manifest version of
// every dataset it reads, so that the copy keeps showing the same rows after the datasets move on.
//
// No lock and no lease: the number comes from an optimistic catalog update and each pin from an
// optimistic update of the dataset's pins, so concurrent creations never share a number and never
// erase each other's pins. Effects become visible in order — the catalog counter, each dataset's
// pins, then the document — and nothing is undone on a later failure: the number stays used and
// pins already written stay (the next creation takes the next number).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/report/saved_version.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

struct SavedVersionRequest {
  std::string name;
  std::optional<std::string> source;
  std::optional<core::UtcDateTime> expires_at;
  /// Dataset id → the manifest version to pin (its schema is then not read).
  std::map<std::uint64_t, std::uint64_t> chosen_versions;
  /// Datasets not pinned at all.
  std::set<std::uint64_t> left_out;
};

/// "u{tenant}/saved-versions/{id}.json"
[[nodiscard]] std::string saved_version_path(std::uint64_t tenant, std::uint64_t id);

/// Creates the next saved version of `report` and gives the document as written. A dataset of the
/// report is pinned at its chosen version, else (when read-through) at the live result the report
/// sees, else at its current version. Lost races: ConcurrentUpdate "catalog for tenant {tenant}"
/// after 20, "the pins of dataset {id} kept changing" after 8 on one dataset. A document already at
/// the new number is the store's AlreadyExists.
[[nodiscard]] boost::asio::awaitable<std::expected<core::SavedVersionDoc, EngineError>> create_saved_version(
    Engine& engine, std::uint64_t tenant, std::uint64_t report, SavedVersionRequest request, std::uint64_t user);

}  // namespace tabrix::engine
