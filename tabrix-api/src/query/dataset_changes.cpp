/*
 * Takes one statement's record edits through a chain of checks to a single engine commit, then
 * lets the rest of the run see the result. change_dataset drives it: the helpers above it each
 * return a refusal or a value the commit needs (the storage scope, the label), and the first
 * refusal ends the call. Checks that need only the caller come before those that wait on the
 * engine. The run's log and versions are touched only after the commit has succeeded, so a failed
 * statement leaves both unchanged. The log also feeds back into the next change, whose label is
 * numbered from its size.
 */
#include "query/dataset_changes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/catalog/storage.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/queries/sql_changes.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using core::AccountRole;
using query::ScriptError;

constexpr std::string_view kChangingData = "changing data";

// The role the key-field rule goes by: a link is a viewer of its own workspace only, a person has
// the role of their first membership there, and nobody else has more than a guest (a workspace
// reached through `tenants` alone included).
std::optional<AccountRole> key_rule_role(const core::Principal& principal, std::uint64_t workspace) {
  // A link is decided here and never reaches the memberships, so it cannot pick up a higher role
  // from them.
  if (principal.link) {
    if (principal.link->tenant_id == workspace) return AccountRole::Viewer;
    return std::nullopt;
  }
  const auto member = std::ranges::find(principal.memberships, workspace, &core::Membership::tenant_id);
  return member == principal.memberships.end() ? AccountRole::Guest : member->role;
}

// The comparison relies on AccountRole being ordered by rising rights. No role at all counts as
// not admin, so the key-field rule then applies.
bool holds_admin_role(const RunCaller& caller) {
  const std::optional<AccountRole> role = key_rule_role(caller.principal, caller.workspace_id);
  return role && *role >= AccountRole::Admin;
}

// The first field an update sets that is one of `key_fields`, as the script wrote it.
std::optional<std::string> first_key_field_set(const std::vector<query::RecordEdit>& edits,
                                               const std::vector<std::string>& key_fields) {
  for (const query::RecordEdit& edit : edits) {
    // Inserts and deletes are passed over: an insert may give a key its first value, and a delete
    // sets no field.
    const auto* update = std::get_if<query::record_edit::Update>(&edit);
    if (update == nullptr) continue;
    for (const query::EditField& field : update->fields) {
      // With key field "Id", an update that sets "ID" matches, and the refusal names "ID", the
      // spelling the script used.
      const bool key = std::ranges::any_of(
          key_fields, [&](const std::string& k) { return core::equal_ignoring_ascii_case(k, field.first); });
      if (key) return field.first;
    }
  }
  return std::nullopt;
}

asio::awaitable<std::expected<void, ScriptError>> check_key_fields(const RunCaller& caller, std::uint64_t dataset,
                                                                  const std::vector<query::RecordEdit>& edits) {
  auto schema = co_await engine::dataset_schema(*caller.engine, caller.workspace_id, dataset);
  if (!schema) co_return std::unexpected(ScriptError::make(schema.error().to_string(), query::kScriptRefused));
  const std::optional<core::WritebackSettings>& writeback = (*schema)->writeback;
  // Key fields exist only as part of the write-back settings, so a dataset without these has
  // nothing to protect.
  if (!writeback) co_return std::expected<void, ScriptError>{};
  if (auto key = first_key_field_set(edits, writeback->key_fields))
    co_return std::unexpected(ScriptError::make(fmt::format("{} is a key field", *key), query::kScriptAskRefused));
  co_return std::expected<void, ScriptError>{};
}

// The storage limit the commit publishes under, or the refusal of a workspace already above it.
asio::awaitable<std::expected<std::optional<engine::StorageLimitScope>, ScriptError>> storage_scope(
    const RunCaller& caller, const DataChangeServices& services, const std::vector<query::RecordEdit>& edits) {
  // A single insert or update among the edits is enough to bring the limit in. Deletes alone stay
  // possible in a workspace that is over its limit, so that space can still be freed there.
  const bool deletes_only = std::ranges::all_of(
      edits, [](const query::RecordEdit& e) { return std::holds_alternative<query::record_edit::Delete>(e); });
  if (deletes_only || !services.storage_limit) co_return std::nullopt;
  const std::uint64_t limit = *services.storage_limit;
  auto catalog = co_await engine::load_catalog(*caller.engine, caller.workspace_id);
  if (!catalog) {
    co_return std::unexpected(
        ScriptError::make(api_error_from_engine(std::move(catalog.error())).message, query::kScriptRefused));
  }
  const std::uint64_t used = engine::workspace_stored_bytes(*catalog);
  // With a limit of 1000 bytes, 1000 stored bytes pass and 1001 are refused.
  if (used > limit)
    co_return std::unexpected(ScriptError::make(storage_limit_error(false, used, limit).message, query::kScriptRefused));
  // The total read above can be out of date by the time of the commit, so the limit goes along
  // with it instead of being settled here.
  co_return engine::StorageLimitScope{caller.workspace_id, limit};
}

