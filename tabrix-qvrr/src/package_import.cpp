#include "tabrix-qvrr/package_import.hpp"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "tabrix-core/desktop/connection_input.hpp"
#include "tabrix-core/json/body_dialect.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-engine/access/connection_saves.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/catalog/summary_calcs.hpp"
#include "tabrix-engine/dataset_store/dataset_checks.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"
#include "tabrix-engine/updates/free_name.hpp"
#include "tabrix-engine/reports/report_changes.hpp"
#include "bindings.hpp"
#include "dataset_import.hpp"
#include "tabrix-qvrr/manifest_entries.hpp"
#include "members.hpp"

namespace tabrix::qvrr {
namespace {

namespace json = core::json;

constexpr json::FieldForm kImportedDatasetFields[] = {
    json::field<&ImportedDataset::name>("name"),
    json::field<&ImportedDataset::dataset_id>("datasetId"),
};
constexpr json::RecordForm kImportedDataset{"struct ImportedDataset", kImportedDatasetFields};

constexpr json::FieldForm kImportedPackageFields[] = {
    json::field<&ImportedPackage::report_id>("reportId"),
    json::field<&ImportedPackage::datasets>("datasets"),
    json::field<&ImportedPackage::notes>("notes"),
};
constexpr json::RecordForm kImportedPackage{"struct ImportedPackage", kImportedPackageFields};

using Imported = std::expected<ImportedPackage, engine::EngineError>;

// Ids that a file dataset, connection or summary calculation is known by, to the ids they now
// have here. A later entry for the same file id wins, as a file that repeats an id means the later.
using IdMap = std::map<std::uint64_t, std::uint64_t>;

// An id only as the JSON reader holds a plain unsigned integer: a sign, a fraction or an exponent
// makes another kind of number, which names nothing.
std::optional<std::uint64_t> member_id(const json::Object& object, std::string_view name) {
  const json::Value* v = object.find(name);
  if (v == nullptr || v->if_unsigned() == nullptr) return std::nullopt;
  return *v->if_unsigned();
}

std::optional<std::uint64_t> mapped_id(const IdMap& ids, const json::Value* v) {
  if (v == nullptr || v->if_unsigned() == nullptr) return std::nullopt;
  const auto found = ids.find(*v->if_unsigned());
  if (found == ids.end()) return std::nullopt;
  return found->second;
}

// What creation takes of a file's dataset: its kind, query and fields, each typed as its rows bear
// out (a number field holding a text among its values takes texts, so its rows stay loadable).
// Everything else, the binding included, is carried over afterwards step by step, each step free
// to refuse with a note.
core::DatasetInput creation_input(const ReportFileDataset& dataset, std::string name) {
  const core::DatasetSchema& schema = dataset.schema;
  core::DatasetInput input;
  input.name = std::move(name);
  const std::vector<FieldTypePair> fields = schema_field_map(dataset);
  input.fields.reserve(fields.size());
  for (const FieldTypePair& field : fields) input.fields.push_back({field.name, field.type});
  if (schema.rows.input) {
    input.input = true;
    input.key_fields = schema.rows.input->key_fields;
    input.source_dataset_name = schema.rows.input->source_dataset_name;
  }
  input.query_definition = schema.query_definition;
  return input;
}

// A name found free may be taken before the creation, by another import of the same file above
// all; the creation then refuses it before it has drawn an id, and the name is chosen again from
// the catalog as it now stands. Each lost name is another writer's dataset, so a few rounds do.
constexpr int kNameRounds = 8;

bool name_taken(const engine::EngineError& error, std::string_view name) {
  return error.kind == engine::EngineError::Kind::Invalid &&
         error.text == engine::dataset_name_taken_text(std::nullopt, name);
}

// The copy's dataset under its unique name: the name and the new dataset's id.
boost::asio::awaitable<std::expected<std::pair<std::string, std::uint64_t>, engine::EngineError>>
create_under_free_name(PackageImport& import, const ReportFileDataset& dataset) {
  using Created = std::expected<std::pair<std::string, std::uint64_t>, engine::EngineError>;
  // The name the last attempt created under, none when it found none: only a refusal of that very
  // name counts as taken, so a catalog that cannot be read ends the import.
  std::string tried;
  auto attempt = [&]() -> boost::asio::awaitable<Created> {
    tried.clear();
    auto name = co_await free_dataset_name(import.engine, import.tenant, dataset.schema.name);
    if (!name) co_return std::unexpected(std::move(name.error()));
    tried = *name;
    core::DatasetInput input = creation_input(dataset, *name);
    engine::DatasetJobsSync sync_jobs = engine::sync_dataset_jobs;
    auto created = co_await engine::create_dataset(import.engine, import.tenant, 0, import.actor, std::move(input),
                                                   std::move(sync_jobs));
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return std::pair{std::move(*name), created->dataset_id};
  };
  auto taken = [&](const engine::EngineError& error) { return !tried.empty() && name_taken(error, tried); };
  co_return co_await engine::with_free_name<Created>(kNameRounds, std::move(attempt), taken);
}

// One copied dataset's steps, in the order the later ones build on: the connection, binding and
// refresh state before the rows (a reload rule needs its binding), the settings that check the
// fields after them, the history last. Only the connection's read and the rows are fatal.
boost::asio::awaitable<std::expected<std::uint64_t, engine::EngineError>> copy_dataset(
    PackageImport& import, const ReportFileDataset& dataset, std::size_t position) {
  auto created = co_await create_under_free_name(import, dataset);
  if (!created) co_return std::unexpected(std::move(created.error()));
  const std::string unique = std::move(created->first);
  const std::uint64_t id = created->second;

  ImportBinding binding = binding_for_import(dataset.schema, import.home, import.tenant, id, unique);
  if (binding.note) import.notes.push_back(std::move(*binding.note));

  auto source = co_await carry_source_settings(import, dataset, std::move(binding.binding), id, unique);
  if (!source) co_return std::unexpected(std::move(source.error()));
  auto rows = co_await import_dataset_rows(import, dataset, position, id);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_await carry_dataset_settings(import, dataset, id, unique);
  co_await carry_writeback_history(import, dataset, id, unique);
  co_return id;
}

boost::asio::awaitable<void> carry_connections(PackageImport& import, const std::vector<json::Value>& connections,
                                               const IdMap& datasets) {
  for (const json::Value& c : connections) {
    const json::Object* object = c.if_object();
    if (object == nullptr) continue;
    const auto from = mapped_id(datasets, object->find("fromDatasetId"));
    const auto to = mapped_id(datasets, object->find("toDatasetId"));
    if (!from || !to) continue;
    auto member_or_null = [object](std::string_view name) {
      const json::Value* v = object->find(name);
      return v == nullptr ? json::Value() : *v;
    };
    json::Object carried;
    carried.push_back_unchecked("fromDatasetId", *from);
    carried.push_back_unchecked("toDatasetId", *to);
    carried.push_back_unchecked("kind", member_or_null("kind"));
    carried.push_back_unchecked("fields", member_or_null("fields"));
    // In the words of the connection body's refusals ("unit value" for a null), as for PUT /connections/{id}.
    auto input = json::read_json_value<core::ConnectionInput>(json::Value(std::move(carried)),
                                                              json::request_body_dialect<core::ConnectionInput>());
    if (!input) {
      import.notes.push_back(fmt::format("a dataset connection was not carried over ({})", input.error().to_string()));
      continue;
    }
    auto saved = co_await engine::save_dataset_connection(import.engine, import.tenant, 0, import.actor,
                                                          std::move(*input));
    if (!saved)
      import.notes.push_back(fmt::format("a dataset connection was not carried over ({})", saved.error().to_string()));
  }
}

boost::asio::awaitable<IdMap> carry_summary_calcs(PackageImport& import, const std::vector<json::Value>& calcs,
                                                  const IdMap& datasets) {
  IdMap carried_ids;
  for (const json::Value& s : calcs) {
    const json::Object* object = s.if_object();
    if (object == nullptr) continue;
    const auto primary = mapped_id(datasets, object->find("primaryDatasetId"));
    if (!primary) continue;
    engine::SummaryCalcInput input;
    input.primary_dataset_id = *primary;
    if (const json::Value* ids = object->find("datasetIds"); ids != nullptr && ids->if_array() != nullptr) {
      for (const json::Value& id : *ids->if_array())
        if (const auto mapped = mapped_id(datasets, &id)) input.dataset_ids.push_back(*mapped);
    }
    input.name = std::string(object->find_text("name").value_or(""));
    input.formula = std::string(object->find_text("formula").value_or(""));
    input.format = std::string(object->find_text("format").value_or(""));
    input.description = std::string(object->find_text("description").value_or(""));
    const json::Value* higher = object->find("higherIsBetter");
    input.higher_is_better = higher == nullptr || higher->if_bool() == nullptr || *higher->if_bool();

    auto saved = co_await engine::save_summary_calc(import.engine, import.tenant, 0, std::move(input), import.actor);
    if (!saved) {
      const std::string shown(object->find_text("name").value_or("?"));
      import.notes.push_back(
          fmt::format("Summary Calculation '{}' was not carried over ({})", shown, saved.error().to_string()));
      continue;
    }
    if (const auto own = member_id(*object, "summaryCalcId")) carried_ids.insert_or_assign(*own, saved->summary_calc_id);
  }
  co_return carried_ids;
}

// Edits keep the document editor's member order: a member set anew goes last, one set again keeps
// its place, and a removed one's place is taken by the object's last member.
void rewrite_report_dataset(json::Object& entry, const PackageImport& import, const ImportedPackage& result) {
  entry.swap_remove("datasetId");
  const std::string name(entry.find_text("datasetName").value_or(""));
  std::optional<core::DatasetRef> target;
  for (const ImportedDataset& d : result.datasets) {
    if (d.name == name) {
      target = core::DatasetRef{import.home, import.tenant, d.dataset_id};
      break;
    }
  }
  if (!target) {
    for (const KeptReference& r : result.references) {
      if (r.name == name) {
        target = core::DatasetRef{r.home, r.workspace_id, r.dataset_id};
        break;
      }
    }
  }
  if (target)
    entry.insert("dataset", json::write_json_value(*target));
  else
    entry.swap_remove("dataset");
  entry.swap_remove("binding");
}

json::Value rewrite_report(const json::Value& report, const PackageImport& import, const ImportedPackage& result,
                           const IdMap& summary_calcs) {
  json::Value copy = report;
  json::Object* object = copy.if_object();
  if (object == nullptr) return copy;
  object->insert("reportId", 0);
  if (json::Value* datasets = object->find("datasets"); datasets != nullptr && datasets->if_array() != nullptr) {
    for (json::Value& element : *datasets->if_array())
      if (json::Object* entry = element.if_object()) rewrite_report_dataset(*entry, import, result);
  }
  if (json::Value* calcs = object->find("summaryCalculations"); calcs != nullptr && calcs->if_array() != nullptr) {
    for (json::Value& element : *calcs->if_array()) {
      json::Object* entry = element.if_object();
      if (entry == nullptr) continue;
      const auto mapped = mapped_id(summary_calcs, entry->find("summaryCalcId"));
      if (mapped)
        entry->insert("summaryCalcId", *mapped);
      else
        entry->swap_remove("summaryCalcId");
    }
  }
  return copy;
}

}  // namespace

const core::json::RecordForm& json_form(std::type_identity<ImportedDataset>) { return kImportedDataset; }
const core::json::RecordForm& json_form(std::type_identity<ImportedPackage>) { return kImportedPackage; }

boost::asio::awaitable<Imported> import_report_package(engine::Engine& engine, std::uint64_t tenant,
                                                       std::uint64_t actor, std::optional<std::uint64_t> folder,
                                                       const ReportFile& file,
                                                       std::vector<std::string> carried_connections) {
  PackageImport import{engine, tenant, actor, engine.settings().home, {}, std::move(carried_connections)};
  ImportedPackage result;
  IdMap dataset_ids;

  for (std::size_t position = 0; position < file.datasets.size(); ++position) {
    const ReportFileDataset& dataset = file.datasets[position];
    const core::DatasetBinding& binding = dataset.schema.binding;
    const std::uint64_t own_id = dataset.schema.dataset_id;

    if (dataset_reference(binding) && binding.home == core::BindingHome::Web && import.home == core::BindingHome::Local) {
      result.references.push_back({dataset.schema.name, binding.workspace_id, binding.dataset_id, binding.home});
      continue;
    }
    if (binding.home == import.home && binding.workspace_id == tenant && binding.dataset_id != 0) {
      // A dataset the library still has stands for itself, settings and rows as the library keeps
      // them; one that is gone, or that cannot be read, is copied like any other.
      auto existing = co_await engine::load_dataset_schema(engine, tenant, binding.dataset_id);
      if (existing) {
        if (own_id != 0) dataset_ids.insert_or_assign(own_id, binding.dataset_id);
        result.datasets.push_back({dataset.schema.name, binding.dataset_id});
        continue;
      }
    }
    auto copied = co_await copy_dataset(import, dataset, position);
    if (!copied) co_return std::unexpected(std::move(copied.error()));
    if (own_id != 0) dataset_ids.insert_or_assign(own_id, *copied);
    result.datasets.push_back({dataset.schema.name, *copied});
  }

  co_await carry_connections(import, file.connections, dataset_ids);
  const IdMap summary_calcs = co_await carry_summary_calcs(import, file.summary_calculations, dataset_ids);

  json::Value report = rewrite_report(file.report, import, result, summary_calcs);
  auto saved = co_await engine::save_report(engine, tenant, 0, 0, actor, folder, std::move(report));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  result.report_id = saved->manifest.report_id;
  result.notes = std::move(import.notes);
  result.added_connections = std::move(import.added_connections);
  co_return result;
}

boost::asio::awaitable<std::expected<std::string, engine::EngineError>> free_dataset_name(engine::Engine& engine,
                                                                                          std::uint64_t tenant,
                                                                                          std::string_view name) {
  const std::string_view trimmed = core::trim_white_space(name);
  const std::string base = trimmed.empty() ? std::string("Dataset") : std::string(trimmed);
  auto catalog = co_await engine::load_catalog(engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  // Each live dataset takes at most one candidate, so a free one comes within their number plus one.
  std::string candidate = base;
  for (std::uint64_t n = 2; !engine::check_dataset_name_free(*catalog, 0, std::nullopt, candidate); ++n)
    candidate = fmt::format("{} ({})", base, n);
  co_return candidate;
}

}  // namespace tabrix::qvrr
