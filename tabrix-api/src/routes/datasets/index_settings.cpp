/*
 * Turns a requested list of hand-added indexes into a checked plan, then carries that plan out
 * against the stored schema and row-access document. check_index_settings reads both documents and
 * hands them to plan_index_settings, which works on values alone and yields an IndexPlan.
 * apply_index_settings takes the plan in a separate call, so its caller can put a check of its own
 * between the two. The plan carries the row-access version the request was based on, which ties
 * the later write to the state the check saw.
 */
#include "routes/datasets/index_settings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <utility>

#include "tabrix-engine/row_access/row_access_docs.hpp"
#include "tabrix-engine/access/row_access_rules.hpp"
#include "tabrix-engine/dataset_store/dataset_checks.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"

namespace tabrix::api {

namespace asio = boost::asio;
using engine::EngineError;

// Named rather than anonymous: the sources of the library compile in batches.
namespace index_settings_detail {

// `earlier` holds the column lists already accepted from the same request, so a duplicate is
// refused at its second appearance.
std::expected<void, EngineError> check_index(const core::DatasetSchema& schema, const IndexInput& index,
                                             const std::vector<std::vector<std::string>>& earlier) {
  const std::vector<std::string>& columns = index.fields;
  if (columns.empty() || columns.size() > kMaxIndexColumns)
    return std::unexpected(EngineError::invalid("an index has 1 to 4 columns"));
  for (const std::string& column : columns)
    if (core::find_field(schema, column) == nullptr)
      return std::unexpected(EngineError::invalid(fmt::format("unknown column '{}'", column)));
  // The search covers only the columns before `at`, so a column is not matched with itself: in a,
  // b, a the third finds the first and is refused, while a, b passes.
  for (auto at = columns.begin(); at != columns.end(); ++at)
    if (std::find(columns.begin(), at, *at) != at)
      return std::unexpected(EngineError::invalid("an index names a column twice"));
  // Whole lists are compared, order included: after (a, b) another (a, b) is refused, but (b, a)
  // is a different index and passes.
  if (std::ranges::find(earlier, columns) != earlier.end())
    return std::unexpected(
        EngineError::invalid(fmt::format("the index on {} is listed twice", fmt::join(columns, ", "))));
  // This is what lets plan_index_settings take the first column as the whole row-access column.
  if (index.row_access && columns.size() != 1)
    return std::unexpected(EngineError::invalid("only a single-column index can be a row access column"));
  return {};
}

// The stored row-access columns as the settings name them.
std::vector<RowAccessColumn> stored_columns(const core::RowAccessDoc& rules) {
  std::vector<RowAccessColumn> columns;
  for (const std::string& name : rules.field_names) {
    const auto access = rules.starting_access.find(name);
    // Filling in NoAccess lets a request that sends this value for the column compare equal, so it
    // causes no row-access write.
    columns.emplace_back(name, access == rules.starting_access.end() ? core::StartingAccess::NoAccess : access->second);
  }
  return columns;
}

// Order plays no part: the columns are compared as a set.
bool same_columns(std::vector<RowAccessColumn> a, std::vector<RowAccessColumn> b) {
  // Both lists are copies, so sorting leaves the plan's request order alone. The pairs compare by
  // column and then by access, so the same column with another starting access counts as a change.
  std::ranges::sort(a);
  std::ranges::sort(b);
  return a == b;
}

}  // namespace index_settings_detail

std::expected<IndexPlan, EngineError> plan_index_settings(const core::DatasetSchema& schema,
                                                          const core::RowAccessDoc& rules,
                                                          const IndexesInput& input) {
  using namespace index_settings_detail;
  IndexPlan plan;
  std::vector<RowAccessColumn> requested;
  for (const IndexInput& index : input.indexes) {
    // `plan.indexes` doubles as the list of earlier indexes, so an index is appended only after
    // its own check; appended before, it would find itself and be refused as listed twice.
    if (auto checked = check_index(schema, index, plan.indexes); !checked) return std::unexpected(checked.error());
    // No column can be added twice here, since a second single-column index on it has already been
    // refused as a duplicate.
    if (index.row_access) requested.emplace_back(index.fields.front(), *index.row_access);
    plan.indexes.push_back(index.fields);
  }
  if (plan.indexes.size() > kMaxManualIndexes)
    return std::unexpected(EngineError::invalid("a dataset has at most 24 indexes added by hand"));
  if (requested.size() > engine::kMaxFilterColumns)
    return std::unexpected(EngineError::invalid("a dataset has at most 5 row access columns"));
  plan.row_access_version = input.row_access_edited_from_version;
  // Leaving here keeps `row_access` unset and skips the version check: with version 7 stored, 5
  // sent and the same columns, there is no conflict.
  if (same_columns(stored_columns(rules), requested)) return plan;
  if (input.row_access_edited_from_version != rules.version)
    return std::unexpected(EngineError::version_conflict(fmt::format(
        "row access was saved from version {}, current is {}", input.row_access_edited_from_version, rules.version)));
  // An empty list set here is not the same as an unset one: it asks for the stored row-access
  // columns to be removed.
  plan.row_access = std::move(requested);
  return plan;
}

asio::awaitable<std::expected<IndexPlan, EngineError>> check_index_settings(engine::Engine& engine,
                                                                            std::uint64_t workspace,
                                                                            std::uint64_t dataset,
                                                                            const IndexesInput& input) {
  auto schema = co_await engine::load_dataset_schema(engine, workspace, dataset);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  auto rules = co_await engine::read_row_access_doc(engine.store(), workspace, dataset);
  if (!rules) co_return std::unexpected(EngineError::from_store(std::move(rules.error())));
  co_return plan_index_settings(*schema, rules->doc, input);
}

asio::awaitable<std::expected<std::vector<engine::DatasetIndexEntry>, EngineError>> apply_index_settings(
    engine::Engine& engine, std::uint64_t workspace, std::uint64_t dataset, std::uint64_t actor,
    const IndexPlan& plan) {
  // One edit for both directions, so that the schema never shows the manual filters half set.
  const engine::SchemaEdit edit = [&plan](core::DatasetSchema& schema) -> std::expected<void, EngineError> {
    // The edit only reads the plan and moves nothing out of it, so it can run again on a freshly
    // read schema.
    engine::prune_source_filters(schema, plan.indexes, core::FilterSource::Manual);
    for (const std::vector<std::string>& columns : plan.indexes)
      core::ensure_fields_filter(schema, columns, core::FilterSource::Manual);
    return {};
  };
  auto stored = co_await engine::update_dataset_schema(engine, workspace, dataset, edit, engine::sync_dataset_jobs);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (plan.row_access) {
    auto read = co_await engine::read_row_access_doc(engine.store(), workspace, dataset);
    if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
    engine::RowAccessInput input;
    input.enabled = read->doc.enabled;
    for (const auto& [column, access] : *plan.row_access) {
      input.field_names.push_back(column);
      input.starting_access.insert_or_assign(column, access);
    }
    input.users = std::move(read->doc.users);
    input.groups = std::move(read->doc.groups);
    // The version comes from the plan and not from the document just read; with the fresh one, a
    // save made since the check would be overwritten instead of refused.
    input.edited_from_version = plan.row_access_version;
    auto saved = co_await engine::save_row_access(engine, workspace, dataset, std::move(input), actor,
                                                  engine::sync_dataset_jobs);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
  }
  co_return co_await engine::describe_dataset_indexes(engine, workspace, dataset);
}

}  // namespace tabrix::api
