/*
 * Checks how run log entries are ordered and trimmed, and how a creation time is written as text.
 * Small helpers turn JSON text into values and pull the ids back out, so that a test can state
 * input and result briefly. The order test compares pairs both ways round; the keep tests give a
 * gathered list to order_run_log, which sorts, drops repeats and cuts in place, and then look at
 * what is left.
 */
#include "run_log.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "tabrix-core/json/parse.hpp"

namespace tabrix::qvrr::run_log_test {

// Text that does not parse marks the test as failed but does not stop it: the caller goes on with
// a default value.
core::json::Value json(std::string_view text) {
  auto v = core::json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : core::json::Value();
}

// The start is put between the quotes as it stands, so it must hold nothing that JSON needs
// escaped.
core::json::Value entry(std::uint64_t id, std::string_view started_at) {
  return json(fmt::format(R"({{"runLogId":{},"startedAt":"{}"}})", id, started_at));
}

// Dereferences without checking, so it may be given only objects whose runLogId is an unsigned
// integer, such as entry() makes.
std::vector<std::uint64_t> ids(const std::vector<core::json::Value>& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) out.push_back(*e.if_object()->find("runLogId")->if_unsigned());
  return out;
}

TEST(RunLogOrderTest, StartsAsBytesThenIds) {
  struct Case {
    const char* a;
    const char* b;  ///< sorts strictly after a
  };
  // A start that is not a string sorts before one that is. Strings compare by byte, not as times:
  // ".5Z" comes before "Z" because '.' is 0x2E and 'Z' is 0x5A, though it is the later moment.
  // With equal starts, an id that is not an unsigned 64-bit integer sorts before 0;
  // 18446744073709551616 is one past the range and falls there too.
  const Case cases[] = {
      {R"({})", R"({"startedAt":"2024-01-01T00:00:00Z"})"},
      {R"({"startedAt":5})", R"({"startedAt":"2024-01-01T00:00:00Z"})"},
      {R"({"startedAt":null,"runLogId":9})", R"({"startedAt":""})"},
      {R"({"startedAt":"2024-01-01T00:00:00.5Z"})", R"({"startedAt":"2024-01-01T00:00:00Z"})"},
      {R"({"startedAt":"2024-01-01"})", R"({"startedAt":"2024-01-01T00:00:00Z"})"},
      {R"({"startedAt":"z"})", R"({"startedAt":"\u00e9"})"},
      {R"({"startedAt":"s","runLogId":7})", R"({"startedAt":"s","runLogId":10})"},
      {R"({"startedAt":"s","runLogId":7})", R"({"startedAt":"s","runLogId":12})"},
      {R"({"startedAt":"s","runLogId":"7"})", R"({"startedAt":"s","runLogId":0})"},
      {R"({"startedAt":"s","runLogId":-1})", R"({"startedAt":"s","runLogId":0})"},
      {R"({"startedAt":"s","runLogId":2.5})", R"({"startedAt":"s","runLogId":0})"},
      {R"({"startedAt":"s","runLogId":7.0})", R"({"startedAt":"s","runLogId":7})"},
      {R"({"startedAt":"s","runLogId":1e2})", R"({"startedAt":"s","runLogId":0})"},
      {R"({"startedAt":"s","runLogId":18446744073709551614})", R"({"startedAt":"s","runLogId":18446744073709551615})"},
      {R"({"startedAt":"s","runLogId":18446744073709551616})", R"({"startedAt":"s","runLogId":0})"},
      {R"([1,2])", R"({"runLogId":0})"},
  };
  for (const Case& c : cases) {
    const auto a = json(c.a);
    const auto b = json(c.b);
    EXPECT_TRUE(run_log_entry_less(a, b)) << c.a << " before " << c.b;
    EXPECT_FALSE(run_log_entry_less(b, a)) << c.b << " not before " << c.a;
  }
  // Neither side is less here: other members do not count, and an unusable start or id ranks the
  // same as a missing one.
  const Case equal[] = {
      {R"({"startedAt":"s","runLogId":7})", R"({"startedAt":"s","runLogId":7,"kind":"other"})"},
      {R"({})", R"({"startedAt":1,"runLogId":-1})"},
      {R"("text")", R"(null)"},
  };
  for (const Case& c : equal) {
    EXPECT_FALSE(run_log_entry_less(json(c.a), json(c.b))) << c.a;
    EXPECT_FALSE(run_log_entry_less(json(c.b), json(c.a))) << c.b;
  }
}

