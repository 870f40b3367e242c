// GET /v1/workspace/export of a workspace holding one stored dataset of 1,000,000 rows x 10
// columns (five texts, five numbers), received by curl into /dev/null over the API's server (the
// launch key, the route check, the export task, the CSV of every page, the streaming ZIP writer,
// the bounded download channel, chunked HTTP), against GET /v1/datasets/{id}/records paging the
// same rows by 5,000 through one curl process on one kept-alive connection (the reference: what a
// client paging the rows itself gets). Both run in the same process over the same engine, after one
// untimed pass of each, in three turns each (the best of each counts). Prints the rows per second of
// both and the ratio (goal: the export at least 0.8x the paging), and the peak resident memory the
// process reaches during one export (the peak reset just before it), and that peak over the memory
// it held before, for the 1,000,000-row workspace and for one of 250,000 rows of the same form:
// figures flat in the row count show the archive is streamed, not built up. The same for GET
// /v1/reports/{id}/export, the report file of a report over a dataset of the same form (in
// workspaces of their own, so that the workspace export holds no report document).

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "bench_api_library.hpp"
#include "curl_run.hpp"
#include "imported_dataset.hpp"
#include "run_awaitable.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-engine/reports/report_changes.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;
using bench::fail;
using bench::seconds_since;

constexpr std::uint64_t kLarge = 7;  // the workspace of 1,000,000 rows
constexpr std::uint64_t kSmall = 8;  // the workspace of 250,000 rows
constexpr std::uint64_t kLargeReport = 9;   // a report over 1,000,000 rows
constexpr std::uint64_t kSmallReport = 10;  // a report over 250,000 rows
constexpr std::uint64_t kLargeRows = 1'000'000;
constexpr std::uint64_t kSmallRows = 250'000;
constexpr std::uint64_t kPage = 5'000;
constexpr int kTurns = 3;

/// A report over `dataset` of `workspace`; its id.
std::optional<std::uint64_t> seed_report(asio::io_context& io, engine::Engine& engine, std::uint64_t workspace,
                                         std::uint64_t dataset) {
  core::json::Value definition = core::json::Object{
      {"reportName", "Board"}, {"datasets", core::json::Array{core::json::Object{{"datasetId", dataset}}}}};
  auto saved = bench::run_until_answered(
      io, engine::save_report(engine, workspace, 0, 0, 1, std::nullopt, std::move(definition)));
  if (!saved) return std::nullopt;
  return saved->manifest.report_id;
}

/// A kilobyte figure of /proc/self/status ("VmRSS", "VmHWM").
std::uint64_t status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  return 0;
}

/// Resets the process's peak resident memory to what it holds now.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

/// Every page of the records route for `rows` rows of `dataset`, fetched in order by one curl
/// process over one connection; its seconds and whether every page answered 200.
std::optional<double> page_records(std::uint16_t port, const std::string& key, std::uint64_t workspace,
                                   std::uint64_t dataset, std::uint64_t rows, const std::string& folder) {
  const std::string config = folder + "/records.curl";
  {
    std::ofstream out(config);
    for (std::uint64_t cursor = 0; cursor < rows; cursor += kPage)
      out << fmt::format("url = \"http://127.0.0.1:{}/v1/datasets/{}/records?owner={}&limit={}&cursor={}\"\n"
                         "output = \"/dev/null\"\n",
                         port, dataset, workspace, kPage, cursor);
  }
  const std::string command = fmt::format(
      "curl -s -w '%{{http_code}}\\n' -H 'Authorization: Bearer {}' -K '{}'", key, config);
  const auto start = std::chrono::steady_clock::now();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[1 << 12];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  const double seconds = seconds_since(start);
  std::uint64_t ok = 0;
  for (std::size_t at = out.find("200\n"); at != std::string::npos; at = out.find("200\n", at + 4)) ++ok;
  if (ok != (rows + kPage - 1) / kPage) return std::nullopt;
  return seconds;
}

struct ExportRun {
  double seconds = 0;
  std::string printed;
  std::uint64_t peak_kib = 0;  ///< the peak resident memory during the export
  std::uint64_t over_kib = 0;  ///< that peak over the memory held before the export
};

/// One download of `target` through curl, the process's peak memory reset just before it.
std::optional<ExportRun> download(std::uint16_t port, const std::string& key, const std::string& target) {
  const std::uint64_t before = status_kib("VmRSS");
  if (!reset_peak()) return std::nullopt;
  const auto run = bench::curl_get(port, target, key, false);
  if (!run || run->printed.rfind("200 ", 0) != 0) return std::nullopt;
  const std::uint64_t peak = status_kib("VmHWM");
  return ExportRun{run->seconds, run->printed, peak, peak > before ? peak - before : 0};
}

std::optional<ExportRun> export_workspace(std::uint16_t port, const std::string& key, std::uint64_t workspace) {
  return download(port, key, fmt::format("/v1/workspace/export?owner={}", workspace));
}

std::optional<ExportRun> export_report(std::uint16_t port, const std::string& key, std::uint64_t workspace,
                                       std::uint64_t report) {
  return download(port, key, fmt::format("/v1/reports/{}/export?owner={}", report, workspace));
}

