/*
 * Freezes a report's current definition together with the dataset versions it should be read with.
 * The versions are chosen first, then a number is taken from the tenant's catalog, each dataset is
 * pinned under that number, and the document is written last. A stored document therefore implies
 * that its pins were recorded. A failure after the number is taken leaves it spent, and the next
 * attempt gets a higher one.
 */
#include "tabrix-engine/saved_versions.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "tabrix-engine/catalog.hpp"
#include "tabrix-engine/datasets.hpp"
#include "tabrix-engine/live.hpp"
#include "tabrix-engine/publication.hpp"
#include "tabrix-engine/reports.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

// For each dataset of the report that is not left out, a version named in the request wins.
// Otherwise a read-through dataset uses its live result version, and any other passes an empty
// version on to the manifest lookup. One failure ends the whole choice, before anything has been
// written by this function's caller.
boost::asio::awaitable<std::expected<std::vector<core::PinnedDataset>, EngineError>> choose_pins(
    Engine& engine, std::uint64_t tenant, std::uint64_t report, const core::ReportManifest& manifest,
    const SavedVersionRequest& request) {
  std::vector<core::PinnedDataset> pinned;
  for (const std::uint64_t dataset : manifest.dataset_ids) {
    if (request.left_out.contains(dataset)) continue;
    std::optional<std::uint64_t> version;
    if (auto chosen = request.chosen_versions.find(dataset); chosen != request.chosen_versions.end()) {
      version = chosen->second;
    } else {
      auto schema = co_await dataset_schema(engine, tenant, dataset);
      if (!schema) co_return std::unexpected(std::move(schema.error()));
      if ((*schema)->binding.mode == core::BindingMode::ReadThrough) {
        auto live = co_await live_result_version(report, engine, tenant, dataset);
        if (!live) co_return std::unexpected(std::move(live.error()));
        version = *live;
      }
    }
    // Only the generation and version are kept, so the shared manifest is read, not copied.
    auto chosen_manifest = co_await load_current_manifest(engine, tenant, dataset, version);
    if (!chosen_manifest) co_return std::unexpected(std::move(chosen_manifest.error()));
    pinned.push_back({dataset, (*chosen_manifest)->generation, (*chosen_manifest)->version, {}});
  }
  co_return pinned;
}

// Assigns the entry for this saved version instead of adding to it, so applying the change again
// gives the same pins.
boost::asio::awaitable<std::expected<void, EngineError>> pin_for_saved_version(Engine& engine, std::uint64_t tenant,
                                                                               const core::PinnedDataset& pin,
                                                                               std::uint64_t saved_version) {
  const std::uint64_t dataset = pin.dataset_id;
  PinsChange add_pin = [&](core::Pins& pins) { pins.saved[saved_version] = {pin.manifest_version}; };
  auto updated = co_await update_dataset_pins(engine, tenant, dataset, std::move(add_pin));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return std::expected<void, EngineError>{};
}

}  // namespace

std::string saved_version_path(std::uint64_t tenant, std::uint64_t id) {
  return fmt::format("u{}/saved-versions/{}.json", tenant, id);
}

boost::asio::awaitable<std::expected<core::SavedVersionDoc, EngineError>> create_saved_version(
    Engine& engine, std::uint64_t tenant, std::uint64_t report, SavedVersionRequest request, std::uint64_t user) {
  auto current = co_await load_current_report(engine.store(), tenant, report);
  if (!current) co_return std::unexpected(std::move(current.error()));

  auto pinned = co_await choose_pins(engine, tenant, report, current->manifest, request);
  if (!pinned) co_return std::unexpected(std::move(pinned.error()));

  // Filled in by the change below, so it holds a usable number only after the update has
  // succeeded. With a counter of 12, this saved version gets 12 and the catalog moves on to 13.
  std::uint64_t number = 0;
  CatalogChange take_number = [&number](core::Catalog& catalog) -> std::expected<void, EngineError> {
    number = catalog.next_saved_version_id;
    catalog.next_saved_version_id = number + 1;
    return {};
  };
  auto counted = co_await update_catalog(engine, tenant, std::move(take_number));
  if (!counted) co_return std::unexpected(std::move(counted.error()));

  // Pins are recorded one dataset at a time, and the first failure stops before the document is
  // created.
  for (const core::PinnedDataset& pin : *pinned) {
    auto done = co_await pin_for_saved_version(engine, tenant, pin, number);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }

  // The definition and its version number come from the same load at the top, so they belong
  // together even if the report is saved again meanwhile. The pinned datasets are moved in here,
  // which is why the pinning loop has to run first.
  core::SavedVersionDoc doc{
      .saved_version_id = number,
      .report_id = report,
      .name = std::move(request.name),
      .definition_version = current->manifest.version,
      .definition = std::move(current->definition),
      .datasets = std::move(*pinned),
      .created_by = user,
      .created_at = utc_now(engine),
      .expires_at = std::move(request.expires_at),
      .source = std::move(request.source),
      .delivery = std::nullopt,
  };
  auto created = co_await store::create_json(engine.store(), saved_version_path(tenant, number), doc);
  if (!created) co_return std::unexpected(EngineError::from_store(std::move(created.error())));
  co_return doc;
}

}  // namespace tabrix::engine
