/*
 * Sets, replaces or removes one holder's grant on a folder, for people and for groups alike. Both
 * public functions only choose the grant list; the shared routine does the work inside a catalog
 * update, so the checks and the change see the same catalog. A missing mode means removal, and the
 * result says whether the holder had a grant beforehand.
 */
#include "tabrix-engine/catalog/folders.hpp"

#include <fmt/format.h>

#include "tabrix-engine/catalog/catalog.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

enum class GrantList : std::uint8_t { People, Groups };

asio::awaitable<std::expected<bool, EngineError>> set_grant(Engine& engine, std::uint64_t tenant, std::uint64_t folder,
                                                            GrantList list, std::uint64_t holder,
                                                            std::optional<core::AccessLevel> mode,
                                                            std::uint64_t granted_by) {
  bool had = false;
  auto updated = co_await update_catalog(engine, tenant, [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    const auto found = catalog.folders.find(folder);
    if (found == catalog.folders.end()) return std::unexpected(EngineError::not_found(fmt::format("folder {}", folder)));
    // Only granting asks for the group to exist, so the grant of a group already gone from the
    // catalog can still be taken off. People are not looked up here.
    if (list == GrantList::Groups && mode && !catalog.groups.contains(holder))
      return std::unexpected(EngineError::not_found(fmt::format("group {}", holder)));
    core::Grants& grants = list == GrantList::People ? found->second.grants : found->second.group_grants;
    // Read before the change below, since afterwards a new grant and a replaced one look the same.
    had = grants.contains(holder);
    // A new mode replaces the whole grant, not just its level: granted_by becomes the value passed
    // in and the last two fields are emptied.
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

}  // namespace tabrix::engine
