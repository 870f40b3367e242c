// Who may use the Query Workbench: the membership forms and their sentences as one table, the
// editor and admin rules beside them, the workspace a query route picks and the order of its two
// checks; a run's limits and deadline; the run's clock against Python's zoneinfo.
#include "query/workbench_access.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/authorize.hpp"
#include "query/workbench_state.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::api::workbench_access_test {
namespace {

using namespace std::chrono_literals;
using core::AccountRole;

// The memberships keep the order of `roles`, which matters because the cases below rely on the
// first membership of a workspace, or the first owned one, being the one that counts. `tenants`
// stays a separate list, so a person can be listed there with no membership at all.
core::Principal member_of(std::vector<std::pair<std::uint64_t, AccountRole>> roles,
                          std::vector<std::uint64_t> tenants = {}) {
  core::Principal p;
  p.user_id = 5;
  for (const auto& [workspace, role] : roles) p.memberships.push_back({workspace, role, std::nullopt, false, std::nullopt});
  p.tenants = std::move(tenants);
  return p;
}

// The person is taken by value and keeps the memberships they had, so a case can pair an owner's
// role with a link and show which of the two decides.
core::Principal with_link(core::Principal p, std::uint64_t workspace) {
  p.link = core::LinkScope{workspace, 9, std::nullopt, std::nullopt};
  return p;
}

// The Ask is fixed to workspace 7, the one the membership cases ask about, and lists no datasets.
// A case about another workspace has to vary the memberships or the link instead.
core::Principal with_ask(core::Principal p) {
  p.ask = core::AskScope{11, 7, {}, true, std::nullopt};
  return p;
}

// Joining status, code and message into one string lets a table row check all three with a single
// comparison, and a failure prints the whole refusal rather than a bare false.
std::string outcome(const std::expected<void, ApiError>& checked) {
  if (checked) return "pass";
  return std::to_string(checked.error().status) + " " + std::string(checked.error().code) + " " +
         checked.error().message;
}

// These are complete outcome() strings, status and code included, so rewording a refusal or
// changing its code fails the cases that expect it.
const std::string kGuests = "403 forbidden the Query Workbench is for workspace members, not guests";
const std::string kNotMember = "403 forbidden you are not a member of this workspace";
const std::string kLink = "403 forbidden a public link can only view its report";
const std::string kViewers =
    "403 forbidden viewers use the Query Workbench read-only; changing data, replay queries and shared queries is "
    "for editors and above";

TEST(WorkbenchMembership, EachFormPassesOrRefusesInItsOwnWords) {
  struct Case {
    const char* who;
    core::Principal person;
    std::string read, change;
  };
  // Where a link and a membership disagree, the link wins: the owner of 7 with a link to 8 is no
  // member of 7 when an Ask reads, and gets the link sentence when changing. An Ask relaxes
  // reading only. A guest's Ask reads but is still refused a change as a guest, and a link to 7
  // carries an Ask's read even with no membership.
  const Case cases[] = {
      {"guest", member_of({{7, AccountRole::Guest}}), kGuests, kGuests},
      {"viewer", member_of({{7, AccountRole::Viewer}}), "pass", kViewers},
      {"editor", member_of({{7, AccountRole::Editor}}), "pass", "pass"},
      {"owner", member_of({{7, AccountRole::Owner}}), "pass", "pass"},
      {"listed in tenants only", member_of({}, {7}), "pass", "pass"},
      {"a membership counts over tenants", member_of({{7, AccountRole::Viewer}}, {7}), "pass", kViewers},
      {"the first of two memberships counts", member_of({{7, AccountRole::Guest}, {7, AccountRole::Editor}}), kGuests,
       kGuests},
      {"member elsewhere", member_of({{8, AccountRole::Owner}}, {9}), kNotMember, kNotMember},
      {"public link", with_link(member_of({{7, AccountRole::Owner}}), 7), kLink, kLink},
      {"Ask of a guest", with_ask(member_of({{7, AccountRole::Guest}})), "pass", kGuests},
      {"Ask listed in tenants", with_ask(member_of({}, {7})), "pass", "pass"},
      {"Ask of a non-member", with_ask(member_of({{8, AccountRole::Owner}})), kNotMember, kNotMember},
      {"Ask through a link to the workspace", with_ask(with_link(member_of({}), 7)), "pass", kLink},
      {"Ask through a link elsewhere", with_ask(with_link(member_of({{7, AccountRole::Owner}}), 8)), kNotMember, kLink},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(require_workbench_member_of(c.person, 7, WorkbenchUse::Read)), c.read) << c.who;
    EXPECT_EQ(outcome(require_workbench_member_of(c.person, 7, WorkbenchUse::Change)), c.change) << c.who;
    // The two-argument form is held to the read column for people without an Ask only. The Ask
    // rows describe the form that is told its use.
    if (!c.person.ask) {
      EXPECT_EQ(outcome(require_workbench_member(c.person, 7)), c.read) << c.who << ": the read form is the test";
    }
  }
}

