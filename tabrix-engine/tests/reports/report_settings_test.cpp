// A report's public link settings and Embedding setting over the catalog of tenant 3 on a manual
// clock: the end date checked at the engine's own now before anything is read, the checks of the
// change in their order (group, report, blockers), the link's minted parts carried over whole, the
// setting removed, and a catalog written (and announced) only when the change is accepted.
#include "tabrix-engine/reports/report_settings.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "catalog_fixture.hpp"

namespace tabrix::engine::report_settings_test {
namespace {

using namespace std::chrono_literals;

// Seeds a catalog with a live report, a deleted one and a group, then changes settings through
// set_public_link and set_embed_setting and compares the catalog read back with a whole expected
// value. SetUp ends by draining the notice count, and a later catalog_notices() gives what came
// since the previous call, so its place among the calls matters. Expected times are offsets from
// one fixed now_, which stays put when a test advances the clock.
constexpr std::uint64_t kTenant = 3;  // the catalog fixture's
constexpr std::uint64_t kReport = 21;
constexpr std::uint64_t kDeletedReport = 22;
constexpr std::uint64_t kBlocked = 4;

class ReportSettingsTest : public ::testing::Test, protected test::CatalogFixture {
 protected:
  void SetUp() override {
    core::Catalog c;
    core::ReportSummary live;
    live.report_id = kReport;
    live.name = "Sales";
    // Dataset 1 has no summary in this catalog, and a link on this report can still be switched
    // on: a dataset the catalog does not know is no blocker.
    live.dataset_ids = {1};
    c.reports.emplace(kReport, live);
    core::ReportSummary deleted;
    deleted.report_id = kDeletedReport;
    deleted.name = "Old";
    deleted.deleted = true;
    // The deleted report also uses the forbidding dataset, so switching its link on with group 13
    // would fail all three checks, and the error shows which one is made first.
    deleted.dataset_ids = {kBlocked};
    c.reports.emplace(kDeletedReport, deleted);
    core::DatasetSummary blocked;
    blocked.dataset_id = kBlocked;
    blocked.name = "Blocked";
    blocked.binding.allow_public_reports = false;
    c.datasets.emplace(kBlocked, blocked);
    c.groups.emplace(12, core::GroupSummary{12, "Team", {9}, 1, now_, now_});
    put_catalog(c);
    catalog_notices();
  }
  // A time relative to the start of the test: after clock->advance(1s) the engine's own now equals
  // at(1s).
  core::UtcDateTime at(std::chrono::nanoseconds from_now) const {
    return core::UtcDateTime::from_sys_time(*now_.to_sys_time() + from_now);
  }
  std::expected<core::ReportSummary, EngineError> set_link(PublicLinkSettings settings,
                                                           std::uint64_t report = kReport) {
    return run(set_public_link(*engine, kTenant, report, settings));
  }

  // Read once while the fixture is constructed; the base that holds the engine is built before
  // this member, so the engine is there to ask.
  const core::UtcDateTime now_ = utc_now(*engine);
};

// The end date must lie strictly after now, since one equal to now is refused, and on report 99
// that answer comes before the missing report is noticed. Group 0 passes the group check, so the
// last case fails on the report itself.
TEST_F(ReportSettingsTest, EachRefusalOfTheLinkLeavesTheCatalogAsItWas) {
  const core::Catalog before = catalog();
  const struct {
    const char* what;
    PublicLinkSettings settings;
    std::uint64_t report;
    std::string error;
  } cases[] = {
      {"an end date at now", {false, now_, std::nullopt, 9}, kReport, "invalid: the end date has already passed"},
      {"an end date at now, on a report never made", {false, now_, std::nullopt, 9}, 99,
       "invalid: the end date has already passed"},
      {"an unknown group, switching off", {false, std::nullopt, 13, 9}, kReport, "not found: group 13"},
      {"an unknown group on a deleted report", {true, std::nullopt, 13, 9}, kDeletedReport, "not found: group 13"},
      {"a deleted report", {false, std::nullopt, std::nullopt, 9}, kDeletedReport, "not found: report 22"},
      {"a report never made", {false, std::nullopt, 0, 9}, 99, "not found: report 99"},
  };
  for (const auto& c : cases) {
    const auto set = set_link(c.settings, c.report);
    ASSERT_FALSE(set) << c.what;
    EXPECT_EQ(set.error().to_string(), c.error) << c.what;
  }
  EXPECT_EQ(catalog(), before);
  EXPECT_EQ(catalog_notices(), 0u);
}

TEST_F(ReportSettingsTest, SwitchingOnIsRefusedWhileADatasetForbidsItAndSwitchingOffIsNot) {
  // The live report now uses datasets 1 and 4, and the refusal's data must list 4 alone.
  put_catalog([&] {
    core::Catalog c = catalog();
    c.reports.at(kReport).dataset_ids = {1, kBlocked};
    return c;
  }());
  const auto on = set_link({true, std::nullopt, std::nullopt, 9});
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().kind, EngineError::Kind::PublicNotAllowed);
  EXPECT_EQ(on.error().data, EngineError::Data(std::vector<std::uint64_t>{kBlocked}));
  EXPECT_FALSE(catalog().reports.at(kReport).public_link);

