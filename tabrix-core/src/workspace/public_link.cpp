/*
 * Covers public links and embeds: whether a link is open, which datasets forbid public use, which
 * connections a report touches, what may be shown of a link, and how embed origins are brought to
 * one spelling. public_link_open looks at the report alone, and public_blocked_by answers the
 * dataset side separately, so a caller that needs both must ask both. The origin functions build
 * on small host, label and port checks that expect lowercase text.
 */
#include "tabrix-core/workspace/public_link.hpp"
#include "text/ascii.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <set>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"

namespace tabrix::core {
namespace {

constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

bool valid_port(std::string_view port) noexcept {
  // The limit of five digits keeps the sum at 99999 or less, so it cannot overflow; the range
  // check then turns away 0 and 65536.
  if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, is_ascii_digit)) return false;
  unsigned value = 0;
  for (const char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  return value >= 1 && value <= 65535;
}

// Uppercase letters fail here, which is why normalize_origin lowers the text before it checks the
// host.
bool valid_label(std::string_view label) noexcept {
  if (label.empty() || label.size() > kMaxLabelBytes) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::ranges::all_of(
      label, [](char c) { return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-'; });
}

bool valid_host(std::string_view host) noexcept {
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    // At the last label dot is npos, and dot - start is still larger than the rest, so substr
    // stops at the end of the host. A trailing or doubled dot yields an empty label and is
    // refused.
    if (!valid_label(host.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool public_link_open(const ReportSummary& report, const UtcDateTime& now) noexcept {
  if (report.deleted || !report.public_link) return false;
  const PublicLink& link = *report.public_link;
  // The end is exclusive: at the exact expiry instant the link is already closed. A link without
  // an expiry stays open while enabled.
  return link.enabled && (!link.expires_at || now < *link.expires_at);
}

// An unknown report gives an empty list, just as an unblocked one does. Datasets that are deleted
// or missing from the catalog do not block, and an id listed twice is reported once.
std::vector<std::uint64_t> public_blocked_by(const Catalog& catalog, std::uint64_t report_id) {
  std::vector<std::uint64_t> blocked;
  const auto report = catalog.reports.find(report_id);
  if (report == catalog.reports.end()) return blocked;
  for (const std::uint64_t id : report->second.dataset_ids) {
    const auto dataset = catalog.datasets.find(id);
    if (dataset == catalog.datasets.end()) continue;
    if (!dataset->second.deleted && !dataset->second.binding.allow_public_reports)
      blocked.push_back(id);
  }
  std::ranges::sort(blocked);
  blocked.erase(std::ranges::unique(blocked).begin(), blocked.end());
  return blocked;
}

// One end of the connection in the report is enough; the other dataset may lie outside it.
std::vector<std::uint64_t> report_connection_ids(const Catalog& catalog, std::uint64_t report_id) {
  std::vector<std::uint64_t> touching;
  const auto report = catalog.reports.find(report_id);
  if (report == catalog.reports.end()) return touching;
  const auto listed = [&](std::uint64_t dataset) {
    return std::ranges::find(report->second.dataset_ids, dataset) != report->second.dataset_ids.end();
  };
  // The connections map is ordered by id, so the list comes out ascending.
  for (const auto& [id, connection] : catalog.connections) {
    if (listed(connection.from_dataset_id) || listed(connection.to_dataset_id)) touching.push_back(id);
  }
  return touching;
}

// Starts from an empty link and copies chosen fields, so a field added to PublicLink stays out of
// the result until it is named here.
PublicLink redact_public_link(const PublicLink& link) {
  PublicLink out;
  out.enabled = link.enabled;
  out.group_id = link.group_id;
  out.expires_at = link.expires_at;
  out.set_by = link.set_by;
  out.set_at = link.set_at;
  return out;
}

json::Value public_link_for_members_json(const PublicLink& link) {
  json::Value out = json::write_json_value(redact_public_link(link));
  // The key stays in place with an empty value; if it is absent, it is not added.
  if (json::Object* members = out.if_object())
    if (json::Value* created_by = members->find("createdBy")) *created_by = json::Value();
  return out;
}

std::expected<std::string, std::string> normalize_origin(std::string_view text) {
  const std::string_view typed = trim_white_space(text);
  std::string origin(typed);
  for (char& c : origin)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);

  const auto not_an_origin = [typed] {
    return std::unexpected(
        fmt::format("'{}' is not an origin (https://host or https://host:port, no path)", typed));
  };
  const std::size_t sep = origin.find("://");
  if (sep == std::string::npos) return not_an_origin();
  const std::string_view scheme = std::string_view(origin).substr(0, sep);
  if (scheme != "http" && scheme != "https") return not_an_origin();
  std::string_view host = std::string_view(origin).substr(sep + 3);
  // Splits at the last colon. A path after a port fails valid_port, and a path without one fails
  // valid_host, since '/' is no label character.
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!valid_port(host.substr(colon + 1))) return not_an_origin();
    host = host.substr(0, colon);
  }
  if (!valid_host(host)) return not_an_origin();
  if (scheme == "http" && host != "localhost" && host != "127.0.0.1")
    return std::unexpected(
        fmt::format("'{}' must use https (http is only for localhost and 127.0.0.1)", typed));
  return origin;
}

std::expected<std::vector<std::string>, std::string> normalize_origins(
    std::span<const std::string> texts) {
  std::vector<std::string> origins;
  std::set<std::string, std::less<>> seen;
  for (const std::string& text : texts) {
    auto origin = normalize_origin(text);
    if (!origin) return std::unexpected(std::move(origin.error()));
    if (seen.insert(*origin).second) origins.push_back(std::move(*origin));
  }
  // Counted after duplicates are dropped, so two spellings of one origin use a single place. The
  // first bad origin ends the call earlier, and the order of first appearance is kept.
  if (origins.size() > kMaxEmbedOrigins)
    return std::unexpected(fmt::format("an embed lists at most {} origins", kMaxEmbedOrigins));
  return origins;
}

}  // namespace tabrix::core