TEST(WorkbenchMembership, EditorsAndAdminsAreNamedRulesOfTheirOwn) {
  struct Case {
    const char* who;
    core::Principal person;
    bool editor, admin;
  };
  // Manager is the highest role here that is an editor but no admin, so it marks the border
  // between the two rules. The last row gives the link's holder both an owner membership and a
  // tenants entry, and neither survives the link.
  const Case cases[] = {
      {"guest", member_of({{7, AccountRole::Guest}}), false, false},
      {"viewer", member_of({{7, AccountRole::Viewer}}), false, false},
      {"editor", member_of({{7, AccountRole::Editor}}), true, false},
      {"manager", member_of({{7, AccountRole::Manager}}), true, false},
      {"admin", member_of({{7, AccountRole::Admin}}), true, true},
      {"owner", member_of({{7, AccountRole::Owner}}), true, true},
      {"listed in tenants only: an editor, never an admin", member_of({}, {7}), true, false},
      {"a viewer membership counts over tenants", member_of({{7, AccountRole::Viewer}}, {7}), false, false},
      {"owner elsewhere", member_of({{8, AccountRole::Owner}}), false, false},
      {"public link of an owner", with_link(member_of({{7, AccountRole::Owner}}, {7}), 7), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_workspace_editor(c.person, 7), c.editor) << c.who;
    EXPECT_EQ(is_workspace_admin(c.person, 7), c.admin) << c.who;
  }
}

// Member order matters. `state` is built from the pool, the clock and the executor of `io`, so it
// has to be declared after them; being last, it is also destroyed first, while the context behind
// its executor still exists.
struct StateFixture {
  // Runs the coroutine to its end on the fixture's own context, so a test gets a plain result: the
  // chosen workspace id, or the refusal.
  std::expected<std::uint64_t, ApiError> route(const core::Principal& person, std::optional<std::uint64_t> owner) {
    return store::test::run_on(io, authorize_query_route(state, person, owner));
  }
  boost::asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(1);
  std::shared_ptr<qvr::platform::ManualClock> clock = std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{});
  ApiState state = test::workbench_state(pool, io.get_executor(), clock);
};

TEST(QueryRouteWorkspace, OwnerThenLinkThenEmbedThenTheFirstOwnedWorkspace) {
  StateFixture fixture;
  // The order is chosen to rule out simpler rules: 5 comes first but is not owned, and 9 stands
  // before 7, so picking the first membership or the lowest owned number would give a different
  // answer.
  core::Principal owns_nine = member_of({{5, AccountRole::Editor}, {9, AccountRole::Owner}, {7, AccountRole::Owner}});
  EXPECT_EQ(fixture.route(owns_nine, std::nullopt), 9u) << "the first owner membership";
  // A named workspace needs no ownership. The person is only an editor of 5, which is enough for
  // both checks.
  EXPECT_EQ(fixture.route(owns_nine, 5), 5u) << "owner names the workspace";

  // With no memberships the link is the only source of a workspace, and the Ask is what lets the
  // Workbench check accept a link for reading.
  core::Principal linked = with_ask(with_link(member_of({}), 7));
  EXPECT_EQ(fixture.route(linked, std::nullopt), 7u) << "an Ask read through a link's workspace";

  // The person owns 9 and only views 7, so without the embed the route would settle on 9.
  core::Principal embedded = member_of({{7, AccountRole::Viewer}, {9, AccountRole::Owner}});
  embedded.embed = core::EmbedScope{7, 9, std::nullopt, {}, std::nullopt, std::nullopt};
  EXPECT_EQ(fixture.route(embedded, std::nullopt), 7u) << "the embed's workspace before an owned one";
}

