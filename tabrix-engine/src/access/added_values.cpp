/*
 * Saves a dataset's edited list of added values into its row access document and carries renamed
 * and dropped values into the rules of that document. The public coroutine loads the schema,
 * checks the input and indexes the edits by value id, then hands a change function to the document
 * update, which may run it again on a fresh document. The schema and the edits are built once and
 * shared by all attempts. Only after the write succeeds are the connected datasets told.
 */
#include "tabrix-engine/access/added_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "tabrix-engine/row_access/connected_datasets.hpp"
#include "tabrix-engine/access/row_access_rules.hpp"
#include "tabrix-engine/updates/document_update.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;
using Edits = std::map<std::uint64_t, const AddedValueInput*>;

struct FieldChanges {
  std::map<std::string, std::string> renames;
  std::set<std::string> removals;
};

// Treats `values` as the whole new list: a stored value whose id is not in `edits` is removed. An
// error can come back with `doc` already partly moved from, so a failed call's document must not
// be written.
std::expected<DocumentChange, EngineError> apply_added_values(core::RowAccessDoc& doc,
                                                              const core::DatasetSchema& schema, const Edits& edits,
                                                              std::span<const AddedValueInput> values,
                                                              std::uint64_t edited_from_version, std::uint64_t actor,
                                                              const core::UtcDateTime& now) {
  if (doc.version != edited_from_version)
    return std::unexpected(EngineError::version_conflict(
        fmt::format("row access was saved from version {}, current is {}", edited_from_version, doc.version)));
  // Each nonzero id must still be stored, checked before `doc` is touched. Entries with id 0 match
  // no stored value and are left to `assign_added_value_ids`.
  for (const AddedValueInput& entry : values) {
    if (entry.value_id == 0) continue;
    const bool stored = std::ranges::any_of(
        doc.added_values, [&](const core::AddedValue& value) { return value.value_id == entry.value_id; });
    if (!stored) return std::unexpected(EngineError::not_found(fmt::format("added value {}", entry.value_id)));
  }
  std::vector<core::AddedValue> kept;
  std::map<std::string, FieldChanges> changes;  // by field name, so the rules are rewritten in name order
  for (core::AddedValue& value : doc.added_values) {
    const auto edit = edits.find(value.value_id);
    if (edit == edits.end()) {
      changes[value.field_name].removals.insert(value.key);
      continue;
    }
    // The field comes from the stored value, not from the entry, so an edit can't move a value to
    // another field.
    auto normal = added_value_key(schema, value.field_name, edit->second->value);
    if (!normal) return std::unexpected(std::move(normal.error()));
    // Recorded before the repeat test, so rules follow a value that is merged away. With stored
    // keys "a" (id 1) and "b" (id 2), editing id 1 to "b" records the rename a to b and keeps id
    // 1; id 2 is then dropped as a repeat.
    if (normal->key != value.key) changes[value.field_name].renames.insert_or_assign(value.key, normal->key);
    const bool repeat = std::ranges::any_of(kept, [&](const core::AddedValue& earlier) {
      return earlier.field_name == value.field_name && earlier.key == normal->key;
    });
    if (repeat) continue;
    value.value = std::move(normal->value);
    value.key = std::move(normal->key);
    kept.push_back(std::move(value));
  }
  for (const auto& [field, change] : changes) apply_value_changes(doc, field, change.renames, change.removals);
  doc.added_values = std::move(kept);
  if (auto added = assign_added_value_ids(doc, schema, values); !added) return std::unexpected(std::move(added.error()));
  doc.updated_by = actor;
  doc.version += 1;
  doc.updated_at = now;
  return DocumentChange::Write;
}

}  // namespace

asio::awaitable<std::expected<core::RowAccessDoc, EngineError>> save_added_values(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::span<const AddedValueInput> values,
    std::uint64_t edited_from_version, std::uint64_t actor) {
  // Dataset 0's folder holds the workspace's permissions, not a dataset.
  if (dataset == 0) co_return std::unexpected(EngineError::not_found("dataset 0"));
  auto schema = co_await load_dataset_schema(engine, tenant, dataset);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  // Checked against the named field before anything is read, so a plain typo costs no store read.
  Edits edits;
  for (const AddedValueInput& entry : values) {
    if (entry.value_id == 0) continue;
    if (auto normal = added_value_key(*schema, entry.field_name, entry.value); !normal)
      co_return std::unexpected(std::move(normal.error()));
    // The map points into `values`, which must outlive the update.
    if (!edits.emplace(entry.value_id, &entry).second)
      co_return std::unexpected(EngineError::invalid(fmt::format("value {} is listed twice", entry.value_id)));
  }
  auto change = [&](core::RowAccessDoc& doc) {
    return apply_added_values(doc, *schema, edits, values, edited_from_version, actor, utc_now(engine));
  };
  auto written = co_await update_json_document<core::RowAccessDoc>(
      engine.store(), dataset_row_access_path(tenant, dataset),
      UpdateRetries(kRowAccessSaveAttempts, fmt::format("row access of dataset {}", dataset)), change);
  if (!written) co_return std::unexpected(std::move(written.error()));
  // An error here is returned although the new version is already stored.
  if (auto told = co_await announce_connected_row_access(engine, tenant, dataset); !told)
    co_return std::unexpected(std::move(told.error()));
  co_return std::move(*written);
}

}  // namespace tabrix::engine
