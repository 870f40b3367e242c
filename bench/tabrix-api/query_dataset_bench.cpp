// POST /v1/query-datasets of "SELECT * FROM [Orders]" over a stored dataset of 1,000,000 rows
// (a number, a text and a date) imported through the engine's import onto the shared file store in
// a folder on disk, storing the whole result as a new "copy" dataset, sent over loopback to the API's
// server with the launch key, against the work the route cannot do without, done in process on the
// same state: `run_query_text` of the same text, `engine::create_dataset` with the result's fields,
// the query's definition and its qvql source, and `save_query_result_as_dataset` writing the rows
// as the new dataset's first generation. The engine's home is the web, the one home that serves a
// query dataset's qvql source.
//
// The route adds what a creation costs beyond running the query and storing its rows: the request
// and its credential, the checks and the catalog read, the permit, the refresh job, the refresh
// state and the answer. Each round makes a new dataset on each side, taken in turn after one
// untimed round of each, so both find the source's chunks and the page cache alike. Prints the
// median wall time of each and the ratio over HTTP / in process (goal: at most 1.10).

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_api_library.hpp"
#include "imported_dataset.hpp"
#include "platform/blocking_pool.hpp"
#include "run_awaitable.hpp"
#include "query/columns.hpp"
#include "query/query_text_run.hpp"
#include "routes/query/save.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-testing/http_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;
using bench::fail;
using bench::seconds_since;
using bench::run_until_answered;

