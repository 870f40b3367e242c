/*
 * Checks small desktop helpers with tables of inputs and expected results: the computer part of a
 * holder text, the grouping of digits, the name of the local time zone and the building of a
 * reload request. Digit grouping is also compared with what Python prints for the same numbers.
 * The time zone cases change the process's TZ through a guard object, which puts the earlier value
 * back at the end of each case.
 */
#include "desktop/claim_holder.hpp"
#include "desktop/group_thousands.hpp"
#include "qvr-desktop-core/desktop/local_time_zone.hpp"
#include "qvr-desktop-core/refresh/reload_request.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace qvr::desktop {
namespace {

namespace core = tabrix::core;

// An empty part before the slash falls back to "Another computer", so "/x", "/" and "" share one
// answer. Spaces are kept as they stand: " PC 1 /0123456789ab" gives " PC 1 ".
TEST(DisplayHelpers, ComputerOfHolderIsTheTextBeforeTheFirstSlash) {
  const struct {
    const char* holder;
    const char* computer;
  } cases[] = {
      {"DESK-7/x1", "DESK-7"},
      {"DESK-7", "DESK-7"},
      {"/x", "Another computer"},
      {"", "Another computer"},
      {"/", "Another computer"},
      {"a/b/c", "a"},
      {" PC 1 /0123456789ab", " PC 1 "},
  };
  for (const auto& c : cases) EXPECT_EQ(computer_of_holder(c.holder), c.computer) << c.holder;
}

TEST(DisplayHelpers, GroupThousandsPutsACommaBeforeEachGroupOfThree) {
  const struct {
    std::uint64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {100000, "100,000"},
      {1234567, "1,234,567"},
      {std::numeric_limits<std::uint64_t>::max(), "18,446,744,073,709,551,615"},
  };
  for (const auto& c : cases) EXPECT_EQ(group_thousands(c.value), c.text) << c.value;
}

TEST(DisplayHelpers, GroupThousandsAgreesWithPythonAtEveryLength) {
  std::vector<std::uint64_t> values;
  // The bound keeps p * 10 within 64 bits. The last p let in is 10^18, and the step to 10^19 still
  // fits and ends the loop.
  for (std::uint64_t p = 1; p != 0 && p <= std::numeric_limits<std::uint64_t>::max() / 10; p *= 10) {
    values.insert(values.end(), {p - 1, p, p + 1, p * 10 - 1});
  }
  // The loop's longest values have 19 digits; the maximum adds the 20-digit length.
  values.push_back(std::numeric_limits<std::uint64_t>::max());
  std::vector<std::string> lines;
  for (const auto v : values) lines.push_back(std::to_string(v));
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const auto printed = core::test::python_output(
      "import sys\nfor line in open(sys.argv[1]): print(f'{int(line):,}')\n", lines);
  ASSERT_TRUE(printed) << "the Python check failed";
  std::string ours;
  // Python's print ends each number with a newline, so the same is added here and the whole output
  // is compared at once.
  for (const auto v : values) ours += group_thousands(v) + "\n";
  EXPECT_EQ(ours, *printed);
}

// TZ is this process's own; each case restores it so that no other test meets a changed zone.
class DisplayHelpersTz {
 public:
  // Null removes TZ, while "" sets it to an empty value. The old value is copied into a string
  // first, because setenv may invalidate the pointer getenv returned.
  explicit DisplayHelpersTz(const char* value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    if (value) {
      ::setenv("TZ", value, 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  ~DisplayHelpersTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  DisplayHelpersTz(const DisplayHelpersTz&) = delete;
  DisplayHelpersTz& operator=(const DisplayHelpersTz&) = delete;

 private:
  // Holds no value when TZ was unset before, which the destructor must tell apart from a TZ set to
  // "".
  std::optional<std::string> old_;
};

// A leading colon is dropped, and letter case matters: "europe/berlin" falls back to UTC.
TEST(DisplayHelpers, LocalTimeZoneNameIsAKnownZoneOrUtc) {
  const struct {
    const char* tz;
    const char* name;
  } cases[] = {
      {"Asia/Irkutsk", "Asia/Irkutsk"},
      {":Europe/Berlin", "Europe/Berlin"},
      {"US/Eastern", "US/Eastern"},
      {"Nowhere/Zone", "UTC"},
      {"europe/berlin", "UTC"},
      {"../../../etc/passwd", "UTC"},
      {"", "UTC"},
  };
  for (const auto& c : cases) {
    DisplayHelpersTz tz(c.tz);
    EXPECT_EQ(local_time_zone_name(), c.name) << c.tz;
  }
}

TEST(DisplayHelpers, ReloadRequestCopiesTheBindingsRuleUnlessEverythingIsReloaded) {
  core::IncrementalRule incremental;
  incremental.keys = core::ReloadKeys{{"id", "region"}};
  incremental.deleted = core::DeletedFlag{"gone", core::DeletedWhen::NotBlank};
  core::SnapshotOptions snapshot;
  snapshot.fill = "2024-01-31";
  snapshot.on_collision = core::CollisionMode::Overwrite;
  const struct {
    core::ReloadRule rule;
    bool everything;
    core::ReloadRule asked;
  } cases[] = {
      {incremental, false, incremental},
      {incremental, true, core::ReplaceRule{}},
      {snapshot, false, snapshot},
      {snapshot, true, core::ReplaceRule{}},
      {core::ReplaceRule{}, false, core::ReplaceRule{}},
      {core::ReplaceRule{}, true, core::ReplaceRule{}},
  };
  for (const auto& c : cases) {
    core::DatasetSchema schema;
    // This is 2^53 + 1, which a double cannot hold: an id passed through one would come back as
    // 9007199254740992 and fail the comparison.
    schema.dataset_id = 9007199254740993u;
    schema.binding.dataset_id = 4;  // the binding's own id is not the request's
    schema.binding.reload = c.rule;
    const auto request = reload_request_for_read(schema, c.everything);
    EXPECT_EQ(request, (connect::import_target::Existing{9007199254740993u, c.asked, false}))
        << core::json::to_compact(core::reload_rule_to_value(c.rule)) << " " << c.everything;
  }
}

}  // namespace
}  // namespace qvr::desktop
