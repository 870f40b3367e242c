// The scheduled pass on one tenant, on the engine's manual clock: when a dataset is due (its
// schedules against Python's zoneinfo), which datasets count as scheduled, claims of this and
// other computers, the refused runs of a password that is missing (at most one a day, also across
// a restart), a connection gone from the library, and the status a dataset shows.
#include "qvr-desktop-core/refresh/refresh_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/fake_library_host.hpp"
#include "platform/credential_store.hpp"
#include "platform/host_resolver.hpp"
#include "platform/random.hpp"
#include "qvr-desktop-core/connections/connection_secrets.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/catalog/desktop_connections.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/live/runs.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::desktop {
namespace refresh_runner_testing {

namespace core = tabrix::core;
namespace engine = tabrix::engine;
using std::chrono::seconds;

core::UtcDateTime at(std::string_view text) { return core::parse_rfc3339_utc(text).value(); }
// An unset time becomes "none", so a case without a due time can sit in the same table of texts.
// Fractions come out with three digits: 10:30:00.5 plus an hour reads 11:30:00.500Z.
std::string text_of(const std::optional<core::UtcDateTime>& t) {
  if (!t) return "none";
  std::string out;
  core::write_rfc3339(out, *t);
  return out;
}

/// A kept read of table public.sales through local connection "pg", refreshed on `schedule`.
core::DatasetSchema scheduled_schema(std::uint64_t dataset, std::optional<core::RefreshSchedule> schedule) {
  core::DatasetSchema schema;
  schema.dataset_id = dataset;
  schema.name = "Sales " + std::to_string(dataset);
  schema.fields = {{1, "Region", core::FieldType::Text}};
  // One past the id of the only field, so a field added later would not reuse id 1.
  schema.next_field_id = 2;
  core::QuerySource source;
  source.connection = core::LocalConnection{"pg", std::nullopt};
  source.query.object = core::ObjectRef{"public.sales", core::ObjectKind::Table};
  schema.binding.mode = core::BindingMode::Kept;
  schema.binding.dataset_id = dataset;
  schema.binding.source = core::BindingSource(std::move(source));
  schema.binding.refresh_schedule = std::move(schedule);
  return schema;
}
core::RefreshSchedule every(std::uint32_t minutes) { return core::refresh::Interval{minutes}; }
// Returns a reference into the schema, so a case can edit the query where it stands. The binding
// must have a source and it must be a query: an unset optional may not be dereferenced, and
// another kind of source makes `std::get` throw.
core::QuerySource& query_of(core::DatasetSchema& schema) { return std::get<core::QuerySource>(*schema.binding.source); }

// The base is the latest of the last run, the import and this process's own last claim. With a run
// at 10:00, an import at 10:20 and a claim at 10:30:00.5, an hourly schedule gives 11:30:00.5.
// With none of the three the answer is `now` itself.
TEST(RefreshDueAt, ScheduledKeptReadsAreDueByTheirLatestRunImportOrClaim) {
  struct Case {
    const char* name;
    core::RefreshSchedule schedule;
    std::optional<core::UtcDateTime> last_run, imported, last_claim;
    core::UtcDateTime now;
    std::string due;
  };
  // A Monday. 07:30 has already passed at ten, so the daily schedule moves on to Tuesday the 3rd,
  // and the weekly one naming "Fri" to the 6th.
  const auto ten = at("2026-03-02T10:00:00Z");
  // A schedule that can't be worked out is never due, even for a dataset that never ran, so it
  // doesn't fall under the rule of being due at once. Day names are known by their short form in
  // either case: "Fri" counts, "monday" doesn't, and one known name is enough.
  const Case cases[] = {
      {"nothing ever happened: due now", every(60), {}, {}, {}, ten, "2026-03-02T10:00:00Z"},
      {"an hour after the last run, seen a second early", every(60), ten, {}, {}, at("2026-03-02T10:59:59Z"),
       "2026-03-02T11:00:00Z"},
      {"an hour after the last run, on the second", every(60), ten, {}, {}, at("2026-03-02T11:00:00Z"),
       "2026-03-02T11:00:00Z"},
      {"the import is later than the run", every(60), ten, at("2026-03-02T10:20:00Z"), {}, ten,
       "2026-03-02T11:20:00Z"},
      {"this process claimed it later still", every(60), ten, at("2026-03-02T10:20:00Z"),
       at("2026-03-02T10:30:00.5Z"), ten, "2026-03-02T11:30:00.500Z"},
      {"a daily time that is not hours and minutes", core::refresh::Daily{"7h30"}, {}, {}, {}, ten, "none"},
      {"the same after a run", core::refresh::Daily{"7h30"}, ten, {}, {}, ten, "none"},
      {"a weekly time that is not hours and minutes", core::refresh::Weekly{"7h30", {"mon"}}, {}, {}, {}, ten, "none"},
      {"daily in UTC", core::refresh::Daily{"07:30"}, ten, {}, {}, ten, "2026-03-03T07:30:00Z"},
      {"weekly: unknown day names are passed over", core::refresh::Weekly{"07:30", {"monday", "Fri", "x"}}, ten, {},
       {}, ten, "2026-03-06T07:30:00Z"},
      {"weekly naming no known day", core::refresh::Weekly{"07:30", {"monday", "x"}}, ten, {}, {}, ten, "none"},
      {"weekly naming no known day, never run", core::refresh::Weekly{"07:30", {"x"}}, {}, {}, {}, ten, "none"},
  };
  for (const Case& c : cases) {
    core::DatasetSchema schema = scheduled_schema(1, c.schedule);
    schema.binding.imported_at = c.imported;
    core::RefreshState state;
    state.last_run_at = c.last_run;
    // `c.now` matters only to the case with no base at all. Elsewhere the due time follows from
    // the base, whether it lies before or after `now`.
    EXPECT_EQ(text_of(refresh_due_at(schema, state, c.last_claim, "UTC", c.now)), c.due) << c.name;
  }
}

TEST(RefreshDueAt, OnlyScheduledKeptReadsThroughAConnectionOfThisComputerAreEverDue) {
  struct Case {
    const char* name;
    // A plain function pointer suffices because none of the lambdas captures anything. Each one
    // changes a single thing in an otherwise scheduled dataset, so a wrong answer points to that
    // thing.
    void (*change)(core::DatasetSchema&);
    bool scheduled;
  };
  const Case cases[] = {
      {"as made", [](core::DatasetSchema&) {}, true},
      {"no schedule", [](core::DatasetSchema& s) { s.binding.refresh_schedule.reset(); }, false},
      {"read through", [](core::DatasetSchema& s) { s.binding.mode = core::BindingMode::ReadThrough; }, false},
      {"through the gateway",
       [](core::DatasetSchema& s) { query_of(s).connection = core::GatewayConnection{7, false}; }, false},
      {"a local connection without id",
       [](core::DatasetSchema& s) { query_of(s).connection = core::LocalConnection{"", std::nullopt}; }, false},
      {"from another dataset",
       [](core::DatasetSchema& s) { s.binding.source = core::BindingSource(core::DatasetSource{1, 2}); }, false},
      {"a parameter with neither value nor default",
       [](core::DatasetSchema& s) { query_of(s).query.parameters.push_back({"p", std::nullopt, false, std::nullopt}); },
       false},
      {"a parameter with a default of its own",
       [](core::DatasetSchema& s) { query_of(s).query.parameters.push_back({"p", std::nullopt, true, std::nullopt}); },
       true},
      {"a parameter with a value",
       [](core::DatasetSchema& s) {
         core::InputValue value;
         value.value = core::json::Value(std::string("x"));
         query_of(s).query.parameters.push_back({"p", std::nullopt, false, std::move(value)});
       },
       true},
  };
  const auto now = at("2026-03-02T10:00:00Z");
  for (const Case& c : cases) {
    core::DatasetSchema schema = scheduled_schema(1, every(60));
    c.change(schema);
    EXPECT_EQ(is_scheduled_dataset(schema.binding), c.scheduled) << c.name;
    // With an empty state and no claim a scheduled dataset is due right now, so having a due time
    // and being scheduled must coincide. The two functions have to agree, or a dataset could count
    // as scheduled and yet never come up, or the reverse.
    EXPECT_EQ(refresh_due_at(schema, core::RefreshState{}, std::nullopt, "UTC", now).has_value(), c.scheduled)
        << c.name;
  }
}

TEST(RefreshDueAt, DailyInBerlinOverBothDaylightSavingChangesAgreesWithPythonZoneinfo) {
  // The expected times come from Python, so without it there is nothing to compare with and the
  // test is skipped, not failed.
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  // Bases every three hours across the days around both changes of 2026 (29 March, 25 October),
  // and the due time itself, which must give the next day's.
  std::vector<std::string> bases;
  // Eight days by nine hours make 72 bases, all at half past. 07:30 in Berlin is 05:30Z in summer
  // and 06:30Z in winter, so the hours 05 and 06 land exactly on a due time and check that the
  // next one is strictly later.
  for (const char* day : {"2026-03-27", "2026-03-28", "2026-03-29", "2026-03-30", "2026-10-23", "2026-10-24",
                          "2026-10-25", "2026-10-26"})
    for (const char* hour : {"00", "01", "04", "05", "06", "07", "09", "21", "23"})
      bases.push_back(std::string(day) + "T" + hour + ":30:00Z");
  // The search starts from the base's date in Berlin, not in UTC: 23:30Z on 27 March is already
  // 00:30 on the 28th there, so the answer is the 28th at 06:30Z. It prints one line per base, in
  // the order given, and the comparison depends on that.
  const char* oracle = R"(import sys, datetime, zoneinfo
zone = zoneinfo.ZoneInfo("Europe/Berlin")
for line in open(sys.argv[1]):
    base = datetime.datetime.fromisoformat(line.strip().replace("Z", "+00:00"))
    local = base.astimezone(zone).date()
    for step in range(3):
        day = local + datetime.timedelta(days=step)
        due = datetime.datetime(day.year, day.month, day.day, 7, 30, tzinfo=zone).astimezone(datetime.timezone.utc)
        if due > base:
            print(due.strftime("%Y-%m-%dT%H:%M:%SZ"))
            break
)";
  const auto expected = tabrix::core::test::python_output(oracle, bases);
  ASSERT_TRUE(expected) << "the zoneinfo oracle failed";
  std::string ours;
  for (const std::string& base : bases) {
    core::RefreshState state;
    state.last_run_at = at(base);
    // `now` lies in January, before all the bases. The answers must come from the last run alone,
    // so a calculation that started from `now` would fail here.
    ours += text_of(refresh_due_at(scheduled_schema(1, core::refresh::Daily{"07:30"}), state, std::nullopt,
                                   "Europe/Berlin", at("2026-01-01T00:00:00Z"))) +
            "\n";
  }
  EXPECT_EQ(ours, *expected);
  // Two fixed times, one from each side of the year, make sure the bases really reach across both
  // changes. Agreement with Python alone would not show that.
  EXPECT_NE(ours.find("2026-03-29T05:30:00Z"), std::string::npos) << "07:30 in summer time";
  EXPECT_NE(ours.find("2026-10-25T06:30:00Z"), std::string::npos) << "07:30 in winter time";
}

