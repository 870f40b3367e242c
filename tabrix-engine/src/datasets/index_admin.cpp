/*
 * Lists a dataset's indexes by joining three documents: the schema says which filters are wanted,
 * the manifest of the current version says which are built, and the row access rules say how an
 * index's field is treated. `describe_dataset_indexes` reads the three in turn and stops at the
 * first failure; `dataset_index_entries` then joins them without further reads, one entry per
 * schema filter in schema order. An index that only the manifest knows is therefore not listed.
 */
#include "tabrix-engine/datasets/index_admin.hpp"

#include <algorithm>
#include <ranges>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/storage/reconcile.hpp"
#include "tabrix-engine/row_access/row_access_docs.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::engine {
namespace {

namespace json = core::json;

constexpr std::string_view kIndexStateWords[] = {"built", "pending"};
constexpr json::EnumForm kIndexState = json::enum_form<IndexState>(kIndexStateWords);

// `bytes` is filled only for an index found in the manifest, so its key is left out for the
// others.
constexpr json::FieldForm kDatasetIndexEntryFields[] = {
    json::field<&DatasetIndexEntry::index_id>("indexId"),
    json::field<&DatasetIndexEntry::fields>("fields"),
    json::field<&DatasetIndexEntry::sources>("sources"),
    json::field<&DatasetIndexEntry::row_access>("rowAccess"),
    json::field<&DatasetIndexEntry::row_access_enabled>("rowAccessEnabled"),
    json::field<&DatasetIndexEntry::state>("state"),
    json::field<&DatasetIndexEntry::bytes>("bytes").skip_if_empty(),
};
constexpr json::RecordForm kDatasetIndexEntry{"struct DatasetIndexEntry", kDatasetIndexEntryFields};

// Only an index over exactly one field can report an access; one over several fields gives nothing
// even when the rules name one of them.
std::optional<core::StartingAccess> index_row_access(const core::DatasetSchema& schema,
                                                     std::span<const std::uint32_t> field_ids,
                                                     const core::RowAccessDoc& rules) {
  if (field_ids.size() != 1) return std::nullopt;
  // By the field itself, not its shown name: a missing field shows as "#5", which a field may
  // well be called.
  const auto field = std::ranges::find(schema.fields, field_ids.front(), &core::FieldDef::field_id);
  if (field == schema.fields.end() || std::ranges::find(rules.field_names, field->name) == rules.field_names.end())
    return std::nullopt;
  // A field the rules name without a starting access of its own counts as NoAccess. Nothing is
  // thus kept for fields the rules don't name at all, and the two cases stay apart.
  const auto access = rules.starting_access.find(field->name);
  return access == rules.starting_access.end() ? core::StartingAccess::NoAccess : access->second;
}

}  // namespace

const json::EnumForm& json_form(std::type_identity<IndexState>) { return kIndexState; }
const json::RecordForm& json_form(std::type_identity<DatasetIndexEntry>) { return kDatasetIndexEntry; }

std::vector<DatasetIndexEntry> dataset_index_entries(const core::DatasetSchema& schema,
                                                     const core::DatasetManifest& manifest,
                                                     const core::RowAccessDoc& rules) {
  std::vector<DatasetIndexEntry> entries;
  entries.reserve(schema.filters.size());
  for (const core::FilterDef& filter : schema.filters) {
    DatasetIndexEntry entry;
    entry.index_id = filter.filter_id;
    std::vector<std::uint32_t> field_ids;
    // A filter either lists its parts in `fields` or, with that list empty, names one field in
    // `field_id`. Both forms become one id list, so the labels and the access lookup below need a
    // single path.
    if (filter.fields.empty()) {
      field_ids.push_back(filter.field_id);
    } else {
      for (const core::FilterField& part : filter.fields) field_ids.push_back(part.field_id);
    }
    entry.fields = core::field_labels(schema.fields, field_ids);
    // A filter without recorded sources is shown as coming from Report, so the list is never
    // empty.
    entry.sources = filter.sources.empty() ? std::vector{core::FilterSource::Report} : filter.sources;
    // `unique` moves the kept sources forward and returns the leftover tail, which `erase` must
    // cut off. It compares neighbours: two equal sources side by side become one.
    const auto repeats = std::ranges::unique(entry.sources);
    entry.sources.erase(repeats.begin(), repeats.end());
    entry.row_access = index_row_access(schema, field_ids, rules);
    entry.row_access_enabled = rules.enabled;
    // The filter id links the two documents. Without a match, `state` and `bytes` keep the
    // defaults of a new entry.
    const auto built = std::ranges::find(manifest.indexes, filter.filter_id, &core::IndexRef::filter_id);
    if (built != manifest.indexes.end()) {
      entry.state = IndexState::Built;
      entry.bytes = built->bytes;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

boost::asio::awaitable<std::expected<std::vector<DatasetIndexEntry>, EngineError>> describe_dataset_indexes(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset) {
  auto schema = co_await load_dataset_schema(engine, tenant, dataset);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  auto manifest = co_await current_manifest(engine, tenant, dataset, std::nullopt);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  auto rules = co_await read_row_access_doc(engine.store(), tenant, dataset);
  // This read reports a store error, which is turned into an engine error here; the two reads
  // above already give engine errors.
  if (!rules) co_return std::unexpected(EngineError::from_store(std::move(rules.error())));
  co_return dataset_index_entries(*schema, *manifest, rules->doc);
}

}  // namespace tabrix::engine
