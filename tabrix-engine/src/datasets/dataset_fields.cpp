/*
 * Gives a dataset a new name and field list, writing the schema first and the catalog entry
 * second. Inputs are checked before the first write: a dataset id other than 0, a usable name, no
 * repeated field, a live catalog entry and a free name. The schema edit then swaps the fields and
 * moves the filters of retyped fields to fresh ids. The catalog change repeats the name check on
 * the catalog it is given, since that may differ from the one loaded earlier.
 */
#include "tabrix-engine/datasets/dataset_fields.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "tabrix-core/dataset/names.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/dataset_store/dataset_checks.hpp"
#include "log_events.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kInputHasNoSource = "an input dataset is typed into; it has no source to replace";

std::expected<void, EngineError> check_listed_once(const std::vector<core::ColumnSpec>& fields) {
  // The set holds views into the names in `fields`, so nothing is copied; the list outlives the
  // set. Names are compared exactly, so two that differ in case pass here.
  std::unordered_set<std::string_view> seen;
  for (const auto& [name, type] : fields) {
    if (!seen.insert(name).second) return std::unexpected(EngineError::invalid(fmt::format("field '{}' is listed twice", name)));
  }
  return {};
}

/// The schema edit: name, fields in the given order, filters of retyped fields re-keyed under new
/// filter ids, filters of dropped fields gone.
std::expected<void, EngineError> replace_fields(core::DatasetSchema& schema, const std::string& name,
                                                const std::vector<core::ColumnSpec>& fields) {
  if (schema.rows.input) return std::unexpected(EngineError::invalid(std::string(kInputHasNoSource)));
  // Copied before the replacement, because the old types are needed afterwards to tell which
  // fields were retyped.
  const std::vector<core::FieldDef> before = schema.fields;
  schema.name = name;
  if (auto replaced = core::replace_schema_fields(schema, fields); !replaced)
    return std::unexpected(EngineError::invalid(std::move(replaced.error())));
  // Ids are gathered first and changed after the loop, so a filter reported for two retyped fields
  // still gets one new id.
  std::set<std::uint32_t> rekeyed;
  for (const core::FieldDef& field : schema.fields) {
    const auto old = std::ranges::find(before, field.field_id, &core::FieldDef::field_id);
    // A field id absent from the old list is a new field, and one with the same type keeps its
    // filters as they are.
    if (old == before.end() || old->type == field.type) continue;
    for (std::uint32_t id : core::retype_field(schema, field.field_id, field.type)) rekeyed.insert(id);
  }
  // The stored generations keep indexes keyed in the old type's texts under the old filter id; a
  // new id makes every reader pass them by (and test the rows) instead of trusting postings that
  // no longer say which rows a value of the new type matches.
  for (core::FilterDef& filter : schema.filters)
    if (rekeyed.contains(filter.filter_id)) filter.filter_id = schema.next_filter_id++;
  return {};
}

}  // namespace

asio::awaitable<std::expected<core::DatasetSchema, EngineError>> replace_dataset_fields(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::string name,
    std::vector<core::ColumnSpec> fields, DatasetJobsSync sync_jobs) {
  if (dataset == 0) co_return std::unexpected(EngineError::invalid("dataset 0 has no source to replace"));
  auto checked_name = core::check_dataset_name(name);
  if (!checked_name) co_return std::unexpected(EngineError::invalid(std::move(checked_name.error())));
  const std::string trimmed = std::move(*checked_name);
  if (auto once = check_listed_once(fields); !once) co_return std::unexpected(std::move(once.error()));

  auto catalog = co_await load_catalog(engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  const auto entry = catalog->datasets.find(dataset);
  if (entry == catalog->datasets.end() || entry->second.deleted)
    co_return std::unexpected(EngineError::not_found(fmt::format("dataset {}", dataset)));
  // Checked ahead of the schema edit so that a name already taken is refused before anything is
  // written.
  if (auto free = check_dataset_name_free(*catalog, dataset, dataset_folder(entry->second), trimmed); !free)
    co_return std::unexpected(std::move(free.error()));

  // The edit refers to locals of this coroutine, which stay alive because the update is awaited
  // right here.
  SchemaEdit edit = [&trimmed, &fields](core::DatasetSchema& schema) { return replace_fields(schema, trimmed, fields); };
  auto schema = co_await update_dataset_schema(engine, tenant, dataset, std::move(edit), std::move(sync_jobs));
  if (!schema) co_return std::unexpected(std::move(schema.error()));

  CatalogChange rename = [&engine, dataset, &trimmed](core::Catalog& c) -> std::expected<void, EngineError> {
    const auto found = c.datasets.find(dataset);
    const std::optional<std::string_view> folder =
        found == c.datasets.end() ? std::nullopt : dataset_folder(found->second);
    // A dataset with no entry is checked with no folder, and the change then succeeds without
    // touching the catalog.
    if (auto free = check_dataset_name_free(c, dataset, folder, trimmed); !free) return free;
    if (found != c.datasets.end()) {
      found->second.name = trimmed;
      found->second.updated_at = utc_now(engine);
    }
    return {};
  };
  if (auto renamed = co_await update_catalog(engine, tenant, std::move(rename)); !renamed)
    co_return std::unexpected(std::move(renamed.error()));

  // Reached after both writes succeeded; the field count has to be read before the schema is moved
  // out below.
  log_events::dataset_fields_replaced(tenant, dataset, schema->fields.size());
  co_return std::move(*schema);
}

}  // namespace tabrix::engine
