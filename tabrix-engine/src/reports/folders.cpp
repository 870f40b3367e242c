/*
 * Creates, edits, shares and removes the folders of a tenant's catalog. Every change to folders
 * runs as a function handed to update_catalog, which checks against the catalog it is given and
 * either changes it or returns an error. Results are copied out through captured variables that
 * the function sets afresh each time it runs. Removing a folder is the one operation with several
 * steps: it revokes grants, deletes the reports, and only then takes the folders out of the
 * catalog.
 */
#include "tabrix-engine/reports/folders.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "tabrix-core/workspace/folder.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/reports/report_changes.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

EngineError missing_folder(std::uint64_t folder) { return EngineError::not_found(fmt::format("folder {}", folder)); }

// Whether `folder` (none: a new one) may sit under `parent`; the parent must exist and, for a
// folder that exists, lie outside its subtree (the parent's chain must not reach the folder).
std::expected<void, EngineError> check_folder_parent(const core::Catalog& catalog, std::optional<std::uint64_t> folder,
                                                     std::uint64_t parent) {
  if (!catalog.folders.contains(parent)) return std::unexpected(missing_folder(parent));
  // With folder 1 above 2 above 3, moving 1 under 3 is refused because the chain of 3 contains 1;
  // allowing it would cut the three off in a loop. A new folder has nothing beneath it, so it
  // skips this test.
  if (folder && std::ranges::count(core::folder_chain(catalog, parent), *folder) != 0)
    return std::unexpected(EngineError::invalid("a folder cannot move inside itself"));
  return {};
}

// Selects which of a folder's two grant maps set_grant works on. Holder ids are user ids in one
// and group ids in the other, so the same number can appear in both.
enum class GrantList : std::uint8_t { People, Groups };

// Gives the holder a grant when mode is set and takes it away when it is not. The result tells
// whether the holder had a grant before the call, not whether anything changed.
asio::awaitable<std::expected<bool, EngineError>> set_grant(Engine& engine, std::uint64_t tenant, std::uint64_t folder,
                                                            GrantList list, std::uint64_t holder,
                                                            std::optional<core::AccessLevel> mode,
                                                            std::uint64_t granted_by) {
  bool had = false;
  auto updated = co_await update_catalog(engine, tenant, [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    const auto found = catalog.folders.find(folder);
    if (found == catalog.folders.end()) return std::unexpected(missing_folder(folder));
    // A group has to exist only to be given access. Taking access away skips the check, so a grant
    // left behind by a vanished group can still be removed.
    if (list == GrantList::Groups && mode && !catalog.groups.contains(holder))
      return std::unexpected(EngineError::not_found(fmt::format("group {}", holder)));
    core::Grants& grants = list == GrantList::People ? found->second.grants : found->second.group_grants;
    had = grants.contains(holder);
    // An existing grant is replaced as a whole, including who gave it. Erasing one that is not
    // there does nothing and still counts as success.
    if (mode)
      grants.insert_or_assign(holder, core::Grant{*mode, granted_by, std::nullopt, std::nullopt});
    else
      grants.erase(holder);
    return {};
  });
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return had;
}

}  // namespace

asio::awaitable<std::expected<bool, EngineError>> set_folder_grant(Engine& engine, std::uint64_t tenant,
                                                                   std::uint64_t folder, std::uint64_t grantee,
                                                                   std::optional<core::AccessLevel> mode,
                                                                   std::uint64_t granted_by) {
  co_return co_await set_grant(engine, tenant, folder, GrantList::People, grantee, mode, granted_by);
}

asio::awaitable<std::expected<bool, EngineError>> set_folder_group_grant(Engine& engine, std::uint64_t tenant,
                                                                         std::uint64_t folder, std::uint64_t group,
                                                                         std::optional<core::AccessLevel> mode,
                                                                         std::uint64_t granted_by) {
  co_return co_await set_grant(engine, tenant, folder, GrantList::Groups, group, mode, granted_by);
}

