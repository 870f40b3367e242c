// A dataset's schema compared as a whole: the settings changes write only when the changed copy
// differs, so a part the comparison misses would silently drop a user's change.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"

namespace tabrix::engine {
namespace {

using core::DatasetSchema;

// Builds a schema whose optional parts and lists are mostly filled, then alters a fresh copy of it
// in one place at a time and expects dataset_schema_eq to see the difference in both argument
// orders. A filled part can be edited inside, reordered or taken away, while a part left unset
// here is tested by being set. Each table row pairs a label, printed on failure, with the change
// it makes.
DatasetSchema sample() {
  DatasetSchema s;
  s.dataset_id = 7;
  s.name = "Sales";
  s.fields = {{1, "Region", core::FieldType::Text}, {2, "Amount", core::FieldType::Number}};
  // Each counter stands one past the highest id in use: fields 1 and 2 give 3 here, filter 1 gives
  // 2 below.
  s.next_field_id = 3;
  s.filters = {core::FilterDef{1, 1, core::FieldType::Text, false, {}, {core::FilterSource::Report}}};
  s.next_filter_id = 2;
  s.binding.workspace_id = 3;
  s.binding.dataset_id = 7;
  // Held as false so that one case can flip the value while the source stays present, which is a
  // different change from removing the source.
  s.binding.source = core::QvqlSource{false};
  s.rows.input = core::InputKeys{{"Region"}, "Orders"};
  s.display.calculated_fields = {{"Double", "Amount * 2", core::FieldType::Number, ""}};
  s.writeback = core::WritebackSettings{{"Region"}, {}};
  // The two entries must differ, or swapping them would leave an equal list and the order case
  // would fail.
  s.query_editors = {4, 5};
  s.query_definition = core::QueryDefinition{};
  s.query_definition->text = "SELECT 1";
  return s;
}

TEST(DatasetSchemaEquality, ACopyIsEqualAndEveryPartCounts) {
  const DatasetSchema base = sample();
  const DatasetSchema copy = base;
  // Without this check a comparison that always answers false would pass every case below.
  EXPECT_TRUE(dataset_schema_eq(copy, base));

  // A change has to make a real difference to the base. The calls to emplace() without arguments
  // add a part with default content, so absent and present but empty must count as different.
  const std::pair<const char*, std::function<void(DatasetSchema&)>> changes[] = {
      {"datasetId", [](DatasetSchema& s) { s.dataset_id = 8; }},
      {"name", [](DatasetSchema& s) { s.name = "sales"; }},
      {"deleted", [](DatasetSchema& s) { s.deleted = true; }},
      {"a field's name", [](DatasetSchema& s) { s.fields[1].name = "Amount "; }},
      {"a field's type", [](DatasetSchema& s) { s.fields[1].type = core::FieldType::Text; }},
      {"the fields' order", [](DatasetSchema& s) { std::swap(s.fields[0], s.fields[1]); }},
      {"nextFieldId", [](DatasetSchema& s) { s.next_field_id = 4; }},
      {"a filter's sources", [](DatasetSchema& s) { s.filters[0].sources.push_back(core::FilterSource::Key); }},
      {"nextFilterId", [](DatasetSchema& s) { s.next_filter_id = 3; }},
      {"binding mode", [](DatasetSchema& s) { s.binding.mode = core::BindingMode::ReadThrough; }},
      {"binding home", [](DatasetSchema& s) { s.binding.home = core::BindingHome::Web; }},
      {"binding workspace", [](DatasetSchema& s) { s.binding.workspace_id = 4; }},
      {"binding dataset", [](DatasetSchema& s) { s.binding.dataset_id = 8; }},
      {"frozen inside the source", [](DatasetSchema& s) { s.binding.source = core::QvqlSource{true}; }},
      {"no source", [](DatasetSchema& s) { s.binding.source.reset(); }},
      {"overwriteOnRefresh", [](DatasetSchema& s) { s.binding.overwrite_on_refresh = true; }},
      {"refreshOnOpen", [](DatasetSchema& s) { s.binding.refresh_on_open = true; }},
      {"refreshSchedule", [](DatasetSchema& s) { s.binding.refresh_schedule.emplace(); }},
      {"reload", [](DatasetSchema& s) { s.binding.reload = core::IncrementalRule{}; }},
      {"publishedTo", [](DatasetSchema& s) { s.binding.published_to.emplace(); }},
      {"importedAt", [](DatasetSchema& s) { s.binding.imported_at.emplace(); }},
      {"binding rows", [](DatasetSchema& s) { s.binding.rows = 0; }},
      {"input key fields", [](DatasetSchema& s) { s.rows.input->key_fields.push_back("Amount"); }},
      {"snapshot", [](DatasetSchema& s) { s.rows.snapshot.emplace(); }},
      {"dateTimeMode", [](DatasetSchema& s) { s.rows.date_time_mode = core::DateTimeMode::Zoned; }},
      {"a calculated field", [](DatasetSchema& s) { s.display.calculated_fields[0].description = "x"; }},
      {"an empty but present ask", [](DatasetSchema& s) { s.ask.emplace(); }},
      {"write-back key fields", [](DatasetSchema& s) { s.writeback->key_fields.clear(); }},
      {"no write-back", [](DatasetSchema& s) { s.writeback.reset(); }},
      {"query editors' order", [](DatasetSchema& s) { std::swap(s.query_editors[0], s.query_editors[1]); }},
      {"query text", [](DatasetSchema& s) { s.query_definition->text = "SELECT 2"; }},
      {"no query definition", [](DatasetSchema& s) { s.query_definition.reset(); }},
  };
  for (const auto& [part, change] : changes) {
    // Starting from the base again keeps the changes from piling up, so the labelled one is the
    // only difference.
    DatasetSchema changed = base;
    change(changed);
    EXPECT_FALSE(dataset_schema_eq(changed, base)) << part;
    // A comparison that looks just at the parts its first argument holds would miss one present
    // only in the second, such as ask.
    EXPECT_FALSE(dataset_schema_eq(base, changed)) << part;
    EXPECT_TRUE(dataset_schema_eq(base, copy)) << part << ": the copy shares a part with the changed one";
  }
}

}  // namespace
}  // namespace tabrix::engine
