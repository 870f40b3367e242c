// Dropping a staging tenant: "staging_drop" through `dispatch_command` (the frame, the local API's
// withdrawal and republication, the document store's listing and deletion of every key under
// "u{tenant}/") of a tenant holding 20,000 stored documents (200 dataset folders of 100 documents
// of 200 bytes), against `rm -rf` of a copy of the same tenant folder, turn by turn in one run.
// The folder is $TABRIX_BENCH_DIR, else the system's temporary folder; both trees are laid down by
// `cp -a` from one template and flushed, untimed, before each turn.
//
// Prints the ratio of the rates, documents a second of staging_drop / of rm -rf, from the best
// turn of each (goal: at least 0.5). The drop removes the documents and leaves their folders; rm
// removes both, so the goal leaves the store room for its listing and its frame.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench_folder.hpp"
#include "shell_bench_support.hpp"
#include "platform/blocking_pool.hpp"
#include "qvr-local-api/local_api.hpp"
#include "shell/ipc/dispatch.hpp"
#include "shell/ipc/ipc_call.hpp"
#include "shell/state/app.hpp"
#include "state/app_runtime.hpp"
#include "tabrix-core/json/value.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace shell = qvr::shell;

constexpr int kFolders = 200;
constexpr int kDocumentsPerFolder = 100;
constexpr int kDocuments = kFolders * kDocumentsPerFolder;
constexpr std::size_t kDocumentBytes = 200;
constexpr int kTurns = 3;
constexpr double kGoal = 0.5;

void write_bytes(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

void run_shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::abort();
  }
}

/// The local API on a data folder of the bench's, its runtime on a thread of its own, and the
/// shell's state over it.
class DropWorld {
 public:
  DropWorld() {
    runner_ = std::thread([this] { io_.run(); });
    qvr::local_api::LocalApiConfig config;
    config.server.data_folder = folder_.path / "data";
    api_ = shell_bench::start_bench_local_api("staging_drop_bench", io_, pool_, std::move(config));
    std::shared_ptr<shell::AppRuntime> runtime = shell::program_runtime(io_.get_executor(), pool_);
    auto app = std::make_shared<shell::App>();
    app->local_api = api_;
    app->runtime = std::move(runtime);
    registry_.register_app(std::move(app));
    lay_down_template();
  }
  ~DropWorld() {
    (void)asio::co_spawn(io_, qvr::local_api::shutdown_local_api(api_), asio::use_future).get();
    work_.reset();
    runner_.join();
  }
  DropWorld(const DropWorld&) = delete;
  DropWorld& operator=(const DropWorld&) = delete;

  /// A new staging tenant holding the template's documents, and a copy of its folder for rm.
  std::uint64_t fill_tenant() {
    const std::uint64_t tenant = api_->new_staging_tenant();
    const fs::path copy = folder_.path / "rm-copy";
    std::error_code ignored;
    fs::remove_all(copy, ignored);
    run_shell(fmt::format("cp -a '{}' '{}'", template_().string(), tenant_folder(tenant).string()));
    run_shell(fmt::format("cp -a '{}' '{}'", template_().string(), copy.string()));
    // Writeback of the copies would otherwise land in the turn's time.
    ::sync();
    return tenant;
  }

  /// How many documents the store lists for `tenant`.
  std::size_t listed(std::uint64_t tenant) {
    auto listing = api_->engine()->store().list_objects(fmt::format("u{}/", tenant));
    auto objects = asio::co_spawn(io_, std::move(listing), asio::use_future).get();
    return objects ? objects->size() : 0;
  }

  /// Drops `tenant` through the dispatcher and waits for the answer's body.
  std::string drop(std::uint64_t tenant) {
    std::promise<std::string> answered;
    shell::IpcCall call;
    call.name = "staging_drop";
    call.payload = tabrix::core::json::Value(tabrix::core::json::Object{{"tenant", tenant}});
    call.window = "main";
    call.webview = "main";
    call.resolver = shell::IpcResolver([&answered](shell::IpcAnswer answer) { answered.set_value(std::move(answer.body)); });
    shell::handle_ipc_call(registry_, std::move(call));
    return answered.get_future().get();
  }

  void remove_copy() { run_shell(fmt::format("rm -rf '{}'", (folder_.path / "rm-copy").string())); }

 private:
  [[nodiscard]] fs::path template_() const { return folder_.path / "template"; }
  [[nodiscard]] fs::path tenant_folder(std::uint64_t tenant) const {
    return folder_.path / "data" / "documents" / fmt::format("u{}", tenant);
  }

  // The documents as the shared file store keeps them: one file per object at its path.
  void lay_down_template() {
    std::string bytes(kDocumentBytes, ' ');
    for (int folder = 0; folder < kFolders; ++folder) {
      const fs::path rows = template_() / "datasets" / std::to_string(folder) / "rows";
      fs::create_directories(rows);
      for (int document = 0; document < kDocumentsPerFolder; ++document) {
        const std::string head = fmt::format(R"({{"folder":{},"document":{}}})", folder, document);
        std::copy(head.begin(), head.end(), bytes.begin());
        write_bytes(rows / fmt::format("{:04}.json", document), bytes);
      }
    }
  }

  BenchFolder folder_{"staging-drop-"};
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread runner_;
  std::shared_ptr<qvr::platform::BlockingPool> pool_ = std::make_shared<qvr::platform::BlockingPool>(2);
  std::shared_ptr<qvr::local_api::LocalApi> api_;
  shell::AppRegistry registry_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double g_drop_best = 1e300;
double g_rm_best = 1e300;

void BM_StagingDropAgainstRm(benchmark::State& state) {
  DropWorld world;
  // Once: the store sees every document, and the drop leaves none of them.
  const std::uint64_t checked = world.fill_tenant();
  if (world.listed(checked) != kDocuments) {
    state.SkipWithError("the store does not list the tenant's documents");
    return;
  }
  if (world.drop(checked) != "null" || world.listed(checked) != 0) {
    state.SkipWithError("staging_drop did not delete the tenant's documents");
    return;
  }
  world.remove_copy();
  for (auto _ : state) {
    const std::uint64_t tenant = world.fill_tenant();
    const auto dropping = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(world.drop(tenant));
    const double drop = seconds_since(dropping);
    const auto removing = std::chrono::steady_clock::now();
    world.remove_copy();
    const double rm = seconds_since(removing);
    state.SetIterationTime(drop);
    g_drop_best = std::min(g_drop_best, drop);
    g_rm_best = std::min(g_rm_best, rm);
  }
  state.counters["documents"] = kDocuments;
  state.counters["rm_s"] = g_rm_best;
}
BENCHMARK(BM_StagingDropAgainstRm)->UseManualTime()->Iterations(kTurns)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_drop_best == 1e300) return 0;
  const double drop_rate = kDocuments / g_drop_best;
  const double rm_rate = kDocuments / g_rm_best;
  std::printf("\nstaging_drop of %d documents %.3f s (%.0f documents/s), rm -rf %.3f s (%.0f documents/s)\n",
              kDocuments, g_drop_best, drop_rate, g_rm_best, rm_rate);
  std::printf("ratio of rates staging_drop / rm -rf %.2f (goal >= %.1f)\n", drop_rate / rm_rate, kGoal);
  return 0;
}
