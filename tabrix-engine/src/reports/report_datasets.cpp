/*
 * Resolves the datasets a report definition lists and rewrites its entries. save_report builds the
 * name index from the catalog and passes it to the collecting step, which looks a name up only
 * when an entry has neither a reference nor an id that resolves it. The definition is changed in
 * place while the ids and references are gathered for the manifest.
 */
#include "reports/report_datasets.hpp"

#include <algorithm>
#include <variant>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/workspace/folder.hpp"

namespace tabrix::engine {

std::optional<std::uint64_t> find_named_item(std::span<const NamedItem> items, std::string_view name) {
  // A full pass for exact matches comes first, so an exact name wins over an earlier one differing
  // in case. With 3 "Sales" and 5 "sales", asking for "sales" gives 5, and "SALES" gives nothing.
  for (const auto& [id, item_name] : items)
    if (item_name == name) return id;
  std::optional<std::uint64_t> folded;
  for (const auto& [id, item_name] : items) {
    if (!core::equal_ignoring_ascii_case(item_name, name)) continue;
    // Two names that only differ from the asked one by case: guessing would pick a dataset the
    // author may not have meant.
    if (folded) return std::nullopt;
    folded = id;
  }
  return folded;
}

std::vector<NamedItem> dataset_name_index(const core::FlatMap<std::uint64_t, core::DatasetSummary>& datasets) {
  std::vector<NamedItem> names;
  for (const auto& [id, summary] : datasets) {
    if (summary.deleted || id == 0 || summary.dataset_id == 0) continue;
    names.emplace_back(id, core::qualified_name(summary.folder, summary.name));
  }
  return names;
}

std::expected<ReportDatasets, EngineError> collect_report_datasets(
    core::json::Value& definition, core::BindingHome home, std::uint64_t workspace_id,
    const core::FlatMap<std::uint64_t, core::DatasetSummary>& datasets, std::span<const NamedItem> names) {
  ReportDatasets out;
  core::json::Object* object = definition.if_object();
  core::json::Value* listed = object == nullptr ? nullptr : object->find("datasets");
  core::json::Array* entries = listed == nullptr ? nullptr : listed->if_array();
  if (entries == nullptr) return out;

  for (core::json::Value& entry : *entries) {
    core::json::Object* fields = entry.if_object();
    if (fields == nullptr) continue;
    auto named = core::parse_dataset_ref(entry, home, workspace_id);
    if (!named) return std::unexpected(EngineError::binding_problem(std::string(named.error())));

    std::optional<std::uint64_t> local;
    // A dataset kept elsewhere must not keep a "datasetId", which would read as one of this
    // workspace. Removing it from {datasetId, title, dataset} leaves {dataset, title}.
    if (const auto* ref = std::get_if<core::DatasetRef>(&*named)) {
      // The saved definition's member order is part of its form: the last member takes the place.
      fields->swap_remove("datasetId");
      if (std::ranges::find(out.references, *ref) == out.references.end()) out.references.push_back(*ref);
      continue;
    }
    if (const auto* own = std::get_if<core::WorkspaceDataset>(&*named)) {
      // Deleted datasets are not filtered out here: being a key of the map is enough.
      if (!datasets.contains(own->dataset_id)) return std::unexpected(EngineError::binding_problem("unknownDataset"));
      local = own->dataset_id;
    } else if (const core::json::Value* name = fields->find("datasetName"); name != nullptr) {
      // A name found in the caller's list names a listed dataset; it needs no catalog check.
      if (auto text = name->if_text()) local = find_named_item(names, *text);
    }
    // An unknown or ambiguous name is no error; the entry stays as written and adds nothing to the
    // lists.
    if (!local) continue;

    fields->insert("datasetId", core::json::Value(*local));
    fields->insert("dataset", core::json::write_json_value(core::DatasetRef{home, workspace_id, *local}));
    out.dataset_ids.push_back(*local);
  }
  // Sorting has to come first, as unique drops only neighbouring repeats: 7, 3, 7 becomes 3, 7, 7
  // and then 3, 7.
  std::ranges::sort(out.dataset_ids);
  out.dataset_ids.erase(std::ranges::unique(out.dataset_ids).begin(), out.dataset_ids.end());
  return out;
}

}  // namespace tabrix::engine
