/*
 * Checks how a refresh state is written and read as JSON, and how take_refresh_claim lets one
 * runner at a time work on it. The reading tests compare whole states or exact error texts,
 * including line and column, so a change in wording or in the place where an error is noticed
 * shows up here. The claim tests work on states in memory and pass the current time in, so nothing
 * depends on the clock. The last test covers the computer ids, which have the same name/hex shape
 * as the runner names in the claim cases.
 */
#include "tabrix-core/desktop/refresh_state.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::utc;

// Gives "ok" for a successful read, so accepted and refused inputs share one table.
std::string refresh_state_error(std::string_view text) {
  auto r = json::read_json_text<RefreshState>(text);
  return r ? "ok" : r.error().to_string();
}

TEST(RefreshState, AnEmptyStateNeverRan) {
  const RefreshState never;
  // The status and the row count are written even at their defaults, while the empty message and
  // the unset times are left out. Each of the shorter texts below must therefore read back to the
  // same state.
  EXPECT_EQ(json::write_json_text(never), R"({"lastStatus":"never","lastRows":0})");
  for (const char* text : {"{}", "[]", R"({"lastStatus":"never","lastRows":0})", R"({"lastMessage":""})"}) {
    auto r = json::read_json_text<RefreshState>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_EQ(*r, never) << text;
  }
}

TEST(RefreshState, EveryMemberRoundTripsAndOnlyTheReloadPointKeepsItsOffset) {
  // The values are picked to strain the writer: the message needs escapes for its quotes and
  // newline, and the row count is the largest 64-bit unsigned number, which would lose digits as a
  // double. Fractions are written in groups of three digits, so 1000 nanoseconds become .000001.
  RefreshState state;
  state.last_run_at = utc(2024, 5, 1, 8, 30, 0, 250'000'000);
  state.last_status = RefreshStatus::Failed;
  state.last_message = "source \"sales\" timed out\n";
  state.last_rows = 18446744073709551615u;
  state.source_changed_at = utc(2024, 5, 1, 7, 0);
  state.refresh_requested_at = utc(2024, 5, 1, 8, 29, 59, 1000);
  state.next_due_at = utc(2024, 5, 2, 8, 30);
  // The offset is in seconds, so 7200 is the +02:00 in the text. The time given is local midnight,
  // and it must not turn into 22:00 UTC of the day before.
  state.reload_since_at = OffsetDateTime::from_local(*NaiveDateTime::from_civil(2024, 4, 30, 0, 0), 7200).value();
  state.claim = RefreshClaim{"desktop-1", utc(2024, 5, 1, 8, 31)};
  const std::string text =
      R"({"lastRunAt":"2024-05-01T08:30:00.250Z","lastStatus":"failed",)"
      R"("lastMessage":"source \"sales\" timed out\n","lastRows":18446744073709551615,)"
      R"("sourceChangedAt":"2024-05-01T07:00:00Z","refreshRequestedAt":"2024-05-01T08:29:59.000001Z",)"
      R"("nextDueAt":"2024-05-02T08:30:00Z","reloadSinceAt":"2024-04-30T00:00:00+02:00",)"
      R"("claim":{"claimedBy":"desktop-1","claimedUntil":"2024-05-01T08:31:00Z"}})";
  EXPECT_EQ(json::write_json_text(state), text);
  EXPECT_EQ(json::read_json_text<RefreshState>(text).value(), state);
  // The same text also has to read through a parsed value, which is a separate entry point from
  // reading the text directly.
  EXPECT_EQ(json::read_json_value<RefreshState>(*json::parse_value(text)).value(), state);

  // Offsets other than the reload point's are brought to UTC and written with "Z".
  auto moved = json::read_json_text<RefreshState>(
      R"({"lastRunAt":"2024-05-01T10:30:00.250+02:00","reloadSinceAt":"2024-04-30T00:00:00+02:00"})");
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(json::write_json_text(*moved),
            R"({"lastRunAt":"2024-05-01T08:30:00.250Z","lastStatus":"never","lastRows":0,)"
            R"("reloadSinceAt":"2024-04-30T00:00:00+02:00"})");
}

