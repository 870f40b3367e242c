// A report travelling between libraries on the shared file store, both ways:
// - out: a dashboard of three datasets, 1,000,000 rows in all (500k + 300k + 200k, text, number
//   and date fields), gathered by `build_report_export` and made into members by
//   `write_report_file`: the time of each and the peak resident memory of the process doing it.
// - in: a report file of one dataset of 1,000,000 rows (exported from the library, zipped by
//   Python's zipfile as a download's ZIP writer would store it, opened by `open_report_file`)
//   imported by `import_report_package` into another workspace, against the engine's
//   `copy_dataset` of the same dataset inside its own workspace: rows per second of each and the
//   ratio. Both make a new dataset of the same rows through the import path; the copy reads them a
//   page at a time from a stored version, the package import has them in memory already (opening
//   the file is not counted) and adds its own steps: turning file values into cells, typing the
//   fields by their rows, carrying the settings and history over.
//
// The source library is loaded through the engine's import path (untimed). Every measured step
// runs in a process of its own, forked before any thread exists and reaped with wait4, so that
// its peak resident memory is its own and its engine starts with cold caches, as a request on a
// server that has not read the datasets lately would. The folder is $TABRIX_BENCH_DIR, else the
// system's temporary folder.

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "bench_folder.hpp"
#include "forked_run.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "run_awaitable.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-engine/datasets/dataset_copy.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-qvrr/package_import.hpp"
#include "tabrix-qvrr/reader.hpp"
#include "tabrix-qvrr/report_export.hpp"
#include "tabrix-qvrr/writer.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = tabrix::core::json;
namespace engine = tabrix::engine;
namespace qvrr = tabrix::qvrr;
using tabrix::core::FieldType;
using tabrix::bench::ChildRun;
using tabrix::bench::in_child;
using tabrix::bench::read_file;
using tabrix::bench::run_until_answered;

constexpr std::uint64_t kSourceTenant = 1;
constexpr std::uint64_t kTargetTenant = 2;
constexpr std::uint64_t kActor = 5;
constexpr std::uint64_t kExchangeReport = 10;  // the three datasets
constexpr std::uint64_t kOrdersReport = 11;    // the one dataset of 1M rows
constexpr std::size_t kOrdersRows = 1'000'000;
constexpr int kRounds = 2;

struct SampleField {
  const char* name;
  FieldType type;
};

struct Sample {
  const char* name;
  std::size_t rows;
  std::vector<SampleField> fields;
};

const std::vector<Sample>& exchange_samples() {
  static const std::vector<Sample> samples = {
      {"Sales", 500'000,
       {{"Region", FieldType::Text}, {"Amount", FieldType::Number}, {"Sold", FieldType::Date},
        {"Units", FieldType::Number}, {"Product", FieldType::Text}}},
      {"Stock", 300'000,
       {{"Item", FieldType::Text}, {"Warehouse", FieldType::Text}, {"Quantity", FieldType::Number},
        {"Counted", FieldType::Date}}},
      {"Visits", 200'000,
       {{"Page", FieldType::Text}, {"Visitor", FieldType::Number}, {"At", FieldType::Date},
        {"Referrer", FieldType::Text}, {"Seconds", FieldType::Number}, {"Device", FieldType::Text}}},
  };
  return samples;
}

const Sample& orders_sample() {
  static const Sample sample = {"Orders", kOrdersRows,
                                {{"Customer", FieldType::Text}, {"Total", FieldType::Number},
                                 {"Placed", FieldType::Date}, {"Channel", FieldType::Text}}};
  return sample;
}

