// A query dataset's refreshes cut at every file operation: each refresh takes the claim in the
// refresh state, records its outcome there (and in the workspace's jobs through the jobs sync),
// and adds its run record; then the maintenance pass records a job's outcome and trims the run
// log, kept short here so that the trim has records to delete. After the reopen the refresh state
// tells of the last acknowledged refresh or a later one, never of one that was not asked for; the
// claim is the one of the refresh under way; every acknowledged run record is listed once, and so
// is every earlier one the trim keeps, while those it deletes are gone once it is acknowledged;
// the jobs document reads and never runs ahead of the refresh state; and the next refresh brings
// the jobs back in step, after which a trim keeps exactly the newest records, and all of it reads
// back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>

#include "durability_support.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/datasets/refresh_claims.hpp"
#include "tabrix-engine/live/runs.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"
#include "tabrix-engine/maintenance/tenant_jobs.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine::test {
// Apart from the other paths' names: the durability programs are built in batches of one unit.
namespace refresh_durability {
namespace {

constexpr std::uint64_t kQueryDataset = 8;
constexpr int kRefreshes = 3;
constexpr std::string_view kRunner = "pc-a/0123456789ab";
constexpr std::chrono::seconds kRefreshGap{60};
// The run records kept, and those laid out before the drive ("run 0", "run -1", ...), the last of
// them in the month before the refreshes': the trim after the refreshes keeps the refreshes'
// records and the newest prepared ones, and deletes the rest across the month's boundary.
constexpr std::size_t kRunsKept = 5;
constexpr int kPreparedRuns = 6;
// The prepared record `m` (0 or less) is the trim's to delete when it is not among the newest
// `kRunsKept` of the library the drive's refreshes leave.
constexpr int kTrimmedBelow = kRefreshes - static_cast<int>(kRunsKept) + 1;
static_assert(kTrimmedBelow > 1 - kPreparedRuns && kTrimmedBelow <= 0);

std::string claim_name(int n) { return fmt::format("claim {}", n); }
std::string refresh_name(int n) { return fmt::format("refresh {}", n); }
std::string run_name(int n) { return fmt::format("run {}", n); }
constexpr std::string_view kJobOutcome = "source-changes outcome";
constexpr std::string_view kTrim = "run-log trim";

// Refresh n runs at the start plus n gaps: its time names it in the refresh state and the jobs.
core::UtcDateTime refresh_time(int n) {
  return core::UtcDateTime::from_sys_time(crash_library_start() + n * kRefreshGap);
}

int refresh_at(const std::optional<core::UtcDateTime>& at) {
  for (int n = 1; n <= kRefreshes + 1; ++n)
    if (at == refresh_time(n)) return n;
  return at ? -1 : 0;
}

void prepare_query_dataset(CrashLibrary& library) {
  core::DatasetSchema schema;
  schema.dataset_id = kQueryDataset;
  schema.name = "Orders";
  schema.fields = {{1, "Region", core::FieldType::Text}};
  schema.next_field_id = 2;
  schema.next_filter_id = 1;
  schema.binding = plain_dataset_binding(*library.engine, kTenant, kQueryDataset);
  schema.binding.source = core::QvqlSource{};
  core::QueryDefinition query;
  query.text = "select 1 as Region";
  query.owner_user_id = kEditor;
  schema.query_definition = std::move(query);
  auto stored = library.run(store_first_dataset_documents(*library.engine, kTenant, kQueryDataset, schema));
  ASSERT_TRUE(stored) << stored.error().to_string();
  ASSERT_TRUE(library.run(ensure_tenant_jobs(*library.engine, kTenant)));
  library.run(sync_dataset_jobs(*library.engine, kTenant, kQueryDataset));
  for (int m = 0; m > -kPreparedRuns; --m) {
    core::RunLog before;
    before.dataset_id = kQueryDataset;
    before.started_at = core::UtcDateTime::from_sys_time(crash_library_start() + (m - 1) * kRefreshGap);
    before.message = run_name(m);
    ASSERT_TRUE(library.run(create_run_record(*library.engine, kTenant, before)));
  }
}

// One refresh as the runners record it: the claim, the outcome, the run record.
bool refresh(CrashLibrary& library, CrashLedger& ledger, int n) {
  library.clock->set_wall(crash_library_start() + n * kRefreshGap);
  ledger.attempt(claim_name(n));
  auto claimed =
      library.run(claim_dataset_refresh(*library.engine, kTenant, kQueryDataset, std::string(kRunner), true,
                                        sync_dataset_jobs));
  if (!claimed || claimed->held) return false;
  ledger.acknowledge(claim_name(n));

  ledger.attempt(refresh_name(n));
  const core::UtcDateTime at = refresh_time(n);
  const bool failed = n == 2;
  auto recorded = library.run(update_refresh_state(
      *library.engine, kTenant, kQueryDataset,
      [&](core::RefreshState& state) {
        state.last_run_at = at;
        state.last_status = failed ? core::RefreshStatus::Failed : core::RefreshStatus::Ok;
        state.last_message = failed ? refresh_name(n) : "";
        state.last_rows = failed ? state.last_rows : static_cast<std::uint64_t>(n);
        if (state.claim && state.claim->claimed_by == kRunner) state.claim.reset();
      },
      sync_dataset_jobs));
  if (!recorded) return false;
  ledger.acknowledge(refresh_name(n));

  ledger.attempt(run_name(n));
  core::RunLog log;
  log.dataset_id = kQueryDataset;
  log.source = "query";
  log.started_at = at;
  log.finished_at = at;
  log.outcome = failed ? core::RunOutcome::Failed : core::RunOutcome::Ok;
  log.message = run_name(n);
  if (!library.run(create_run_record(*library.engine, kTenant, std::move(log)))) return false;
  ledger.acknowledge(run_name(n));
  return true;
}

void drive_refreshes(CrashLibrary& library, CrashLedger& ledger) {
  for (int n = 1; n <= kRefreshes; ++n)
    if (!refresh(library, ledger, n)) return;
  ledger.attempt(std::string(kJobOutcome));
  const JobOutcome outcome{std::string(kSourceChangesJob), core::JobStatus::Ok, "", std::nullopt, std::nullopt};
  if (!library.run(record_job_outcomes(*library.engine, kTenant, std::span(&outcome, 1)))) return;
  ledger.acknowledge(std::string(kJobOutcome));
  ledger.attempt(std::string(kTrim));
  if (library.run(trim_run_logs(*library.engine, kTenant))) ledger.acknowledge(std::string(kTrim));
}

void check_refresh_state(CrashLibrary& library, CrashFindings& findings, int& last) {
  auto state = library.run(read_refresh_doc(*library.engine, kTenant, kQueryDataset));
  if (!state) return findings.torn("the refresh state does not read: " + state.error().to_string());
  last = refresh_at(state->last_run_at);
  if (last < 0) return findings.torn("the refresh state tells of a refresh at an unknown time");
  for (int n = 1; n <= last; ++n) findings.saw(refresh_name(n));
  const bool failed = last == 2;
  if (last > 0 && (state->last_status == core::RefreshStatus::Failed) != failed)
    findings.torn(fmt::format("refresh {} is recorded with another status", last));
  if (failed && state->last_message != refresh_name(last)) findings.torn("the failed refresh lost its message");
  // A refresh clears its own claim; one left is the claim of the refresh after the last recorded.
  int claims = last;
  if (state->claim) {
    const auto until =
        core::UtcDateTime::from_sys_time(crash_library_start() + (last + 1) * kRefreshGap + core::kRefreshClaimLength);
    if (state->claim->claimed_by != kRunner || state->claim->claimed_until != until)
      return findings.torn("the refresh state holds a claim nobody took");
    claims = last + 1;
  }
  for (int n = 1; n <= claims; ++n) findings.saw(claim_name(n));
}

void check_runs(CrashLibrary& library, const CrashLedger& ledger, CrashFindings& findings) {
  auto runs = library.run(list_runs(*library.engine, kTenant, RunFilter{kQueryDataset, std::nullopt, 500}));
  if (!runs) return findings.torn("the run log does not list: " + runs.error().to_string());
  std::map<std::string, int> prepared;
  for (int m = 0; m > -kPreparedRuns; --m) prepared[run_name(m)] = 0;
  for (const core::RunLog& log : *runs) {
    const auto found = prepared.find(log.message);
    if (found == prepared.end()) {
      findings.saw(log.message);
      continue;
    }
    ++found->second;
  }
  const bool trimming = ledger.was_attempted(kTrim);
  bool trimmed = true;
  for (int m = 0; m > -kPreparedRuns; --m) {
    const int listed = prepared[run_name(m)];
    const bool deletable = trimming && m < kTrimmedBelow;
    if (listed > 1) findings.doubled(fmt::format("prepared {} listed {} times", run_name(m), listed));
    if (listed == 0 && !deletable) findings.lost(fmt::format("prepared {}, which no trim deletes", run_name(m)));
    if (listed > 0 && m < kTrimmedBelow) trimmed = false;
  }
  if (trimmed) findings.saw(std::string(kTrim));
}

void check_jobs(CrashLibrary& library, CrashFindings& findings, int last) {
  auto jobs = library.run(store::get_json<core::JobsDocument>(library.store, tenant_jobs_path(kTenant)));
  if (!jobs || !*jobs) return findings.torn("the jobs document does not read");
  const core::JobsDocument& document = (*jobs)->document;
  const auto job = document.find(query_refresh_job_name(kQueryDataset));
  if (job == document.end()) return findings.lost("the dataset's refresh job");
  // The sync follows the refresh state's write and may be cut after it: the jobs may lag behind
  // the state, never run ahead of it.
  const int told = refresh_at(job->second.last_run_at);
  if (told < 0 || told > last)
    findings.torn(fmt::format("the jobs tell of refresh {} and the refresh state of {}", told, last));
  const auto detection = document.find(std::string(kSourceChangesJob));
  if (detection == document.end()) return findings.lost("the source-changes job");
  if (detection->second.last_run_at == refresh_time(kRefreshes)) findings.saw(std::string(kJobOutcome));
}

void check_refreshes(CrashLibrary& library, const CrashLedger& ledger, CrashFindings& findings) {
  int last = 0;
  check_refresh_state(library, findings, last);
  check_runs(library, ledger, findings);
  check_jobs(library, findings, last);
}

std::string refresh_next(CrashLibrary& library, const CrashLedger&) {
  CrashLedger ledger;
  // The claim of a refresh cut short holds on; the next refresh is the same runner's.
  if (!refresh(library, ledger, kRefreshes + 1)) return "the next refresh fails";
  auto runs = library.run(list_runs(*library.engine, kTenant, RunFilter{kQueryDataset, std::nullopt, 500}));
  if (!runs || runs->empty() || runs->front().message != run_name(kRefreshes + 1))
    return "the next run record is not the newest";
  if (!library.run(trim_run_logs(*library.engine, kTenant))) return "the next trim fails";
  auto kept = library.run(list_runs(*library.engine, kTenant, RunFilter{kQueryDataset, std::nullopt, 500}));
  if (!kept) return "the run log does not list after the next trim";
  if (kept->size() != kRunsKept) return fmt::format("the next trim keeps {} run records", kept->size());
  for (std::size_t i = 0; i < kRunsKept; ++i)
    if ((*kept)[i].message != (*runs)[i].message) return "the next trim keeps others than the newest records";
  return {};
}

// After the next refresh and trim, with fresh objects: the refresh state tells of the next refresh
// and holds no claim, the jobs are in step with it, and the run log lists the records the trim
// kept, newest first, the next refresh's first.
std::string read_refreshes_back(CrashLibrary& library, const CrashLedger&) {
  auto state = library.run(read_refresh_doc(*library.engine, kTenant, kQueryDataset));
  if (!state) return "the refresh state does not read: " + state.error().to_string();
  if (refresh_at(state->last_run_at) != kRefreshes + 1 || state->claim) return "the next refresh does not read back";
  auto jobs = library.run(store::get_json<core::JobsDocument>(library.store, tenant_jobs_path(kTenant)));
  if (!jobs || !*jobs) return "the jobs do not read";
  const auto job = (*jobs)->document.find(query_refresh_job_name(kQueryDataset));
  if (job == (*jobs)->document.end() || refresh_at(job->second.last_run_at) != kRefreshes + 1)
    return "the jobs are not in step with the next refresh";
  if (!(*jobs)->document.contains(std::string(kSourceChangesJob))) return "the source-changes job is gone";
  auto runs = library.run(list_runs(*library.engine, kTenant, RunFilter{kQueryDataset, std::nullopt, 500}));
  if (!runs) return "the run log does not list: " + runs.error().to_string();
  if (runs->size() != kRunsKept || runs->front().message != run_name(kRefreshes + 1))
    return fmt::format("the run log lists {} records, the newest not the next refresh's", runs->size());
  std::set<std::string> messages;
  for (std::size_t i = 0; i < runs->size(); ++i) {
    if (!messages.insert((*runs)[i].message).second) return (*runs)[i].message + " is listed twice";
    if (i > 0 && (*runs)[i - 1].started_at < (*runs)[i].started_at) return "the run log is not newest first";
  }
  return {};
}

EngineSettings short_run_log() {
  EngineSettings settings;
  settings.run_logs_kept = kRunsKept;
  return settings;
}

TEST(DurabilityRefresh, ClaimsOutcomesRunRecordsAndJobs) {
  expect_durable(CrashPath{
      .name = "refresh-state",
      .prepare = prepare_query_dataset,
      .drive = drive_refreshes,
      .check = check_refreshes,
      .next_write = refresh_next,
      .read_back = read_refreshes_back,
      .settings = short_run_log(),
  });
}

}  // namespace
}  // namespace refresh_durability
}  // namespace tabrix::engine::test