TEST(RefreshState, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A repeated member is refused even if the first one was null, and it is noticed right after the
  // second name, before its value: column 24 for lastRows. Unknown members are skipped along with
  // whatever is nested in them. Having a default does not make null acceptable, as lastStatus,
  // lastMessage and lastRows show.
  const Case cases[] = {
      // Null is absent for the optional members, refused for the others.
      {R"({"lastRunAt":null,"claim":null,"reloadSinceAt":null})", "ok"},
      {R"({"lastStatus":null})", "expected value at line 1 column 15"},
      {R"({"lastMessage":null})", "invalid type: null, expected a string at line 1 column 19"},
      {R"({"lastRows":null})", "invalid type: null, expected u64 at line 1 column 16"},
      {R"({"lastStatus":"Never"})", "unknown variant `Never`, expected one of `never`, `ok`, `paused`, `failed` at line 1 column 21"},
      {R"({"lastStatus":{"paused":null}})", "ok"},
      {R"({"lastRows":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {R"({"lastRows":5.0})", "invalid type: floating point `5.0`, expected u64 at line 1 column 15"},
      {R"({"lastRunAt":""})", "premature end of input at line 1 column 15"},
      {R"({"lastRows":1,"lastRows":2})", "duplicate field `lastRows` at line 1 column 24"},
      {R"({"claim":{"claimedBy":"a"}})", "missing field `claimedUntil` at line 1 column 26"},
      {R"({"claim":["a"]})", "invalid length 1, expected struct RefreshClaim with 2 elements at line 1 column 14"},
      {R"({"claim":["a","2024-05-01T00:00:00Z"],"other":[1,{"x":null}]})", "ok"},
      {R"("never")", "invalid type: string \"never\", expected struct RefreshState at line 1 column 7"},
      {R"({"claim":{"claimedBy":"a","claimedUntil":null}})",
       "invalid type: null, expected an RFC 3339 formatted date and time string at line 1 column 45"},
      {R"({"claim":null,"claim":null})", "duplicate field `claim` at line 1 column 21"},
      {R"({"claim":7})", "invalid type: integer `7`, expected struct RefreshClaim at line 1 column 10"},
      {R"({"claim":[]})", "invalid length 0, expected struct RefreshClaim with 2 elements at line 1 column 11"},
      {R"({"nextDueAt":"yesterday"})", "input contains invalid characters at line 1 column 24"},
      {R"({} x)", "trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refresh_state_error(c.text), c.error) << c.text;
  }
}

TEST(RefreshState, ArrayFormTakesTheMembersInOrder) {
  auto only_run = json::read_json_text<RefreshState>(R"(["2024-05-01T08:00:00Z"])");
  ASSERT_TRUE(only_run) << only_run.error().to_string();
  RefreshState expected;
  expected.last_run_at = utc(2024, 5, 1, 8, 0);
  EXPECT_EQ(*only_run, expected);

  // The leading null stands for no last run and holds the place, since elements are matched to
  // members by position. The members after the fourth keep their defaults.
  auto r = json::read_json_text<RefreshState>(R"([null,"ok","done",12])");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->last_status, RefreshStatus::Ok);
  EXPECT_EQ(r->last_message, "done");
  EXPECT_EQ(r->last_rows, 12u);
  EXPECT_FALSE(r->claim);

  // Read from a parsed value, an array that is too long is reported by its length of 3, whereas
  // extra text after a complete value, as in "{} x", gives "trailing characters".
  auto claim = json::read_json_value<RefreshClaim>(*json::parse_value(R"(["r","2024-05-01T00:00:00Z","x"])"));
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().message, "invalid length 3, expected fewer elements in array");
}