constexpr std::uint64_t kWorkspace = 7;
constexpr std::uint64_t kRows = 1'000'000;
constexpr int kRounds = 5;
constexpr const char* kText = "SELECT * FROM [Orders]";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// "Orders": an amount, a region and a day.
std::optional<std::uint64_t> store_orders(asio::io_context& io, engine::Engine& engine) {
  core::DatasetInput input;
  input.name = "Orders";
  input.fields = {{"Amount", core::FieldType::Number}, {"Region", core::FieldType::Text}, {"Day", core::FieldType::Date}};
  static constexpr const char* kRegions[] = {"EMEA", "APAC", "North America", "LATAM", "Nordics"};
  return bench::store_imported_dataset(io, engine, kWorkspace, std::move(input), kRows, [](std::uint64_t i) {
    return core::json::Object{
        {"Amount", core::json::Value(static_cast<double>(i % 100'000) / 4.0)},
        {"Region", core::json::Value(fmt::format("{} {}", kRegions[i % 5], i % 977))},
        {"Day", core::json::Value(fmt::format("2024-{:02}-{:02}T00:00:00", 1 + i % 12, 1 + i % 28))}};
  });
}

// The seconds of the in-process half's query run (and the dataset's creation) and of its save.
struct Split {
  double run = 0;
  double save = 0;
};

// The in-process half: the query run, the new dataset with the result's fields and the query's
// definition, and its first generation; the rows stored, or what failed.
std::expected<std::uint64_t, std::string> in_process(asio::io_context& io, const api::ApiState& state,
                                                     const core::Principal& person, const std::string& name,
                                                     Split& split) {
  const auto start = std::chrono::steady_clock::now();
  auto ran = run_until_answered(
      io, api::run_query_text(api::QueryTextRun{.time_limit = state.settings->query.query_text_time_limit,
                                                .state = state,
                                                .person = person,
                                                .text = kText,
                                                .workspace_id = kWorkspace,
                                                .time_zone = std::nullopt,
                                                .result_set = 1,
                                                .monotonic = nullptr,
                                                .scope = std::nullopt}));
  if (!ran) return std::unexpected("the query run failed: " + ran.error().message);
  core::DatasetInput input;
  input.name = name;
  for (const query::ResultColumn& column : ran->columns)
    input.fields.push_back({column.name, api::field_kind_of_column(column.kind)});
  core::QueryDefinition definition;
  definition.text = kText;
  definition.result_set = 1;
  definition.owner_user_id = person.user_id;
  definition.sources = ran->datasets_read;
  input.query_definition = std::move(definition);
  input.binding = engine::plain_dataset_binding(*state.engine, kWorkspace, 0);
  input.binding->source = core::BindingSource{core::QvqlSource{}};
  auto made = run_until_answered(io, engine::create_dataset(*state.engine, kWorkspace, 0, person.user_id, std::move(input)));
  if (!made) return std::unexpected("the dataset was not created: " + made.error().to_string());
  split.run = seconds_since(start);
  const auto save_start = std::chrono::steady_clock::now();
  auto saved = run_until_answered(
      io, api::save_query_result_as_dataset(state, kWorkspace, made->dataset_id, *ran, person.user_id, std::nullopt));
  if (!saved) return std::unexpected("the rows were not saved: " + saved.error().message);
  split.save = seconds_since(save_start);
  return *saved;
}

// The route's half: one POST on `client`'s kept connection, its answer checked; what failed otherwise.
std::expected<void, std::string> over_http(core::test::HttpClient& client, const std::string& key,
                                           const std::string& name) {
  const core::test::HttpRequest request{
      "POST",
      fmt::format("/v1/query-datasets?owner={}", kWorkspace),
      {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}},
      fmt::format(R"({{"name":"{}","text":"{}"}})", name, kText)};
  auto answer = client.exchange(request);
  if (!answer) return std::unexpected(std::string("no answer"));
  const auto wrong = [&] { return std::unexpected(fmt::format("the route answered {} {}", answer->status, answer->body)); };
  if (answer->status != 200) return wrong();
  auto body = core::json::parse_value(answer->body);
  const core::json::Object* object = body ? body->if_object() : nullptr;
  if (object == nullptr) return wrong();
  const core::json::Value* rows = object->find("rows");
  if (rows == nullptr || rows->as_f64() != static_cast<double>(kRows) || object->find_text("storage") != "copy")
    return wrong();
  return {};
}

}  // namespace

int main() {
  api::ServerSettings settings = api::default_server_settings();
  // A query dataset's rows come from its qvql source, which only an engine whose home is the web
  // serves.
  settings.home = static_cast<std::uint8_t>(core::BindingHome::Web);
  bench::ApiBenchLibrary library("query-dataset-bench-", settings);
  asio::io_context& io = library.io;
  api::ApiState& state = library.state;
  core::Principal owner = bench::bench_owner(kWorkspace);
  owner.iat = 0;
  owner.exp = std::int64_t{1} << 40;

  std::fprintf(stderr, "importing %llu rows...\n", static_cast<unsigned long long>(kRows));
  const auto import_start = std::chrono::steady_clock::now();
  if (!store_orders(io, *state.engine)) return fail("the import failed");
  const double import_seconds = seconds_since(import_start);

  auto server = library.serve(owner);
  if (!server) return fail(server.error());
  core::test::HttpClient client((*server)->port(), core::test::HttpClient::kNoWaitLimit);

  // One untimed round of each, then the timed ones taken in turn, so that a busy moment of the
  // machine falls on one round rather than on one side.
  Split split;
  if (auto stored = in_process(io, state, owner, "Reference warm", split); !stored || *stored != kRows)
    return fail(stored ? fmt::format("the in-process half stored {} rows", *stored) : stored.error());
  if (auto made = over_http(client, (*server)->key(), "Route warm"); !made) return fail(made.error());
  std::vector<double> local_times, http_times, run_times, save_times;
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    if (auto stored = in_process(io, state, owner, fmt::format("Reference {}", round), split); !stored)
      return fail(stored.error());
    local_times.push_back(seconds_since(start));
    run_times.push_back(split.run);
    save_times.push_back(split.save);
    start = std::chrono::steady_clock::now();
    if (auto made = over_http(client, (*server)->key(), fmt::format("Route {}", round)); !made) return fail(made.error());
    http_times.push_back(seconds_since(start));
  }
  server->reset();

  const double local_s = median(local_times), http_s = median(http_times);
  std::printf("query dataset of %llu stored rows x 3 columns as a copy (source imported in %.1f s)\n",
              static_cast<unsigned long long>(kRows), import_seconds);
  std::printf("in process, run_query_text + create_dataset + save_query_result_as_dataset  %8.0f ms (median of %d)\n",
              local_s * 1e3, kRounds);
  std::printf("  of which the query run and the creation %.0f ms, the save %.0f ms (medians)\n", median(run_times) * 1e3,
              median(save_times) * 1e3);
  std::printf("POST /v1/query-datasets over loopback                                        %8.0f ms\n", http_s * 1e3);
  std::printf("ratio over HTTP / in process: %.3f (goal: at most 1.10)\n", http_s / local_s);
  return 0;
}
