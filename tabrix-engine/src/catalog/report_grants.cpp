/*
 * Flattens the grants that a catalog keeps inside its report entries into one list of rows, for
 * one user or for everybody. The functions that take a catalog do the work on it in memory; those
 * that take an engine load the tenant's catalog first and pass a failed load on. Only grants held
 * personally appear, not those made to a group.
 */
#include "tabrix-engine/catalog/report_grants.hpp"

#include <utility>

#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::engine {

// The expiry is an exclusive end: a grant that expires at 12:00 holds at 11:59 and no longer at
// 12:00. Without an expiry it holds at every moment.
bool grant_holds_at(const std::optional<core::UtcDateTime>& expires_at, const core::UtcDateTime& at) noexcept {
  return !expires_at || at < *expires_at;
}

// Expired grants are kept, with their expires_at; current_report_grants_in filters this list down
// to the ones in force.
std::vector<UserReportGrant> report_grants_in(const core::Catalog& catalog, std::uint64_t user) {
  std::vector<UserReportGrant> out;
  for (const auto& [report, summary] : catalog.reports) {
    const auto held = summary.grants.find(user);
    if (held == summary.grants.end()) continue;
    const core::Grant& grant = held->second;
    out.push_back({report, user, grant.granted_by, grant.expires_at, grant.mode});
  }
  return out;
}

std::vector<UserReportGrant> current_report_grants_in(const core::Catalog& catalog, std::uint64_t user,
                                                      const core::UtcDateTime& at) {
  std::vector<UserReportGrant> grants = report_grants_in(catalog, user);
  std::erase_if(grants, [&at](const UserReportGrant& g) { return !grant_holds_at(g.expires_at, at); });
  return grants;
}

std::vector<UserReportGrant> all_report_grants_in(const core::Catalog& catalog) {
  std::vector<UserReportGrant> out;
  for (const auto& [report, summary] : catalog.reports)
    for (const auto& [user, grant] : summary.grants)
      out.push_back({report, user, grant.granted_by, grant.expires_at, grant.mode});
  return out;
}

boost::asio::awaitable<std::expected<std::vector<UserReportGrant>, EngineError>> list_report_grants(
    const Engine& engine, std::uint64_t tenant) {
  auto catalog = co_await load_catalog(engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  co_return all_report_grants_in(*catalog);
}

boost::asio::awaitable<std::expected<std::vector<UserReportGrant>, EngineError>> user_report_grants(
    const Engine& engine, std::uint64_t tenant, std::uint64_t user) {
  auto catalog = co_await load_catalog(engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  co_return report_grants_in(*catalog, user);
}

// `at` comes from the caller and is held by value, as the coroutine may suspend while the catalog
// loads.
boost::asio::awaitable<std::expected<std::vector<UserReportGrant>, EngineError>> current_report_grants(
    const Engine& engine, std::uint64_t tenant, std::uint64_t user, core::UtcDateTime at) {
  auto catalog = co_await load_catalog(engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  co_return current_report_grants_in(*catalog, user, at);
}

}  // namespace tabrix::engine
