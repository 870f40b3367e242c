// The cloud proxy's streaming: 200 MB uploaded and 200 MB downloaded by curl through the proxy
// (plain HTTP on loopback to the proxy, which relays over TLS to the fake cloud), against curl
// straight to the fake cloud over TLS, turn by turn in one run. The proxy runs in this process on
// a runtime of four threads, as `start_cloud_proxy` starts it; the fake cloud is Node's HTTPS
// server (testing/scripts/fake_cloud.mjs), which counts an upload's bytes and sends a download's
// from a repeating pattern.
//
// Prints the median rates and their ratio, proxy / direct, for each direction (goal: at least
// 0.8), and how much this process's peak resident memory (VmHWM) grew over the run (goal: less
// than 64 MB): the proxy must stream the bodies, never hold them.
//
//   proxy_stream_bench [--turns=N]   (3 by default)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_folder.hpp"
#include "cloud_bench_support.hpp"
#include "cloud/cloud_proxy.hpp"
#include "shell_bench_support.hpp"
#include "tabrix-api/query/heap_release.hpp"
#include "tabrix-testing/fake_cloud.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace {

namespace cloud = qvr::shell::cloud;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBench = "proxy_stream_bench";
constexpr std::uint64_t kBytes = 200'000'000;
constexpr double kGoalRatio = 0.8;
constexpr double kGoalGrowthMiB = 64;
constexpr std::string_view kKey = "proxy-bench-launch-key-0123456789abcdef";

[[noreturn]] void fail(const std::string& what) { shell_bench::fail(kBench, what); }

/// This process's peak resident memory, in KiB.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  fail("no VmHWM in /proc/self/status");
}

void write_upload(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot write " + file.string());
  std::string block(1 << 20, 'u');
  for (std::uint64_t left = kBytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) fail("cannot write " + file.string());
    left -= n;
  }
  ::close(fd);
}

/// Runs curl with `arguments` and gives the seconds it took; curl's "%{size_download}
/// %{size_upload} %{http_code}" must show the whole body moved with status 200.
double timed_curl(const std::string& arguments, bool upload) {
  const std::string command = "curl -sS -o /dev/null -w '%{size_download} %{size_upload} %{http_code}' " + arguments;
  const auto start = Clock::now();
  const auto printed = tabrix::core::test::run_program(command);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!printed) fail("curl failed: " + command);
  unsigned long long down = 0;
  unsigned long long up = 0;
  unsigned status = 0;
  if (std::sscanf(printed->c_str(), "%llu %llu %u", &down, &up, &status) != 3 || status != 200 ||
      (upload ? up : down) != kBytes)
    fail("curl moved less than the whole body: " + *printed + " for " + command);
  return seconds;
}

double mb_per_second(double seconds) { return static_cast<double>(kBytes) / 1e6 / seconds; }

}  // namespace

int main(int argc, char** argv) {
  const int turns = shell_bench::turns_flag(kBench, argc, argv, 3);
  if (!tabrix::core::test::FakeCloud::installed()) fail(tabrix::core::test::FakeCloud::missing_message());
  if (!tabrix::core::test::has_program("curl")) fail("curl is not installed");
  tabrix::core::test::FakeCloud fake;
  const BenchFolder folder("proxy-stream-");
  const std::filesystem::path upload = folder.path / "upload.bin";
  write_upload(upload);

  // The heaps as the program sets them up before it serves.
  tabrix::api::share_serving_heaps();
  const std::string host = "api.quorvia.localhost:" + std::to_string(fake.port());
  cloud::CloudProxyOptions options;
  options.launch_key = std::string(kKey);
  options.data_folder = folder.path;
  options.bases = {"https://" + host + "/api/", "", "", "https://www.quorvia.localhost"};
  std::optional<shell_bench::BenchCloudProxy> started(std::in_place, kBench, fake, std::move(options));
  const std::string proxy = "http://127.0.0.1:" + std::to_string(started->port()) + "/api/v1/";
  const std::string direct = "--cacert '" + fake.ca_bundle_path().string() + "' --resolve " + host +
                             ":127.0.0.1 https://" + host + "/api/v1/";
  const std::string key = "qvr_key=" + std::string(kKey);
  const std::string put = "-T '" + upload.string() + "' ";
  const std::string download = "bytes=" + std::to_string(kBytes);

  const long peak_before = peak_kib();
  std::vector<double> up_proxy, up_direct, down_proxy, down_direct;
  for (int turn = 1; turn <= turns; ++turn) {
    up_proxy.push_back(timed_curl(put + "'" + proxy + "up?" + key + "'", true));
    up_direct.push_back(timed_curl(put + direct + "up", true));
    down_proxy.push_back(timed_curl("'" + proxy + "down?" + download + "&" + key + "'", false));
    down_direct.push_back(timed_curl(direct + "down?" + download, false));
    std::printf("turn %d: upload %.0f / %.0f MB/s, download %.0f / %.0f MB/s (proxy / direct)\n", turn,
                mb_per_second(up_proxy.back()), mb_per_second(up_direct.back()), mb_per_second(down_proxy.back()),
                mb_per_second(down_direct.back()));
  }
  const double growth_mib = static_cast<double>(peak_kib() - peak_before) / 1024.0;

  started.reset();

  const double up_ratio = shell_bench::median(up_direct) / shell_bench::median(up_proxy);
  const double down_ratio = shell_bench::median(down_direct) / shell_bench::median(down_proxy);
  std::printf("%llu bytes each way, medians of %d turns:\n", static_cast<unsigned long long>(kBytes), turns);
  std::printf("  upload   through the proxy %8.0f MB/s, straight to the cloud %8.0f MB/s, ratio %.3f (goal: at least %.2f) %s\n",
              mb_per_second(shell_bench::median(up_proxy)), mb_per_second(shell_bench::median(up_direct)), up_ratio, kGoalRatio,
              up_ratio >= kGoalRatio ? "goal met" : "goal missed");
  std::printf("  download through the proxy %8.0f MB/s, straight to the cloud %8.0f MB/s, ratio %.3f (goal: at least %.2f) %s\n",
              mb_per_second(shell_bench::median(down_proxy)), mb_per_second(shell_bench::median(down_direct)), down_ratio, kGoalRatio,
              down_ratio >= kGoalRatio ? "goal met" : "goal missed");
  std::printf("  peak resident memory grew by %.1f MiB (goal: less than %.0f MiB) %s\n", growth_mib, kGoalGrowthMiB,
              growth_mib < kGoalGrowthMiB ? "goal met" : "goal missed");
  return 0;
}