TEST(ClaimRefresh, AnotherComputersLiveClaimHoldsAndEveryOtherClaimIsTakenWhenDue) {
  const auto now = at("2026-03-02T10:00:00Z");
  const core::RefreshClaim theirs_live{"OFFICE-PC/0123456789ab", at("2026-03-02T10:01:00Z")};
  // This claim ends at exactly `now` and counts as lapsed: the end is the first moment at which it
  // no longer holds.
  const core::RefreshClaim theirs_lapsed{"OFFICE-PC/0123456789ab", now};
  const core::RefreshClaim mine{"HOME/aaaaaaaaaaaa", at("2026-03-02T10:30:00Z")};
  // A claim taken at 10:00 runs until 11:10, so it holds for 70 minutes from `now`. The end is
  // worked out anew even when this computer already had a claim until 10:30.
  const core::RefreshClaim taken{"HOME/aaaaaaaaaaaa", at("2026-03-02T11:10:00Z")};
  struct Case {
    const char* name;
    std::optional<core::RefreshClaim> claim;
    bool due;
    ClaimOutcome outcome;
    std::optional<core::RefreshClaim> after;
  };
  // Another computer's live claim is looked at before the due flag, so the answer is Busy either
  // way and names the holder. This computer's own claim never blocks it. In the NotDue and Busy
  // cases the state must come back exactly as it went in.
  const Case cases[] = {
      {"no claim, due", std::nullopt, true, {ClaimOutcome::Kind::Claimed, ""}, taken},
      {"no claim, not due", std::nullopt, false, {ClaimOutcome::Kind::NotDue, ""}, std::nullopt},
      {"another's live claim, due", theirs_live, true, {ClaimOutcome::Kind::Busy, "OFFICE-PC/0123456789ab"}, theirs_live},
      {"another's live claim, not due", theirs_live, false, {ClaimOutcome::Kind::Busy, "OFFICE-PC/0123456789ab"},
       theirs_live},
      {"another's claim lapsing now", theirs_lapsed, true, {ClaimOutcome::Kind::Claimed, ""}, taken},
      {"this computer's own claim", mine, true, {ClaimOutcome::Kind::Claimed, ""}, taken},
      {"this computer's own claim, not due", mine, false, {ClaimOutcome::Kind::NotDue, ""}, mine},
  };
  for (const Case& c : cases) {
    core::RefreshState state;
    state.claim = c.claim;
    EXPECT_EQ(claim_refresh(state, "HOME/aaaaaaaaaaaa", c.due, now), c.outcome) << c.name;
    EXPECT_EQ(state.claim, c.after) << c.name;
  }
}

