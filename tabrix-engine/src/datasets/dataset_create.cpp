/*
 * Creates datasets and changes the name, folder and fields of existing ones; id 0 in
 * `create_dataset` asks for a new one. A new dataset gets its catalog entry first, marked deleted,
 * then its documents, and only then goes live, while a change updates the schema first and the
 * catalog after it. Names are checked early on a loaded catalog to refuse cheaply, and again
 * inside each catalog change, because another request may have taken the name in between. The
 * plain binding and the first documents are built in functions that other dataset code can call
 * too.
 */
#include "tabrix-engine/datasets/dataset_create.hpp"

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/random.hpp"
#include "tabrix-core/dataset/names.hpp"
#include "tabrix-core/source/binding_summary.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-core/workspace/folder.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/dataset_store/dataset_checks.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/updates/document_update.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

template <class T>
using Result = std::expected<T, EngineError>;

// The request's checks that need nothing stored: the trimmed name and the checked folder.
struct CheckedNames {
  std::string name;
  std::optional<std::string> folder;
};

// Reads the request alone, so it can refuse before anything is loaded. Key fields are looked at
// only for an input dataset.
Result<CheckedNames> check_request(const core::DatasetInput& input) {
  if (input.input) {
    if (input.key_fields.empty())
      return std::unexpected(EngineError::invalid("an input dataset needs at least one key field"));
    for (const std::string& key : input.key_fields) {
      bool found = false;
      // Compares with the fields of this request, not with stored ones, and by exact name: with
      // fields `id` and `name`, the key `ID` is refused.
      for (const core::FieldInput& field : input.fields) found = found || field.name == key;
      if (!found) return std::unexpected(EngineError::invalid(fmt::format("key field '{}' is not one of the fields", key)));
    }
  }
  CheckedNames checked;
  auto name = core::check_dataset_name(input.name);
  if (!name) return std::unexpected(EngineError::invalid(std::move(name.error())));
  checked.name = std::move(*name);
  // An absent folder stays absent instead of becoming an empty text. The view points into `input`,
  // which outlives the check.
  std::optional<std::string_view> folder_text;
  if (input.folder) folder_text = *input.folder;
  auto folder = core::check_folder_name(folder_text);
  if (!folder) return std::unexpected(EngineError::invalid(std::move(folder.error())));
  checked.folder = std::move(*folder);
  return checked;
}

// Where the dataset is to lie in `catalog`: a change that names no folder leaves a listed dataset
// where it is; otherwise the checked folder (none for the top level).
std::optional<std::string> chosen_folder(const core::Catalog& catalog, std::uint64_t dataset,
                                         const core::DatasetInput& input, const std::optional<std::string>& checked) {
  // Dataset 12 in folder "Sales" stays there if the request has no folder. If the request gives
  // one, the checked value counts, even when that is none and so moves the dataset to the top
  // level.
  if (!input.folder && dataset != 0) {
    if (auto found = catalog.datasets.find(dataset); found != catalog.datasets.end()) return found->second.folder;
  }
  return checked;
}

// `dataset` is the one that is to hold the name, or 0 while it has no id yet. The folder view is
// valid only during this call, which is all the check needs.
std::expected<void, EngineError> name_free(const core::Catalog& catalog, std::uint64_t dataset,
                                           const std::optional<std::string>& folder, std::string_view name) {
  std::optional<std::string_view> folder_view;
  if (folder) folder_view = *folder;
  return check_dataset_name_free(catalog, dataset, folder_view, name);
}

// Keeps the order of the request and takes only name and type from each field.
std::vector<core::ColumnSpec> requested_columns(const core::DatasetInput& input) {
  std::vector<core::ColumnSpec> columns;
  columns.reserve(input.fields.size());
  for (const core::FieldInput& field : input.fields) columns.emplace_back(field.name, field.type);
  return columns;
}