TEST(QueryRouteWorkspace, TheAccessDecisionIsAskedFirstAndItsRefusalPassedOn) {
  StateFixture fixture;
  // Owning nothing and naming nothing ends at workspace 0, which the access decision refuses.
  const core::Principal owns_nothing = member_of({{7, AccountRole::Editor}});
  AccessRequest membership{std::nullopt, access_target::Workspace{}};
  // The decision is asked directly with workspace 0, the same question the route ends up with, to
  // get the refusal to compare against. Comparing whole bodies keeps the test valid if the
  // decision's wording changes, but not if the route rewrites it.
  const auto decided =
      store::test::run_on(fixture.io, authorize_dataset_access(fixture.state, owns_nothing, 0, membership));
  ASSERT_FALSE(decided);
  const auto routed = fixture.route(owns_nothing, std::nullopt);
  ASSERT_FALSE(routed);
  EXPECT_EQ(routed.error().body_text(), decided.error().body_text());

  // A guest passes the decision (a member) and is refused by the Workbench's own rule.
  const auto guest = fixture.route(member_of({{7, AccountRole::Guest}}), 7);
  ASSERT_FALSE(guest);
  EXPECT_EQ(guest.error().message, "the Query Workbench is for workspace members, not guests");
}

TEST(WorkbenchDeadline, TheRowLimitIsKeptWithinOneAndTheLargest) {
  QuerySettings settings;
  settings.max_row_limit = 100;
  // The statement limit differs from the row limit so that using one setting for the other would
  // show in the results.
  settings.statement_row_limit = 7'000;
  const auto now = std::chrono::steady_clock::time_point{} + 1h;
  // Pairs of requested and granted rows. No request means the largest, 100; 0 is raised to 1; 101
  // and the largest 64-bit number are both cut to 100.
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> rows[] = {
      {0, 1}, {std::nullopt, 100}, {101, 100}, {100, 100}, {50, 50}, {std::numeric_limits<std::uint64_t>::max(), 100},
  };
  for (const auto& [requested, expected] : rows) {
    EXPECT_EQ(workbench_deadline(settings, 30s, requested, now).max_result_rows, expected)
        << (requested ? std::to_string(*requested) : "none");
  }
  // Here the upper bound falls below the lower one. The lower has to win, and std::clamp must not
  // be handed such bounds as they stand, since its behaviour is undefined when low exceeds high.
  settings.max_row_limit = 0;
  EXPECT_EQ(workbench_deadline(settings, 30s, std::nullopt, now).max_result_rows, 1u) << "a largest of 0 counts as 1";
}

TEST(WorkbenchDeadline, TheOtherLimitsAreTheWorkbenchsAndTheDeadlineNeverWraps) {
  QuerySettings settings;
  settings.statement_row_limit = 7'000;
  const auto now = std::chrono::steady_clock::time_point{} + 1h;
  const query::QueryLimits limits = workbench_deadline(settings, 30s, std::nullopt, now);
  const std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
  // The limits are compared as one list, so both lists must keep the same order. Only the first
  // follows a value set here, 7'000; the third is the default largest row limit, as no number of
  // rows was requested. 536'870'912 bytes is 512 MiB, and `none` means no limit.
  const std::vector<std::uint64_t> members{
      limits.max_statement_rows_read, limits.max_memory_bytes,    limits.max_result_rows,     limits.max_result_sets,
      limits.max_joins,               limits.max_nesting,         limits.max_exec_depth,      limits.max_list_values,
      limits.max_join_key_values,     limits.max_rows_changed,    limits.max_temp_table_rows, limits.max_set_selects,
      limits.max_run_rows_read};
  EXPECT_EQ(members, (std::vector<std::uint64_t>{7'000, 536'870'912, 100'000, 50, 8, 3, 4, 1'000, 50'000, 10'000,
                                                 2'000'000, none, none}));
  EXPECT_EQ(limits.ask, nullptr);
  EXPECT_EQ(limits.deadline, now + 30s);

  // Adding the longest duration to a time an hour past the clock's epoch would overflow a signed
  // count and put the deadline in the past. The sum has to stop at the last time point instead.
  EXPECT_EQ(workbench_deadline(settings, std::chrono::nanoseconds::max(), std::nullopt, now).deadline,
            std::chrono::steady_clock::time_point::max());
  // A negative time allowance counts as none: the deadline is now, not five seconds ago.
  EXPECT_EQ(workbench_deadline(settings, -5s, std::nullopt, now).deadline, now);
}