TEST(RefreshStatus, ShowsTheNextDueTimeAndTheClaimOnlyWhileItHolds) {
  core::DatasetSchema schema = scheduled_schema(1, every(60));
  core::RefreshState state;
  state.last_run_at = at("2026-03-02T10:00:00Z");
  state.last_status = core::RefreshStatus::Failed;
  state.last_message = "the server went away";
  state.last_rows = 12;
  // Set to show that it stays inside: neither of the two texts below mentions when the source
  // changed.
  state.source_changed_at = at("2026-03-02T09:00:00Z");
  state.claim = core::RefreshClaim{"OFFICE-PC/0123456789ab", at("2026-03-02T10:05:00Z")};
  // One second before the claim ends it is shown, and at 10:05:01, one second after, it is null
  // although the state still holds it. The next due time isn't stored in this state either; it is
  // worked out as the run at 10:00 plus 60 minutes.
  EXPECT_EQ(core::json::write_json_text(refresh_status(schema, state, "UTC", at("2026-03-02T10:04:59Z"))),
            R"({"lastRunAt":"2026-03-02T10:00:00Z","lastStatus":"failed","lastMessage":"the server went away",)"
            R"("lastRows":12,"nextDueAt":"2026-03-02T11:00:00Z","reloadSinceAt":null,)"
            R"("claim":{"claimedBy":"OFFICE-PC/0123456789ab","claimedUntil":"2026-03-02T10:05:00Z"}})");
  EXPECT_EQ(core::json::write_json_text(refresh_status(schema, state, "UTC", at("2026-03-02T10:05:01Z"))),
            R"({"lastRunAt":"2026-03-02T10:00:00Z","lastStatus":"failed","lastMessage":"the server went away",)"
            R"("lastRows":12,"nextDueAt":"2026-03-02T11:00:00Z","reloadSinceAt":null,"claim":null})");
  // A dataset that isn't a kept read has no next due time even with its schedule still in place,
  // and an empty state shows the status "never" in place of a missing value.
  schema.binding.mode = core::BindingMode::ReadThrough;
  EXPECT_EQ(core::json::write_json_text(refresh_status(schema, core::RefreshState{}, "UTC", at("2026-03-02T10:05:01Z"))),
            R"({"lastRunAt":null,"lastStatus":"never","lastMessage":"","lastRows":0,"nextDueAt":null,)"
            R"("reloadSinceAt":null,"claim":null})");
}

