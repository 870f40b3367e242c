/*
 * Checks the three answers of resolve_time_zone: a zone, no zone at all for UTC and blank names,
 * or an error for a name it does not know. It also checks that stamp_utc writes an instant in
 * whole seconds.
 */
#include "values/time_zone_setting.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace qvr::connect {
namespace time_zone_setting_test {

namespace core = tabrix::core;

TEST(TimeZoneSetting, UtcAndBlankNamesGiveNoZone) {
  // A missing name counts as blank, like one made only of spaces, tabs or newlines.
  const std::optional<std::string_view> names[] = {std::nullopt, "UTC", "Etc/UTC", "", "   ", "\t\n"};
  for (const auto& name : names) {
    const auto zone = resolve_time_zone(name);
    ASSERT_TRUE(zone.has_value()) << name.value_or("(absent)");
    EXPECT_FALSE(zone->has_value()) << name.value_or("(absent)");
  }
}

TEST(TimeZoneSetting, ZoneAndLinkNamesAreLookedUpExactly) {
  // 2024-07-01T12:00:00Z: Berlin in summer time, China and GMT without any.
  const auto summer = core::UtcDateTime::from_unix_seconds(1719835200).value();
  // GMT gives a real zone with offset 0, unlike UTC, which gives none.
  const struct {
    std::string_view name;
    std::int32_t offset;
  } cases[] = {{"Europe/Berlin", 7200}, {"GMT", 0}, {"PRC", 8 * 3600}, {"Asia/Irkutsk", 8 * 3600}};
  for (const auto& c : cases) {
    const auto zone = resolve_time_zone(c.name);
    // The outer value means the name was accepted, the inner one that it gave a zone.
    ASSERT_TRUE(zone.has_value() && zone->has_value()) << c.name;
    EXPECT_EQ((*zone)->offset_at(summer), c.offset) << c.name;
  }
}

TEST(TimeZoneSetting, UnknownNamesAreRefused) {
  const ConnectorError unknown = connect_error(ConnectorErrorKind::invalidInput, "The time zone is unknown.");
  // Names match exactly, by case and without trimming, so " UTC" is unknown although "   " is
  // blank.
  for (const std::string_view name : {"utc", " UTC", "UTC ", "Europe/berlin", "Mars/Olympus", "localtime"}) {
    const auto zone = resolve_time_zone(name);
    ASSERT_FALSE(zone.has_value()) << name;
    EXPECT_EQ(zone.error(), unknown) << name;
    EXPECT_EQ(zone.error().code, std::nullopt);
  }
}

TEST(TimeZoneSetting, StampDropsTheFractionOfASecond) {
  const auto at = core::NaiveDateTime::from_civil(2024, 5, 6, 7, 8, 9, 987'000'000).value();
  EXPECT_EQ(stamp_utc(core::UtcDateTime(at)), "2024-05-06T07:08:09Z");
  EXPECT_EQ(stamp_utc(core::UtcDateTime()), "1970-01-01T00:00:00Z");
  // Rounding up would carry this into year 10000.
  const auto late = core::NaiveDateTime::from_civil(9999, 12, 31, 23, 59, 59, 999'999'999).value();
  EXPECT_EQ(stamp_utc(core::UtcDateTime(late)), "9999-12-31T23:59:59Z");
}

}  // namespace time_zone_setting_test
}  // namespace qvr::connect
