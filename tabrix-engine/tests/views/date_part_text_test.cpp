// Calendar dates of date texts as the formula language reads them.
#include "views/date_part_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tabrix::engine {
namespace {

TEST(DatePartText, TheDayOfADateTextAndNothingForNoDate) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<std::string> date;
  } cases[] = {
      {"2025-03-01", "2025-03-01"},
      {"2025-03-01T23:59:59Z", "2025-03-01"},
      {"2025-03-01 10:00", "2025-03-01"},
      // Taken as it stands: no range checks on a text that starts as a date.
      {"2025-13-45T00:00:00", "2025-13-45"},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"no date", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(date_part_text(c.text), c.date) << (c.text ? *c.text : "(none)");
}

}  // namespace
}  // namespace tabrix::engine