/// A computer tenant or library on an engine with a manual clock, datasets and connections in it,
/// a desktop state over a fake host, and a memory credential store.
struct RefreshPassWorld : engine::test::EngineFixture {
  static constexpr std::uint64_t kTenant = 7;
  static constexpr const char* kComputer = "HOME/aaaaaaaaaaaa";

  // The host gets its engine before the state is opened over it. That is why the state is opened
  // here and not where it is declared.
  RefreshPassWorld() {
    host->engine_ = engine;
    state = DesktopState::open({data.path(), "http://app.localhost", host, clock});
    services.credentials = credentials;
    services.import.clock = clock;
    services.import.tokens = platform::secure_token_source();
    // The map is empty, so no name can be resolved; the connection record below gives its host as
    // a numeric address.
    services.import.connect.resolver = std::make_shared<platform::MapHostResolver>();
  }

  // Writes both the schema and the catalog entry, under the same id. A tenant without a catalog
  // has nothing for a pass to look at, so a test that stored only the schema would not be testing
  // a scheduled dataset.
  void put_dataset(const core::DatasetSchema& schema) {
    put_schema(kTenant, schema);
    auto listing = engine::update_catalog(*engine, kTenant, [&schema](core::Catalog& catalog) -> std::expected<void, engine::EngineError> {
      core::DatasetSummary summary;
      summary.dataset_id = schema.dataset_id;
      summary.name = schema.name;
      // Putting the same dataset again replaces its entry instead of adding a second one.
      catalog.datasets.insert_or_assign(schema.dataset_id, std::move(summary));
      return {};
    });
    ASSERT_TRUE(run(std::move(listing)));
  }
  /// Connection "pg" signing in with `credential` ({"kind":"password","user":"ann"}, …).
  void put_connection(const std::string& credential) {
    // The credential is pasted in as it stands, so it has to be a complete JSON object and not a
    // quoted string.
    const std::string record =
        R"({"connectionId":"pg","name":"Sales DB","owner":{"kind":"library","workspaceId":7},)"
        R"("sourceType":"postgresql","host":"127.0.0.1","port":1,"database":"sales","credential":)" +
        credential + "}";
    ASSERT_TRUE(run(store.put_object(engine::connection_doc_path(kTenant, "pg"), record)));
  }
  // True means the tenant has at least one scheduled dataset, not that anything ran: a dataset
  // that isn't due, is claimed elsewhere or was refused gives true too.
  bool pass(RefreshTables& tables) { return pass_begun_at(tables, engine::utc_now(*engine)); }
  /// A pass whose time was taken at `begun` (earlier reads of the same pass took until now).
  bool pass_begun_at(RefreshTables& tables, const core::UtcDateTime& begun) {
    std::string computer(kComputer);
    std::string zone("UTC");
    // The context refers to the world's state and services and to the caller's tables without
    // owning them. That holds because `run` finishes the whole pass before this function returns.
    const RefreshPassContext context{*state, services, tables};
    return run(run_due_refreshes(context, kTenant, std::move(computer), std::move(zone), begun));
  }
  // Newest first, which is why the tests look at `runs()[0]` for the latest run. The limit of 500
  // is well above what the tests write, so the size is a true count.
  std::vector<core::RunLog> runs() {
    engine::RunFilter all;
    all.top = 500;
    return run(engine::list_runs(*engine, kTenant, all)).value();
  }
  // Unset as long as nobody has claimed or recorded anything for the dataset. The tests use that
  // to prove that a pass wrote nothing.
  std::optional<std::string> refresh_doc(std::uint64_t dataset) {
    return bytes(engine::dataset_refresh_path(kTenant, dataset));
  }

