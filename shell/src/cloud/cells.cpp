/*
 * Keeps the list of registered cell hosts and turns a cell name into a report URL on that host.
 * Setting the list normalises every host, checks that it lies under the report address's domain
 * and swaps the whole list in. Resolving normalises the name the same way, requires it to be
 * listed and puts its host and port into the base URL. Readers share the registry's lock, and a
 * writer holds it alone.
 */
#include "cloud/cells.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "cloud/url.hpp"
#include "tabrix-core/text/text.hpp"

namespace qvr::shell::cloud {
namespace {

std::string without_trailing_dots_lowered(std::string_view text) {
  while (text.ends_with('.')) text.remove_suffix(1);
  std::string out(text);
  std::ranges::transform(out, out.begin(), tabrix::core::ascii_lower);
  return out;
}

bool under(std::string_view host, std::string_view domain) {
  // For the domain ".example.com", both "example.com" and "a.example.com" pass, while
  // "badexample.com" fails for want of the dot.
  std::string_view bare = domain;
  while (bare.starts_with('.')) bare.remove_prefix(1);
  return host == bare || host.ends_with(domain);
}

CellRefusal refusal(unsigned status, std::string_view body) { return CellRefusal{status, std::string(body)}; }

}  // namespace

std::vector<std::string> CellRegistry::entries() const {
  const std::shared_lock lock(mutex_);
  return entries_;
}

// Compares exactly, so the caller has to lower the name and strip trailing dots first.
bool CellRegistry::holds(std::string_view normalised) const {
  const std::shared_lock lock(mutex_);
  return std::ranges::find(entries_, normalised) != entries_.end();
}

void CellRegistry::replace(std::vector<std::string> entries) {
  std::unique_lock lock(mutex_);
  entries_.swap(entries);
  lock.unlock();
  // The old list is freed here, outside the lock.
}

std::expected<std::string, std::string> report_domain(std::string_view report_base) {
  const auto base = parse_url(report_base);
  if (!base || base->encoded_host().empty()) return std::unexpected(std::string("the Report API address is not a URL"));
  std::string_view host = base->encoded_host();
  while (host.ends_with('.')) host.remove_suffix(1);
  // Cuts the first label but keeps the dot: "report.example.com" gives ".example.com", and a host
  // without a dot is returned whole.
  const std::size_t dot = host.find('.');
  return std::string(dot == std::string_view::npos ? host : host.substr(dot));
}

std::expected<void, std::string> set_cloud_cells(CellRegistry& registry, bool reports_off, std::string_view report_base,
                                                 const std::vector<std::string>& hosts) {
  // With reports off the call succeeds and leaves the registered list as it was.
  if (reports_off) return {};
  const auto domain = report_domain(report_base);
  if (!domain) return std::unexpected(domain.error());
  // Entries gather in a local list, so one bad host returns an error with the registry unchanged.
  std::vector<std::string> entries;
  for (const std::string& given : hosts) {
    std::string entry = without_trailing_dots_lowered(tabrix::core::trim_white_space(given));
    const HostPort split = split_host_port(entry);
    if (split.host.empty() || !under(split.host, *domain)) return std::unexpected(entry + " is not under " + *domain);
    // Duplicates are found after normalising, so "A.example.com." and "a.example.com" become one
    // entry.
    if (std::ranges::find(entries, entry) == entries.end()) entries.push_back(std::move(entry));
  }
  registry.replace(std::move(entries));
  return {};
}

std::expected<std::string, CellRefusal> resolve_cell_url(const CellRegistry& registry, std::string_view cell,
                                                         std::string_view base) {
  const std::string normalised = without_trailing_dots_lowered(cell);
  if (!registry.holds(normalised)) return std::unexpected(refusal(403, "cell not registered"));
  auto url = parse_url(base);
  const HostPort split = split_host_port(normalised);
  const auto host = parse_host(split.host);
  if (!url || !host) return std::unexpected(refusal(400, "bad cell"));
  try {
    url->set_encoded_host(*host);
    if (split.port)
      url->set_port_number(*split.port);
    else
      url->remove_port();
  } catch (const std::exception&) {
    return std::unexpected(refusal(400, "bad cell"));
  }
  // Read back as the standard writes it (a port equal to the scheme's own dropped); a host the
  // standard lets through but no URI may hold ('"', "{", "`") does not come back as itself.
  const auto as_written = parse_url(url->buffer());
  if (!as_written || as_written->encoded_host() != *host) return std::unexpected(refusal(400, "bad cell"));
  return std::string(as_written->buffer());
}

}  // namespace qvr::shell::cloud
