/*
 * Decides whether a dataset's name, source and reload rule may stand, and keeps the schema's
 * filters in step with what still asks for them. `validate_dataset_source` runs its checks in a
 * fixed order and gives the first refusal, either an invalid-request text or a binding problem
 * code. The name checks read only the catalog passed in and reserve nothing. The filter functions
 * edit the schema in place and answer whether it changed, so a caller can tell if there is
 * something to store.
 */
#include "tabrix-engine/dataset_store/dataset_checks.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/workspace/folder.hpp"

namespace tabrix::engine {

namespace {

/// The longest gateway query key, in bytes once trimmed.
constexpr std::size_t kMaxQueryKeyBytes = 200;

// Branches on the kind of source, each branch returning by itself. A binding without a source
// passes here for any dataset that is not typed into; `validate_dataset_source` refuses that case
// later for query datasets.
std::expected<void, EngineError> check_source_for_kind(const core::DatasetSchema& schema,
                                                       const core::DatasetBinding& binding) {
  if (schema.rows.input) {
    // Read-through is refused even with no source set, since an input dataset's rows have nothing
    // behind them to read through to.
    if (binding.source || binding.mode == core::BindingMode::ReadThrough)
      return std::unexpected(EngineError::invalid("an input dataset is typed into; it has no source"));
    return {};
  }
  if (!binding.source) return {};
  const core::BindingSource& source = *binding.source;
  if (const auto* replay = std::get_if<core::ReplaySource>(&source)) {
    const auto& definition = schema.query_definition;
    // The order of the tests matters: each one guards the dereference in the next, so a schema
    // with no query definition, or one with no replay, is refused before the ids are compared.
    if (!definition || !definition->replay || definition->replay->replay_query_id != replay->replay_query_id)
      return std::unexpected(EngineError::invalid("a replay source names the replay of the dataset's queryDefinition"));
    return {};
  }
  if (std::holds_alternative<core::QvqlSource>(source)) {
    if (!schema.query_definition)
      return std::unexpected(EngineError::invalid("an qvql source needs the dataset's queryDefinition"));
    return {};
  }
  if (const auto* query = std::get_if<core::QuerySource>(&source)) {
    if (const auto* gateway = std::get_if<core::GatewayConnection>(&query->connection)) {
      if (gateway->data_source_id == 0)
        return std::unexpected(EngineError::invalid("a data source id must not be 0"));
      // A missing key counts as 0 bytes, and so does one of white space alone. Only the trimmed
      // length is limited: 200 bytes between two spaces pass, 201 do not. The binding itself is
      // not trimmed.
      const std::size_t key_bytes = query->query_key ? core::trim_white_space(*query->query_key).size() : 0;
      if (key_bytes == 0 || key_bytes > kMaxQueryKeyBytes)
        return std::unexpected(
            EngineError::invalid(fmt::format("a gateway source needs a queryKey of 1-{} bytes", kMaxQueryKeyBytes)));
      return {};
    }
    // `std::get` throws for a connection that is neither kind, so a new kind of connection needs
    // its own branch above this line.
    const auto& local = std::get<core::LocalConnection>(query->connection);
    if (core::is_blank(local.connection_id))
      return std::unexpected(EngineError::invalid("a local source needs a connectionId"));
  }
  return {};
}

bool is_query_fed(const std::optional<core::BindingSource>& source) {
  return source && (std::holds_alternative<core::ReplaySource>(*source) ||
                    std::holds_alternative<core::QvqlSource>(*source));
}

}  // namespace

std::string dataset_name_taken_text(std::optional<std::string_view> folder, std::string_view name) {
  return fmt::format("there is already a dataset named '{}'", core::qualified_name(folder, name));
}

// Gives the id of the first live dataset that holds the name in that folder, or 0 when it is free.
// Names are compared without regard to ASCII case, so "Sales" blocks "sales".
std::uint64_t dataset_name_holder(const core::Catalog& catalog, std::uint64_t own_dataset,
                                  std::optional<std::string_view> folder, std::string_view name) {
  for (const auto& [id, entry] : catalog.datasets) {
    // An entry with id 0 must be skipped because returning it would read as "free". Skipping the
    // dataset's own entry lets it keep its name or change only the case; an `own_dataset` of 0
    // excludes no further entry.
    if (entry.deleted || entry.dataset_id == 0 || entry.dataset_id == own_dataset) continue;
    if (core::equal_ignoring_ascii_case(entry.name, name) && core::same_folder(dataset_folder(entry), folder))
      return entry.dataset_id;
  }
  return 0;
}

std::expected<void, EngineError> check_dataset_name_free(const core::Catalog& catalog, std::uint64_t own_dataset,
                                                         std::optional<std::string_view> folder,
                                                         std::string_view name) {
  if (dataset_name_holder(catalog, own_dataset, folder, name) != 0)
    return std::unexpected(EngineError::invalid(dataset_name_taken_text(folder, name)));
  return {};
}

// Gives the code of the first problem, or nothing when the rule fits. Only an incremental rule is
// examined.
std::optional<std::string_view> check_reload_fields(const core::DatasetSchema& schema,
                                                    const core::DatasetBinding& binding) {
  const auto* rule = std::get_if<core::IncrementalRule>(&binding.reload);
  if (rule == nullptr) return std::nullopt;
  if (schema.rows.snapshot) return "reloadOnSnapshotDataset";
  // With no fields in the schema there is nothing to compare the rule's names with, so they are
  // not checked.
  if (schema.fields.empty()) return std::nullopt;
  if (rule->keys)
    for (const std::string& key : rule->keys->fields)
      if (core::find_field(schema, key) == nullptr) return "reloadField";
  // Only a field that is found and is not a Date is refused here; a window field the schema lacks
  // gives no problem code, unlike a key.
  if (rule->window)
    if (const core::FieldDef* field = core::find_field(schema, rule->window->field);
        field != nullptr && field->type != core::FieldType::Date)
      return "reloadField";
  return std::nullopt;
}

std::expected<void, EngineError> validate_dataset_source(core::BindingHome home, std::uint64_t tenant,
                                                         std::uint64_t dataset, const core::DatasetSchema& schema,
                                                         const core::DatasetBinding& binding) {
  if (binding.home != home) return std::unexpected(EngineError::binding_problem("homeMismatch"));
  if (binding.workspace_id != tenant || binding.dataset_id != dataset)
    return std::unexpected(EngineError::invalid(fmt::format("the binding names workspace {} dataset {}, not {}/{}",
                                                            binding.workspace_id, binding.dataset_id, tenant,
                                                            dataset)));
  // A read-through spreadsheet cannot feed a dashboard, but the dataset itself may still serve
  // printable reports, so only the printable rule can refuse it here.
  std::string_view code = core::document_issue_code(binding, false, home);
  // Only this one code is asked about again. The second answer replaces the first: an empty one
  // lets the binding go on, a different code still refuses it.
  if (code == "readThroughSpreadsheetOnDashboard") code = core::document_issue_code(binding, true, home);
  if (!code.empty()) return std::unexpected(EngineError::binding_problem(std::string(code)));
  if (auto checked = check_source_for_kind(schema, binding); !checked) return checked;
  // This also refuses a query dataset with no source at all, which the check by kind lets through.
  if (schema.query_definition && !is_query_fed(binding.source))
    return std::unexpected(EngineError::invalid("a query dataset's rows come from its query; its source is qvql or replay"));
  if (auto reload = check_reload_fields(schema, binding))
    return std::unexpected(EngineError::binding_problem(std::string(*reload)));
  return {};
}

// Turns the wanted field names into field ids and hands them to `release_filter_source` as the
// lookups `source` still needs.
bool prune_source_filters(core::DatasetSchema& schema, std::span<const std::vector<std::string>> wanted,
                          core::FilterSource source) {
  std::vector<std::vector<std::uint32_t>> wanted_keys;
  wanted_keys.reserve(wanted.size());
  for (const std::vector<std::string>& names : wanted) {
    std::vector<std::uint32_t> key;
    key.reserve(names.size());
    for (const std::string& name : names) {
      const core::FieldDef* field = core::find_field(schema, name);
      if (field == nullptr) break;
      key.push_back(field->field_id);
    }
    // The sizes differ when the loop broke off at an unknown name. With "a" known and "x" not, the
    // list {"a", "x"} yields one id for two names and is dropped whole, rather than turning into a
    // wish for "a" alone.
    if (key.size() == names.size()) wanted_keys.push_back(std::move(key));
  }
  bool changed = false;
  core::release_filter_source(schema, source, wanted_keys, changed);
  return changed;
}

// Releases what the rule no longer needs, then ensures what it does. A rule that is not
// incremental leaves `wanted` empty, so nothing is kept on its behalf.
bool sync_reload_filters(core::DatasetSchema& schema, const core::ReloadRule& rule) {
  std::vector<std::vector<std::string>> wanted;
  // The deletion flag is read from incoming rows only, so no stored lookup ever wants its field.
  if (const auto* incremental = std::get_if<core::IncrementalRule>(&rule)) {
    if (incremental->window) wanted.push_back({incremental->window->field});
    // Each key becomes a list of its own: keys "a" and "b" want two one-field filters, not one
    // over both. The loop below relies on this when it takes `names.front()`.
    if (incremental->keys)
      for (const std::string& key : incremental->keys->fields) wanted.push_back({key});
  }
  bool changed = prune_source_filters(schema, wanted, core::FilterSource::Reload);
  for (const std::vector<std::string>& names : wanted) {
    // The call stands left of `||` so that it runs for each name even after `changed` is true.
    changed = core::ensure_field_filter(schema, names.front(), core::FilterSource::Reload) || changed;
  }
  return changed;
}

// The view borrows the entry's own string and is valid only while that entry lives with its folder
// unchanged.
std::optional<std::string_view> dataset_folder(const core::DatasetSummary& entry) noexcept {
  if (!entry.folder) return std::nullopt;
  return std::string_view(*entry.folder);
}

}  // namespace tabrix::engine
