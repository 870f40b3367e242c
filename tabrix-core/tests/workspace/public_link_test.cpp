/*
 * Checks the rules for publishing a report by link and for the web origins allowed to embed it.
 * For links it covers when one is open, which datasets block publishing, which connections touch
 * the report, and what is left of a link after redaction. The catalog tests fill in just the
 * fields the queried function needs, and look up unknown ids to show that these give empty
 * results. For origins it follows one typed text through trimming, checking and lower-casing, and
 * then whole lists through removal of repeats and the limit.
 */
#include "tabrix-core/workspace/public_link.hpp"
#include "tabrix-testing/json_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tabrix-core/json/write.hpp"

namespace tabrix::core {
namespace {

using test::utc;

TEST(PublicLink, OpensWhileEnabledLiveAndBeforeItsExpiry) {
  // The second argument is a part finer than a second. It lets the cases below place an expiry a
  // single step after `now`.
  const UtcDateTime now = utc(1'700'000'000, 500);
  ReportSummary report;
  EXPECT_FALSE(public_link_open(report, now));  // no link
  report.public_link = PublicLink{};
  report.public_link->enabled = true;
  EXPECT_TRUE(public_link_open(report, now));  // no expiry
  report.public_link->expires_at = utc(1'700'000'001, 500);
  EXPECT_TRUE(public_link_open(report, now));
  report.public_link->expires_at = utc(1'700'000'000, 501);
  EXPECT_TRUE(public_link_open(report, now));
  // The expiry moment itself is already closed: the link is open only while `now` is strictly
  // before `expires_at`.
  report.public_link->expires_at = now;
  EXPECT_FALSE(public_link_open(report, now));
  report.public_link->expires_at = utc(1'699'999'999);
  EXPECT_FALSE(public_link_open(report, now));
  // Clearing the expiry leaves deletion as the sole reason for the refusal. Undoing the deletion
  // afterwards does the same for the disabled link.
  report.public_link->expires_at.reset();
  report.deleted = true;
  EXPECT_FALSE(public_link_open(report, now));
  report.deleted = false;
  report.public_link->enabled = false;
  EXPECT_FALSE(public_link_open(report, now));
}

TEST(PublicLink, BlockedByLiveDatasetsThatForbidPublicReports) {
  Catalog catalog;
  auto& report = catalog.reports[1];
  // Of these ids, 9 forbids public reports but is deleted, 12 allows them and 77 is not in the
  // catalog, so none of the three blocks. That leaves 4 and 3, returned ascending and with the
  // repeated 4 given once.
  report.dataset_ids = {9, 4, 12, 4, 3, 77};
  catalog.datasets[4].binding.allow_public_reports = false;
  catalog.datasets[9].binding.allow_public_reports = false;
  catalog.datasets[9].deleted = true;
  catalog.datasets[12].binding.allow_public_reports = true;
  catalog.datasets[3].binding.allow_public_reports = false;
  EXPECT_EQ(public_blocked_by(catalog, 1), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(public_blocked_by(catalog, 2), std::vector<std::uint64_t>{});
}

TEST(PublicLink, ConnectionsTouchingTheReportsDatasetsEitherWay) {
  Catalog catalog;
  catalog.reports[1].dataset_ids = {4, 9};
  catalog.reports[2].dataset_ids = {5};
  // The id is stored both as the map key and in the record, so the two agree whichever one the
  // lookup reads.
  const auto connect = [&](std::uint64_t id, std::uint64_t from, std::uint64_t to) {
    catalog.connections[id].connection_id = id;
    catalog.connections[id].from_dataset_id = from;
    catalog.connections[id].to_dataset_id = to;
  };
  connect(7, 9, 20);  // from a dataset of report 1
  connect(3, 21, 4);  // into a dataset of report 1
  connect(5, 20, 21);  // between datasets no report lists
  // Ids come back ascending although 7 was added before 3.
  EXPECT_EQ(report_connection_ids(catalog, 1), (std::vector<std::uint64_t>{3, 7}));
  // Report 2 lists dataset 5, which no connection touches. Connection 5 merely shares the number,
  // so a mix-up of the two kinds of id would show here.
  EXPECT_EQ(report_connection_ids(catalog, 2), std::vector<std::uint64_t>{});
  EXPECT_EQ(report_connection_ids(catalog, 99), std::vector<std::uint64_t>{});
}

TEST(PublicLink, RedactedCopyKeepsOnlyTheSettings) {
  PublicLink link;
  link.enabled = true;
  link.group_id = 8;
  link.expires_at = utc(100);
  link.set_by = 5;
  link.set_at = utc(50);
  link.token = "secret-token";
  link.created_by = 6;
  link.created_at = utc(10);
  link.opened_at = utc(60);
  link.recipients["t1"] = LinkRecipient{"Ann", 6, utc(11), std::nullopt, std::nullopt, 2};

  // Fields not set here keep their defaults, so the equality also proves that the token, the
  // creation and opening data and the recipients were cleared.
  PublicLink expected;
  expected.enabled = true;
  expected.group_id = 8;
  expected.expires_at = utc(100);
  expected.set_by = 5;
  expected.set_at = utc(50);
  EXPECT_EQ(redact_public_link(link), expected);
  // `createdBy` is written as null although the link has creator 6. The times are seconds since
  // 1970 in UTC: 100 gives 00:01:40 and 50 gives 00:00:50.
  EXPECT_EQ(json::to_compact(public_link_for_members_json(link)),
            R"({"enabled":true,"groupId":8,"expiresAt":"1970-01-01T00:01:40Z","setBy":5,)"
            R"("setAt":"1970-01-01T00:00:50Z","createdBy":null})");
}

TEST(EmbedOrigin, AcceptedOriginsAreTrimmedAndLowerCased) {
  struct Case {
    const char* typed;
    const char* stored;
  };
  // The port is kept as typed, so 0443 is neither shortened nor dropped as the https default. The
  // last case is wrapped in an em space and a no-break space, so trimming covers Unicode spaces as
  // well as ASCII ones.
  const Case cases[] = {
      {"  HTTPS://Example.COM  ", "https://example.com"},
      {"https://app.example.com:0443", "https://app.example.com:0443"},
      {"https://a:65535", "https://a:65535"},
      {"https://x-1.b2.io:1", "https://x-1.b2.io:1"},
      {"http://localhost", "http://localhost"},
      {"http://LOCALHOST:8080", "http://localhost:8080"},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
      {"\xE2\x80\x83https://example.com\xC2\xA0", "https://example.com"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_origin(c.typed), c.stored) << c.typed;

  const std::string label63(63, 'a');
  // Three labels of 63, three dots and a last label of 61 make 253 characters, the longest host
  // accepted. One more b gives 254 and is refused, though that label is still only 62 long; a
  // single label of 64 is refused as well.
  const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  EXPECT_EQ(normalize_origin("https://" + host253), "https://" + host253);
  EXPECT_FALSE(normalize_origin("https://" + host253 + "b"));
  EXPECT_FALSE(normalize_origin("https://" + label63 + "a.com"));
}

TEST(EmbedOrigin, RefusalsQuoteTheTrimmedInputAsTyped) {
  const auto not_origin = [](std::string_view t) {
    return fmt::format("'{}' is not an origin (https://host or https://host:port, no path)", t);
  };
  const char* not_origins[] = {
      "https://Example.com/",  "https://example.com/app", "https://example.com:0",
      "https://example.com:65536", "https://example.com:123456", "https://example.com:",
      "ftp://example.com",     "example.com",             "https//example.com",
      "https://",              "https://:443",            "https://-a.com",
      "https://a-.com",        "https://example.com.",    "https://.example.com",
      "https://a..com",        "https://user@example.com", "https://[::1]",
      "https://ex ample.com",  "https://b\xC3\xBC" "cher.de", "https://example.com?q",
      "https://example.com:8o", "http://localhost/",      "",
  };
  for (const char* t : not_origins) EXPECT_EQ(normalize_origin(t).error(), not_origin(t)) << t;
  // The message drops the outer spaces but keeps the capitals, so users see their own spelling
  // rather than the folded one.
  EXPECT_EQ(normalize_origin("  HTTPS://Example.com/x ").error(),
            not_origin("HTTPS://Example.com/x"));

  for (const char* t : {"http://Example.com", "http://127.0.0.2", "http://localhost.com:80"})
    EXPECT_EQ(normalize_origin(t).error(),
              fmt::format("'{}' must use https (http is only for localhost and 127.0.0.1)", t));
}

TEST(EmbedOrigin, ListsKeepFirstOccurrencesAndAreLimitedAfterRepeatsGo) {
  std::vector<std::string> texts;
  for (int i = 0; i < 20; ++i) texts.push_back(fmt::format("https://s{}.example.com", i));
  // Both additions match earlier entries only after lower-casing and trimming, so the 22 texts
  // reduce to 20 and stay within the limit. First occurrences keep their places, which leaves s0
  // in front and s19 last.
  texts.push_back("HTTPS://S3.example.com");
  texts.push_back(" https://s0.example.com ");
  const auto accepted = normalize_origins(texts);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->size(), 20u);
  EXPECT_EQ(accepted->front(), "https://s0.example.com");
  EXPECT_EQ(accepted->back(), "https://s19.example.com");

  // The twenty-first distinct origin is the one that exceeds the limit.
  texts.push_back("https://s20.example.com");
  EXPECT_EQ(normalize_origins(texts).error(), "an embed lists at most 20 origins");
  texts.push_back("https://bad/");  // a bad text anywhere wins over the count
  EXPECT_EQ(normalize_origins(texts).error(),
            "'https://bad/' is not an origin (https://host or https://host:port, no path)");
  EXPECT_EQ(normalize_origins({}), std::vector<std::string>{});
}

}  // namespace
}  // namespace tabrix::core