// The schema of a new dataset as the request describes it, before anything of it is stored.
Result<core::DatasetSchema> new_schema(const Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                                       const CheckedNames& names, core::DatasetInput& input) {
  core::DatasetSchema schema;
  schema.dataset_id = dataset;
  schema.name = names.name;
  schema.binding = plain_dataset_binding(engine, tenant, dataset);
  // Input keys and fields go into the schema before the binding is validated, because the
  // validation is given this schema to judge against.
  if (input.input) schema.rows.input = core::InputKeys{input.key_fields, input.source_dataset_name};
  const std::vector<core::ColumnSpec> columns = requested_columns(input);
  if (auto merged = core::merge_schema_fields(schema, columns); !merged)
    return std::unexpected(EngineError::invalid(std::move(merged.error())));
  // Moves out of `input`, as the binding step below does, so the caller must not read either from
  // `input` afterwards.
  schema.query_definition = std::move(input.query_definition);
  if (input.binding) {
    core::DatasetBinding binding = std::move(*input.binding);
    // A zero id stands for the dataset being made, whose id the requester could not know. For
    // tenant 3 and dataset 41, a binding with 0 and 0 becomes 3 and 41, while one that names 3 and
    // 17 is validated as it is.
    if (binding.workspace_id == 0) binding.workspace_id = tenant;
    if (binding.dataset_id == 0) binding.dataset_id = dataset;
    if (auto fits = validate_dataset_source(engine.settings().home, tenant, dataset, schema, binding); !fits)
      return std::unexpected(std::move(fits.error()));
    // Must come before the move below, which empties `binding`.
    sync_reload_filters(schema, binding.reload);
    schema.binding = std::move(binding);
  }
  if (input.input) {
    // `check_request` has already made sure that each key is one of the fields, so each filter
    // stands on an existing field.
    for (const std::string& key : input.key_fields) core::ensure_field_filter(schema, key, core::FilterSource::Key);
  }
  return schema;
}

asio::awaitable<Result<core::DatasetSchema>> create_new(Engine& engine, std::uint64_t tenant, std::uint64_t acting_user,
                                                        const CheckedNames& names, core::DatasetInput input,
                                                        DatasetJobsSync sync_jobs) {
  // The entry draws the id as a deleted one, not announced, and is made live once the first
  // documents are stored: a creation that stops in between (a killed process, a failed write, a
  // refused schema) leaves an entry that no listing shows and that holds no name, purged with
  // whatever it reached once deleted datasets are due, rather than a name that no dataset answers to.
  std::uint64_t dataset = 0;
  // Leaves its captures intact and sets `dataset` anew, since the update is given retries and may
  // run it on a fresher catalog. The id that counts is the one from the run that was stored.
  const auto add = [&engine, &names, &input, &dataset, acting_user](core::Catalog& catalog) -> Result<DocumentChange> {
    const std::optional<std::string> folder = chosen_folder(catalog, 0, input, names.folder);
    // The entry will not hold the name yet, but a taken name is refused here before an id is used
    // up.
    if (auto free = name_free(catalog, 0, folder, names.name); !free) return std::unexpected(std::move(free.error()));
    dataset = next_catalog_id(catalog.next_dataset_id, catalog.datasets);
    if (dataset == 0) return std::unexpected(EngineError::invalid("the workspace has no dataset ids left"));
    // Written together with the entry, so a later creation starts from the id after this one.
    catalog.next_dataset_id = dataset + 1;
    core::DatasetSummary entry;
    entry.dataset_id = dataset;
    entry.name = names.name;
    entry.folder = folder;
    entry.input = input.input;
    entry.created_by = acting_user;
    entry.created_at = utc_now(engine);
    entry.updated_at = utc_now(engine);
    // The plain summary stands until the dataset is live; a source or read-through mode is noted
    // on the entry after that.
    entry.binding = core::summarize_binding(plain_dataset_binding(engine, 0, dataset));
    entry.deleted = true;
    entry.deleted_at = entry.created_at;
    catalog.datasets.insert_or_assign(dataset, std::move(entry));
    return DocumentChange::Write;
  };
  if (auto added = co_await update_json_document<core::Catalog>(engine.store(), catalog_path(tenant),
                                                                catalog_update_retries(engine, tenant), add);
      !added)
    co_return std::unexpected(std::move(added.error()));

  // Uses up parts of `input`; the code below reads the query definition and the binding from the
  // schema instead. Errors from here until the dataset is opened leave the entry marked deleted.
  auto built = new_schema(engine, tenant, dataset, names, input);
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto stored = co_await store_first_dataset_documents(engine, tenant, dataset, *built);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  const std::shared_ptr<const core::DatasetSchema> schema = std::move(*stored);

  // Another creation of the name may have become live meanwhile; this one then stays deleted.
  CatalogChange open = [&names, dataset](core::Catalog& catalog) -> Result<void> {
    const auto found = catalog.datasets.find(dataset);
    // An entry that has gone in the meantime is an error, not a reason to add it again.
    if (found == catalog.datasets.end())
      return std::unexpected(EngineError::not_found(fmt::format("dataset {}", dataset)));
    // Uses the folder stored on the entry, so the name is checked in the place where the dataset
    // will appear.
    if (auto free = name_free(catalog, dataset, found->second.folder, names.name); !free) return free;
    // Flag and date change together, so a live dataset carries no deletion time.
    found->second.deleted = false;
    found->second.deleted_at.reset();
    return {};
  };
  if (auto opened = co_await update_catalog(engine, tenant, std::move(open)); !opened)
    co_return std::unexpected(std::move(opened.error()));

  // False because a new dataset cannot have a reload start from an earlier binding. The dataset is
  // live by now, and an error from here on does not undo that.
  if (auto started = co_await sync_reload_start(engine, tenant, dataset, *schema, false); !started)
    co_return std::unexpected(std::move(started.error()));
  // A kept dataset without a source already has the right summary from `add`, so a second catalog
  // write is spared.
  if (schema->binding.source || schema->binding.mode == core::BindingMode::ReadThrough) {
    if (auto noted = co_await note_dataset_binding_on_catalog(engine, tenant, dataset, *schema); !noted)
      co_return std::unexpected(std::move(noted.error()));
  }
  // Only a dataset with a query definition needs this call, and `sync_jobs` may be empty.
  if (schema->query_definition && sync_jobs) co_await sync_jobs(engine, tenant, dataset);
  // Returns a copy, because the object behind `schema` is shared with the cache.
  co_return *schema;
}

