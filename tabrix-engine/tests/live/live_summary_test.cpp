// The `live` summary of a live result: member order, the run id as a text, and the date-time
// texts as the JSON writer writes instants.
#include "live/live_summary.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tabrix-core/json/write.hpp"

namespace tabrix::engine {
namespace {

// The tests build manifests in memory, hand them to live_result_summary with a version and a
// latest flag, and compare the compact JSON exactly. summary_at and live_manifest supply the
// inputs, and summary_text turns an absent summary into the word "nothing" so that both outcomes
// compare as strings. The last test calls live_result_summary directly to pick out single members.
core::UtcDateTime summary_at(std::int64_t seconds, std::uint32_t nanosecond = 0) {
  return *core::UtcDateTime::from_unix_seconds(seconds, nanosecond);
}

// 2025-03-01 08:15:00 UTC in Unix seconds. The expected texts spell out this instant, so change
// them together.
constexpr std::int64_t k20250301T081500 = 1740816900;

// Leaves expires_at unset, which the summary must show as null rather than omit.
core::DatasetManifest live_manifest(std::uint64_t run_id) {
  core::DatasetManifest m;
  m.created_at = summary_at(k20250301T081500);
  m.origin = core::manifest_origin::LiveResult{run_id, "q", "v"};
  return m;
}

std::string summary_text(std::uint64_t version, const core::DatasetManifest* m, bool latest) {
  auto summary = live_result_summary(version, m, latest);
  return summary ? core::json::to_compact(*summary) : "nothing";
}

TEST(LiveResultSummary, NoManifestOrStoredRowsGiveNothing) {
  EXPECT_EQ(summary_text(3, nullptr, true), "nothing");
  // The origin keeps its default, so a creation time alone does not make a summary.
  core::DatasetManifest stored;
  stored.created_at = summary_at(k20250301T081500);
  EXPECT_EQ(summary_text(3, &stored, true), "nothing");
}

TEST(LiveResultSummary, MembersInOrderWithTheRunIdAsDigits) {
  // The largest 64-bit value, which a JSON reader that holds numbers as doubles would round. The
  // run id is therefore expected in quotes, while version stays a bare number.
  auto m = live_manifest(18446744073709551615u);
  EXPECT_EQ(summary_text(7, &m, true),
            R"({"version":7,"runId":"18446744073709551615","createdAt":"2025-03-01T08:15:00Z",)"
            R"("expiresAt":null,"latest":true})");
  m.origin = core::manifest_origin::LiveResult{0, "", ""};
  // 86400 seconds is one day, hence the same time on 2025-03-02.
  m.expires_at = summary_at(k20250301T081500 + 86400);
  EXPECT_EQ(summary_text(18446744073709551615u, &m, false),
            R"({"version":18446744073709551615,"runId":"0","createdAt":"2025-03-01T08:15:00Z",)"
            R"("expiresAt":"2025-03-02T08:15:00Z","latest":false})");
}

// Fractions come in groups of three digits: 250'001'000 ns needs six, giving .250001, while
// 250'000'000 keeps its trailing zero as .250.
TEST(LiveResultSummary, FractionsTakeTheFewestExactDigitGroups) {
  struct Case {
    std::uint32_t nanosecond;
    const char* text;
  } cases[] = {
      {0, "2025-03-01T08:15:00Z"},
      {250'000'000, "2025-03-01T08:15:00.250Z"},
      {250'001'000, "2025-03-01T08:15:00.250001Z"},
      {250'000'001, "2025-03-01T08:15:00.250000001Z"},
      {1'000'000, "2025-03-01T08:15:00.001Z"},
  };
  for (const auto& c : cases) {
    auto m = live_manifest(1);
    m.created_at = summary_at(k20250301T081500, c.nanosecond);
    m.expires_at = summary_at(k20250301T081500, c.nanosecond);
    auto summary = live_result_summary(1, &m, true);
    ASSERT_TRUE(summary);
    const auto* object = summary->if_object();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(core::json::to_compact(*object->find("createdAt")), std::string("\"") + c.text + "\"");
    EXPECT_EQ(core::json::to_compact(*object->find("expiresAt")), std::string("\"") + c.text + "\"");
  }
}

}  // namespace
}  // namespace tabrix::engine
