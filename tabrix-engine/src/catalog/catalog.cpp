/*
 * Reads and changes a tenant's catalog, the document listing its datasets, reports and groups.
 * Both loads share look_at_catalog and differ in the JSON dialect they decode with. Changes go
 * through the update_catalog overload that takes a decision, which raises the tenant's write count
 * and then announces the change; the overload for plain changes and the two dataset notes build on
 * it. The count is kept on the engine, not in the document.
 */
#include "tabrix-engine/catalog/catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/record_dialect.hpp"
#include "tabrix-core/source/binding_summary.hpp"
#include "tabrix-engine/updates/document_update.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::engine {


UpdateRetries catalog_update_retries(std::uint64_t tenant) {
  return UpdateRetries(kCatalogUpdateAttempts, fmt::format("catalog for tenant {}", tenant));
}

UpdateRetries catalog_update_retries(Engine& engine, std::uint64_t tenant) {
  UpdateRetries retries = catalog_update_retries(tenant);
  // Points at the engine's own random source, so the engine must outlive the retries. The overload
  // without an engine leaves this field as it was constructed.
  retries.contention_pause = &engine.random();
  return retries;
}

namespace {

// A look writes nothing back, so it reads the bytes alone: working out the content version of a
// catalog of thousands of reports costs a good part of what decoding it does. Absent: empty.
boost::asio::awaitable<std::expected<core::Catalog, EngineError>> look_at_catalog(const Engine& engine,
                                                                                 std::uint64_t tenant,
                                                                                 core::json::Dialect dialect) {
  const std::string path = catalog_path(tenant);
  auto read = co_await engine.store().get_object_bytes(path);
  if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
  if (!*read) co_return core::Catalog{};
  auto decoded = store::decode_json<core::Catalog>(path, **read, dialect);
  if (!decoded) co_return std::unexpected(EngineError::from_store(std::move(decoded.error())));
  co_return std::move(*decoded);
}

}  // namespace

boost::asio::awaitable<std::expected<core::Catalog, EngineError>> load_catalog(const Engine& engine,
                                                                              std::uint64_t tenant) {
  // Nothing read here is written back, so the keep marks that the stored reader carries through a
  // rewrite are not needed, and the catalog is held to the nesting limit whole.
  return look_at_catalog(engine, tenant, core::json::kCatalogDocumentDialect);
}

boost::asio::awaitable<std::expected<core::Catalog, EngineError>> load_catalog_with_keep_marks(const Engine& engine,
                                                                                              std::uint64_t tenant) {
  return look_at_catalog(engine, tenant, core::json::kCatalogShownDialect);
}

// Gives 0 for a tenant with no counted catalog write. The second part of the key is fixed at 0
// because the count belongs to the tenant as a whole.
std::uint64_t catalog_write_count(const Engine& engine, std::uint64_t tenant) {
  return engine.catalog_writes.get({tenant, 0}).value_or(0);
}

boost::asio::awaitable<std::expected<void, EngineError>> update_catalog(Engine& engine, std::uint64_t tenant,
                                                                       CatalogDecision change) {
  DocumentHooks<core::Catalog> hooks;
  // The count is raised before the event goes out, so a listener that asks for catalog_write_count
  // on hearing it already sees the new number.
  hooks.after_write = [&engine, tenant](const core::Catalog&) {
    engine.catalog_writes.update({tenant, 0}, [](std::optional<std::uint64_t> count) {
      return std::optional<std::uint64_t>(count.value_or(0) + 1);
    });
    broadcast_engine_event(engine.events(), core::events::CatalogChanged{tenant});
  };
  auto updated = co_await update_json_document<core::Catalog>(engine.store(), catalog_path(tenant),
                                                              catalog_update_retries(engine, tenant), std::move(change),
                                                              std::move(hooks));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return std::expected<void, EngineError>{};
}

boost::asio::awaitable<std::expected<void, EngineError>> update_catalog(Engine& engine, std::uint64_t tenant,
                                                                       CatalogChange change) {
  // Wraps a change that can just succeed or fail into a decision that answers Write on success.
  // The declared type CatalogDecision makes the call below pick the other overload instead of this
  // one.
  CatalogDecision always_write = [change = std::move(change)](
                                     core::Catalog& catalog) -> std::expected<DocumentChange, EngineError> {
    if (auto changed = change(catalog); !changed) return std::unexpected(std::move(changed.error()));
    return DocumentChange::Write;
  };
  return update_catalog(engine, tenant, std::move(always_write));
}

boost::asio::awaitable<std::expected<void, EngineError>> note_dataset_on_catalog(Engine& engine, std::uint64_t tenant,
                                                                                std::uint64_t dataset) {
  CatalogChange stamp = [&engine, dataset](core::Catalog& catalog) -> std::expected<void, EngineError> {
    // A dataset that the catalog doesn't list is passed over; no entry is created for it.
    if (auto found = catalog.datasets.find(dataset); found != catalog.datasets.end()) {
      found->second.updated_at = utc_now(engine);
    }
    return {};
  };
  co_return co_await update_catalog(engine, tenant, std::move(stamp));
}

boost::asio::awaitable<std::expected<void, EngineError>> note_dataset_binding_on_catalog(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, const core::DatasetSchema& schema) {
  const core::BindingSummary binding = core::summarize_binding(schema.binding);
  const bool input = schema.rows.input.has_value();

  // A plain look first: storing a binding that changes none of this costs no write and no notice.
  auto current = co_await load_catalog(engine, tenant);
  if (!current) co_return std::unexpected(std::move(current.error()));
  // The early return needs a listed dataset whose binding and input flag both match; a difference
  // in either one goes on to the update.
  if (auto found = current->datasets.find(dataset); found != current->datasets.end()) {
    if (found->second.binding == binding && found->second.input == input) co_return std::expected<void, EngineError>{};
  }

  // The entry is looked up again because this runs on the catalog read for the update, which may
  // differ from the one looked at above. The binding is captured by reference, which holds because
  // this coroutine awaits the update and so keeps its locals alive.
  CatalogChange sync = [&engine, dataset, &binding, input](core::Catalog& catalog) -> std::expected<void, EngineError> {
    if (auto found = catalog.datasets.find(dataset); found != catalog.datasets.end()) {
      found->second.binding = binding;
      found->second.input = input;
      found->second.updated_at = utc_now(engine);
    }
    return {};
  };
  co_return co_await update_catalog(engine, tenant, std::move(sync));
}

// Picks an id above the largest one listed and not below the counter: counter 5 with largest 9
// gives 10, counter 12 with largest 9 gives 12, and two zeros give 1. A result of 0 means no id is
// left, as adding 1 to the largest possible value would wrap round.
std::uint64_t next_catalog_id(std::uint64_t counter, std::uint64_t largest_listed) noexcept {
  if (largest_listed == std::numeric_limits<std::uint64_t>::max()) return 0;
  return std::max({counter, largest_listed + 1, std::uint64_t{1}});
}

}  // namespace tabrix::engine
