/*
 * Checks how a time zone name is found from a TZ value and the "localtime" and "timezone" entries
 * of a folder. Each table row builds a fresh folder holding just the entries it names, then
 * compares the result of one call. The sources are ranked: a TZ that is set ends the search even
 * when it yields no name, and the file is consulted only when the link gives none.
 */
#include "platform/zone_name.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tabrix-testing/temp_folder.hpp"

namespace qvr::platform {
namespace {

using tabrix::core::test::TempFolder;

struct ZoneNameCase {
  const char* tz;               // null: TZ unset
  const char* localtime_link;   // null: no "localtime"; "" : a plain file
  const char* timezone_file;    // null: no "timezone"
  std::optional<std::string> name;
};

TEST(ZoneName, ReadsTzThenTheLocaltimeLinkThenTheTimezoneFile) {
  // A link's name is what follows a whole "zoneinfo" folder: "../usr/share/zoneinfo/Asia/Tokyo"
  // gives "Asia/Tokyo", but "myzoneinfo" does not match. The file then answers with its first
  // line, trimmed; if that line is blank, later ones are not tried.
  const ZoneNameCase cases[] = {
      {"Asia/Irkutsk", "/usr/share/zoneinfo/Europe/Berlin", "Europe/Paris\n", "Asia/Irkutsk"},
      {":Europe/Berlin", nullptr, nullptr, "Europe/Berlin"},
      {":/usr/share/zoneinfo/Asia/Irkutsk", nullptr, nullptr, "Asia/Irkutsk"},
      {"/usr/share/zoneinfo/America/New_York", nullptr, nullptr, "America/New_York"},
      // A set TZ decides even when it names nothing the files would answer for, as for the C
      // library, which then keeps UTC.
      {"Nowhere/Zone", "/usr/share/zoneinfo/Europe/Berlin", nullptr, "Nowhere/Zone"},
      {"", "/usr/share/zoneinfo/Europe/Berlin", "Europe/Paris", std::nullopt},
      {":", "/usr/share/zoneinfo/Europe/Berlin", nullptr, std::nullopt},
      {"/etc/myzone", "/usr/share/zoneinfo/Europe/Berlin", nullptr, std::nullopt},
      {nullptr, "/usr/share/zoneinfo/Europe/Berlin", "Europe/Paris", "Europe/Berlin"},
      {nullptr, "../usr/share/zoneinfo/Asia/Tokyo", nullptr, "Asia/Tokyo"},
      {nullptr, "/usr/share/zoneinfo/", "Europe/Paris", "Europe/Paris"},
      {nullptr, "/usr/share/myzoneinfo/Europe/Berlin", " \tEurope/Paris \r\nAsia/Tokyo\n", "Europe/Paris"},
      {nullptr, "", "Europe/Paris", "Europe/Paris"},
      {nullptr, nullptr, "\nEurope/Paris\n", std::nullopt},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    TempFolder etc;
    if (c.localtime_link != nullptr) {
      if (*c.localtime_link == '\0') {
        (void)etc.write("localtime", "TZif");
      } else {
        // A symbolic link may dangle, so the rows work on a machine with no zone database
        // installed.
        std::filesystem::create_symlink(c.localtime_link, etc.path() / "localtime");
      }
    }
    if (c.timezone_file != nullptr) (void)etc.write("timezone", c.timezone_file);
    EXPECT_EQ(read_zone_name(c.tz, etc.path()), c.name)
        << (c.tz ? c.tz : "(unset)") << " / " << (c.localtime_link ? c.localtime_link : "(none)");
  }
}

}  // namespace
}  // namespace qvr::platform