/// The best of `kTurns` turns of `run`; none when one failed.
template <class Run>
std::optional<ExportRun> best_of_turns(Run run) {
  std::optional<ExportRun> best;
  for (int turn = 0; turn < kTurns; ++turn) {
    auto one = run();
    if (!one) return std::nullopt;
    if (!best || one->seconds < best->seconds) best = std::move(one);
  }
  return best;
}

}  // namespace

int main() {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) return fail("curl is missing");
  bench::ApiBenchLibrary library("export-download-bench-", api::default_server_settings(), 4);
  asio::io_context& io = library.io;
  api::ApiState& state = library.state;
  const std::string folder = library.folder.path.string();
  core::Principal owner = bench::bench_owner(kLarge);
  for (const std::uint64_t workspace : {kSmall, kLargeReport, kSmallReport})
    owner.memberships.push_back({workspace, core::AccountRole::Owner, std::nullopt, false, std::nullopt});
  owner.iat = 0;
  owner.exp = std::int64_t{1} << 40;

  std::fprintf(stderr, "importing twice %llu + %llu rows...\n", static_cast<unsigned long long>(kLargeRows),
               static_cast<unsigned long long>(kSmallRows));
  const auto import_start = std::chrono::steady_clock::now();
  const auto large = bench::store_export_dataset(io, *state.engine, kLarge, kLargeRows);
  const auto small = bench::store_export_dataset(io, *state.engine, kSmall, kSmallRows);
  const auto large_reported = bench::store_export_dataset(io, *state.engine, kLargeReport, kLargeRows);
  const auto small_reported = bench::store_export_dataset(io, *state.engine, kSmallReport, kSmallRows);
  if (!large || !small || !large_reported || !small_reported) return fail("the import failed");
  const auto large_report = seed_report(io, *state.engine, kLargeReport, *large_reported);
  const auto small_report = seed_report(io, *state.engine, kSmallReport, *small_reported);
  if (!large_report || !small_report) return fail("the report could not be saved");
  const double import_seconds = seconds_since(import_start);

  auto server = library.serve(owner);
  if (!server) return fail(server.error());
  const std::string& key = (*server)->key();
  const std::uint16_t port = (*server)->port();

  // One untimed pass of each, then the timed turns, taken in turn so that a busy moment of the
  // machine falls on one turn rather than on one side.
  if (!export_workspace(port, key, kLarge)) return fail("the workspace export failed");
  if (!page_records(port, key, kLarge, *large, kLargeRows, folder)) return fail("the paging failed");
  double paging_seconds = 1e9;
  std::optional<ExportRun> exported;
  for (int turn = 0; turn < kTurns; ++turn) {
    const auto paged = page_records(port, key, kLarge, *large, kLargeRows, folder);
    if (!paged) return fail("the paging failed");
    paging_seconds = std::min(paging_seconds, *paged);
    const auto run = export_workspace(port, key, kLarge);
    if (!run) return fail("the workspace export failed");
    if (!exported || run->seconds < exported->seconds) exported = run;
  }
  const auto small_run = export_workspace(port, key, kSmall);
  const auto large_again = export_workspace(port, key, kLarge);
  if (!small_run || !large_again) return fail("the workspace export failed");

  if (!export_report(port, key, kLargeReport, *large_report)) return fail("the report export failed");
  const auto reported = best_of_turns([&] { return export_report(port, key, kLargeReport, *large_report); });
  const auto small_reported_run = export_report(port, key, kSmallReport, *small_report);
  const auto large_reported_again = export_report(port, key, kLargeReport, *large_report);
  if (!reported || !small_reported_run || !large_reported_again) return fail("the report export failed");
  server->reset();

  const double paging_rate = static_cast<double>(kLargeRows) / paging_seconds;
  const double export_rate = static_cast<double>(kLargeRows) / exported->seconds;
  std::printf("workspace export, %llu stored rows x 10 columns (imported in %.1f s)\n",
              static_cast<unsigned long long>(kLargeRows), import_seconds);
  std::printf("GET records by %llu through one curl      %12.0f rows/s  (%.3f s)\n",
              static_cast<unsigned long long>(kPage), paging_rate, paging_seconds);
  std::printf("GET workspace/export through curl        %12.0f rows/s  (%.3f s, status and bytes: %s)\n",
              export_rate, exported->seconds, exported->printed.c_str());
  std::printf("ratio %.2fx of the paging rate (goal >= 0.8x)\n", export_rate / paging_rate);
  const auto mib = [](std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; };
  const auto print_memory = [&](const ExportRun& large_run, const ExportRun& small_one) {
    std::printf("peak RSS during one download: %.1f MiB (%.1f MiB over the memory before) at %llu rows, "
                "%.1f MiB (%.1f MiB over) at %llu rows\n",
                mib(large_run.peak_kib), mib(large_run.over_kib), static_cast<unsigned long long>(kLargeRows),
                mib(small_one.peak_kib), mib(small_one.over_kib), static_cast<unsigned long long>(kSmallRows));
  };
  print_memory(*large_again, *small_run);
  const double report_rate = static_cast<double>(kLargeRows) / reported->seconds;
  std::printf("GET reports/{id}/export through curl     %12.0f rows/s  (%.3f s, status and bytes: %s)\n",
              report_rate, reported->seconds, reported->printed.c_str());
  std::printf("ratio %.2fx of the paging rate (goal >= 0.8x)\n", report_rate / paging_rate);
  print_memory(*large_reported_again, *small_reported_run);
  return 0;
}
