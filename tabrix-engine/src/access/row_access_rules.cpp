/*
 * Checks row-access settings against a dataset's schema, stores them as a new version and brings
 * the filters built on them in line. A save first makes the checks that don't need the stored
 * document, then runs apply_rules inside the document update, where the version is compared and
 * the rules are normalised. Once the document is written, connected datasets are told, then the
 * index filters and the link filters are synced, in that order. A trial goes through the same
 * field and rule checks but builds its document in memory and stores nothing.
 */
#include "tabrix-engine/access/row_access_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "tabrix-engine/row_access/connected_datasets.hpp"
#include "access/link_filters.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/updates/document_update.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;
using Rules = std::map<std::uint64_t, core::RowAccessEntry>;

// Normalises one map of rules, keyed by user or group id, and stops at the first bad one, with a
// label such as "group 12" in its message. A rule whose lists are all empty comes back as no value
// and is left out of the result.
std::expected<Rules, EngineError> normalise_rules(const core::DatasetSchema& schema,
                                                  std::span<const std::string> filter_columns, const Rules& given,
                                                  std::string_view kind) {
  Rules kept;
  for (const auto& [id, rule] : given) {
    auto normalised = normalise_access_rule(schema, filter_columns, rule, fmt::format("{} {}", kind, id));
    if (!normalised) return std::unexpected(std::move(normalised.error()));
    if (*normalised) kept.emplace(id, std::move(**normalised));
  }
  return kept;
}

// One attempt's change of the stored document; every check that depends on it is made here, so a
// lost race repeats them on the fresh document.
std::expected<DocumentChange, EngineError> apply_rules(core::RowAccessDoc& doc, const core::DatasetSchema& schema,
                                                       const std::vector<std::string>& filter_columns,
                                                       const RowAccessInput& input, std::uint64_t actor,
                                                       const core::UtcDateTime& now) {
  // The caller names the version it edited: with 4 given and 5 stored, someone else saved in
  // between, and going on would overwrite their rules. The comparison comes before any change to
  // the document.
  if (doc.version != input.edited_from_version)
    return std::unexpected(EngineError::version_conflict(fmt::format(
        "row access was saved from version {}, current is {}", input.edited_from_version, doc.version)));
  auto users = normalise_rules(schema, filter_columns, input.users, "user");
  if (!users) return std::unexpected(std::move(users.error()));
  auto groups = normalise_rules(schema, filter_columns, input.groups, "group");
  if (!groups) return std::unexpected(std::move(groups.error()));
  doc.enabled = input.enabled;
  doc.field_names = filter_columns;
  // Merged, not replaced: a field the input doesn't mention keeps the starting access already
  // stored for it.
  for (const auto& [field, access] : input.starting_access) doc.starting_access.insert_or_assign(field, access);
  // This must come before the two moves below, since it reads the normalised rules to learn which
  // values are in use. It also needs the raw input, which still has the spellings as typed, and
  // the previous document's spellings.
  doc.written = collect_written_spellings(schema, filter_columns, input.users, input.groups, *users, *groups,
                                          doc.written);
  doc.users = std::move(*users);
  doc.groups = std::move(*groups);
  // Whether a value was appended doesn't matter here, because the document is written in either
  // case; just the error is looked at.
  if (auto added = assign_added_value_ids(doc, schema, input.added_values); !added)
    return std::unexpected(std::move(added.error()));
  doc.updated_by = actor;
  // Raising the version on each applied change is what lets the comparison at the top notice an
  // edit made from an older copy.
  doc.version += 1;
  doc.updated_at = now;
  return DocumentChange::Write;
}

// Makes the index filters owned by row access match the saved document. Missing columns are added
// before unwanted ones are pruned, so a failed addition returns with nothing pruned. When row
// access is disabled, the wanted list stays empty and the prune runs with no column to keep for
// this source.
asio::awaitable<std::expected<void, EngineError>> sync_row_access_filters(Engine& engine, std::uint64_t tenant,
                                                                         std::uint64_t dataset,
                                                                         const core::RowAccessDoc& doc,
                                                                         const DatasetJobsSync& sync_jobs) {
  std::vector<std::vector<std::string>> wanted;
  if (doc.enabled) {
    auto added = co_await add_index_source(engine, tenant, dataset, doc.field_names, core::FilterSource::RowAccess,
                                           sync_jobs);
    if (!added) co_return std::unexpected(std::move(added.error()));
    // Each column is wanted as a list of its own, not as one combined list: fields a and b give
    // {a} and {b}.
    for (const std::string& column : doc.field_names) wanted.push_back({column});
  }
  auto pruned = co_await prune_index_source(engine, tenant, dataset, wanted, core::FilterSource::RowAccess, sync_jobs);
  if (!pruned) co_return std::unexpected(std::move(pruned.error()));
  co_return std::expected<void, EngineError>{};
}

