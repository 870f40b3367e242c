// The cloud proxy's WebSocket bridge: 100,000 text messages of 1 KiB each sent by a page's socket
// (Node's `ws`) on the proxy's "/ws/report" and echoed back by the cloud's report socket (the fake
// cloud's "/v1/ws", which the bridge opens over TLS), against the same client on the fake's socket
// straight over TLS, turn by turn in one run. Both keep 64 messages in flight: the client sends
// the next as each echo comes back, and checks that every echo is the message it sent, in order.
// The proxy runs in this process on a runtime of four threads, as `start_cloud_proxy` starts it.
// The client times itself from its socket's opening to the last echo, so neither Node's start nor
// the handshakes count.
//
// Prints the median rates and their ratio, proxy / direct (goal: at least 0.5).
//
//   bridge_bench [--turns=N]   (3 by default)

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bench_folder.hpp"
#include "cloud_bench_support.hpp"
#include "cloud/cloud_proxy.hpp"
#include "shell_bench_support.hpp"
#include "tabrix-testing/fake_cloud.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace {

namespace cloud = qvr::shell::cloud;

constexpr std::string_view kBench = "bridge_bench";
constexpr int kMessages = 100'000;
constexpr int kMessageBytes = 1024;
constexpr int kInFlight = 64;
constexpr double kGoalRatio = 0.5;
constexpr std::string_view kKey = "bridge-bench-launch-key-0123456789abcdef";
constexpr std::string_view kReportHost = "api.reports.quorvia.localhost";

[[noreturn]] void fail(const std::string& what) { shell_bench::fail(kBench, what); }

/// The page: node client.js MODULES URL COUNT BYTES WINDOW [CA SERVERNAME]. Message i is i in
/// eight digits followed by filler to BYTES; prints the nanoseconds from the opening to the last
/// echo and exits 0, or says what went wrong and exits 1.
constexpr std::string_view kClient = R"(
const { createRequire } = require('node:module');
const fs = require('node:fs');
const path = require('node:path');
const [modules, url, count, bytes, window, ca, servername] = process.argv.slice(2);
const WebSocket = createRequire(path.join(modules, 'client.js'))('ws');
const total = Number(count);
const filler = 'm'.repeat(Number(bytes) - 8);
const message = (i) => String(i).padStart(8, '0') + filler;
const options = { perMessageDeflate: false };
if (ca) Object.assign(options, { ca: fs.readFileSync(ca), servername });
const ws = new WebSocket(url, options);
let sent = 0;
let got = 0;
let start = 0n;
ws.on('open', () => {
  start = process.hrtime.bigint();
  while (sent < Math.min(Number(window), total)) ws.send(message(sent++));
});
ws.on('message', (data, isBinary) => {
  const text = data.toString();
  if (isBinary || text !== message(got)) {
    console.error(`echo ${got} is not the message sent (${text.length} bytes, ${text.slice(0, 8)})`);
    process.exit(1);
  }
  ++got;
  if (sent < total) {
    ws.send(message(sent++));
  } else if (got === total) {
    console.log(String(process.hrtime.bigint() - start));
    ws.close(1000);
  }
});
ws.on('close', () => process.exit(got === total ? 0 : 1));
ws.on('error', (e) => {
  console.error(e.message);
  process.exit(1);
});
)";

/// Runs the client on `url` (with `tls` as its trailing arguments) and gives the seconds it timed.
double timed_client(const std::filesystem::path& script, const std::string& url, const std::string& tls) {
  const std::string command = "node '" + script.string() + "' '" + tabrix::core::test::FakeCloud::modules().string() +
                              "' '" + url + "' " + std::to_string(kMessages) + " " + std::to_string(kMessageBytes) +
                              " " + std::to_string(kInFlight) + tls;
  const auto printed = tabrix::core::test::run_program(command);
  if (!printed) fail("the client did not get every echo back: " + command);
  std::uint64_t nanoseconds = 0;
  const auto [end, ec] = std::from_chars(printed->data(), printed->data() + printed->size(), nanoseconds);
  if (ec != std::errc() || nanoseconds == 0 || (end != printed->data() + printed->size() && *end != '\n'))
    fail("the client printed no time: " + *printed);
  return static_cast<double>(nanoseconds) / 1e9;
}

double messages_per_second(double seconds) { return kMessages / seconds; }

}  // namespace

int main(int argc, char** argv) {
  const int turns = shell_bench::turns_flag(kBench, argc, argv, 3);
  if (!tabrix::core::test::FakeCloud::installed()) fail(tabrix::core::test::FakeCloud::missing_message());
  tabrix::core::test::FakeCloud fake;
  const BenchFolder folder("bridge-");
  const std::filesystem::path script = folder.path / "client.js";
  std::ofstream(script, std::ios::binary) << kClient;

  const std::string port = std::to_string(fake.port());
  cloud::CloudProxyOptions options;
  options.launch_key = std::string(kKey);
  options.data_folder = folder.path;
  options.cloud_mode = "on";
  options.bases = {"https://api.quorvia.localhost:" + port + "/api/",
                   "https://" + std::string(kReportHost) + ":" + port + "/v1/",
                   "wss://" + std::string(kReportHost) + ":" + port + "/v1/ws", "https://www.quorvia.localhost"};
  const shell_bench::BenchCloudProxy proxy(kBench, fake, std::move(options));
  const std::string through = "ws://127.0.0.1:" + std::to_string(proxy.port()) + "/ws/report?qvr_key=" + std::string(kKey);
  const std::string direct = "wss://127.0.0.1:" + port + "/v1/ws";
  const std::string tls = " '" + fake.ca_bundle_path().string() + "' " + std::string(kReportHost);

  std::vector<double> proxied, straight;
  for (int turn = 1; turn <= turns; ++turn) {
    proxied.push_back(timed_client(script, through, ""));
    straight.push_back(timed_client(script, direct, tls));
    std::printf("turn %d: %.0f / %.0f messages/s (proxy / direct)\n", turn, messages_per_second(proxied.back()),
                messages_per_second(straight.back()));
  }
  const double ratio = shell_bench::median(straight) / shell_bench::median(proxied);
  const double mib = static_cast<double>(kMessages) * kMessageBytes / (1 << 20);
  std::printf("%d messages of %d bytes echoed, %d in flight, medians of %d turns:\n", kMessages, kMessageBytes, kInFlight,
              turns);
  std::printf("  through the bridge %8.0f messages/s (%.1f MiB/s each way), straight to the cloud %8.0f messages/s "
              "(%.1f MiB/s), ratio %.3f (goal: at least %.2f) %s\n",
              messages_per_second(shell_bench::median(proxied)), mib / shell_bench::median(proxied),
              messages_per_second(shell_bench::median(straight)), mib / shell_bench::median(straight), ratio, kGoalRatio,
              ratio >= kGoalRatio ? "goal met" : "goal missed");
  return 0;
}
