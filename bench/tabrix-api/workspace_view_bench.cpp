// GET /v1/workspace of a workspace of 5,000 reports (50 of them deleted since), 500 folders in a
// tree two deep and 100 groups, with person and group grants on folders and reports, public links,
// embed settings and openings, warm caches. Through the API's server (authentication with the
// launch key, the route check, the handler, the answer's bytes) measured by wrk, beside the view
// built by `build_workspace_view` in process in the same run, its answer written out as the server
// would: one request after another (the reference of the ratio) and 32 at a time on one thread (the
// load wrk puts on the server). Once for the owner, who sees everything, and once for a viewer who
// sees what the grants to it and its groups open. Prints both rates, the ratio (goal: over HTTP at
// least 80% of the in-process rate), the p99 of each, the store reads per view in each run and the
// machine's load around the run. Without wrk an in-process client loop over keep-alive connections
// measures the server.
//
// The fixture is written as a seed would: datasets through the engine's creation, the reports'
// stored versions through the engine's version commit (what a save writes before its catalog
// entry), then the folders, groups, grants and report entries in one catalog update (5,000 saves
// would each rewrite the whole growing catalog twice), the deletions through the engine's report
// deletion and the openings through its activity record.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_api_library.hpp"
#include "http_bench_support.hpp"
#include "in_process_load.hpp"
#include "launch_key_server.hpp"
#include "platform/blocking_pool.hpp"
#include "run_awaitable.hpp"
#include "routes/api_route.hpp"
#include "routes/workspace/view.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/report/report_manifest.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/activity.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/reports/report_changes.hpp"
#include "tabrix-engine/reports/reports.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;
using bench::fail;
using bench::run_until_answered;

constexpr std::uint64_t kWorkspace = 7;
constexpr std::uint64_t kOwner = 1;
constexpr std::uint64_t kViewer = 12;
constexpr int kDatasets = 40;
constexpr int kBlockingDatasets = 4;  // their data source keeps reports from public links
constexpr int kReports = 5'000;
constexpr int kDeletedReports = 50;
constexpr int kTopFolders = 50;
constexpr int kFolders = 500;
constexpr int kGroups = 100;
constexpr int kPeople = 60;  // users 10 to 69 hold the grants and fill the groups
constexpr int kWriters = 16;
constexpr int kCallers = 32;
constexpr int kInProcessSeconds = 3;
constexpr int kWrkSeconds = 10;

