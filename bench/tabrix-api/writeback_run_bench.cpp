// A write-back run end to end: POST /v1/datasets/{id}/writeback/run of 1,000 edited rows under the
// launch key's local write-back claim, over loopback to the API's own server, on a dataset of
// 100,000 stored rows (a folder on disk) whose `qvql` UPDATE action sets Amount by Region; against
// the same 1,000 UPDATEs posted as one Workbench script (POST /v1/query), in the same run on the
// same engine. Each route row runs its own script and appends its own audit entry before the next,
// so the route pays per row what the script pays once: the script built, a context, the audit.
//
// The audit appends' share of the run: the 1,000 entries the run wrote, read back and appended
// again one at a time as the route appends them, on the same audit right after the run (so on a
// month holding what it held during the run), against the run's time; once on an audit whose month
// was empty before the run and once on one already holding 100,000 lines, seeded through the
// engine's append in big batches.
//
// Goals: run / script at most 2, audit share at most 25%.
// Rerun: build/release/bench/writeback_run_bench (TABRIX_BENCH_DIR picks the disk).

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "bench_api_library.hpp"
#include "http_bench_support.hpp"
#include "imported_dataset.hpp"
#include "platform/blocking_pool.hpp"
#include "run_awaitable.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/text/base64url.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/datasets/writeback_audit.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-testing/http_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;
using bench::fail;
using bench::seconds_since;
using bench::run_until_answered;

constexpr std::uint64_t kWorkspace = 7;
constexpr std::uint64_t kRows = 100'000;
constexpr int kRunRows = 1'000;
constexpr std::size_t kSeededLines = 100'000;
constexpr std::size_t kSeedBatch = 10'000;
constexpr std::string_view kAction = "0123456789abcdef0123456789abcdef";

// "Orders" with 100,000 rows, Region "R{i}" unique, made through the engine's own import.
std::optional<std::uint64_t> store_orders(asio::io_context& io, engine::Engine& engine, std::string name) {
  core::DatasetInput input;
  input.name = std::move(name);
  input.fields = {{"Region", core::FieldType::Text}, {"Amount", core::FieldType::Number}};
  return bench::store_imported_dataset(io, engine, kWorkspace, std::move(input), kRows, [](std::uint64_t i) {
    return core::json::Object{{"Region", core::json::Value(fmt::format("R{}", i))},
                              {"Amount", core::json::Value(static_cast<double>(i % 1000))}};
  });
}

bool give_action(asio::io_context& io, engine::Engine& engine, std::uint64_t dataset, const std::string& name) {
  core::WriteAction action;
  action.action_id = std::string(kAction);
  action.name = "Fix";
  action.operation = core::WriteOperation::Update;
  action.target = core::QvqlTarget{fmt::format("UPDATE {} SET Amount = @amount WHERE Region = @region", name)};
  action.bindings = {core::Binding{"@region", core::BindingValueSource::Key, "Region", {}, {}, {}, {}},
                     core::Binding{"@amount", core::BindingValueSource::New, "Amount", {}, {}, {}, {}}};
  action.keys = {"Region"};
  action.author_user_id = 1;
  auto saved = run_until_answered(
      io, engine::update_dataset_schema(engine, kWorkspace, dataset,
                                        [&](core::DatasetSchema& schema) -> std::expected<void, engine::EngineError> {
                                          schema.writeback = core::WritebackSettings{{"Region"}, {action}};
                                          return {};
                                        }));
  if (!saved) std::fprintf(stderr, "%s\n", saved.error().to_string().c_str());
  return saved.has_value();
}

// Row i of a run sets R{i * 97 % kRows}'s Amount to `base + i`: keys spread over the dataset.
std::string region_of(int i) { return fmt::format("R{}", static_cast<std::uint64_t>(i) * 97 % kRows); }

std::string run_body(int base) {
  std::string body = R"({"rows":[)";
  for (int i = 0; i < kRunRows; ++i)
    body += fmt::format(R"({}{{"rowIndex":{},"kind":"update","key":{{"Region":"{}"}},"new":{{"Amount":{}}}}})",
                        i ? "," : "", i, region_of(i), base + i);
  return body + "]}";
}

std::string script_text(const std::string& name, int base) {
  std::string text;
  for (int i = 0; i < kRunRows; ++i)
    text += fmt::format("UPDATE [{}] SET [Amount] = {} WHERE [Region] = '{}'\\n", name, base + i, region_of(i));
  return text;
}

core::test::HttpRequest post(const std::string& target, std::vector<std::pair<std::string, std::string>> fields,
                             std::string body) {
  fields.emplace_back("Content-Type", "application/json");
  return {"POST", target, std::move(fields), std::move(body)};
}

