/*
 * Removes a user from a tenant's report grants, folder grants, row-access rules, groups and query
 * editors, and hands the user's queries over to an heir. The removals from the catalog look first
 * and write only when there is something to remove, and notices go out after the change is stored.
 * Each step is stored on its own, so a failure leaves the earlier steps done. Removing a single
 * row-access entry works for users and groups alike and is open to other callers.
 */
#include "tabrix-engine/access/member_removal.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tabrix-engine/row_access/connected_datasets.hpp"
#include "tabrix-engine/access/group_membership.hpp"
#include "tabrix-engine/row_access/row_access_docs.hpp"
#include "tabrix-engine/access/row_access_rules.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/updates/document_update.hpp"
#include "tabrix-engine/catalog/report_grants.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/queries/queries.hpp"
#include "tabrix-engine/queries/query_editors.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

// The listing only decides whether a catalog update is worth making. The change itself goes
// through all reports again, so it also catches a grant added since the listing.
asio::awaitable<std::expected<std::uint64_t, EngineError>> remove_report_grants_of(Engine& engine, std::uint64_t tenant,
                                                                                  std::uint64_t grantee,
                                                                                  const BusPublish& publish) {
  auto listed = co_await user_report_grants(engine, tenant, grantee);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  if (listed->empty()) co_return 0;
  std::vector<std::uint64_t> reports;
  CatalogChange change = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    // The change may run more than once, so the list starts empty each time; otherwise reports
    // from an attempt that was not stored would be counted and published.
    reports.clear();
    for (auto& [id, report] : catalog.reports)
      if (report.grants.erase(grantee) != 0) reports.push_back(id);
    return {};
  };
  auto updated = co_await update_catalog(engine, tenant, std::move(change));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  // One message covers all reports, sent only once the removal is stored. For grantee 7 on reports
  // 3 and 5 it carries (3, 7) and (5, 7). An empty `publish` means that no message is sent.
  if (!reports.empty() && publish) {
    core::bus::GrantsRevoked revoked{tenant, {}};
    for (const std::uint64_t report : reports) revoked.grants.emplace_back(report, grantee);
    publish(core::BusMsg(std::move(revoked)));
  }
  co_return reports.size();
}

// Gives the number of folders that lost a grant, and 0 without a catalog update when no folder
// names the user.
asio::awaitable<std::expected<std::uint64_t, EngineError>> remove_folder_grants_of(Engine& engine, std::uint64_t tenant,
                                                                                  std::uint64_t grantee) {
  auto look = co_await load_catalog(engine, tenant);
  if (!look) co_return std::unexpected(std::move(look.error()));
  if (std::ranges::none_of(look->folders, [&](const auto& folder) { return folder.second.grants.contains(grantee); }))
    co_return 0;
  std::uint64_t removed = 0;
  CatalogChange change = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    // Reset for each attempt, so the sum counts only the one that was stored. Each `erase` adds 0
    // or 1.
    removed = 0;
    for (auto& [id, folder] : catalog.folders) removed += folder.grants.erase(grantee);
    return {};
  };
  auto updated = co_await update_catalog(engine, tenant, std::move(change));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return removed;
}

asio::awaitable<std::expected<std::uint64_t, EngineError>> remove_memberships_of(Engine& engine, std::uint64_t tenant,
                                                                                std::uint64_t grantee) {
  auto look = co_await load_catalog(engine, tenant);
  if (!look) co_return std::unexpected(std::move(look.error()));
  // The groups are noted before the update, because afterwards nothing in the catalog tells which
  // ones the user was in.
  std::vector<std::uint64_t> groups;
  for (const auto& [id, group] : look->groups)
    if (group.members.contains(grantee)) groups.push_back(id);
  if (groups.empty()) co_return 0;
  CatalogChange change = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    for (auto& [id, group] : catalog.groups) group.members.erase(grantee);
    return {};
  };
  auto updated = co_await update_catalog(engine, tenant, std::move(change));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  // Announcing waits until the memberships are stored, and the first error ends it with the
  // memberships already gone.
  for (const std::uint64_t group : groups) {
    auto told = co_await announce_group_row_access(engine, tenant, group);
    if (!told) co_return std::unexpected(std::move(told.error()));
  }
  co_return groups.size();
}

}  // namespace

