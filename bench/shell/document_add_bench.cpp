// A report file added as the user's page adds it: "document_add_to_library" through
// `dispatch_command` (the frame, the header and membership checks, the file opened, each of its 20
// datasets' typed statement stored on, or found again in, the approvals of the library connection
// it carries, then the engine's intake of the prepared file into library 7), against POST
// "/v1/reports/import?owner=7" of the same bytes to the local API of the same process (the
// intake alone, over loopback HTTP). Each dataset carries 1,000 rows of text, number and date.
// The file is made by tabrix-qvrr's writer and zipped by Python's zipfile.
//
// The two take turns, each adding the file anew, for --turns=N turns (default 5); prints each
// turn, both medians and the ratio of the times ours / the intake's (goal: at most 1.5).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_folder.hpp"
#include "shell_bench_support.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/credential_store.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-local-api/local_api.hpp"
#include "shell/ipc/dispatch.hpp"
#include "shell/ipc/ipc_call.hpp"
#include "shell/state/app.hpp"
#include "state/app_runtime.hpp"
#include "shell/testing/fake_app_handle.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-qvrr/report_file.hpp"
#include "tabrix-testing/http_client.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/report_file_zip.hpp"

namespace {

namespace asio = boost::asio;
namespace core = tabrix::core;
namespace json = tabrix::core::json;
namespace qvrr = tabrix::qvrr;
namespace shell = qvr::shell;
using Clock = std::chrono::steady_clock;

constexpr const char* kBench = "document_add_bench";
constexpr int kDefaultTurns = 5;
constexpr double kGoal = 1.5;
constexpr int kDatasets = 20;
constexpr int kRows = 1'000;
constexpr const char* kDesktopOrigin = "http://qvr.localhost";

[[noreturn]] void fail(const std::string& what) { shell_bench::fail(kBench, what); }

/// The file's connection "pg", as a report carries it.
core::PortableConnection carried_pg() {
  core::PortableConnection c;
  c.connection_id = "pg";
  c.name = "Sales database";
  c.settings.source_type = core::SourceType::PostgreSql;
  c.settings.host = "db.example";
  c.settings.database = "sales";
  c.settings.tls.mode = "strict";
  return c;
}

/// 20 datasets, each a typed read of its own on "pg" with 1,000 kept rows.
qvrr::ReportFile bench_file() {
  std::vector<qvrr::ReportFileDataset> datasets;
  for (int d = 1; d <= kDatasets; ++d) {
    qvrr::ReportFileDataset dataset;
    dataset.schema.dataset_id = static_cast<std::uint64_t>(d);
    dataset.schema.name = "Sales " + std::to_string(d);
    dataset.schema.fields = {{0, "region", core::FieldType::Text},
                             {1, "amount", core::FieldType::Number},
                             {2, "day", core::FieldType::Date}};
    dataset.schema.next_field_id = 3;
    dataset.schema.binding.home = core::BindingHome::Document;
    core::QuerySource source;
    source.connection = core::LocalConnection{"pg", carried_pg()};
    source.query.text = core::QueryText{
        0, "Sales " + std::to_string(d),
        "SELECT region, amount, day FROM sales WHERE shard = " + std::to_string(d), "", "", {}};
    dataset.schema.binding.source = std::move(source);
    for (int r = 0; r < kRows; ++r) {
      dataset.rows.push_back(*json::parse_value(R"({"region":"r)" + std::to_string(r % 17) + R"(","amount":)" +
                                                std::to_string(r * 3 + d) + R"(,"day":"2024-0)" +
                                                std::to_string(1 + r % 9) + "-1" + std::to_string(r % 10) + "\"}"));
    }
    datasets.push_back(std::move(dataset));
  }
  return qvrr::report_file_testing::report_file_of(std::move(datasets));
}

qvr::local_api::LocalApiConfig local_api_config(const std::filesystem::path& data) {
  qvr::local_api::LocalApiConfig config;
  config.server.data_folder = data;
  return config;
}