std::expected<std::vector<std::string>, EngineError> kept_filter_columns(const core::DatasetSchema& schema,
                                                                         const std::vector<std::string>& field_names) {
  std::vector<std::string> kept;
  for (const std::string& name : field_names) {
    if (core::find_field(schema, name) == nullptr)
      return std::unexpected(EngineError::invalid(fmt::format("unknown field '{}'", name)));
    // Repeats go before the limit is checked, so ["a", "b", "a"] counts as two columns. The order
    // of first mention is kept and becomes the stored order of field_names.
    if (std::ranges::find(kept, name) == kept.end()) kept.push_back(name);
  }
  if (kept.size() > kMaxFilterColumns)
    return std::unexpected(
        EngineError::invalid(fmt::format("a dataset has at most {} filter columns", kMaxFilterColumns)));
  return kept;
}

std::expected<void, EngineError> check_starting_access(const core::DatasetSchema& schema,
                                                      const std::map<std::string, core::StartingAccess>& given) {
  for (const auto& [field, access] : given)
    if (core::find_field(schema, field) == nullptr)
      return std::unexpected(EngineError::invalid(fmt::format("unknown field '{}' in starting access", field)));
  return {};
}

}  // namespace

// Builds the document that one rule would give, for trying it out before a save. The rule is
// placed under user id 0 and row access is switched on, whatever the stored document says. A rule
// with nothing but empty lists leaves the trial without a user entry.
std::expected<core::RowAccessDoc, EngineError> row_access_trial(
    const core::DatasetSchema& schema, const std::vector<std::string>& field_names,
    const std::map<std::string, core::StartingAccess>& starting_access, const core::RowAccessEntry& rule) {
  auto filter_columns = kept_filter_columns(schema, field_names);
  if (!filter_columns) return std::unexpected(std::move(filter_columns.error()));
  if (auto known = check_starting_access(schema, starting_access); !known) return std::unexpected(std::move(known.error()));
  auto normalised = normalise_access_rule(schema, *filter_columns, rule, "user 0");
  if (!normalised) return std::unexpected(std::move(normalised.error()));
  core::RowAccessDoc trial;
  trial.enabled = true;
  trial.field_names = std::move(*filter_columns);
  trial.starting_access = starting_access;
  if (*normalised) trial.users.emplace(0, std::move(**normalised));
  return trial;
}

asio::awaitable<std::expected<core::RowAccessDoc, EngineError>> save_row_access(Engine& engine, std::uint64_t tenant,
                                                                                std::uint64_t dataset,
                                                                                RowAccessInput input,
                                                                                std::uint64_t actor,
                                                                                DatasetJobsSync sync_jobs) {
  // Dataset 0's folder holds the workspace's permissions, not a dataset.
  if (dataset == 0) co_return std::unexpected(EngineError::not_found("dataset 0"));
  auto schema = co_await load_dataset_schema(engine, tenant, dataset);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  auto filter_columns = kept_filter_columns(*schema, input.field_names);
  if (!filter_columns) co_return std::unexpected(std::move(filter_columns.error()));
  if (auto known = check_starting_access(*schema, input.starting_access); !known)
    co_return std::unexpected(std::move(known.error()));
  auto catalog = co_await load_catalog(engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  // Rules may name just the groups that the catalog lists; an unknown id fails the save before
  // anything is written.
  for (const auto& [group, rule] : input.groups)
    if (!catalog->groups.contains(group))
      co_return std::unexpected(EngineError::not_found(fmt::format("group {}", group)));

  // The captures are references to locals and parameters of this coroutine, which stay alive while
  // the update below is awaited. The time is taken inside, so a repeated attempt stamps its own.
  auto change = [&](core::RowAccessDoc& doc) {
    return apply_rules(doc, *schema, *filter_columns, input, actor, utc_now(engine));
  };
  auto written = co_await update_json_document<core::RowAccessDoc>(
      engine.store(), dataset_row_access_path(tenant, dataset),
      UpdateRetries(kRowAccessSaveAttempts, fmt::format("row access of dataset {}", dataset)), change);
  if (!written) co_return std::unexpected(std::move(written.error()));

  // The document is already stored from here on: an error in one of these follow-up steps is
  // returned to the caller but doesn't undo the save.
  if (auto told = co_await announce_connected_row_access(engine, tenant, dataset); !told)
    co_return std::unexpected(std::move(told.error()));
  if (auto filters = co_await sync_row_access_filters(engine, tenant, dataset, *written, sync_jobs); !filters)
    co_return std::unexpected(std::move(filters.error()));
  if (auto links = co_await sync_link_filters(engine, tenant); !links)
    co_return std::unexpected(std::move(links.error()));
  co_return std::move(*written);
}

}  // namespace tabrix::engine