  tabrix::core::test::TempFolder data;
  std::shared_ptr<testing::FakeLibraryHost> host = std::make_shared<testing::FakeLibraryHost>();
  std::shared_ptr<DesktopState> state;
  std::shared_ptr<platform::CredentialStore> credentials = platform::make_memory_credential_store();
  RefreshServices services;
  // What this process remembers between passes. A test imitates a restart by running a pass with a
  // new, empty `RefreshTables` over the same store.
  RefreshTables tables;
};

/// After the first refused run of the world's dataset: none more within a day, from this process
/// or from `restarted` (a new one, which finds it in the run log), then one more.
void expect_one_refusal_a_day(RefreshPassWorld& w, RefreshTables& restarted) {
  // One minute short of a day since the first refusal. The dataset has been due many times by now,
  // so only the memory of that refusal keeps the passes quiet.
  w.clock->advance(std::chrono::hours(23) + std::chrono::minutes(59));
  EXPECT_TRUE(w.pass(w.tables));
  EXPECT_TRUE(w.pass(restarted)) << "a new process finds the refusal in the run log";
  EXPECT_EQ(w.runs().size(), 1u);

  // Exactly 24 hours after the first refusal, and that is already enough for the next.
  w.clock->advance(std::chrono::minutes(1));
  EXPECT_TRUE(w.pass(w.tables));
  EXPECT_EQ(w.runs().size(), 2u) << "24 hours later, one more";
  // The tables of the restarted process never saw the second refusal, which was made with
  // `w.tables`. The count stays at 2 because the run log is consulted again.
  EXPECT_TRUE(w.pass(restarted));
  EXPECT_EQ(w.runs().size(), 2u);
}