std::vector<std::pair<std::string, std::string>> claim(const std::string& key, std::uint64_t dataset, int run) {
  return {{"Authorization", "Bearer " + key},
          {"x-requested-with", "qzd"},
          {"x-qvr-writeback",
           core::encode_base64url(fmt::format(R"({{"runId":{},"tenantId":{},"datasetId":{},"actionId":"{}",)"
                                              R"("invokerUserId":1,"invokerEmail":"you@example.test",)"
                                              R"("invokerName":"You"}})",
                                              run, kWorkspace, dataset, kAction))}};
}

// The audit entries of `run` on `dataset`, as the route wrote them.
std::vector<core::WritebackAuditEntry> run_entries(asio::io_context& io, engine::Engine& engine,
                                                   std::uint64_t dataset, std::uint64_t run) {
  engine::WritebackAuditFilter filter;
  filter.run_id = run;
  auto page = run_until_answered(io, engine::read_writeback_audit(engine, kWorkspace, dataset, filter, std::nullopt,
                                                                  kRunRows * 2));
  if (!page) return {};
  std::vector<core::WritebackAuditEntry> entries = std::move(page->entries);
  std::reverse(entries.begin(), entries.end());
  return entries;
}

// The seconds of appending `entries` one at a time, as the route appends them; negative on a failure.
double time_single_appends(asio::io_context& io, engine::Engine& engine, std::uint64_t dataset,
                           const std::vector<core::WritebackAuditEntry>& entries) {
  const auto start = std::chrono::steady_clock::now();
  for (const core::WritebackAuditEntry& entry : entries) {
    auto appended = run_until_answered(io, engine::append_writeback_audit(engine, kWorkspace, dataset, {entry}));
    if (!appended) {
      std::fprintf(stderr, "append: %s\n", appended.error().to_string().c_str());
      return -1;
    }
  }
  const double seconds = seconds_since(start);
  std::fprintf(stderr, "%zu single appends: %.1f ms\n", entries.size(), seconds * 1e3);
  return seconds;
}

bool seed_audit(asio::io_context& io, engine::Engine& engine, std::uint64_t dataset) {
  core::WritebackAuditEntry entry;
  entry.run_id = 1;
  entry.at = engine::utc_now(engine);
  entry.invoker_user_id = 1;
  entry.author_user_id = 1;
  entry.action_id = std::string(kAction);
  entry.action_name = "Fix";
  entry.target = "qvql";
  entry.new_ = core::json::Object{{"Amount", core::json::Value(1.0)}};
  entry.affected = 1;
  for (std::size_t done = 0; done < kSeededLines; done += kSeedBatch) {
    std::vector<core::WritebackAuditEntry> batch;
    for (std::size_t i = 0; i < kSeedBatch; ++i) {
      entry.row_index = static_cast<std::uint32_t>(done + i);
      entry.key = core::json::Object{{"Region", core::json::Value(region_of(static_cast<int>(i % kRunRows)))}};
      batch.push_back(entry);
    }
    auto appended = run_until_answered(io, engine::append_writeback_audit(engine, kWorkspace, dataset, std::move(batch)));
    if (!appended) return false;
  }
  return true;
}

}  // namespace

