// The version status as the front end reads it: the minimum always present, null while the cloud
// has not named one, so the page need not tell a missing member from an unknown minimum.

#include <gtest/gtest.h>

#include "tabrix-core/desktop/version_status.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

TEST(VersionStatusForm, WritesTheMinimumAsNullWhileItIsUnknown) {
  EXPECT_EQ(json::write_json_text(VersionStatus{"0.1.0", std::nullopt, false}),
            R"({"version":"0.1.0","minimum":null,"updateRequired":false})");
  EXPECT_EQ(json::write_json_text(VersionStatus{"0.1.0", "0.2.0-\"rc\"", true}),
            R"({"version":"0.1.0","minimum":"0.2.0-\"rc\"","updateRequired":true})");
}

TEST(IsOlderVersion, ComparesNumbersPositionByPositionWithoutSuffixes) {
  struct Case {
    std::string_view a;
    std::string_view b;
    int order;  // -1: a is older, 0: equal, 1: b is older
  };
  const Case cases[] = {
      {"0.1", "0.1.0", 0},
      {"0.1.0", "0.1.1", -1},
      {"0.1.1", "0.10", -1},
      {"0.1.0", "0.10", -1},
      {"0.9", "0.10", -1},
      {"1.2.x", "1.2.0", 0},
      {"1.2.x", "1.2.1", -1},
      {"0.1.0-beta", "0.1.0", 0},
      {"0.1.0", "0.1.0-beta", 0},
      {"0.1.0+build.7", "0.1.0", 0},
      {"0.1.0", "0.2.0", -1},
      {"0.1.0", "0.2.0-rc.1", -1},
      {" 0 . 1 . 1 ", "0.1.1", 0},
      {"", "0", 0},
      {"", "0.0.1", -1},
      {"1..2", "1.0.2", 0},
      {"1.2.3.4", "1.2.3", 1},
      {"18446744073709551615", "18446744073709551614", 1},
      // Past 64 bits a part is 0, not the largest number.
      {"18446744073709551616", "1", -1},
      {"1.+2", "1", 0},
      {"v1", "0", 0},
      {"1.02", "1.2", 0},
      {"1.\xC2\xA0" "2", "1.2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(is_older_version(c.a, c.b), c.order < 0);
    EXPECT_EQ(is_older_version(c.b, c.a), c.order > 0);
  }
}

}  // namespace
}  // namespace tabrix::core