TEST(RunDueRefreshes, ATenantWithoutScheduledDatasetsAnswersFalseAndWritesNothing) {
  RefreshPassWorld w;
  // The very first pass meets a store without a catalog, which is an ordinary case and not an
  // error.
  EXPECT_FALSE(w.pass(w.tables)) << "no catalog at all";
  core::DatasetSchema unscheduled = scheduled_schema(1, std::nullopt);
  w.put_dataset(unscheduled);
  core::DatasetSchema gateway = scheduled_schema(2, every(60));
  query_of(gateway).connection = core::GatewayConnection{7, false};
  w.put_dataset(gateway);
  w.put_connection(R"({"kind":"none"})");
  // Both datasets are in the catalog and the connection exists, so the answer false rests on the
  // bindings alone: one has no schedule, the other goes through the gateway.
  EXPECT_FALSE(w.pass(w.tables));
  EXPECT_FALSE(w.refresh_doc(1));
  EXPECT_FALSE(w.refresh_doc(2));
  EXPECT_TRUE(w.runs().empty());
}

// No password is stored, yet no refusal is logged: being due is decided before the credential is
// looked for. The pass after 25 hours rules out that the daily allowance of refusals was hiding
// one.
TEST(RunDueRefreshes, ADailyTimeThatNeverFiresCountsAsScheduledYetIsNeverClaimedNorRefused) {
  RefreshPassWorld w;
  w.put_dataset(scheduled_schema(1, core::refresh::Daily{"7h30"}));
  w.put_connection(R"({"kind":"password","user":"ann"})");
  EXPECT_TRUE(w.pass(w.tables));
  w.clock->advance(std::chrono::hours(25));
  EXPECT_TRUE(w.pass(w.tables));
  EXPECT_FALSE(w.refresh_doc(1));
  EXPECT_TRUE(w.runs().empty());
}

// No connection is ever put, which is what "gone" means here. Unlike a missing password this
// counts as a run: it is claimed, recorded as failed, and next due a full hour later.
TEST(RunDueRefreshes, AConnectionGoneFromTheLibraryIsClaimedAndRecordedFailedEachTimeItIsDue) {
  RefreshPassWorld w;
  w.put_dataset(scheduled_schema(1, every(60)));
  EXPECT_TRUE(w.pass(w.tables));
  ASSERT_EQ(w.runs().size(), 1u);
  w.clock->advance(std::chrono::minutes(59));
  EXPECT_TRUE(w.pass(w.tables));
  EXPECT_EQ(w.runs().size(), 1u) << "not due again before its hour";
  w.clock->advance(std::chrono::minutes(1));
  EXPECT_TRUE(w.pass(w.tables));
  const std::vector<core::RunLog> runs = w.runs();
  ASSERT_EQ(runs.size(), 2u);
  for (const core::RunLog& run : runs) {
    EXPECT_EQ(run.outcome, core::RunOutcome::Failed);
    EXPECT_EQ(run.message, "the connection it is read through is no longer in the library");
    EXPECT_EQ(run.user_id, 0u);
    EXPECT_EQ(run.kind, core::RunKind::Refresh);
  }
  const auto doc = w.refresh_doc(1);
  ASSERT_TRUE(doc) << "the claim made the refresh state";
  // The claim is gone again although the state document exists: recording the failure released it,
  // so the dataset isn't blocked until the claim would have lapsed.
  EXPECT_EQ(doc->find("\"claim\""), std::string::npos) << *doc;
  EXPECT_NE(doc->find(R"("lastStatus":"failed")"), std::string::npos) << *doc;
}

TEST(RunDueRefreshes, AnotherComputersClaimIsPassedOverSilentlyAndTakenOnceItLapses) {
  RefreshPassWorld w;
  w.put_dataset(scheduled_schema(1, every(60)));
  const core::UtcDateTime now = engine::utc_now(*w.engine);
  // Built from whole seconds, so the end falls no later than 60 seconds from now, and advancing
  // the clock by 60 is enough to reach it.
  const core::UtcDateTime in_a_minute = core::UtcDateTime::from_unix_seconds(now.unix_seconds() + 60).value();
  auto claim = engine::update_refresh_state(*w.engine, RefreshPassWorld::kTenant, 1, [&](core::RefreshState& s) {
    s.claim = core::RefreshClaim{"OFFICE-PC/0123456789ab", in_a_minute};
  });
  ASSERT_TRUE(w.run(std::move(claim)));
  const auto before = w.refresh_doc(1);
  EXPECT_TRUE(w.pass(w.tables));
  // The document is compared byte for byte: passing over a claimed dataset must not rewrite its
  // state, not even with equal content in another form.
  EXPECT_EQ(w.refresh_doc(1), before);
  EXPECT_TRUE(w.runs().empty());

  w.clock->advance(seconds(60));
  EXPECT_TRUE(w.pass(w.tables));
  // The world has no connection, so this run fails. That is enough here, since a failed run is
  // still one that was claimed and recorded.
  ASSERT_EQ(w.runs().size(), 1u);
  EXPECT_EQ(w.refresh_doc(1)->find("OFFICE-PC"), std::string::npos) << "the claim taken over and released";
}