core::UtcDateTime at(std::int64_t seconds) { return *core::UtcDateTime::from_unix_seconds(1'790'000'000 + seconds); }

std::uint64_t person(int i) { return 10 + static_cast<std::uint64_t>(i % kPeople); }

core::AccessLevel level(int i) { return static_cast<core::AccessLevel>(i % 3); }

core::Grant grant(int i, std::optional<core::UtcDateTime> expires = std::nullopt) {
  return core::Grant{.mode = level(i), .granted_by = kOwner, .expires_at = expires, .share = {}};
}

// Report r (from 0): its folder (every 25th at the top level), its three datasets and its kind.
std::optional<std::uint64_t> folder_of(int r) {
  if (r % 25 == 0) return std::nullopt;
  return 1 + static_cast<std::uint64_t>(r % kFolders);
}

std::vector<std::uint64_t> datasets_of(int r, const std::vector<std::uint64_t>& datasets) {
  return {datasets[r % kDatasets], datasets[(r + 7) % kDatasets], datasets[(r + 19) % kDatasets]};
}

core::json::Value definition_of(int r, const std::vector<std::uint64_t>& datasets) {
  core::json::Array listed;
  for (const std::uint64_t id : datasets_of(r, datasets))
    listed.push_back(core::json::Value(core::json::Object{{"datasetId", core::json::Value(id)}}));
  return core::json::Value(core::json::Object{{"reportName", core::json::Value(fmt::format("Report {}", r))},
                                              {"kind", core::json::Value(r % 4 == 0 ? "printable" : "dashboard")},
                                              {"datasets", core::json::Value(std::move(listed))},
                                              {"reportId", core::json::Value(static_cast<std::uint64_t>(r + 1))}});
}

// The stored versions of reports `first`, `first + step`, ... (ids r + 1), as a save commits them.
asio::awaitable<void> commit_reports(const store::DocumentStore& documents, const std::vector<std::uint64_t>& datasets,
                                     int first, int step, std::string& failure) {
  for (int r = first; r < kReports && failure.empty(); r += step) {
    const auto id = static_cast<std::uint64_t>(r + 1);
    core::ReportManifest manifest{1, id, fmt::format("Report {}", r), datasets_of(r, datasets), {}, kOwner, at(r), false};
    auto written = co_await engine::commit_report_version(documents, manifest, definition_of(r, datasets), kWorkspace,
                                                          id, std::nullopt);
    if (!written) failure = fmt::format("report {}: {}", id, written.error().to_string());
  }
}

// The folders, groups, grants and report entries of the workspace, as the routes that make them
// would leave them.
void seed_catalog(core::Catalog& c, const std::vector<std::uint64_t>& datasets) {
  for (int d = 0; d < kBlockingDatasets; ++d) c.datasets.at(datasets[d * 10]).binding.allow_public_reports = false;
  for (int f = 0; f < kFolders; ++f) {
    const auto id = static_cast<std::uint64_t>(f + 1);
    const std::optional<std::uint64_t> parent =
        f < kTopFolders ? std::nullopt : std::optional<std::uint64_t>(1 + static_cast<std::uint64_t>(f % kTopFolders));
    core::FolderSummary folder{id, fmt::format("Folder {}", f), parent, kOwner, at(f), at(f), {}, {}};
    folder.grants.insert_or_assign(person(f), grant(f));
    if (f % 3 == 0) folder.grants.insert_or_assign(person(f + 17), grant(f + 1));
    if (f % 5 == 0) folder.group_grants.insert_or_assign(1 + static_cast<std::uint64_t>(f % kGroups), grant(f));
    c.folders.insert_or_assign(id, std::move(folder));
  }
  c.next_folder_id = kFolders + 1;
  for (int g = 0; g < kGroups; ++g) {
    const auto id = static_cast<std::uint64_t>(g + 1);
    std::set<std::uint64_t> members;
    for (int m = 0; m < 8; ++m) members.insert(person(g * 3 + m * 7));
    c.groups.insert_or_assign(id, core::GroupSummary{id, fmt::format("Group {}", g), std::move(members), kOwner, at(g), at(g)});
  }
  c.next_group_id = kGroups + 1;
  for (int r = 0; r < kReports; ++r) {
    const auto id = static_cast<std::uint64_t>(r + 1);
    core::ReportSummary entry;
    entry.report_id = id;
    entry.name = fmt::format("Report {}", r);
    entry.version = 1;
    entry.dataset_ids = datasets_of(r, datasets);
    entry.dataset_count = entry.dataset_ids.size();
    entry.created_at = at(r);
    entry.updated_at = at(r);
    entry.folder_id = folder_of(r);
    entry.kind = r % 4 == 0 ? "printable" : "dashboard";
    entry.grants.insert_or_assign(person(r), grant(r, r % 7 == 0 ? std::optional(at(100'000 + r)) : std::nullopt));
    if (r % 4 == 1) entry.grants.insert_or_assign(person(r + 29), grant(r + 2));
    if (r % 3 == 0) entry.group_grants.insert_or_assign(1 + static_cast<std::uint64_t>(r % kGroups), grant(r));
    if (r % 10 == 0) {
      core::PublicLink link;
      link.enabled = r % 20 == 0;
      link.group_id = r % 30 == 0 ? std::optional<std::uint64_t>(1 + static_cast<std::uint64_t>(r % kGroups)) : std::nullopt;
      link.set_by = kOwner;
      link.set_at = at(r);
      link.token = fmt::format("{:0>43}", r);
      link.created_by = kOwner;
      link.created_at = at(r);
      link.recipients.insert_or_assign(fmt::format("tag{:09}", r), core::LinkRecipient{"Someone", kOwner, at(r), {}, {}, 0});
      entry.public_link = std::move(link);
    }
    if (r % 20 == 5) entry.embed = core::EmbedSetting{true, {"https://intranet.example"}, kOwner, at(r)};
    if (r % 50 == 3) {
      entry.keep = true;
      entry.kept_by = kOwner;
      entry.kept_at = at(r);
    }
    c.reports.insert_or_assign(id, std::move(entry));
  }
  c.next_report_id = kReports + 1;
}

std::expected<void, std::string> build_workspace(asio::io_context& io, api::ApiState& state) {
  std::vector<std::uint64_t> datasets;
  for (int d = 0; d < kDatasets; ++d) {
    core::DatasetInput input;
    input.name = fmt::format("Dataset {}", d);
    input.fields = {{"Region", core::FieldType::Text}, {"Amount", core::FieldType::Number}};
    auto made = run_until_answered(io, engine::create_dataset(*state.engine, kWorkspace, 0, kOwner, std::move(input)));
    if (!made) return std::unexpected(made.error().to_string());
    datasets.push_back(made->dataset_id);
  }
  std::string failure;
  int writing = kWriters;
  for (int w = 0; w < kWriters; ++w)
    asio::co_spawn(
        io,
        [&, w]() -> asio::awaitable<void> {
          co_await commit_reports(state.engine->store(), datasets, w, kWriters, failure);
          --writing;
        },
        asio::detached);
  io.restart();
  while (writing > 0) io.run_one();
  if (!failure.empty()) return std::unexpected(failure);
  auto seeded = run_until_answered(io, engine::update_catalog(*state.engine, kWorkspace,
                                                              engine::CatalogChange([&](core::Catalog& c) -> std::expected<void, engine::EngineError> {
                                                                seed_catalog(c, datasets);
                                                                return {};
                                                              })));
  if (!seeded) return std::unexpected(seeded.error().to_string());
  for (int k = 0; k < kDeletedReports; ++k) {
    auto deleted = run_until_answered(
        io, engine::delete_report(*state.engine, kWorkspace, 1 + static_cast<std::uint64_t>(k * (kReports / kDeletedReports) + 2), kOwner));
    if (!deleted) return std::unexpected(deleted.error().to_string());
  }
  core::LatestTimes opened;
  for (int r = 0; r < kReports; r += 2) opened.emplace(static_cast<std::uint64_t>(r + 1), at(200'000 + r));
  auto noted = run_until_answered(io, engine::record_opens(*state.engine, kWorkspace, opened, {}));
  if (!noted) return std::unexpected(noted.error().to_string());
  return {};
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

core::Principal viewer() {
  core::Principal you;
  you.user_id = kViewer;
  you.name = "Viewer";
  you.memberships = {{kWorkspace, core::AccountRole::Viewer, std::nullopt, false, std::nullopt}};
  return you;
}

// One caller's runs, in process and over HTTP; false when something did not answer as it should.
bool measure(asio::io_context& io, api::ApiState& state, const bench::CountingStore& counting, const char* who,
             const core::Principal& person) {
  const auto call = [&]() -> asio::awaitable<api::http::Response> {
    co_return api::operation_response(co_await api::build_workspace_view(state, person, kWorkspace));
  };
  // Warm: the first views load the catalog into the cache; the answer is then steady.
  for (int i = 0; i < 3; ++i) run_until_answered(io, call());
  const api::http::Response first = run_until_answered(io, call());
  if (first.status != 200) {
    std::fprintf(stderr, "the view answered %d %s\n", first.status, first.body.c_str());
    return false;
  }
  const auto same_answer = [&](const api::http::Response& answer) { return answer.body == first.body; };
  const bench::InProcessRun one_by_one = bench::in_process_load(io, counting, 1, kInProcessSeconds, call, same_answer);
  const bench::InProcessRun at_once = bench::in_process_load(io, counting, kCallers, kInProcessSeconds, call, same_answer);
  if (one_by_one.changed || at_once.changed) {
    std::fprintf(stderr, "the in-process answer changed\n");
    return false;
  }

  auto server = bench::LaunchKeyServer::start(state, person);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return false;
  }
  const bench::Probe probe{fmt::format("/v1/workspace?owner={}", kWorkspace),
                           {{"Authorization", "Bearer " + (*server)->key()}}};
  const std::string raw = bench::raw_answer((*server)->port(), probe);
  const bool same = raw.starts_with("HTTP/1.1 200") && raw.size() >= first.body.size() &&
                    raw.compare(raw.size() - first.body.size(), first.body.size(), first.body) == 0;
  if (!same) std::fprintf(stderr, "the server answered:\n%.2000s\n", raw.c_str());
  const bool by_wrk = bench::have_wrk();
  const std::string load_before = bench::load_average();
  const std::uint64_t reads_before = counting.reads.load();
  const auto over_http =
      by_wrk ? bench::wrk((*server)->port(), probe, kWrkSeconds) : bench::client_loop((*server)->port(), probe);
  const std::uint64_t http_reads = counting.reads.load() - reads_before;
  const std::string load_after = bench::load_average();
  server->reset();

  std::printf("\n%s: %zu folders, %zu reports, %zu person and %zu group grants, %zu groups listed (%zu-byte answer)\n",
              who, count_of(first.body, "\"createdBy\":") - count_of(first.body, "\"createdBy\":null"),
              count_of(first.body, "\"reportId\":"), count_of(first.body, "\"granteeId\":"),
              count_of(first.body, "\"groupId\":") - count_of(first.body, "\"memberCount\":") -
                  count_of(first.body, "\"enabled\":"),
              count_of(first.body, "\"memberCount\":"), first.body.size());
  std::printf("the server answers the bytes the handler builds in process: %s\n", same ? "yes" : "NO");
  const std::string measured_by = by_wrk ? fmt::format("wrk -t2 -c32 -d{}s", kWrkSeconds)
                                         : std::string("an in-process client loop (wrk is missing)");
  std::printf("HTTP measured by %s; load before %s, after %s\n", measured_by.c_str(), load_before.c_str(),
              load_after.c_str());
  if (!over_http) {
    std::fprintf(stderr, "wrk failed\n");
    return false;
  }
  std::printf("in process, one at a time   %10.1f req/s  p99 %8.3f ms  %8.1f store reads per view\n",
              one_by_one.measure.requests_per_second, one_by_one.measure.p99_ms, one_by_one.store_reads_per_call);
  std::printf("in process, 32 at a time    %10.1f req/s  p99 %8.3f ms  %8.1f store reads per view\n",
              at_once.measure.requests_per_second, at_once.measure.p99_ms, at_once.store_reads_per_call);
  std::printf("over HTTP                   %10.1f req/s  p99 %8.3f ms  %8.0f store reads in all\n",
              over_http->requests_per_second, over_http->p99_ms, static_cast<double>(http_reads));
  std::printf("ratio %.1f%% of the in-process rate (goal >= 80%%); %.1f%% of the rate 32 at a time\n",
              100.0 * over_http->requests_per_second / one_by_one.measure.requests_per_second,
              100.0 * over_http->requests_per_second / at_once.measure.requests_per_second);
  return same;
}

}  // namespace

int main() {
  std::shared_ptr<bench::CountingStore> counting;
  bench::ApiBenchLibrary library("workspace-view-bench-", api::default_server_settings(), 4, [&](auto files) {
    return counting = std::make_shared<bench::CountingStore>(std::move(files));
  });
  asio::io_context& io = library.io;

  // The workspace is written by one state and read by another, so that no cache of the writer
  // holds a document the fixture wrote past the engine.
  {
    api::ApiState writer = library.new_state();
    auto built = build_workspace(io, writer);
    api::clear_live_runner(writer);
    if (!built) return fail(built.error());
  }
  api::ApiState& state = library.state;
  std::printf("GET /v1/workspace, %d reports (%d deleted), %d folders, %d groups, warm caches\n", kReports,
              kDeletedReports, kFolders, kGroups);
  const bool owner = measure(io, state, *counting, "the owner", bench::bench_owner(kWorkspace));
  const bool member = measure(io, state, *counting, "a viewer in groups", viewer());
  return owner && member ? 0 : 1;
}
