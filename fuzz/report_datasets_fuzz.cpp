// Any bytes as a report definition whose dataset entries a save checks and rewrites. The first
// byte picks the home the engine serves (its value % 3) and the workspace (bit 2: 1 or 7); the rest
// is the definition's JSON text. What must hold:
// - only the entries of "datasets" change, and only objects among them; the list keeps its length;
// - a refusal is a binding problem whose text is one of its three codes;
// - the ids collected are catalog keys, ascending and each once, and each is what some rewritten
//   entry names; the references are distinct, each names a dataset elsewhere (never in a report
//   file, never with id 0) and none is collected on the web;
// - a rewritten entry names its dataset in full: its own dataset with "datasetId" and "dataset"
//   agreeing, a dataset elsewhere without "datasetId";
// - outside report files, saving the rewritten definition again changes nothing and collects the
//   same lists.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "tabrix-core/source/dataset_ref.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "reports/report_datasets.hpp"

namespace {

using namespace tabrix;
using fuzz::check;
namespace json = core::json;

const core::FlatMap<std::uint64_t, core::DatasetSummary>& catalog() {
  static const core::FlatMap<std::uint64_t, core::DatasetSummary> datasets = [] {
    core::FlatMap<std::uint64_t, core::DatasetSummary> out;
    for (const std::uint64_t id : {1, 2, 3, 9, 40}) out.insert_or_assign(id, core::DatasetSummary{});
    return out;
  }();
  return datasets;
}

// Names of catalog datasets, with two that differ only in case and one in a folder.
const std::vector<engine::NamedItem> kNames = {{1, "Sales"}, {2, "SALES"}, {3, "Costs"}, {9, "Plan.Budget"}};

const json::Array* entries_of(const json::Value& definition) {
  const json::Object* object = definition.if_object();
  const json::Value* listed = object == nullptr ? nullptr : object->find("datasets");
  return listed == nullptr ? nullptr : listed->if_array();
}

// Everything but the objects of "datasets" is as it was.
void check_untouched(const json::Value& before, const json::Value& after) {
  const json::Array* entries = entries_of(before);
  if (entries == nullptr) {
    check(after == before);
    return;
  }
  const json::Object& object = *before.if_object();
  const json::Object& rewritten = *after.if_object();
  check(rewritten.size() == object.size());
  auto member = rewritten.begin();
  for (const json::Member& m : object) {
    check(member->name.view() == m.name.view());
    if (m.name.view() != "datasets") check(member->value == m.value);
    ++member;
  }
  const json::Array* entries_after = entries_of(after);
  check(entries_after != nullptr && entries_after->size() == entries->size());
  for (std::size_t i = 0; i < entries->size(); ++i)
    if ((*entries)[i].if_object() == nullptr) check((*entries_after)[i] == (*entries)[i]);
}

void check_collected(const json::Value& definition, const engine::ReportDatasets& collected, core::BindingHome home,
                     std::uint64_t workspace) {
  const std::vector<std::uint64_t>& ids = collected.dataset_ids;
  check(std::ranges::adjacent_find(ids, std::ranges::greater_equal()) == ids.end());
  for (const std::uint64_t id : ids) check(catalog().contains(id));
  const std::vector<core::DatasetRef>& refs = collected.references;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    check(refs[i].home != home && refs[i].home != core::BindingHome::Document && home != core::BindingHome::Web);
    check(refs[i].workspace_id != 0 && refs[i].dataset_id != 0);
    check(std::find(refs.begin() + static_cast<std::ptrdiff_t>(i) + 1, refs.end(), refs[i]) == refs.end());
  }
  if (home == core::BindingHome::Document) return;

  std::vector<std::uint64_t> named;
  const json::Array* entries = entries_of(definition);
  if (entries == nullptr) {
    check(ids.empty() && refs.empty());
    return;
  }
  for (const json::Value& entry : *entries) {
    const json::Object* fields = entry.if_object();
    if (fields == nullptr) continue;
    const auto read = core::parse_dataset_ref(entry, home, workspace);
    check(read.has_value());
    if (const auto* own = std::get_if<core::WorkspaceDataset>(&*read)) {
      const json::Value* id = fields->find("datasetId");
      check(id != nullptr && id->if_unsigned() != nullptr && *id->if_unsigned() == own->dataset_id);
      check(fields->find("dataset") != nullptr && !fields->find("dataset")->is_null());
      named.push_back(own->dataset_id);
    } else if (const auto* elsewhere = std::get_if<core::DatasetRef>(&*read)) {
      check(fields->find("datasetId") == nullptr);
      check(std::ranges::find(refs, *elsewhere) != refs.end());
    }
  }
  std::ranges::sort(named);
  named.erase(std::ranges::unique(named).begin(), named.end());
  check(named == ids);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto home = static_cast<core::BindingHome>(data[0] % 3);
  const std::uint64_t workspace = (data[0] & 4) != 0 ? 7 : 1;
  const auto parsed = json::parse_value(fuzz::as_text(data + 1, size - 1));
  if (!parsed) return 0;

  json::Value definition = *parsed;
  const auto collected = engine::collect_report_datasets(definition, home, workspace, catalog(), kNames);
  check_untouched(*parsed, definition);
  if (!collected) {
    check(collected.error().kind == engine::EngineError::Kind::BindingProblem);
    const std::string& code = collected.error().text;
    check(code == "invalidReference" || code == "unknownDataset" || code == "localReferenceOnWeb");
    return 0;
  }
  check_collected(definition, *collected, home, workspace);
  if (home == core::BindingHome::Document) return 0;

  json::Value again = definition;
  const auto collected_again = engine::collect_report_datasets(again, home, workspace, catalog(), kNames);
  check(collected_again.has_value() && *collected_again == *collected);
  check(again == definition);
  return 0;
}