TEST(RunLogKeepTest, SortedDeduplicatedThenTheLast200) {
  struct Case {
    const char* label;
    std::vector<const char*> gathered;
    std::vector<const char*> kept;
  };
  // Repeats are found between neighbours after sorting, by comparing ids as JSON values, with a
  // missing id equal to null. So 7 and 7.0 both stay, and entries with equal keys must keep their
  // gathered order for n 1 to win over n 2.
  const Case cases[] = {
      {"empty", {}, {}},
      {"one", {R"({"x":1})"}, {R"({"x":1})"}},
      {"equal on both keys: the first gathered stays",
       {R"({"startedAt":"b","runLogId":1,"n":1})", R"({"startedAt":"a","runLogId":2})", R"({"startedAt":"b","runLogId":1,"n":2})"},
       {R"({"startedAt":"a","runLogId":2})", R"({"startedAt":"b","runLogId":1,"n":1})"}},
      {"neighbours without ids and equal starts: the first stays",
       {R"({"startedAt":"a","n":1})", R"({"startedAt":"a","n":2})", R"({"startedAt":"a","runLogId":null,"n":3})"},
       {R"({"startedAt":"a","n":1})"}},
      {"the same id apart: all stay",
       {R"({"startedAt":"a","runLogId":1})", R"({"startedAt":"b","runLogId":2})", R"({"startedAt":"c","runLogId":1})"},
       {R"({"startedAt":"a","runLogId":1})", R"({"startedAt":"b","runLogId":2})", R"({"startedAt":"c","runLogId":1})"}},
      {"an id and its float are different ids",
       {R"({"startedAt":"a","runLogId":7})", R"({"startedAt":"a","runLogId":7.0})"},
       {R"({"startedAt":"a","runLogId":7.0})", R"({"startedAt":"a","runLogId":7})"}},
      {"ids equal as JSON values, whatever their order",
       {R"({"startedAt":"a","runLogId":{"x":1,"y":2},"n":1})", R"({"startedAt":"a","runLogId":{"y":2,"x":1},"n":2})"},
       {R"({"startedAt":"a","runLogId":{"x":1,"y":2},"n":1})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<core::json::Value> entries;
    for (const char* e : c.gathered) entries.push_back(json(e));
    order_run_log(entries);
    std::vector<core::json::Value> kept;
    for (const char* e : c.kept) kept.push_back(json(e));
    ASSERT_EQ(entries.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(entries[i], kept[i]) << i;
  }
}

TEST(RunLogKeepTest, DuplicatesGoBeforeTheLimit) {
  // 230 gathered, of which 40 repeat the id of the entry before them: 190 remain, none cut.
  std::vector<core::json::Value> entries;
  for (std::uint64_t i = 0; i < 190; ++i) {
    const std::string start = fmt::format("2024-01-01T00:{:02}:{:02}Z", i / 60, i % 60);
    entries.push_back(entry(i, start));
    // The values i = 1, 5, ..., 157 give the 40 repeats.
    if (i % 4 == 1 && i < 160) entries.push_back(entry(i, start));
  }
  ASSERT_EQ(entries.size(), 230u);
  std::reverse(entries.begin(), entries.end());
  order_run_log(entries);
  std::vector<std::uint64_t> expected(190);
  // Cutting to 200 first would lose the 30 lowest entries, ids 0 to 23 with six repeats, and leave
  // just 166 ids.
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(ids(entries), expected);
}

TEST(RunLogKeepTest, TheNewest200Stay) {
  for (const std::size_t n : {200u, 201u, 250u}) {
    std::vector<core::json::Value> entries;
    // Counts down from n - 1 to 0 without wrapping the unsigned i. Three padded digits keep byte
    // order the same as number order.
    for (std::uint64_t i = n; i-- > 0;) entries.push_back(entry(i, fmt::format("2024-01-01T00:00:00.{:03}Z", i)));
    order_run_log(entries);
    std::vector<std::uint64_t> expected(200);
    std::iota(expected.begin(), expected.end(), n - 200);
    EXPECT_EQ(ids(entries), expected) << n;
  }
}

TEST(CreatedAtTextTest, EndsInPlusZeroWithTheFewestExactDigits) {
  using namespace std::chrono;
  const sys_time<nanoseconds> base = sys_days{year{2026} / 3 / 5} + 14h + 4min + 31s;
  struct Case {
    nanoseconds below_second;
    const char* text;
  };
  // The fraction has 0, 3, 6 or 9 digits, the shortest of these that loses nothing: 123400us is
  // 123.4ms, too fine for three digits, so six are written.
  const Case cases[] = {
      {0ns, "2026-03-05T14:04:31+00:00"},
      {123ms, "2026-03-05T14:04:31.123+00:00"},
      {123400us, "2026-03-05T14:04:31.123400+00:00"},
      {123456700ns, "2026-03-05T14:04:31.123456700+00:00"},
      {1ns, "2026-03-05T14:04:31.000000001+00:00"},
      {500ms, "2026-03-05T14:04:31.500+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(rfc3339_utc_text(base + c.below_second), c.text);
  EXPECT_EQ(rfc3339_utc_text(sys_days{year{1970} / 1 / 1}), "1970-01-01T00:00:00+00:00");
}

}  // namespace tabrix::qvrr::run_log_test
