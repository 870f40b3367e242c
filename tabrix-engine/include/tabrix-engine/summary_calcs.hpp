#pragma once
// Summary calculations: a named formula of a workspace over a primary dataset and possibly more,
// stored as "u{tenant}/summary-calcs/{id}.json" and listed in the workspace's catalog. Saving
// reserves the id and checks the name in one optimistic catalog update, writes the document, and
// lists it in a second; each catalog write sends one `catalogChanged` event.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/report/summary_calc.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-store/document_store.hpp"

namespace tabrix::engine {

class Engine;

/// What a caller asks to save.
struct SummaryCalcInput {
  std::string name;
  std::string formula;
  std::uint64_t primary_dataset_id = 0;
  std::vector<std::uint64_t> dataset_ids;
  std::string format;
  std::string description;
  bool higher_is_better = true;
};

/// How many times a catalog update reads and tries again after losing a race.
inline constexpr int kCatalogUpdateAttempts = 20;

/// "u{tenant}/catalog.json"
[[nodiscard]] std::string catalog_path(std::uint64_t tenant);
/// "u{tenant}/summary-calcs/{id}.json"
[[nodiscard]] std::string summary_calc_path(std::uint64_t tenant, std::uint64_t id);

/// A change of the catalog: it edits the catalog it is given, or refuses.
using CatalogChange = std::function<std::expected<void, EngineError>(core::Catalog&)>;

/// Reads the catalog (an absent one is the empty default), applies `change` and writes it back
/// under the version read, again from the read on each lost race, at most 20 times; then
/// ConcurrentUpdate "catalog for tenant {tenant}". A refusal of `change` writes nothing. Each
/// successful write sends one `catalogChanged` event on the engine's events. The change may run
/// more than once.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> update_catalog(Engine& engine,
                                                                                     std::uint64_t tenant,
                                                                                     CatalogChange change);

/// The stored calculation, or NotFound "summary calculation {id}".
[[nodiscard]] boost::asio::awaitable<std::expected<core::SummaryCalcSummary, EngineError>> load_summary_calc(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t id);

/// Creates (`id` 0) or replaces the calculation `id` of `tenant` from `input`, acting as `user`, and
/// gives the stored document, stamped with the engine's clock. A name (compared in lower case)
/// that another listed calculation already has on the same dataset list is Invalid "Summary
/// Calculation {id} is already named '{name}' on these datasets"; on creation every listed
/// calculation is another one. A failure after the first catalog update is not rolled back: the
/// reserved id stays used, and the document may be stored but not listed.
[[nodiscard]] boost::asio::awaitable<std::expected<core::SummaryCalcSummary, EngineError>> save_summary_calc(
    Engine& engine, std::uint64_t tenant, std::uint64_t id, SummaryCalcInput input, std::uint64_t user);

}  // namespace tabrix::engine