TEST(RunDueRefreshes, AMissingPasswordIsOneRefusedRunADayAlsoAcrossARestart) {
  RefreshPassWorld w;
  // A short interval on purpose: at every 15 minutes the dataset comes up about 96 times a day,
  // and just one of those may leave an entry.
  core::DatasetSchema schema = scheduled_schema(1, every(15));
  schema.binding.reload = core::ReloadRule(core::SnapshotOptions{});
  w.put_dataset(schema);
  w.put_connection(R"({"kind":"password","user":"ann"})");
  const core::UtcDateTime first = engine::utc_now(*w.engine);
  EXPECT_TRUE(w.pass(w.tables));
  std::vector<core::RunLog> runs = w.runs();
  ASSERT_EQ(runs.size(), 1u);
  // Starts as a copy of the actual entry because its id can't be foreseen. Each field the test
  // cares about is then set outright, so a wrong value there still shows up as a difference.
  core::RunLog expected = runs[0];
  expected.workspace_id = RefreshPassWorld::kTenant;
  expected.dataset_id = 1;
  expected.report_id = 0;
  expected.kind = core::RunKind::Refresh;
  expected.source = "query";
  expected.user_id = 0;
  expected.started_at = first;
  // Start and finish are equal because the manual clock stands still during the pass.
  expected.finished_at = first;
  expected.outcome = core::RunOutcome::Refused;
  expected.row_count.reset();
  expected.message =
      "Not refreshed on its schedule: no credential on this computer. Enter the connection's password on a computer "
      "that runs the schedule.";
  // The mode comes from the binding's reload rule, set to a snapshot above. It is logged although
  // nothing was read, while the row and removed counts stay unset.
  expected.mode = core::ReloadMode::Snapshot;
  expected.removed.reset();
  EXPECT_EQ(runs[0], expected);
  EXPECT_FALSE(w.refresh_doc(1)) << "a refusal claims nothing";

  RefreshTables restarted;
  expect_one_refusal_a_day(w, restarted);
}