// Must be called before the change is appended to the log. With label "L", an empty log gives "L",
// one noted change gives "L-w1" and two give "L-w2". The size is read here and the note appended
// later under a separate lock, so labels stay distinct only while a run makes its changes one
// after another.
std::optional<std::string> change_label(const RunCaller& caller, const ChangeLog& log) {
  if (!caller.writeback_label) return std::nullopt;
  const std::size_t made = log.size();
  if (made == 0) return *caller.writeback_label;
  return fmt::format("{}-w{}", *caller.writeback_label, made);
}

}  // namespace

std::size_t ChangeLog::size() const {
  const std::lock_guard lock(mutex_);
  return notes_.size();
}

void ChangeLog::append(ChangeNote note) {
  const std::lock_guard lock(mutex_);
  notes_.push_back(std::move(note));
}

// Returns a copy, since a reference would outlive the lock and a later append may reallocate the
// vector.
std::vector<ChangeNote> ChangeLog::notes() const {
  const std::lock_guard lock(mutex_);
  return notes_;
}

std::optional<ScriptError> refuse_if_ask(const RunCaller& caller, std::string_view activity) {
  if (!caller.ask) return std::nullopt;
  return ScriptError::make(fmt::format("Ask doesn't allow this: {}", activity), query::kScriptAskRefused);
}

std::optional<ScriptError> require_workbench_editor(const RunCaller& caller, std::string_view activity) {
  if (caller.writeback_label) return std::nullopt;
  const core::Principal& principal = caller.principal;
  bool passes = false;
  if (!principal.link) {
    const auto member = std::ranges::find(principal.memberships, caller.workspace_id, &core::Membership::tenant_id);
    // The tenants list is consulted only when there is no membership: a member below editor is
    // refused even if the workspace is also listed there.
    passes = member != principal.memberships.end()
                 ? member->role >= AccountRole::Editor
                 : std::ranges::find(principal.tenants, caller.workspace_id) != principal.tenants.end();
  }
  if (passes) return std::nullopt;
  return ScriptError::make(fmt::format("Viewers can't use the Query Workbench for {}", activity),
                           query::kScriptAskRefused);
}

asio::awaitable<std::expected<query::ChangeOutcome, ScriptError>> change_dataset(
    const RunCaller& caller, DatasetTableCache& tables, RunVersions& versions, ChangeLog& log,
    const DataChangeServices& services, std::uint64_t dataset, std::vector<query::RecordEdit> edits) {
  if (auto refused = refuse_if_ask(caller, kChangingData)) co_return std::unexpected(std::move(*refused));
  if (auto refused = require_workbench_editor(caller, kChangingData)) co_return std::unexpected(std::move(*refused));

  auto table = co_await load_dataset_table(caller, tables, dataset);
  if (!table) co_return std::unexpected(std::move(table.error()));
  if (!table->can_change) {
    co_return std::unexpected(ScriptError::make(
        fmt::format("You can't change {} from the Query Workbench", table->name), query::kScriptAskRefused));
  }

  const bool admin = holds_admin_role(caller);
  if (!admin) {
    auto keys = co_await check_key_fields(caller, dataset, edits);
    if (!keys) co_return std::unexpected(std::move(keys.error()));
  }

  // A dry run publishes nothing, so it spends none of the workspace's commits.
  if (!caller.dry_run) {
    // Taken after the role and key-field checks, so a statement they refuse uses up no token.
    if (auto token = services.limits.take_commit_token(caller.workspace_id); !token)
      co_return std::unexpected(ScriptError::make(std::move(token.error().message), query::kScriptAskRefused));
  }

  auto storage = co_await storage_scope(caller, services, edits);
  if (!storage) co_return std::unexpected(std::move(storage.error()));

  // Looked up even for an admin, because the filter it yields goes into the commit context for
  // every caller.
  auto access = co_await services.item_access(dataset);
  if (!access) co_return std::unexpected(std::move(access.error()));

  // The key rule is the engine's too, for the same callers: no path around the check above can
  // rewrite a key of an existing record.
  engine::CommitContext context{std::move(access->filter), caller.principal.user_id, !admin, *storage,
                                caller.dry_run};
  std::optional<std::string> label = change_label(caller, log);
  // The edits are moved away here, so every check that reads them has to come earlier.
  auto outcome = co_await engine::commit_sql_changes(caller.engine, caller.workspace_id, dataset, std::move(edits),
                                                     std::move(label), std::move(context));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));

  // The outcome is copied into the note because it is still needed below. Dry runs are noted too,
  // so their later changes get numbered labels just as real ones do.
  log.append(ChangeNote{dataset, *outcome});
  if (caller.dry_run) co_return std::move(*outcome);
  // Reached only for a published change: a dry run has no new version that later reads could use.
  versions.record_change(dataset, outcome->version);
  if (services.forget_dataset_lists) services.forget_dataset_lists(caller.workspace_id, dataset);
  co_return std::move(*outcome);
}

}  // namespace tabrix::api
