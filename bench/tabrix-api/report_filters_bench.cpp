// One report filter reconciliation of a dataset that 500 stored reports use (each definition a
// dashboard page of filters and visuals and a printable table over the dataset, filtering or
// grouping by three of its 24 fields), on a file store: the catalog read, the 500 current
// definitions read and walked, and the two passes over the dataset's schema, which find nothing
// to change once the first reconciliation has written the filters (the usual case: a save seldom
// changes what its report filters by). Beside it in the same run, its floor: the same 500 current
// definitions read alone, one after another as the reconciliation reads them. Prints the median
// of each over the rounds, the ratio, and the first reconciliation, which writes the filters.

#include <boost/asio/awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench_api_library.hpp"
#include "platform/blocking_pool.hpp"
#include "run_awaitable.hpp"
#include "filters/reconcile.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/reports/report_changes.hpp"
#include "tabrix-engine/reports/reports.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;
using bench::fail;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kWorkspace = 7;
constexpr int kReports = 500;
constexpr int kFields = 24;
constexpr int kRounds = 15;

std::string field(int i) { return fmt::format("Field {:02}", i); }

// Report r filters by fields r, r + 1 and r + 2 (mod 24) in several places each, as an editor's
// dashboard and print layout do, and carries settings the walk passes over.
core::json::Value definition(int r, std::uint64_t dataset) {
  using core::json::Array;
  using core::json::Object;
  const std::string a = field(r % kFields), b = field((r + 1) % kFields), c = field((r + 2) % kFields);
  Array visuals;
  for (int v = 0; v < 6; ++v) {
    visuals.push_back(Object{
        {"visualId", v},
        {"datasetName", "Sales"},
        {"visualType", v == 0 ? "slicer" : "bar"},
        {"title", fmt::format("Visual {} of report {}", v, r)},
        {"config", Object{{"fields", Object{{"dimension", Object{{"field", a}}},
                                            {"measure", Array{Object{{"field", field(20)}, {"aggregate", "sum"}}}},
                                            {"field", Object{{"field", b}}}}},
                          {"colors", Array{"#336699", "#993366", "#669933"}},
                          {"legend", Object{{"position", "right"}, {"show", true}}}}},
        {"filters", Array{Object{{"datasetName", "Sales"}, {"fieldName", c}}}},
        {"layout", Object{{"x", v * 4}, {"y", 0}, {"w", 4}, {"h", 6}}}});
  }
  return Object{
      {"reportName", fmt::format("Report {}", r)},
      {"kind", "dashboard"},
      {"datasets", Array{Object{{"datasetName", "Sales"}, {"datasetId", dataset}}}},
      {"parameters", Array{Object{{"name", "p"},
                                  {"appliesTo", Array{Object{{"kind", "rows"}, {"datasetName", "Sales"}, {"field", a}}}},
                                  {"available", Object{{"kind", "dataset"}, {"datasetName", "Sales"}, {"field", b}}}}}},
      {"pages", Array{Object{{"name", "Overview"},
                             {"filters", Array{Object{{"datasetName", "Sales"}, {"fieldName", a}}}},
                             {"visuals", std::move(visuals)}}}},
      {"print", Object{{"body", Array{Object{{"kind", "table"},
                                             {"datasetName", "Sales"},
                                             {"groups", Array{Object{{"fields", Array{b}}}}},
                                             {"rowFilters", Object{{"predicates", Array{Object{{"field", c}}}}}}}}}}}};
}

asio::awaitable<bool> reconcile_once(const api::ApiState& state, std::set<std::uint64_t> datasets) {
  co_await api::reconcile_report_filters(state, kWorkspace, std::move(datasets));
  co_return true;
}

// The floor: each report's current version with its definition, one after another.
asio::awaitable<bool> read_definitions(const api::ApiState& state, const std::vector<std::uint64_t>& reports) {
  bool all = true;
  for (const std::uint64_t report : reports)
    all = (co_await engine::load_current_report(state.engine->store(), kWorkspace, report)).has_value() && all;
  co_return all;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace

int main() {
  bench::ApiBenchLibrary library("report-filters-bench-", api::default_server_settings(), 4);
  asio::io_context& io = library.io;
  api::ApiState& state = library.state;

  core::DatasetInput input;
  input.name = "Sales";
  for (int i = 0; i < kFields; ++i)
    input.fields.push_back({field(i), i % 3 == 0 ? core::FieldType::Number : core::FieldType::Text});
  auto made = bench::run_until_answered(io, engine::create_dataset(*state.engine, kWorkspace, 0, 1, std::move(input)));
  if (!made) return fail(made.error().to_string());
  const std::uint64_t dataset = made->dataset_id;

  std::vector<std::uint64_t> reports;
  std::size_t definition_bytes = 0;
  for (int r = 0; r < kReports; ++r) {
    core::json::Value d = definition(r, dataset);
    definition_bytes += core::json::to_compact(d).size();
    auto saved = bench::run_until_answered(
        io, engine::save_report(*state.engine, kWorkspace, 0, 0, 1, std::nullopt, std::move(d)));
    if (!saved) return fail(saved.error().to_string());
    reports.push_back(saved->manifest.report_id);
  }

  const auto timed = [&](auto work) {
    const auto t0 = Clock::now();
    if (!bench::run_until_answered(io, work())) std::abort();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  const double first = timed([&] { return reconcile_once(state, {dataset}); });
  auto schema = bench::run_until_answered(io, engine::read_dataset_schema_doc(*state.engine, kWorkspace, dataset));
  if (!schema) return fail(schema.error().to_string());
  if (schema->value.filters.size() != static_cast<std::size_t>(kFields))
    return fail(fmt::format("the reconciliation made {} filters, not {}", schema->value.filters.size(), kFields));

  std::vector<double> reconciling, floor;
  for (int round = 0; round < kRounds; ++round) {
    floor.push_back(timed([&] { return read_definitions(state, reports); }));
    reconciling.push_back(timed([&] { return reconcile_once(state, {dataset}); }));
  }
  const double r = median(reconciling);
  const double f = median(floor);
  std::printf("report filter reconciliation of one dataset used by %d stored reports (%zu bytes of definitions)\n",
              kReports, definition_bytes);
  std::printf("first, writing %d filters           %9.2f ms\n", kFields, first);
  std::printf("reconciliation, nothing to change  %9.2f ms  (median of %d)\n", r, kRounds);
  std::printf("floor: the %d definitions read     %9.2f ms  (median of %d)\n", kReports, f, kRounds);
  std::printf("ratio %.2f of the floor\n", r / f);
  return 0;
}
