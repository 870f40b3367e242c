#pragma once
// Checks that every dataset operation shares before it stores a name, a binding or a filter list:
// whether a name is free in its folder, whether a binding fits the engine, the dataset and its
// kind, and which filters a feature's source still holds on to.
//
// Everything here reads only what it is given, changes nothing the caller did not hand over, and
// is safe to call from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/source/dataset_ref.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

/// The folder of a catalog entry as `check_dataset_name_free` takes it (none at the top level).
[[nodiscard]] std::optional<std::string_view> dataset_folder(const core::DatasetSummary& entry) noexcept;

/// Refuses a dataset name that another live dataset of the same folder already has. The catalog's
/// entries are walked in id order; deleted entries, entries with id 0 and `own_dataset` (0 for a
/// dataset that has no id yet) are skipped. Names compare as `core::same_folder` compares folders:
/// same bytes once ASCII A-Z are lowered, everything else exact; no folder matches only no folder.
/// `folder` and `name` are as the caller will store them (trimmed). Refusal: Invalid "there is
/// already a dataset named '{folder}.{name}'" ('{name}' alone without a folder), for the first
/// clash.
[[nodiscard]] std::expected<void, EngineError> check_dataset_name_free(const core::Catalog& catalog,
                                                                       std::uint64_t own_dataset,
                                                                       std::optional<std::string_view> folder,
                                                                       std::string_view name);

/// The id of the first live dataset that `check_dataset_name_free` finds holding `name` in
/// `folder` (the same entries skipped, the same comparison); 0 when the name is free.
[[nodiscard]] std::uint64_t dataset_name_holder(const core::Catalog& catalog, std::uint64_t own_dataset,
                                                std::optional<std::string_view> folder, std::string_view name);

/// The text of `check_dataset_name_free`'s refusal, for callers that choose another name on it.
[[nodiscard]] std::string dataset_name_taken_text(std::optional<std::string_view> folder, std::string_view name);

/// Whether `binding` fits the engine serving `home`, dataset `dataset` of workspace `tenant`, and
/// `schema` as it will be stored. The first failing rule decides, in this order:
/// 1. `binding.home` is not `home`: BindingProblem "homeMismatch".
/// 2. the binding names another workspace or dataset: Invalid "the binding names workspace {w}
///    dataset {d}, not {tenant}/{dataset}".
/// 3. `core::document_issue_code` as for a dashboard in `home`; "readThroughSpreadsheetOnDashboard"
///    is asked again as for a printable report, whose answer stands. A code: BindingProblem code.
/// 4. the source fits the dataset's kind. An input dataset (input keys) takes no source and is not
///    read through: Invalid "an input dataset is typed into; it has no source". Otherwise, Invalid:
///    replay: "a replay source names the replay of the dataset's queryDefinition" unless the
///    query definition's replay query is the source's; qvql: "an qvql source needs the dataset's
///    queryDefinition" without one; gateway query: "a data source id must not be 0", then "a
///    gateway source needs a queryKey of 1-200 bytes" (the key trimmed of White_Space, absent
///    counts as empty); local query: "a local source needs a connectionId" for a blank id.
/// 5. a query dataset (query definition) with a source other than replay or qvql, or none:
///    Invalid "a query dataset's rows come from its query; its source is qvql or replay".
/// 6. `check_reload_fields`: BindingProblem with its code.
[[nodiscard]] std::expected<void, EngineError> validate_dataset_source(core::BindingHome home,
                                                                       std::uint64_t tenant,
                                                                       std::uint64_t dataset,
                                                                       const core::DatasetSchema& schema,
                                                                       const core::DatasetBinding& binding);

/// Whether the binding's incremental reload rule fits the schema; the replace and snapshot rules
/// name no fields and always fit. "reloadOnSnapshotDataset" when the dataset has a snapshot
/// column; then, only for a schema with fields (a new dataset may not have them yet),
/// "reloadField" when a key field is no field of the schema, or when the window's field is a field
/// but not a date. Names match exactly, as `core::find_field` does.
[[nodiscard]] std::optional<std::string_view> check_reload_fields(const core::DatasetSchema& schema,
                                                                  const core::DatasetBinding& binding);

/// Takes `source` away from every filter of `schema` that it no longer wants, keeping the filters'
/// order, and deletes a filter left with no source; adds nothing and leaves `next_filter_id` as it
/// is. Each wanted filter is a list of field names, looked up exactly (`core::find_field`); the
/// filter it protects is the one on those field ids in that order (`core::filter_key`). A wanted
/// filter naming a field the schema lacks protects nothing. Returns whether any filter lost the
/// source. Storing the schema is the caller's business.
bool prune_source_filters(core::DatasetSchema& schema, std::span<const std::vector<std::string>> wanted,
                          core::FilterSource source);

/// Brings the schema's reload filters in line with `rule`: the fields an incremental rule looks
/// stored rows up by (its window's field and its key fields, not its deletion flag's) each keep
/// or get a one-field filter listing the reload source (`core::ensure_field_filter`); every other
/// filter gives the source up (`prune_source_filters`), so a replace or snapshot rule leaves no
/// reload filter. Names the schema lacks are skipped. Returns whether a filter changed.
bool sync_reload_filters(core::DatasetSchema& schema, const core::ReloadRule& rule);

}  // namespace tabrix::engine
