#pragma once
// Summary calculations: a named formula of a workspace over a primary dataset and possibly more,
// stored as "u{tenant}/summary-calcs/{id}.json" and listed in the workspace's catalog. Saving
// reserves the id and checks the name in one optimistic catalog update, writes the document, and
// lists it in a second; each catalog write sends one `catalogChanged` event.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/report/summary_calc.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-engine/paths.hpp"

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

/// The ids of the catalog's calculations that use `dataset`, ascending: those listing it among
/// their datasets and those whose primary dataset it is, each once. A calculation saved here
/// always lists its primary dataset, but one brought in from elsewhere need not, and it cannot
/// outlive its primary dataset either. Pure.
[[nodiscard]] std::vector<std::uint64_t> summary_calcs_using_dataset(const core::Catalog& catalog,
                                                                     std::uint64_t dataset);

/// The stored calculation, or NotFound "summary calculation {id}"; read with
/// `json::kCatalogDocumentDialect` (a value under an unknown key counts toward the nesting limit),
/// and a document that does not read is the Store kind. `save_summary_calc` reads the one it
/// replaces with the stored reader instead.
[[nodiscard]] boost::asio::awaitable<std::expected<core::SummaryCalcSummary, EngineError>> load_summary_calc(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t id);

/// The stored calculations of `ids`, read one after the other in that order (an id given twice is
/// read twice), leaving out those that have no document. Any other failure ends the call with it,
/// and what was read is dropped; nothing is read after it.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<core::SummaryCalcSummary>, EngineError>>
list_summary_calcs(const store::DocumentStore& store, std::uint64_t tenant, std::vector<std::uint64_t> ids);

/// Creates (`id` 0) or replaces the calculation `id` of `tenant` from `input`, acting as `user`, and
/// gives the stored document, stamped with the engine's clock; a replaced one keeps the creator and
/// creation time of its stored document (read with the store's own settings, which pass over an
/// unknown value of any depth), and is stored under `id` whatever id that document held. A name
/// (compared in lower case) that another listed calculation already has on the same dataset list
/// is Invalid "Summary Calculation {id} is already named '{name}' on these datasets"; on creation
/// every listed calculation is another one. A new calculation takes the catalog's
/// `nextSummaryCalcId`, or, when that counter lags behind the listed calculations, the id after the
/// largest listed one. A failure after the first catalog update is not rolled back: the reserved id
/// stays used, and the document may be stored but not listed.
[[nodiscard]] boost::asio::awaitable<std::expected<core::SummaryCalcSummary, EngineError>> save_summary_calc(
    Engine& engine, std::uint64_t tenant, std::uint64_t id, SummaryCalcInput input, std::uint64_t user);

/// Removes the calculation `id` of `tenant`: its catalog entry in one optimistic catalog update
/// (not listed: NotFound "summary calculation {id}", nothing written), then its document. The entry
/// goes first, so that no reader lists a calculation whose document is gone; a failed document
/// removal leaves the entry removed and the document behind, unlisted.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> delete_summary_calc(Engine& engine,
                                                                                          std::uint64_t tenant,
                                                                                          std::uint64_t id);

}  // namespace tabrix::engine
