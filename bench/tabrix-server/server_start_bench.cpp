// Starting the server: from the call of `open_server_state` on a fresh data folder to its "local api
// listening" record, in process, and from starting the built program to its first line on standard
// output (the URL), each over repeated starts with a clean shutdown between them; median and worst
// printed against the goal of 300 ms.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "tabrix-api/state/server_state.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;
using Clock = std::chrono::steady_clock;

constexpr double kGoalMs = 300;

/// Notes when the start logs that it listens; every other event is dropped.
class ListeningWatch final : public core::trace::Subscriber {
 public:
  void event(const core::trace::EventDef& def, std::span<const core::trace::FieldValue>) override {
    if (def.message == "local api listening") at.store(Clock::now());
  }
  std::atomic<Clock::time_point> at{};
};

std::vector<double> in_process_ms;
std::vector<double> program_ms;

void BM_OpenServerState(benchmark::State& state) {
  auto watch = std::make_shared<ListeningWatch>();
  const auto previous = core::trace::set_subscriber(watch);
  auto pool = std::make_shared<qvr::platform::BlockingPool>(qvr::platform::program_blocking_threads());
  for (auto _ : state) {
    core::test::TempFolder folder;
    asio::io_context io;
    api::ServerStartOptions options;
    options.data_folder = folder.path() / "data";
    const auto started = Clock::now();
    auto opened = store::test::run_on(io, api::open_server_state(std::move(options), api::ServerRuntime{io.get_executor(), pool}));
    const double ms = std::chrono::duration<double, std::milli>(watch->at.load() - started).count();
    if (!opened) {
      state.SkipWithError(opened.error().to_string().c_str());
      break;
    }
    state.SetIterationTime(ms / 1000);
    in_process_ms.push_back(ms);
    (*opened)->shutdown();
    io.restart();
    io.run();
  }
  core::trace::set_subscriber(previous);
}
BENCHMARK(BM_OpenServerState)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

/// Milliseconds from starting the program to reading its first line; negative when it printed none.
double start_program_once(const std::string& data_folder) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const auto started = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    // Its log records would interleave with the bench's report.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::execl(TABRIX_SERVER_PROGRAM, TABRIX_SERVER_PROGRAM, data_folder.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char c = 0;
  bool line = false;
  while (::read(fds[0], &c, 1) == 1)
    if (c == '\n') {
      line = true;
      break;
    }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(fds[0]);
  return line ? ms : -1;
}

void BM_StartProgram(benchmark::State& state) {
  for (auto _ : state) {
    core::test::TempFolder folder;
    const double ms = start_program_once((folder.path() / "data").string());
    if (ms < 0) {
      state.SkipWithError("the program printed no line");
      break;
    }
    state.SetIterationTime(ms / 1000);
    program_ms.push_back(ms);
  }
}
BENCHMARK(BM_StartProgram)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void print_row(const char* what, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-44s %10s\n", what, "not run");
    return;
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  std::printf("%-44s %10.1f %10.1f %8s\n", what, median, ms.back(), ms.back() < kGoalMs ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nstart to listening, on a fresh data folder (goal: under %.0f ms)\n", kGoalMs);
  std::printf("%-44s %10s %10s %8s\n", "start", "median ms", "worst ms", "goal met");
  print_row("open_server_state to \"local api listening\"", in_process_ms);
  print_row("program start to its url line", program_ms);
  return 0;
}