// Folder id 0 creates a folder and any other id edits that one. The parent in the save has three
// states: left out keeps the current parent, present but empty moves the folder to the top level,
// and present with an id moves it under that folder.
asio::awaitable<std::expected<core::FolderSummary, EngineError>> save_folder(Engine& engine, std::uint64_t tenant,
                                                                        std::uint64_t folder, const FolderSave& save,
                                                                        std::uint64_t actor) {
  core::FolderSummary saved;
  auto updated = co_await update_catalog(engine, tenant, [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    const core::UtcDateTime now = utc_now(engine);
    if (folder == 0) {
      if (!save.name) return std::unexpected(EngineError::invalid("a folder needs a name"));
      // For a new folder, a parent left out and a parent given as empty both mean the top level.
      const std::optional<std::uint64_t> parent = save.parent.value_or(std::nullopt);
      if (parent)
        if (auto placed = check_folder_parent(catalog, std::nullopt, *parent); !placed) return placed;
      const std::uint64_t id = next_catalog_id(catalog.next_folder_id, catalog.folders);
      // An id of 0 signals that none is left. It could not serve as a folder id anyway, since 0
      // asks for a new folder.
      if (id == 0) return std::unexpected(EngineError::invalid("no folder id is left"));
      catalog.next_folder_id = id + 1;
      core::FolderSummary created;
      created.folder_id = id;
      created.name = *save.name;
      created.parent_id = parent;
      created.created_by = actor;
      created.created_at = now;
      created.updated_at = now;
      // Copied from the entry in the catalog, so the caller gets what this run stored.
      saved = catalog.folders.insert_or_assign(id, std::move(created)).first->second;
      return {};
    }
    const auto found = catalog.folders.find(folder);
    if (found == catalog.folders.end()) return std::unexpected(missing_folder(folder));
    // The move is checked before any field is touched, so a refused save leaves the entry as it
    // was.
    if (save.parent && *save.parent)
      if (auto placed = check_folder_parent(catalog, folder, **save.parent); !placed) return placed;
    core::FolderSummary& entry = found->second;
    if (save.name) entry.name = *save.name;
    if (save.parent) entry.parent_id = *save.parent;
    // Set on every edit, even one that gives neither a name nor a parent.
    entry.updated_at = now;
    saved = entry;
    return {};
  });
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return saved;
}

// Removes a folder with everything beneath it. The steps before the final catalog write are not
// undone if a later one fails; the folder is then still listed and the call can be repeated.
asio::awaitable<std::expected<FolderRemoval, EngineError>> remove_folder(Engine& engine, std::uint64_t tenant,
                                                                        std::uint64_t folder, std::uint64_t actor,
                                                                        RevokedGrantsNotice notice) {
  // The inner block lets go of the loaded catalog once the report ids are collected, so it is not
  // held through the slow steps that follow.
  FolderRemoval removal;
  {
    auto catalog = co_await load_catalog(engine, tenant);
    if (!catalog) co_return std::unexpected(std::move(catalog.error()));
    if (!catalog->folders.contains(folder)) co_return std::unexpected(missing_folder(folder));
    removal.report_ids = core::reports_in_folder_tree(*catalog, folder);
  }
  auto revoked = co_await remove_report_grants(engine, tenant, removal.report_ids);
  if (!revoked) co_return std::unexpected(std::move(revoked.error()));
  removal.revoked = std::move(*revoked);
  // Runs after the grants are gone and before any report is deleted, and only if something was in
  // fact revoked.
  if (notice && !removal.revoked.empty()) co_await notice(removal.revoked);
  for (const std::uint64_t report : removal.report_ids) {
    auto deleted = co_await commit_report_deletion(engine, tenant, report, actor);
    // A report that is already gone is no obstacle, which lets a repeated removal get past the
    // ones an earlier attempt deleted.
    if (!deleted && deleted.error().kind != EngineError::Kind::NotFound)
      co_return std::unexpected(std::move(deleted.error()));
  }
  // The reports' entries go in the write that takes the folders: a removal that stops earlier
  // leaves the whole tree listed, not a folder whose reports are gone.
  auto updated = co_await update_catalog(engine, tenant, [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    // Checked again because the catalog may have changed since it was first loaded.
    if (!catalog.folders.contains(folder)) return std::unexpected(missing_folder(folder));
    // Assigning starts the list over, so a second run does not add ids twice. The descendants are
    // collected before anything is erased, as finding them needs the tree intact. Folder 4 with
    // children 5 and 6 gives 4 first, followed by the other two.
    removal.folder_ids.assign(1, folder);
    std::ranges::copy(core::folder_descendants(catalog, folder), std::back_inserter(removal.folder_ids));
    for (const std::uint64_t id : removal.folder_ids) catalog.folders.erase(id);
    for (const std::uint64_t report : removal.report_ids)
      if (const auto found = catalog.reports.find(report); found != catalog.reports.end() && !found->second.deleted) {
        // Entries already marked as deleted are passed over and keep their earlier update time.
        found->second.deleted = true;
        found->second.updated_at = utc_now(engine);
      }
    return {};
  });
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return removal;
}

}  // namespace tabrix::engine