// Takes name, folder, fields and the input flag from the request; a binding or query definition in
// it is not applied here. `names` is held by reference and lives in the frame of `create_dataset`,
// which awaits this call.
asio::awaitable<Result<core::DatasetSchema>> change_existing(Engine& engine, std::uint64_t tenant,
                                                             std::uint64_t dataset, const CheckedNames& names,
                                                             core::DatasetInput input, DatasetJobsSync sync_jobs) {
  const std::vector<core::ColumnSpec> columns = requested_columns(input);
  const bool wants_input = input.input;
  SchemaEdit edit = [&names, &columns, wants_input](core::DatasetSchema& schema) -> Result<void> {
    // Judged inside the edit, on the very schema being changed. A mismatch returns an error from
    // the edit, and the catalog is then left alone as well.
    if (schema.rows.input.has_value() != wants_input)
      return std::unexpected(EngineError::invalid("a dataset's kind cannot change"));
    schema.name = names.name;
    if (auto merged = core::merge_schema_fields(schema, columns); !merged)
      return std::unexpected(EngineError::invalid(std::move(merged.error())));
    return {};
  };
  auto schema = co_await update_dataset_schema(engine, tenant, dataset, std::move(edit), std::move(sync_jobs));
  if (!schema) co_return std::unexpected(std::move(schema.error()));

  CatalogChange rename = [&engine, &names, &input, dataset](core::Catalog& catalog) -> Result<void> {
    // Chosen from the catalog being updated, not from the one loaded in `create_dataset`, so a
    // request without a folder keeps a move made in between.
    std::optional<std::string> folder = chosen_folder(catalog, dataset, input, names.folder);
    if (auto free = name_free(catalog, dataset, folder, names.name); !free) return free;
    // A dataset without an entry is passed over without an error, and none is added for it.
    if (auto found = catalog.datasets.find(dataset); found != catalog.datasets.end()) {
      found->second.name = names.name;
      found->second.folder = std::move(folder);
      found->second.updated_at = utc_now(engine);
    }
    return {};
  };
  if (auto renamed = co_await update_catalog(engine, tenant, std::move(rename)); !renamed)
    co_return std::unexpected(std::move(renamed.error()));
  co_return std::move(*schema);
}

}  // namespace