/// Row `i` of `sample`: texts from a few hundred values, amounts in cents, days of a year.
json::Object sample_row(const Sample& sample, std::size_t i) {
  json::Object row;
  for (std::size_t k = 0; k < sample.fields.size(); ++k) {
    const SampleField& field = sample.fields[k];
    const std::size_t mixed = i * 7919 + k * 104'729;
    switch (field.type) {
      case FieldType::Text:
        row.insert(field.name, json::Value(fmt::format("{} {}", field.name, mixed % 317)));
        break;
      case FieldType::Number:
        row.insert(field.name, json::Value(static_cast<double>(mixed % 100'000) / 100.0));
        break;
      case FieldType::Date:
        row.insert(field.name, json::Value(fmt::format("2024-{:02}-{:02}", 1 + mixed % 12, 1 + mixed % 28)));
        break;
    }
  }
  return row;
}

/// The library in `root` with the engine a server would run over it. Made only in a child process:
/// its pool starts threads, and the parent forks.
struct Library {
  explicit Library(const fs::path& root)
      : store(tabrix::store::DocumentStore::routed(
            std::make_shared<tabrix::store::TenantRouter>(tabrix::store::SharedFileStore::open(root).value()), pool)),
        engine(std::make_shared<engine::Engine>(store, engine::EngineSettings{}, qvr::platform::real_clock())) {}
  template <class T>
  T run(asio::awaitable<T> work) {
    return run_until_answered(io, std::move(work));
  }
  asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(qvr::platform::program_blocking_threads());
  tabrix::store::DocumentStore store;
  std::shared_ptr<engine::Engine> engine;
};

/// Creates dataset `sample` in the source workspace and imports its rows; its id, or 0.
asio::awaitable<std::uint64_t> load_sample(engine::Engine& engine, const Sample& sample) {
  tabrix::core::DatasetInput input;
  input.name = sample.name;
  for (const SampleField& field : sample.fields) input.fields.push_back({field.name, field.type});
  engine::DatasetJobsSync no_jobs;
  auto created = co_await engine::create_dataset(engine, kSourceTenant, 0, kActor, std::move(input), std::move(no_jobs));
  if (!created) {
    std::fprintf(stderr, "create_dataset %s: %s\n", sample.name, created.error().to_string().c_str());
    co_return 0;
  }
  const std::uint64_t id = created->dataset_id;
  std::string import_id = "load";
  auto begun = co_await engine::import_into_dataset_async(engine, kSourceTenant, id, std::move(import_id), kActor);
  if (!begun || !std::holds_alternative<engine::PendingImport>(*begun)) co_return 0;
  engine::PendingImport pending = std::move(std::get<engine::PendingImport>(*begun));
  for (std::size_t i = 0; i < sample.rows; ++i) {
    const json::Object row = sample_row(sample, i);
    if (!co_await engine::write_import_chunks(engine, pending, row, std::nullopt)) {
      co_await engine::abort_import(engine, std::move(pending));
      co_return 0;
    }
  }
  auto published = co_await engine::publish_import(engine, std::move(pending));
  co_return published && published->record_count == sample.rows ? id : 0;
}

/// Dashboard `report` of the source workspace over `datasets`, named as their samples.
asio::awaitable<bool> store_report(Library& library, std::uint64_t report, const std::vector<std::uint64_t>& datasets,
                                   const std::vector<const Sample*>& samples) {
  json::Array elements;
  for (std::size_t i = 0; i < datasets.size(); ++i) {
    json::Object element;
    element.insert("datasetId", json::Value(datasets[i]));
    element.insert("datasetName", json::Value(samples[i]->name));
    elements.emplace_back(std::move(element));
  }
  json::Object definition;
  definition.insert("reportName", json::Value(fmt::format("Report {}", report)));
  definition.insert("kind", json::Value("dashboard"));
  definition.insert("datasets", json::Value(std::move(elements)));
  tabrix::core::ReportManifest manifest;
  manifest.version = 1;
  manifest.report_id = report;
  manifest.name = fmt::format("Report {}", report);
  manifest.dataset_ids = datasets;
  const json::Value document(std::move(definition));
  const std::optional<tabrix::store::ObjectVersion> no_pointer;
  auto committed =
      co_await engine::commit_report_version(library.store, manifest, document, kSourceTenant, report, no_pointer);
  co_return committed.has_value();
}

/// Every row of every dataset of `report`, read as a reader who sees them all.
asio::awaitable<std::expected<qvrr::ReportFile, engine::EngineError>> export_report(Library& library,
                                                                                  std::uint64_t report,
                                                                                  std::vector<std::uint64_t> datasets) {
  std::unordered_map<std::uint64_t, qvrr::ReaderRestriction> every_row;
  for (const std::uint64_t id : datasets) every_row[id].rows = tabrix::core::AllRows{};
  co_return co_await qvrr::build_report_export(library.engine, kSourceTenant, report, every_row);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<std::uint64_t> ids_in(const std::string& text) {
  std::vector<std::uint64_t> ids;
  std::istringstream in(text);
  for (std::uint64_t id; in >> id;) ids.push_back(id);
  return ids;
}

std::string ids_text(const std::vector<std::uint64_t>& ids) {
  std::string text;
  for (const std::uint64_t id : ids) text += fmt::format("{} ", id);
  return text;
}

// Members in the order of the file "order" in the folder, one file per member named by position.
constexpr const char* kZipMembers = R"py(
import os, sys, zipfile
folder, target = sys.argv[1], sys.argv[2]
names = open(os.path.join(folder, 'order')).read().split('\n')
with zipfile.ZipFile(target, 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    for i, name in enumerate(names):
        z.write(os.path.join(folder, str(i)), name)
)py";

bool zip_members(const fs::path& folder, const fs::path& target) {
  const fs::path script = folder / "zip.py";
  std::ofstream(script) << kZipMembers;
  const std::string command = fmt::format("python3 '{}' '{}' '{}'", script.string(), (folder / "members").string(),
                                          target.string());
  return std::system(command.c_str()) == 0 && fs::exists(target);
}

/// The members of `file` as files of `folder`, for Python to zip.
bool put_members(const qvrr::ReportFile& file, const fs::path& folder) {
  auto members = qvrr::write_report_file(file);
  if (!members) return false;
  fs::create_directories(folder);
  std::string order;
  for (std::size_t i = 0; i < members->size(); ++i) {
    std::ofstream(folder / std::to_string(i), std::ios::binary) << (*members)[i].bytes;
    order += (i == 0 ? "" : "\n") + (*members)[i].name;
  }
  std::ofstream(folder / "order", std::ios::binary) << order;
  return true;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

/// This process's peak resident memory so far in KiB (Linux's VmHWM); 0 when unknown.
long peak_so_far_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

int main() {
  const BenchFolder folder("tabrix-exchange-bench-");
  const fs::path library_root = folder.path / "library";
  fs::create_directories(library_root);

  // The source library: the three datasets and their report, and the orders and theirs.
  const auto load_began = std::chrono::steady_clock::now();
  const ChildRun loaded = in_child([&]() -> std::string {
    Library library(library_root);
    std::vector<std::uint64_t> ids;
    std::vector<const Sample*> samples;
    for (const Sample& sample : exchange_samples()) samples.push_back(&sample);
    samples.push_back(&orders_sample());
    for (const Sample* sample : samples) {
      const std::uint64_t id = library.run(load_sample(*library.engine, *sample));
      if (id == 0) return {};
      ids.push_back(id);
    }
    const std::vector<std::uint64_t> exchange(ids.begin(), ids.begin() + 3);
    const std::vector<const Sample*> exchange_named(samples.begin(), samples.begin() + 3);
    const std::vector<std::uint64_t> orders(ids.begin() + 3, ids.end());
    const std::vector<const Sample*> orders_named(samples.begin() + 3, samples.end());
    if (!library.run(store_report(library, kExchangeReport, exchange, exchange_named)) ||
        !library.run(store_report(library, kOrdersReport, orders, orders_named)))
      return {};
    return ids_text(ids);
  });
  const std::vector<std::uint64_t> ids = ids_in(loaded.output);
  if (!loaded.ok || ids.size() != 4) {
    std::fprintf(stderr, "could not load the source library\n");
    return 1;
  }
  const std::vector<std::uint64_t> exchange_ids(ids.begin(), ids.begin() + 3);
  const std::uint64_t orders_id = ids[3];
  std::printf("source library loaded through the import path: 2,000,000 rows in %.1f s\n", seconds_since(load_began));

  // Out: the three datasets' report, gathered and made into members.
  const ChildRun exporting = in_child([&]() -> std::string {
    Library library(library_root);
    const auto began = std::chrono::steady_clock::now();
    auto file = library.run(export_report(library, kExchangeReport, exchange_ids));
    const double gathered = seconds_since(began);
    if (!file) {
      std::fprintf(stderr, "build_report_export: %s\n", file.error().to_string().c_str());
      return {};
    }
    const auto writing = std::chrono::steady_clock::now();
    auto members = qvrr::write_report_file(*file);
    const double written = seconds_since(writing);
    if (!members) return {};
    std::size_t rows = 0;
    for (const qvrr::ReportFileDataset& dataset : file->datasets) rows += dataset.rows.size();
    std::size_t bytes = 0;
    for (const qvrr::ReportFileMember& member : *members) bytes += member.bytes.size();
    return fmt::format("{} {} {} {}", gathered, written, rows, bytes);
  });
  double gather_seconds = 0;
  double write_seconds = 0;
  std::size_t exported_rows = 0;
  std::size_t exported_bytes = 0;
  if (!exporting.ok ||
      std::sscanf(exporting.output.c_str(), "%lf %lf %zu %zu", &gather_seconds, &write_seconds, &exported_rows,
                  &exported_bytes) != 4) {
    std::fprintf(stderr, "the export failed\n");
    return 1;
  }
  std::printf("export of 3 datasets, %zu rows (500k + 300k + 200k; text, number and date fields):\n", exported_rows);
  std::printf("  build_report_export %.3f s + write_report_file %.3f s = %.3f s (%.0f rows/s), members %.1f MB\n",
              gather_seconds, write_seconds, gather_seconds + write_seconds,
              static_cast<double>(exported_rows) / (gather_seconds + write_seconds), exported_bytes / 1e6);
  std::printf("  peak RSS of the exporting process: %.0f MiB\n", mib(exporting.peak_kib));

  // In: the orders' report as a file.
  const fs::path members_folder = folder.path / "members";
  const fs::path package = folder.path / "orders.qvrr";
  const ChildRun packed = in_child([&]() -> std::string {
    Library library(library_root);
    std::vector<std::uint64_t> orders{orders_id};
    auto file = library.run(export_report(library, kOrdersReport, std::move(orders)));
    if (!file || file->datasets.size() != 1 || file->datasets[0].rows.size() != kOrdersRows) return {};
    return put_members(*file, members_folder) ? "ok" : "";
  });
  if (!packed.ok || !zip_members(folder.path, package)) {
    std::fprintf(stderr, "could not make the orders' report file (is python3 installed?)\n");
    return 1;
  }
  fs::remove_all(members_folder);
  std::printf("report file of 1 dataset, %zu rows: %.1f MB\n", kOrdersRows,
              static_cast<double>(fs::file_size(package)) / 1e6);

  double best_import = 0;
  double best_copy = 0;
  for (int round = 1; round <= kRounds; ++round) {
    const ChildRun importing = in_child([&]() -> std::string {
      const std::string bytes = read_file(package);
      const auto opening = std::chrono::steady_clock::now();
      auto file = qvrr::open_report_file(bytes);
      const double opened = seconds_since(opening);
      if (!file) return {};
      const long opened_kib = peak_so_far_kib();
      Library library(library_root);
      const auto began = std::chrono::steady_clock::now();
      auto imported = library.run(qvrr::import_report_package(*library.engine, kTargetTenant, kActor, std::nullopt, *file));
      const double took = seconds_since(began);
      if (!imported || imported->datasets.size() != 1) {
        std::fprintf(stderr, "import_report_package: %s\n",
                     imported ? "no dataset" : imported.error().to_string().c_str());
        return {};
      }
      return fmt::format("{} {} {} {}", opened, took, imported->notes.size(), opened_kib);
    });
    double open_seconds = 0;
    double import_seconds = 0;
    std::size_t notes = 0;
    long opened_kib = 0;
    if (!importing.ok || std::sscanf(importing.output.c_str(), "%lf %lf %zu %ld", &open_seconds, &import_seconds,
                                     &notes, &opened_kib) != 4) {
      std::fprintf(stderr, "the package import failed\n");
      return 1;
    }

    const ChildRun copying = in_child([&]() -> std::string {
      Library library(library_root);
      const auto began = std::chrono::steady_clock::now();
      std::string name = fmt::format("Orders copy {}", round);
      auto copied = library.run(engine::copy_dataset(library.engine, kSourceTenant, orders_id, std::move(name), kActor));
      const double took = seconds_since(began);
      if (!copied) {
        std::fprintf(stderr, "copy_dataset: %s\n", copied.error().to_string().c_str());
        return {};
      }
      return fmt::format("{}", took);
    });
    double copy_seconds = 0;
    if (!copying.ok || std::sscanf(copying.output.c_str(), "%lf", &copy_seconds) != 1) {
      std::fprintf(stderr, "the copy failed\n");
      return 1;
    }

    const double import_rate = static_cast<double>(kOrdersRows) / import_seconds;
    const double copy_rate = static_cast<double>(kOrdersRows) / copy_seconds;
    best_import = std::max(best_import, import_rate);
    best_copy = std::max(best_copy, copy_rate);
    std::printf("round %d:\n", round);
    std::printf("  open_report_file %.3f s (not counted), import_report_package %.3f s: %.0f rows/s, %zu notes, "
                "peak RSS %.0f MiB (%.0f MiB of it reached with the file's bytes read and opened)\n",
                open_seconds, import_seconds, import_rate, notes, mib(importing.peak_kib), mib(opened_kib));
    std::printf("  copy_dataset %.3f s: %.0f rows/s, peak RSS %.0f MiB\n", copy_seconds, copy_rate,
                mib(copying.peak_kib));
    std::printf("  import_report_package takes %.2fx the copy's time\n", copy_rate / import_rate);
  }
  std::printf("best of %d: import_report_package %.0f rows/s, copy_dataset %.0f rows/s, copy/import rows-per-second "
              "ratio %.2f\n",
              kRounds, best_import, best_copy, best_copy / best_import);
  return 0;
}