int main() {
  api::ServerSettings settings = api::default_server_settings();
  // 1,000 committed UPDATEs of one script outlast the default 30 s of a Workbench run.
  settings.query.workbench_time_limit = std::chrono::seconds{1800};
  bench::ApiBenchLibrary library("writeback-run-bench-", std::move(settings));
  asio::io_context& io = library.io;
  api::ApiState& state = library.state;
  engine::Engine& engine = *state.engine;

  std::fprintf(stderr, "storing 2 datasets of %llu rows...\n", static_cast<unsigned long long>(kRows));
  const auto empty = store_orders(io, engine, "Fresh");
  const auto full = store_orders(io, engine, "Seasoned");
  if (!empty || !full) return fail("the import failed");
  if (!give_action(io, engine, *empty, "Fresh") || !give_action(io, engine, *full, "Seasoned"))
    return fail("the write action could not be saved");
  std::fprintf(stderr, "seeding %zu audit lines...\n", kSeededLines);
  if (!seed_audit(io, engine, *full)) return fail("the audit could not be seeded");

  auto server = library.serve(bench::bench_owner(kWorkspace));
  if (!server) return fail(server.error());
  const std::string& key = (*server)->key();
  // A connection of its own per request: the in-process appends between them outlast a kept
  // connection's idle time.
  const std::uint16_t port = (*server)->port();
  const auto exchange = [port](const core::test::HttpRequest& request) {
    core::test::HttpClient client(port, core::test::HttpClient::kNoWaitLimit);
    return client.exchange(request);
  };
  const std::vector<std::pair<std::string, std::string>> bearer = {{"Authorization", "Bearer " + key}};

  auto session_answer = exchange(post(fmt::format("/v1/query/sessions?owner={}", kWorkspace), bearer, ""));
  std::smatch id;
  const std::string session_body = session_answer ? session_answer->body : "";
  if (!std::regex_search(session_body, id, std::regex(R"re("sessionId":"([^"]+)")re")))
    return fail("no session: " + session_body);
  const std::string session = id[1].str();

  const std::string load_before = bench::load_average();
  int run_id = 100;
  // One route run on `dataset`: its seconds and whether every receipt is "ok".
  const auto route_run = [&](std::uint64_t dataset, int base) -> std::pair<double, bool> {
    const auto start = std::chrono::steady_clock::now();
    auto answer = exchange(post(fmt::format("/v1/datasets/{}/writeback/run?owner={}", dataset, kWorkspace),
                                       claim(key, dataset, ++run_id), run_body(base)));
    const double seconds = seconds_since(start);
    const std::string body = answer ? answer->body : "";
    std::size_t oks = 0;
    for (std::size_t at = 0; (at = body.find(R"("outcome":"ok")", at)) != std::string::npos; ++at) ++oks;
    if (oks != kRunRows) std::fprintf(stderr, "the run answered: %.400s\n", body.c_str());
    std::fprintf(stderr, "run on dataset %llu: %.1f ms\n", static_cast<unsigned long long>(dataset), seconds * 1e3);
    return {seconds, oks == kRunRows};
  };
  const auto script_run = [&](const std::string& name, int base) -> std::pair<double, bool> {
    const std::string body =
        fmt::format(R"({{"sessionId":"{}","text":"{}"}})", session, script_text(name, base));
    const auto start = std::chrono::steady_clock::now();
    auto answer = exchange(post(fmt::format("/v1/query?owner={}", kWorkspace), bearer, body));
    const double seconds = seconds_since(start);
    const std::string all = answer ? answer->body : "";
    const bool ok = all.find(R"({"event":"done")") != std::string::npos &&
                    all.find(R"({"event":"error")") == std::string::npos;
    if (!ok) std::fprintf(stderr, "the script answered, at its end: %s\n", all.substr(all.size() - std::min<std::size_t>(all.size(), 600)).c_str());
    std::fprintf(stderr, "script on %s: %.1f ms\n", name.c_str(), seconds * 1e3);
    return {seconds, ok};
  };

  const auto [route_empty_s, route_empty_ok] = route_run(*empty, 1'000'000);
  const int empty_run = run_id;
  const auto appends_empty = run_entries(io, engine, *empty, static_cast<std::uint64_t>(empty_run));
  const double appends_empty_s = time_single_appends(io, engine, *empty, appends_empty);
  const auto [script_s, script_ok] = script_run("Fresh", 2'000'000);
  const auto [route_full_s, route_full_ok] = route_run(*full, 3'000'000);
  const int full_run = run_id;
  const auto appends_full = run_entries(io, engine, *full, static_cast<std::uint64_t>(full_run));
  const double appends_full_s = time_single_appends(io, engine, *full, appends_full);
  const auto [script_full_s, script_full_ok] = script_run("Seasoned", 4'000'000);
  const std::string load_after = bench::load_average();

  if (!route_empty_ok || !route_full_ok || !script_ok || !script_full_ok) return fail("a run failed");
  if (appends_empty.size() != kRunRows || appends_full.size() != kRunRows || appends_empty_s < 0 || appends_full_s < 0)
    return fail("the run's audit entries could not be read back and appended");

  std::printf("load before: %s\nload after:  %s\n", load_before.c_str(), load_after.c_str());
  std::printf("write-back run of %d UPDATE rows over HTTP, %llu stored rows, empty audit month: %8.1f ms\n", kRunRows,
              static_cast<unsigned long long>(kRows), route_empty_s * 1e3);
  std::printf("the same %d UPDATEs as one Workbench script (POST /v1/query):             %8.1f ms\n", kRunRows,
              script_s * 1e3);
  std::printf("ratio run / script: %.2f (goal: at most 2)\n", route_empty_s / script_s);
  std::printf("audit appends, %d single appends on that month: %8.1f ms = %.1f%% of the run (goal: at most 25%%)\n",
              kRunRows, appends_empty_s * 1e3, 100 * appends_empty_s / route_empty_s);
  std::printf("write-back run, audit month already holding %zu lines:             %8.1f ms\n", kSeededLines,
              route_full_s * 1e3);
  std::printf("the same script on that dataset:                                       %8.1f ms\n",
              script_full_s * 1e3);
  std::printf("ratio run / script: %.2f (goal: at most 2)\n", route_full_s / script_full_s);
  std::printf("audit appends, %d single appends on that month: %8.1f ms = %.1f%% of the run (goal: at most 25%%)\n",
              kRunRows, appends_full_s * 1e3, 100 * appends_full_s / route_full_s);
  return 0;
}
