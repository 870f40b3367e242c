// The cell registry decides which hosts the proxy's cell routes may reach: only registered hosts,
// only under the report API's own domain, and only as hosts the URL standard accepts.

#include "cloud/cells.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvr::shell::cloud {
namespace {

constexpr std::string_view kReportBase = "https://api.reports.quorvia.localhost:9443/v1/";
// Seeds the registry before each set. A refused or skipped set must leave exactly this entry
// behind.
const std::vector<std::string> kEarlier = {"old.reports.quorvia.localhost"};

// The URL, or the refusal's status and body.
std::string shown(const std::expected<std::string, CellRefusal>& resolved) {
  // Folds both outcomes into one text, so a single table column can hold either. A refusal reads
  // as its status, a space and its body, for example "403 cell not registered".
  return resolved ? *resolved : std::to_string(resolved.error().status) + " " + resolved.error().body;
}

TEST(ReportDomainTest, FromTheFirstDotOfTheBasesHost) {
  struct Case {
    std::string_view base;
    std::string_view domain;  // or the error
  };
  // The first label is cut and the dot after it kept, so api.reports.quorvia.localhost gives
  // .reports.quorvia.localhost. Letters are lowered and all trailing dots dropped before that. A
  // host without a dot comes back whole, with no leading dot. A mailto address has no host, so it
  // gets the same error as text that does not parse.
  const Case cases[] = {
      {kReportBase, ".reports.quorvia.localhost"},
      {"wss://API.Reports.Quorvia.Localhost../ws", ".reports.quorvia.localhost"},
      {"http://localhost:8080/", "localhost"},
      {"http://localhost./", "localhost"},
      {"not a url", "the Report API address is not a URL"},
      {"", "the Report API address is not a URL"},
      {"mailto:reports@quorvia.localhost", "the Report API address is not a URL"},
  };
  for (const Case& c : cases) {
    const auto domain = report_domain(c.base);
    EXPECT_EQ(domain ? *domain : domain.error(), c.domain) << c.base;
  }
}

TEST(SetCloudCellsTest, NormalisedUniqueEntriesUnderTheReportDomainOrNoChangeAtAll) {
  struct Case {
    std::string_view base;
    bool reports_off;
    std::vector<std::string> hosts;
    std::vector<std::string> entries;  // the registry afterwards
    std::string_view error;            // empty: accepted
  };
  // In the first case three inputs leave two entries: the capitals and trailing dot of the first
  // go, which makes it equal to the second. Order of first appearance is kept. The leading dot of
  // the domain is what refuses evilreports.quorvia.localhost, which does end in
  // reports.quorvia.localhost. Port 99999 is past 65535, so it is not split off as a port and the
  // text no longer ends in the domain. With reports off the call succeeds without judging base or
  // hosts.
  const Case cases[] = {
      {kReportBase, false,
       {"Cell7.Reports.Quorvia.Localhost.", "cell7.reports.quorvia.localhost", "cell8.reports.quorvia.localhost:8443"},
       {"cell7.reports.quorvia.localhost", "cell8.reports.quorvia.localhost:8443"}, ""},
      // Another port is another entry; the domain itself is under itself.
      {kReportBase, false,
       {" \t\xC2\xA0reports.quorvia.localhost.. \n", "cell8.reports.quorvia.localhost:8443", "cell8.reports.quorvia.localhost"},
       {"reports.quorvia.localhost", "cell8.reports.quorvia.localhost:8443", "cell8.reports.quorvia.localhost"}, ""},
      {kReportBase, false, {}, {}, ""},
      {kReportBase, false,
       {"cell7.reports.quorvia.localhost", "evilreports.quorvia.localhost"},
       kEarlier, "evilreports.quorvia.localhost is not under .reports.quorvia.localhost"},
      {kReportBase, false, {"reports.quorvia.localhost.evil.example"}, kEarlier,
       "reports.quorvia.localhost.evil.example is not under .reports.quorvia.localhost"},
      // An IPv6 text is one host, its last colon no port.
      {kReportBase, false, {"[::1]:443"}, kEarlier, "[::1]:443 is not under .reports.quorvia.localhost"},
      {kReportBase, false, {"cell7.reports.quorvia.localhost:99999"}, kEarlier,
       "cell7.reports.quorvia.localhost:99999 is not under .reports.quorvia.localhost"},
      {kReportBase, false, {" :8443 "}, kEarlier, ":8443 is not under .reports.quorvia.localhost"},
      {kReportBase, false, {"   "}, kEarlier, " is not under .reports.quorvia.localhost"},
      // A dotless host is its own domain, and every text ending in it lies under it.
      {"http://localhost:8080/", false, {"localhost", "cell.localhost", "mylocalhost:1"},
       {"localhost", "cell.localhost", "mylocalhost:1"}, ""},
      {"no url", false, {"cell7.reports.quorvia.localhost"}, kEarlier, "the Report API address is not a URL"},
      {"no url", true, {"evil.example"}, kEarlier, ""},
  };
  for (const Case& c : cases) {
    // A new registry for each case keeps the entries accepted by one case from passing for the
    // untouched entries of the next.
    CellRegistry registry;
    registry.replace(kEarlier);
    const auto set = set_cloud_cells(registry, c.reports_off, c.base, c.hosts);
    // Success is turned into an empty text, which is why an empty error column means accepted.
    EXPECT_EQ(set ? std::string() : set.error(), c.error) << c.hosts.size() << " hosts on " << c.base;
    // Checked after refusals as well, which proves that a set is all or nothing: cell7 is a good
    // host in the list with evilreports, yet it must not appear.
    EXPECT_EQ(registry.entries(), c.entries) << c.hosts.size() << " hosts on " << c.base;
  }
}

TEST(ResolveCellUrlTest, ARegisteredCellOnTheBaseOrTheRefusal) {
  CellRegistry registry;
  // The last four hosts end in the domain, so registering accepts them, and only resolving can
  // refuse them. The cases below depend on these entries, hence the assertion that stops the test.
  ASSERT_TRUE(set_cloud_cells(registry, false, kReportBase,
                              {"cell7.reports.quorvia.localhost", "cell8.reports.quorvia.localhost:8443",
                               "cell9.reports.quorvia.localhost:443",
                               // Under the domain as texts, and no host a URL may have.
                               "evil.example/.reports.quorvia.localhost", "evil.example?.reports.quorvia.localhost",
                               "me@evil.example.reports.quorvia.localhost", "a\"b.reports.quorvia.localhost"})
                  .has_value());
  struct Case {
    std::string_view cell;
    std::string_view base;
    std::string_view url;  // or the refusal
  };
  // A resolved cell takes the place of the base's host and port, while scheme, path and query
  // stay. Port 443 vanishes under https but is kept under http, whose own port is 80. The lookup
  // ignores letter case and a trailing dot but, unlike registering, does not trim spaces, and the
  // port must match the entry. An unknown cell gets 403; a registered one that cannot form a URL,
  // or a base that is no URL, gets 400.
  const Case cases[] = {
      {"cell8.reports.quorvia.localhost:8443", "wss://api.reports.quorvia.localhost/v1/ws",
       "wss://cell8.reports.quorvia.localhost:8443/v1/ws"},
      {"cell7.reports.quorvia.localhost", "https://api.reports.quorvia.localhost:9443/v1/?x=1",
       "https://cell7.reports.quorvia.localhost/v1/?x=1"},
      {"Cell7.Reports.Quorvia.Localhost.", kReportBase, "https://cell7.reports.quorvia.localhost/v1/"},
      // The scheme's own port is no port.
      {"cell9.reports.quorvia.localhost:443", kReportBase, "https://cell9.reports.quorvia.localhost/v1/"},
      {"cell9.reports.quorvia.localhost:443", "http://api.reports.quorvia.localhost/",
       "http://cell9.reports.quorvia.localhost:443/"},
      {" cell7.reports.quorvia.localhost", kReportBase, "403 cell not registered"},
      {"cell7.reports.quorvia.localhost ", kReportBase, "403 cell not registered"},
      {"cell7.reports.quorvia.localhost:9443", kReportBase, "403 cell not registered"},
      {"cell8.reports.quorvia.localhost", kReportBase, "403 cell not registered"},
      {"", kReportBase, "403 cell not registered"},
      {"evil.example/.reports.quorvia.localhost", kReportBase, "400 bad cell"},
      {"evil.example?.reports.quorvia.localhost", kReportBase, "400 bad cell"},
      {"me@evil.example.reports.quorvia.localhost", kReportBase, "400 bad cell"},
      {"a\"b.reports.quorvia.localhost", kReportBase, "400 bad cell"},
      {"cell7.reports.quorvia.localhost", "not a url", "400 bad cell"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(resolve_cell_url(registry, c.cell, c.base)), c.url) << c.cell;

  // An empty list is a valid set that revokes every cell, so the host that resolved a moment ago
  // is now refused.
  ASSERT_TRUE(set_cloud_cells(registry, false, kReportBase, {}).has_value());
  EXPECT_EQ(shown(resolve_cell_url(registry, "cell7.reports.quorvia.localhost", kReportBase)),
            "403 cell not registered");
}

}  // namespace
}  // namespace qvr::shell::cloud
