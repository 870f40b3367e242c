/*
 * Changes two settings held in a report's catalog summary: its public link and its embedding rule.
 * Both functions wrap the edit in a change, pass it to update_catalog, and within it look up the
 * live report and modify its summary in place. The change also copies the finished summary into a
 * local, which is what the caller receives once the update has succeeded. An error from the update
 * is returned instead of that copy.
 */
#include "tabrix-engine/reports/report_settings.hpp"

#include <fmt/format.h>

#include <utility>

#include "tabrix-core/workspace/public_link.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::engine {

// Named rather than anonymous: the sources of the library compile in batches.
namespace report_settings_detail {

// The live summary of `report`, or NotFound: a deleted report takes no settings.
std::expected<core::ReportSummary*, EngineError> live_report_summary(core::Catalog& catalog, std::uint64_t report) {
  const auto found = catalog.reports.find(report);
  if (found == catalog.reports.end() || found->second.deleted)
    return std::unexpected(EngineError::not_found(fmt::format("report {}", report)));
  // Points into the catalog that was passed in, so the result must not be kept beyond the change
  // that looked it up.
  return &found->second;
}

}  // namespace report_settings_detail

boost::asio::awaitable<std::expected<core::ReportSummary, EngineError>> set_public_link(
    Engine& engine, std::uint64_t tenant, std::uint64_t report, PublicLinkSettings settings) {
  const core::UtcDateTime now = utc_now(engine);
  // An end equal to the present moment counts as passed, the same boundary public_link_view uses
  // for "expired".
  if (settings.expires_at && *settings.expires_at <= now)
    co_return std::unexpected(EngineError::invalid("the end date has already passed"));
  // A group id of 0 means the same as no group, so it is neither looked up nor stored.
  const std::optional<std::uint64_t> group =
      settings.group_id && *settings.group_id != 0 ? settings.group_id : std::nullopt;
  core::ReportSummary written;
  CatalogChange change = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    if (group && !catalog.groups.contains(*group))
      return std::unexpected(EngineError::not_found(fmt::format("group {}", *group)));
    auto summary = report_settings_detail::live_report_summary(catalog, report);
    if (!summary) return std::unexpected(std::move(summary.error()));
    // Blockers matter only when switching the link on; a link can still be switched off while
    // something blocks it.
    if (settings.enabled) {
      std::vector<std::uint64_t> blockers = core::public_blocked_by(catalog, report);
      if (!blockers.empty()) return std::unexpected(EngineError::public_not_allowed(std::move(blockers)));
    }
    core::PublicLink link;
    // Starting from the existing link keeps the fields not assigned below, such as its token and
    // creator, across a change of settings.
    if ((*summary)->public_link) link = std::move(*(*summary)->public_link);
    link.enabled = settings.enabled;
    link.group_id = group;
    link.expires_at = settings.expires_at;
    link.set_by = settings.by;
    link.set_at = now;
    (*summary)->public_link = std::move(link);
    written = **summary;
    return {};
  };
  auto updated = co_await update_catalog(engine, tenant, std::move(change));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return written;
}

boost::asio::awaitable<std::expected<core::ReportSummary, EngineError>> set_embed_setting(
    Engine& engine, std::uint64_t tenant, std::uint64_t report, bool signed_in, std::vector<std::string> origins,
    std::uint64_t by, core::UtcDateTime at) {
  core::ReportSummary written;
  CatalogChange change = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    auto summary = report_settings_detail::live_report_summary(catalog, report);
    if (!summary) return std::unexpected(std::move(summary.error()));
    // With neither signed-in embedding nor an origin there is nothing to allow, so the setting is
    // removed rather than stored empty. The origins are copied below, which leaves the captured
    // list intact.
    if (!signed_in && origins.empty())
      (*summary)->embed.reset();
    else
      (*summary)->embed = core::EmbedSetting{signed_in, origins, by, at};
    written = **summary;
    return {};
  };
  auto updated = co_await update_catalog(engine, tenant, std::move(change));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return written;
}

}  // namespace tabrix::engine