// The binding of a dataset that keeps its own rows: no source, and the ids point at the dataset
// itself. The ids are taken as given, so a caller that only needs the summary may pass tenant 0.
core::DatasetBinding plain_dataset_binding(const Engine& engine, std::uint64_t tenant, std::uint64_t dataset) {
  core::DatasetBinding binding;
  binding.mode = core::BindingMode::Kept;
  binding.home = engine.settings().home;
  binding.workspace_id = tenant;
  binding.dataset_id = dataset;
  return binding;
}

asio::awaitable<Result<std::shared_ptr<const core::DatasetSchema>>> store_first_dataset_documents(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, const core::DatasetSchema& schema) {
  // One immutable object is written, cached and returned, so the three cannot differ.
  auto cached = std::make_shared<const core::DatasetSchema>(schema);
  const core::DatasetManifest first =
      core::new_manifest(0, qvr::platform::random_uuid(engine.random()), utc_now(engine));
  // Derived from the manifest stored below, so the pins and that manifest belong together.
  auto pins = std::make_shared<const core::Pins>(core::first_pins(first));
  const store::DocumentStore& store = engine.store();
  // The three writes are separate, and a failure returns at once without removing the earlier
  // ones; cleaning up is left to the caller.
  if (auto written = co_await store::create_json(store, dataset_schema_path(tenant, dataset), *cached); !written)
    co_return std::unexpected(EngineError::from_store(std::move(written.error())));
  if (auto written = co_await store::create_json(store, dataset_manifest_path(tenant, dataset, first.version), first);
      !written)
    co_return std::unexpected(EngineError::from_store(std::move(written.error())));
  if (auto written = co_await store::create_json(store, dataset_pins_path(tenant, dataset), *pins); !written)
    co_return std::unexpected(EngineError::from_store(std::move(written.error())));
  // The caches are filled only after all three writes succeeded, so they do not offer a dataset
  // whose documents are incomplete.
  ttl_cache_put_if_newer(engine, tenant, dataset, pins);
  ttl_cache_put(engine, tenant, dataset, cached);
  co_return cached;
}

asio::awaitable<std::expected<core::DatasetSchema, EngineError>> create_dataset(Engine& engine, std::uint64_t tenant,
                                                                                std::uint64_t dataset,
                                                                                std::uint64_t acting_user,
                                                                                core::DatasetInput input,
                                                                                DatasetJobsSync sync_jobs) {
  auto names = check_request(input);
  if (!names) co_return std::unexpected(std::move(names.error()));
  // Checked before the new dataset's catalog entry draws its id, which no later refusal takes back.
  if (dataset == 0) {
    // The empty first argument says that there are no existing fields to compare with. An existing
    // dataset skips this, as its fields are merged with the stored ones in `change_existing`.
    if (auto fields = core::check_new_field_names({}, requested_columns(input)); !fields)
      co_return std::unexpected(EngineError::invalid(std::move(fields.error())));
  }
  auto catalog = co_await load_catalog(engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  const std::optional<std::string> folder = chosen_folder(*catalog, dataset, input, names->folder);
  // An early refusal only; the check that decides runs inside the catalog change.
  if (auto free = name_free(*catalog, dataset, folder, names->name); !free) co_return std::unexpected(std::move(free.error()));
  // Awaited here rather than handed on, which keeps `names` alive for the callee's reference.
  if (dataset == 0) co_return co_await create_new(engine, tenant, acting_user, *names, std::move(input), std::move(sync_jobs));
  co_return co_await change_existing(engine, tenant, dataset, *names, std::move(input), std::move(sync_jobs));
}

}  // namespace tabrix::engine