asio::awaitable<std::expected<core::RowAccessDoc, EngineError>> remove_row_access_entry(Engine& engine,
                                                                                       std::uint64_t tenant,
                                                                                       std::uint64_t dataset,
                                                                                       std::uint64_t user) {
  co_return co_await remove_row_access_entry(engine, tenant, dataset, &core::RowAccessDoc::users, user);
}

// `rules` is a pointer to a member of the document, such as `&core::RowAccessDoc::users` or
// `&core::RowAccessDoc::groups`, so the same code serves both kinds of entry. An id that has no
// entry is no error: the document comes back as it is.
asio::awaitable<std::expected<core::RowAccessDoc, EngineError>> remove_row_access_entry(Engine& engine,
                                                                                       std::uint64_t tenant,
                                                                                       std::uint64_t dataset,
                                                                                       RowAccessRules rules,
                                                                                       std::uint64_t id) {
  bool written = false;
  auto change = [&](core::RowAccessDoc& doc) -> DocumentChange {
    // Set on each call of the change, so it speaks for the last attempt. Erasing 7 from {7, 9}
    // moves the version from 4 to 5; erasing it from {9} keeps the document and its version.
    written = (doc.*rules).erase(id) != 0;
    if (!written) return DocumentChange::Keep;
    ++doc.version;
    doc.updated_at = utc_now(engine);
    return DocumentChange::Write;
  };
  auto saved = co_await update_json_document<core::RowAccessDoc>(
      engine.store(), dataset_row_access_path(tenant, dataset),
      UpdateRetries(kRowAccessSaveAttempts, fmt::format("row access of dataset {}", dataset)), change);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // Without a write the rules are the same as before, so there is nothing to announce.
  if (written) {
    auto told = co_await announce_connected_row_access(engine, tenant, dataset);
    if (!told) co_return std::unexpected(std::move(told.error()));
  }
  co_return std::move(*saved);
}

// Covers the entries that name the user directly. The count is of documents that named the user
// when they were loaded, and it is lost when one of them fails.
asio::awaitable<std::expected<std::uint64_t, EngineError>> remove_row_access_user(Engine& engine, std::uint64_t tenant,
                                                                                 std::uint64_t user) {
  auto rules = co_await load_all_row_access_docs(engine, tenant);
  if (!rules) co_return std::unexpected(std::move(rules.error()));
  std::uint64_t handled = 0;
  for (const DatasetRowAccess& dataset : *rules) {
    if (!dataset.doc.users.contains(user)) continue;
    auto removed = co_await remove_row_access_entry(engine, tenant, dataset.dataset_id, user);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    ++handled;
  }
  co_return handled;
}

// The steps run one after another and the first error ends the call without any counts. On a
// repeated call, grants, row-access entries and memberships already removed are simply not found
// and count as 0.
asio::awaitable<std::expected<MemberRemoval, EngineError>> remove_member(Engine& engine, std::uint64_t tenant,
                                                                        std::uint64_t grantee, std::uint64_t heir,
                                                                        const BusPublish& publish) {
  MemberRemoval counts;
  auto reports = co_await remove_report_grants_of(engine, tenant, grantee, publish);
  if (!reports) co_return std::unexpected(std::move(reports.error()));
  counts.removed = *reports;
  auto folders = co_await remove_folder_grants_of(engine, tenant, grantee);
  if (!folders) co_return std::unexpected(std::move(folders.error()));
  counts.removed_folder_grants = *folders;
  auto rows = co_await remove_row_access_user(engine, tenant, grantee);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  counts.removed_row_access = *rows;
  auto groups = co_await remove_memberships_of(engine, tenant, grantee);
  if (!groups) co_return std::unexpected(std::move(groups.error()));
  counts.removed_groups = *groups;
  auto editors = co_await remove_query_editor(engine, tenant, grantee);
  if (!editors) co_return std::unexpected(std::move(editors.error()));
  counts.removed_query_editors = *editors;
  // The hand-over adds nothing to the counts; only its error is passed on.
  auto handed = co_await hand_over_queries(engine, tenant, grantee, heir);
  if (!handed) co_return std::unexpected(std::move(handed.error()));
  co_return counts;
}

}  // namespace tabrix::engine