TEST(RefreshClaim, OneRunnerAtATime) {
  const UtcDateTime now = utc(2024, 5, 1, 8, 0);
  // This claim ends exactly at now. A claim blocks another runner only while its end is later than
  // now, so this one has lapsed, and one more nanosecond would make it hold.
  const RefreshClaim other{"desk-b/0123456789ab", now};
  struct Case {
    const char* name;
    std::optional<RefreshClaim> claim;
    const char* runner;
    bool held;
  };
  const Case cases[] = {
      {"no claim", std::nullopt, "desk-a", false},
      {"lapsed at the very instant", other, "desk-a", false},
      {"a second to go holds", RefreshClaim{other.claimed_by, utc(2024, 5, 1, 8, 0, 1)}, "desk-a", true},
      {"a nanosecond to go holds", RefreshClaim{other.claimed_by, utc(2024, 5, 1, 8, 0, 0, 1)}, "desk-a", true},
      {"the holder itself", RefreshClaim{other.claimed_by, utc(2024, 5, 1, 9, 0)}, "desk-b/0123456789ab", false},
      {"identities compare exactly", RefreshClaim{other.claimed_by, utc(2024, 5, 1, 9, 0)}, "DESK-B/0123456789ab",
       true},
  };
  for (const Case& c : cases) {
    // Each case runs as a mere check and as a real taking. Both give the same answer on whether
    // the runner may go on, but just the second may change the state.
    for (const bool take : {false, true}) {
      RefreshState state;
      state.last_rows = 5;
      state.claim = c.claim;
      // The copy is taken so that a refusal can be shown to leave the state untouched, and a
      // taking to change the claim and nothing else; the row count of 5 is there to be kept.
      const RefreshState before = state;
      auto r = take_refresh_claim(state, c.runner, take, now);
      if (c.held) {
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), RefreshClaimHeld{other.claimed_by}) << c.name;
        EXPECT_EQ(state, before) << c.name;
        continue;
      }
      ASSERT_TRUE(r) << c.name;
      RefreshState expected = before;
      // Taking moves the claim on to 70 minutes from now, keeping the fraction of the second.
      if (take) expected.claim = RefreshClaim{c.runner, utc(2024, 5, 1, 9, 10)};
      EXPECT_EQ(state, expected) << c.name << (take ? " (taken)" : "");
    }
  }
  RefreshState fraction;
  // Seventy minutes after 23:30 on 31 December is 00:40 on 1 January, so the end must carry over
  // into the next year, with the 5 nanoseconds kept.
  ASSERT_TRUE(take_refresh_claim(fraction, "a", true, utc(2024, 12, 31, 23, 30, 0, 5)));
  EXPECT_EQ(fraction.claim->claimed_until, utc(2025, 1, 1, 0, 40, 0, 5));

  EXPECT_EQ(refresh_claim_held_text(RefreshClaimHeld{"desk-b/0123456789ab"}),
            "desk-b/0123456789ab is refreshing it now; try again when it has finished.");
}

TEST(RefreshClaim, ComputerIds) {
  // The id is the trimmed computer name, a slash and the first 12 hex digits of the UUID without
  // its hyphens: 3f2a9c1e and 7b4d join to 3f2a9c1e7b4d. A name that is empty after trimming,
  // where a no-break space counts as blank too, becomes "computer".
  const char* uuid = "3f2a9c1e-7b4d-4e8a-9c2b-1d5e6f7a8b9c";
  EXPECT_EQ(make_computer_id("OFFICE-PC", uuid), "OFFICE-PC/3f2a9c1e7b4d");
  EXPECT_EQ(make_computer_id(" \tlaptop \n", uuid), "laptop/3f2a9c1e7b4d");
  EXPECT_EQ(make_computer_id("", uuid), "computer/3f2a9c1e7b4d");
  EXPECT_EQ(make_computer_id("\u00a0 ", uuid), "computer/3f2a9c1e7b4d");
}

}  // namespace
}  // namespace tabrix::core
