// The IPC dispatcher's cost on a synchronous command: "library_list" for a principal of 50
// editing memberships, through `dispatch_command` and its frame (the exact name lookup, the
// state and argument steps, the body, the JSON text, the resolver) into a resolver that keeps the
// answer, against `library_list` and `write_json_text` called directly; turn by turn in one run.
// Goal: at most 1.2 times the direct call's time. Both sides answer the same bytes, checked
// before the turns.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_folder.hpp"
#include "paired_turns.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/desktop/library_host.hpp"
#include "qvr-desktop-core/desktop/library_list.hpp"
#include "shell/ipc/dispatch.hpp"
#include "shell/ipc/ipc_call.hpp"
#include "shell/state/app.hpp"
#include "tabrix-core/desktop/identity.hpp"
#include "tabrix-core/json/form.hpp"

namespace {

namespace core = tabrix::core;
namespace desktop = qvr::desktop;
namespace shell = qvr::shell;

constexpr int kMemberships = 50;
constexpr int kTurns = 5000;

/// A loopback API with every other library open and nothing behind it: the list asks only which
/// libraries are open.
class OpenLibraries final : public desktop::LibraryHost {
 public:
  [[nodiscard]] std::vector<std::uint64_t> list_open_libraries() const override {
    std::vector<std::uint64_t> open;
    for (std::uint64_t id = 1; id <= kMemberships; id += 2) open.push_back(id);
    return open;
  }
  [[nodiscard]] std::optional<std::filesystem::path> open_library_folder(std::uint64_t) const override {
    return std::nullopt;
  }
  boost::asio::awaitable<std::expected<qvr::desktop::LibraryLocation, qvr::connect::CmdError>> open_library(
      std::string, std::filesystem::path, std::uint64_t) override {
    co_return std::unexpected(qvr::connect::CmdError{"failed", "not in the bench", {}, {}, {}});
  }
  void close_library(std::uint64_t) override {}
  void set_desktop_identity(core::ActingPrincipal) override {}
  [[nodiscard]] std::uint16_t port() const override { return 1; }
  [[nodiscard]] std::string launch_key() const override { return "bench"; }
  [[nodiscard]] std::shared_ptr<tabrix::engine::Engine> engine() const override { return nullptr; }
};

tabrix::bench::PairRow g_list{"library_list of 50 memberships: dispatch_command vs direct"};

void BM_LibraryList(benchmark::State& state) {
  const BenchFolder folder("dispatch_bench");
  auto desktop_state = desktop::DesktopState::open({folder.path, "http://qvr.localhost", std::make_shared<OpenLibraries>()});
  core::Identity ann{7, "Ann", {}};
  for (std::uint64_t id = 1; id <= kMemberships; ++id)
    ann.workspaces.push_back({id, "Workspace " + std::to_string(id), core::AccountRole::Editor, 7, false});
  (void)desktop_state->identity_set(std::move(ann));
  auto app = std::make_shared<shell::App>();
  app->desktop = desktop_state;
  shell::AppRegistry registry;
  registry.register_app(app);

  std::string answered;
  auto through_dispatch = [&] {
    shell::IpcCall call;
    call.name = "library_list";
    call.payload = core::json::Value(core::json::Object{});
    call.window = "main";
    call.webview = "main";
    call.resolver = shell::IpcResolver([&answered](shell::IpcAnswer answer) { answered = std::move(answer.body); });
    (void)shell::dispatch_command(registry, std::move(call));
  };
  std::string direct;
  auto called_directly = [&] { direct = core::json::write_json_text(desktop::library_list(*desktop_state)); };

  through_dispatch();
  called_directly();
  if (answered != direct || desktop::library_list(*desktop_state).size() != kMemberships) {
    state.SkipWithError("the dispatcher's answer differs from the direct call's");
    return;
  }
  tabrix::bench::run_pair_turns(state, CLOCK_THREAD_CPUTIME_ID, g_list, direct.size(), through_dispatch,
                                called_directly);
}

BENCHMARK(BM_LibraryList)->UseManualTime()->Iterations(kTurns)->Unit(benchmark::kMicrosecond);

void print_summary() {
  if (g_list.ours_mbps == 0) return;
  std::printf("\n%-60s %9s %9s %11s\n", "dispatch_command vs the direct call (MB/s, median)", "answer KB", "ours",
              "time ratio");
  std::printf("%-60s %9.1f %9.1f %11.2f\n", g_list.what, g_list.megabytes * 1000, g_list.ours_mbps,
              g_list.reference_mbps / g_list.ours_mbps);
  std::printf("goal: a time ratio of at most 1.2\n");
}

}  // namespace

int main(int argc, char** argv) { return tabrix::bench::run_paired_benchmarks(argc, argv, print_summary); }
