// The desktop program's first answer: from exec of the window run under the display rig to the
// page's answer to `host_info`, seen as the line of the front end's self-test asked for by the
// start's argument, against the
// reference of the same run, exec of the same program with `--headless` to its first "/health"
// answered 200. Each on a fresh data folder, over repeated starts ended by SIGTERM; the medians
// and worst printed against the goals (1.5 s for the window with software rendering, 100 ms
// headless), with the window's median over the headless one's.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tabrix-testing/display_rig.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/start_lines.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tabrix::core::test::ServerProcess;

constexpr double kWindowGoalMs = 1500;
constexpr double kHeadlessGoalMs = 100;

std::vector<double> window_ms;
std::vector<double> headless_ms;

double since_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// Whether "GET /health" on `port` is answered 200.
bool health_is_ok(std::uint16_t port) {
  const int fd = tabrix::core::test::connect_loopback(port);
  if (fd < 0) return false;
  const std::string request = "GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n";
  std::string head;
  if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buffer[64];
    for (ssize_t n; head.size() < 12 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      head.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return head.starts_with("HTTP/1.1 200");
}

void end(ServerProcess& program) {
  program.send(SIGTERM);
  (void)program.exit_within(std::chrono::seconds(30));
}

void BM_HeadlessFirstHealth(benchmark::State& state) {
  for (auto _ : state) {
    tabrix::core::test::TempFolder folder;
    const auto started = Clock::now();
    ServerProcess program({QVR_DESKTOP_PROGRAM, "--headless", "--data-folder", (folder.path() / "d").string()},
                          tabrix::core::test::ProcessSetup{
                              .piped = true,
                              .error_file = folder.path() / "stderr.txt",
                              .environment = {"XDG_RUNTIME_DIR=" + (folder.path() / "run").string()}});
    const auto lines = tabrix::core::test::read_start_lines(program);
    bool ok = lines.has_value();
    while (ok && !health_is_ok(lines->port))
      if (since_ms(started) > 30000) ok = false;
    const double ms = since_ms(started);
    if (!ok) {
      state.SkipWithError("the headless program did not answer");
      break;
    }
    state.SetIterationTime(ms / 1000);
    headless_ms.push_back(ms);
    end(program);
  }
}
BENCHMARK(BM_HeadlessFirstHealth)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_WindowFirstAnswer(benchmark::State& state) {
  if (auto missing = tabrix::core::test::DisplayRig::missing_program()) {
    state.SkipWithError((*missing + " is not installed").c_str());
    return;
  }
  tabrix::core::test::DisplayRig rig;
  if (!rig.failure().empty()) {
    state.SkipWithError(rig.failure().c_str());
    return;
  }
  const std::vector<std::string> environment = rig.environment();
  for (auto _ : state) {
    tabrix::core::test::TempFolder folder;
    const auto started = Clock::now();
    ServerProcess program({QVR_DESKTOP_PROGRAM, "--data-folder", (folder.path() / "d").string(),
                           R"(selftest:{"checks":[{"check":"host_info"}]})"},
                          tabrix::core::test::ProcessSetup{.piped = true, .environment = environment});
    bool answered = false;
    while (auto line = program.line(std::chrono::seconds(30))) {
      if (line->find("SELFTEST PASS host_info") != std::string::npos) {
        answered = true;
        break;
      }
    }
    const double ms = since_ms(started);
    if (!answered) {
      state.SkipWithError("the window's page got no answer");
      break;
    }
    state.SetIterationTime(ms / 1000);
    window_ms.push_back(ms);
    end(program);
  }
}
BENCHMARK(BM_WindowFirstAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double worst(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (window_ms.empty() || headless_ms.empty()) return 0;
  const double window = median(window_ms);
  const double headless = median(headless_ms);
  std::printf("window run, exec to the page's first answer: median %.1f ms, worst %.1f ms (goal %.0f ms)\n", window,
              worst(window_ms), kWindowGoalMs);
  std::printf("headless run, exec to the first /health 200: median %.1f ms, worst %.1f ms (goal %.0f ms)\n",
              headless, worst(headless_ms), kHeadlessGoalMs);
  std::printf("window over headless: %.1fx\n", headless > 0 ? window / headless : 0.0);
  return 0;
}