TEST(WorkbenchDeadline, TheWorkersAreTheSettingsAndTheCoresForNone) {
  QuerySettings settings;
  const auto now = std::chrono::steady_clock::time_point{} + 1h;
  // The setting has not been assigned yet, so the worker count comes from the default. Once set,
  // in the loop below, it is passed through unchanged.
  EXPECT_EQ(workbench_deadline(settings, 30s, std::nullopt, now).workers, query::default_query_workers());
  for (const std::uint64_t workers : {1u, 4u}) {
    settings.query_workers = workers;
    EXPECT_EQ(workbench_deadline(settings, 30s, std::nullopt, now).workers, workers);
  }
}

std::chrono::system_clock::time_point at(std::int64_t unix_seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
}

TEST(QueryClock, TwoHoursAheadAt2330UtcIsTheNextDay) {
  // The extra 250 ms must not appear in either text: both end in whole seconds.
  const auto late = at(1'704'929'400) + 250ms;  // 2024-01-10T23:30:00.250Z
  const query::ClockTexts helsinki = query_clock("Europe/Helsinki", late);
  // `today` is local midnight and not the UTC day. 23:30 on the 10th plus two hours is 01:30 on
  // the 11th, so the date moves on with the zone.
  EXPECT_EQ(helsinki.today, "2024-01-11T00:00:00");
  EXPECT_EQ(helsinki.now, "2024-01-11T01:30:00");
  const query::ClockTexts fixed = query_clock("Etc/GMT-2", late);  // the POSIX sign: two hours ahead
  EXPECT_EQ(fixed.today, "2024-01-11T00:00:00");
  EXPECT_EQ(fixed.now, "2024-01-11T01:30:00");
}

TEST(QueryClock, NoZoneOrAnUnknownOneIsUtc) {
  const auto late = at(1'704'929'400);
  // Zone names are matched with their case, so the lower-case spelling of a real zone falls back
  // to UTC just like an invented one. The fallback raises no error.
  for (const std::optional<std::string_view> zone :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"Mars/Olympus_Mons"},
        std::optional<std::string_view>{""}, std::optional<std::string_view>{"europe/helsinki"}}) {
    const query::ClockTexts utc = query_clock(zone, late);
    EXPECT_EQ(utc.today, "2024-01-10T00:00:00") << zone.value_or("(none)");
    EXPECT_EQ(utc.now, "2024-01-10T23:30:00") << zone.value_or("(none)");
  }
}

TEST(QueryClock, AgreesWithPythonZoneinfo) {
  // A machine without Python skips the comparison instead of failing. The fixed texts in the tests
  // above still hold the clock to known answers there.
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  // The script reads one "zone seconds" pair per line and splits at the single space, so it
  // depends on zone names having none. Its output, two texts with a space between and a newline
  // after, has to match how `ours` is built below.
  static constexpr std::string_view kOracle = R"(
import sys, datetime, zoneinfo
for line in open(sys.argv[1]).read().splitlines():
    zone, seconds = line.split(" ")
    t = datetime.datetime.fromtimestamp(int(seconds), zoneinfo.ZoneInfo(zone))
    print(t.strftime("%Y-%m-%dT00:00:00"), t.strftime("%Y-%m-%dT%H:%M:%S"))
)";
  // Most samples sit close to a change of day. 19:00 UTC in Kolkata, for one, is 00:30 the next
  // day, which an offset rounded down to whole hours would show as 00:00. The last is the final
  // second of 29 February 2024.
  const std::pair<const char*, std::int64_t> samples[] = {
      {"Europe/Helsinki", 1'704'929'400},   // 23:30 UTC in winter, two hours ahead
      {"Europe/Helsinki", 1'719'790'200},   // summer time, three hours ahead
      {"Etc/GMT-2", 1'704'929'400},
      {"America/New_York", 1'704'940'200},  // 02:30 UTC: still the day before
      {"Asia/Kolkata", 1'704'913'200},      // a half-hour offset
      {"Australia/Lord_Howe", 1'711'814'400},
      {"Pacific/Kiritimati", 1'704'929'400},
      {"UTC", 1'709'251'199},
  };
  std::vector<std::string> lines;
  std::string ours;
  for (const auto& [zone, seconds] : samples) {
    lines.push_back(std::string(zone) + " " + std::to_string(seconds));
    const query::ClockTexts texts = query_clock(zone, at(seconds));
    ours += texts.today + " " + texts.now + "\n";
  }
  const auto theirs = core::test::python_output(kOracle, lines);
  ASSERT_TRUE(theirs) << "python failed";
  EXPECT_EQ(ours, *theirs);
}

}  // namespace
}  // namespace tabrix::api::workbench_access_test