TEST(RunDueRefreshes, RefusalsOfAnotherReasonOrOlderThanADayDoNotHoldTheNextBack) {
  struct Case {
    const char* name;
    std::int64_t age_seconds;
    const char* message;
    core::RunOutcome outcome;
    std::size_t entries_after;
  };
  // An earlier entry holds the next refusal back only if it was refused, its message contains the
  // words about the credential, and it is less than 86,400 seconds old. The first case has other
  // words in front and still counts; at exactly a day it no longer does. Two entries mean a new
  // refusal was added.
  const Case cases[] = {
      {"refused for want of a password an hour ago", 3600, "Not refreshed: no credential on this computer.",
       core::RunOutcome::Refused, 1},
      {"a day and a second ago", 86'401, "no credential on this computer", core::RunOutcome::Refused, 2},
      {"exactly a day ago", 86'400, "no credential on this computer", core::RunOutcome::Refused, 2},
      {"refused for another reason", 60, "the gateway is off", core::RunOutcome::Refused, 2},
      {"failed with the words", 60, "no credential on this computer", core::RunOutcome::Failed, 2},
  };
  for (const Case& c : cases) {
    // A new world for each case also means empty tables, so the run log is the only place where
    // the earlier refusal can be found.
    RefreshPassWorld w;
    w.put_dataset(scheduled_schema(1, every(15)));
    w.put_connection(R"({"kind":"password","user":"ann"})");
    const core::UtcDateTime now = engine::utc_now(*w.engine);
    core::RunLog earlier;
    earlier.dataset_id = 1;
    earlier.started_at = core::UtcDateTime::from_unix_seconds(now.unix_seconds() - c.age_seconds).value();
    earlier.outcome = c.outcome;
    earlier.message = c.message;
    ASSERT_TRUE(w.run(engine::create_run_record(*w.engine, RefreshPassWorld::kTenant, earlier)));
    EXPECT_TRUE(w.pass(w.tables));
    EXPECT_EQ(w.runs().size(), c.entries_after) << c.name;
  }
}

TEST(RunDueRefreshes, AConnectionThatCameWithAReportFileIsOneRefusedRunADayUntilSomeoneUsesIt) {
  RefreshPassWorld w;
  w.put_dataset(scheduled_schema(1, every(15)));
  // This kind of connection needs no password, so the refusal can't be put down to a missing one:
  // it comes from the note on the connection.
  w.put_connection(R"({"kind":"none"})");
  w.state->carried_connections().note(RefreshPassWorld::kTenant, "pg");
  // The same id listed in another workspace holds nothing back here, nor does this one there.
  w.state->carried_connections().note(8, "other");

  EXPECT_TRUE(w.pass(w.tables));
  std::vector<core::RunLog> runs = w.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].outcome, core::RunOutcome::Refused);
  EXPECT_EQ(runs[0].message,
            "Not refreshed on its schedule: its connection came with a report file; open the connection and test it "
            "on this computer first.");
  EXPECT_FALSE(w.refresh_doc(1)) << "a refusal claims nothing";

  RefreshTables restarted;
  expect_one_refusal_a_day(w, restarted);

  // Lifting the note takes effect at the next pass. The refusal made a moment ago is still within
  // its day, but it only holds back another refusal, not a run that may now go ahead.
  w.state->carried_connections().lift(RefreshPassWorld::kTenant, "pg");
  w.clock->advance(std::chrono::minutes(1));
  EXPECT_TRUE(w.pass(restarted));
  runs = w.runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].outcome, core::RunOutcome::Failed) << "claimed and read: no local API answers here; " << runs[0].message;
  // The state document appears only now, with the first run that was really claimed.
  EXPECT_TRUE(w.refresh_doc(1));
}

TEST(RunDueRefreshes, AStoredPasswordLetsTheRunBeClaimedAndRecorded) {
  RefreshPassWorld w;
  w.put_dataset(scheduled_schema(1, every(60)));
  w.put_connection(R"({"kind":"password","user":"ann"})");
  // Stored under the account number the state reports as current. An entry under another number
  // would leave this connection without a password and end in a refusal.
  ASSERT_TRUE(write_connection_secret(*w.credentials, "pg", w.state->current_account_number(),
                                      platform::SecretBytes(std::string_view("s3cret"))));
  EXPECT_TRUE(w.pass(w.tables));
  const std::vector<core::RunLog> runs = w.runs();
  ASSERT_EQ(runs.size(), 1u) << "no local API answers here, so the read fails, but it ran";
  // Failed and not Refused is the point: the password was found, so the dataset was claimed and
  // the read was tried.
  EXPECT_EQ(runs[0].outcome, core::RunOutcome::Failed);
  EXPECT_EQ(runs[0].message.find("s3cret"), std::string::npos);
  EXPECT_EQ(w.refresh_doc(1)->find("\"claim\""), std::string::npos);
}

TEST(RunDueRefreshes, AClaimRunsFromWhenItIsTakenNotFromWhenThePassBegan) {
  RefreshPassWorld w;
  w.put_dataset(scheduled_schema(1, every(60)));
  w.put_connection(R"({"kind":"none"})");
  const core::UtcDateTime taken = engine::utc_now(*w.engine);
  // The pass is made to look 50 minutes old. A claim lasts 70 minutes, so one counted from here
  // would have only 20 left when the read starts, and another computer could take the dataset
  // while it is still being read.
  const core::UtcDateTime begun = core::UtcDateTime::from_unix_seconds(taken.unix_seconds() - 50 * 60).value();
  EXPECT_TRUE(w.pass_begun_at(w.tables, begun));
  ASSERT_EQ(w.runs().size(), 1u);
  // What this computer last claimed is the base of its next due time and the claim's own start.
  EXPECT_EQ(w.tables.last_claim({RefreshPassWorld::kTenant, 1}), taken);
}

}  // namespace refresh_runner_testing
}  // namespace qvr::desktop