/// The shell as the program builds it, without windows: the local API and a desktop state over it
/// on the bench's folder, Ann signed in as owner of workspace 7 with its library open.
class AddWorld {
 public:
  AddWorld() : runtime_(kBench, local_api_config(data_)) {
    const auto& api_ = runtime_.api();
    auto app = std::make_shared<shell::App>();
    app->desktop = qvr::desktop::DesktopState::open({data_, kDesktopOrigin, api_});
    app->local_api = api_;
    app->credentials = qvr::platform::make_memory_credential_store();
    app->handle = std::make_shared<shell::testing::FakeAppHandle>();
    app->runtime = shell::program_runtime(runtime_.io().get_executor(), runtime_.pool());
    registry_.register_app(std::move(app));
    call_json("identity_set",
              R"({"identity":{"userId":42,"name":"Ann","workspaces":[{"workspaceId":7,"name":"Sales","role":"owner",)"
              R"("ownerId":42,"saveAsDataset":false}]}})");
    call_json("library_open", R"({"workspaceId":7})");
  }
  AddWorld(const AddWorld&) = delete;
  AddWorld& operator=(const AddWorld&) = delete;

  /// "document_add_to_library" of `bytes` for workspace 7; the answer's body.
  std::string add(std::string bytes) {
    shell::IpcCall call;
    call.name = "document_add_to_library";
    call.payload = shell::RawBody{std::move(bytes)};
    call.headers = {{"x-qvr-workspace", "7"}};
    return shell_bench::dispatch_call_answer(kBench, registry_, std::move(call));
  }

  /// POST "/v1/reports/import?owner=7" of `bytes`; the answer's body, or the run ends.
  std::string import(std::string bytes) {
    const auto& api_ = runtime_.api();
    tabrix::core::test::HttpClient client(api_->port());
    auto answer = client.exchange({"POST",
                                   "/v1/reports/import?owner=7",
                                   {{"authorization", "Bearer " + api_->launch_key()},
                                    {"x-requested-with", "qzd"},
                                    {"content-type", "application/octet-stream"}},
                                   std::move(bytes)});
    if (!answer || answer->status != 200) fail("the import route answered " + (answer ? answer->body : "nothing"));
    return std::move(answer->body);
  }

 private:
  void call_json(std::string name, std::string_view args) {
    auto payload = json::parse_value(args);
    if (!payload) fail(name + ": arguments that do not parse");
    (void)shell_bench::dispatch_answer(kBench, registry_, std::move(name), std::move(*payload));
  }

  BenchFolder folder_{"document-add-"};
  std::filesystem::path data_ = folder_.path / "data";
  // Before the runtime, so that the shell's state goes only once the API is shut down and the
  // threads joined.
  shell::AppRegistry registry_;
  shell_bench::BenchRuntime runtime_;
};

/// Whether an answer names all 20 datasets.
bool names_every_dataset(const std::string& body) {
  const auto parsed = json::parse_value(body);
  const json::Object* object = parsed ? parsed->if_object() : nullptr;
  const json::Value* datasets = object ? object->find("datasets") : nullptr;
  return datasets != nullptr && datasets->if_array() != nullptr && datasets->if_array()->size() == kDatasets;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  const std::size_t n = runs.size();
  return n % 2 == 1 ? runs[n / 2] : (runs[n / 2 - 1] + runs[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = shell_bench::turns_flag(kBench, argc, argv, kDefaultTurns);
  if (!tabrix::core::test::has_program("python3")) fail("python3 zips the report file (package python3)");
  const std::optional<std::string> bytes = qvrr::report_file_testing::zipped_report_file(bench_file());
  if (!bytes) fail("the report file could not be made");
  AddWorld world;

  std::vector<double> ours;
  std::vector<double> theirs;
  for (int turn = 1; turn <= turns; ++turn) {
    auto start = Clock::now();
    const std::string added = world.add(*bytes);
    ours.push_back(seconds(Clock::now() - start));
    if (!names_every_dataset(added)) fail("document_add_to_library answered " + added.substr(0, 400));

    start = Clock::now();
    const std::string imported = world.import(*bytes);
    theirs.push_back(seconds(Clock::now() - start));
    if (!names_every_dataset(imported)) fail("the import route answered " + imported.substr(0, 400));
    std::printf("turn %d: document_add_to_library %.3f s, POST /v1/reports/import %.3f s\n", turn, ours.back(),
                theirs.back());
  }
  const double ours_median = median(ours);
  const double theirs_median = median(theirs);
  const double ratio = ours_median / theirs_median;
  std::printf("%d typed-text datasets of %d rows (%zu bytes), medians of %d turns:\n", kDatasets, kRows, bytes->size(),
              turns);
  std::printf("  document_add_to_library through dispatch_command  %.3f s\n", ours_median);
  std::printf("  POST /v1/reports/import (the intake alone)        %.3f s\n", theirs_median);
  std::printf("  ratio ours / intake %.3f (goal: at most %.2f) %s\n", ratio, kGoal,
              ratio <= kGoal ? "goal met" : "goal missed");
  return 0;
}
