// Starting the server: the built program from its exec to its first "/health" answered 200, on a
// fresh data folder with no library and with 5 scheduled libraries opened at its start, against
// the reference of the same run, `open_server_state` in process on a fresh folder up to its
// return (listening), each over repeated starts with a clean shutdown between them; median and
// worst printed against the goal of 300 ms, with each program's median over the reference's.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <memory>
#include <string>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "tabrix-api/server/server_state.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/start_lines.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;
using Clock = std::chrono::steady_clock;

constexpr double kGoalMs = 300;

/// Drops every log record: the bench measures the start, not the terminal.
class QuietSubscriber final : public core::trace::Subscriber {
 public:
  void event(const core::trace::EventDef&, std::span<const core::trace::FieldValue>) override {}
};

std::vector<double> in_process_ms;
std::vector<double> program_ms;
std::vector<double> scheduled_ms;

/// The number of scheduled libraries of the second program case.
constexpr int kScheduledLibraries = 5;

void BM_OpenServerState(benchmark::State& state) {
  const auto previous = core::trace::set_subscriber(std::make_shared<QuietSubscriber>());
  auto pool = std::make_shared<qvr::platform::BlockingPool>(qvr::platform::program_blocking_threads());
  for (auto _ : state) {
    core::test::TempFolder folder;
    asio::io_context io;
    api::ServerStartOptions options;
    options.data_folder = folder.path() / "data";
    const auto started = Clock::now();
    auto opened = store::test::run_on(io, api::open_server_state(std::move(options), api::ServerRuntime{io.get_executor(), pool}));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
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

/// Whether "GET /health" on `port` is answered 200.
bool health_is_ok(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    const std::string request = "GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char head[16] = {};
      std::size_t got = 0;
      while (got < 12) {
        const ssize_t n = ::read(fd, head + got, 12 - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ok = got == 12 && std::string_view(head, 12) == "HTTP/1.1 200";
    }
  }
  ::close(fd);
  return ok;
}

/// A data folder whose settings sign in a local profile of `libraries` workspaces, each scheduled
/// and with its library folder made.
void prepare_scheduled_folder(const std::filesystem::path& data, int libraries) {
  std::filesystem::create_directories(data);
  char now[32];
  const std::time_t t = std::time(nullptr);
  std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  std::string workspaces;
  std::string scheduled;
  for (int id = 1; id <= libraries; ++id) {
    if (id > 1) {
      workspaces += ",";
      scheduled += ",";
    }
    workspaces += "{\"workspaceId\":" + std::to_string(id) + ",\"name\":\"W" + std::to_string(id) +
                  "\",\"role\":\"owner\",\"ownerId\":null,\"saveAsDataset\":false}";
    scheduled += std::to_string(id);
    const auto library = data / "libraries" / std::to_string(id);
    std::filesystem::create_directories(library);
    std::ofstream(library / "library.json") << "{\"formatVersion\":1,\"workspaceId\":" << id
                                            << ",\"workspaceName\":\"W" << id
                                            << "\",\"createdAt\":\"2026-01-02T03:04:05Z\"}";
  }
  std::ofstream(data / "settings.json") << "{\"identity\":{\"userId\":42,\"name\":\"Ann\",\"workspaces\":["
                                        << workspaces << "]},\"signedInAt\":\"" << now
                                        << "\",\"scheduledLibraries\":[" << scheduled << "]}";
}

/// Milliseconds from starting the program to its first "/health" answered 200; negative when it
/// printed no URL line or never answered.
double start_program_once(const std::string& data_folder) {
  const auto started = Clock::now();
  // Its log records would interleave with the bench's report.
  core::test::ServerProcess program({TABRIX_SERVER_PROGRAM, data_folder},
                                    core::test::ProcessSetup{.piped = true, .error_file = "/dev/null"});
  double ms = -1;
  if (const auto lines = core::test::read_start_lines(program)) {
    for (int attempt = 0; attempt < 1000; ++attempt)
      if (health_is_ok(lines->port)) {
        ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        break;
      }
  }
  program.send(SIGTERM);
  (void)program.wait();
  return ms;
}

void run_program_starts(benchmark::State& state, int libraries, std::vector<double>& out) {
  for (auto _ : state) {
    core::test::TempFolder folder;
    const auto data = folder.path() / "data";
    if (libraries > 0) prepare_scheduled_folder(data, libraries);
    const double ms = start_program_once(data.string());
    if (ms < 0) {
      state.SkipWithError("the program never answered /health");
      break;
    }
    state.SetIterationTime(ms / 1000);
    out.push_back(ms);
  }
}

void BM_StartProgram(benchmark::State& state) { run_program_starts(state, 0, program_ms); }
BENCHMARK(BM_StartProgram)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_StartProgramWithScheduledLibraries(benchmark::State& state) {
  run_program_starts(state, kScheduledLibraries, scheduled_ms);
}
BENCHMARK(BM_StartProgramWithScheduledLibraries)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

double median_of(std::vector<double> ms) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void print_row(const char* what, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-44s %10s\n", what, "not run");
    return;
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double reference = median_of(in_process_ms);
  std::printf("%-44s %10.1f %10.1f %8s %8.2f\n", what, median, ms.back(), ms.back() < kGoalMs ? "yes" : "NO",
              reference > 0 ? median / reference : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nstart to serving, on a fresh data folder (goal: under %.0f ms; ratio: median over the\n"
              "in-process open_server_state's)\n",
              kGoalMs);
  std::printf("%-44s %10s %10s %8s %8s\n", "start", "median ms", "worst ms", "goal met", "ratio");
  print_row("open_server_state in process (reference)", in_process_ms);
  print_row("program exec to /health 200", program_ms);
  print_row("program exec to /health 200, 5 libraries", scheduled_ms);
  return 0;
}