  // Moves the engine's now away from now_, so that set_at shows the time of the change and not the
  // time of the setup.
  clock->advance(1s);
  const auto off = set_link({false, at(1h), 12, 9});
  ASSERT_TRUE(off) << off.error().to_string();
  core::PublicLink wanted;
  wanted.group_id = 12;
  wanted.expires_at = at(1h);
  wanted.set_by = 9;
  wanted.set_at = at(1s);
  EXPECT_EQ(off->public_link, wanted);
  EXPECT_EQ(catalog().reports.at(kReport), *off) << "the copy given is the summary written";
  EXPECT_EQ(catalog_notices(), 1u);
}

TEST_F(ReportSettingsTest, TheMintedPartsOfTheLinkAreCarriedOverAndGroupZeroIsNone) {
  core::PublicLink minted;
  minted.enabled = false;
  minted.group_id = 12;
  minted.expires_at = at(2h);
  minted.set_by = 4;
  minted.set_at = at(-24h);
  minted.token = std::string(43, 't');
  minted.created_by = 4;
  minted.created_at = at(-24h);
  minted.opened_at = at(-1h);
  minted.recipients.emplace("AAAAAAAAAAAA", core::LinkRecipient{"Ann", 4, at(-24h), std::nullopt, at(-1h), 3});
  put_catalog([&] {
    core::Catalog c = catalog();
    c.reports.at(kReport).public_link = minted;
    return c;
  }());

  // No end date clears the stored one instead of keeping it. The expected link starts as a copy of
  // the minted one with five fields changed, so a lost token, creator, opening time or recipient
  // fails the comparison.
  const auto set = set_link({true, std::nullopt, 0, 9});
  ASSERT_TRUE(set) << set.error().to_string();
  core::PublicLink wanted = minted;
  wanted.enabled = true;
  wanted.group_id.reset();
  wanted.expires_at.reset();
  wanted.set_by = 9;
  wanted.set_at = now_;
  EXPECT_EQ(catalog().reports.at(kReport).public_link, wanted);
}

// The time of the setting is the caller's argument: the clock stands still here, yet at(5s) is
// what gets stored.
TEST_F(ReportSettingsTest, TheEmbeddingSettingIsReplacedWholeOrRemoved) {
  const auto set = run(set_embed_setting(*engine, kTenant, kReport, false, {"https://a.example.com"}, 9, at(5s)));
  ASSERT_TRUE(set) << set.error().to_string();
  const core::EmbedSetting wanted{false, {"https://a.example.com"}, 9, at(5s)};
  EXPECT_EQ(catalog().reports.at(kReport).embed, wanted) << "one origin keeps a setting that is off";

  // The earlier origin must be gone: an empty list replaces the old one and is not merged with it,
  // and a setting that is on needs no origins to be kept.
  const auto kept = run(set_embed_setting(*engine, kTenant, kReport, true, {}, 8, at(6s)));
  ASSERT_TRUE(kept);
  EXPECT_EQ(catalog().reports.at(kReport).embed, (core::EmbedSetting{true, {}, 8, at(6s)}));

  // Off with no origins is what removes the setting, and the removal is announced like the two
  // changes before it, which makes three notices.
  const auto removed = run(set_embed_setting(*engine, kTenant, kReport, false, {}, 9, at(7s)));
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->embed);
  EXPECT_FALSE(catalog().reports.at(kReport).embed);
  EXPECT_EQ(catalog_notices(), 3u);

  const auto deleted = run(set_embed_setting(*engine, kTenant, kDeletedReport, true, {}, 9, at(8s)));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().to_string(), "not found: report 22");
  EXPECT_EQ(catalog_notices(), 0u);
}

}  // namespace
}  // namespace tabrix::engine::report_settings_test
